// A stand-in for the dialer, for tests of what the client library does for
// it. Started with an interface number, it writes one line a step to the file
// that $STAND_IN_DIALER_RECORD names:
//   argv ARG0|ARG1|...          its argument vector, as it arrived
//   armed                       it attached as the dialer does: state 6
//   dial LENGTH ETHERTYPE       the stack asked for a dial (state 3) and the frame it queued
//   gone                        the last application went (state 4)
// and then leaves the interface free (state 2, then 0). Each wait ends after
// 30 seconds with the line "timed out".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "winsock/extensions.h"

namespace {

FILE* record = nullptr;

void Line(const std::string& text) {
    std::fprintf(record, "%s\n", text.c_str());
    std::fflush(record);
}

bool WaitForState(int interface, int state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (wsock32::GetInterfaceState(interface) == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Line("timed out");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = std::getenv("STAND_IN_DIALER_RECORD");
    if (!path || !*path || !(record = std::fopen(path, "a"))) return 2;
    std::string args = "argv ";
    for (int i = 0; i < argc; ++i) args += (i ? "|" : "") + std::string(argv[i]);
    Line(args);
    const int interface = argc == 2 ? std::atoi(argv[1]) : 0;
    if (interface <= 0) return 2;

    wsock32::SetInterfaceState(interface, 6);
    Line("armed");
    if (!WaitForState(interface, 3)) return 1;
    unsigned char frame[1514];
    const int n = wsock32::GetInterfacePacket(interface, frame, sizeof frame);
    const int ethertype = n >= 14 ? frame[12] << 8 | frame[13] : -1;
    char text[64];
    std::snprintf(text, sizeof text, "dial %d %04x", n, ethertype);
    Line(text);
    // Online, as after a successful dial, until the applications go.
    wsock32::SetInterfaceState(interface, 1);
    if (!WaitForState(interface, 4)) return 1;
    Line("gone");
    wsock32::SetInterfaceState(interface, 2);
    wsock32::SetInterfaceState(interface, 0);
    return 0;
}
