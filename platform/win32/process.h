// Program start: a program is started from an argument vector, never through
// a shell, so blanks, quotes and shell characters in the arguments reach it
// as they are. The started program inherits no descriptor but the standard
// three and those the caller names; it is not waited for and never stays
// behind as a zombie (it is started from a short-lived intermediate process
// that is reaped at once).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

// Results below 32 are failures, as the programs expect of a program start.
inline constexpr std::uint32_t START_OUT_OF_RESOURCES = 0;
inline constexpr std::uint32_t START_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t START_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t START_ACCESS_DENIED = 5;
inline constexpr std::uint32_t START_BAD_FORMAT = 11;
inline constexpr std::uint32_t START_OK = 33;

// Starts argv[0] (searched along PATH when it holds no "/") with `argv`.
// `keep_fds` stay open in the program under their own numbers.
std::uint32_t StartProgram(const std::vector<std::string>& argv,
                           std::span<const int> keep_fds = {});

// Splits a command line into arguments: blanks and tabs separate them,
// double quotes group (and are removed), and backslashes are literal except
// before a double quote, where 2n backslashes give n and the quote groups,
// and 2n + 1 give n and a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace win32
