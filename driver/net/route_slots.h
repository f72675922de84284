// Slot operations shared by the IPv4 and IPv6 route modules: tables kept in
// entries 1..count, the interface-table walks the lookups start from, and the
// joined multicast groups with the interfaces that were told of each.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/net/net_ip.h"
#include "driver/services/ipdef.h"

namespace ROUTE_SLOTS {

// A count as read, kept within 0..max.
inline std::int32_t Within(std::int32_t n, std::int32_t max) {
    if (n < 0) return 0;
    return n > max ? max : n;
}

// ---- Tables read without IP_LOCK
// The lookups run while a request may be changing the table: the count is
// published only after the entries it covers are written, and it is read once
// per lookup and kept within the table.
template <typename Count>
std::int32_t LoadCount(Count& count, std::int32_t max) {
    return Within(std::atomic_ref<Count>(count).load(std::memory_order_acquire), max);
}

template <typename Count>
void StoreCount(Count& count, std::int32_t n) {
    std::atomic_ref<Count>(count).store(static_cast<Count>(n), std::memory_order_release);
}

// The first entry `match` accepts, or 0.
template <typename Entry, typename Count, typename Match>
std::int32_t Find(const Entry* table, Count& count, std::int32_t max, Match match) {
    const std::int32_t n = LoadCount(count, max);
    for (std::int32_t i = 1; i <= n; ++i)
        if (match(table[i])) return i;
    return 0;
}

// Writes the first entry `same` accepts, else appends one while there is room.
// `write` fills the entry before a new count covers it. The slot written, or 0
// when the table is full. The caller holds IP_LOCK.
template <typename Entry, typename Count, typename Same, typename Write>
std::int32_t Put(Entry* table, Count& count, std::int32_t max, Same same, Write write) {
    const std::int32_t n = LoadCount(count, max);
    std::int32_t index = 0;
    for (std::int32_t i = 1; i <= n && index == 0; ++i)
        if (same(static_cast<const Entry&>(table[i]))) index = i;
    const bool appended = index == 0 && n < max;
    if (appended) index = n + 1;
    if (index == 0) return 0;
    write(table[index]);
    if (appended) StoreCount(count, index);
    return index;
}

// Removes entry `index` (1..count), moving the later ones down; false when
// there is no such entry. The caller holds IP_LOCK.
template <typename Entry, typename Count>
bool Remove(Entry* table, Count& count, std::int32_t max, std::int32_t index) {
    const std::int32_t n = LoadCount(count, max);
    if (index < 1 || index > n) return false;
    for (std::int32_t i = index; i < n; ++i) table[i] = table[i + 1];
    table[n] = Entry{};
    StoreCount(count, n - 1);
    return true;
}

// Hands every entry of interface `drvr` to `remove`, the last first, so the
// entries moving down are ones already passed.
template <typename Entry, typename Count, typename Delete>
void RemoveOfDriver(const Entry* table, Count& count, std::int32_t max, const Driver* drvr, Delete remove) {
    for (std::int32_t i = LoadCount(count, max); i >= 1; --i)
        if (table[i].drvr == drvr) remove(i);
}

// ---- The interface table
inline std::int32_t InterfaceCount() { return Within(NET_IP::N_INTERNAL.load(), NET_IP::MAX_DRIVERS); }

// The default interface; DUMMY stands in until the table has one.
inline Driver* DefaultDriver() { return NET_IP::DEF_DRVR ? NET_IP::DEF_DRVR : NET_IP::DUMMY; }

// Whether `yes` holds for an interface in the table.
template <typename Yes>
bool AnyInterface(Yes yes) {
    const std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot)
        if (NET_IP::DRVR[slot] && yes(NET_IP::DRVR[slot])) return true;
    return false;
}

inline bool InTable(const Driver* drvr) {
    return drvr && AnyInterface([drvr](const Driver* d) { return d == drvr; });
}

// The first interface with an address entry (1..count(interface)) whose
// network `on_link(interface, entry)` finds the destination in, else the
// default interface.
template <typename Count, typename OnLink>
Driver* OnLinkDriver(Count count, OnLink on_link) {
    const std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        Driver* drvr = NET_IP::DRVR[slot];
        if (!drvr) continue;
        const std::int32_t entries = count(drvr);
        for (std::int32_t i = 1; i <= entries; ++i)
            if (on_link(static_cast<const Driver*>(drvr), i)) return drvr;
    }
    return DefaultDriver();
}

// ---- Joined multicast groups
// A group with the interfaces that were told of it: only those hear of the
// leave, so an interface never loses a membership it was not given. `Group`
// is a value type compared with ==; `MacOf(group)` gives its link address.
template <typename Group, std::int32_t Max>
class HOST_GROUPS {
public:
    void Reset() {
        for (Entry& g : groups_) g = Entry{};
        n_ = 0;
    }

    void Add(const Group& group, IPDEF::MAC_ADDR (*mac_of)(const Group&)) {
        if (std::int32_t i = Find(group)) {
            ++groups_[i].refs;
            return;
        }
        if (n_ >= Max) return;
        Entry& g = groups_[++n_];
        g = Entry{};
        g.group = group;
        g.refs = 1;
        const IPDEF::MAC_ADDR mac = mac_of(g.group);
        const std::int32_t n = InterfaceCount();
        for (std::int32_t slot = 1; slot <= n; ++slot) {
            Driver* drvr = NET_IP::DRVR[slot];
            if (!drvr) continue;
            drvr->ADD_MULTICAST(mac.data());
            g.members[g.n_members++] = drvr;
        }
    }

    void Del(const Group& group, IPDEF::MAC_ADDR (*mac_of)(const Group&)) {
        const std::int32_t i = Find(group);
        if (i == 0) return;
        if (--groups_[i].refs > 0) return;
        const Entry gone = groups_[i];
        for (std::int32_t k = i; k < n_; ++k) groups_[k] = groups_[k + 1];
        groups_[n_] = Entry{};
        --n_;
        const IPDEF::MAC_ADDR mac = mac_of(gone.group);
        // Members leave only through Forget; the check keeps a stale one from
        // being called all the same.
        for (std::int32_t m = 0; m < gone.n_members; ++m)
            if (InTable(gone.members[m])) gone.members[m]->DEL_MULTICAST(mac.data());
    }

    bool Has(const Group& group) const { return Find(group) != 0; }

    // An interface that is being deleted.
    void Forget(Driver* drvr) {
        for (std::int32_t i = 1; i <= n_; ++i) {
            Entry& g = groups_[i];
            std::int32_t kept = 0;
            for (std::int32_t m = 0; m < g.n_members; ++m)
                if (g.members[m] != drvr) g.members[kept++] = g.members[m];
            for (std::int32_t m = kept; m < g.n_members; ++m) g.members[m] = nullptr;
            g.n_members = kept;
        }
    }

private:
    struct Entry {
        Group group;
        std::int32_t refs;
        std::int32_t n_members;
        Driver* members[NET_IP::MAX_DRIVERS];
    };

    std::int32_t Find(const Group& group) const {
        for (std::int32_t i = 1; i <= n_; ++i)
            if (groups_[i].group == group) return i;
        return 0;
    }

    Entry groups_[Max + 1] = {};  // 1..Max
    std::int32_t n_ = 0;
};

}  // namespace ROUTE_SLOTS
