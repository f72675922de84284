// Script expressions and text expansion: 32-bit numbers that wrap and texts
// of at most 255 characters, read from the front of a statement's text.
// Errors are written to the script's log and a neutral value is used; they
// never stop the script by themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dialer/app/varlist.h"

namespace script32 {

// What the evaluator needs of the running script.
class ExprHost {
public:
    virtual ~ExprHost() = default;
    virtual TVarList& Vars() = 0;
    virtual void Message(std::string_view line) = 0;   // one log line
    virtual bool Command(std::string_view line) = 0;   // a bracketed command
    virtual bool Trace() const = 0;
    // Polls received characters for `seconds` as the waiting commands do;
    // true as soon as on_char accepts one, false on the deadline or ESC.
    virtual bool WaitInput(std::int32_t seconds, const std::function<bool(char)>& on_char) = 0;
    virtual std::string ParamText() const = 0;
    virtual std::int32_t CommHandle() const = 0;
};

struct Value {
    bool is_text = false;
    std::int32_t number = 0;
    std::string text;
};

// The variable's value, or empty with the warning "Warning - variable ..."
// when it has none; GetVarQuiet warns not.
std::string GetVar(ExprHost& host, std::string_view name);
std::string GetVarQuiet(ExprHost& host, std::string_view name);

// Evaluates the expression at the front of text and leaves in text what
// follows where the evaluation stopped.
Value ParseExpression(ExprHost& host, std::string& text);
std::int32_t EvalNumber(ExprHost& host, std::string& text);  // a text counts as 0
std::string EvalString(ExprHost& host, std::string& text);   // a number as decimal text

// Text expansion of the arguments of display, input, output, expect and
// exec. used_comm_handle is set when the text asked for the line's handle.
std::string ExpandText(ExprHost& host, std::string_view text, bool* used_comm_handle = nullptr);

// Index (1-based) of the first target seen in the received characters, 0 on
// the deadline or ESC.
std::int32_t MatchInput(ExprHost& host, std::int32_t seconds, const std::vector<std::string>& targets);

// The n-th blank-separated word (the first for n <= 1, empty past the last).
std::string NthWord(std::string_view text, std::int32_t n);

// True for letters, digits and "_", the characters of names.
bool IsNameChar(char c);

}  // namespace script32
