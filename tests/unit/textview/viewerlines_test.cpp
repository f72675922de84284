#include "client/common/viewerlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ViewerControl::ViewerLines;

std::vector<std::string> AllRows(const ViewerLines& lines) {
    std::int32_t count = 0;
    return lines.Rows(0, lines.Count() - 1, &count);
}

TEST(ViewerLines, RingAtCapacityDropsTheOldest) {
    ViewerLines lines;
    lines.SetMaxLines(3);
    lines.TakeChanges();
    lines.AddText("1\n2\n");
    ViewerLines::Changes grow = lines.TakeChanges();
    EXPECT_TRUE(grow.grew);
    EXPECT_FALSE(grow.repaint_all);
    lines.AddText("3\n4\n5");
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_EQ(lines.Count(), 3);
    EXPECT_TRUE(lines.TakeChanges().repaint_all);

    // Far past the capacity the newest line is still the last row.
    for (int i = 6; i <= 1000; ++i) lines.AddText("\n" + std::to_string(i));
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{"998", "999", "1000"}));

    // A smaller ring keeps the newest lines in order; below 1 is 1.
    lines.SetMaxLines(2);
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{"999", "1000"}));
    lines.SetMaxLines(0);
    EXPECT_EQ(lines.MaxLines(), 1);
    lines.AddText("\nlast");
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{"last"}));
}

TEST(ViewerLines, WrapsAfterBlanksAndPunctuationOrHard) {
    struct Case {
        int width;
        std::string text;
        std::vector<std::string> rows;
    } cases[] = {
        {10, "hello world again", {"hello ", "world ", "again"}},
        {10, "abcdefghijklmnopqrstuvwxy", {"abcdefghij", "klmnopqrst", "uvwxy"}},
        {10, "one,two,three", {"one,two,", "three"}},
        {10, "exactly10!", {"exactly10!"}},
        {10, "exactly10!more", {"exactly10!", "more"}},
        {1, "abc", {"a", "b", "c"}},
        {0, "abc", {"a", "b", "c"}},
        {-7, "ab", {"a", "b"}},
        {5, "a\tb", {"a    ", "   b"}},
    };
    for (const Case& c : cases) {
        ViewerLines lines;
        lines.SetWrapWidth(c.width);
        lines.AddText(c.text);
        EXPECT_EQ(AllRows(lines), c.rows) << c.width << " " << c.text;
    }
}

TEST(ViewerLines, LineAlreadyAtTheWidthStartsANewLine) {
    ViewerLines lines;
    lines.SetWrapWidth(20);
    lines.AddText("abcdefghijklmnop");
    lines.SetWrapWidth(4);
    lines.AppendText("xy");
    lines.AppendText("");
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{"abcdefghijklmnop", "xy"}));
    lines.AddText("zw");
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{"abcdefghijklmnop", "xyzw"}));
    lines.AddText("!");
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{"abcdefghijklmnop", "xyzw", "!"}));
}

TEST(ViewerLines, TabsAndControlCharacters) {
    struct Case {
        std::string text;
        std::vector<std::string> rows;
    } cases[] = {
        {"abc\tX", {"abc     X"}},
        {"12345678\tX", {"12345678        X"}},
        {"\tX", {"        X"}},
        {"line1\r\nline2\r\n", {"line1", "line2", ""}},
        {"page\fbreak", {"page^Lbreak"}},
        {std::string("esc\x1b[0m nul") + '\0', {"esc^[[0m nul^@"}},
        {"del\x7f and \xe9", {"del\x7f and \xe9"}},
    };
    for (const Case& c : cases) {
        ViewerLines lines;
        lines.AddText(c.text);
        EXPECT_EQ(AllRows(lines), c.rows) << c.text;
    }
}

TEST(ViewerLines, LongTextInPiecesAndClear) {
    ViewerLines lines;
    lines.AddText(std::string(300, 'x'));
    EXPECT_EQ(AllRows(lines), (std::vector<std::string>{std::string(255, 'x'), std::string(45, 'x')}));

    // A buffer goes in 4096-byte pieces with the same result as one text.
    std::string big;
    for (int i = 0; i < 1500; ++i) big += "line " + std::to_string(i) + "\n";
    ViewerLines whole, pieces;
    whole.AddText(big);
    pieces.AddBuffer(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
    EXPECT_EQ(AllRows(whole), AllRows(pieces));
    EXPECT_EQ(pieces.Count(), 1000);
    EXPECT_EQ(AllRows(pieces).front(), "line 501");

    pieces.Clear();
    EXPECT_EQ(pieces.Count(), 0);
    EXPECT_TRUE(pieces.TakeChanges().repaint_all);
    pieces.AddText("fresh");
    EXPECT_EQ(AllRows(pieces), (std::vector<std::string>{"fresh"}));
}

}  // namespace
