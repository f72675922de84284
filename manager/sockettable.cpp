/*
 * Decodes fixed-layout socket records byte by byte into text cells and keeps them as grid rows
 * below a row of headings. Each refresh asks the stack for records from index 0 upward and builds
 * the socket rows anew. Killing a socket takes two steps: the click reads the descriptor back out
 * of the row's first cell and returns it, and the outcome of the close comes in later through
 * KillDone, which writes a line only for an error.
 */
#include "manager/sockettable.h"

#include <utility>

#include "client/common/ipdef.h"
#include "client/common/strstuff.h"

namespace man1 {

namespace {

// Winsock's numbers for the two families. Linux has 10 for AF_INET6, so the system header's
// constant would not match 23.
constexpr std::uint16_t kFamilyV4 = 2;
constexpr std::uint16_t kFamilyV6 = 23;
// The two 24-byte addresses fill bytes 8 to 31 and 32 to 55, two 4-byte counts follow, and the
// state is the last of the 65 bytes.
constexpr std::size_t kLocalAt = 8, kRemoteAt = 32, kSendAt = 56, kRecvAt = 60, kStateAt = 64;

std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The address of a 24-byte socket address field in the entry's family; the
// port follows the family word in network order.
std::string AddressText(std::span<const std::uint8_t, kNetstatEntrySize> entry, std::size_t at, std::uint16_t family) {
    // The offset is known only at run time, so first<24>() restores the fixed size that the
    // subspan below needs; at + 24 must stay within the entry.
    const std::span<const std::uint8_t, 24> sa = entry.subspan(at).first<24>();
    if (family == kFamilyV4) {
        // In memory order, as the dotted text reads it.
        const std::uint32_t address = static_cast<std::uint32_t>(sa[4]) | static_cast<std::uint32_t>(sa[5]) << 8 |
                                      static_cast<std::uint32_t>(sa[6]) << 16 | static_cast<std::uint32_t>(sa[7]) << 24;
        // Bytes 127, 0, 0, 1 give 0x0100007F here, with the first byte lowest.
        return ipdef::IP_STR(address).str();
    }
    // Every family but 2 ends up here, so the caller checks the family first.
    return ipdef::IP_STR_V6(sa.subspan<8, 16>()).str();
}

std::uint16_t PortOf(std::span<const std::uint8_t, kNetstatEntrySize> entry, std::size_t at) {
    // High byte first: 0x1F, 0x90 is port 8080.
    return static_cast<std::uint16_t>(entry[at + 2] << 8 | entry[at + 3]);
}

}  // namespace

std::string TcpStateName(std::uint8_t state) {
    static constexpr std::array<const char*, 11> kNames = {
        "closed",     "listen",     "syn_sent", "syn_received", "established", "fin_wait_1",
        "fin_wait_2", "close_wait", "closing",  "last_ack",     "time_wait"};
    return state < kNames.size() ? kNames[state] : std::to_string(state);
}

GridRow FormatEntry(std::span<const std::uint8_t, kNetstatEntrySize> entry) {
    GridRow row;
    const std::uint16_t family = Le16(entry, 4);
    const std::uint16_t protocol = Le16(entry, 6);
    row[0] = std::to_string(Le32(entry, 0));
    // 6 and 17 are the IP protocol numbers of TCP and UDP; any other protocol counts as raw.
    row[1] = protocol == 6 ? "T" : protocol == 17 ? "U" : "R";
    if (family == kFamilyV4 || family == kFamilyV6) {
        // A raw socket has no local port: its protocol stands there.
        const unsigned local = row[1] == "R" ? protocol : PortOf(entry, kLocalAt);
        row[2] = AddressText(entry, kLocalAt, family) + ":" + std::to_string(local);
        row[3] = AddressText(entry, kRemoteAt, family) + ":" + std::to_string(PortOf(entry, kRemoteAt));
    }
    // The receive count is shown first, although the record holds the send count before it.
    row[4] = std::to_string(Le32(entry, kRecvAt));
    row[5] = std::to_string(Le32(entry, kSendAt));
    if (row[1] == "T") row[6] = TcpStateName(entry[kStateAt]);
    return row;
}

std::string KillRefusedLine(std::int32_t descriptor, int error) {
    return "unable to kill socket " + std::to_string(descriptor) + " (error " + std::to_string(error) + ")";
}

SocketTable::SocketTable(StackCalls& stack, LineOut writeln) : stack_(stack), writeln_(std::move(writeln)) {
    GridRow headings;
    for (int c = 0; c < kSocketColumns; ++c) headings[c] = kSocketHeadings[c];
    rows_ = {headings, GridRow{}};
}

void SocketTable::RefreshList() {
    if (!SocketListOn) return;
    // Only the headings and one blank row remain, so an empty list leaves no old socket in row 1.
    rows_.resize(2);
    rows_[1] = GridRow{};
    NetstatEntry entry;
    // The bound keeps a stack that never says "no more" from holding the window.
    for (int i = 0; i < kMaxListedSockets; ++i) {
        // One buffer serves all the calls; without the clearing, bytes the stack leaves unwritten
        // would still show the previous socket.
        entry.fill(0);
        if (stack_.netstat(i, entry) < 0) break;
        // Index 0 goes to row 1: at i = 2 the grid grows to 4 rows and row 3 is filled.
        rows_.resize(static_cast<std::size_t>(i) + 2);
        rows_[static_cast<std::size_t>(i) + 1] = FormatEntry(entry);
    }
}

void SocketTable::StartStopButtonClick() { SocketListOn = !SocketListOn; }

std::optional<std::int32_t> SocketTable::Killsocket1Click(int column, int row) {
    writeln_(std::to_string(column) + " " + std::to_string(row));
    // Turns away the headings, a press outside the cells (-1), and a row number left from a longer
    // list.
    if (row <= 0 || row >= RowCount()) return std::nullopt;
    const std::int32_t descriptor = strstuff::STRI(ShortString(rows_[static_cast<std::size_t>(row)][0]));
    writeln_("kill socket " + std::to_string(descriptor));
    return descriptor;
}

void SocketTable::KillDone(std::int32_t descriptor, int error) {
    // The next tick shows a closed socket gone; a refusal would show nothing.
    if (error != 0) writeln_(KillRefusedLine(descriptor, error));
}

}  // namespace man1
