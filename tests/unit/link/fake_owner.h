// A PPP link stand-in for the automata: it records every control packet the
// automata write, and drives the client clock by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "client/common/msclock.h"
#include "dialer/link/ppp_fsm.h"
#include "driver/net/net_pkt.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

// Codes() reads packet[0], so a packet kept here must hold at least its code byte; the protocol is
// stored beside it and is not part of the bytes.
struct Written {
    std::uint16_t protocol;
    Bytes packet;  // code, id, length, data
};

// The test's clock: MSECS reads `now`.
inline std::uint32_t now_ms = 1000;
inline std::uint32_t Now() { return now_ms; }
struct ClockScope {
    // Restarting at 1000 keeps the time reached by an earlier test from shifting this one's
    // deadlines.
    ClockScope() {
        now_ms = 1000;
        msclock::SET_SOURCE(Now);
    }
    // The tests declare the scope ahead of the automata, so it is destroyed after them and they
    // never see the clock source change.
    ~ClockScope() { msclock::SET_SOURCE(nullptr); }
    void Advance(std::uint32_t ms) { now_ms += ms; }
};

class FakeOwner : public PppOwner {
public:
    FakeOwner() : iface(2, ShortString("PPP"), 8, 1500) {}
    // DONE runs in the destructor's body, while iface is still alive.
    ~FakeOwner() override { iface.DONE(); }

    Driver& IFACE() override { return iface; }
    bool WRITE_FRAME(const std::uint8_t* data, std::int32_t length, std::uint16_t protocol) override {
        // The bytes are copied, so a recorded packet stays valid whatever the automaton does with
        // its buffer afterwards.
        sent.push_back({protocol, Bytes(data, data + length)});
        return true;
    }
    bool CHECK_PEER(const ShortString& peer_id, const ShortString& peer_password) override {
        // The same name and password serve both ways: what this side sends as its own login is
        // also what it accepts from the peer.
        return peer_id == user_name && peer_password == password;
    }
    void PROTOCOL_REJECTED(std::uint16_t protocol) override { rejected.push_back(protocol); }

    // A control packet of `protocol` as the receive loop hands it on.
    PACKET* Packet(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data) {
        // An empty pool gives null, and the caller then gets null too. Otherwise the packet
        // belongs to the caller, who hands it to RECEIVE or releases it.
        PACKET* p = iface.pool.GET_FREE(0);
        if (!p) return nullptr;
        SET_PACKET_PROTOCOL(p, protocol);
        std::uint8_t* out = p->frame + ETH_HEADER;
        // The length field counts its own 4-byte header and goes out high byte first: 300 bytes of
        // data make 304, written as 01 30.
        const std::size_t total = data.size() + 4;
        out[0] = code;
        out[1] = id;
        out[2] = static_cast<std::uint8_t>(total >> 8);
        out[3] = static_cast<std::uint8_t>(total);
        for (std::size_t i = 0; i < data.size(); ++i) out[4 + i] = data[i];
        p->length = static_cast<std::uint16_t>(ETH_HEADER + total);
        return p;
    }
    void Feed(TPppFsm& fsm, std::uint8_t code, std::uint8_t id, const Bytes& data) {
        PACKET* p = Packet(fsm.protocol, code, id, data);
        fsm.RECEIVE(p);
        // RECEIVE takes the pointer by reference and nulls it once it has consumed the packet.
        // What is left over is returned to the pool here.
        if (p) RELEASE(p);
    }
    std::vector<std::uint8_t> Codes() const {
        std::vector<std::uint8_t> c;
        for (const Written& w : sent) c.push_back(w.packet[0]);
        return c;
    }

    Driver iface;
    std::vector<Written> sent;
    std::vector<std::uint16_t> rejected;
};

}  // namespace linktest
