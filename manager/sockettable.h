// The socket page's logic: the grid of the stack's sockets, rebuilt from
// the socket status records on every timer tick while the list runs, and
// the closing of the socket in a row of it.
//
// It runs in the window's thread; the close itself may block, so whoever
// runs the page may run it elsewhere and report back through KillDone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/stackcalls.h"

namespace man1 {

inline constexpr int kSocketColumns = 7;
using GridRow = std::array<std::string, kSocketColumns>;
inline constexpr std::array<const char*, kSocketColumns> kSocketHeadings = {"Handle", "Type",  "Source", "Dest",
                                                                             "IN",     "OUT",   "State"};
// The stack lists at most this many sockets at a time.
inline constexpr int kMaxListedSockets = 256;

// "closed" ... "time_wait" for states 0 to 10; any other number in decimal.
std::string TcpStateName(std::uint8_t state);

// Row cells of one socket status record.
GridRow FormatEntry(std::span<const std::uint8_t, kNetstatEntrySize> entry);

// The line written after "kill socket n" when the stack refused the close.
std::string KillRefusedLine(std::int32_t descriptor, int error);

class SocketTable {
public:
    using LineOut = std::function<void(std::string_view line)>;

    // Row 0 holds the headings; row 1 is there (empty) from the start.
    SocketTable(StackCalls& stack, LineOut writeln);

    // The socket step of the timer tick.
    void RefreshList();
    // Stops a running list (keeping what it shows) or starts it again.
    void StartStopButtonClick();
    const char* StartStopCaption() const { return SocketListOn ? "&Stop" : "&Start"; }

    // "Kill socket" on the cell (column, row) under the last mouse press,
    // -1 for a position outside the cells: writes the column and row, and
    // for a row of a socket "kill socket " and its descriptor, which it
    // returns for KillSocket.
    std::optional<std::int32_t> Killsocket1Click(int column, int row);
    // The result of KillSocket for that descriptor (0 or the error).
    void KillDone(std::int32_t descriptor, int error);

    const std::vector<GridRow>& Rows() const { return rows_; }
    int RowCount() const { return static_cast<int>(rows_.size()); }

    bool SocketListOn = true;

private:
    StackCalls& stack_;
    LineOut writeln_;
    std::vector<GridRow> rows_;
};

}  // namespace man1
