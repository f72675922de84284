// Login scripts: one statement per line driving the serial line of a
// freshly connected call, with variables, blocks, includes and profile
// files; and the manual-login terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/common/textfile.h"
#include "dialer/app/varlist.h"

namespace script32 {

// The serial line a script drives (a modem line once its call is up).
class ScriptLine {
public:
    enum class Function { SetDtr, ClearDtr, SetRts, ClearRts };
    virtual ~ScriptLine() = default;
    virtual bool GetChar(std::uint8_t& byte) = 0;  // one received byte, if any
    virtual bool PutChar(std::uint8_t byte) = 0;   // false when the send ring is full
    virtual void Flush() = 0;
    virtual void SetCtsFlow(bool on) = 0;
    virtual void EscapeFunction(Function f) = 0;
    virtual void SetBreak(bool on) = 0;
    // The line's descriptor, handed to a started program only when asked.
    virtual std::int32_t CommHandle() const = 0;
};

// What the window layer gives the interpreter.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    // Dispatches every waiting window message; true when one was ESC or
    // when the window layer wants the script stopped as ESC would.
    virtual bool PollEscape() = 0;
    virtual void DispatchMessages() = 0;
    // The next character typed into the script window (dispatching the
    // other messages), -1 when none waits; 27 (ESC) also when the window
    // layer ends the terminal.
    virtual int TerminalKey() = 0;
    // Asks the program's message loop to end.
    virtual void PostQuit() = 0;
};

inline constexpr std::string_view kDefaultProfile = "quenzelk.ini";
inline constexpr std::int32_t kMaxIncludeDepth = 6;

// The unit's state shared by all scripts for the life of the program.
class ScriptUnit {
public:
    explicit ScriptUnit(ScriptHost& host);

    ScriptHost& host;
    bool trace = false;
    bool echo = true;
    std::int32_t include_depth = 0;
    TVarList vars;
    // Included scripts are found only inside this folder (the program's
    // folder, ending in a separator).
    std::string base_folder;
};

struct ScriptFlags {
    bool& quit;
    bool& aborted;
    bool& cancelled;
};

// Runs one script file; clears aborted first.
void RunScript(ScriptUnit& unit, std::string_view file_name, std::string_view params, ScriptFlags flags,
               ScriptLine& line, TextFiles::TextFile& log);

// The manual-login terminal: keys of the script window go to the line,
// received text to the log, until ESC.
void TerminalLogin(ScriptUnit& unit, ScriptLine& line, TextFiles::TextFile& log);

// Profile access; an empty file name means kDefaultProfile. ReadIni gives
// the value with exactly one enclosing pair of quotes removed (by the
// profile reader) and cut to max_len; false when the key is not there.
bool ReadIni(std::string_view file, std::size_t max_len, std::string& value, std::string_view key,
             std::string_view section);
bool WriteIni(std::string_view file, std::string_view value, std::string_view key, std::string_view section);

// The included script's path under base, or empty when the name is absolute
// or climbs out with "..".
std::string IncludePath(std::string_view base, std::string_view name);

}  // namespace script32
