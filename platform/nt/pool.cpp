// Counted pool memory over the C heap. Each block carries a small header with
// its size, tag and kind; the set of live blocks is kept so that a double free
// or a foreign pointer is reported instead of corrupting the heap.
#include "platform/nt/pool.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

namespace nt {
namespace {

constexpr std::uint64_t kLiveMagic = 0x4C4F4F50'4556494CULL;   // "LIVEPOOL"
constexpr std::uint64_t kFreedMagic = 0x4C4F4F50'44454552ULL;  // "REEDPOOL"
constexpr int kKinds = 2;

// Padded to the strictest fundamental alignment so that the block behind it
// is as aligned as malloc's own.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::uint64_t size;
    std::uint32_t tag;
    std::uint32_t kind;
    std::uint64_t magic;
};

struct PoolState {
    std::mutex m;
    PoolUsage by_kind[kKinds];
    std::map<std::pair<int, std::uint32_t>, PoolUsage> by_tag;
    std::unordered_set<const void*> live;
    int fail_skip = 0;
    int fail_count = 0;
};

// Never destroyed: blocks may still be freed by static destructors at exit.
PoolState& State() {
    static PoolState* const state = new PoolState;
    return *state;
}

std::string TagText(std::uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

[[noreturn]] void Fatal(const char* what, const void* block, const BlockHeader* h, std::size_t size) {
    if (h != nullptr) {
        std::fprintf(stderr, "nt pool: %s: block %p tag 0x%08X '%s' kind %u allocated %llu bytes, freed as %zu\n",
                     what, block, h->tag, TagText(h->tag).c_str(), h->kind,
                     static_cast<unsigned long long>(h->size), size);
    } else {
        std::fprintf(stderr, "nt pool: %s: block %p freed as %zu bytes\n", what, block, size);
    }
    std::fflush(stderr);
    std::abort();
}

void Count(PoolState& s, int kind, std::uint32_t tag, std::int64_t blocks, std::int64_t bytes) {
    PoolUsage& t = s.by_tag[{kind, tag}];  // may throw: before any counter moves
    t.blocks += blocks;
    t.bytes += bytes;
    s.by_kind[kind].blocks += blocks;
    s.by_kind[kind].bytes += bytes;
}

}  // namespace

void* PoolAllocate(PoolKind kind, std::size_t size, std::uint32_t tag) {
    const int k = static_cast<int>(kind);
    if (k < 0 || k >= kKinds) return nullptr;
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader)) return nullptr;
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;

    PoolState& s = State();
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (s.fail_count > 0) {
            if (s.fail_skip > 0) {
                --s.fail_skip;
            } else {
                --s.fail_count;
                return nullptr;
            }
        }
    }

    void* raw = std::malloc(sizeof(BlockHeader) + size);
    if (raw == nullptr) return nullptr;
    auto* h = static_cast<BlockHeader*>(raw);
    h->size = size;
    h->tag = tag;
    h->kind = static_cast<std::uint32_t>(k);
    h->magic = kLiveMagic;
    void* block = h + 1;

    std::lock_guard<std::mutex> lk(s.m);
    try {
        s.live.insert(block);
        Count(s, k, tag, 1, static_cast<std::int64_t>(size));
    } catch (const std::bad_alloc&) {
        s.live.erase(block);
        std::free(raw);
        return nullptr;
    }
    return block;
}

void PoolFree(void* block, std::size_t size) {
    if (block == nullptr) Fatal("free of a nil block", block, nullptr, size);
    PoolState& s = State();
    BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
    {
        std::lock_guard<std::mutex> lk(s.m);
        auto it = s.live.find(block);
        if (it == s.live.end()) Fatal("free of a block that is not allocated (double free?)", block, nullptr, size);
        if (h->magic != kLiveMagic) Fatal("block header overwritten", block, h, size);
        if (h->size != size) Fatal("size mismatch", block, h, size);
        if (h->kind >= static_cast<std::uint32_t>(kKinds)) Fatal("block header overwritten", block, h, size);
        s.live.erase(it);
        Count(s, static_cast<int>(h->kind), h->tag, -1, -static_cast<std::int64_t>(size));
        h->magic = kFreedMagic;
    }
    std::free(h);
}

PoolUsage PoolOutstanding(PoolKind kind) {
    const int k = static_cast<int>(kind);
    if (k < 0 || k >= kKinds) return {};
    PoolState& s = State();
    std::lock_guard<std::mutex> lk(s.m);
    return s.by_kind[k];
}

PoolUsage PoolOutstanding(PoolKind kind, std::uint32_t tag) {
    PoolState& s = State();
    std::lock_guard<std::mutex> lk(s.m);
    auto it = s.by_tag.find({static_cast<int>(kind), tag});
    return it == s.by_tag.end() ? PoolUsage{} : it->second;
}

std::int64_t PoolOutstandingBlocks() {
    PoolState& s = State();
    std::lock_guard<std::mutex> lk(s.m);
    std::int64_t n = 0;
    for (const PoolUsage& u : s.by_kind) n += u.blocks;
    return n;
}

void PoolFailAfter(int skip, int count) {
    PoolState& s = State();
    std::lock_guard<std::mutex> lk(s.m);
    s.fail_skip = skip > 0 ? skip : 0;
    s.fail_count = count > 0 ? count : 0;
}

void PoolFailNone() {
    PoolState& s = State();
    std::lock_guard<std::mutex> lk(s.m);
    s.fail_skip = 0;
    s.fail_count = 0;
}

bool PoolFailPending() {
    PoolState& s = State();
    std::lock_guard<std::mutex> lk(s.m);
    return s.fail_count > 0;
}

}  // namespace nt
