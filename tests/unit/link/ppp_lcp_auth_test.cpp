// LCP's judgement of the peer's options (request bytes in, reply bytes out),
// what it adopts from Naks and Rejects, and PAP and CHAP both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialer/link/link_trace.h"
#include "dialer/link/ppp_auth.h"
#include "dialer/link/ppp_lcp.h"
#include "tests/unit/link/fake_owner.h"

namespace {

using linktest::Bytes;
using linktest::ClockScope;
using linktest::FakeOwner;

// Collect is handed over as a plain function with no object behind it, so the lines have to live
// at namespace scope. A test clears them before it starts tracing.
std::vector<std::string> trace_lines;
void Collect(std::string_view line) { trace_lines.emplace_back(line); }

// An LCP automaton that has sent its first request and waits for the peer. The members are
// declared in the order they depend on each other: lcp holds a pointer to owner, and both must go
// before the clock does.
struct Lcp {
    ClockScope clock;
    FakeOwner owner;
    TLcpFsm lcp{&owner};
    Lcp() {
        lcp.OPEN();
        lcp.UP();
        // The first request is dropped so that whatever is in `sent` later is a reaction to the
        // test's own packets.
        owner.sent.clear();
    }
    // The peer's Configure-Request; the answer this side sent.
    Bytes Ask(const Bytes& options, std::uint8_t id = 0x31) {
        // Clearing first means an unanswered request gives an empty result, not the previous
        // reply.
        owner.sent.clear();
        owner.Feed(lcp, 1, id, options);
        return owner.sent.empty() ? Bytes{} : owner.sent.back().packet;
    }
    // Builds the expected answer with the same default id as Ask, since an answer repeats the id
    // of the request. The length is written in one byte, which limits the options to 251 bytes.
    Bytes Answer(std::uint8_t code, const Bytes& options, std::uint8_t id = 0x31) {
        Bytes b = {code, id, 0, static_cast<std::uint8_t>(options.size() + 4)};
        b.insert(b.end(), options.begin(), options.end());
        return b;
    }
};

TEST(Lcp, PeerRequestsJudged) {
    // MRU 1500, control character map 0x000A0000, PAP, magic number 01020304, then protocol and
    // address field compression.
    const Bytes full = {1, 4, 0x05, 0xDC, 2, 6, 0, 0x0A, 0, 0, 3, 4, 0xC0, 0x23, 5, 6, 1, 2, 3, 4, 7, 2, 8, 2};
    // The peer's MRU must lie between 40 and 1500: 30 and 0x07D0 = 2000 both draw a Nak that
    // offers 1500. A Reject goes before a Nak, so the row with both names the unknown option 13
    // and leaves the bad MRU for the next round. In {7, 2, 9, 0, 1, 1} option 9 has length 0,
    // which gives no way to find the next option, so the list is rejected whole.
    struct Row {
        const char* name;
        Bytes request;
        std::uint8_t code;
        Bytes reply;  // the options of the answer; empty: the request itself
    } rows[] = {
        {"all acceptable", full, 2, {}},
        {"MRU below 40", {1, 4, 0, 30}, 3, {1, 4, 0x05, 0xDC}},
        {"MRU above ours", {1, 4, 0x07, 0xD0}, 3, {1, 4, 0x05, 0xDC}},
        {"unknown option with a bad MRU: only the unknown rejected", {13, 3, 0, 1, 4, 0, 30}, 4, {13, 3, 0}},
        {"MRU of the wrong length", {1, 3, 5}, 4, {1, 3, 5}},
        {"LQR accepted", {4, 8, 0xC0, 0x25, 0, 0, 0x03, 0xE8}, 2, {}},
        {"another quality protocol rejected", {4, 4, 0xC0, 0x27}, 4, {4, 4, 0xC0, 0x27}},
        {"option of length 0: the list back whole", {7, 2, 9, 0, 1, 1}, 4, {7, 2, 9, 0, 1, 1}},
        {"option past the end", {1, 4, 5}, 4, {1, 4, 5}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh automaton for each row, because the answers to authentication options and the
        // Nak limit depend on earlier requests.
        Lcp t;
        Bytes reply = t.Ask(r.request);
        EXPECT_EQ(reply, t.Answer(r.code, r.reply.empty() ? r.request : r.reply));
    }
    Lcp t;
    t.Ask(full);
    EXPECT_EQ(t.owner.peer_accm, 0x000A0000u);
    // agreed_auth holds 1 for PAP, 2 for CHAP with MD5 and 0 for no authentication.
    EXPECT_EQ(t.owner.agreed_auth, 1);
    // The peer's request is acknowledged but ours is not yet, so the layer is halfway open.
    EXPECT_EQ(t.lcp.state, fsAckSent);
    // 0x0240 is 576. The new request replaces what was agreed by the one before it.
    t.Ask({1, 4, 0x02, 0x40});
    EXPECT_EQ(t.owner.peer_mru, 576) << "the peer's MRU is kept for what we send";
}

TEST(Lcp, AuthenticationOffersCycleAndPapCanBeRefused) {
    // CHAP with algorithm 0x80; the Nak below offers algorithm 5, which is MD5, in its place.
    const Bytes chap80 = {3, 5, 0xC2, 0x23, 0x80};
    const Bytes nak_chap = {3, 5, 0xC2, 0x23, 5};
    const Bytes nak_pap = {3, 4, 0xC0, 0x23};
    {
        Lcp t;
        // The same request gets three answers in turn: a Nak offering CHAP with MD5, a Nak
        // offering PAP, then an Ack of the option as it stands with agreed_auth 0. The position is
        // kept between requests, so the fourth request gets the first answer again.
        EXPECT_EQ(t.Ask(chap80), t.Answer(3, nak_chap));
        EXPECT_EQ(t.Ask(chap80), t.Answer(3, nak_pap));
        EXPECT_EQ(t.Ask(chap80), t.Answer(2, chap80));
        EXPECT_EQ(t.owner.agreed_auth, 0);
        EXPECT_EQ(t.Ask(chap80), t.Answer(3, nak_chap)) << "the cycle starts again";
        EXPECT_EQ(t.Ask({3, 5, 0xC2, 0x23, 5}), t.Answer(2, nak_chap));
        EXPECT_EQ(t.owner.agreed_auth, 2);
        t.Ask({1, 4, 0x05, 0xDC});
        EXPECT_EQ(t.owner.agreed_auth, 0) << "no option, no authentication";
    }
    {
        Lcp t;
        t.owner.refuse_pap = 1;
        const Bytes pap = {3, 4, 0xC0, 0x23};
        // With PAP refused the cycle stays on CHAP, and the ten Naks use up the limit; the
        // eleventh request is answered by a Reject.
        for (int i = 0; i < 10; ++i) ASSERT_EQ(t.Ask(pap), t.Answer(3, nak_chap)) << i;
        EXPECT_EQ(t.owner.agreed_auth, 2);
        // A peer that insists on PAP past max failure gets its option rejected.
        EXPECT_EQ(t.Ask(pap), t.Answer(4, pap));
    }
}

TEST(Lcp, NaksAndRejectsShapeTheNextRequest) {
    // The first request: MRU 1500, ACCM 0, a magic number, PFC, ACFC.
    Lcp u;
    u.owner.sent.clear();
    // The constructor dropped the first request, so a timeout is used to have it sent again.
    u.lcp.TIMEOUT();
    ASSERT_FALSE(u.owner.sent.empty());
    Bytes req = u.owner.sent.back().packet;
    ASSERT_EQ(req.size(), 4u + 4 + 6 + 6 + 2 + 2);
    // The comparison stops before the magic number, whose value the test cannot know; the next
    // check takes up the last two options from the end of the packet.
    EXPECT_EQ(Bytes(req.begin() + 4, req.begin() + 14), (Bytes{1, 4, 5, 0xDC, 2, 6, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(req.end() - 4, req.end()), (Bytes{7, 2, 8, 2}));

    // A Nak's MRU is kept within 40 to 1500: 0x0240 = 576 passes, 20 becomes 40, and 0x2328 = 9000
    // becomes 1500. A rejected option is left out of the next request. In the last row the parse
    // stops at the zero-length option, so MRU stays in the request.
    struct Row {
        const char* name;
        std::uint8_t code;
        Bytes options;
        Bytes next_starts;  // the next request's options begin so
    } rows[] = {
        {"Nak MRU 576", 3, {1, 4, 0x02, 0x40}, {1, 4, 0x02, 0x40, 2, 6}},
        {"Nak MRU 20 is clamped to 40", 3, {1, 4, 0, 20}, {1, 4, 0, 40, 2, 6}},
        {"Nak MRU 9000 is clamped to 1500", 3, {1, 4, 0x23, 0x28}, {1, 4, 5, 0xDC, 2, 6}},
        {"Reject MAGIC and MRU", 4, {5, 6, 0, 0, 0, 0, 1, 4, 5, 0xDC}, {2, 6, 0, 0, 0, 0, 7, 2, 8, 2}},
        {"Reject with a zero-length option ends the parse", 4, {1, 0, 5, 6}, {1, 4, 5, 0xDC}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Lcp v;
        // A Nak or Reject counts only with the id of the last request. The automaton answers it at
        // once with a new request, which is the one examined below.
        v.owner.Feed(v.lcp, r.code, v.lcp.last_request_id, r.options);
        ASSERT_FALSE(v.owner.sent.empty());
        const Bytes& next = v.owner.sent.back().packet;
        ASSERT_EQ(next[0], 1);
        EXPECT_EQ(Bytes(next.begin() + 4, next.begin() + 4 + static_cast<long>(r.next_starts.size())), r.next_starts);
    }
    Lcp w;
    // A Nak can switch on field compression as well as change a value: bytes 00 00 00 0A become
    // the map 0x0A.
    w.owner.Feed(w.lcp, 3, w.lcp.last_request_id, {7, 2, 8, 2, 2, 6, 0, 0, 0, 0x0A});
    EXPECT_TRUE(w.owner.pfc && w.owner.acfc);
    EXPECT_EQ(w.owner.own_accm, 0x0Au);
    // The id is read again because the Nak above made the automaton send a new request.
    w.owner.Feed(w.lcp, 4, w.lcp.last_request_id, {7, 2, 8, 2});
    EXPECT_FALSE(w.owner.pfc || w.owner.acfc);

    // A Protocol-Reject for a protocol no layer takes: number and information.
    w.owner.sent.clear();
    const std::uint8_t info[] = {0xDE, 0xAD};
    w.lcp.LCP_SEND_PROTOCOL_REJECT(0x0231, info, 2);
    ASSERT_EQ(w.owner.sent.size(), 1u);
    // Code 8 with length 4 + 2 + 2 = 8: the header, the protocol number high byte first, then its
    // information.
    EXPECT_EQ(w.owner.sent[0].packet, (Bytes{8, w.lcp.request_id, 0, 8, 0x02, 0x31, 0xDE, 0xAD}));
}

TEST(Chap, ResponsesMatchHashlib) {
    // Values from python3: hashlib.md5(bytes([id]) + secret + challenge).hexdigest()
    struct Row {
        std::uint8_t id;
        std::string secret;
        Bytes challenge;
        const char* md5;
    } rows[] = {
        {1, "abc", {0, 1, 2, 3}, "d7c2c3535513b011370d549240eb0e1c"},
        {0x42, std::string(200, 'x'), {}, "9dc5f3e56e232f4d3228bab179d8ec63"},
        {0xFF, "", Bytes(16, 9), "79b5b32b6bdc76941c750594fb49489f"},
    };
    // The 200 bytes 0 to 199 complete the second row. Its digest then covers 1 + 200 + 200 = 401
    // bytes and so runs over several 64-byte MD5 blocks, while the first row's 8 bytes fit in one.
    for (std::uint8_t i = 0; i < 200; ++i) rows[1].challenge.push_back(i);
    for (const Row& r : rows) {
        const MD5::Digest d = CHAP_RESPONSE(r.id, ShortString(r.secret), r.challenge);
        std::string hex;
        for (std::uint8_t b : d) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        EXPECT_EQ(hex, r.md5);
    }

    // The Response on the wire: size 16, the value, the user name.
    ClockScope clock;
    FakeOwner owner;
    owner.user_name = ShortString("user");
    owner.password = ShortString("abc");
    TChapFsm chap(&owner);
    chap.OPEN();
    // Sets the state directly to the one in which a challenge is expected, without going through
    // UP.
    chap.FSM_SET_STATE(fsReqSent);
    // The challenge begins with the size of its value, 4, followed by the value; the bytes after
    // it are the peer's name.
    owner.Feed(chap, 1, 1, {4, 0, 1, 2, 3, 'p', 'e', 'e', 'r'});
    ASSERT_EQ(owner.sent.size(), 1u);
    const Bytes& resp = owner.sent[0].packet;
    ASSERT_EQ(resp.size(), 4u + 1 + 16 + 4);
    EXPECT_EQ(resp[0], 2);
    EXPECT_EQ(resp[1], 1);
    EXPECT_EQ(resp[4], 16);
    // The digest covers the id, the password and the 4-byte value. Neither the size byte nor the
    // peer's name goes into it.
    const MD5::Digest want = CHAP_RESPONSE(1, owner.password, Bytes{0, 1, 2, 3});
    EXPECT_EQ(Bytes(resp.begin() + 5, resp.begin() + 21), Bytes(want.begin(), want.end()));
    EXPECT_EQ(std::string(resp.begin() + 21, resp.end()), "user");
    // Answering is not enough to open the layer; that waits for the peer's Success.
    EXPECT_EQ(chap.state, fsAckSent);

    owner.Feed(chap, 3, 1, {'W', 'e', 'l', 'c', 'o', 'm', 'e'});
    EXPECT_EQ(chap.state, fsOpened);
    EXPECT_TRUE(chap.FSM_TEST_EVENT(FSM_EV_UP));

    // A re-challenge of the opened link is answered and leaves it up; its
    // Success is no second "up".
    owner.sent.clear();
    // A new id and a longer value, so the response has to be worked out afresh.
    owner.Feed(chap, 1, 2, {8, 1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].packet[0], 2);
    EXPECT_EQ(chap.state, fsOpened);
    owner.Feed(chap, 3, 2, {});
    EXPECT_FALSE(chap.FSM_TEST_EVENT(FSM_EV_UP | FSM_EV_DOWN));

    // A Response when this side never challenged is refused.
    owner.sent.clear();
    // The digest is the right one for id 1 and this password, so the refusal, code 4, comes from
    // there being no open challenge and not from a mismatch.
    Bytes forged = {16};
    forged.insert(forged.end(), want.begin(), want.end());
    owner.Feed(chap, 2, 1, forged);
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].packet[0], 4);
    EXPECT_EQ(chap.state, fsStopped);

    // A Failure keeps the first failure text.
    owner.failure_text = ShortString();
    owner.Feed(chap, 4, 3, {'n', 'o'});
    EXPECT_EQ(owner.failure_text.str(), "CHAP Login Rejected:no");
}

TEST(Pap, RequestAnswersAndNoPasswordInTheTrace) {
    ClockScope clock;
    FakeOwner owner;
    owner.user_name = ShortString("alice");
    owner.password = ShortString("s3cret");
    TPapFsm pap(&owner);
    trace_lines.clear();
    // The sink and the trace word are global and stay set after the test body, so both are reset
    // at its end.
    LINK_TRACE::SET_SINK(Collect);
    LINK_TRACE::WORD = LINK_TRACE::TRACE_PPP;
    pap.OPEN();
    pap.UP();
    ASSERT_EQ(owner.sent.size(), 1u);
    // Length 17 is 4 for the header, 1 + 5 for the name and 1 + 6 for the password, each led by
    // its own length.
    EXPECT_EQ(owner.sent[0].packet,
              (Bytes{1, 1, 0, 17, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', '3', 'c', 'r', 'e', 't'}));
    // The peer's own request, right and wrong.
    owner.sent.clear();
    owner.Feed(pap, 1, 9, {5, 'a', 'l', 'i', 'c', 'e', 6, 's', '3', 'c', 'r', 'e', 't'});
    // Differs from the request before it in the last character of the password, so a comparison
    // that stopped early would accept it.
    owner.Feed(pap, 1, 10, {5, 'a', 'l', 'i', 'c', 'e', 6, 's', '3', 'c', 'r', 'e', 'X'});
    ASSERT_EQ(owner.sent.size(), 2u);
    // The answer repeats the request's id and carries no message: 2 accepts id 9, 3 refuses id 10.
    EXPECT_EQ(owner.sent[0].packet, (Bytes{2, 9, 0, 4}));
    EXPECT_EQ(owner.sent[1].packet, (Bytes{3, 10, 0, 4}));

    // Id 1 is that of this side's own request, and the text is led by its length.
    owner.Feed(pap, 2, 1, {2, 'h', 'i'});
    EXPECT_EQ(pap.state, fsOpened);
    EXPECT_TRUE(pap.FSM_TEST_EVENT(FSM_EV_UP));
    // A repeated Ack is no second "up", so the owner is not told twice.
    owner.Feed(pap, 2, 1, {0});
    EXPECT_FALSE(pap.FSM_TEST_EVENT(FSM_EV_UP));
    // A refusal counts even after the layer has opened: it brings the layer down and leaves the
    // peer's text.
    owner.Feed(pap, 3, 1, {3, 'b', 'a', 'd'});
    EXPECT_EQ(owner.failure_text.str(), "PAP Login Rejected:bad");
    EXPECT_TRUE(pap.FSM_TEST_EVENT(FSM_EV_DOWN));
    LINK_TRACE::WORD = 0;
    LINK_TRACE::SET_SINK(nullptr);

    bool accepted = false;
    for (const std::string& line : trace_lines) {
        EXPECT_EQ(line.find("73 33 63"), std::string::npos) << line;  // "s3c" in hex
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        // Finding this line shows that tracing was on; without it, the absence of the password
        // would prove nothing.
        accepted = accepted || line == "PAP Login Accepted:hi";
    }
    EXPECT_TRUE(accepted);
}

}  // namespace
