// The socket grid's logic on a fake stack: the cells of a status record,
// the grid rebuilt on each tick, and "Kill socket" on the cells of the grid.
#include "manager/sockettable.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/common/ipdef.h"
#include "tests/unit/manager/fake_manager_stack.h"

namespace {

using man1::FormatEntry;
using man1::GridRow;
using man1::SocketTable;
using mgr_test::EntrySpec;
using mgr_test::FakeManagerStack;
using mgr_test::MakeEntry;

// Builds 16 address bytes: the two leading ones, zeros, and the given bytes at the very end. The
// tail must not exceed 16 bytes. With {0x00, 0x02} they land at 14 and 15, which gives 2001::2.
std::vector<std::uint8_t> V6(std::initializer_list<std::uint8_t> tail_groups_hi_lo, std::uint8_t first_hi = 0x20,
                             std::uint8_t first_lo = 0x01) {
    std::vector<std::uint8_t> a(16, 0);
    a[0] = first_hi;
    a[1] = first_lo;
    std::size_t at = 16 - tail_groups_hi_lo.size();
    for (std::uint8_t b : tail_groups_hi_lo) a[at++] = b;
    return a;
}

// Protocol 6 shows as T, 17 as U and the others as R. The specs list queued before received, but
// the grid puts received (IN) first, so 12, 3 becomes "3", "12". State 0 reads "closed" for TCP
// and stays empty for UDP and raw sockets. With an unknown family the ports are dropped along with
// the addresses.
TEST(SocketEntry, CellsOfEachKindOfSocket) {
    struct Case {
        const char* what;
        EntrySpec spec;
        GridRow row;
    } cases[] = {
        {"TCP over IPv4, established",
         {5, 2, 6, {192, 0, 2, 2}, 8080, {192, 0, 2, 1}, 40000, 12, 3, 4},
         {"5", "T", "192.0.2.2:8080", "192.0.2.1:40000", "3", "12", "established"}},
        {"a UDP socket bound to port 53",
         {2, 2, 17, {0, 0, 0, 0}, 53, {0, 0, 0, 0}, 0, 0, 144, 0},
         {"2", "U", "0.0.0.0:53", "0.0.0.0:0", "144", "0", ""}},
        {"a raw ICMP socket: the protocol in place of the local port",
         {3, 2, 1, {0, 0, 0, 0}, 0, {0, 0, 0, 0}, 0, 0, 0, 0},
         {"3", "R", "0.0.0.0:1", "0.0.0.0:0", "0", "0", ""}},
        {"a raw socket's remote port still shows",
         {4, 2, 255, {198, 51, 100, 7}, 0, {203, 0, 113, 9}, 77, 0, 0, 0},
         {"4", "R", "198.51.100.7:255", "203.0.113.9:77", "0", "0", ""}},
        {"a connection not yet accepted has descriptor 0; each state has its name",
         {0, 2, 6, {192, 0, 2, 2}, 1, {192, 0, 2, 1}, 2, 0, 0, 10},
         {"0", "T", "192.0.2.2:1", "192.0.2.1:2", "0", "0", "time_wait"}},
        {"an unknown family leaves the addresses empty",
         {9, 7, 17, {1, 2, 3, 4}, 9, {5, 6, 7, 8}, 9, 1, 2, 0},
         {"9", "U", "", "", "2", "1", ""}},
        {"a state beyond the table shows its number",
         {6, 2, 6, {192, 0, 2, 2}, 1, {192, 0, 2, 1}, 2, 0, 0, 42},
         {"6", "T", "192.0.2.2:1", "192.0.2.1:2", "0", "0", "42"}},
        {"a descriptor with the top bit set stays unsigned",
         {0xFFFFFFFFu, 2, 6, {192, 0, 2, 2}, 1, {192, 0, 2, 1}, 2, 0, 0, 0},
         {"4294967295", "T", "192.0.2.2:1", "192.0.2.1:2", "0", "0", "closed"}},
    };
    for (const Case& c : cases) {
        // The spec is packed into the byte layout of a status record first, so the case also
        // checks the offsets FormatEntry reads from.
        const man1::NetstatEntry e = MakeEntry(c.spec);
        EXPECT_EQ(FormatEntry(e), c.row) << c.what;
    }
}

// Family 23 places the address 8 bytes into its block, where IPv4 uses 4, and takes 16 bytes.
TEST(SocketEntry, IPv6AddressesInTheClientsText) {
    EntrySpec spec{7, 23, 6, V6({0x00, 0x02}), 443, V6({0xAB, 0xCD}, 0x20, 0x01), 50000, 0, 0, 1};
    const man1::NetstatEntry e = MakeEntry(spec);
    ipdef::IPV6_ADDR local{}, remote{};
    std::copy(spec.local.begin(), spec.local.end(), local.begin());
    std::copy(spec.remote.begin(), spec.remote.end(), remote.begin());
    const GridRow row = FormatEntry(e);
    EXPECT_EQ(row[1], "T");
    // The expected text comes from the client's own formatter, so both must agree; the literal
    // further down pins the result.
    EXPECT_EQ(row[2], ipdef::IP_STR_V6(local).str() + ":443");
    EXPECT_EQ(row[3], ipdef::IP_STR_V6(remote).str() + ":50000");
    // The address has no brackets, so the port is what follows the last colon.
    EXPECT_EQ(row[2], "2001::2:443");
    EXPECT_EQ(row[6], "listen");
}

TEST(SocketEntry, StateNames) {
    const char* names[] = {"closed",     "listen",     "syn_sent", "syn_received", "established", "fin_wait_1",
                           "fin_wait_2", "close_wait", "closing",  "last_ack",     "time_wait"};
    // The position in the list is the state number. 11 is the first one past the table and falls
    // back to digits.
    for (std::uint8_t s = 0; s <= 10; ++s) EXPECT_EQ(man1::TcpStateName(s), names[s]);
    EXPECT_EQ(man1::TcpStateName(11), "11");
}

class SocketTableTest : public ::testing::Test {
protected:
    // Descriptors start at 10 and local ports at 1000, so grid row r shows descriptor 9 + r.
    void List(int count) { stack_.sockets = mgr_test::Established(count, 10, 1000, 9); }

    FakeManagerStack stack_;
    std::vector<std::string> lines_;
    // Declared last because it takes the stack and writes into lines_; both are built before it
    // and destroyed after it.
    SocketTable table_{stack_, [this](std::string_view l) { lines_.emplace_back(l); }};
};

TEST_F(SocketTableTest, TheGridHasHeadingsAndNeverFewerThanTwoRows) {
    // Holds before any refresh: the headings and one blank row.
    ASSERT_EQ(table_.RowCount(), 2);
    EXPECT_EQ(table_.Rows()[0], (GridRow{"Handle", "Type", "Source", "Dest", "IN", "OUT", "State"}));
    EXPECT_EQ(table_.Rows()[1], GridRow{});

    List(3);
    table_.RefreshList();
    ASSERT_EQ(table_.RowCount(), 4);
    EXPECT_EQ(table_.Rows()[3][0], "12");
    EXPECT_EQ(table_.Rows()[3][2], "192.0.2.2:1002");

    // A shorter list must drop the old rows, not just overwrite the first ones.
    List(1);
    table_.RefreshList();
    ASSERT_EQ(table_.RowCount(), 2);
    EXPECT_EQ(table_.Rows()[1][0], "10");

    List(0);
    table_.RefreshList();
    ASSERT_EQ(table_.RowCount(), 2);
    // The second row is kept but emptied, so the socket shown before does not linger.
    EXPECT_EQ(table_.Rows()[1], GridRow{});
    EXPECT_EQ(table_.Rows()[0][6], "State");
}

TEST_F(SocketTableTest, AStoppedListKeepsWhatItShowed) {
    List(2);
    table_.RefreshList();
    table_.StartStopButtonClick();
    EXPECT_FALSE(table_.SocketListOn);
    EXPECT_STREQ(table_.StartStopCaption(), "&Start");
    List(5);
    table_.RefreshList();
    // Two sockets and the headings from before the stop; a refresh that still read the stack would
    // give six rows.
    EXPECT_EQ(table_.RowCount(), 3);
    table_.StartStopButtonClick();
    EXPECT_STREQ(table_.StartStopCaption(), "&Stop");
    // Starting only lifts the stop. The new sockets appear with the next refresh.
    table_.RefreshList();
    EXPECT_EQ(table_.RowCount(), 6);
}

TEST_F(SocketTableTest, AStackThatNeverSaysNoMoreStillEndsTheWalk) {
    // netstat now answers 0 for every index, so its result alone would never end the loop.
    stack_.endless = true;
    table_.RefreshList();
    // The limit counts sockets; the extra row is the headings.
    EXPECT_EQ(table_.RowCount(), man1::kMaxListedSockets + 1);
}

// The cell is written whatever was pressed; the kill line and the descriptor follow only for rows
// 1 to 3. The column plays no part in the choice. Row 4 equals RowCount() and is the first one
// outside.
TEST_F(SocketTableTest, KillOnACellOfASocketNamesItsDescriptor) {
    List(3);
    table_.RefreshList();
    struct Case {
        int column, row;
        std::vector<std::string> lines;
        std::optional<std::int32_t> descriptor;
    } cases[] = {
        {3, 2, {"3 2", "kill socket 11"}, 11},
        {0, 1, {"0 1", "kill socket 10"}, 10},
        {6, 3, {"6 3", "kill socket 12"}, 12},
        {2, 0, {"2 0"}, std::nullopt},     // the headings
        {1, 4, {"1 4"}, std::nullopt},     // below the last row
        {-1, -1, {"-1 -1"}, std::nullopt},  // outside the cells
        {4, -1, {"4 -1"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each click appends to the same list, so it is emptied to compare one case at a time.
        lines_.clear();
        EXPECT_EQ(table_.Killsocket1Click(c.column, c.row), c.descriptor) << c.column << " " << c.row;
        EXPECT_EQ(lines_, c.lines);
    }
}

// The click only returns a descriptor; the result of the close is passed back through KillDone. An
// error adds a line with its number, while 0 adds nothing, so two calls leave a single outcome
// line.
TEST_F(SocketTableTest, ARefusedCloseIsWrittenAfterTheKillLine) {
    List(1);
    table_.RefreshList();
    auto d = table_.Killsocket1Click(0, 1);
    // The optional must hold a value before it is read below.
    ASSERT_TRUE(d);
    table_.KillDone(*d, 10038);
    table_.KillDone(*d, 0);
    EXPECT_EQ(lines_, (std::vector<std::string>{"0 1", "kill socket 10", "unable to kill socket 10 (error 10038)"}));
}

TEST_F(SocketTableTest, TheEmptyRowOfAnEmptyListKillsDescriptorZero) {
    // Row 1 is within the grid even when no socket is listed; its empty
    // handle reads as 0, which no socket has.
    table_.RefreshList();
    // An empty optional does not equal 0, so this asks for a real descriptor and not for "nothing
    // to kill".
    EXPECT_EQ(table_.Killsocket1Click(0, 1), 0);
}

}  // namespace
