// The session log: one line at the start of a dial, one when the modem
// connects, one at the hang-up with the session's length and counters.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "client/common/strstuff.h"
#include "dialer/app/dialstuff.h"

using namespace std::string_view_literals;

namespace {

// The link's counters 1, 3, 5 and 6: frames received, frames written, bytes
// read from the line, bytes handed to the line.
constexpr int kFramesIn = 0, kFramesOut = 2, kBytesIn = 4, kBytesOut = 5;

ShortString TwoDigits(int value) { return strstuff::DIGITS(value, 2); }

// "hh:nn:ss dd-mmm-yyyy", the month as the locale names it shortly.
ShortString TimeStamp(std::time_t now) {
    std::tm t{};
    localtime_r(&now, &t);
    char month[32] = {};
    if (std::strftime(month, sizeof month, "%b", &t) == 0) month[0] = '\0';
    return TwoDigits(t.tm_hour) + ":"sv + TwoDigits(t.tm_min) + ":"sv + TwoDigits(t.tm_sec) + " "sv +
           TwoDigits(t.tm_mday) + "-"sv + std::string_view(month) + "-"sv + strstuff::DIGITS(t.tm_year + 1900, 4);
}

}  // namespace

void Tdialer::LogLine(const ShortString& text) {
    // "a" appends and creates; a file that cannot be opened loses the line.
    std::FILE* f = std::fopen(log_file_name.str().c_str(), "a");
    if (!f) return;
    ShortString profile;
    exports_.get_profilename(&profile, 0, 0);
    const ShortString head = TimeStamp(clock_.WALL_NOW()) + " ["sv + profile + ":"sv + strstuff::ISTR(interface_number) +
                             "] "sv;
    std::fwrite(head.text, 1, head.len, f);
    std::fwrite(text.text, 1, text.len, f);
    std::fputc('\n', f);
    std::fclose(f);
}

void Tdialer::LogStart() {
    if (!logging) return;
    LogLine(number_dialled + " start"sv);
    session_logged = 1;
    if (active_link_) {
        std::lock_guard<std::recursive_mutex> lock(section_);
        for (int i : {kBytesIn, kBytesOut, kFramesIn, kFramesOut}) active_link_->counters[i] = 0;
    }
}

void Tdialer::LogFinish(bool final) {
    if (!session_logged) return;
    const std::int32_t seconds = online_seconds < 0 ? 0 : online_seconds;
    const std::int32_t rest = seconds % 86400;
    ShortString text = number_dialled + std::string_view(final ? " fail " : " finish ") + strstuff::DIGITS(seconds / 86400, 3) +
                       "-"sv + TwoDigits(rest / 3600) + ":"sv + TwoDigits(rest / 60 % 60) + ":"sv + TwoDigits(rest % 60);
    {
        // The pump may still be moving frames: its counters are read under
        // the section it holds.
        std::lock_guard<std::recursive_mutex> lock(section_);
        for (int i : {kBytesIn, kBytesOut, kFramesIn, kFramesOut}) {
            text.append(' ');
            text.append(std::to_string(active_link_ ? active_link_->counters[i] : 0u));
        }
    }
    LogLine(text);
    session_logged = 0;
}
