/*
 * Answers command-line lookups and passes hex formatting on to the hex module. Both lookups walk a
 * list fetched anew through Params, which is the one given to SET_PARAMS or else the process's own
 * arguments, and turn the hit into a ShortString. The mutex guards the test list and its flag.
 */
#include "client/common/machine.h"

#include "client/common/hex.h"

#include <fstream>
#include <mutex>
#include <string_view>

namespace machine {

ShortString HEXBYTE(std::uint8_t value) { return hex::HEX2(value); }
ShortString HEXWORD(std::uint16_t value) { return hex::HEX4(value); }
ShortString HEXLONG(std::uint32_t value) { return hex::HEX8(value); }

namespace {
std::mutex params_lock;
std::vector<std::string> test_params;
bool params_set = false;

std::vector<std::string> Params() {
    {
        std::lock_guard<std::mutex> hold(params_lock);
        if (params_set) return test_params;
    }
    std::vector<std::string> r;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool first = true;
    // Zero bytes end the arguments, so one with blanks stays whole and an empty one still makes an
    // entry; the first is the program name and is dropped.
    while (std::getline(file, arg, '\0')) {
        if (!first) r.push_back(arg);
        first = false;
    }
    return r;
}

ShortString Lower(std::string_view s) {
    ShortString r(s);
    for (std::size_t i = 0; i < r.len; ++i)
        if (r.text[i] >= 'A' && r.text[i] <= 'Z') r.text[i] = static_cast<char>(r.text[i] + ('a' - 'A'));
    return r;
}
}  // namespace

void SET_PARAMS(const std::vector<std::string>& params) {
    std::lock_guard<std::mutex> hold(params_lock);
    test_params = params;
    params_set = !params.empty();
}

ShortString PARAM_PLAIN(std::int32_t n) {
    std::int32_t seen = 0;
    for (const std::string& p : Params()) {
        if (!p.empty() && p[0] == '-') continue;
        // With "-x a b", n = 2 gives b. Counting starts at 1, so zero or a negative n matches
        // nothing.
        if (++seen == n) return ShortString(p);
    }
    return ShortString();
}

ShortString PARAM_OPTION(const ShortString& name) {
    const ShortString wanted = Lower(name.view());
    for (const std::string& p : Params()) {
        if (p.empty() || p[0] != '-') continue;
        std::string_view body = std::string_view(p).substr(1);
        // Only the first "=" splits: "-a=b=c" has the key a and the value b=c.
        std::size_t eq = body.find('=');
        std::string_view key = eq == std::string_view::npos ? body : body.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : body.substr(eq + 1);
        if (Lower(key) == wanted) return ShortString(value);
    }
    // Tells an absent option from one that is there with an empty value.
    return ShortString(std::string_view("\xFF", 1));
}

std::string PARAM_OPTION_STR(const ShortString& name) { return PARAM_OPTION(name).str(); }

}  // namespace machine
