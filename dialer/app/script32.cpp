/*
 * Interprets line-based login scripts that talk to a serial line. RunScript makes one Context per
 * file; its RunList reads a statement at a time, handles the flow words by recursion and passes
 * the rest to ExecCommand. Skipped blocks are still read, with executing false, so that nested
 * blocks find their own closing words. Variables, the trace and echo switches and the include
 * depth live in the ScriptUnit and are shared with included scripts, while the stop flags are
 * copied for each file. TerminalLogin is a separate path in which the user types to the line
 * directly.
 */
#include "dialer/app/script32.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "client/common/ipdef.h"
#include "client/common/msclock.h"
#include "client/common/strstuff.h"
#include "client/common/windosex.h"
#include "dialer/app/scriptcrypt.h"
#include "dialer/app/scriptexpr.h"
#include "platform/win32/inifile.h"
#include "platform/win32/process.h"

namespace script32 {

namespace {

// The position of a word, counted from 1, is its case number in RunList: "if" is 1 and "include"
// is 7. A word inserted in the middle shifts those cases.
constexpr std::string_view kFlowWords = "if while repeat else end until include dialog";
constexpr std::string_view kCommands =
    "sleep display input output outputecho expect read wait trace echo address set query password username exec "
    "online bootp quit abort load save message status readx exit break getprofile putprofile help";
// Script files are read whole; anything longer is no login script.
constexpr std::size_t kMaxScriptSize = 1u << 20;
// Blocks nest by recursion; a file of nothing but block heads must not run
// the stack out.
constexpr std::int32_t kMaxBlockDepth = 200;
// Longest wait a deadline can express on the 32-bit clock.
constexpr std::uint32_t kMaxWaitMs = 0x7FFFFFFFu;

// The values follow the word order of kCommands: "sleep" is 1 and "help" is 30. Both lists must
// change together, or a command runs another one's code.
enum Cmd {
    kSleep = 1, kDisplay, kInput, kOutput, kOutputEcho, kExpect, kRead, kWait, kTrace, kEcho, kAddress, kSet,
    kQuery, kPassword, kUsername, kExec, kOnline, kBootp, kQuit, kAbort, kLoad, kSave, kMessage, kStatus, kReadX,
    kExit, kBreak, kGetProfile, kPutProfile, kHelp
};

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return s;
}
std::string Head(std::string_view s) { return strstuff::HEAD(ShortString(s)).str(); }
std::string Tail(std::string_view s) { return strstuff::TAIL(ShortString(s)).str(); }
int WordIndex(std::string_view word, std::string_view list) {
    if (word.empty()) return 0;
    return strstuff::WORD_INDEX(ShortString(word), ShortString(list));
}
// For a text of blanks alone the search finds nothing and returns npos; the minimum turns that
// into the full length, so the text becomes empty.
void SkipBlanks(std::string& s) { s.erase(0, std::min(s.size(), s.find_first_not_of(' '))); }

std::uint32_t SecondsDeadline(std::int32_t seconds) {
    // The product is formed in 64 bits and then cut to kMaxWaitMs: 3,000,000 seconds are
    // 3,000,000,000 ms and become 2,147,483,647. Zero or negative seconds give a deadline that is
    // due at once.
    std::uint64_t ms = seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds) * 1000u;
    return msclock::FUTURE(static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kMaxWaitMs)));
}

// A script file with the position of each line, so loops can go back.
class ScriptFile {
public:
    bool Open(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::ostringstream all;
        all << in.rdbuf();
        text_ = all.str();
        if (text_.size() > kMaxScriptSize) text_.resize(kMaxScriptSize);
        return true;
    }
    bool AtEnd() const { return pos_ >= text_.size(); }
    std::size_t Position() const { return pos_; }
    void Seek(std::size_t pos) { pos_ = std::min(pos, text_.size()); }
    // The next line without its line end, cut at 255 characters.
    std::string ReadLine() {
        std::size_t end = text_.find('\n', pos_);
        if (end == std::string::npos) end = text_.size();
        std::string line = text_.substr(pos_, end - pos_);
        // The position skips the line end but never passes the size: in a text of 5 bytes without
        // a final line end it stops at 5, and AtEnd turns true.
        pos_ = std::min(text_.size(), end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The position has already moved past the whole line, so the part cut off here is dropped
        // and not read as another statement.
        if (line.size() > kTextMax) line.resize(kTextMax);
        return line;
    }

private:
    std::string text_;
    std::size_t pos_ = 0;
};

// How a statement list ended: its closing word (empty at the end of the
// file) and how many lines it read.
struct ListEnd {
    std::string word;
    int lines = 0;
};

// Runs one script file. It is also the host that the expression code calls back for variables,
// commands and waiting, so a command inside an expression uses the same line and flags as a plain
// statement.
class Context : public ExprHost {
public:
    Context(ScriptUnit& unit, ScriptFlags flags, ScriptLine& line, TextFiles::TextFile& log, std::string params)
        : unit_(unit), flags_(flags), line_(line), log_(log), params_(std::move(params)) {}

    bool Open(const std::string& path) { return file_.Open(path); }
    void Run() {
        RunList(true);
        FlushPending();
    }

    // ExprHost
    TVarList& Vars() override { return unit_.vars; }
    void Message(std::string_view text) override {
        // Collected text goes out first, so the log keeps the order in which things happened.
        FlushPending();
        log_.WriteLn(text);
    }
    // The result goes back to the expression, so a failed command can be tested by the script; in
    // RunList the same failure aborts it.
    bool Command(std::string_view text) override { return ExecCommand(std::string(text)); }
    bool Trace() const override { return unit_.trace; }
    bool WaitInput(std::int32_t seconds, const std::function<bool(char)>& on_char) override {
        return Wait(SecondsDeadline(seconds), on_char);
    }
    std::string ParamText() const override { return params_; }
    std::int32_t CommHandle() const override { return line_.CommHandle(); }

private:
    bool Stopped() const { return flags_.quit || flags_.aborted || flags_.cancelled; }
    void PollEsc() {
        if (!flags_.cancelled && !flags_.quit && unit_.host.PollEscape()) flags_.cancelled = true;
    }

    void FlushPending() {
        if (pending_.empty()) return;
        log_.Write(pending_);
        pending_.clear();
    }
    void AddPending(std::string_view text) {
        // The collected text never exceeds kTextMax: with 250 characters waiting and 10 more
        // coming, the 250 are written and the 10 start anew. A single longer text is cut.
        if (pending_.size() + text.size() > kTextMax) FlushPending();
        pending_.append(text.substr(0, kTextMax));
    }
    void Echo(char c) {
        if (!unit_.echo) return;
        // While tracing, control characters are shown in caret form: a carriage return, code 13,
        // becomes "^M", as 13 + 64 is the code of "M".
        if (unit_.trace && static_cast<unsigned char>(c) < 32) AddPending(std::string{'^', static_cast<char>(c + 64)});
        else AddPending(std::string(1, c));
    }

    // The waiting loop of every command that reads the line: never sleeps,
    // keeps the window alive, ends on success, the deadline or ESC.
    bool Wait(std::uint32_t deadline, const std::function<bool(char)>& on_char) {
        for (;;) {
            std::uint8_t byte = 0;
            if (line_.GetChar(byte)) {
                // The top bit is dropped, so a byte with a parity bit still compares equal: 0xC1
                // and 0x41 are both "A".
                char c = static_cast<char>(byte & 0x7F);
                Echo(c);
                // True from on_char means that the wait is over, not that it went well; Expect
                // keeps a flag of its own to tell the two apart.
                if (on_char(c)) return true;
            } else {
                // Echoed characters are written once the line has nothing more to give, so a burst
                // reaches the log in few pieces.
                FlushPending();
            }
            if (unit_.host.PollEscape()) {
                flags_.cancelled = true;
                return false;
            }
            // The deadline is tested after the line, so even a wait of zero seconds looks at one
            // character that has already arrived.
            if (msclock::ELAPSED(deadline)) return false;
        }
    }
    void Send(std::string_view text) {
        for (char c : text) {
            line_.PutChar(static_cast<std::uint8_t>(c));
            line_.Flush();
        }
    }

    // --- statement lists ---------------------------------------------------

    std::string ReadStatement(bool executing, bool trace = true) {
        // While needs the start of this line to come back to it, and current_ keeps the text from
        // which Condition and Include take their arguments. In the trace ":" marks executed lines
        // and "#" skipped ones.
        line_start_ = file_.Position();
        current_ = file_.ReadLine();
        if (trace && unit_.trace) Message(strstuff::ISTR(depth_).str() + (executing ? ":" : "#") + current_);
        return current_;
    }

    // Runs or skips statements up to a closing word, which it returns for the caller to judge.
    // Each block statement calls it again for its body, so depth_ equals the number of open lists
    // and has to go down on each way out that raised it.
    ListEnd RunList(bool executing) {
        ListEnd end;
        if (depth_ >= kMaxBlockDepth) {
            Message("block nesting too deep.");
            flags_.aborted = true;
            return end;
        }
        ++depth_;
        while (!file_.AtEnd() && !Stopped()) {
            std::string statement = ReadStatement(executing);
            ++end.lines;
            std::string keyword = Lower(Head(statement));
            switch (WordIndex(keyword, kFlowWords)) {
                case 1: If(executing); break;
                case 2: While(executing); break;
                case 3: Repeat(executing); break;
                case 4:
                case 5:
                case 6:
                    end.word = keyword;
                    --depth_;
                    return end;
                case 7:
                    if (executing) Include();
                    break;
                default:
                    // A command that returns false stops the whole script: an "input" that times
                    // out as a plain statement ends the login.
                    if (executing) flags_.aborted = !ExecCommand(statement);
                    break;
            }
            PollEsc();
        }
        --depth_;
        return end;
    }
    bool Condition(bool executing) {
        // Conditions in a skipped block are not evaluated, because an expression may run commands
        // that touch the line.
        if (!executing) return false;
        std::string rest = Tail(current_);
        // Only the lowest bit decides: 3 is true and 2 is false.
        return (EvalNumber(*this, rest) & 1) != 0;
    }
    // Both branches are read in any case and at most one runs. With a false condition the first
    // list is skipped up to "else" and the second executes; inside a skipped block both are
    // skipped.
    void If(bool executing) {
        bool cond = Condition(executing);
        ListEnd end = RunList(executing && cond);
        if (Stopped()) return;
        if (end.word == "else") {
            end = RunList(executing && !cond);
            if (Stopped()) return;
        }
        if (end.word != "end") Message("Error - no matching end");
    }
    void While(bool executing) {
        std::size_t start = line_start_;
        ListEnd end;
        for (;;) {
            if (!Condition(executing)) {
                // The body is still read once without running it, which moves the file past the
                // matching "end".
                end = RunList(false);
                break;
            }
            end = RunList(executing);
            if (Stopped()) return;
            // A body that is empty at the end of the file would loop without
            // reading a line: it ends here with its message.
            if (end.lines == 0) break;
            PollEsc();
            if (Stopped()) return;
            // Going back to the "while" line and reading it again restores current_, from which
            // Condition evaluates the expression anew. It is not traced a second time.
            file_.Seek(start);
            ReadStatement(executing, false);
        }
        if (!flags_.aborted && !flags_.quit && end.word != "end") Message("Error - no matching end");
    }
    void Repeat(bool executing) {
        // The loop returns to the line after "repeat". The test needs no reread, since the list
        // has just stopped at the "until" line and current_ holds it. The body therefore runs at
        // least once.
        std::size_t body = file_.Position();
        for (;;) {
            ListEnd end = RunList(executing);
            if (Stopped()) return;
            if (end.word != "until") {
                Message("Error - no matching until");
                if (end.lines == 0 || !executing) return;
            } else if (!executing || Condition(true)) {
                return;
            }
            PollEsc();
            if (Stopped()) return;
            file_.Seek(body);
        }
    }
    void Include() {
        // The depth is counted in the shared unit, so it spans the whole chain of files; a script
        // that includes itself ends here with a message.
        if (unit_.include_depth >= kMaxIncludeDepth) {
            Message("include nesting too deep.");
            return;
        }
        std::string rest = Tail(current_);
        std::string name = EvalString(*this, rest);
        SkipBlanks(rest);
        std::string params;
        // Parameters are optional: after the name, a comma and a second expression become the
        // ParamText of the included script.
        if (!rest.empty() && rest[0] == ',') {
            rest.erase(0, 1);
            params = EvalString(*this, rest);
        }
        std::string path = IncludePath(unit_.base_folder, name);
        if (path.empty()) {
            Message("Unable to open script file \"" + name + "\"");
            return;
        }
        // The included script has its own pending text but writes to the same log; without this
        // flush its output would come before ours.
        FlushPending();
        ++unit_.include_depth;
        // The flags go by value, so an "exit" in the included file ends that file alone, while
        // variables it sets remain visible here.
        RunScript(unit_, path, params, flags_, line_, log_);
        --unit_.include_depth;
    }

    // --- commands ----------------------------------------------------------

    std::int32_t NumberArg(std::string& s) {
        // Takes a number or a % variable off the front and leaves the rest for the caller: "10
        // login:" gives 10 and leaves "login:". Anything else reports an error, gives 0 and leaves
        // the text untouched.
        if (!s.empty() && s[0] == '%') {
            std::size_t end = 1;
            while (end < s.size() && IsNameChar(s[end])) ++end;
            std::string name = s.substr(0, end);
            s.erase(0, end);
            SkipBlanks(s);
            return strstuff::STRI(ShortString(GetVar(*this, name)));
        }
        if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
            std::uint32_t n = 0;
            std::size_t i = 0;
            for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10u + static_cast<std::uint32_t>(s[i] - '0');
            s.erase(0, i);
            SkipBlanks(s);
            return static_cast<std::int32_t>(std::min<std::uint32_t>(n, 0x7FFFFFFFu));
        }
        Message("number or variable expected");
        return 0;
    }
    // The lower-cased name, or empty after "variable expected".
    std::string VariableArg(std::string& s) {
        SkipBlanks(s);
        if (s.empty() || (s[0] != '$' && s[0] != '%') || s.size() < 2 || !IsNameChar(s[1])) {
            Message("variable expected");
            return {};
        }
        std::size_t end = 1;
        while (end < s.size() && IsNameChar(s[end])) ++end;
        // The name is cut to kNameMax, yet the erase below removes it in full, so its tail is not
        // taken for the next argument. "$IP rest" gives "$ip" and leaves "rest".
        std::string name = Lower(s.substr(0, std::min(end, kNameMax)));
        s.erase(0, end);
        SkipBlanks(s);
        return name;
    }
    // A "," between expressions, blanks allowed around it.
    static void Comma(std::string& s) {
        SkipBlanks(s);
        if (!s.empty() && s[0] == ',') s.erase(0, 1);
        SkipBlanks(s);
    }

    bool Input(std::string& args) {
        std::int32_t seconds = NumberArg(args);
        if (unit_.trace) Message("target = \"" + args + "\"");
        std::string target = ExpandText(*this, args);
        // An empty target counts as found without waiting.
        if (target.empty()) return true;
        std::string window;
        return Wait(SecondsDeadline(seconds), [&](char c) {
            window.push_back(c);
            // The window holds the latest characters, as many as the target has, so the target may
            // come anywhere in the stream. For "ogin:" the arriving "Login:" first fills the
            // window with "Login", then the colon pushes out the "L" and it matches.
            if (window.size() > target.size()) window.erase(0, 1);
            return window == target;
        });
    }
    bool Expect(std::string& args) {
        std::int32_t seconds = NumberArg(args);
        std::string target = ExpandText(*this, args);
        std::size_t got = 0;
        bool failed = false;
        if (target.empty()) return true;
        bool ok = Wait(SecondsDeadline(seconds), [&](char c) {
            // Unlike Input, the very first characters must match: for "ok" an arriving "ox" ends
            // the wait at the "x" and fails, without using up the remaining time.
            if (c != target[got]) {
                failed = true;
                return true;
            }
            return ++got == target.size();
        });
        return ok && !failed;
    }
    void OutputEcho(std::string& args) {
        // A leading number sets the time for the whole text, not for each character; without one
        // it is 10 seconds.
        std::int32_t seconds = 10;
        if (!args.empty() && (args[0] == '%' || (args[0] >= '0' && args[0] <= '9'))) seconds = NumberArg(args);
        std::string text = ExpandText(*this, args);
        std::uint32_t deadline = SecondsDeadline(seconds);
        for (char c : text) {
            if (msclock::ELAPSED(deadline) || flags_.cancelled) break;
            Send(std::string_view(&c, 1));
            // The next character waits for the echo of this one. When the time runs out or ESC is
            // pressed, the test at the top of the loop ends the sending.
            if (!Wait(deadline, [&](char r) { return r == c; })) continue;
            // The far end may answer a carriage return with a line feed as well; it is taken here
            // so that it is not left for the next command.
            if (c == '\r') Wait(deadline, [](char r) { return r == '\n'; });
        }
    }
    bool Read(std::string& args, char end_char, char drop_char) {
        std::int32_t seconds = NumberArg(args);
        std::string name = VariableArg(args);
        if (name.empty()) return false;  // nothing to store into: the script cannot go on as written
        std::string got;
        bool ok = Wait(SecondsDeadline(seconds), [&](char c) {
            if (c == end_char) return true;
            // Characters beyond kTextMax are read and dropped, so an overlong line is still
            // consumed up to its end character.
            if (c != drop_char && got.size() < kTextMax) got.push_back(c);
            return false;
        });
        if (name[0] == '%') {
            ShortString s(got);
            got = strstuff::ISTR(strstuff::TAKE_INT(s)).str();
        }
        // The variable is set even when the wait failed, with whatever arrived until then.
        unit_.vars.SetVar(name, got);
        return ok;
    }
    bool Address(std::string& args) {
        std::int32_t seconds = NumberArg(args);
        std::uint8_t parts[4] = {};
        std::uint32_t value = 0;  // of the current part
        int part = 0;
        bool digits = false;
        bool overflowed = false;  // skip the rest of a number that was too big
        // A character that cannot continue an address discards the parts found so far, and the
        // search starts again with the text after it.
        auto clear = [&] {
            std::fill(std::begin(parts), std::end(parts), 0);
            part = 0;
            value = 0;
            digits = false;
        };
        bool ok = Wait(SecondsDeadline(seconds), [&](char c) {
            if (c >= '0' && c <= '9') {
                // After 300 the search is reset at the second zero, and further digits are ignored
                // up to the next other character; otherwise the tail of a big number could pass as
                // a first part.
                if (overflowed) return false;
                value = value * 10u + static_cast<std::uint32_t>(c - '0');
                if (value > 255) {
                    clear();
                    overflowed = true;
                    return false;
                }
                parts[part] = static_cast<std::uint8_t>(value);
                digits = true;
                return false;
            }
            overflowed = false;
            if (digits && part == 3) return true;
            if (c == '.' && digits) {
                ++part;
                value = 0;
                digits = false;
                return false;
            }
            clear();
            return false;
        });
        if (!ok) return false;
        std::uint32_t address = 0;
        // The copy keeps the four bytes in the order in which they were read, whatever the byte
        // order of the machine.
        std::memcpy(&address, parts, sizeof address);
        unit_.vars.SetVar("$ip", ipdef::IP_STR(address).str());
        return true;
    }
    bool Exec(std::string& args) {
        bool pass_line = false;
        std::string command = ExpandText(*this, args, &pass_line);
        std::vector<std::string> argv = win32::SplitCommandLine(command);
        // An empty command starts nothing and is reported with this code.
        std::uint32_t code = win32::START_FILE_NOT_FOUND;
        if (!argv.empty()) {
            int fd = line_.CommHandle();
            // The program inherits the line's descriptor only if the expansion asked for it; 0 to
            // 2 are the standard streams and are not passed as a line.
            code = pass_line && fd > 2 ? win32::StartProgram(argv, std::span<const int>(&fd, 1)) : win32::StartProgram(argv);
        }
        // Codes from 32 up mean that the program started, as with WinExec on Windows.
        if (code >= 32) return true;
        Message("Exec error : " + strstuff::ISTR(static_cast<std::int32_t>(code)).str() + ". Is command quoted?");
        return false;
    }
    // The section and file of load and save: named variables, or
    // "$section" and "$inipath".
    void ProfilePlace(std::string& args, std::string& section, std::string& file) {
        // Each name given in the arguments replaces its default, the section first, then the file;
        // with one argument the file still comes from "$inipath".
        std::string section_var = "$section";
        std::string path_var = "$inipath";
        if (!args.empty()) section_var = VariableArg(args);
        if (!args.empty()) path_var = VariableArg(args);
        section = GetVarQuiet(*this, section_var);
        file = GetVarQuiet(*this, path_var);
    }
    bool Load(std::string& args) {
        std::string name = VariableArg(args);
        // A missing variable name has been reported already and does not abort the script; a value
        // missing from the file does.
        if (name.empty()) return true;
        std::string section;
        std::string file;
        ProfilePlace(args, section, file);
        std::string value;
        if (!ReadIni(file, kTextMax, value, name, section)) return false;
        // The name of the variable selects the decoding, and Save selects by the same words in the
        // same order. Changing one side alone makes stored values unreadable.
        if (name.find("password") != std::string::npos) value = UnscrambleText(value);
        else if (name.find("passwd") != std::string::npos) value = UnscramblePasswd(value);
        unit_.vars.SetVar(name, value);
        return true;
    }
    bool Save(std::string& args) {
        std::string name = VariableArg(args);
        if (name.empty()) return true;
        std::string section;
        std::string file;
        ProfilePlace(args, section, file);
        std::string value = GetVar(*this, name);
        bool enclose = false;
        const bool password = name.find("password") != std::string::npos;
        if (password || name.find("passwd") != std::string::npos) {
            auto scrambled = password ? ScrambleText(value) : ScramblePasswd(value);
            if (!scrambled) {
                // The scramblers take only characters 32..127; the value itself
                // is never written to the log.
                Message("save: " + name + " not stored: characters outside 32..127");
                return true;
            }
            value = *scrambled;
            // Scrambled text is quoted in every case, so its first and last characters survive the
            // reading whatever they are.
            enclose = true;
        } else if (!value.empty()) {
            // The reader drops blanks around a value and one enclosing pair of
            // quotes: such a value is stored in quotes so it reads back whole.
            char first = value.front();
            char last = value.back();
            enclose = first == ' ' || first == '\t' || last == ' ' || last == '\t' ||
                      (value.size() >= 2 && first == last && (first == '"' || first == '\''));
        }
        if (enclose) value = "\"" + value + "\"";
        return WriteIni(file, value, name, section);
    }
    void Break(std::string& args) {
        // The argument is in milliseconds, unlike the seconds of the waiting commands; none gives
        // 1000, and negative values count as 0.
        std::int32_t ms = args.empty() ? 1000 : NumberArg(args);
        line_.SetBreak(true);
        std::uint32_t deadline = msclock::FUTURE(static_cast<std::uint32_t>(std::max(ms, 0)));
        for (;;) {
            unit_.host.DispatchMessages();
            if (unit_.host.PollEscape()) {
                flags_.cancelled = true;
                break;
            }
            if (msclock::ELAPSED(deadline)) break;
        }
        // ESC and the deadline both leave the loop by break, so the line never stays in the break
        // state.
        line_.SetBreak(false);
    }
    void Assign(const std::string& word, std::string rest) {
        // The caller has checked that the rest starts with "=" and that the word is not empty,
        // which the access to name[0] below relies on.
        rest.erase(0, 1);
        SkipBlanks(rest);
        std::string name = Lower(word.substr(0, kNameMax));
        if (name[0] == '%') {
            unit_.vars.SetVar(name, strstuff::ISTR(EvalNumber(*this, rest)).str());
        } else if (name[0] == '$') {
            unit_.vars.SetVar(name, EvalString(*this, rest));
        } else {
            Message("Error - variable expected");
            return;
        }
        // Text left after the expression is an error unless it starts a comment: "5 # retries" is
        // accepted. The variable has been set by then in either case.
        if (!rest.empty() && rest[0] != '#') Message("syntax error - bad expression. scanning " + rest);
    }

public:
    // Splits off the first word and runs its command; the result is false when the command failed.
    // Unknown words and syntax errors are only reported and leave the result true, so the script
    // goes on.
    bool ExecCommand(std::string text) {
        if (text.size() > kTextMax) text.resize(kTextMax);
        std::string word = Head(text);
        std::string args = Tail(text);
        bool result = true;
        switch (WordIndex(Lower(word), kCommands)) {
            case kSleep: {
                std::uint32_t deadline = SecondsDeadline(NumberArg(args));
                while (!msclock::ELAPSED(deadline)) {
                    if (unit_.host.PollEscape()) {
                        flags_.cancelled = true;
                        break;
                    }
                }
                break;
            }
            case kDisplay: AddPending(ExpandText(*this, args)); break;
            case kInput: result = Input(args); break;
            case kOutput: Send(ExpandText(*this, args)); break;
            case kOutputEcho: OutputEcho(args); break;
            case kExpect: result = Expect(args); break;
            // A line ends at the line feed here and the carriage return is dropped; "readx" ends
            // at the carriage return itself.
            case kRead: result = Read(args, '\n', '\r'); break;
            case kReadX: result = Read(args, '\r', '\0'); break;
            case kTrace:
            case kEcho: {
                std::string w = Lower(Head(args));
                // Both commands share this code and differ in the switch they set; a word other
                // than "on" or "off" leaves it unchanged.
                bool& sw = Lower(word) == "trace" ? unit_.trace : unit_.echo;
                if (w == "on") sw = true;
                else if (w == "off") sw = false;
                break;
            }
            case kAddress: result = Address(args); break;
            case kSet: {
                std::string what = Lower(Head(args));
                // Only "off" clears the signal: "set dtr" without a second word raises it.
                bool off = Lower(Head(Tail(args))) == "off";
                using F = ScriptLine::Function;
                if (what == "dtr") line_.EscapeFunction(off ? F::ClearDtr : F::SetDtr);
                else if (what == "rts") line_.EscapeFunction(off ? F::ClearRts : F::SetRts);
                break;
            }
            case kExec: result = Exec(args); break;
            case kQuit:
                flags_.quit = true;
                // "quit" also asks the host to end the program, while "exit" below just ends this
                // file.
                unit_.host.PostQuit();
                break;
            // The abort works through the result alone: RunList turns the false into the aborted
            // flag.
            case kAbort: result = false; break;
            case kLoad: result = Load(args); break;
            case kSave: result = Save(args); break;
            case kExit: flags_.quit = true; break;
            case kBreak: Break(args); break;
            case kGetProfile: {
                std::string name = VariableArg(args);
                if (name.empty()) break;
                Comma(args);
                std::string section = EvalString(*this, args);
                Comma(args);
                std::string key = EvalString(*this, args);
                Comma(args);
                std::string file = EvalString(*this, args);
                std::string value;
                result = ReadIni(file, kTextMax, value, key, section);
                // A key that is not found leaves the variable with its former value.
                if (result) unit_.vars.SetVar(name, value);
                break;
            }
            case kPutProfile: {
                std::string value = EvalString(*this, args);
                Comma(args);
                std::string section = EvalString(*this, args);
                Comma(args);
                std::string key = EvalString(*this, args);
                Comma(args);
                std::string file = EvalString(*this, args);
                result = WriteIni(file, value, key, section);
                break;
            }
            default:
                // Blank lines and comments come here as well and do nothing.
                if (word.empty() || word[0] == '#') break;
                if (!args.empty() && args[0] == '=') {
                    Assign(word, args);
                    break;
                }
                Message("Error - unknown command : " + word);
                break;
        }
        // No command leaves text waiting, so what "display" collected is in the log before the
        // next statement starts.
        FlushPending();
        return result;
    }

private:
    ScriptUnit& unit_;
    ScriptFlags flags_;
    ScriptLine& line_;
    TextFiles::TextFile& log_;
    std::string params_;
    ScriptFile file_;
    std::string current_;
    std::size_t line_start_ = 0;
    std::int32_t depth_ = 0;
    std::string pending_;
};

}  // namespace

// Included files are looked up from the program's folder, not from that of the script which names
// them.
ScriptUnit::ScriptUnit(ScriptHost& h) : host(h), base_folder(windosex::FILE_DIR(windosex::PROGRAM_PATH()).str()) {}

void RunScript(ScriptUnit& unit, std::string_view file_name, std::string_view params, ScriptFlags flags,
               ScriptLine& line, TextFiles::TextFile& log) {
    // An earlier abort does not carry over to this file. The quit and cancelled flags are kept,
    // and with either set no statement is run.
    flags.aborted = false;
    if (file_name.empty()) {
        log.WriteLn("must provide a path name.");
        return;
    }
    Context context(unit, flags, line, log, std::string(params));
    if (!context.Open(std::string(file_name))) {
        log.WriteLn("Unable to open script file \"" + std::string(file_name) + "\"");
        return;
    }
    context.Run();
}

void TerminalLogin(ScriptUnit& unit, ScriptLine& line, TextFiles::TextFile& log) {
    log.WriteLn("Manually dialing.");
    log.WriteLn("AFTER LOGGING IN, TYPE THE <ESC> KEY ");
    log.WriteLn("TO RETURN TO NORMAL SLIP/PPP PROCESSING.");
    // Flow control by CTS is off while the user types and is turned on again after the loop, whose
    // only way out is the ESC key.
    line.SetCtsFlow(false);
    std::string pending;
    for (;;) {
        int key = unit.host.TerminalKey();
        if (key == 27) break;
        // A negative key means that none was pressed; the loop then goes on to look at the line.
        if (key >= 0) {
            line.PutChar(static_cast<std::uint8_t>(key));
            line.Flush();
        }
        std::uint8_t byte = 0;
        if (line.GetChar(byte)) {
            // Received characters gather until the line pauses or kTextMax is reached, so the log
            // is not written for each one.
            if (pending.size() >= kTextMax) {
                log.Write(pending);
                pending.clear();
            }
            pending.push_back(static_cast<char>(byte & 0x7F));
        } else if (!pending.empty()) {
            log.Write(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) log.Write(pending);
    line.SetCtsFlow(true);
}

bool ReadIni(std::string_view file, std::size_t max_len, std::string& value, std::string_view key,
             std::string_view section) {
    std::string_view name = file.empty() ? kDefaultProfile : file;
    // The reader already removes the one enclosing pair of quotes.
    std::string got = win32::GetPrivateProfileString(section, key, "<none>", 254, name);
    if (got == "<none>") return false;
    if (got.size() > max_len) got.resize(max_len);
    value = got;
    return true;
}

bool WriteIni(std::string_view file, std::string_view value, std::string_view key, std::string_view section) {
    return win32::WritePrivateProfileString(section, key, value, file.empty() ? kDefaultProfile : file);
}

// Joins a relative name to the base folder and gives an empty result for names it refuses. Base
// "/opt/d" with "sub\a.scr" gives "/opt/d/sub/a.scr", while "/a.scr" and "sub/../a.scr" give
// nothing.
std::string IncludePath(std::string_view base, std::string_view name) {
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n.empty() || n[0] == '/') return {};
    std::size_t start = 0;
    while (start <= n.size()) {
        std::size_t end = n.find('/', start);
        if (end == std::string::npos) end = n.size();
        // Whole parts are compared, so "a..b" remains a valid name and only a part that is exactly
        // ".." is refused.
        if (n.compare(start, end - start, "..") == 0) return {};
        start = end + 1;
    }
    std::string b(base);
    if (!b.empty() && b.back() != '/' && b.back() != '\\') b.push_back('/');
    return b + n;
}

}  // namespace script32
