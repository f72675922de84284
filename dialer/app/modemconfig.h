// The modem configuration of a dialer interface: the stored configuration
// (or, the first time, the modem's current one, stored at once) is edited in
// the platform's modem dialog and stored again when the dialog changed it.
#pragma once

#include <cstdint>
#include <vector>

#include "dialer/app/dialstuff.h"

// The modem line as the configuration needs it.
class TModemConfigLine {
public:
    virtual ~TModemConfigLine() = default;
    virtual bool Open(std::int32_t device_id) = 0;
    // The modem's current "comm/datamodem" configuration.
    virtual bool GetDevConfig(std::vector<std::uint8_t>& blob) = 0;
    // Shows the modem dialog on `blob`; true when the user changed it.
    virtual bool ConfigDialog(std::uint32_t owner_window, std::vector<std::uint8_t>& blob) = 0;
    virtual void Close() = 0;
};

inline constexpr int kModemBlobSize = 1024;

// The link layer's TAPI line object: a line of its own for the dialog.
class TCommLine;
class TCommModemConfigLine final : public TModemConfigLine {
public:
    ~TCommModemConfigLine() override;
    bool Open(std::int32_t device_id) override;
    bool GetDevConfig(std::vector<std::uint8_t>& blob) override;
    bool ConfigDialog(std::uint32_t owner_window, std::vector<std::uint8_t>& blob) override;
    void Close() override;

private:
    TCommLine* line_ = nullptr;
};

void RunModemConfig(DialerExports& x, TModemConfigLine& line, std::int32_t n, std::uint32_t owner_window);
