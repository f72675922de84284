// Counted pool memory. Blocks are counted by pool kind and tag so that a clean
// unload can be checked; tests can make allocations fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nt {

enum class PoolKind : int { Paged = 0, NonPaged = 1 };

// Returns nullptr when the pool refuses (or a test told it to).
void* PoolAllocate(PoolKind kind, std::size_t size, std::uint32_t tag);
// size and tag are those given at allocation; a mismatch is a caller fault and aborts.
void PoolFree(void* block, std::size_t size);

struct PoolUsage {
    std::int64_t blocks = 0;
    std::int64_t bytes = 0;
};
PoolUsage PoolOutstanding(PoolKind kind);
PoolUsage PoolOutstanding(PoolKind kind, std::uint32_t tag);
std::int64_t PoolOutstandingBlocks();  // both kinds, every tag

// Test seam: the next `count` allocations after `skip` successful ones fail.
void PoolFailAfter(int skip, int count = 1);
void PoolFailNone();
// True while failures told by PoolFailAfter have not all happened.
bool PoolFailPending();

}  // namespace nt
