// Packet buffers, queues and pools. Every list change runs under the packet
// lock and holds it for the pointer updates only.
#include "driver/net/net_pkt.h"

#include <cstring>

#include "driver/net/net_arp.h"
#include "driver/net/net_env.h"
#include "driver/services/hex.h"
#include "driver/services/strings.h"

namespace {

struct PacketHold {
    PacketHold() { NET_ENV::PKT_ENTER(); }
    ~PacketHold() { NET_ENV::PKT_LEAVE(); }
    PacketHold(const PacketHold&) = delete;
    PacketHold& operator=(const PacketHold&) = delete;
};

// The block of a pool with the given extra room: extra + 14 + 1500, kept
// within the 16-bit buffer size.
constexpr std::uint32_t BASE_SIZE = ETH_HEADER + 1500;
constexpr std::uint16_t MAX_EXTRA = static_cast<std::uint16_t>(0xFFFF - BASE_SIZE);

// The frame's bytes, addressed through the block rather than the declared one-byte array.
std::uint8_t* FrameOf(PACKET* p) { return reinterpret_cast<std::uint8_t*>(p) + offsetof(PACKET, frame); }
const std::uint8_t* FrameOf(const PACKET* p) {
    return reinterpret_cast<const std::uint8_t*>(p) + offsetof(PACKET, frame);
}

ShortString PacketLine(std::string_view what, const PACKET* p) {
    ShortString s(what);
    s.append(HEX::HEXPTR(p).view());
    s.append(" next = ");
    s.append(HEX::HEXPTR(p->next).view());
    s.append(" prev = ");
    s.append(HEX::HEXPTR(p->prev).view());
    return s;
}

}  // namespace

std::size_t PACKET::capacity() const {
    const std::size_t block = owner ? owner->buffer_size : sizeof(PACKET);
    return block - offsetof(PACKET, frame);
}

// ---- Queues

void PACKET_QUEUE::RESET() {
    count = 0;
    head = nullptr;
    tail = nullptr;
}

void PACKET_QUEUE::PUT(PACKET* packet) {
    if (!packet) return;
    PacketHold hold;
    packet->next = nullptr;
    packet->prev = tail;
    if (tail)
        tail->next = packet;
    else
        head = packet;
    tail = packet;
    count += 1;
}

PACKET* PACKET_QUEUE::GET() {
    PacketHold hold;
    if (count <= 0 || !head) return nullptr;
    PACKET* packet = head;
    count -= 1;
    head = packet->next;
    if (head)
        head->prev = nullptr;
    else
        tail = nullptr;
    return packet;
}

void PACKET_QUEUE::FREE_ALL() {
    // Bounded by the count at the start, so a queue refilled meanwhile cannot keep us here.
    std::int32_t n;
    {
        PacketHold hold;
        n = count;
    }
    for (; n > 0; --n) {
        PACKET* packet = GET();
        if (!packet) break;
        RELEASE(packet);
    }
}

// ---- Pools

void PACKET_POOL::RESET() {
    queue.RESET();
    nfree = 0;
    free = nullptr;
    allocated = 0;
}

void PACKET_POOL::INIT(std::int32_t count, std::uint16_t extra) {
    // A pool filled a second time gives its first blocks back instead of losing them.
    if (allocated > 0) DONE();
    RESET();
    extra_size = extra > MAX_EXTRA ? MAX_EXTRA : extra;
    buffer_size = static_cast<std::uint16_t>(extra_size + BASE_SIZE);
    for (std::int32_t i = 0; i < count; ++i) {
        void* block = NET_ENV::ALLOC(buffer_size);
        if (!block) continue;
        std::memset(block, 0, buffer_size);
        auto* packet = static_cast<PACKET*>(block);
        packet->owner = this;
        allocated += 1;
        FREE(packet);
    }
}

void PACKET_POOL::DONE() {
    queue.FREE_ALL();
    // Only the blocks this pool made are freed here; a stray packet of another
    // pool goes back to its owner.
    for (std::int32_t guard = nfree; guard > 0; --guard) {
        PACKET* packet = GET_FREE(0);
        if (!packet) break;
        if (packet->owner != this) {
            RELEASE(packet);
            continue;
        }
        NET_ENV::FREE(packet, buffer_size);
        allocated -= 1;
    }
    if (allocated != 0) {
        // Still held somewhere: freeing them would leave that holder a dangling block.
        ShortString line("pool done with ");
        line.append(STRINGS::ISTR(allocated).view());
        line.append(" packets still out");
        NET_ENV::TRACE_LINE(line.view());
    }
    queue.RESET();
    nfree = 0;
    free = nullptr;
}

PACKET* PACKET_POOL::GET_FREE(std::int32_t reserve) {
    PacketHold hold;
    if (!free || nfree <= reserve) return nullptr;
    PACKET* packet = free;
    free = packet->next;
    nfree -= 1;
    return packet;
}

void PACKET_POOL::FREE(PACKET*& packet) {
    if (!packet) return;
    {
        PacketHold hold;
        packet->next = free;
        packet->prev = nullptr;
        free = packet;
        nfree += 1;
    }
    packet = nullptr;
}

PACKET* PACKET_POOL::RECV(PACKET_POOL& target) {
    PACKET* injected = queue.GET();
    if (!injected) return nullptr;
    PACKET* copy = target.GET_FREE(0);
    if (copy) {
        if (injected->length <= copy->capacity())
            COPY_PACKET(copy, injected);
        else
            RELEASE(copy);  // a frame the target cannot hold is dropped like one it has no room for
    }
    FREE(injected);
    return copy;
}

void PACKET_POOL::TRACE() {
    PacketHold hold;  // the trace ring's lock is taken inside this one, as the lock order allows
    ShortString line(" nfree=");
    line.append(STRINGS::ISTR(nfree).view());
    line.append(" count = ");
    line.append(STRINGS::ISTR(queue.count).view());
    line.append(" head=");
    line.append(HEX::HEXPTR(queue.head).view());
    line.append(" tail = ");
    line.append(HEX::HEXPTR(queue.tail).view());
    NET_ENV::TRACE_LINE(line.view());
    std::int32_t n = 0;
    // Walks bounded by the counts, so a damaged list cannot loop.
    for (PACKET* p = queue.head; p && n < queue.count; p = p->next, ++n)
        NET_ENV::TRACE_LINE(PacketLine("Data ", p).view());
    n = 0;
    for (PACKET* p = free; p && n < nfree; p = p->next, ++n) NET_ENV::TRACE_LINE(PacketLine("Free ", p).view());
}

void RELEASE(PACKET*& packet) {
    if (!packet) return;
    if (packet->owner)
        packet->owner->FREE(packet);
    else
        packet = nullptr;  // not a pool's packet: nobody to give it to
}

void COPY_PACKET(PACKET* destination, const PACKET* source) {
    // Callers make sure the frame fits; should it not, it is cut to the room
    // rather than written past the block.
    std::size_t n = source->length;
    if (n > source->capacity()) n = source->capacity();
    if (n > destination->capacity()) n = destination->capacity();
    destination->length = static_cast<std::uint16_t>(n);
    std::memcpy(FrameOf(destination), FrameOf(source), n);
}

std::uint8_t* SMALL_PACKET(PACKET* packet) { return reinterpret_cast<std::uint8_t*>(&packet->length); }

namespace NET_PKT {

void LOCK() { NET_ENV::PKT_ENTER(); }
void UNLOCK() { NET_ENV::PKT_LEAVE(); }

bool INIT_PACKETS() {
    if (!NET_ENV::PKT_LOCK_INIT()) return false;
    NET_ARP::ARP_CACHE.INIT();
    ARP_WAIT_DROPPED = 0;
    return true;
}

void DONE_PACKETS() {
    NET_ARP::ARP_CACHE.DONE();
    NET_ENV::PKT_LOCK_DONE();
}

}  // namespace NET_PKT
