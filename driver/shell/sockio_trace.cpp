#include "driver/shell/sockio_trace.h"

#include <charconv>
#include <cstring>

#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/strings.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/transport/socks.h"

namespace SOCKIO {
namespace {

using TRACESTREAM::WRITE;

std::int32_t I32(std::uint64_t p) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(p)); }

// Addresses show as their low 32 bits, as every pointer of the trace does.
ShortString Hex8(std::uint64_t p) { return HEX::HEX8(static_cast<std::uint32_t>(p)); }

// What an argument shows when the caller's memory does not hold it.
ShortString Unreadable(std::uint64_t p) {
    ShortString s("<?");
    s.append(Hex8(p).view());
    s.append('>');
    return s;
}

const ShortString kNull("<NULL>");

// Only ever through the checked access: the call line comes before the
// dispatcher's own check of the buffers.
bool ReadCaller(void* dst, std::uint64_t p, std::size_t len) { return VXD_COPY_FROM_CALLER(dst, p, len); }

void AppendUnsigned(ShortString& s, std::uint32_t v) {
    char digits[10];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec;  // ten digits hold every u32
    s.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

enum class Kind : std::uint8_t { DEC, HEX8, HEX4, INT, ADDRESS, FDSET, TIME };

struct CallFormat {
    const char* name;
    std::uint8_t count;
    Kind args[6];
};

using enum Kind;
// Indexed by request number; 0 and numbers above 18 take the general form.
constexpr CallFormat kCalls[] = {
    {nullptr, 0, {}},
    {"accept", 3, {DEC, HEX8, INT}},
    {"bind", 3, {DEC, ADDRESS, DEC}},
    {"closesocket", 1, {DEC}},
    {"connect", 3, {DEC, ADDRESS, DEC}},
    {"ioctlsocket", 3, {DEC, HEX8, DEC}},
    {"getpeername", 3, {DEC, HEX8, INT}},
    {"getsockname", 3, {DEC, HEX8, INT}},
    {"getsockopt", 5, {DEC, DEC, DEC, INT, INT}},
    {"listen", 2, {DEC, DEC}},
    {"recv", 4, {DEC, HEX8, DEC, DEC}},
    {"recvfrom", 6, {DEC, HEX8, DEC, DEC, HEX8, INT}},
    {"select", 5, {DEC, FDSET, FDSET, FDSET, TIME}},
    {"send", 4, {DEC, HEX8, DEC, DEC}},
    {"sendto", 6, {DEC, HEX8, DEC, DEC, ADDRESS, DEC}},
    {"setsockopt", 5, {DEC, DEC, DEC, HEX8, HEX8}},
    {"shutdown", 2, {DEC, DEC}},
    {"socket", 3, {DEC, DEC, DEC}},
    {"AsyncSelect", 4, {DEC, HEX8, HEX8, HEX4}},
};
constexpr std::uint32_t kNamedCalls = sizeof kCalls / sizeof kCalls[0];

void WriteArgument(Kind kind, std::uint64_t p) {
    switch (kind) {
    case DEC: WRITE(static_cast<std::int64_t>(I32(p))); break;
    case HEX8: WRITE(Hex8(p)); break;
    case HEX4: WRITE(HEX::HEX4(static_cast<std::uint32_t>(p))); break;
    case INT: WRITE(CVTINT(p)); break;
    case ADDRESS: WRITE(CVTADDRESS(p)); break;
    case FDSET: WRITE(CVTFDSET(p)); break;
    case TIME: WRITE(CVTTIME(p)); break;
    }
}

// "[" thread "] ": every line starts with the calling thread.
void WriteThread() {
    WRITE('[');
    WRITE(HEX::HEX8(SOCKS::GET_THREAD_ID()));
    WRITE("] ");
}

}  // namespace

ShortString CVTINT(std::uint64_t p) {
    if (p == 0) return kNull;
    std::int32_t v;
    if (!ReadCaller(&v, p, sizeof v)) return Unreadable(p);
    ShortString s("<");
    s.append(STRINGS::ISTR(v).view());
    s.append('>');
    return s;
}

ShortString CVTADDRESS(std::uint64_t p) {
    if (p == 0) return kNull;
    // Family and port, then the four address bytes; read as one piece.
    std::uint8_t b[8];
    if (!ReadCaller(b, p, sizeof b)) return Unreadable(p);
    std::uint32_t address;
    std::memcpy(&address, b + 4, 4);
    ShortString s("<");
    s.append(IPDEF::IP_STR(address).view());
    s.append(':');
    AppendUnsigned(s, static_cast<std::uint32_t>(b[2]) << 8 | b[3]);
    s.append('>');
    return s;
}

ShortString CVTFDSET(std::uint64_t p) {
    if (p == 0) return kNull;
    std::uint32_t count;
    if (!ReadCaller(&count, p, sizeof count)) return Unreadable(p);
    // Never more than the set holds, whatever its count says.
    const std::uint32_t n = count < static_cast<std::uint32_t>(SOCKS::FDSET_CAPACITY)
                                ? count
                                : static_cast<std::uint32_t>(SOCKS::FDSET_CAPACITY);
    std::uint32_t fds[SOCKS::FDSET_CAPACITY];
    if (n > 0 && !ReadCaller(fds, p + 4, 4 * static_cast<std::size_t>(n))) return Unreadable(p);
    // A short string: a long set is cut at 255 characters and loses its end.
    ShortString s("<");
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i) s.append(' ');
        AppendUnsigned(s, fds[i]);
    }
    s.append('>');
    return s;
}

ShortString CVTTIME(std::uint64_t p) {
    if (p == 0) return kNull;
    std::int32_t tv[2];  // seconds, microseconds
    if (!ReadCaller(tv, p, sizeof tv)) return Unreadable(p);
    ShortString s = STRINGS::ISTR(tv[0]);
    s.append('.');
    s.append(STRINGS::DIGITS(tv[1], 6).view());
    if (s.len > 20) s.len = 20;
    // Only the zeros of a proper fraction go: stripping them from a count of
    // microseconds outside 0..999999 would show another number.
    if (tv[1] >= 0 && tv[1] <= 999999) {
        while (s.len > 0 && s.text[s.len - 1] == '0') --s.len;
        if (s.len > 0 && s.text[s.len - 1] == '.') --s.len;
    }
    return s;
}

void DEBUG_CALL(std::uint32_t n, const SockIoRequest& record) {
    WriteThread();
    if (n >= 1 && n < kNamedCalls) {
        const CallFormat& f = kCalls[n];
        WRITE(f.name);
        WRITE('(');
        for (std::uint8_t i = 0; i < f.count; ++i) {
            if (i) WRITE(',');
            WriteArgument(f.args[i], record.p[i]);
        }
        WRITE(')');
    } else {
        WRITE("sock_io(");
        WRITE(static_cast<std::int64_t>(n));
        WRITE(",<");
        for (int i = 0; i < 6; ++i) {
            if (i) WRITE(',');
            WRITE(Hex8(record.p[i]));
        }
        WRITE(">)");
    }
    TRACESTREAM::WRITELN();
}

void DEBUG_RETURN(std::uint32_t n, const SockIoRequest& record, std::int32_t result, std::int32_t error) {
    if (n == 12) {
        WriteThread();
        WRITE("returned(");
        for (int i = 1; i <= 3; ++i) {
            if (i > 1) WRITE(',');
            WRITE(CVTFDSET(record.p[i]));
        }
        WRITE(')');
        TRACESTREAM::WRITELN();
    }
    WriteThread();
    WRITE("returned ");
    WRITE(static_cast<std::int64_t>(result));
    WRITE(' ');
    WRITE(static_cast<std::int64_t>(error));
    TRACESTREAM::WRITELN();
}

}  // namespace SOCKIO
