// The driver in-process with helpers for socket calls: socket addresses,
// datagram records put straight into a socket's ring, and a user-mode
// interface with an IPv4 address.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/process.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/socks.h"
#include "platform/nt/caller.h"
#include "tests/unit/driver_fixture.h"

namespace quenlo_test {

using Bytes = std::vector<std::uint8_t>;

struct Addr4 {
    std::uint8_t b[16] = {};
};

inline Addr4 V4(const char* address, std::uint16_t port, std::uint16_t family = 2) {
    Addr4 a;
    std::memcpy(a.b, &family, 2);
    std::uint16_t p = htons(port);
    std::memcpy(a.b + 2, &p, 2);
    std::uint32_t ip = inet_addr(address);
    std::memcpy(a.b + 4, &ip, 4);
    return a;
}

inline std::uint16_t PortOf(const std::uint8_t* address) {
    std::uint16_t p;
    std::memcpy(&p, address + 2, 2);
    return ntohs(p);
}

// An Ethernet II frame holding an IPv4 datagram of `protocol` from `source`.
inline Bytes Frame4(const char* source, const char* destination, std::uint8_t protocol, const Bytes& payload) {
    Bytes f(14 + 20, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    std::uint16_t total = static_cast<std::uint16_t>(20 + payload.size());
    f[16] = static_cast<std::uint8_t>(total >> 8);
    f[17] = static_cast<std::uint8_t>(total);
    f[22] = 64;
    f[23] = protocol;
    std::uint32_t s = inet_addr(source), d = inet_addr(destination);
    for (int i = 0; i < 4; ++i) {
        f[26 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s >> (8 * i));
        f[30 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d >> (8 * i));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

class SocketFixture : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        if (HasFatalFailure()) return;
        VXD_RESET_FOR_TEST();
        SOCKS::ERRNO() = 0;
    }
    void TearDown() override {
        nt::SetCurrentCaller(nullptr);
        SOCKS::SET_MAKER(1, nullptr);
        SOCKS::SET_MAKER(2, nullptr);
        DriverFixture::TearDown();
    }

    static Reply Socket(std::int32_t family, std::int32_t type, std::int32_t protocol) {
        return Call(17, {static_cast<std::uint32_t>(family), static_cast<std::uint32_t>(type),
                         static_cast<std::uint32_t>(protocol)});
    }
    static Reply Bind(std::int32_t s, const Addr4& a, std::int32_t len = 16) {
        return Call(2, {static_cast<std::uint64_t>(s), quenlo_test::Addr(a.b), static_cast<std::uint32_t>(len)});
    }
    static Reply Connect(std::int32_t s, const Addr4& a) {
        return Call(4, {static_cast<std::uint64_t>(s), quenlo_test::Addr(a.b), 16});
    }
    static Reply Close(std::int32_t s) { return Call(3, {static_cast<std::uint64_t>(s)}); }
    static std::uint16_t LocalPort(std::int32_t s) {
        std::uint8_t a[24] = {};
        std::int32_t len = 24;
        Call(7, {static_cast<std::uint64_t>(s), quenlo_test::Addr(a), quenlo_test::Addr(&len)});
        return PortOf(a);
    }
    // The socket object behind a descriptor (the test is the socket's owner).
    static TSocket* Object(std::int32_t s) { return SOCKS::SOCKET_TABLE[s]; }

    // A datagram record put into the socket's ring as delivery would store it.
    static void PutRecord(std::int32_t s, const Bytes& frame) {
        SOCK_IP::SockHold hold;
        TSocket* k = Object(s);
        std::uint16_t len = static_cast<std::uint16_t>(frame.size());
        ASSERT_GE(k->receive.FREE(), len + 2);
        k->receive.PUT(&len, 2);
        k->receive.PUT(frame.data(), len);
        k->read_event.SIGNAL();
    }

    // Acts as another process (no buffers can be used then: its memory is not ours).
    static void ActAs(pid_t pid, uid_t uid) {
        nt::SetCurrentCaller(std::make_shared<nt::Caller>(pid, uid, uid, std::vector<gid_t>{}, -1));
    }

    // A user-mode interface with an address; answers its slot.
    static std::int32_t AddInterface(const char* address, const char* mask) {
        std::uint8_t name[] = {4, 't', 'e', 's', 't'};
        Reply r = Call(1016, {quenlo_test::Addr(name), 2, 16});
        if (r.result < 1) return r.result;
        Call(1005, {static_cast<std::uint64_t>(r.result), inet_addr(address), inet_addr(mask), 0, 1500});
        Call(1023, {static_cast<std::uint64_t>(r.result), 1});  // online
        return r.result;
    }

    // Datagram sockets for the port tests: the base type with protocol 17,
    // made through the maker registry as the datagram module will be.
    static void RegisterDatagramMaker() {
        SOCKS::SET_MAKER(2, [](std::uint16_t family) -> TSocket* {
            if (family == 23) {
                TRaw6Socket* s = SOCK_IP::NEW_SOCKET<TRaw6Socket>();
                if (s) s->INIT(23, 17);
                return s;
            }
            TSocket* s = SOCK_IP::NEW_SOCKET<TSocket>();
            if (s) s->INIT(2, 17);
            return s;
        });
    }
};

}  // namespace quenlo_test
