// The engine's modem line over the link layer's TAPI line object: a fresh
// line object for every attempt, behind one line that the links and the
// script keep for the engine's life.
#pragma once

#include <memory>
#include <mutex>

#include "dialer/app/dialstuff.h"
#include "dialer/app/script32.h"
#include "dialer/link/comms32.h"

class CommDialLine final : public DialLine, private script32::ScriptLine {
public:
    CommDialLine() = default;
    ~CommDialLine() override;

    // The link side (no line object: nothing to read, no room, idle).
    bool COMM_GET_CHAR(std::uint8_t& byte) override;
    std::int32_t COMM_WRITE(const std::uint8_t* data, std::int32_t length) override;
    std::int32_t COMM_FREE() override;
    CallState CALL_STATE() override;

    void LINE_OPEN(std::uint32_t device_id) override;
    void LINE_CLOSE() override;
    ShortString LINE_GET_NAME() override;
    std::int32_t LINE_GET_DEVCONFIG(std::vector<std::uint8_t>& config) override;
    void LINE_SET_DEVCONFIG(std::span<const std::uint8_t> config) override;
    void LINE_DIAL(const ShortString& number) override;
    void LINE_HANGUP() override;
    std::int32_t REPLY_CODE() override;
    void WAIT_READ(std::uint32_t ms) override;
    script32::ScriptLine& SCRIPT_LINE() override { return *this; }

    // The current line object, nullptr between attempts.
    TCommLine* current() { return line_.get(); }

private:
    // script32::ScriptLine
    bool GetChar(std::uint8_t& byte) override;
    bool PutChar(std::uint8_t byte) override;
    void Flush() override;
    void SetCtsFlow(bool on) override;
    void EscapeFunction(Function f) override;
    void SetBreak(bool on) override;
    std::int32_t CommHandle() const override;

    std::mutex swap_;  // LINE_OPEN and LINE_CLOSE against the pump's wait
    std::unique_ptr<TCommLine> line_;
};
