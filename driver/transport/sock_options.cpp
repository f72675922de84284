// Socket options of the base socket type, shared by every kind of socket:
// the option table of the socket level and the TCP level, told apart by the
// socket's protocol. Values cross as little-endian 32-bit words, the
// time-outs also as an 8-byte timeval, the linger option as its record.
#include <cstdint>
#include <limits>

#include "driver/transport/sock_ip.h"
#include "driver/transport/socks.h"

using SOCKS::ERROR;

namespace {

constexpr std::uint16_t SOCKET_LEVEL = 0xFFFF;
constexpr std::uint16_t TCP_LEVEL = 6;
constexpr std::uint16_t OPT_TCP_NODELAY = 0x1;
constexpr std::uint32_t NODELAY_BIT = 0x1;  // in the TCP option bits

// Which kinds of socket an option is served for.
enum class Kinds : std::uint8_t { ALL, TCP_ONLY, NOT_TCP, UDP_ONLY, NONE };

// What an option stands for in the socket.
enum class Field : std::uint8_t { BIT, LINGER, DONTLINGER, SNDBUF, RCVBUF, SNDTIMEO, RCVTIMEO, ERROR, TYPE, TTL };

struct Option {
    std::uint16_t number;
    Field field;
    std::uint32_t bit;  // for Field::BIT
    std::int32_t min;   // the least stated length
    Kinds get;
    Kinds set;
};

constexpr Option SOCKET_OPTIONS[] = {
    {0x0001, Field::BIT, 0x0001, 2, Kinds::ALL, Kinds::ALL},            // SO_DEBUG
    {0x0002, Field::BIT, 0x0002, 2, Kinds::TCP_ONLY, Kinds::NONE},      // SO_ACCEPTCONN
    {0x0004, Field::BIT, 0x0004, 2, Kinds::ALL, Kinds::ALL},            // SO_REUSEADDR
    {0x0008, Field::BIT, 0x0008, 2, Kinds::TCP_ONLY, Kinds::TCP_ONLY},  // SO_KEEPALIVE
    {0x0010, Field::BIT, 0x0010, 2, Kinds::ALL, Kinds::ALL},            // SO_DONTROUTE
    {0x0020, Field::BIT, 0x0020, 2, Kinds::NOT_TCP, Kinds::UDP_ONLY},   // SO_BROADCAST
    {0x0080, Field::LINGER, 0, 4, Kinds::TCP_ONLY, Kinds::TCP_ONLY},    // SO_LINGER
    {0x0100, Field::BIT, 0x0100, 2, Kinds::TCP_ONLY, Kinds::TCP_ONLY},  // SO_OOBINLINE
    {0x8000, Field::BIT, 0x8000, 2, Kinds::ALL, Kinds::ALL},
    {0xFF7F, Field::DONTLINGER, 0, 2, Kinds::TCP_ONLY, Kinds::TCP_ONLY},  // SO_DONTLINGER
    {0x1001, Field::SNDBUF, 0, 2, Kinds::ALL, Kinds::ALL},
    {0x1002, Field::RCVBUF, 0, 2, Kinds::ALL, Kinds::ALL},
    {0x1005, Field::SNDTIMEO, 0, 4, Kinds::ALL, Kinds::ALL},
    {0x1006, Field::RCVTIMEO, 0, 4, Kinds::ALL, Kinds::ALL},
    {0x1007, Field::ERROR, 0, 2, Kinds::ALL, Kinds::NONE},
    {0x1008, Field::TYPE, 0, 2, Kinds::ALL, Kinds::NONE},
    {0x1100, Field::TTL, 0, 2, Kinds::ALL, Kinds::ALL},  // time to live and type of service
};

const Option* Find(std::uint16_t number) {
    for (const Option& o : SOCKET_OPTIONS)
        if (o.number == number) return &o;
    return nullptr;
}

bool Serves(Kinds kinds, std::uint16_t protocol) {
    switch (kinds) {
    case Kinds::ALL: return true;
    case Kinds::TCP_ONLY: return protocol == 6;
    case Kinds::NOT_TCP: return protocol != 6;
    case Kinds::UDP_ONLY: return protocol == 17;
    case Kinds::NONE: return false;
    }
    return false;
}

// A word stated 2 or 3 bytes long moves only its low bytes: nothing beyond
// the stated length is ever read or written.
void PutWord(std::uint8_t* p, std::int32_t length, std::uint32_t v) {
    const std::int32_t n = length < 4 ? length : 4;
    for (std::int32_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetWord(const std::uint8_t* p, std::int32_t length) {
    const std::int32_t n = length < 4 ? length : 4;
    std::uint32_t v = 0;
    for (std::int32_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

std::int32_t ClampToI32(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// A time-out out: 4 bytes in milliseconds times 1000, 8 bytes as a timeval,
// any other length writes nothing.
void GetTimeout(std::int32_t ms, std::uint8_t* value, std::int32_t length) {
    if (length == 4) {
        // Large time-outs do not fit times 1000: the word saturates.
        PutWord(value, 4, static_cast<std::uint32_t>(ClampToI32(std::int64_t{ms} * 1000)));
    } else if (length == 8) {
        PutWord(value, 4, static_cast<std::uint32_t>(ms / 1000));
        PutWord(value + 4, 4, static_cast<std::uint32_t>((ms % 1000) * 1000));
    }
}

void SetTimeout(std::int32_t& ms, const std::uint8_t* value, std::int32_t length) {
    if (length == 4) {
        ms = static_cast<std::int32_t>(GetWord(value, 4));
    } else if (length == 8) {
        const auto seconds = static_cast<std::int32_t>(GetWord(value, 4));
        const auto micros = static_cast<std::int32_t>(GetWord(value + 4, 4));
        ms = ClampToI32(std::int64_t{seconds} * 1000 + micros / 1000);
    }
}

// The length check comes before the kind of socket; a missing buffer fails as a short one.
std::int32_t Check(std::int32_t min, Kinds kinds, const void* value, std::int32_t length, std::uint16_t protocol) {
    if (length < min || !value) return ERROR(WSAEFAULT);
    if (!Serves(kinds, protocol)) return ERROR(WSAENOPROTOOPT);
    return 0;
}

}  // namespace

std::int32_t TSocket::GETSOCKOPT(std::int32_t level, std::int32_t option, std::uint8_t* value,
                                 std::int32_t& length) {
    const auto l = static_cast<std::uint16_t>(level);
    const auto number = static_cast<std::uint16_t>(option);
    if (l == TCP_LEVEL) {
        if (number != OPT_TCP_NODELAY) return ERROR(WSAENOPROTOOPT);
        if (length < 2 || !value) return ERROR(WSAEFAULT);
        if (protocol != 6) return ERROR(WSAENOPROTOOPT);
        PutWord(value, length, (tcp_options & NODELAY_BIT) ? 1u : 0u);
        length = 2;
        return 0;
    }
    if (l != SOCKET_LEVEL) return 0;
    const Option* o = Find(number);
    if (!o) return ERROR(WSAENOPROTOOPT);
    if (Check(o->min, o->get, value, length, protocol) != 0) return -1;
    std::uint32_t word = 0;
    switch (o->field) {
    case Field::BIT: word = (options & o->bit) ? 1u : 0u; break;
    case Field::LINGER:
        PutWord(value, 2, linger.onoff);
        PutWord(value + 2, 2, linger.seconds);
        length = 4;
        return 0;
    case Field::DONTLINGER: word = linger.onoff == 0 ? 1u : 0u; break;
    case Field::SNDBUF: word = static_cast<std::uint32_t>(send_buffer_size); break;
    case Field::RCVBUF: word = static_cast<std::uint32_t>(receive_buffer_size); break;
    case Field::SNDTIMEO: GetTimeout(send_timeout, value, length); return 0;
    case Field::RCVTIMEO: GetTimeout(receive_timeout, value, length); return 0;
    case Field::ERROR:
        word = static_cast<std::uint32_t>(pending_error);
        SOCKS::ERRNO() = 0;
        break;
    case Field::TYPE: word = protocol == 6 ? 1u : (protocol == 17 ? 2u : 3u); break;
    case Field::TTL: word = ttl; break;
    }
    PutWord(value, length, word);
    length = 2;
    return 0;
}

std::int32_t TSocket::SETSOCKOPT(std::int32_t level, std::int32_t option, const std::uint8_t* value,
                                 std::int32_t length) {
    const auto l = static_cast<std::uint16_t>(level);
    const auto number = static_cast<std::uint16_t>(option);
    if (l == TCP_LEVEL) {
        if (number != OPT_TCP_NODELAY) return ERROR(WSAENOPROTOOPT);
        if (length < 1 || !value) return ERROR(WSAEFAULT);
        if (protocol != 6) return ERROR(WSAENOPROTOOPT);
        if (value[0] & 1)
            tcp_options |= NODELAY_BIT;
        else
            tcp_options &= ~NODELAY_BIT;
        return 0;
    }
    if (l != SOCKET_LEVEL) return 0;
    const Option* o = Find(number);
    if (!o) return ERROR(WSAENOPROTOOPT);
    if (Check(o->min, o->set, value, length, protocol) != 0) return -1;
    const std::uint32_t word = GetWord(value, length);
    switch (o->field) {
    case Field::BIT:
        if (word != 0)
            options |= o->bit;
        else
            options &= ~o->bit;
        break;
    case Field::LINGER:
        linger.onoff = static_cast<std::uint16_t>(GetWord(value, 2));
        linger.seconds = static_cast<std::uint16_t>(GetWord(value + 2, 2));
        break;
    // Any non-zero value means "do not linger", as it does for every other
    // switch; inverting only the lowest bit would turn 2 into lingering.
    case Field::DONTLINGER: linger.onoff = word != 0 ? 0 : 1; break;
    case Field::SNDBUF: send_buffer_size = static_cast<std::int32_t>(word); break;
    case Field::RCVBUF: receive_buffer_size = static_cast<std::int32_t>(word); break;
    case Field::SNDTIMEO: SetTimeout(send_timeout, value, length); break;
    case Field::RCVTIMEO: SetTimeout(receive_timeout, value, length); break;
    case Field::TTL: ttl = word; break;
    case Field::ERROR: case Field::TYPE: break;  // never settable: refused above
    }
    return 0;
}
