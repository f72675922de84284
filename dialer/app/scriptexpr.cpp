/*
 * Evaluates script expressions and expands the quotes, variables and backslash codes of statement
 * text. Evaluation is recursive descent over one shared position: or, and, not, comparison, sum,
 * product and operand call each other in that order, so later ones bind tighter, and each leaves
 * the position on the next character that is not a blank. Variables, bracketed commands and waits
 * for input go out to the ExprHost. Errors are reported to that host and a substitute value is
 * used, so callers get a result even from malformed text.
 */
#include "dialer/app/scriptexpr.h"

#include <algorithm>
#include <climits>

#include "client/common/strstuff.h"

namespace script32 {

namespace {

// Plain ASCII tests, so the result depends neither on the locale nor on whether char is signed.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string Cut(std::string s) {
    if (s.size() > kTextMax) s.resize(kTextMax);
    return s;
}

std::string Decimal(std::int32_t n) { return strstuff::ISTR(n).str(); }

// Arithmetic in 32 bits that wraps instead of overflowing.
std::int32_t Wrap(std::uint32_t u) { return static_cast<std::int32_t>(u); }
// The detour through unsigned matters because signed overflow is undefined in C++. Here 2147483647
// + 1 gives -2147483648.
std::int32_t Add(std::int32_t a, std::int32_t b) { return Wrap(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)); }
std::int32_t Sub(std::int32_t a, std::int32_t b) { return Wrap(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)); }
std::int32_t Mul(std::int32_t a, std::int32_t b) { return Wrap(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b)); }
std::int32_t Neg(std::int32_t a) { return Wrap(0u - static_cast<std::uint32_t>(a)); }

// One evaluation over a text; pos is the current character.
class Evaluator {
public:
    Evaluator(ExprHost& host, const std::string& text) : host_(host), s_(text) {}

    // Bitwise, so 4 | 1 is 5, and without short circuit: the right side is evaluated, with its
    // commands and waits, whatever the left side gave. A lone operand passes through with its
    // type, which is how a text result gets out.
    Value Or() {
        Value v = And();
        while (Peek() == '|') {
            Next();
            std::int32_t l = Num(v);
            Value r = And();
            v = Number(l | Num(r));
        }
        return v;
    }
    std::size_t Pos() const { return pos_; }
    void SkipBlanks() {
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    }

private:
    // The end of the text reads as a NUL, which matches no operator or operand, so the parsing
    // loops stop there without a bounds test of their own.
    char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    char PeekAt(std::size_t k) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
    // Steps over a token and the spaces behind it. Names and digits advance pos_ directly instead,
    // because a space has to end them. Tabs do not count as blanks.
    void Next(std::size_t n = 1) {
        pos_ = std::min(s_.size(), pos_ + n);
        SkipBlanks();
    }
    static Value Number(std::int32_t n) { return Value{false, n, {}}; }
    static Value Text(std::string t) { return Value{true, 0, Cut(std::move(t))}; }

    // Shows the text up to and including the current character, then the message. For (1 + 2
    // without its closing parenthesis the host gets the whole text followed by <<< and the
    // complaint. Parsing goes on afterwards.
    void Error(std::string_view message) {
        std::size_t upto = std::min(s_.size(), pos_ + 1);
        host_.Message(s_.substr(0, upto) + "<<< " + std::string(message));
    }
    std::int32_t Num(const Value& v) {
        if (!v.is_text) return v.number;
        Error("numeric expression expected");
        return 0;
    }
    std::string Str(const Value& v) {
        if (v.is_text) return v.text;
        Error("string expression expected");
        return {};
    }
    // On a mismatch nothing is consumed and parsing continues as if the character had been there,
    // so (1 + 2 still yields 3.
    void Expect(char c) {
        if (Peek() == c) {
            Next();
        } else {
            Error(std::string("syntax error - missing \"") + c + "\"");
        }
    }

    Value And() {
        Value v = Not();
        while (Peek() == '&') {
            Next();
            std::int32_t l = Num(v);
            Value r = Not();
            v = Number(l & Num(r));
        }
        return v;
    }
    // Complements all 32 bits: !0 is -1 and !1 is -2. It covers a whole comparison, so !1 = 2
    // negates the result of 1 = 2. A second ! directly behind the first is not an operand; it
    // needs parentheses.
    Value Not() {
        if (Peek() == '!') {
            Next();
            Value r = Relation();
            return Number(~Num(r));
        }
        return Relation();
    }
    // Takes at most one comparison and yields 1 or 0. In 1 < 2 < 3 the second < is left unread for
    // the caller. Both sides must have the same type; nothing is converted.
    Value Relation() {
        Value l = Simple();
        std::string op;
        char a = Peek();
        char b = PeekAt(1);
        // The two-character operators are tried first, otherwise <= would be read as < with a
        // stray = behind it.
        if (a == '<' && (b == '>' || b == '=')) op = {a, b};
        else if (a == '>' && b == '=') op = {a, b};
        else if (a == '=' || a == '<' || a == '>') op = {a};
        if (op.empty()) return l;
        Next(op.size());
        Value r = Simple();
        int c = 0;
        if (l.is_text) {
            if (!r.is_text) {
                Error("string expression expected");
                return Number(0);
            }
            // Character codes, a beginning being the smaller.
            c = std::string_view(l.text).compare(r.text);
        } else {
            if (r.is_text) {
                Error("numeric expression expected");
                return Number(0);
            }
            c = l.number < r.number ? -1 : (l.number > r.number ? 1 : 0);
        }
        bool result = false;
        if (op == "=") result = c == 0;
        else if (op == "<>") result = c != 0;
        else if (op == "<") result = c < 0;
        else if (op == ">") result = c > 0;
        else if (op == "<=") result = c <= 0;
        else result = c >= 0;
        return Number(result ? 1 : 0);
    }
    // A leading minus applies to the whole first product and to nothing after it: -2 + 5 is 3. A
    // sign is accepted only here, so a negative factor needs parentheses, as in 2 * (-3).
    Value Simple() {
        bool negate = false;
        if (Peek() == '-') {
            negate = true;
            Next();
        }
        Value v = Term();
        if (negate) v = Number(Neg(Num(v)));
        for (;;) {
            char op = Peek();
            if (op != '+' && op != '-') return v;
            Next();
            Value r = Term();
            // The left operand decides between joining and adding. Text plus a number is reported
            // and leaves the left text unchanged.
            if (op == '+' && v.is_text) {
                if (r.is_text) v = Text(v.text + r.text);
                else Error("string expression expected");
            } else if (op == '+') {
                // v is certainly a number here, as the branch above took the text case.
                v = Number(Add(v.number, Num(r)));
            } else {
                std::int32_t l = Num(v);
                v = Number(Sub(l, Num(r)));
            }
        }
    }
    Value Term() {
        Value v = Factor();
        for (;;) {
            // After an operand % means remainder; only where an operand is expected does it start
            // a variable name. The remainder by a variable n is therefore written 7 % %n.
            char op = Peek();
            if (op != '*' && op != '/' && op != '%') return v;
            Next();
            std::int32_t l = Num(v);
            Value r = Factor();
            std::int32_t d = Num(r);
            if (op == '*') {
                v = Number(Mul(l, d));
                continue;
            }
            // After the message the divisor becomes 1, so 7 / 0 gives 7 and 7 % 0 gives 0. A text
            // divisor ends up here too, since Num turns it into 0.
            if (d == 0) {
                Error("Error - divide by zero");
                d = 1;
            }
            if (d == -1) {
                // INT_MIN / -1 overflows: the quotient wraps, nothing remains.
                v = Number(op == '/' ? Neg(l) : 0);
            } else {
                // Division truncates toward zero and the remainder takes the sign of the left
                // operand: (-7) % 2 is -1.
                v = Number(op == '/' ? l / d : l % d);
            }
        }
    }
    std::string Name() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    Value Factor() {
        char c = Peek();
        // Quoted text is taken literally, with no escapes, up to the next double quote. If none
        // follows, the rest of the text becomes the value after the error.
        if (c == '"') {
            std::size_t end = s_.find('"', pos_ + 1);
            if (end == std::string::npos) {
                std::string t = s_.substr(pos_ + 1);
                pos_ = s_.size();
                Error("syntax error - missing \"");
                return Text(t);
            }
            std::string t = s_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end;
            Next();
            return Text(t);
        }
        // The leading $ or % stays part of the name looked up, and it alone decides whether the
        // result is text or a number.
        if ((c == '$' || c == '%') && IsNameChar(PeekAt(1))) {
            ++pos_;
            std::string name = std::string(1, c) + Name();
            SkipBlanks();
            std::string value = GetVar(host_, name);
            if (c == '$') return Text(value);
            return Number(strstuff::STRI(ShortString(value)));
        }
        if (c == '(') {
            Next();
            Value v = Or();
            Expect(')');
            return v;
        }
        // Only a lower-case x is accepted, while the digits may be of either case. Values wrap at
        // 32 bits, so 0xFFFFFFFF is -1, and 0x without digits is 0.
        if (c == '0' && PeekAt(1) == 'x') {
            pos_ += 2;
            std::uint32_t n = 0;
            for (;;) {
                char h = Peek();
                int d = IsDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                if (d < 0) break;
                n = n * 16u + static_cast<std::uint32_t>(d);
                ++pos_;
            }
            SkipBlanks();
            return Number(Wrap(n));
        }
        if (IsDigit(c)) {
            std::uint32_t n = 0;
            while (IsDigit(Peek())) {
                n = n * 10u + static_cast<std::uint32_t>(Peek() - '0');
                ++pos_;
            }
            SkipBlanks();
            return Number(Wrap(n));
        }
        if (c == '[') return Bracket();
        if (IsLetter(c)) return Function();
        Error("syntax error - bad operand");
        return Number(0);
    }
    // Finds the matching bracket before running anything, counting nested pairs and ignoring
    // brackets inside double quotes. The text between goes to the host as a command, whose success
    // becomes 1 or 0.
    Value Bracket() {
        std::size_t i = pos_ + 1;
        int nesting = 1;
        bool quoted = false;
        for (; i < s_.size(); ++i) {
            char ch = s_[i];
            if (ch == '"') quoted = !quoted;
            else if (!quoted && ch == '[') ++nesting;
            else if (!quoted && ch == ']' && --nesting == 0) break;
        }
        if (i >= s_.size()) {
            pos_ = s_.size();
            Error("syntax error - no matching \"]\"");
            return Number(0);
        }
        std::string command = s_.substr(pos_ + 1, i - pos_ - 1);
        pos_ = i;
        Next();
        return Number(host_.Command(command) ? 1 : 0);
    }
    // Arguments are evaluated before the name is checked, so commands inside them run even when
    // the function turns out to be unknown.
    Value Function() {
        std::string name = Name();
        for (char& ch : name) ch = LowerChar(ch);
        if (name.size() > kNameMax) name.resize(kNameMax);
        SkipBlanks();
        Expect('(');
        std::vector<Value> args;
        if (Peek() != ')') {
            args.push_back(Or());
            while (Peek() == ',') {
                Next();
                args.push_back(Or());
            }
        }
        Expect(')');
        // Missing arguments read as empty text or 0. The type of an argument is checked only when
        // it is fetched here, so such an error points behind the closing parenthesis.
        auto text = [&](std::size_t i) { return i < args.size() ? Str(args[i]) : std::string(); };
        auto num = [&](std::size_t i) { return i < args.size() ? Num(args[i]) : 0; };
        // Positions count from 1 and a smaller start is raised to 1: copy("modem", 2, 3) is "ode".
        // The check before substr is needed because substr throws for a start past the end; too
        // large a count is merely clipped.
        if (name == "copy") {
            std::string t = text(0);
            std::int32_t start = std::max(num(1), 1);
            std::int32_t count = num(2);
            if (count <= 0 || static_cast<std::size_t>(start) > t.size()) return Text({});
            return Text(t.substr(static_cast<std::size_t>(start) - 1, static_cast<std::size_t>(count)));
        }
        if (name == "pos") {
            std::string a = text(0);
            std::string b = text(1);
            // An empty search text has to be excluded, as find would report it at the beginning.
            // pos("de", "modem") is 3, and 0 means not found.
            std::size_t at = a.empty() ? std::string::npos : b.find(a);
            return Number(at == std::string::npos ? 0 : static_cast<std::int32_t>(at) + 1);
        }
        if (name == "len") return Number(static_cast<std::int32_t>(text(0).size()));
        if (name == "lower" || name == "upper") {
            std::string t = text(0);
            for (char& ch : t) ch = name == "lower" ? LowerChar(ch) : UpperChar(ch);
            return Text(t);
        }
        if (name == "matchinput") {
            std::int32_t seconds = num(0);
            std::vector<std::string> targets;
            for (std::size_t i = 1; i < args.size(); ++i) targets.push_back(text(i));
            return Number(MatchInput(host_, seconds, targets));
        }
        if (name == "param") return Text(NthWord(host_.ParamText(), num(0)));
        if (name == "trim") return Text(strstuff::TRIMALL(ShortString(text(0))).str());
        Error("bad function name");
        return Number(0);
    }

    ExprHost& host_;
    // A copy, so evaluation does not depend on the caller's string, which ParseExpression shortens
    // afterwards.
    std::string s_;
    std::size_t pos_ = 0;
};

// The name is cut to kNameMax for the search, while the warning shows it in full. An unassigned
// variable reads as empty text.
std::string LookUp(ExprHost& host, std::string_view name, bool warn) {
    const Tvariable* v = host.Vars().FindVar(name.substr(0, kNameMax));
    if (v != nullptr) return v->Value();
    if (warn) host.Message("Warning - variable \"" + std::string(name) + "\" has not been assigned.");
    return {};
}

}  // namespace

bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }

std::string GetVar(ExprHost& host, std::string_view name) { return LookUp(host, name, true); }
std::string GetVarQuiet(ExprHost& host, std::string_view name) { return LookUp(host, name, false); }

// Removes the consumed part from text and leaves the rest to the caller: from 1 + 2 then, only the
// word then remains. Leftover text is not reported here.
Value ParseExpression(ExprHost& host, std::string& text) {
    Evaluator e(host, text);
    e.SkipBlanks();
    Value v = e.Or();
    text.erase(0, e.Pos());
    return v;
}

// A text result silently counts as 0, whereas EvalString turns a number into its decimal digits.
std::int32_t EvalNumber(ExprHost& host, std::string& text) {
    Value v = ParseExpression(host, text);
    return v.is_text ? 0 : v.number;
}

std::string EvalString(ExprHost& host, std::string& text) {
    Value v = ParseExpression(host, text);
    return v.is_text ? v.text : Decimal(v.number);
}

std::string ExpandText(ExprHost& host, std::string_view text, bool* used_comm_handle) {
    std::string out;
    auto put = [&](std::string_view s) {
        // Clips the output at kTextMax; the inner min keeps the unsigned subtraction from
        // wrapping. Scanning continues once the output is full, so later expressions are still
        // evaluated.
        out.append(s.substr(0, kTextMax - std::min(kTextMax, out.size())));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Double quotes copy their content untouched; single quotes evaluate it, so '1 + 2' puts
        // 3. Either kind may contain the other. Anything left behind the expression inside single
        // quotes is dropped.
        if (c == '"' || c == '\'') {
            std::size_t end = text.find(c, i + 1);
            std::string_view inner = text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
            if (end == std::string_view::npos) host.Message("Error - no closing quote");
            if (c == '"') {
                put(inner);
            } else {
                std::string expr(inner);
                put(EvalString(host, expr));
            }
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if ((c == '$' || c == '%') && i + 1 < text.size() && IsNameChar(text[i + 1])) {
            std::size_t end = i + 1;
            while (end < text.size() && IsNameChar(text[end])) ++end;
            put(GetVar(host, text.substr(i, end - i)));
            i = end;
        } else if (c == '#') {
            // An unquoted # starts a comment that runs to the end; \# puts the character itself.
            break;
        } else if (c == '\\' && i + 1 < text.size()) {
            char e = LowerChar(text[i + 1]);
            i += 2;
            // Every digit that follows belongs to the code, and the mask keeps it modulo 256: \65
            // and \321 both give the character 65. A literal digit right behind a code must
            // therefore be quoted.
            if (IsDigit(e)) {
                unsigned code = static_cast<unsigned>(e - '0');
                while (i < text.size() && IsDigit(text[i])) code = (code * 10u + static_cast<unsigned>(text[i++] - '0')) & 0xFFu;
                put(std::string(1, static_cast<char>(code & 0xFFu)));
                continue;
            }
            switch (e) {
                case 'b': put("\b"); break;
                case 'e': put("\x1b"); break;
                case 'f': put("\f"); break;
                case 'l': put("\n"); break;
                case 'n': put("\r\n"); break;
                case 'r': put("\r"); break;
                case 't': put("\t"); break;
                // These three codes use the quiet lookup, so an unassigned variable adds nothing
                // and raises no warning.
                case 'i': put(GetVarQuiet(host, "$ip")); break;
                case 'p': put(GetVarQuiet(host, "$password")); break;
                case 'u': put(GetVarQuiet(host, "$username")); break;
                case 'c':
                    put(Decimal(host.CommHandle()));
                    // The flag is only ever set here, so the caller must clear it beforehand.
                    if (used_comm_handle != nullptr) *used_comm_handle = true;
                    break;
                // An unknown code puts its own character, taken from the source text because e has
                // been lowered.
                default: put(std::string(1, text[i - 1])); break;
            }
        } else {
            put(std::string(1, c));
            ++i;
        }
    }
    return out;
}

// Returns the number of the matched target, counting from 1, or 0 if the wait ends without a
// match. When one character completes several targets, the first in the list wins.
std::int32_t MatchInput(ExprHost& host, std::int32_t seconds, const std::vector<std::string>& targets) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (host.Trace()) host.Message("target[" + Decimal(static_cast<std::int32_t>(i + 1)) + "] = " + targets[i]);
        width = std::max(width, targets[i].size());
    }
    std::string window;
    std::int32_t found = 0;
    // The callback refers to locals of this function, so it must not be called after WaitInput has
    // returned.
    host.WaitInput(seconds, [&](char c) {
        window.push_back(c);
        // Keeping as many characters as the longest target is enough, since a new match has to end
        // at the newest one. With the targets ogin: and word:, the input Login: leaves ogin: in
        // the window and gives 1.
        if (window.size() > width) window.erase(0, window.size() - width);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (window.find(targets[i]) != std::string::npos) {
                found = static_cast<std::int32_t>(i + 1);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Words are separated by runs of spaces and quotes have no meaning here. A number below 1 counts
// as 1, and one beyond the last word gives empty text.
std::string NthWord(std::string_view text, std::int32_t n) {
    std::int32_t k = 0;
    std::size_t i = 0;
    std::int32_t want = std::max(n, 1);
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (++k == want) return std::string(text.substr(start, i - start));
    }
    return {};
}

}  // namespace script32
