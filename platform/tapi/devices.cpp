/*
 * Turns text files into the data the line layer works with: the list of devices, and one modem
 * configuration blob per device. A device has no stored id; its id is its position in the parsed
 * list, and that number names its configuration file. LoadDeviceConfig and StoreDeviceConfig move
 * raw bytes only; ranges and defaults are applied in ParseModemConfig.
 */
#include "platform/tapi/devices.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32/storefile.h"

namespace tapi {

namespace {

// AT strings come from the user's own configuration, but a line break in
// one would smuggle a second command: printable ASCII only.
bool PrintableAt(const std::string& s) {
    if (s.size() > 60) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace

std::vector<uint8_t> FormatModemConfig(const ModemConfig& c) {
    std::ostringstream o;
    o << "baud=" << c.baud << "\nrtscts=" << (c.rts_cts ? 1 : 0) << "\ninit=" << c.init << "\ndial=" << c.dial
      << "\nwait=" << c.connect_wait_s << "\n";
    std::string s = o.str();
    return {s.begin(), s.end()};
}

ModemConfig ParseModemConfig(std::span<const uint8_t> blob) {
    ModemConfig c;
    std::string text(blob.begin(), blob.end());
    std::istringstream in(text);
    std::string line;
    auto number = [](const std::string& v, uint32_t lo, uint32_t hi) -> std::optional<uint32_t> {
        // Nine digits at most keep stoul from throwing and the result inside 32 bits: 999999999 is
        // converted and then fails the range, 1000000000 is refused by its length.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return {};
        uint32_t n = uint32_t(std::stoul(v));
        if (n < lo || n > hi) return {};
        return n;
    };
    while (std::getline(in, line)) {
        // Splits at the first '=' only, since a command may hold one itself: init=ATS0=1 gives the
        // value ATS0=1.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "baud") {
            if (auto n = number(value, 300, 921600)) c.baud = *n;
        } else if (key == "rtscts") {
            if (value == "0" || value == "1") c.rts_cts = value == "1";
        } else if (key == "init") {
            if (PrintableAt(value)) c.init = value;
        } else if (key == "dial") {
            // An empty init is accepted and makes HayesDial skip that step, but an empty dial
            // prefix would send the bare number, so the default is kept.
            if (PrintableAt(value) && !value.empty()) c.dial = value;
        } else if (key == "wait") {
            if (auto n = number(value, 1, 600)) c.connect_wait_s = *n;
        }
    }
    return c;
}

std::vector<LineDevice> ParseLineDevices(const std::string& text) {
    std::vector<LineDevice> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, tty, name, w;
        if (!(words >> kind) || kind[0] == '#') continue;
        // A line left out takes no position, so the devices after it get lower ids.
        if (!(words >> tty) || tty[0] != '/') continue;
        while (words >> w) name += (name.empty() ? "" : " ") + w;
        LineDevice d;
        if (kind == "hayes") d.provider = Provider::kHayes;
        else if (kind == "direct") d.provider = Provider::kDirect;
        else continue;
        d.tty = tty;
        d.name = name.empty() ? tty : name.substr(0, 255);
        out.push_back(d);
    }
    return out;
}

std::string ConfigFolder() { return win32::ConfigHome(); }

std::vector<LineDevice> LoadLineDevices() {
    std::ifstream f(ConfigFolder() + "/tapi-lines");
    if (!f) return {};
    std::stringstream s;
    s << f.rdbuf();
    return ParseLineDevices(s.str());
}

static std::string ConfigPath(uint32_t id) { return ConfigFolder() + "/tapi-line-" + std::to_string(id) + ".cfg"; }

std::optional<std::vector<uint8_t>> LoadDeviceConfig(uint32_t id) {
    std::ifstream f(ConfigPath(id), std::ios::binary);
    if (!f) return std::nullopt;
    // Stops at 4096 bytes, the same limit lineSetDevConfig puts on a blob.
    std::vector<uint8_t> blob;
    char c;
    while (blob.size() < 4096 && f.get(c)) blob.push_back(uint8_t(c));
    return blob;
}

bool StoreDeviceConfig(uint32_t id, std::span<const uint8_t> blob) {
    std::error_code ec;
    std::filesystem::create_directories(ConfigFolder(), ec);
    // The temporary file lies in the same folder, so the rename stays on one file system, and the
    // pid keeps two processes from writing the same one.
    const std::string path = ConfigPath(id), tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
        if (!f) return false;
    }
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace tapi
