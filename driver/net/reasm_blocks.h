// What the IPv4 and IPv6 reassembly share: the map of the 8-byte blocks that
// have come, the datagram's size once its last fragment has, and the lists
// of records (a doubly linked active list, a free list).
#pragma once

#include <cstdint>
#include <cstring>

namespace REASM_BLOCKS {

// BYTES bytes of map: room for BYTES * 8 blocks.
template <std::int32_t BYTES>
struct MAP {
    std::uint16_t total;        // data bytes of the whole datagram; 0 until the last fragment
    std::uint16_t block_count;  // 8-byte blocks; 0 until then
    std::uint8_t map[BYTES];

    void CLEAR() {
        std::memset(map, 0, sizeof map);
        total = 0;
        block_count = 0;
    }
    // Marks the blocks of a fragment of `length` bytes at block `offset`; the
    // bytes of it to store: a fragment before the last keeps whole blocks. The
    // caller has checked offset * 8 + length against the map's room.
    std::int32_t MARK(std::int32_t length, std::int32_t offset, bool last) {
        if (last) {
            total = static_cast<std::uint16_t>(offset * 8 + length);
            block_count = static_cast<std::uint16_t>((total + 7) / 8);
        } else {
            length &= ~7;
        }
        std::int32_t blocks = (length + 7) / 8;
        for (std::int32_t b = offset; b < offset + blocks; ++b)
            map[b / 8] = static_cast<std::uint8_t>(map[b / 8] | 1u << (b % 8));
        return length;
    }
    // Every block up to the last fragment's end has come.
    bool ALL_IN() const {
        if (block_count == 0) return false;
        for (std::int32_t b = 0; b < block_count; ++b)
            if (!(map[b / 8] & 1u << (b % 8))) return false;
        return true;
    }
};

// Moves the first free record (the caller has seen that there is one) to
// the front of the active list.
template <typename R, typename LISTS>
R* TAKE(LISTS& lists) {
    R* r = lists.free;
    lists.free = r->next;
    r->prev = nullptr;
    r->next = lists.active;
    if (r->next) r->next->prev = r;
    lists.active = r;
    return r;
}

// Takes an active record off its list and puts it on the free list.
template <typename LISTS, typename R>
void PUT_BACK(LISTS& lists, R* r) {
    if (r->prev)
        r->prev->next = r->next;
    else
        lists.active = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = nullptr;
    r->next = lists.free;
    lists.free = r;
}

}  // namespace REASM_BLOCKS
