/*
 * Resolves names to addresses and addresses to names, trying local sources before the network. A
 * name is checked as a literal address, then against the hosts file, then sent to the configured
 * DNS servers, and a name without a dot is finally retried with the search domains. An address
 * goes to the hosts file and then to a reverse query. DNS questions pass through Ask, which
 * returns transport errors and leaves the reply's own code to its callers. The table reader and
 * the creation of default files also serve the services and protocols look-ups.
 */
#include "winsock/resolver.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "winsock/blocking.h"
#include "winsock/configfolder.h"
#include "winsock/dnswire.h"
#include "winsock/extensions.h"
#include "winsock/store.h"
#include "winsock/udpexchange.h"

namespace wsock32::resolver {
namespace {

// Winsock numbers, spelt here because the C library's headers are in use.
constexpr int kInet = 2, kInet6 = 23;
constexpr int kTryAgain = 11002, kNotFound = 11001, kNoData = 11004, kInterrupted = 10004, kInvalid = 10022;
constexpr int kWaitMs = 2000;
// Each server gets one wait per round, so four silent servers hold a question for 4 * 2 * 2000 ms,
// or 16 seconds. Search domains each add a question of their own.
constexpr int kRounds = 2;

// Changes only A to Z, so the result does not depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The socket address of a DNS server slot (IPv4-mapped: an IPv4 server).
std::vector<std::uint8_t> ServerAddress(const std::uint8_t a[16]) {
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, mapped, 12) != 0) return udp::Address6(a, 53);
    std::uint32_t v4;
    // The last four bytes are copied without swapping, so the address stays in network order.
    std::memcpy(&v4, a + 12, 4);
    return udp::Address4(v4, 53);
}

// One question to the servers. 0 with the reply, or an error.
int Ask(const std::string& name, std::uint16_t type, dns::Reply* reply) {
    std::vector<std::vector<std::uint8_t>> servers;
    // Slots are numbered from 1, and an all-zero one is empty. Slot order is the order of asking.
    for (int k = 1; k <= 4; ++k) {
        std::uint8_t a[16];
        GetDNSv6(k, a);
        bool empty = true;
        for (std::uint8_t b : a) empty = empty && b == 0;
        if (!empty) servers.push_back(ServerAddress(a));
    }
    if (servers.empty()) return kTryAgain;
    static thread_local std::mt19937 ids{std::random_device{}()};
    blocking::Call call;
    if (!call.ok()) return 10036;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& server : servers) {
            // A new id for each attempt keeps a late reply to an earlier one from matching.
            const auto id = static_cast<std::uint16_t>(ids());
            udp::Exchange x;
            x.to = server;
            x.message = dns::BuildQuery(id, name, type);
            // Attempts differ only in their id, so a query that cannot be built ends the question
            // instead of moving on to the next server.
            if (x.message.empty()) return kInvalid;
            x.wait_ms = kWaitMs;
            // Only the server asked may answer, with our id and question.
            x.accept = [&](std::span<const std::uint8_t> m, std::span<const std::uint8_t> from) {
                return udp::SameHost(from, server) && dns::ParseReply(m, id, type, reply) == dns::ParseResult::kOk;
            };
            switch (udp::Run(x, call)) {
                // An accepted reply ends the question even if it carries an error code, so callers
                // must check rcode after a 0.
                case udp::Outcome::kAnswered: return 0;
                case udp::Outcome::kCancelled: return kInterrupted;
                case udp::Outcome::kFailed:
                // Failure and timeout alike lead to the next server, then to the next round.
                case udp::Outcome::kTimedOut: break;
            }
        }
    }
    return kTryAgain;
}

// Writes to host only on success, so ByName can call it repeatedly with the same host.
int AskAddresses(const std::string& name, int family, Host* host) {
    dns::Reply reply;
    const int e = Ask(name, family == kInet6 ? dns::kTypeAaaa : dns::kTypeA, &reply);
    if (e) return e;
    if (reply.rcode == dns::kRcodeNameError) return kNotFound;
    // The reply's code selects the error: 2 gives 11002, while 5, for example, gives 11003.
    if (reply.rcode != 0) return reply.rcode == 2 ? kTryAgain : 11003;
    if (reply.addresses.empty()) return kNoData;
    host->name = reply.canonical.empty() ? name : reply.canonical;
    // When the server reports another canonical name, the name asked for is kept as an alias. A
    // difference in case alone adds none.
    if (Lower(host->name) != Lower(name)) host->aliases.push_back(name);
    host->family = family;
    host->addresses = reply.addresses;
    return 0;
}

bool ParseAddress(const std::string& text, int family, std::vector<std::uint8_t>* out) {
    std::uint8_t a[16];
    if (family == kInet && inet_pton(AF_INET, text.c_str(), a) == 1) {
        out->assign(a, a + 4);
        return true;
    }
    if (family == kInet6 && inet_pton(AF_INET6, text.c_str(), a) == 1) {
        out->assign(a, a + 16);
        return true;
    }
    return false;
}

}  // namespace

// Returns the words of each line, with text after # dropped. Rows have at least two words, so
// callers use row[0] and row[1] unchecked. A file that cannot be opened gives no rows.
std::vector<std::vector<std::string>> ReadTable(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return rows;
    char line[1024];
    while (rows.size() < 100000 && std::fgets(line, sizeof line, f)) {
        if (char* hash = std::strchr(line, '#')) *hash = 0;
        std::vector<std::string> words;
        for (char* w = std::strtok(line, " \t\r\n"); w; w = std::strtok(nullptr, " \t\r\n")) words.emplace_back(w);
        if (words.size() >= 2) rows.push_back(std::move(words));
    }
    std::fclose(f);
    return rows;
}

std::string TablePath(const char* name, const char* defaults) {
    const std::string folder = EnsureConfigFolder();
    if (folder.empty()) return "";
    const std::string path = folder + "/" + name;
    struct stat st {};
    // Defaults are written only when the file is absent, so an edited table is kept.
    if (stat(path.c_str(), &st) != 0) WriteFileAtomically(path, defaults, 0644);
    return path;
}

std::string HostsPath() { return TablePath("hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n"); }

int ByName(const std::string& name, int family, Host* host) {
    if (name.empty() || name.size() > 255 || (family != kInet && family != kInet6)) return kInvalid;
    *host = {};
    host->family = family;
    // A literal address is its own answer.
    std::vector<std::uint8_t> literal;
    if (ParseAddress(name, family, &literal)) {
        host->name = name;
        host->addresses.push_back(literal);
        return 0;
    }
    for (const auto& row : ReadTable(HostsPath())) {
        std::vector<std::uint8_t> a;
        // In the default file both lines name localhost, but an IPv4 look-up keeps only 127.0.0.1.
        if (!ParseAddress(row[0], family, &a)) continue;
        for (std::size_t i = 1; i < row.size(); ++i) {
            if (Lower(row[i]) != Lower(name)) continue;
            // The first matching row supplies the name and aliases; later ones only add addresses.
            // The break below keeps a row that repeats the name from adding its address twice.
            if (host->addresses.empty()) {
                host->name = row[1];
                host->aliases.assign(row.begin() + 2, row.end());
            }
            host->addresses.push_back(a);
            break;
        }
    }
    if (!host->addresses.empty()) return 0;
    const int e = AskAddresses(name, family, host);
    // A cancelled call must stop here, or the search list would start new questions after the
    // cancellation.
    if (e == 0 || e == kInterrupted || name.find('.') != std::string::npos) return e;
    // A name without a dot: each domain of the search list in turn; the
    // error stays the one of the name as given.
    ShortString domains;
    GetDomain(&domains, 255);
    std::string list(domains.view());
    // Commas and semicolons become spaces, so one separator remains: "lan, corp" turns the name
    // "printer" into "printer.lan" and then "printer.corp". Runs of separators yield no empty
    // domain.
    for (char& c : list)
        if (c == ',' || c == ';') c = ' ';
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t start = list.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        const std::size_t stop = list.find(' ', start);
        at = stop == std::string::npos ? list.size() : stop;
        const int e2 = AskAddresses(name + "." + list.substr(start, at - start), family, host);
        if (e2 == 0 || e2 == kInterrupted) return e2;
    }
    return e;
}

int ByAddress(const std::vector<std::uint8_t>& address, int family, Host* host) {
    if (!((family == kInet && address.size() == 4) || (family == kInet6 && address.size() == 16))) return kInvalid;
    *host = {};
    host->family = family;
    host->addresses.push_back(address);
    for (const auto& row : ReadTable(HostsPath())) {
        std::vector<std::uint8_t> a;
        if (ParseAddress(row[0], family, &a) && a == address) {
            // The first row with this address wins: its second word is the name and the rest are
            // aliases.
            host->name = row[1];
            host->aliases.assign(row.begin() + 2, row.end());
            return 0;
        }
    }
    dns::Reply reply;
    const int e = Ask(dns::ReverseName(address), dns::kTypePtr, &reply);
    if (e) return e;
    if (reply.rcode == dns::kRcodeNameError) return kNotFound;
    if (reply.rcode != 0) return kTryAgain;
    if (reply.names.empty()) return kNoData;
    // Only the first name of the reply is used, and aliases stay empty.
    host->name = reply.names[0];
    return 0;
}

}  // namespace wsock32::resolver
