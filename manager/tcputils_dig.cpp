// The DNS query job: one question to one server over UDP (up to 10 tries),
// or a whole zone transfer over TCP, printed as master-file style text.
#include <cstring>
#include <memory>
#include <string>

#include "client/common/hex.h"
#include "client/common/ipdef.h"
#include "client/common/strstuff.h"
#include "client/common/win_sock.h"
#include "manager/dnsmsg.h"
#include "manager/dnstext.h"
#include "manager/tcputils.h"
#include "winsock/winsock.h"

namespace tcputils {

namespace {

namespace ws = wsock32;
using detail::Line;
using detail::Status;
using dns_ops::TDnsMessage;
using dns_ops::TDnsRecord;

constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kQueryCapacity = 1024;  // also the largest UDP reply taken
constexpr int kTries = 10;

// Atomic, so jobs on different threads draw their ids without a lock. The count starts at 0 and
// wraps from 65535 back to 0.
std::atomic<std::uint16_t> query_id{0};

std::string Str(const ShortString& s) { return s.str(); }

// The address of the chosen name server. v6 decides which of the two address fields counts, and
// the other stays zero. address4 is in network byte order, since it goes into s_addr without
// conversion. text is the printable form for the status lines.
struct Server {
    bool v6 = false;
    std::uint32_t address4 = 0;
    std::uint8_t address6[16] = {};
    std::string text;

    // On the UDP socket this sends nothing and only fixes the peer, so plain send and recv can be
    // used afterwards. On the TCP socket it opens the connection. Returns what connect gave, 0 for
    // success.
    int Connect(ws::SOCKET s) const {
        if (v6) {
            ws::sockaddr_in6 a{};
            a.sin6_family = ws::AF_INET6;
            a.sin6_port = ws::htons(kDnsPort);
            std::memcpy(a.sin6_addr.s6_addr, address6, 16);
            return ws::connect(s, reinterpret_cast<const ws::sockaddr*>(&a), sizeof a);
        }
        ws::sockaddr_in a{};
        a.sin_family = ws::AF_INET;
        a.sin_port = ws::htons(kDnsPort);
        a.sin_addr.s_addr = address4;
        return ws::connect(s, reinterpret_cast<const ws::sockaddr*>(&a), sizeof a);
    }
};

// Built on the first call and kept for the life of the program, so the reference may be held.
const dns_ops::TextOut& Output() {
    static const dns_ops::TextOut out = [](std::string_view line) { Line(line); };
    return out;
}

// Prints 16 bytes to a row. With 20 bytes, the loop prints a row at i = 15 and the last call
// prints the remaining 4; for a multiple of 16 that last row is empty.
void Dump(const TDnsMessage& m) {
    std::string row;
    for (std::size_t i = 0; i < m.Length; ++i) {
        row += Str(hex::HEX2(m.Data[i])) + " ";
        if (i % 16 == 15) {
            Line(row);
            row.clear();
        }
    }
    Line(row);
}

// The decoded text comes first, and the hex rows follow only when CheckMessage turns the message
// down.
void PrintReply(TDnsMessage& m, bool full) {
    dns_ops::PrintMessage(Output(), m, full);
    if (!dns_ops::CheckMessage(m)) Dump(m);
}

// Past the questions, to the first answer.
void SkipQuestions(TDnsMessage& m) {
    m.Rewind();
    // The count comes from the message itself and may claim more questions than are there, so a
    // read error also ends the loop.
    for (std::uint32_t n = m.HeaderWord(dns_ops::kHeaderQuestions); n > 0 && !m.ReadError; --n) {
        ShortString name;
        m.ReadName(name);
        // Type and class, one word each, are read only to move past them.
        m.GetWord();
        m.GetWord();
    }
}

// Returns null when the header announces no answers. Otherwise the caller owns the record and must
// give it to FreeRecord.
TDnsRecord* FirstAnswer(TDnsMessage& m) {
    SkipQuestions(m);
    if (m.HeaderWord(dns_ops::kHeaderAnswers) == 0) return nullptr;
    return dns_ops::ReadRecord(m);
}

// True when an answer of the message repeats `first`: the zone's closing
// SOA may come in any answer of any message. `skip_first` passes over the
// answer that is `first` itself.
bool RepeatsFirst(TDnsMessage& m, const TDnsRecord& first, bool skip_first) {
    // Starts again from the top, because FirstAnswer has already moved the read position past the
    // first answer.
    SkipQuestions(m);
    const std::uint32_t count = m.HeaderWord(dns_ops::kHeaderAnswers);
    for (std::uint32_t i = 0; i < count && !m.ReadError; ++i) {
        TDnsRecord* r = dns_ops::ReadRecord(m);
        // The comparison has to come before FreeRecord. A record cut off by a read error does not
        // count as a match.
        const bool same = !(skip_first && i == 0) && !m.ReadError && dns_ops::SameRecord(*r, first);
        dns_ops::FreeRecord(r);
        if (same) return true;
    }
    return false;
}

// All n bytes, or what a call gave when nothing came.
int RecvAll(ws::SOCKET s, std::uint8_t* buffer, int n) {
    // TCP is a byte stream, so one recv may bring only part of what was asked for. Callers compare
    // the result with n: if one of two bytes arrives and the peer then closes, the result is 1.
    int got = 0;
    while (got < n) {
        const int r = ws::recv(s, reinterpret_cast<char*>(buffer + got), n - got, 0);
        if (r <= 0) return got > 0 ? got : r;
        got += r;
    }
    return got;
}

// Writes the header and the single question into m, and hands back the type actually asked for,
// which DigJob uses to choose between UDP and TCP.
bool BuildQuery(const TUtilJob& job, TDnsMessage& m, std::uint16_t& type) {
    const std::uint16_t id = query_id.fetch_add(1);
    m.SetHeaderWord(dns_ops::kHeaderId, id);
    m.SetHeaderWord(dns_ops::kHeaderFlags, 0x0100);  // recursion desired
    m.SetHeaderWord(dns_ops::kHeaderQuestions, 1);
    m.SetHeaderWord(dns_ops::kHeaderAnswers, 0);
    m.SetHeaderWord(dns_ops::kHeaderAuthority, 0);
    m.SetHeaderWord(dns_ops::kHeaderAdditional, 0);
    m.Clear();
    type = QueryType(job.ResourceType);
    const ShortString& host = job.Host;
    // A first character from 1 to 9 makes this a reverse lookup. The four bytes are written last
    // to first, so an address lying in memory as 192, 0, 2, 7 becomes 7.2.0.192.IN-ADDR.ARPA.
    if (!host.empty() && host.at(1) >= '1' && host.at(1) <= '9') {
        const std::uint32_t a = ipdef::STR_IP(host);
        std::uint8_t b[4];
        std::memcpy(b, &a, 4);
        m.WriteName(ShortString(std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
                                std::to_string(b[0]) + ".IN-ADDR.ARPA"));
        // Replaces the type the job asked for, so such a host goes through Query even when the job
        // wanted a zone transfer.
        type = dns_ops::kTypePTR;
    } else {
        m.WriteName(host);
    }
    m.PutWord(type);
    m.PutWord(dns_ops::kClassIN);
    return !m.WriteError;
}

// The reply is received into the buffer that held the query, so m describes the reply once n is
// above zero.
void Query(const TUtilJob& job, TDnsMessage& m, const Server& server) {
    ws::SOCKET s = ws::socket(server.v6 ? ws::AF_INET6 : ws::AF_INET, ws::SOCK_DGRAM, 0);
    if (server.Connect(s) != 0) Line("connect failed");
    int n = 0;
    const std::uint16_t query_length = m.Length;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        Status(job, ShortString("sending request to " + server.text + " attempt " + std::to_string(attempt)));
        ws::send(s, reinterpret_cast<const char*>(m.Data), query_length, 0);
        // Built anew for each try, because select overwrites the set with its result.
        ws::fd_set readable;
        (win_sock::FD_ZERO)(readable);
        (win_sock::FD_SET)(readable, s);
        // Two seconds for each try, so a silent server takes about 20 seconds over all ten.
        const ws::timeval wait{2, 0};
        if (ws::select(1, &readable, nullptr, nullptr, &wait) > 0) {
            n = ws::recv(s, reinterpret_cast<char*>(m.Data), kQueryCapacity, 0);
        }
        // An error from recv leaves n negative, which counts as no reply, and the next try
        // follows.
        if (n > 0 || UTIL_JOB_CANCEL.load()) break;
    }
    if (n > 0) {
        m.Length = static_cast<std::uint16_t>(n);
        PrintReply(m, true);
    } else {
        Line("Timed out");
    }
    ws::closesocket(s);
}

// Sends one request and reads length-prefixed messages until the first record turns up again, a
// read brings nothing, the server reports an error or the job is cancelled.
void Transfer(const TUtilJob& job, TDnsMessage& m, const Server& server) {
    ws::SOCKET s = ws::socket(server.v6 ? ws::AF_INET6 : ws::AF_INET, ws::SOCK_STREAM, 0);
    Status(job, ShortString("contacting " + server.text));
    server.Connect(s);  // a failed connection shows in the reads below
    Status(job, ShortString("sending request to " + server.text));
    // DNS over TCP puts the message length in front, high byte first: 300 goes out as 1, 44.
    const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(m.Length >> 8), static_cast<std::uint8_t>(m.Length)};
    ws::send(s, reinterpret_cast<const char*>(prefix), 2, 0);
    ws::send(s, reinterpret_cast<const char*>(m.Data), m.Length, 0);

    // Goes up once for each message that has a first answer, not for each record in it.
    int records = 0;
    bool finished = false;
    // Kept across messages as the mark to compare with, and freed after the loop.
    TDnsRecord* first = nullptr;
    for (;;) {
        Status(job, ShortString("receiving reply from " + server.text + " " + std::to_string(records) + " records"));
        std::uint8_t size[2];
        const int n = RecvAll(s, size, 2);
        int got = 0;
        bool rcode_ok = true;
        if (n == 2) {
            const int length = size[0] << 8 | size[1];
            // A short message must not show the header of the one before.
            std::memset(m.Data, 0, dns_ops::kHeaderSize);
            got = RecvAll(s, m.Data, length);
            if (got == length) {
                m.Length = static_cast<std::uint16_t>(got);
                TDnsRecord* rec = FirstAnswer(m);
                if (rec != nullptr) {
                    ++records;
                    if (first == nullptr) {
                        first = rec;
                        // This message holds the first record itself, so that one is skipped. A
                        // small zone sent as SOA, A, SOA is therefore finished after one message.
                        finished = RepeatsFirst(m, *first, true);
                    } else {
                        finished = RepeatsFirst(m, *first, false);
                        // Later messages need their first answer only for the count, so it is
                        // freed at once.
                        dns_ops::FreeRecord(rec);
                    }
                }
                PrintReply(m, records == 1 || finished);
                // The low four bits of the flags are the response code, and anything but 0 ends
                // the transfer after the message has been printed.
                rcode_ok = (m.HeaderWord(dns_ops::kHeaderFlags) & 0x000F) == 0;
            }
        }
        if (n <= 0 || got <= 0 || finished || !rcode_ok || UTIL_JOB_CANCEL.load()) break;
    }
    dns_ops::FreeRecord(first);
    ws::closesocket(s);
}

}  // namespace

// Finds the server, builds the query and runs it over UDP or TCP. Once BeginJob has succeeded,
// each way out goes through EndJob.
void DigJob(TUtilJob& job) {
    if (!detail::BeginJob(job)) return;
    // Winsock 1.1 allows one blocking call at a time in a thread, so the job ends here if one is
    // already under way.
    if (ws::WSAIsBlocking()) {
        detail::EndJob(job);
        return;
    }
    Server server;
    const ShortString text = strstuff::TRIMALL(job.DnsServer);
    if (LookupHost(text, job.StatusProc, server.address4)) {
        server.text = Str(ipdef::IP_STR(server.address4));
    } else if (!UTIL_JOB_CANCEL.load() && LookupHost6(text, job.StatusProc, server.address6)) {
        server.v6 = true;
        server.text = Str(ipdef::IP_STR_V6(server.address6));
    } else {
        Line("Bad DNS Host.");
        detail::EndJob(job);
        return;
    }
    Line("server = " + server.text);
    if (!detail::EnterRunning(job)) {
        detail::EndJob(job);
        return;
    }
    auto message = std::make_unique<TDnsMessage>(kQueryCapacity);
    // Winsock calls the hook while a blocking call waits. It is set before Query or Transfer
    // touches a socket and removed after both are done.
    ws::WSASetBlockingHook(&BlockingHook);
    std::uint16_t type = 0;
    if (!BuildQuery(job, *message, type)) {
        // Nothing goes out for a name that cannot be written.
        Line(";; bad query name \"" + Str(job.Host) + "\"");
    } else if (type == dns_ops::kTypeAXFR) {
        Transfer(job, *message, server);
    } else {
        Query(job, *message, server);
    }
    message->Done();
    message.reset();
    Status(job, "");
    ws::WSAUnhookBlockingHook();
    detail::EndJob(job);
}

}  // namespace tcputils
