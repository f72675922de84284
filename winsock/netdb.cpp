/*
 * Answers the Winsock name, service and protocol look-ups and lays each result out as one
 * self-contained record. A call passes RequireStarted, obtains a host from the resolver or a row
 * from a text table, and has a Pack function copy it into a buffer through Area. The record, its
 * pointer lists and its texts share that buffer, so nothing is freed separately. The blocking
 * calls use per-thread buffers, and a result lasts only until the same thread makes another call
 * that fills the same buffer. Failures give a null pointer, or SOCKET_ERROR from gethostname, with
 * the code in the last error.
 */
#include "winsock/netdb.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <strings.h>

#include "winsock/startup.h"

namespace wsock32 {
namespace netdb {
namespace {

// Written out as the services file when none exists. Order matters: a look-up without a protocol
// takes the first matching row, so "domain" gives tcp.
constexpr const char* kServices =
    "echo\t7/tcp\necho\t7/udp\ndiscard\t9/tcp\ndiscard\t9/udp\ndaytime\t13/tcp\nftp-data\t20/tcp\n"
    "ftp\t21/tcp\nssh\t22/tcp\ntelnet\t23/tcp\nsmtp\t25/tcp\tmail\ntime\t37/tcp\ntime\t37/udp\n"
    "domain\t53/tcp\ndomain\t53/udp\nbootps\t67/udp\nbootpc\t68/udp\ntftp\t69/udp\nfinger\t79/tcp\n"
    "http\t80/tcp\twww\npop3\t110/tcp\nnntp\t119/tcp\nntp\t123/udp\nimap\t143/tcp\n";
constexpr const char* kProtocols =
    "ip\t0\tIP\nicmp\t1\tICMP\ntcp\t6\tTCP\nudp\t17\tUDP\nipv6\t41\tIPv6\nipv6-icmp\t58\tIPv6-ICMP\n"
    "raw\t255\tRAW\n";

// Hands out pieces of the buffer, pointers aligned.
class Area {
public:
    // A negative length counts as zero, so the first Take of a record fails instead of the length
    // turning into a huge unsigned size.
    Area(char* buf, int len) : buf_(buf), len_(len < 0 ? 0 : static_cast<std::size_t>(len)) {}
    void* Take(std::size_t n, std::size_t align = 1) {
        // Rounds the offset up to a multiple of align: with 17 bytes used and align 8, (17 + 7) /
        // 8 * 8 gives 24. The offset is aligned, not the address, so the buffer itself must start
        // aligned.
        std::size_t at = (used_ + align - 1) / align * align;
        if (!buf_ || at + n > len_) {
            // The failure sticks: a later, smaller piece may still fit, but Result reports -1.
            // Pack functions can therefore carry on and check once at the end.
            ok_ = false;
            return nullptr;
        }
        used_ = at + n;
        return buf_ + at;
    }
    char* Text(const std::string& s) {
        char* p = static_cast<char*>(Take(s.size() + 1));
        if (p) std::memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    // Takes the pointer array first, one entry longer than the items for the closing null, then
    // places the texts behind it. An empty list still yields an array holding just that null.
    char** List(const std::vector<std::string>& items) {
        auto** list = static_cast<char**>(Take(sizeof(char*) * (items.size() + 1), alignof(char*)));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) list[i] = Text(items[i]);
        list[items.size()] = nullptr;
        return list;
    }
    int Result() const { return ok_ ? static_cast<int>(used_) : -1; }

private:
    char* buf_;
    std::size_t len_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

// The whole text must be a number: "80" passes, "80x" and an empty text do not.
bool ToNumber(const std::string& s, int* v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Fills the buffer in the order hostent, name, aliases, address pointers, addresses. The hostent
// must come first because callers cast the start of the buffer to it.
int PackHost(const resolver::Host& host, char* buf, int buflen) {
    Area a(buf, buflen);
    auto* h = static_cast<hostent*>(a.Take(sizeof(hostent), alignof(hostent)));
    if (!h) return -1;
    h->h_name = a.Text(host.name);
    h->h_aliases = a.List(host.aliases);
    h->h_addrtype = static_cast<std::int16_t>(host.family);
    // Family 23 is IPv6 in Winsock numbering, with 16-byte addresses; otherwise the length is 4.
    h->h_length = static_cast<std::int16_t>(host.family == 23 ? 16 : 4);
    auto** list = static_cast<char**>(a.Take(sizeof(char*) * (host.addresses.size() + 1), alignof(char*)));
    h->h_addr_list = list;
    if (list) {
        for (std::size_t i = 0; i < host.addresses.size(); ++i) {
            // Addresses start on multiples of 4, since the texts before them can end at any
            // offset.
            list[i] = static_cast<char*>(a.Take(host.addresses[i].size(), 4));
            if (list[i]) std::memcpy(list[i], host.addresses[i].data(), host.addresses[i].size());
        }
        list[host.addresses.size()] = nullptr;
    }
    return a.Result();
}

int PackService(const std::vector<std::string>& row, char* buf, int buflen) {
    Area a(buf, buflen);
    auto* s = static_cast<servent*>(a.Take(sizeof(servent), alignof(servent)));
    // Name, port and protocol must be present before the aliases are taken from row.begin() + 3.
    if (!s || row.size() < 3) return -1;
    int port = 0;
    ToNumber(row[1], &port);
    s->s_name = a.Text(row[0]);
    s->s_aliases = a.List({row.begin() + 3, row.end()});
    // The port is stored in network order: on a little-endian machine 80 (0x0050) becomes 0x5000,
    // which is 20480.
    s->s_port = static_cast<std::int16_t>(htons(static_cast<std::uint16_t>(port)));
    s->s_proto = a.Text(row[2]);
    return a.Result();
}

int PackProtocol(const std::vector<std::string>& row, char* buf, int buflen) {
    Area a(buf, buflen);
    auto* p = static_cast<protoent*>(a.Take(sizeof(protoent), alignof(protoent)));
    if (!p || row.size() < 2) return -1;
    int number = 0;
    ToNumber(row[1], &number);
    p->p_name = a.Text(row[0]);
    p->p_aliases = a.List({row.begin() + 2, row.end()});
    p->p_proto = static_cast<std::int16_t>(number);
    return a.Result();
}

// A given name decides the match and port is ignored; with a null name the port, in host order,
// decides. A null proto accepts any protocol. Names, aliases and protocols compare without regard
// to case.
int FindService(const char* name, int port, const char* proto, std::vector<std::string>* row) {
    for (const auto& r : resolver::ReadTable(resolver::TablePath("services", kServices))) {
        // ReadTable returns only rows of two or more words, so r[1] exists. "80/tcp" splits into
        // "80" and "tcp"; a row without a slash is skipped.
        const std::size_t slash = r[1].find('/');
        if (slash == std::string::npos) continue;
        const std::string number = r[1].substr(0, slash), protocol = r[1].substr(slash + 1);
        int p = 0;
        if (!ToNumber(number, &p) || p < 0 || p > 65535) continue;
        if (proto && strcasecmp(proto, protocol.c_str()) != 0) continue;
        bool match = false;
        if (name) {
            match = strcasecmp(name, r[0].c_str()) == 0;
            for (std::size_t i = 2; i < r.size() && !match; ++i) match = strcasecmp(name, r[i].c_str()) == 0;
        } else {
            match = p == port;
        }
        if (!match) continue;
        *row = {r[0], number, protocol};
        // Aliases begin at the third word of the file row but at the fourth entry here, because
        // port and protocol now stand apart: "http 80/tcp www" becomes {http, 80, tcp, www}.
        row->insert(row->end(), r.begin() + 2, r.end());
        return 0;
    }
    return WSANO_DATA;
}

int FindProtocol(const char* name, int number, std::vector<std::string>* row) {
    for (const auto& r : resolver::ReadTable(resolver::TablePath("protocols", kProtocols))) {
        int n = 0;
        if (!ToNumber(r[1], &n)) continue;
        bool match = false;
        if (name) {
            match = strcasecmp(name, r[0].c_str()) == 0;
            for (std::size_t i = 2; i < r.size() && !match; ++i) match = strcasecmp(name, r[i].c_str()) == 0;
        } else {
            match = n == number;
        }
        if (match) {
            *row = r;
            return 0;
        }
    }
    return WSANO_DATA;
}

}  // namespace netdb

// ---- The blocking calls, with the thread's storage

namespace {

// Separate areas per record type, so a service look-up leaves an earlier host result intact. The
// alignment lets the start be used as a structure and makes the offsets from Area properly aligned
// addresses.
alignas(8) thread_local char host_area[MAXGETHOSTSTRUCT * 4];
alignas(8) thread_local char serv_area[512];
alignas(8) thread_local char proto_area[512];

// Takes the resolver's error and the host by reference. A record that does not fit becomes
// WSANO_RECOVERY, so a partly filled area is never returned.
hostent* HostResult(int error, const resolver::Host& host) {
    if (error) {
        WSASetLastError(error);
        return nullptr;
    }
    if (netdb::PackHost(host, host_area, sizeof host_area) < 0) {
        WSASetLastError(WSANO_RECOVERY);
        return nullptr;
    }
    return reinterpret_cast<hostent*>(host_area);
}

}  // namespace

hostent* gethostbyname2(const char* name, int family) {
    if (!RequireStarted()) return nullptr;
    if (!name) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    resolver::Host host;
    // host is passed by reference, so HostResult sees it filled whichever argument is evaluated
    // first.
    return HostResult(resolver::ByName(name, family, &host), host);
}

hostent* gethostbyname(const char* name) { return gethostbyname2(name, AF_INET); }

hostent* gethostbyaddr(const char* address, int length, int type) {
    if (!RequireStarted()) return nullptr;
    if (!address || length < 0) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    resolver::Host host;
    const auto* p = reinterpret_cast<const std::uint8_t*>(address);
    // Only a negative length is refused here; ByAddress checks that the byte count suits the
    // family, 4 or 16.
    return HostResult(resolver::ByAddress({p, p + length}, type, &host), host);
}

int gethostname(char* name, int namelen) {
    if (!RequireStarted()) return SOCKET_ERROR;
    char own[256] = {};
    // The leading :: reaches the system's function; without it this function would call itself.
    // One byte is held back so the zeroed array stays terminated.
    if (::gethostname(own, sizeof own - 1) != 0) std::strcpy(own, "localhost");
    const std::size_t n = std::strlen(own);
    // The terminator counts: "localhost" needs a namelen of at least 10. A shorter buffer is an
    // error and nothing is written to it.
    if (!name || namelen < 0 || n + 1 > static_cast<std::size_t>(namelen)) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::memcpy(name, own, n + 1);
    return 0;
}

servent* getservbyname(const char* name, const char* proto) {
    if (!RequireStarted()) return nullptr;
    std::vector<std::string> row;
    // The null check must come before the look-up, because FindService would read a null name as a
    // search by port 0.
    int e = name ? netdb::FindService(name, 0, proto, &row) : WSAEFAULT;
    if (!e && netdb::PackService(row, serv_area, sizeof serv_area) < 0) e = WSANO_RECOVERY;
    if (e) WSASetLastError(e);
    return e ? nullptr : reinterpret_cast<servent*>(serv_area);
}

servent* getservbyport(int port, const char* proto) {
    if (!RequireStarted()) return nullptr;
    std::vector<std::string> row;
    // The caller passes the port in network order and the table holds plain numbers, so it is
    // swapped first: on a little-endian machine 20480 becomes 80.
    int e = netdb::FindService(nullptr, ntohs(static_cast<std::uint16_t>(port)), proto, &row);
    if (!e && netdb::PackService(row, serv_area, sizeof serv_area) < 0) e = WSANO_RECOVERY;
    if (e) WSASetLastError(e);
    return e ? nullptr : reinterpret_cast<servent*>(serv_area);
}

protoent* getprotobyname(const char* name) {
    if (!RequireStarted()) return nullptr;
    std::vector<std::string> row;
    int e = name ? netdb::FindProtocol(name, 0, &row) : WSAEFAULT;
    if (!e && netdb::PackProtocol(row, proto_area, sizeof proto_area) < 0) e = WSANO_RECOVERY;
    if (e) WSASetLastError(e);
    return e ? nullptr : reinterpret_cast<protoent*>(proto_area);
}

protoent* getprotobynumber(int number) {
    if (!RequireStarted()) return nullptr;
    std::vector<std::string> row;
    // Protocol numbers have no network order, so the value is compared as given; 6 finds tcp in
    // the default table.
    int e = netdb::FindProtocol(nullptr, number, &row);
    if (!e && netdb::PackProtocol(row, proto_area, sizeof proto_area) < 0) e = WSANO_RECOVERY;
    if (e) WSASetLastError(e);
    return e ? nullptr : reinterpret_cast<protoent*>(proto_area);
}

}  // namespace wsock32
