#include "manager/mansettings.h"

#include <cstring>

#include "client/common/ipdef.h"
#include "client/common/strstuff.h"
#include "winsock/extensions.h"

namespace mansettings {

namespace {

ShortString S(const std::string& s) { return ShortString(s); }

bool SlotInUse(int slot) {
    std::uint32_t a = 0, n = 0, g = 0;
    int mtu = 0;
    return wsock32::GetInterfaceSettings(slot, &a, &n, &g, &mtu) == 0;
}

std::string Decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::vector<SlotInfo> UsedSlots() {
    std::vector<SlotInfo> out;
    const int n = wsock32::NumInterfaces();
    for (int slot = 1; slot <= n; ++slot) {
        SlotInfo info;
        info.slot = slot;
        if (wsock32::GetInterfaceInfo(slot, &info.kind, &info.name, 255) < 0) continue;  // a free slot
        out.push_back(info);
    }
    return out;
}

bool InterfaceExists(int kind, const ShortString& name) {
    for (const SlotInfo& s : UsedSlots())
        if (s.kind == kind && s.name == name) return true;
    return false;
}

std::vector<std::string> InterfaceItems(const Namer& names) {
    std::vector<std::string> items;
    const int n = wsock32::NumInterfaces();
    for (int slot = 1; slot <= n; ++slot) {
        int kind = 0;
        ShortString name;
        if (!SlotInUse(slot) || wsock32::GetInterfaceInfo(slot, &kind, &name, 255) < 0) {
            items.emplace_back(kUnusedSlot);
            continue;
        }
        switch (kind) {
            case kNdisKind: items.push_back(names.adapter(name).str()); break;
            case kDialerKind: items.push_back(names.dialer(name).str()); break;
            case kVpnKind: items.push_back("VPN Interface " + Decimal(slot)); break;
            default: items.push_back(name.str()); break;
        }
    }
    return items;
}

SlotView ReadSlot(int slot, const Namer& names) {
    SlotView v;
    std::uint32_t address = 0, netmask = 0, gateway = 0;
    int mtu = 1500;
    if (wsock32::GetInterfaceSettings(slot, &address, &netmask, &gateway, &mtu) != 0) return v;
    v.address = ipdef::IP_STR(address).str();
    v.netmask = ipdef::IP_STR(netmask).str();
    v.gateway = ipdef::IP_STR(gateway).str();
    v.mtu = Decimal(mtu);

    std::uint8_t a6[16] = {}, g6[16] = {}, autoconf = 0;
    std::uint32_t prefix = 128;
    wsock32::GetInterfaceIp6(slot, a6, &prefix, g6, &autoconf);
    v.ipv6_auto = autoconf != 0;
    v.ipv6_address = ipdef::IP_STR_V6(ipdef::V6In(a6)).str();
    if (prefix < 128) v.ipv6_address += "/" + Decimal(prefix);
    v.ipv6_gateway = ipdef::IP_STR_V6(ipdef::V6In(g6)).str();

    int kind = 0;
    ShortString name;
    if (wsock32::GetInterfaceInfo(slot, &kind, &name, 255) < 0) return SlotView{};
    if (kind == kDialerKind) {
        v.panel = Panel::kDialer;
        v.status = "Dialer: " + names.dialer(name).str();
        ShortString user, password, phones;
        std::uint8_t save = 0, redial = 0, option = 0;
        int max_redials = 0, timeout = 0;
        wsock32::GetDialerSettings(slot, &user, 255, &password, 255, &phones, 255, &save, &redial, &max_redials,
                                   &option, &timeout);
        v.dialer.user = user.str();
        v.dialer.password = password.str();
        v.dialer.phones = phones.str();
        v.dialer.save_password = save != 0;
        v.dialer.auto_redial = redial != 0;
        v.dialer.max_redials = Decimal(max_redials);
        v.dialer.dial_option = option;
        v.dialer.timeout = Decimal(timeout);
    } else {
        // Kinds other than the three known ones still have addresses to show.
        v.panel = Panel::kAddress;
        v.status = kind == kNdisKind || kind == kVpnKind ? "NDIS: " + names.adapter(name).str() : name.str();
    }
    return v;
}

Ipv6Entry ParseIpv6Entry(const std::string& text) {
    Ipv6Entry e;
    ShortString rest = S(text);
    const ShortString head = strstuff::PARSECH('/', rest);
    const ipdef::IPV6_ADDR a = ipdef::STR_IP_V6(head);
    std::memcpy(e.address, a.data(), 16);
    e.prefix = rest.empty() ? 128 : static_cast<std::uint32_t>(strstuff::STRI(rest));
    return e;
}

bool ApplyAddresses(int slot, const AddressFields& f) {
    if (!SlotInUse(slot)) return false;
    wsock32::SetInterfaceSettings(slot, ipdef::STR_IP(S(f.address)), ipdef::STR_IP(S(f.netmask)),
                                  ipdef::STR_IP(S(f.gateway)), strstuff::STRI(S(f.mtu)));
    const Ipv6Entry e = ParseIpv6Entry(f.ipv6_address);
    const ipdef::IPV6_ADDR g = ipdef::STR_IP_V6(S(f.ipv6_gateway));
    wsock32::SetInterfaceIp6(slot, e.address, e.prefix, g.data(), f.ipv6_auto ? 1 : 0);
    wsock32::savewinsocksettings();
    return true;
}

DialerRecord DialerRecordFor(const DialerFields& f) {
    DialerRecord r;
    r.user = S(f.user);
    if (f.save_password) r.password = S(f.password);
    r.phones = S(f.phones);
    r.save_password = f.save_password ? 1 : 0;
    r.auto_redial = f.auto_redial ? 1 : 0;
    r.max_redials = strstuff::STRI(S(f.max_redials));
    r.dial_option = static_cast<std::uint8_t>(f.dial_option);
    r.timeout = strstuff::STRI(S(f.timeout));
    return r;
}

void ApplyDialer(int slot, const DialerFields& f, const std::string& mtu) {
    const DialerRecord r = DialerRecordFor(f);
    wsock32::SetDialerSettings(slot, r.user, r.password, r.phones, r.save_password, r.auto_redial, r.max_redials,
                               r.dial_option, r.timeout);
    std::uint32_t address = 0, netmask = 0, gateway = 0;
    int old_mtu = 0;
    if (wsock32::GetInterfaceSettings(slot, &address, &netmask, &gateway, &old_mtu) == 0)
        wsock32::SetInterfaceSettings(slot, address, netmask, gateway, strstuff::STRI(S(mtu)));
    wsock32::savewinsocksettings();
}

std::string DnsListText() {
    std::string text;
    for (int k = 1; k <= 4; ++k) {
        std::uint8_t a[16] = {};
        wsock32::GetDNSv6(k, a);
        bool zero = true;
        for (std::uint8_t b : a) zero = zero && b == 0;
        if (zero) continue;
        if (!text.empty()) text += ' ';
        text += ipdef::IP_STR_V6_COMPAT(ipdef::V6In(a)).str();
    }
    return text;
}

void ApplyDns(const std::string& dns_list, const std::string& domain) {
    ShortString t = S(dns_list);
    for (int k = 1; k <= 4; ++k) {
        ShortString word;
        strstuff::PARSE(t, 255, word);
        const ipdef::IPV6_ADDR a = ipdef::STR_IP_V6_COMPAT(word);
        wsock32::SetDNSv6(k, a.data());
    }
    wsock32::SetDomain(S(domain));
    wsock32::savewinsocksettings();
}

std::string DomainText() {
    ShortString d;
    wsock32::GetDomain(&d, 255);
    return d.str();
}

TcpTexts ReadTcp() {
    std::uint32_t mss = 0, window = 0, rto = 0;
    wsock32::GetTCPSettings(&mss, &window, &rto);
    TcpTexts t;
    t.mss = Decimal(mss);
    t.window = Decimal(window);
    t.rto_max = Decimal(rto);
    t.bootp = (wsock32::get_profilesetting_i(S("do-bootp")) & 0xFF) != 0;
    return t;
}

namespace {

// STRI gives 0 for anything that is not a number, which every range below refuses.
bool InRange(const std::string& text, std::int64_t low, std::int64_t high, std::uint32_t* out) {
    const std::int32_t v = strstuff::STRI(S(text));
    if (v < low || v > high) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

std::optional<TcpValues> CheckTcp(const TcpTexts& t, std::string* why) {
    TcpValues v;
    std::string refused;
    if (!InRange(t.mss, 1, 65535, &v.mss))
        refused = "TCP Maximum Segment Size must be a number from 1 to 65535.";
    else if (!InRange(t.window, 1, 65535, &v.window))
        refused = "TCP Receive Window must be a number from 1 to 65535.";
    else if (!InRange(t.rto_max, 1, 0x7FFFFFFF, &v.rto_max))
        refused = "TCP Retransmission Timeout Max must be at least 1 second.";
    if (!refused.empty()) {
        if (why) *why = refused;
        return std::nullopt;
    }
    return v;
}

bool ApplyTcp(const TcpTexts& t, std::string* why) {
    const std::optional<TcpValues> v = CheckTcp(t, why);
    if (!v) return false;
    wsock32::SetTCPSettings(v->mss, v->window, v->rto_max);
    wsock32::savewinsocksettings();
    wsock32::set_profilesetting_i(S("do-bootp"), t.bootp ? 1 : 0);
    return true;
}

std::vector<std::string> ProfileNames() {
    std::vector<std::string> names;
    for (int i = 1; i < 10000; ++i) {  // the store ends the list with an empty name
        ShortString name;
        wsock32::get_profilename(&name, i, 0);
        if (name.empty()) break;
        names.push_back(name.str());
    }
    return names;
}

std::string CurrentProfile() {
    ShortString name;
    wsock32::get_profilename(&name, 0, 0);
    return name.str();
}

void NewProfile(const std::string& old, const std::string& name) {
    wsock32::save_profile(S(name));
    for (const SlotInfo& s : UsedSlots()) {
        if (s.kind != kDialerKind) continue;
        ShortString user, password, phones;
        std::uint8_t save = 0, redial = 0, option = 0;
        int max_redials = 0, timeout = 0;
        wsock32::load_profile(S(old));
        wsock32::GetDialerSettings(s.slot, &user, 255, &password, 255, &phones, 255, &save, &redial, &max_redials,
                                   &option, &timeout);
        wsock32::load_profile(S(name));
        wsock32::SetDialerSettings(s.slot, user, password, phones, save, redial, max_redials, option, timeout);
    }
    // The selector shows the new profile: it must be the current one too, also
    // when no dialer interface made the walk above load it.
    wsock32::load_profile(S(name));
}

void LoadProfile(const std::string& name) { wsock32::load_profile(S(name)); }
void DeleteProfile(const std::string& name) { wsock32::delete_profile(S(name)); }

}  // namespace mansettings
