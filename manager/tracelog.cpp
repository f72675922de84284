#include "manager/tracelog.h"

#include <utility>

namespace man1 {

TraceLog::TraceLog(StackCalls& stack, TextOut show, LineOut writeln)
    : stack_(stack), show_(std::move(show)), writeln_(std::move(writeln)) {}

void TraceLog::SetTraceFlag(bool on, std::uint16_t bits) {
    // The stack's word is never read back: the first switch replaces it.
    TRACE = static_cast<std::uint16_t>(on ? (TRACE | bits) : (TRACE & ~bits));
    stack_.SetTraceSettings(TRACE);
}

void TraceLog::settrace(bool v) { TraceOn = v; }

void TraceLog::SaveTraceButtonClick(const AskFileName& ask) {
    if (TraceFileOn) {
        TraceFileOn = false;
        if (!TraceFile.Close()) writeln_("error closing tracefile");
        return;
    }
    std::optional<std::string> name = ask ? ask() : std::nullopt;
    if (!name) {
        TraceFileOn = false;
        return;
    }
    if (!TraceFile.Assign(*name)) writeln_("error assigning trace file");
    if (TraceFile.Append()) {
        writeln_("appending to trace file " + *name);
        TraceFileOn = true;
        return;
    }
    writeln_("creating trace file " + *name);
    if (TraceFile.Create()) {
        TraceFileOn = true;
    } else {
        writeln_("unable to create file.");
        TraceFileOn = false;
    }
}

void TraceLog::FetchTrace() {
    if (!TraceOn && !TraceFileOn) return;  // the stack's ring keeps the text meanwhile
    char block[kTraceBlockSize];
    for (int i = 0; i < kTraceBlocksPerTick; ++i) {
        const int n = stack_.gettracedata(block, kTraceBlockSize);
        // 0: nothing waits. A failed request answers below 0; a count beyond
        // the buffer cannot be a block of it.
        if (n <= 0 || n > kTraceBlockSize) break;
        const std::string_view text(block, static_cast<std::size_t>(n));
        if (TraceOn) show_(text);
        if (TraceFileOn && !TraceFile.Write(text)) writeln_("Unable to write to trace file.");
    }
}

void TraceLog::CloseTraceFile() {
    if (!TraceFileOn) return;
    TraceFileOn = false;
    TraceFile.Close();
}

}  // namespace man1
