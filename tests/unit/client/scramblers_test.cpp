// The password scramblers: both schemes give printable text back exactly and
// refuse text they could not.
#include <gtest/gtest.h>

#include <string>

#include "client/common/encrypt.h"

namespace {

std::string AllPrintable() {
    std::string s;
    // An int counter gets past 127 and ends the loop, which a signed char could not.
    for (int c = 32; c <= 127; ++c) s += static_cast<char>(c);
    return s;
}

TEST(Scramblers, RoundTripsAndRefusals) {
    const ShortString all(AllPrintable());
    const ShortString empty;
    for (const ShortString& text : {all, empty, ShortString("aaaaaaaa"), ShortString("pass word~")}) {
        const auto scrambled = encrypt::SCRAMBLE_TEXT(text);
        ASSERT_TRUE(scrambled.has_value());
        // The output stays in the range the scramblers accept as input.
        EXPECT_TRUE(encrypt::PRINTABLE(*scrambled));
        EXPECT_EQ(encrypt::UNSCRAMBLE_TEXT(*scrambled).str(), text.str());
        // The unscrambling above has moved the generator on, so equal results mean each call
        // starts from the seed again.
        EXPECT_EQ(encrypt::SCRAMBLE_TEXT(text)->str(), scrambled->str()) << "the seed is fixed";

        const auto p = encrypt::SCRAMBLE_PASSWD(text);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(encrypt::PRINTABLE(*p));
        EXPECT_EQ(encrypt::UNSCRAMBLE_PASSWD(*p)->str(), text.str()) << "twice restores every character";
    }
    EXPECT_EQ(encrypt::SCRAMBLE_TEXT(empty)->str(), "");
    const std::string same = encrypt::SCRAMBLE_TEXT(ShortString("aaaaaaaa"))->str();
    EXPECT_GT(std::string(same).find_first_not_of(same[0]), 0u) << "position matters";
    const std::string p = encrypt::SCRAMBLE_PASSWD(ShortString("aaaa"))->str();
    // Each character is replaced without regard to its place, so four equal letters stay four
    // equal letters.
    EXPECT_EQ(p, std::string(4, p[0])) << "position does not";
    EXPECT_NE(p, "aaaa");

    // Outside 32..127 nothing is changed or returned.
    for (const char* bad : {"tab\there", "nl\n", "\xC3\xA9t\xC3\xA9", "\x7F\x80"}) {
        // One bad character refuses the whole text: "\x7F\x80" fails although its first byte is in
        // range.
        EXPECT_FALSE(encrypt::SCRAMBLE_TEXT(ShortString(bad)).has_value()) << bad;
        EXPECT_FALSE(encrypt::SCRAMBLE_PASSWD(ShortString(bad)).has_value()) << bad;
        ShortString in_place(bad);
        // The range check has to finish before the first character changes. In "tab\there" three
        // good letters precede the tab, and shifting while checking would leave them altered in
        // the caller's text.
        EXPECT_FALSE(encrypt::SCRAMBLE_TEXT2(in_place));
        EXPECT_EQ(in_place.str(), bad);
    }
    EXPECT_TRUE(encrypt::SCRAMBLE_TEXT(ShortString("\x7F")).has_value()) << "127 is in range";
}

}  // namespace
