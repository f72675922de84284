// The PPP link: framing on the line, delivery to the stack and the automata,
// the poll's layer events, and two links negotiating with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/common/ipdef.h"
#include "dialer/link/hdlc.h"
#include "dialer/link/link_trace.h"
#include "dialer/link/ppp_link.h"
#include "tests/unit/link/fake_line.h"
#include "tests/unit/link/fake_owner.h"

namespace {

using linktest::Bytes;
using linktest::ClockScope;
using linktest::ListLine;
using linktest::Unframer;

// A frame as the peer would put it on the line (all controls escaped).
Bytes Frame(const Bytes& body) {
    // The check sequence is computed over the body before escaping, complemented, and added low
    // byte first.
    Bytes unescaped = body;
    const std::uint16_t fcs = static_cast<std::uint16_t>(~hdlc::FCS(hdlc::FCS_INIT, unescaped));
    unescaped.push_back(static_cast<std::uint8_t>(fcs));
    unescaped.push_back(static_cast<std::uint8_t>(fcs >> 8));
    Bytes out = {0x7E};
    for (std::uint8_t b : unescaped) {
        // The flag, the escape byte and the controls below 0x20 go out as 7D and the byte with bit
        // 0x20 flipped: 03 becomes 7D 23.
        if (b < 0x20 || b == 0x7D || b == 0x7E) {
            out.push_back(0x7D);
            out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

// The frames come back unescaped and without flags, but with their two FCS bytes, which callers
// check or cut off.
std::vector<Bytes> Frames(const Bytes& stream) {
    std::vector<Bytes> frames;
    Unframer u;
    for (std::uint8_t b : stream) u.Feed(b, [&](const Bytes& f) { frames.push_back(f); });
    return frames;
}

// The trace sink is a plain function, so what it collects is kept outside the tests, which clear
// it before they start.
std::vector<std::string> lines;
void Collect(std::string_view line) { lines.emplace_back(line); }

// A started link on a line that records what is written and is fed by Push. The line is declared
// before the link, so it is still there when DONE runs.
struct Link {
    ClockScope clock;
    ListLine line;
    std::unique_ptr<TPppLink, void (*)(TPppLink*)> link{new TPppLink(&line), [](TPppLink* l) {
                                                             l->DONE();
                                                             delete l;
                                                         }};
    Link() {
        link->ATTACH();
        // START puts LCP's first request on the line, so a test that wants to see just its own
        // traffic calls Sent first.
        link->START();
    }
    std::vector<Bytes> Sent() {
        std::vector<Bytes> f = Frames(line.out);
        // Emptied here, so a second call returns just what was written in between.
        line.out.clear();
        return f;
    }
    void Poll(int n = 1) {
        for (int i = 0; i < n; ++i) link->BEGINPOLL();
    }
};

TEST(PppLink, FramesOnTheLine) {
    Link t;
    // LCP goes out with the full map: 7E FF 7D 23 C0 21 7D 21 7D 21 ...
    ASSERT_GE(t.line.out.size(), 8u);
    EXPECT_EQ(Bytes(t.line.out.begin(), t.line.out.begin() + 10),
              (Bytes{0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21, 0x7D, 0x21}));
    std::vector<Bytes> frames = t.Sent();
    ASSERT_EQ(frames.size(), 1u);
    // Running the FCS over a frame together with its own check bytes gives one fixed value when
    // the frame is intact.
    EXPECT_EQ(hdlc::FCS(hdlc::FCS_INIT, frames[0]), hdlc::FCS_GOOD);

    // IPv4 with ACFC and PFC: no address and control, one protocol byte; the
    // map decides which controls are escaped.
    Bytes ip = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2, 0x11, 0x7E, 0x7D, 0x80};
    // Sets what a negotiation would have agreed, without running one.
    t.link->acfc = t.link->pfc = 1;
    t.link->peer_accm = 0;
    t.link->WRITE_FRAME(ip.data(), static_cast<std::int32_t>(ip.size()), 0x0021);
    Bytes raw = t.line.out;
    // With both compressions on, the protocol byte follows the opening flag directly.
    EXPECT_EQ(raw[1], 0x21);
    // Looks for 02 11, the datagram's bytes 19 and 20, side by side: an escape would stand between
    // them.
    EXPECT_NE(std::search(raw.begin(), raw.end(), ip.begin() + 19, ip.begin() + 21), raw.end())
        << "0x11 unescaped with an empty map";
    // The flag and the escape byte are escaped under an empty map too, or the receiver could not
    // find the frame's end: 7E 7D becomes 7D 5E 7D 5D.
    const Bytes flag_and_escape = {0x7D, 0x5E, 0x7D, 0x5D};
    EXPECT_NE(std::search(raw.begin(), raw.end(), flag_and_escape.begin(), flag_and_escape.end()), raw.end());
    frames = t.Sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hdlc::FCS(hdlc::FCS_INIT, frames[0]), hdlc::FCS_GOOD);
    // Leaves out the single protocol byte in front and the two FCS bytes behind.
    EXPECT_EQ(Bytes(frames[0].begin() + 1, frames[0].end() - 2), ip);

    t.link->peer_accm = 0xFFFFFFFFu;
    t.link->WRITE_FRAME(ip.data(), static_cast<std::int32_t>(ip.size()), 0x0021);
    // 0x11 with bit 0x20 flipped is 0x31.
    Bytes esc = {0x7D, 0x31};
    EXPECT_NE(std::search(t.line.out.begin(), t.line.out.end(), esc.begin(), esc.end()), t.line.out.end());
    t.line.out.clear();
    // Control frames keep address, control and both protocol bytes.
    t.link->lcp.TIMEOUT();
    EXPECT_EQ(Bytes(t.line.out.begin(), t.line.out.begin() + 6), (Bytes{0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21}));

    // A full line keeps the frame back until there is room for all of it.
    t.line.out.clear();
    // Ten bytes are too few for the 24-byte datagram and its framing. Nothing at all may be
    // written, because a partial frame would be on the line with its end still missing.
    t.line.free_space = 10;
    t.link->WRITE_FRAME(ip.data(), static_cast<std::int32_t>(ip.size()), 0x0021);
    EXPECT_TRUE(t.line.out.empty());
    EXPECT_GT(t.link->transmit_pending, 10);
    t.line.free_space = 4096;
    // The held frame goes out once, as a single frame, when the line has room.
    t.link->FLUSH_OUTPUT();
    EXPECT_EQ(t.link->transmit_pending, 0);
    EXPECT_EQ(Frames(t.line.out).size(), 1u);
}

TEST(PppLink, ReceivedFrames) {
    Link t;
    t.Sent();
    lines.clear();
    LINK_TRACE::SET_SINK(Collect);
    LINK_TRACE::WORD = LINK_TRACE::TRACE_PPP;
    const Bytes ip = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    // A lone protocol byte 0x21 stands for IPv4, and the frame has no address and control bytes;
    // the receiver takes both short forms.
    Bytes body = {0x21};
    body.insert(body.end(), ip.begin(), ip.end());
    Bytes frame = Frame(body);
    // Flags with nothing between them make no frame and no error, but the byte counter further
    // down includes these three.
    t.line.Push({0x7E, 0x7E, 0x7E});
    t.line.Push(frame);
    t.Poll();
    std::uint8_t got[1600];
    // The stack sees an Ethernet frame: the link puts 14 bytes in front, with zero addresses and
    // type 0x0800, so 20 bytes become 34.
    ASSERT_EQ(t.link->GET_PACKET(got, sizeof got), 14 + ip.size());
    EXPECT_EQ(Bytes(got, got + 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00}));
    EXPECT_EQ(Bytes(got + 14, got + 14 + ip.size()), ip);
    EXPECT_EQ(t.link->counters[0], 1u);
    EXPECT_EQ(t.link->counters[4], frame.size() + 3);

    // A bad FCS is counted, traced and makes the decompressor wait for a resync.
    Bytes bad = frame;
    // Changes the last byte before the closing flag and leaves the flag alone, so the frame still
    // ends in the right place and fails on its check alone.
    bad[bad.size() - 2] ^= 0x01;
    // Cleared first, so finding it set afterwards can only come from the bad frame. A compressed
    // header is rebuilt from the one before it, so after a lost frame the decompressor must wait
    // for a packet it can start from.
    t.link->vj.toss = 0;
    t.line.Push(bad);
    t.Poll();
    EXPECT_EQ(t.link->counters[1], 1u);
    EXPECT_TRUE(t.link->vj.toss);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("PPP frame check error, size=", 0) == 0; }),
              lines.end());
    // A runt, and an escape cut off by the flag: neither leaks into the next frame.
    t.line.Push({0x7E, 0x21, 0x45, 0x7E, 0x7E, 0x21, 0x45, 0x7D, 0x7E});
    t.line.Push(frame);
    t.Poll();
    t.Poll();
    // One for the earlier bad frame, one for the runt and one for the frame that ended right after
    // its escape byte.
    EXPECT_EQ(t.link->counters[1], 3u);
    // Had the pending escape survived the flag, the first byte of this good frame would have been
    // altered and its check would fail.
    EXPECT_EQ(t.link->GET_PACKET(got, sizeof got), 14 + ip.size());

    // A protocol nobody takes gets a Protocol-Reject with the frame's information.
    t.Sent();
    t.line.Push(Frame({0xFF, 0x03, 0x02, 0x31, 0xAA, 0xBB}));
    t.Poll();
    std::vector<Bytes> sent = t.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 4), (Bytes{0xFF, 0x03, 0xC0, 0x21}));
    EXPECT_EQ(sent[0][4], 8);
    // Skips 4 bytes of address, control and protocol and 4 of the LCP header; without the FCS, the
    // rejected protocol number and its information remain.
    EXPECT_EQ(Bytes(sent[0].begin() + 8, sent[0].end() - 2), (Bytes{0x02, 0x31, 0xAA, 0xBB}));
    // So do compressed IPv6 headers, and VJ frames that were not agreed.
    for (std::uint16_t proto : {std::uint16_t{0x0061}, std::uint16_t{0x2063}, std::uint16_t{0x002D}}) {
        // These frames carry both protocol bytes but no address and control. 0x002D is VJ
        // compressed TCP, which nothing in this test has agreed on.
        t.line.Push(Frame({static_cast<std::uint8_t>(proto >> 8), static_cast<std::uint8_t>(proto), 1, 2, 3}));
        t.Poll();
        sent = t.Sent();
        // One poll is enough to take in the frame and send the reject.
        ASSERT_EQ(sent.size(), 1u) << proto;
        EXPECT_EQ(sent[0][4], 8) << proto;
    }
    LINK_TRACE::WORD = 0;
    LINK_TRACE::SET_SINK(nullptr);
}

TEST(PppLink, ByteTraceMasksThePasswordBothWays) {
    Link t;
    t.Sent();
    // Escaped bytes in the password: their escape bytes must not show either.
    const std::string secret = "s3\x11\x7E";
    t.link->user_name = ShortString("al");
    t.link->password = ShortString(secret);
    lines.clear();
    LINK_TRACE::SET_SINK(Collect);
    LINK_TRACE::WORD = LINK_TRACE::TRACE_COMMS | LINK_TRACE::TRACE_COMMS_DETAIL;
    t.link->pap.OPEN();
    // Sends this side's own request with the password, which gives the outgoing half of the trace.
    t.link->pap.UP();
    // The length is 12: the header, 1 + 2 for the name and 1 + 4 for the password, which counts
    // the bytes before escaping.
    Bytes body = {0xC0, 0x23, 1, 7, 0, 4 + 1 + 2 + 1 + 4, 2, 'a', 'l', 4};
    body.insert(body.end(), secret.begin(), secret.end());
    t.line.Push(Frame(body));
    t.Poll();
    LINK_TRACE::WORD = 0;
    LINK_TRACE::SET_SINK(nullptr);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find("SND:0000 7E FF 7D 23 C0 23 7D 21"), std::string::npos) << all;
    EXPECT_NE(all.find("RCV:0000 7E C0 23 7D 21"), std::string::npos) << all;
    // The byte after the name "al" is the password's length, and it is masked along with the
    // password.
    EXPECT_NE(all.find("61 6C ** **"), std::string::npos) << "the Peer-ID shows, the password's length does not";
    // 73 33 is the readable start "s3". The two checks after it look for the escaped forms of 0x11
    // and 0x7E, which would give those bytes away just as well.
    EXPECT_EQ(all.find("73 33"), std::string::npos) << all;
    EXPECT_EQ(all.find("7D 31"), std::string::npos) << all;
    EXPECT_EQ(all.find("7D 5E"), std::string::npos) << all;
}

TEST(PppLink, StartBeginsFromDefaultsAndTheCallDroppingStopsIt) {
    Link t;
    // Moves settings away from their defaults, so the checks after START show that each was really
    // reset and had not simply stayed the same.
    t.link->pfc = t.link->acfc = 1;
    t.link->peer_accm = 0;
    t.link->own_accm = 0x0A;
    t.link->mtu.store(576);
    t.link->peer_mru = 296;
    t.link->vj_wanted = 0;
    t.link->vj_send = t.link->vj_receive = 1;
    t.link->ipcp.max_slot = 3;
    t.link->ipv6_compression_wanted = 0;
    t.link->lcp.option_set = 0;
    t.link->agreed_auth = 1;
    t.link->next_auth = 0;
    t.line.state = csDisconnected;
    // The poll is what notices that the line has gone: it records the reason and makes the link
    // idle. LCP falls back to starting, so it is still open and waits for a new line.
    t.Poll();
    EXPECT_EQ(t.link->failure_text.str(), "connection lost");
    EXPECT_EQ(t.link->link_state, lsIdle);
    EXPECT_EQ(t.link->lcp.state, fsStarting);

    t.line.state = csConnected;
    // Drains the old output, so the one frame counted below is START's.
    t.Sent();
    t.link->START();
    EXPECT_EQ(t.link->failure_text.str(), "") << "the last call's failure is gone";
    EXPECT_FALSE(t.link->pfc || t.link->acfc || t.link->vj_send || t.link->vj_receive);
    EXPECT_EQ(t.link->peer_accm, 0xFFFFFFFFu);
    EXPECT_EQ(t.link->own_accm, 0u);
    EXPECT_EQ(t.link->mtu.load(), 1500);
    EXPECT_EQ(t.link->peer_mru, 1500);
    EXPECT_EQ(t.link->vj_wanted, 1);
    EXPECT_EQ(t.link->ipcp.max_slot, 15);
    EXPECT_EQ(t.link->ipv6_compression_wanted, 1);
    // START leaves these two alone, so a new call goes on from the authentication the last one had
    // reached.
    EXPECT_EQ(t.link->agreed_auth, 1) << "the authentication cycle carries over";
    EXPECT_EQ(t.link->next_auth, 0);
    std::vector<Bytes> sent = t.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The sum is 30 bytes: address and control, protocol, LCP header, the five options and the
    // FCS. A short request would mean that the cleared option_set had survived.
    EXPECT_EQ(sent[0].size(), 2u + 2 + 4 + 4 + 6 + 6 + 2 + 2 + 2) << "the full first request again";
}

// Two links joined back to back: they negotiate LCP and IPCP (with VJ) with
// each other and carry TCP segments both ways, compressed.
class Wire : public ListLine {
public:
    Wire* peer = nullptr;
    // What one side writes lands in the other's input at once and complete, so `out` stays empty
    // and the line is never full.
    std::int32_t COMM_WRITE(const std::uint8_t* d, std::int32_t n) override {
        peer->Push(Bytes(d, d + n));
        return n;
    }
};

TEST(PppLink, TwoLinksNegotiateAndCarryCompressedTcp) {
    ClockScope clock;
    // The lines are declared before the links, because a link may still use its line while it is
    // being closed.
    Wire a_line, b_line;
    a_line.peer = &b_line;
    b_line.peer = &a_line;
    auto del = [](TPppLink* l) {
        l->DONE();
        delete l;
    };
    std::unique_ptr<TPppLink, decltype(del)> a(new TPppLink(&a_line), del), b(new TPppLink(&b_line), del);
    // This setting is global, so it is put back to 0 as soon as the negotiation ends.
    IPV6_ENABLED = 1;
    b->name = ShortString("PPP-B");  // another machine would differ in its machine id
    a->ATTACH();
    b->ATTACH();
    a->START();
    b->START();
    std::uint16_t a_came = 0;
    // The clock is never advanced, so no retry can help: the links have to agree on the packets
    // they exchange directly. The limit of 200 turns a stall into a failed check instead of an
    // endless loop.
    for (int i = 0; i < 200 && !(a->link_state == lsUp && b->link_state == lsUp && a->ipv6_up && b->ipv6_up); ++i) {
        a->BEGINPOLL();
        b->BEGINPOLL();
        // TAKE_CAME_UP clears what it returns and the layers come up in different polls, so the
        // bits are gathered across the loop.
        a_came |= a->TAKE_CAME_UP();
    }
    IPV6_ENABLED = 0;
    ASSERT_EQ(a->link_state, lsUp);
    ASSERT_EQ(b->link_state, lsUp);
    EXPECT_TRUE(a->ipv6_up && b->ipv6_up);
    EXPECT_EQ(a_came, CAME_UP_LCP | CAME_UP_IPCP | CAME_UP_IPV6CP);
    EXPECT_EQ(a->TAKE_CAME_UP(), 0);
    EXPECT_TRUE(a->vj_send && a->vj_receive && b->vj_send && b->vj_receive);
    // With equal identifiers the two ends would have the same link-local address.
    EXPECT_NE(std::memcmp(a->interface_id, b->interface_id, 8), 0);

    // TCP segments of one connection: the second and later go compressed.
    for (std::uint32_t n = 0; n < 5; ++n) {
        Bytes eth(14 + 40 + 100, 0);
        eth[12] = 0x08;
        std::uint8_t* ip = eth.data() + 14;
        ip[0] = 0x45;
        // The IP length is 20 + 20 + 100 = 140; the 14 bytes of Ethernet header are not counted.
        ip[3] = 140;
        ip[5] = static_cast<std::uint8_t>(n + 1);
        ip[8] = 64;
        ip[9] = 6;
        ip[12] = 192, ip[13] = 0, ip[14] = 2, ip[15] = 1, ip[16] = 192, ip[17] = 0, ip[18] = 2, ip[19] = 2;
        // The sequence number grows by the 100 data bytes of each segment: for n = 4 it is 400,
        // bytes 01 90. Steady steps like this are what the compressor sends as small differences.
        ip[20 + 7] = static_cast<std::uint8_t>(n * 100);
        ip[20 + 6] = static_cast<std::uint8_t>((n * 100) >> 8);
        ip[20 + 12] = 0x50;
        ip[20 + 13] = 0x10;
        for (int k = 0; k < 100; ++k) ip[40 + k] = static_cast<std::uint8_t>(k + n);
        // The checksum is taken while its own field is still zero, after the other IP header
        // fields are set. The receiver's rebuilt header has to match it byte for byte.
        const std::uint16_t sum = ipdef::CALC_CHECKSUM(0, ip, 20);
        std::memcpy(ip + 10, &sum, 2);
        ASSERT_EQ(a->PUT_PACKET(eth.data(), static_cast<std::uint32_t>(eth.size())), eth.size());
        // The sender is polled first, so the frame is already waiting when the receiver's poll
        // comes.
        a->BEGINPOLL();
        b->BEGINPOLL();
        std::uint8_t got[1600];
        ASSERT_EQ(b->GET_PACKET(got, sizeof got), eth.size()) << n;
        // Covers headers and data, so a wrongly rebuilt field fails here even if the length is
        // right.
        EXPECT_EQ(Bytes(got, got + eth.size()), eth) << n;
    }
    // No frame failed its check, so the segments above came through without loss.
    EXPECT_EQ(b->counters[1], 0u);

    // The peer rejecting IPV6CP stops IPv6 only.
    b->lcp.LCP_SEND_PROTOCOL_REJECT(PPP_IPV6CP, nullptr, 0);
    for (int i = 0; i < 3; ++i) {
        a->BEGINPOLL();
        b->BEGINPOLL();
    }
    EXPECT_NE(a->ipv6cp.state, fsOpened);
    EXPECT_EQ(b->link_state, lsUp);
    EXPECT_FALSE(a->ipv6_up);
    // IPCP and LCP are untouched, so the link as a whole stays up for IPv4.
    EXPECT_EQ(a->link_state, lsUp);
    EXPECT_EQ(a->ipcp.state, fsOpened);

    // A close from one side: both leave the opened state at once.
    a->lcp.CLOSE();
    for (int i = 0; i < 5; ++i) {
        a->BEGINPOLL();
        b->BEGINPOLL();
    }
    EXPECT_EQ(a->lcp.state, fsClosed);
    EXPECT_EQ(b->lcp.state, fsStopping);
    // The link already counts as failed on b, before its LCP has reached the stopped state.
    EXPECT_EQ(b->link_state, lsFailed);
}

}  // namespace
