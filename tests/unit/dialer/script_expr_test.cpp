// Expressions, text expansion and the variable list against a fake host.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "dialer/app/scriptexpr.h"
#include "dialer/app/varlist.h"

namespace {

using script32::Value;

// Runs the script language's evaluator, its text expansion and its variable list without a modem
// or a script. The fake host supplies variables, input, parameters and command results, and
// collects each message the code reports. Most expression and expansion cases are table rows that
// run on a new host each, so no variable or message carries over from one to the next. Evaluation
// eats the text it is given, so tests pass a copy and can check what is left.
class FakeHost : public script32::ExprHost {
public:
    script32::TVarList& Vars() override { return vars; }
    void Message(std::string_view line) override { messages.emplace_back(line); }
    bool Command(std::string_view line) override {
        commands.emplace_back(line);
        // The start of the line alone decides the result: "ok 1" succeeds and "no" does not, so
        // "[ok 1] + [no]" is 1 + 0.
        return line.starts_with("ok");
    }
    bool Trace() const override { return trace; }
    // Feeds the prepared input at once, without waiting, and stops at the character for which the
    // callback returns true. Running out of input returns false, the same as a time-out.
    bool WaitInput(std::int32_t seconds, const std::function<bool(char)>& on_char) override {
        waited = seconds;
        for (char c : input)
            if (on_char(c)) return true;
        return false;
    }
    // Three words, so param(2) is "y" and param(9) lies past the end.
    std::string ParamText() const override { return "x y z"; }
    std::int32_t CommHandle() const override { return 7; }

    std::string AllMessages() const {
        std::string all;
        for (const auto& m : messages) all += m + "\n";
        return all;
    }

    script32::TVarList vars;
    std::vector<std::string> messages;
    std::vector<std::string> commands;
    std::string input;
    bool trace = false;
    // -1 until WaitInput is called, so a wait of 0 seconds can be told from no wait.
    std::int32_t waited = -1;
};

// No message when `message` is empty, else a log line holding it.
void ExpectMessage(const FakeHost& host, const char* what, const char* message) {
    if (*message == '\0') {
        EXPECT_TRUE(host.messages.empty()) << what << ": " << host.AllMessages();
    } else {
        // Looks for the text anywhere in the joined messages, so other lines may stand beside it.
        // An expected "" is stricter, as it allows no message at all.
        EXPECT_NE(host.AllMessages().find(message), std::string::npos) << what << ": " << host.AllMessages();
    }
}

// One row of the table. is_text selects which of number and text is compared; the other is ignored
// and filled with 0 or "".
struct ExprCase {
    const char* expr;
    bool is_text;
    std::int32_t number;
    const char* text;
    const char* message;  // a log line, "" for none
    const char* rest;     // what the evaluation leaves over
};

class ScriptExpr : public ::testing::TestWithParam<ExprCase> {};

TEST_P(ScriptExpr, EvaluatesAndReports) {
    const ExprCase& c = GetParam();
    FakeHost host;
    host.vars.SetVar("$name", "Bob");
    host.vars.SetVar("%n", "42");
    // A copy that ParseExpression shortens from the front. What stays in it shows where the
    // evaluation stopped: "1 2" gives 1 and leaves "2".
    std::string text = c.expr;
    Value v = script32::ParseExpression(host, text);
    EXPECT_EQ(v.is_text, c.is_text) << c.expr;
    if (c.is_text) {
        EXPECT_EQ(v.text, c.text) << c.expr;
    } else {
        EXPECT_EQ(v.number, c.number) << c.expr;
    }
    ExpectMessage(host, c.expr, c.message);
    EXPECT_EQ(text, c.rest) << c.expr;
}

// Some rows fix less usual rules. & binds tighter than |, so 3 | 4 & 6 is 3 | 4 = 7, not 7 & 6 =
// 6. ! flips all bits: !0 is -1, and !1 & 1 is -2 & 1 = 0. In "-2147483648 / 2" the number first
// wraps to INT_MIN, halves to -1073741824 and is then negated. 0x7fffffff * 2 is 4294967294, which
// wraps to -2. Positions count from 1, and trim also removes blanks inside the text.
INSTANTIATE_TEST_SUITE_P(Table, ScriptExpr, ::testing::Values(
    // arithmetic: truncation toward zero, a zero divisor taken as 1, 32-bit wrap
    ExprCase{"7 / 2", false, 3, "", "", ""},
    ExprCase{"7 % 2", false, 1, "", "", ""},
    ExprCase{"-7 / 2", false, -3, "", "", ""},
    ExprCase{"-7 % 2", false, -1, "", "", ""},
    ExprCase{"5 / 0", false, 5, "", "5 / 0<<< Error - divide by zero", ""},
    ExprCase{"5 % 0", false, 0, "", "Error - divide by zero", ""},
    ExprCase{"(-2147483648) / (-1)", false, INT_MIN, "", "", ""},
    ExprCase{"(-2147483648) % (-1)", false, 0, "", "", ""},
    ExprCase{"-(-2147483648)", false, INT_MIN, "", "", ""},
    ExprCase{"-2147483648 / 2", false, 1073741824, "", "", ""},  // the minus takes the whole first term
    ExprCase{"65536 * 65536", false, 0, "", "", ""},
    ExprCase{"0x7fffffff * 2", false, -2, "", "", ""},
    ExprCase{"2147483647 + 1", false, INT_MIN, "", "", ""},
    ExprCase{"-2147483647 - 2", false, INT_MAX, "", "", ""},
    ExprCase{"1 + 2 * 3", false, 7, "", "", ""},
    ExprCase{"(1 + 2) * 3", false, 9, "", "", ""},
    ExprCase{"3 | 4 & 6", false, 7, "", "", ""},
    ExprCase{"!0", false, -1, "", "", ""},
    ExprCase{"!1 & 1", false, 0, "", "", ""},
    ExprCase{"0x1F", false, 31, "", "", ""},
    ExprCase{"0X1F", false, 0, "", "", "X1F"},
    ExprCase{"1 2", false, 1, "", "", "2"},
    // relations
    ExprCase{"\"abc\" < \"abd\"", false, 1, "", "", ""},
    ExprCase{"\"ab\" = \"ab\"", false, 1, "", "", ""},
    ExprCase{"\"ab\" < \"abc\"", false, 1, "", "", ""},
    ExprCase{"2 <> 3", false, 1, "", "", ""},
    ExprCase{"3 >= 4", false, 0, "", "", ""},
    ExprCase{"\"a\" = 1", false, 0, "", "string expression expected", ""},
    ExprCase{"1 = \"a\"", false, 0, "", "numeric expression expected", ""},
    // texts and variables
    ExprCase{"\"x\" + \"y\"", true, 0, "xy", "", ""},
    ExprCase{"\"x\" + 1", true, 0, "x", "string expression expected", ""},
    ExprCase{"\"abc", true, 0, "abc", "syntax error - missing \"", ""},
    ExprCase{"$name + \"!\"", true, 0, "Bob!", "", ""},
    ExprCase{"%n + 1", false, 43, "", "", ""},
    ExprCase{"$unset", true, 0, "", "Warning - variable \"$unset\" has not been assigned.", ""},
    ExprCase{"#", false, 0, "", "#<<< syntax error - bad operand", "#"},
    // functions
    ExprCase{"len(\"hello\")", false, 5, "", "", ""},
    ExprCase{"copy(\"abcdef\", 2, 3)", true, 0, "bcd", "", ""},
    ExprCase{"copy(\"abc\", 3, 10)", true, 0, "c", "", ""},
    ExprCase{"pos(\"b\", \"abc\")", false, 2, "", "", ""},
    ExprCase{"pos(\"\", \"abc\")", false, 0, "", "", ""},
    ExprCase{"UPPER(\"aB1\")", true, 0, "AB1", "", ""},
    ExprCase{"lower(\"AbC\")", true, 0, "abc", "", ""},
    ExprCase{"trim(\" a b\tc \")", true, 0, "abc", "", ""},
    ExprCase{"param(2)", true, 0, "y", "", ""},
    ExprCase{"param(0)", true, 0, "x", "", ""},
    ExprCase{"param(9)", true, 0, "", "", ""},
    ExprCase{"len(5)", false, 0, "", "string expression expected", ""},
    ExprCase{"foo(1)", false, 0, "", "bad function name", ""},
    ExprCase{"len \"ab\")", false, 2, "", "syntax error - missing \"(\"", ""},
    ExprCase{"len(\"ab\"", false, 2, "", "syntax error - missing \")\"", ""},
    // bracketed commands
    ExprCase{"[ok 1] + [no]", false, 1, "", "", ""},
    ExprCase{"[ok", false, 0, "", "syntax error - no matching \"]\"", ""}));

TEST(ScriptExprCommand, BracketInsideQuotesDoesNotClose) {
    FakeHost host;
    // The first ] stands inside quotes and belongs to the command; the second one closes it. The
    // command arrives with its quotes still on, and its success counts as 1 in the & that follows.
    std::string text = "[ok \"]\" x] & 1";
    EXPECT_EQ(script32::EvalNumber(host, text), 1);
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(host.commands[0], "ok \"]\" x");
}

// One row of the expansion table. The backslashes are doubled for C++, so the expander itself sees
// "\065" as a backslash and three digits.
struct ExpandCase {
    const char* text;
    const char* result;
    const char* message;  // "" for none
};

class ScriptExpand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ScriptExpand, Expands) {
    const ExpandCase& c = GetParam();
    FakeHost host;
    host.vars.SetVar("%n", "42");
    // The row with \p expects this value, so that escape reads the variable $password.
    host.vars.SetVar("$password", "s3cret");
    std::string out = script32::ExpandText(host, c.text);
    EXPECT_EQ(out, c.result) << c.text;
    ExpectMessage(host, c.text, c.message);
}

// Escape digits are decimal: \065 is 65, the letter A, and \300 keeps 300 - 256 = 44, a comma. \n
// gives CR and LF, \l the LF alone, and an unknown letter such as \X stands for itself. An
// unquoted # ends the text, while a quoted one is kept. Single quotes hold an expression whose
// value is put in, so '1+2'x becomes 3x. A $ without a name after it stays as written.
INSTANTIATE_TEST_SUITE_P(Table, ScriptExpand, ::testing::Values(
    ExpandCase{"a\"#\"b\\r", "a#b\r", ""},
    ExpandCase{"a#b", "a", ""},
    ExpandCase{"\\065\\066", "AB", ""},
    ExpandCase{"\\300", ",", ""},  // kept in 8 bits
    ExpandCase{"\\i", "", ""},
    ExpandCase{"$foo", "", "Warning - variable \"$foo\" has not been assigned."},
    ExpandCase{"\\n\\t\\l\\b\\e\\f\\R", "\r\n\t\n\b\x1b\f\r", ""},
    ExpandCase{"\\X\\\\", "X\\", ""},
    ExpandCase{"\\p", "s3cret", ""},
    ExpandCase{"n=%n.", "n=42.", ""},
    ExpandCase{"'1+2'x", "3x", ""},
    ExpandCase{"'len(\"ab\")'", "2", ""},
    ExpandCase{"\"\"", "", ""},
    ExpandCase{"\"abc", "abc", "Error - no closing quote"},
    ExpandCase{"'1+2", "3", "Error - no closing quote"},
    ExpandCase{"$ 1", "$ 1", ""}));

TEST(ScriptExpandComm, HandleIsMarked) {
    FakeHost host;
    bool used = false;
    // The 7 is the fake host's CommHandle, and the flag tells the caller that the handle was put
    // into the text.
    EXPECT_EQ(script32::ExpandText(host, "prog \\c", &used), "prog 7");
    EXPECT_TRUE(used);
    // Reset by hand, so the next check shows that a plain c without the backslash does not set the
    // flag.
    used = false;
    script32::ExpandText(host, "prog c", &used);
    EXPECT_FALSE(used);
}

TEST(ScriptExpandLimit, CutAt255) {
    FakeHost host;
    std::string text(300, 'a');
    EXPECT_EQ(script32::ExpandText(host, text).size(), 255u);
    // The two quoted texts hold 200 characters each. Joined they would make 400, and the result is
    // cut to 255 without a failure; the expression itself may be longer than that.
    std::string joined = "\"" + std::string(200, 'a') + "\" + \"" + std::string(200, 'b') + "\"";
    EXPECT_EQ(script32::EvalString(host, joined).size(), 255u);
}

TEST(ScriptMatchInput, FirstListedTextSeen) {
    FakeHost host;
    host.trace = true;
    // "sword:" is complete before "ogin:" has begun, so the input decides which text wins. The
    // result is the place in the list, 2, not the order of arrival.
    host.input = "xxPassword: login:";
    std::string text = "matchinput(5, \"ogin:\", \"sword:\")";
    EXPECT_EQ(script32::EvalNumber(host, text), 2);
    EXPECT_EQ(host.waited, 5);
    EXPECT_NE(host.AllMessages().find("target[1] = ogin:"), std::string::npos);
    host.input = "nothing";
    // The first evaluation used up the text, so a whole new expression is needed. Input that ends
    // without a match gives 0.
    text = "matchinput(1, \"ogin:\")";
    EXPECT_EQ(script32::EvalNumber(host, text), 0);
}

TEST(ScriptVarList, NamesByCaseAndTwentyCharacters) {
    script32::TVarList vars;
    vars.SetVar("%Count", "1");
    // Differs from the first name in case alone, so it replaces the value and adds no entry.
    vars.SetVar("%count", "2");
    EXPECT_EQ(vars.Count(), 1u);
    EXPECT_EQ(vars.GetValue("%COUNT"), "2");
    EXPECT_EQ(vars.FindVar("%count")->Name(), "%Count");  // kept as first written
    // 21 characters: two names agreeing in their first 20 are one variable.
    vars.SetVar("$abcdefghijklmnopqrsX", "x");
    vars.SetVar("$abcdefghijklmnopqrsY", "y");
    // One entry for %Count and one for the pair above. The sign counts as a character: $ and the
    // letters a to s make 20, so the final X or Y is not looked at.
    EXPECT_EQ(vars.Count(), 2u);
    EXPECT_EQ(vars.GetValue("$ABCDEFGHIJKLMNOPQRS"), "y");
    // Kept sorted, so every name is found after many inserts.
    for (int i = 0; i < 50; ++i) vars.SetVar("$v" + std::to_string((i * 37) % 50), std::to_string(i));
    // 37 and 50 share no factor, so (i * 37) % 50 reaches each number from 0 to 49 once, in mixed
    // order. A name inserted at the wrong place would be missed by a search that relies on
    // sorting.
    for (int i = 0; i < 50; ++i) EXPECT_NE(vars.FindVar("$v" + std::to_string(i)), nullptr) << i;
    // Neighbours must be strictly ascending, which rules out duplicates as well as wrong order.
    for (std::size_t i = 1; i < vars.Count(); ++i)
        EXPECT_LT(vars.Compare(vars.At(i - 1).Name(), vars.At(i).Name()), 0);
}

TEST(ScriptNthWord, Words) {
    // Words count from 1, and a run of blanks, even at the start, separates as one. A number below
    // the first word, here -3, gives the first word, and one past the last gives an empty text.
    EXPECT_EQ(script32::NthWord("  a  bb c", 2), "bb");
    EXPECT_EQ(script32::NthWord("a b", -3), "a");
    EXPECT_EQ(script32::NthWord("a b", 3), "");
    EXPECT_EQ(script32::NthWord("", 1), "");
}

}  // namespace
