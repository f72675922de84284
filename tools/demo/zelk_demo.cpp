// The demo client: reads the stack's banner back from the trace ring and
// shows a few requests, then follows the trace for a bounded time. Its usage
// (zelk_demo --help) and the request numbers it uses are in kUsage and
// kRequests below.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "winsock/device.h"
#include "winsock/winsock.h"

namespace {

constexpr const char* kUsage =
    "usage: zelk_demo [SECONDS]                  banner, a few requests, then the trace for SECONDS (20)\n"
    "       zelk_demo --tap NAME ADDRESS MASK    adds the TAP device NAME as an Ethernet interface (kind 1)\n"
    "                                            with that IPv4 address, traces ARP, IP and TCP\n"
    "       zelk_demo --trace                    prints what the trace ring holds\n"
    "       zelk_demo --tcp ADDRESS PORT LINE    connects through the stack, sends LINE, ends its sending\n"
    "                                            side and prints the answer read to the end\n"
    "       zelk_demo --udp ADDRESS PORT LINE    sends LINE in a datagram and prints the answer\n"
    "       zelk_demo --autoconf NAME PREFIX     turns on IPv6 autoconfiguration of the interface NAME and\n"
    "                                            prints the address the stack forms from a router's /64\n"
    "                                            PREFIX (four groups, like 2001:db8:1:0)\n"
    "The daemon is found under $QUENLO_ROOT (default /run/quenlo). Administrative and trace requests\n"
    "(1005, 1016, 1046, 2000, 2002, 2003) are for root and the administration group.\n";

// What each request number the demo uses does (--help lists them).
struct RequestInfo {
    std::uint32_t number;
    const char* what;
};
// This table only feeds the help text; nothing dispatches through it, so a request added to the
// demo needs its row added by hand.
constexpr RequestInfo kRequests[] = {
    {0, "an unserved number: answered with result 0"},
    {1004, "the next automatic port the stack would give"},
    {1005, "sets an interface's IPv4 address, mask and MTU"},
    {1008, "reads an adapter's MAC address"},
    {1011, "reads the value of a shared slot"},
    {1013, "reads the shared text"},
    {1014, "writes the shared text"},
    {1015, "counts the processes that hold the device open"},
    {1016, "adds an interface (kind 1: an Ethernet adapter on a TAP device)"},
    {1018, "reads an interface's kind and name"},
    {1020, "increments the shared counter"},
    {1032, "reads an interface's IPv6 address, prefix length and gateway"},
    {1034, "waits for the oldest notification, with a time-out"},
    {1046, "turns IPv6 autoconfiguration of an interface on or off"},
    {2000, "sets the trace switches"},
    {2001, "reads the trace switches"},
    {2002, "reads from the trace ring"},
    {2003, "writes a line into the trace ring"},
};

// The handler does no more than set this flag, which is what a signal handler may do without risk.
// The loops in Autoconf and main poll it.
volatile sig_atomic_t stop = 0;
void OnInt(int) { stop = 1; }

// Request parameters are 64-bit integers, so buffers travel as addresses; a buffer has to stay
// alive until its request returns.
std::uint64_t Addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

[[noreturn]] void Unreachable() {
    fprintf(stderr, "zelk_demo: %s\n", wsock32::LastTransportError().c_str());
    exit(1);
}

// One request. When it does not reach the daemon, or the daemon refuses it
// (WSAEACCES: not allowed to this user), the demo ends with the error.
wsock32::Result Request(std::uint32_t n, std::uint64_t p0 = 0, std::uint64_t p1 = 0, std::uint64_t p2 = 0,
                        std::uint64_t p3 = 0, std::uint64_t p4 = 0) {
    wsock32::Result r = wsock32::SockIo(n, p0, p1, p2, p3, p4);
    // A -1 can mean that the daemon was not reached or that it answered with an error. The
    // transport error is looked at first, because without an answer r.error says nothing about the
    // request.
    if (r.result == -1 && !wsock32::LastTransportError().empty()) Unreachable();
    if (r.result == -1 && r.error == wsock32::WSAEACCES) {
        fprintf(stderr, "zelk_demo: request %u refused: error %d (WSAEACCES: for root and the administration group)\n",
                n, r.error);
        exit(1);
    }
    // Other failures go back to the caller, so Show can print them and the demo can go on.
    return r;
}

// Trace text as lines end on this machine: the ring's lines end in CR LF.
std::string WithoutCr(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out.push_back(c);
    return out;
}

// Drains the trace ring in chunks of 255 bytes, as the manager does.
std::string DrainTrace() {
    std::string text;
    char chunk[255];
    // The round limit keeps a ring that is refilled while it is read from holding the demo here:
    // at most 4096 * 255 = 1,044,480 bytes are taken. An empty ring or a failed read ends the loop
    // sooner.
    for (int i = 0; i < 4096; ++i) {
        auto r = Request(2002, Addr(chunk), sizeof chunk);
        if (r.result <= 0) break;
        text.append(chunk, static_cast<std::size_t>(r.result));
    }
    // Removing CR after joining the chunks means a CR LF pair split between two chunks needs no
    // special handling.
    return WithoutCr(text);
}

// One line per call: the request, what it was for, its result, and its error
// only when it failed (the error word otherwise still holds an earlier one).
void Show(const char* what, wsock32::Result r) {
    if (r.result == -1)
        printf("  %-44s result -1, error %d\n", what, r.error);
    else
        printf("  %-44s result %d\n", what, r.result);
}

void PrintMac(const std::uint8_t mac[6]) {
    printf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Request 1016 for a kind-1 interface, 1005 for its address, 2000 for the trace word.
int AddTap(const char* name, const char* address, const char* mask) {
    DrainTrace();  // what came before is not part of this
    // The name travels as a counted string, a length byte and then the characters: "tap0" becomes
    // 4, t, a, p, 0. A longer name is cut at 255, the most that the length byte can express and
    // the array can hold.
    std::uint8_t text[256] = {};
    std::size_t n = std::strlen(name);
    if (n > 255) n = 255;
    text[0] = static_cast<std::uint8_t>(n);
    std::memcpy(text + 1, name, n);
    auto added = Request(1016, Addr(text), 1, 32);
    Show("1016 add NDIS adapter (kind 1)", added);
    // A successful request answers the new interface's slot, which is 1 or more, so 0 counts as
    // failure as well as -1. The ring was emptied above, so what is printed here was written since
    // then.
    if (added.result < 1) {
        printf("trace ring: %s", DrainTrace().c_str());
        return 1;
    }
    // The slot is the handle for the next two requests; the order matters, as neither can name the
    // interface before 1016 has answered.
    auto slot = static_cast<std::uint64_t>(added.result);
    // Both addresses are passed in network byte order, as inet_addr returns them; 1500 is the MTU.
    auto set = Request(1005, slot, wsock32::inet_addr(address), wsock32::inet_addr(mask), 0, 1500);
    Show("1005 set address", set);
    if (set.result == -1) return 1;
    std::uint8_t mac[6] = {};
    Show("1008 adapter MAC", Request(1008, slot, Addr(mac)));
    printf("  %-44s ", "  MAC");
    PrintMac(mac);
    printf("\n");
    // TRACE_ARP | TRACE_IP | TRACE_TCP
    Show("2000 set TRACE to 0x002A", Request(2000, 0x002A));
    printf("trace ring: %s", DrainTrace().c_str());
    return 0;
}

// A socket whose receives wait at most 10 s; INVALID_SOCKET (said why) if none.
wsock32::SOCKET TimedSocket(int type, int protocol) {
    namespace ws = wsock32;
    ws::SOCKET s = ws::socket(ws::AF_INET, type, protocol);
    if (s == ws::INVALID_SOCKET) {
        // A missing daemon ends the demo with the transport's message; an error from the stack
        // itself is printed and handed back as INVALID_SOCKET, which callers turn into exit status
        // 1.
        if (!ws::LastTransportError().empty()) Unreachable();
        printf("  socket failed, error %d\n", ws::WSAGetLastError());
        return s;
    }
    // The option takes a 32-bit count of milliseconds. It applies to each receive separately, so a
    // loop of receives can last longer than 10 s in total.
    std::int32_t ms = 10000;
    ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    return s;
}

wsock32::sockaddr_in Peer(const char* address, const char* port) {
    wsock32::sockaddr_in to{};
    to.sin_family = wsock32::AF_INET;
    // The parentheses around htons stop a macro of that name from expanding, so the function in
    // wsock32 is called. atoi gives 0 for text without digits, and the cast keeps the low 16 bits:
    // 65616 becomes 80.
    to.sin_port = (wsock32::htons)(static_cast<std::uint16_t>(std::atoi(port)));
    to.sin_addr.s_addr = wsock32::inet_addr(address);
    return to;
}

// One TCP exchange through the stack; every wait in it is bounded (the
// connect by the stack's connect time-out, the reads by SO_RCVTIMEO).
int TcpExchange(const char* address, const char* port, const char* line) {
    wsock32::WSADATA data;
    // Startup has to come before the first socket call; 1.1 is the Winsock version asked for.
    wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data);
    namespace ws = wsock32;
    ws::SOCKET s = TimedSocket(ws::SOCK_STREAM, ws::IPPROTO_TCP);
    if (s == ws::INVALID_SOCKET) return 1;
    ws::sockaddr_in to = Peer(address, port);
    if (ws::connect(s, reinterpret_cast<ws::sockaddr*>(&to), sizeof to) != 0) {
        // The error is read before the socket is closed, since a later call may replace the last
        // error.
        printf("  connect to %s:%s failed, error %d\n", address, port, ws::WSAGetLastError());
        ws::closesocket(s);
        return 1;
    }
    // The local port is known once the connection stands, so the name is asked for after connect.
    // len goes in as the room available and comes back as the size used.
    ws::sockaddr_in me{};
    int len = sizeof me;
    ws::getsockname(s, reinterpret_cast<ws::sockaddr*>(&me), &len);
    printf("  connected from %s:%u to %s:%s\n", ws::inet_ntoa(me.sin_addr), (ws::ntohs)(me.sin_port), address, port);
    fflush(stdout);  // in order with what the peer prints meanwhile
    std::string out = std::string(line) + "\n";
    // send may accept fewer bytes than offered, so done advances by what was taken and the rest is
    // offered again.
    std::size_t done = 0;
    while (done < out.size()) {
        int n = ws::send(s, out.data() + done, static_cast<int>(out.size() - done), 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Closing only the sending side gives the peer an end of input while its answer can still
    // arrive. Without it, a peer that reads to the end before answering would leave the loop below
    // waiting for its time-out.
    ws::shutdown(s, 1);
    printf("  sent:     %s\n", line);
    fflush(stdout);
    std::string answer;
    char buf[512];
    // Two limits stop an endless answer. The size is tested before a read of up to 512 bytes, so
    // the text can reach 65535 + 512 = 66047 bytes.
    for (int i = 0; i < 1000 && answer.size() < 65536; ++i) {
        int n = ws::recv(s, buf, sizeof buf, 0);
        if (n < 0) printf("  receive failed, error %d\n", ws::WSAGetLastError());
        // A 0 is the peer's orderly end and a negative value an error or time-out; either way the
        // text received so far is kept and printed.
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    printf("  received: %s\n", answer.c_str());
    ws::closesocket(s);
    // Trailing line ends are already gone, so an answer of nothing but line ends counts as no
    // answer and gives status 1.
    return answer.empty() ? 1 : 0;
}

// One datagram out and its answer back; the wait is bounded by SO_RCVTIMEO.
int UdpExchange(const char* address, const char* port, const char* line) {
    wsock32::WSADATA data;
    wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data);
    namespace ws = wsock32;
    ws::SOCKET s = TimedSocket(ws::SOCK_DGRAM, ws::IPPROTO_UDP);
    if (s == ws::INVALID_SOCKET) return 1;
    ws::sockaddr_in to = Peer(address, port);
    // No newline is added here, unlike in TcpExchange: the datagram itself marks where the line
    // ends. It goes out whole or counts as failed.
    const int length = static_cast<int>(std::strlen(line));
    if (ws::sendto(s, line, length, 0, reinterpret_cast<ws::sockaddr*>(&to), sizeof to) != length) {
        printf("  sendto %s:%s failed, error %d\n", address, port, ws::WSAGetLastError());
        ws::closesocket(s);
        return 1;
    }
    // Sending is what binds this socket to a local port, so its name is read after sendto.
    ws::sockaddr_in me{};
    int len = sizeof me;
    ws::getsockname(s, reinterpret_cast<ws::sockaddr*>(&me), &len);
    printf("  sent from %s:%u to %s:%s: %s\n", ws::inet_ntoa(me.sin_addr), (ws::ntohs)(me.sin_port), address, port,
           line);
    fflush(stdout);
    char buf[1500];
    // The socket is not connected, so an answer may come from an address other than the one sent
    // to; the sender is therefore collected and printed. The first datagram to arrive is taken as
    // the answer.
    ws::sockaddr_in from{};
    int from_len = sizeof from;
    int n = ws::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<ws::sockaddr*>(&from), &from_len);
    ws::closesocket(s);
    if (n < 0) {
        printf("  no answer, error %d\n", ws::WSAGetLastError());
        return 1;
    }
    std::string answer(buf, static_cast<std::size_t>(n));
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    printf("  received from %s:%u: %s\n", ws::inet_ntoa(from.sin_addr), (ws::ntohs)(from.sin_port), answer.c_str());
    return answer.empty() ? 1 : 0;
}

// Request 1018 over the slots until one holds the adapter NAME; 0 if none.
std::uint64_t SlotOf(const char* name) {
    // Slots count from 1, which leaves 0 free to mean that no adapter matched; the search ends at
    // slot 63.
    for (std::uint64_t slot = 1; slot < 64; ++slot) {
        std::int32_t kind = 0;
        std::uint8_t text[256] = {};
        // A slot that does not answer 0 is passed over rather than ending the search, so gaps
        // between interfaces do no harm.
        if (Request(1018, slot, Addr(&kind), Addr(text)).result != 0) continue;
        // The name comes back as a counted string. Its length byte is at most 255, which always
        // fits behind it in the 256-byte array, and the match is exact, including case.
        if (std::string(reinterpret_cast<char*>(text + 1), text[0]) == name) return slot;
    }
    return 0;
}

// "2001:db8:1:0": a /64 prefix as four hexadecimal groups, into 8 bytes.
bool ParsePrefix(const char* text, std::uint8_t out[8]) {
    // Each group becomes two big-endian bytes: "2001:db8:1:0" gives 20 01 0D B8 00 01 00 00. On
    // failure, out may already hold the groups that were read.
    const char* p = text;
    for (int g = 0; g < 4; ++g) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 16);
        // A group needs a digit, at most four characters, and a colon after it, or the end of the
        // text after the fourth. An empty group fails, so "::" is not accepted. The value test is
        // needed despite the length limit: strtoul wraps "-1" to its largest value.
        if (end == p || end - p > 4 || v > 0xFFFF || *end != (g < 3 ? ':' : '\0')) return false;
        out[2 * g] = static_cast<std::uint8_t>(v >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(v);
        p = end + 1;
    }
    return true;
}

void PrintIpv6(const std::uint8_t a[16]) {
    // All eight groups are printed without leading zeros and without shortening runs of zeros, so
    // 2001:db8::1 appears as 2001:db8:0:0:0:0:0:1.
    for (int g = 0; g < 8; ++g) printf("%s%x", g ? ":" : "", a[2 * g] << 8 | a[2 * g + 1]);
}

// The address the stack would send from toward PREFIX::1, read back from a
// connected IPv6 datagram socket; false when the stack has none in PREFIX.
bool SourceToward(const std::uint8_t prefix[8], std::uint8_t source[16]) {
    namespace ws = wsock32;
    ws::WSADATA data{};
    ws::WSAStartup(ws::MAKEWORD(1, 1), &data);
    // Connecting a datagram socket sends no datagram; it fixes the peer and makes the stack choose
    // a source address, which getsockname then reveals.
    ws::SOCKET s = ws::socket(ws::AF_INET6, ws::SOCK_DGRAM, ws::IPPROTO_UDP);
    if (s == ws::INVALID_SOCKET) {
        if (!ws::LastTransportError().empty()) Unreachable();
        return false;
    }
    ws::sockaddr_in6 to{};
    to.sin6_family = ws::AF_INET6;
    to.sin6_port = (ws::htons)(9);
    // The structure starts zeroed, so after the prefix and the final 1 the address is exactly
    // PREFIX::1.
    std::memcpy(to.sin6_addr.s6_addr, prefix, 8);
    to.sin6_addr.s6_addr[15] = 1;
    ws::sockaddr_in6 me{};
    int len = sizeof me;
    const bool ok = ws::connect(s, reinterpret_cast<ws::sockaddr*>(&to), sizeof to) == 0 &&
                    ws::getsockname(s, reinterpret_cast<ws::sockaddr*>(&me), &len) == 0;
    ws::closesocket(s);
    // The stack may pick an address outside the prefix, such as a link-local one, and that does
    // not count. source is written only when its first 8 bytes match.
    if (!ok || std::memcmp(me.sin6_addr.s6_addr, prefix, 8) != 0) return false;
    std::memcpy(source, me.sin6_addr.s6_addr, 16);
    return true;
}

// Request 1046 turns autoconfiguration on: the stack forms its link-local
// address (request 1032 reads it back), solicits a router and forms an address
// from the /64 PREFIX of its advertisement, which the demo reads back as the
// source the stack picks toward that prefix. It waits for it at most 30 s.
int Autoconf(const char* name, const char* prefix_text) {
    std::uint8_t prefix[8];
    // The text is checked before any request, so a mistyped prefix changes nothing in the stack.
    // It gives status 2, as bad arguments do in main; later failures give 1.
    if (!ParsePrefix(prefix_text, prefix)) {
        fprintf(stderr, "zelk_demo: %s is not a /64 prefix of four groups (like 2001:db8:1:0)\n", prefix_text);
        return 2;
    }
    const std::uint64_t slot = SlotOf(name);
    if (slot == 0) {
        printf("  no adapter %s\n", name);
        return 1;
    }
    auto on = Request(1046, slot, 1);
    Show("1046 IPv6 autoconfiguration on", on);
    if (on.result == -1) return 1;
    bool link_local_shown = false;
    // The steady clock keeps the 30 s limit right even when the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < end) {
        std::uint8_t address[16] = {};
        std::uint8_t gateway[16] = {};
        std::uint32_t length = 0;
        std::uint8_t autoconfig = 0;
        auto r = Request(1032, slot, Addr(address), Addr(&length), Addr(gateway), Addr(&autoconfig));
        if (r.result == -1) {
            Show("1032 IPv6 address", r);
            return 1;
        }
        static constexpr std::uint8_t kNone[16] = {};
        // An all-zero address means the interface has none yet. The flag limits this to the first
        // address seen, as the loop reads it again on every pass.
        if (!link_local_shown && std::memcmp(address, kNone, 16) != 0) {
            printf("  1032 first IPv6 address read back: ");
            PrintIpv6(address);
            printf("/%u\n", length);
            link_local_shown = true;
        }
        std::uint8_t formed[16];
        // This is the success condition: the advertisement has been handled once the stack would
        // send from an address within the prefix. Until then both questions are asked again after
        // 100 ms.
        if (SourceToward(prefix, formed)) {
            printf("  the stack's address in %s::/64, read back: ", prefix_text);
            PrintIpv6(formed);
            printf("\n");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printf("  no IPv6 address in %s::/64 within 30 s (is a router advertising it?)\n", prefix_text);
    return 1;
}

void PrintRequests(FILE* out) {
    fprintf(out, "Requests it makes (besides the Winsock calls of --tcp and --udp):\n");
    for (const RequestInfo& r : kRequests) fprintf(out, "  %4u  %s\n", r.number, r.what);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGINT, OnInt);
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        printf("%s", kUsage);
        PrintRequests(stdout);
        return 0;
    }
    // A mode is taken only with its exact number of arguments. Anything else falls through to the
    // seconds check, which refuses it: "--tap" alone is no number, and with some of its arguments
    // argc exceeds 2.
    if (argc == 5 && first == "--tap") return AddTap(argv[2], argv[3], argv[4]);
    if (argc == 5 && first == "--tcp") return TcpExchange(argv[2], argv[3], argv[4]);
    if (argc == 5 && first == "--udp") return UdpExchange(argv[2], argv[3], argv[4]);
    if (argc == 4 && first == "--autoconf") return Autoconf(argv[2], argv[3]);
    if (argc == 2 && first == "--trace") {
        printf("%s", DrainTrace().c_str());
        return 0;
    }
    char* end = nullptr;
    long seconds = argc == 2 ? std::strtol(argv[1], &end, 10) : 20;
    // The empty string needs its own test, because strtol leaves end on its terminator and it
    // would pass as 0. "5x" is refused as end stops at the x. end is null without an argument, so
    // it is read only when argc is 2.
    if (argc > 2 || (argc == 2 && (*argv[1] == 0 || *end != 0 || seconds < 0))) {
        fprintf(stderr, "zelk_demo: unexpected arguments (zelk_demo --help shows the usage)\n");
        return 2;
    }

    printf("trace ring: %s", DrainTrace().c_str());

    printf("requests:\n");
    // A failed request in this list is shown and the next one runs, as Request ends the demo only
    // for an unreachable daemon or WSAEACCES.
    Show("1015 open handles", Request(1015));
    Show("2000 set TRACE to 0x0208", Request(2000, 0x0208));
    Show("2001 TRACE", Request(2001));
    // The first byte is the count, 0x0d = 13 characters. The escape ends there because h is no
    // hexadecimal digit; a text starting with a to f would be drawn into it.
    char text[256] = "\x0dhello, stack!";
    Show("1014 put shared text \"hello, stack!\"", Request(1014, Addr(text)));
    char back[256] = {};
    Show("1013 get shared text", Request(1013, Addr(back)));
    // The count byte serves as the precision, so printing does not depend on a terminating zero.
    printf("  %-44s \"%.*s\"\n", "  shared text read back", back[0], back + 1);
    Show("1020 increment shared counter", Request(1020));
    Show("1004 next automatic port", Request(1004));
    std::uint32_t m[4] = {};
    // The four words receive the notification; only the request's result is shown.
    Show("1034 notification, 200 ms time-out", Request(1034, Addr(&m[0]), Addr(&m[1]), Addr(&m[2]), Addr(&m[3]), 200));
    Show("1011 slot 0 (no such slot)", Request(1011, 0, Addr(&m[0])));
    Show("1011 slot 1 into an unmapped address", Request(1011, 1, 8));
    Show("0 unserved number", Request(0));

    printf("following the trace for %ld s (Ctrl-C ends it):\n", seconds);
    // With 0 seconds the loop below does not run at all.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int tick = 0;
    while (!stop && std::chrono::steady_clock::now() < until) {
        // Each pass writes a line of its own into the ring and drains it straight away, so there
        // is something to follow even when the stack is quiet.
        std::string line = "demo tick " + std::to_string(++tick) + "\r\n";
        Request(2003, Addr(line.data()), line.size());
        const std::string t = DrainTrace();
        std::size_t at = 0;
        while (at < t.size()) {
            // Each line keeps its newline and gets a prefix. A rest without one has it added:
            // "a\nb" prints as two full lines. The slices are not terminated, hence the explicit
            // length.
            std::size_t nl = t.find('\n', at);
            std::size_t next = nl == std::string::npos ? t.size() : nl + 1;
            printf("  trace: %.*s%s", static_cast<int>(next - at), t.data() + at, nl == std::string::npos ? "\n" : "");
            at = next;
        }
        // The one-second pause is split into ten parts so that Ctrl-C takes effect within about a
        // tenth of a second.
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
