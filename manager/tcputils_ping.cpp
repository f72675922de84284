// Ping and trace route over the stack's raw ICMP and ICMPv6 sockets, which
// deliver and take the ICMP message without its IP header.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "client/common/hex.h"
#include "client/common/ipdef.h"
#include "client/common/msclock.h"
#include "client/common/strstuff.h"
#include "client/common/win_sock.h"
#include "manager/tcputils.h"
#include "winsock/winsock.h"

namespace tcputils {

namespace {

namespace ws = wsock32;
using detail::Line;
using detail::Status;
using detail::Text;
using strstuff::ISTR;
using strstuff::LJUSTIFY;
using strstuff::RJUSTIFY;

constexpr int kSetTtl = 0x1100;  // the stack's option for the time to live / hop limit
// Hop 1 goes to this port and each later hop to the next one up.
constexpr std::uint16_t kFirstTracePort = 33434;

std::string Str(const ShortString& s) { return s.str(); }
std::string Num(std::int64_t v) { return std::to_string(v); }

// Reads a field sent high byte first, such as the sequence number.
std::uint16_t Big16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Reads two bytes in the machine's own order, for fields that were stored with memcpy. Bytes 12 34
// hex give 1234 from Big16, but 3412 here on a little-endian machine.
std::uint16_t Memory16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The target and the local address of one family.
struct Endpoint {
    bool v6 = false;
    std::uint32_t address4 = 0;
    std::uint8_t address6[16] = {};

    std::string Text() const { return v6 ? Str(ipdef::IP_STR_V6(address6)) : Str(ipdef::IP_STR(address4)); }
    int Family() const { return v6 ? ws::AF_INET6 : ws::AF_INET; }
    int Protocol() const { return v6 ? ws::IPPROTO_ICMPV6 : ws::IPPROTO_ICMP; }
};

// A socket address of the endpoint's family; port in host order.
struct SockAddr {
    // One storage for both families, so recvfrom can be offered the size of the whole union
    // whichever family the socket has.
    union {
        ws::sockaddr_in v4;
        ws::sockaddr_in6 v6;
        ws::sockaddr any;
    } u{};
    int length = 0;

    SockAddr() = default;
    // length is the size of the family's own structure, as the socket calls expect. Only the port
    // is converted; address4 is already in network order.
    SockAddr(const Endpoint& e, std::uint16_t port) {
        if (e.v6) {
            u.v6.sin6_family = ws::AF_INET6;
            u.v6.sin6_port = ws::htons(port);
            std::memcpy(u.v6.sin6_addr.s6_addr, e.address6, 16);
            length = sizeof u.v6;
        } else {
            u.v4.sin_family = ws::AF_INET;
            u.v4.sin_port = ws::htons(port);
            u.v4.sin_addr.s_addr = e.address4;
            length = sizeof u.v4;
        }
    }
    const ws::sockaddr* get() const { return &u.any; }
    ws::sockaddr* get() { return &u.any; }
};

// Looks the job's host up, first as IPv4, then as IPv6.
bool Resolve(const TUtilJob& job, Endpoint& target) {
    // False means that neither lookup found the host, or that the job was cancelled between the
    // two.
    if (LookupHost(job.Host, job.StatusProc, target.address4)) {
        target.v6 = false;
        return true;
    }
    if (UTIL_JOB_CANCEL.load()) return false;
    if (LookupHost6(job.Host, job.StatusProc, target.address6)) {
        target.v6 = true;
        return true;
    }
    return false;
}

// A raw socket of the family bound to the unspecified address, non-blocking.
ws::SOCKET OpenAnswerSocket(const Endpoint& target) {
    // INVALID_SOCKET stands for any failure, and a socket that could not be bound is closed here.
    // A good one belongs to the caller.
    ws::SOCKET s = ws::socket(target.Family(), ws::SOCK_RAW, target.Protocol());
    if (s == ws::INVALID_SOCKET) return s;
    Endpoint any;
    any.v6 = target.v6;
    const SockAddr local(any, 0);
    if (ws::bind(s, local.get(), local.length) != 0) {
        ws::closesocket(s);
        return ws::INVALID_SOCKET;
    }
    ws::u_long on = 1;
    // The receive loops poll this socket. A blocking recvfrom would keep them from noticing a
    // passed deadline or a stopped job.
    ws::ioctlsocket(s, static_cast<long>(ws::FIONBIO), &on);
    return s;
}

// The sender of a received datagram.
Endpoint Sender(const SockAddr& from, bool v6) {
    // The caller names the family, which must be that of the socket the datagram came from,
    // because it decides which union member is read.
    Endpoint e;
    e.v6 = v6;
    if (v6) {
        std::memcpy(e.address6, from.u.v6.sin6_addr.s6_addr, 16);
    } else {
        e.address4 = from.u.v4.sin_addr.s_addr;
    }
    return e;
}

// The ICMPv6 checksum: the message (an odd length padded with a zero byte),
// then the length and next-header block, then both addresses, each added to
// the sum before.
std::uint16_t Checksum6(const std::uint8_t* message, std::size_t length, const std::uint8_t (&a)[16],
                        const std::uint8_t (&b)[16]) {
    // 58 is the next-header number of ICMPv6. A message of 40 bytes gives the block 0, 58, 0, 40.
    const std::uint8_t block[4] = {0, 58, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::uint16_t c = ipdef::CALC_CHECKSUM(0, message, length);
    // The result of each call is complemented, so ~c restores the running sum before the next
    // piece is added. Addition does not depend on order, so it makes no difference which address
    // is the source and which the destination.
    c = ipdef::CALC_CHECKSUM(static_cast<std::uint16_t>(~c), block, 4);
    c = ipdef::CALC_CHECKSUM(static_cast<std::uint16_t>(~c), a, 16);
    return ipdef::CALC_CHECKSUM(static_cast<std::uint16_t>(~c), b, 16);
}

// One ping run and its figures. Run sends echoes and hands what arrives to Reply or Reply6, which
// update the counters; Summary prints them afterwards. There is no lock on the members, so one
// thread must do all this, and other threads can stop it through job_.State.
class Ping {
public:
    Ping(TUtilJob& job, const Endpoint& target, const Endpoint& local)
        : job_(job), target_(target), local_(local), buffer_(new std::uint8_t[kIcmpBuffer]) {}

    // Expects a non-blocking socket. Sends one echo per interval and spends the rest of the
    // interval polling, until the job leaves the running state. A reply that comes after its own
    // interval is still taken in a later one.
    void Run(ws::SOCKET s) {
        const std::int32_t size = PingDataSize(job_.DataSize);
        const std::int32_t interval = PingInterval(job_.Interval);
        // Must hold the 8 header bytes plus size data bytes, as SendEcho fills that many.
        std::uint8_t echo[kIcmpBuffer] = {};
        rate_start_ = msclock::MSECS();
        while (job_.State.load() == kJobRunning) {
            SendEcho(s, echo, size);
            const std::uint32_t deadline = msclock::FUTURE(static_cast<std::uint32_t>(interval));
            while (!msclock::ELAPSED(deadline) && job_.State.load() == kJobRunning) {
                PumpMessages();
                SockAddr from;
                // Set again on each pass, because recvfrom overwrites the length it is given.
                from.length = sizeof from.u;
                int fromlen = from.length;
                const int n = ws::recvfrom(s, reinterpret_cast<char*>(buffer_.get()), static_cast<int>(kIcmpBuffer), 0,
                                           from.get(), &fromlen);
                if (n > 0) {
                    if (target_.v6) {
                        Reply6(static_cast<std::size_t>(n), Sender(from, true));
                    } else {
                        Reply(static_cast<std::size_t>(n), Sender(from, false));
                    }
                } else if (n < 0) {
                    const int error = ws::WSAGetLastError();
                    // WSAEWOULDBLOCK only means that nothing is waiting, the usual case for a
                    // polled socket, so it is not reported.
                    if (error != ws::WSAEWOULDBLOCK) Line("recv returned " + Num(error));
                }
                // Called whether or not something arrived, so the rate also falls while replies
                // stay away.
                UpdateRate();
            }
            ++sequence_;
        }
    }

    void Summary() const {
        Line("");
        Line("Ping to " + Str(job_.Host) + " (" + target_.Text() + ") completed.");
        Line("Sent = " + Num(sent_) + ", received = " + Num(received_) + " packet loss = " +
             Str(LossPercent(sent_, received_)) + "%");
        // Without a reply the average would divide by zero and min_ would still hold its starting
        // value. The average is a whole number: 25 ms over 2 replies prints as 12.
        if (received_ > 0) {
            Line("Statistics: min rtt = " + Num(min_) + " max rtt = " + Num(max_) +
                 " avg rtt = " + Num(total_ / received_));
        }
    }

private:
    // Builds the request in echo and sends it. The send time travels in the packet itself, so no
    // table of outstanding requests is needed.
    void SendEcho(ws::SOCKET s, std::uint8_t* echo, std::int32_t size) {
        const std::size_t n = static_cast<std::size_t>(size);
        // The checksum field has to be zero while the sum is taken, so the whole message is
        // cleared each time.
        std::memset(echo, 0, n + 8);
        // Echo request is type 128 in ICMPv6 and type 8 in ICMP.
        echo[0] = target_.v6 ? 128 : 8;
        echo[1] = 0;
        // The identifier carries the low 16 bits of the millisecond clock. The target returns it
        // unchanged, and RoundTrip subtracts it from the clock.
        const std::uint16_t ident = static_cast<std::uint16_t>(msclock::MSECS());
        std::memcpy(echo + 4, &ident, 2);  // host order, read back as it went
        echo[6] = static_cast<std::uint8_t>(sequence_ >> 8);
        echo[7] = static_cast<std::uint8_t>(sequence_);
        std::memset(echo + 8, 'U', n);
        // An odd length is summed with a zero byte after the data.
        const std::uint16_t sum = target_.v6 ? Checksum6(echo, n + 8, target_.address6, local_.address6)
                                             : ipdef::CALC_CHECKSUM(0, echo, n + 8);
        std::memcpy(echo + 2, &sum, 2);
        const SockAddr to(target_, 0);
        if (ws::sendto(s, reinterpret_cast<const char*>(echo), static_cast<int>(n + 8), 0, to.get(), to.length) < 0) {
            Line((target_.v6 ? "ICMP6 transmit error, result = " : "ICMP transmit error, result = ") +
                 Num(ws::WSAGetLastError()));
        }
        // Counted even when sendto failed, so a local send error shows up as packet loss.
        ++sent_;
    }

    // Works in 16 bits, so a clock wrap between sending and receiving does no harm: sent at 65500
    // and received at 20 gives 56 ms. Times of 65536 ms and more cannot be told from shorter ones.
    // Call it once per reply, as it also updates the statistics, and only after checking that 8
    // bytes arrived.
    std::uint32_t RoundTrip() {
        const std::uint16_t ident = Memory16(buffer_.get() + 4);
        const std::uint32_t rtt = static_cast<std::uint16_t>(static_cast<std::uint16_t>(msclock::MSECS()) - ident);
        if (rtt < min_) min_ = rtt;
        if (rtt > max_) max_ = rtt;
        total_ += rtt;
        return rtt;
    }

    // Handles one ICMP message in buffer_. Short messages and types other than echo reply are
    // printed and leave the statistics alone.
    void Reply(std::size_t length, const Endpoint& from) {
        std::uint8_t* b = buffer_.get();
        // The fields read below reach up to byte 7.
        if (length < 8) {
            Line("ICMP " + Str(ipdef::IP_STR1(from.address4)) + " short message of " + Num(length) + " bytes");
            return;
        }
        const std::uint16_t seq = Big16(b + 6);
        // Type 0 is the echo reply. Others, such as time exceeded, are shown with their raw
        // fields.
        if (b[0] != 0) {
            Line("ICMP " + Str(ipdef::IP_STR1(from.address4)) + Str(ipdef::IP_STR1(local_.address4)) + " " + Num(b[0]) +
                 " " + Num(b[1]) + " " + Str(hex::HEX4(Memory16(b + 2))) + " " + Num(Big16(b + 4)) + " " + Num(seq) +
                 " " + Num(ipdef::CALC_CHECKSUM(0, b, length)));
            return;
        }
        const std::uint32_t rtt = RoundTrip();
        // Adds the 20 bytes of a plain IPv4 header, which the socket does not deliver, so the rate
        // covers the whole packet.
        bytes_ += static_cast<double>(length) + 20;
        ShortString rate;
        RateText(rate, rate_);
        Status(job_, ShortString(Num(length) + " bytes from " + Str(ipdef::IP_STR1(from.address4)) + "id = " + Num(seq) +
                                 " rtt = " + Num(rtt) + "ms " + Str(rate)));
        // Replies in order appear only in the status. If 3 is expected and 5 arrives, a line is
        // printed and 6 is expected next.
        if (seq != expected_) {
            Line(Str(ipdef::IP_STR1(from.address4)) + "id = " + Str(RJUSTIFY(ISTR(seq), 5)) + " rtt = " +
                 Str(RJUSTIFY(ISTR(static_cast<std::int32_t>(rtt)), 10)) + "ms");
        }
        // Summing a message together with its own checksum gives 0 when it arrived intact.
        const std::uint16_t computed = ipdef::CALC_CHECKSUM(0, b, length);
        if (computed != 0) {
            const std::uint16_t field = Memory16(b + 2);
            Line("ICMP check sum error = " + Str(hex::HEX4(computed)) + " " + Str(hex::HEX4(field)));
            Line("second check = " + Str(hex::HEX4(ipdef::CALC_CHECKSUM(0, b, length))));
            // Clearing the field shows what the sender should have put there. This changes the
            // buffer, so the received value was saved first.
            b[2] = b[3] = 0;
            Line("correct checksum  = " + Str(hex::HEX4(ipdef::CALC_CHECKSUM(0, b, length))));
        }
        // The cast makes 65535 be followed by 0, in step with the wrap of sequence_.
        expected_ = static_cast<std::uint16_t>(seq + 1);
        ++received_;
    }

    // Reads the header up to byte 7, so the caller must have checked the length.
    std::string Unexpected6(std::size_t length, const Endpoint& from) const {
        const std::uint8_t* b = buffer_.get();
        return "ICMP6 " + Num(length) + " " + Str(ipdef::IP_STR_V6(from.address6)) + "->" +
               Str(ipdef::IP_STR_V6(local_.address6)) + " " + Num(b[0]) + " " + Num(b[1]) + " " +
               Str(hex::HEX4(Memory16(b + 2))) + " " + Num(Big16(b + 4)) + " " + Num(Big16(b + 6));
    }

    // The ICMPv6 counterpart of Reply. It leaves bytes_ alone, and its status text carries no
    // rate.
    void Reply6(std::size_t length, const Endpoint& from) {
        std::uint8_t* b = buffer_.get();
        if (length < 8) {
            Line("ICMP6 " + Num(length) + " " + Str(ipdef::IP_STR_V6(from.address6)) + " short message");
            return;
        }
        // 129 is the ICMPv6 echo reply. The raw socket can also bring other ICMPv6 messages, and
        // these are printed without being counted.
        if (b[0] != 129) {
            Line(Unexpected6(length, from));
            return;
        }
        const std::uint16_t seq = Big16(b + 6);
        const std::uint32_t rtt = RoundTrip();
        Status(job_, ShortString(Num(length) + " bytes from " + Str(ipdef::IP_STR_V6(from.address6)) + " id = " +
                                 Num(seq) + " rtt = " + Num(rtt) + "ms"));
        if (seq != expected_) {
            Line(Str(ipdef::IP_STR_V6(from.address6)) + "id = " + Str(RJUSTIFY(ISTR(seq), 5)) + " rtt = " +
                 Str(RJUSTIFY(ISTR(static_cast<std::int32_t>(rtt)), 10)) + "ms");
        }
        // The ICMPv6 checksum also covers the addresses, so the sender's and the local one are
        // needed to check it.
        const std::uint16_t computed = Checksum6(b, length, from.address6, local_.address6);
        if (computed != 0) {
            Line("ICMP6 check sum error = " + Str(hex::HEX4(computed)) + " " + Str(hex::HEX4(Memory16(b + 2))));
            // Printed before the checksum field is cleared, so that the line shows the value
            // received.
            Line(Unexpected6(length, from));
            b[2] = b[3] = 0;
            Line("correct checksum  = " + Str(hex::HEX4(Checksum6(b, length, from.address6, local_.address6))));
            Line("size = " + Num(length));
            std::string head;
            for (std::size_t i = 0; i < 8; ++i) head += Str(hex::HEX2(b[i])) + " ";
            Line(head);
            std::string row;
            // Rows of 16 data bytes, each starting with its offset from the end of the header. A
            // message of 48 bytes has 40 data bytes: full rows at 0000 and 0010, then 8 bytes at
            // 0020, which the check after the loop prints.
            for (std::size_t i = 8; i < length; ++i) {
                const std::size_t offset = i - 8;
                if (offset % 16 == 0) row = Str(hex::HEX4(static_cast<std::uint32_t>(offset))) + ":";
                row += Str(hex::HEX2(b[i])) + " ";
                if (offset % 16 == 15) Line(row);
            }
            if ((length - 8) % 16 != 0) Line(row);
        }
        expected_ = static_cast<std::uint16_t>(seq + 1);
        ++received_;
    }

    // Folds the bytes of the last second or so into a smoothed rate in bits per second.
    void UpdateRate() {
        const std::uint32_t elapsed = msclock::MSECS() - rate_start_;
        if (elapsed < 1000) return;
        // Four parts old rate and one part new. With 1000 bytes in each 1000 ms the new part is
        // 8000, so the rate climbs from 0 to 1600, then to 2880, and on towards 8000.
        rate_ = (rate_ * 4.0 + bytes_ * 8000.0 / elapsed) * 0.2;
        // Moves on by exactly one second instead of to the present, so time beyond the second is
        // carried over: after 1010 ms, the next period has already used 10.
        rate_start_ += 1000;
        bytes_ = 0;
    }

    // Held by reference, so the job must outlive this object.
    TUtilJob& job_;
    Endpoint target_;
    Endpoint local_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint16_t sequence_ = 0;
    // The sequence number the next reply should carry, one above the last reply taken.
    std::uint16_t expected_ = 0;
    std::int64_t sent_ = 0;
    std::int64_t received_ = 0;
    // Larger than any 16-bit round trip, so the first reply replaces it.
    std::uint32_t min_ = 2147483647;
    std::uint32_t max_ = 0;
    std::int64_t total_ = 0;
    // Bytes received since the rate was last worked out.
    double bytes_ = 0;
    double rate_ = 0;
    std::uint32_t rate_start_ = 0;
};

// The local address the stack would use toward the target.
bool LocalAddress(const TUtilJob& job, const Endpoint& target, Endpoint& local) {
    // Connecting a raw socket sends nothing. It makes the stack pick a route and with it a source
    // address, which getsockname then reads, so this socket is needed only briefly.
    ws::SOCKET s = ws::socket(target.Family(), ws::SOCK_RAW, target.Protocol());
    if (s == ws::INVALID_SOCKET) return false;
    const SockAddr to(target, 0);
    if (ws::connect(s, to.get(), to.length) != 0) {
        Status(job, ShortString("unable to connect to " + target.Text()));
        ws::closesocket(s);
        return false;
    }
    SockAddr name;
    int length = target.v6 ? static_cast<int>(sizeof name.u.v6) : static_cast<int>(sizeof name.u.v4);
    const bool ok = ws::getsockname(s, name.get(), &length) == 0;
    ws::closesocket(s);
    if (!ok) return true;  // the checksum then lacks the local address only
    local = Sender(name, target.v6);
    return true;
}

struct TraceCode {
    std::uint8_t code;
    const char* text;
};
// Codes of the ICMP destination unreachable message, type 3. kTrace6 holds those of its ICMPv6
// counterpart, type 1, where the same numbers mean other things: port unreachable is 3 here and 4
// there.
constexpr TraceCode kTrace4[] = {{0, " - Network unreachable"},  {1, " - Host unreachable"},
                                 {2, " - Protocol unreachable"}, {3, " - Port unreachable"},
                                 {4, " - Fragmentation needed"}, {5, " - Route failed"}};
constexpr TraceCode kTrace6[] = {{0, " - Unreachable  - no route"},
                                 {1, " - Unreachable - admin"},
                                 {2, " - Unreachable - not Neighbor"},
                                 {3, " - Address unreachable"},
                                 {4, " - Port unreachable"}};

// Gives the text added to the closing line. It is empty for a code that is not in the table and
// for other types, such as a time exceeded sent by the target itself.
std::string TraceEnding(bool v6, std::uint8_t type, std::uint8_t code) {
    if (type != (v6 ? 1 : 3)) return "";
    for (const TraceCode& c : v6 ? std::span<const TraceCode>(kTrace6) : std::span<const TraceCode>(kTrace4))
        if (c.code == code) return c.text;
    return "";
}

// Both must be of the same family, as only a.v6 is looked at.
bool SameAddress(const Endpoint& a, const Endpoint& b) {
    return a.v6 ? std::memcmp(a.address6, b.address6, 16) == 0 : a.address4 == b.address4;
}

}  // namespace

// Resolves the host, finds the local address, opens the socket and lets Ping work until the job is
// stopped. Each failure after BeginJob still goes through EndJob.
void PingJob(TUtilJob& job) {
    if (!detail::BeginJob(job)) return;
    if (!detail::EnterRunning(job)) {
        detail::EndJob(job);
        return;
    }
    Endpoint target;
    if (!Resolve(job, target)) {
        detail::EndJob(job);
        return;
    }
    Status(job, ShortString("Trying " + target.Text() + "..."));
    // Stays all zero apart from the family if the stack does not give its address; the ping goes
    // ahead all the same.
    Endpoint local;
    local.v6 = target.v6;
    if (!LocalAddress(job, target, local)) {
        detail::EndJob(job);
        return;
    }
    ws::SOCKET s = OpenAnswerSocket(target);
    if (s == ws::INVALID_SOCKET) {
        Status(job, "unable to bind");
        detail::EndJob(job);
        return;
    }
    {
        // The block ends the life of ping, with its buffer and its reference to the job, before
        // EndJob is called.
        Ping ping(job, target, local);
        ping.Run(s);
        ws::closesocket(s);
        ping.Summary();
    }
    detail::EndJob(job);
}

// Sends one UDP probe per hop with a rising time to live. A router where it runs out answers with
// time exceeded, and the target usually answers port unreachable; both arrive on the separate raw
// socket.
void TraceRouteJob(TUtilJob& job) {
    if (!detail::BeginJob(job)) return;
    Endpoint target;
    if (!Resolve(job, target)) {
        detail::EndJob(job);
        return;
    }
    Status(job, ShortString("Trying " + target.Text() + "..."));
    ws::SOCKET answers = OpenAnswerSocket(target);
    if (answers == ws::INVALID_SOCKET) {
        Status(job, "unable to bind socket");
        detail::EndJob(job);
        return;
    }
    if (!detail::EnterRunning(job)) {
        // The raw socket is already open at this point, so this way out has to close it too.
        ws::closesocket(answers);
        detail::EndJob(job);
        return;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kIcmpBuffer]);
    bool finished = false;
    // Type and code of the latest answer, kept beyond the loop for the closing line.
    std::uint8_t last_type = 0, last_code = 0;
    for (std::int32_t hop = 1; hop <= job.Hops && !finished && job.State.load() == kJobRunning; ++hop) {
        Text(Str(RJUSTIFY(ISTR(hop), 2)) + ". ");
        ws::SOCKET probe = ws::socket(target.Family(), ws::SOCK_DGRAM, 0);
        // Hop 1 uses port 33434 and hop 30 uses 33463. High ports like these seldom have a
        // listener, which is what draws the port unreachable from the target.
        const SockAddr to(target, static_cast<std::uint16_t>(kFirstTracePort + hop - 1));
        ws::connect(probe, to.get(), to.length);
        const std::uint32_t start = msclock::MSECS();
        // WaitTime is in seconds, so 3 gives 3000 ms. A negative value is taken as 0, which would
        // otherwise turn into a huge unsigned wait.
        const std::uint32_t deadline = msclock::FUTURE(static_cast<std::uint32_t>(std::max(job.WaitTime, 0)) * 1000u);
        const std::int32_t ttl = hop;
        // Must be set before the send, as it governs how far this probe gets.
        ws::setsockopt(probe, ws::SOL_SOCKET, kSetTtl, reinterpret_cast<const char*>(&ttl), 4);
        const char byte = static_cast<char>(0xFF);
        ws::send(probe, &byte, 1, 0);
        bool answered = false;
        // The first ICMP error of a counting type ends the hop; anything else
        // that reaches the raw socket (an echo reply, say) is passed over.
        while (!answered && !msclock::ELAPSED(deadline) && job.State.load() == kJobRunning) {
            PumpMessages();
            SockAddr from;
            int fromlen = sizeof from.u;
            const int n = ws::recvfrom(answers, reinterpret_cast<char*>(buffer.get()), static_cast<int>(kIcmpBuffer), 0,
                                       from.get(), &fromlen);
            // Covers the error result of an empty non-blocking socket as well as messages too
            // short to hold both type and code.
            if (n < 2) continue;
            const std::uint8_t type = buffer[0];
            // Destination unreachable and time exceeded are types 1 and 3 in ICMPv6, 3 and 11 in
            // ICMP.
            const bool counts = target.v6 ? (type == 1 || type == 3) : (type == 3 || type == 11);
            if (!counts) continue;
            answered = true;
            // Taken before the reverse lookup, whose own duration must not count as travel time.
            const std::uint32_t elapsed = msclock::MSECS() - start;
            const Endpoint responder = Sender(from, target.v6);
            ShortString name;
            if (target.v6) {
                ReverseLookup6(responder.address6, name);
            } else {
                ReverseLookup(responder.address4, name);
            }
            const std::string address = target.v6 ? Str(ipdef::IP_STR_V6(responder.address6))
                                                  : Str(ipdef::IP_STR1(responder.address4));
            Text(address + " " + Str(LJUSTIFY(name, 30)) + "(" + Num(elapsed) + " ms) ");
            last_type = type;
            last_code = buffer[1];
            // An unreachable message ends the trace whoever sent it, since probes with a higher
            // limit would get no further. Any other counted answer ends it only when it comes from
            // the target.
            if (type == (target.v6 ? 1 : 3) || SameAddress(responder, target)) finished = true;
        }
        // The hop ran out of time or the job was stopped. After a timeout, the trace goes on with
        // the next hop.
        if (!answered) Text("*** ");
        ws::closesocket(probe);
        Line("");
    }
    // finished stays false when the hops are used up or the job is stopped, and both end in the
    // same closing word.
    if (finished) {
        Line("");
        Line("Trace route finished" + TraceEnding(target.v6, last_type, last_code));
    } else {
        Line("aborted.");
    }
    ws::closesocket(answers);
    detail::EndJob(job);
}

}  // namespace tcputils
