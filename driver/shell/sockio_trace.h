// The call trace of the Winsock requests: a line before each call with its
// arguments and a line after it with its result and error, for whoever
// watches the trace text.
//
// The call line is written before the dispatcher checks the caller's
// buffers, so every argument that points into the caller is read here
// through the checked caller access only: an argument that cannot be read
// shows as "<?" with the address in hex and ">", and never faults.
#pragma once

#include <cstdint>

#include "driver/services/shortstring.h"
#include "driver/shell/sockio.h"

namespace SOCKIO {

// Requests below this number are the Winsock calls that are traced.
constexpr std::uint32_t TRACED_BELOW = 100;

// The line before request n, from the arguments of its record.
void DEBUG_CALL(std::uint32_t n, const SockIoRequest& record);
// The lines after request n: for select first the three sets as the call
// left them, then its result and Winsock error.
void DEBUG_RETURN(std::uint32_t n, const SockIoRequest& record, std::int32_t result, std::int32_t error);

// "<NULL>" for nil; otherwise "<" and the i32 at p in decimal ">".
ShortString CVTINT(std::uint64_t p);
// "<NULL>" for nil; otherwise "<" dotted address of bytes 4..7 ":" port of
// bytes 2..3 (network order) ">", whatever the family says.
ShortString CVTADDRESS(std::uint64_t p);
// "<NULL>" for nil; otherwise "<" the descriptors of the fd_set at p
// separated by blanks ">", at most 64 of them, cut at 255 characters.
ShortString CVTFDSET(std::uint64_t p);
// "<NULL>" for nil; otherwise the timeval at p as seconds "." microseconds,
// without the zeros a fraction does not need.
ShortString CVTTIME(std::uint64_t p);

}  // namespace SOCKIO
