// The trace page's logic: the manager's copy of the stack's trace word and
// its thirteen switches, the live trace text and its copy to a file.
//
// It runs in the window's thread. Text for the view and lines of standard
// output leave through the two functions it is given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/stackcalls.h"
#include "manager/tracefile.h"

namespace man1 {

// A trace check box: component name, caption and the trace bits it switches.
struct TraceSwitch {
    const char* name;
    const char* caption;
    std::uint16_t bits;
};
inline constexpr std::array<TraceSwitch, 13> kTraceSwitches = {{
    {"EthernetTrace", "&Ethernet", 0x0001},
    {"ARPTrace", "&ARP", 0x0002},
    {"RARPTrace", "&RARP", 0x0004},
    {"IPTrace", "&IP", 0x0008},
    {"TCPTrace", "&TCP", 0x0020},
    {"UDPTrace", "&UDP", 0x0080},
    {"SocketsTrace", "&Sockets", 0x0200},
    {"DNSTrace", "&DNS", 0x0400},
    {"MessageTrace", "&Messages", 0x0800},
    {"CommsTrace", "&Comms", 0x1000},
    {"PPPTrace", "&PPP", 0x4000},
    {"IPV6Trace", "IPV6", 0x8000},
    {"ExtraTrace", "E&xtra detail", 0x2150},
}};

// Blocks of trace text taken per timer tick, and the size of each.
inline constexpr int kTraceBlocksPerTick = 20;
inline constexpr int kTraceBlockSize = 255;

class TraceLog {
public:
    using TextOut = std::function<void(std::string_view text)>;
    using LineOut = std::function<void(std::string_view line)>;
    // The save dialog: the chosen file name, nothing when cancelled.
    using AskFileName = std::function<std::optional<std::string>()>;

    // show: trace text for the view (line ends in it as the stack wrote
    // them); writeln: one line of standard output.
    TraceLog(StackCalls& stack, TextOut show, LineOut writeln);

    // Adds (on) or clears the bits in the copy and sends the whole word.
    void SetTraceFlag(bool on, std::uint16_t bits);
    // Shows trace text (v) or stops showing it; the file copy goes on.
    void settrace(bool v);
    const char* TraceEnableCaption() const { return TraceOn ? "&Stop" : "&Go"; }

    // The trace file button: stops the copy when it runs, otherwise asks
    // for a file and starts copying to it.
    void SaveTraceButtonClick(const AskFileName& ask);
    const char* SaveTraceCaption() const { return TraceFileOn ? "Stop trace to &file" : "Trace to &file..."; }

    // The trace step of the timer tick: up to 20 blocks from the stack,
    // taken only while the view or the file wants them.
    void FetchTrace();

    // When the window closes.
    void CloseTraceFile();

    bool TraceOn = true;
    bool TraceFileOn = false;
    TraceTextFile TraceFile;
    std::uint16_t TRACE = 0;

private:
    StackCalls& stack_;
    TextOut show_;
    LineOut writeln_;
};

}  // namespace man1
