/*
 * Pins the text helpers for words, numbers and padding to exact results. Some return a new text,
 * while PARSE, PARSECH and TAKE_INT also cut what they took from the caller's variable, so those
 * checks look at both the result and the remainder. The last test runs the routines at 255
 * characters, the longest text a ShortString holds here.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "client/common/strstuff.h"

namespace {

std::string S(const ShortString& s) { return s.str(); }

using namespace strstuff;

TEST(StrStuff, WordsAndSeparators) {
    EXPECT_EQ(S(HEAD("  abc def")), "abc");
    EXPECT_EQ(S(TAIL("  abc def")), "def");
    EXPECT_EQ(S(HEAD("   ")), "");
    EXPECT_EQ(S(TAIL("abc")), "");
    // Only the blanks before the second word go; those further on are kept.
    EXPECT_EQ(S(TAIL("abc   def  ghi ")), "def  ghi ");
    EXPECT_EQ(S(HEAD("a\tb c")), "a\tb");  // a tab is no blank here

    ShortString text("  one two three"), word;
    PARSE(text, 5, word);
    EXPECT_EQ(S(word), "one");
    EXPECT_EQ(S(text), "two t");  // the rest cut to its room

    struct Case {
        const char *text, *part, *rest;
    };
    // Called again and again, PARSECH yields empty fields too: "a,,b" gives "a", then "", then
    // "b". An empty rest does not tell "a," from "a", so a trailing empty field goes unnoticed.
    const Case parsech[] = {
        {"a,,b", "a", ",b"},  // exactly one separator leaves
        {",x", "", "x"},
        {"abc", "abc", ""},
        {"", "", ""},
        {"a,", "a", ""},
    };
    for (const Case& c : parsech) {
        ShortString t(c.text);
        EXPECT_EQ(S(PARSECH(',', t)), c.part) << c.text;
        EXPECT_EQ(S(t), c.rest) << c.text;
    }

    // The characters @ [ ` { stand just outside the letter ranges and catch a bound that is off by
    // one. The byte above 127 has to pass through unchanged.
    EXPECT_EQ(S(LOWER("AbZ@[`{\xC4")), "abz@[`{\xC4");
    EXPECT_EQ(S(TRIMALL("a b\tc \t")), "abc");

    // Words count from 1, which leaves 0 to mean not found; case matters.
    EXPECT_EQ(WORD_INDEX("tcp", "udp tcp ip"), 2);
    EXPECT_EQ(WORD_INDEX("TCP", "udp tcp ip"), 0);
    EXPECT_EQ(WORD_INDEX("ip", "  udp   tcp  ip  "), 3);
    EXPECT_EQ(WORD_INDEX("x", ""), 0);
}

TEST(StrStuff, Numbers) {
    struct Take {
        const char* text;
        std::int32_t value;
        const char* rest;
    };
    // Blanks after the number are taken as well, so the rest starts at the next word. 4294967297
    // is 2^32 + 1, hence 1.
    const Take takes[] = {
        {"- 12 x", -12, "x"},
        {"x", 0, "x"},
        {"-x", 0, "x"},          // the sign still taken
        {"  7", 7, ""},
        {"12-3", 12, "-3"},
        {" -3", 0, "-3"},        // "-" counts only as the very first character
        {"4294967297 z", 1, "z"},  // 32-bit accumulation wraps
        {"-2147483648", INT_MIN, ""},
    };
    for (const Take& t : takes) {
        ShortString s(t.text);
        EXPECT_EQ(TAKE_INT(s), t.value) << t.text;
        EXPECT_EQ(S(s), t.rest) << t.text;
    }

    EXPECT_EQ(S(ISTR(0)), "0");
    EXPECT_EQ(S(ISTR(-45)), "-45");
    EXPECT_EQ(S(ISTR(INT_MIN)), "-2147483648");
    EXPECT_EQ(S(ISTR(INT_MAX)), "2147483647");

    struct Stri {
        const char* text;
        std::int32_t value;
    };
    // The whole text must be a number, unlike with TAKE_INT. Hex digits may fill all 32 bits and
    // are read as two's complement, so $FFFFFFFF is -1, while decimal 2147483648 is out of range.
    // A caller cannot tell a refused text from a real zero.
    const Stri stris[] = {
        {"123", 123}, {"  -45", -45}, {"+7", 7}, {"$1F", 31}, {"0x10", 16}, {"$FFFFFFFF", -1},
        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        // Not integers: 0.
        {"", 0}, {" ", 0}, {"-", 0}, {"12x", 0}, {"12 ", 0}, {"1.5", 0}, {"x12", 0}, {"$", 0}, {"0x", 0},
        {"$1G", 0}, {"2147483648", 0}, {"-2147483649", 0}, {"99999999999", 0}, {"$100000000", 0}, {"--1", 0},
    };
    for (const Stri& s : stris) EXPECT_EQ(STRI(s.text), s.value) << '"' << s.text << '"';

    // The width includes the sign: "-005" is four characters. A number longer than the width is
    // left whole.
    EXPECT_EQ(S(DIGITS(-5, 4)), "-005");
    EXPECT_EQ(S(DIGITS(123, 2)), "123");
    EXPECT_EQ(S(DIGITS(7, 0)), "7");
    EXPECT_EQ(S(DIGITS(INT_MIN, 1)), "-2147483648");
    EXPECT_EQ(S(DIGITS(1, 300)), std::string(19, '0') + "1");  // at most 20 characters

    EXPECT_EQ(S(REAL_STR(3.14159, 2)), "3.14");
    EXPECT_EQ(S(REAL_STR(-2.26, 1)), "-2.3");
    EXPECT_EQ(S(REAL_STR(2.0, 3)), "2.000");
    EXPECT_EQ(REAL_STR(1e300, 2).size(), 20u);  // cut to 20
    // A negative count of decimals acts as zero.
    EXPECT_EQ(S(REAL_STR(1.0, -3)), "1");
}

TEST(StrStuff, JustifyAndTheCutAt255) {
    EXPECT_EQ(S(RJUSTIFY("ab", 5)), "   ab");
    EXPECT_EQ(S(LJUSTIFY("ab", 5)), "ab   ");
    EXPECT_EQ(S(RJUSTIFY("abcdef", 3)), "abcdef");
    EXPECT_EQ(S(LJUSTIFY("ab", -1)), "ab");

    const std::string long250(250, 'x');
    // The width is limited to 255 before padding: 255 - 250 leaves 5 blanks. Padding to 300 and
    // cutting afterwards would lose 45 characters of the text.
    EXPECT_EQ(S(RJUSTIFY(ShortString(long250), 300)), std::string(5, ' ') + long250);
    EXPECT_EQ(S(LJUSTIFY(ShortString(long250), 1000)), long250 + std::string(5, ' '));

    // A text of 255 characters stays whole through the routines that edit it.
    const std::string full = "w1 " + std::string(249, 'y') + " w3";
    ASSERT_EQ(full.size(), 255u);
    // The first word and its blank leave: 255 - 3 = 252.
    EXPECT_EQ(TAIL(ShortString(full)).size(), 252u);
    EXPECT_EQ(S(HEAD(TAIL(ShortString(full)))), std::string(249, 'y'));
    EXPECT_EQ(WORD_INDEX("w3", ShortString(full)), 3);
    EXPECT_EQ(TRIMALL(ShortString(full)).size(), 253u);
    ShortString t(full + "beyond");
    EXPECT_EQ(t.size(), 255u);
    // With no '!' in the text, the whole of it is the part, at full length.
    EXPECT_EQ(PARSECH('!', t).size(), 255u);
}

}  // namespace
