// The line devices of the TAPI layer: a configured list of ttys, each with a
// provider (a Hayes-command modem or a direct line), and the device
// configuration of each, kept as a stored blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tapi {

enum class Provider { kHayes, kDirect };

struct LineDevice {
    std::string name;  // the line name the programs show
    std::string tty;   // the device path
    Provider provider = Provider::kHayes;
};

// The "comm/datamodem" configuration of a device. Its blob is text of
// "key=value" lines, so a stored copy stays readable.
struct ModemConfig {
    uint32_t baud = 115200;
    bool rts_cts = true;
    std::string init = "ATZ";         // sent first, must answer OK
    std::string dial = "ATDT";        // put before the number
    uint32_t connect_wait_s = 60;     // for CONNECT after dialling
};

std::vector<uint8_t> FormatModemConfig(const ModemConfig& c);
// Unknown keys are skipped and bad values keep their defaults, so that a
// damaged stored blob still gives a usable modem.
ModemConfig ParseModemConfig(std::span<const uint8_t> blob);

// The device list file: one device a line, "hayes|direct TTY NAME...";
// blank lines and lines starting with '#' are skipped. Bad lines are left
// out.
std::vector<LineDevice> ParseLineDevices(const std::string& text);

// Where the layer keeps its files: $QUENLO_HOME, else the user's
// configuration folder.
std::string ConfigFolder();
// The devices of "tapi-lines" in the configuration folder (none when the
// file is missing).
std::vector<LineDevice> LoadLineDevices();
// The stored configuration blob of device id, or none.
std::optional<std::vector<uint8_t>> LoadDeviceConfig(uint32_t id);
// Stores it atomically (a temporary file, then a rename).
bool StoreDeviceConfig(uint32_t id, std::span<const uint8_t> blob);

}  // namespace tapi
