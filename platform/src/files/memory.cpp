// Global memory blocks: 16-bit handles that index a table of host blocks.
//
// A block never moves, so the address that GlobalLock hands out stays valid
// until GlobalFree; the lock count is kept only so that GlobalUnlock can say
// whether the block is still locked. Every block is zero-filled, whether or
// not GMEM_ZEROINIT is given, so that no block ever shows old contents.

#include <cstdlib>
#include <vector>

#include "win/kernel.h"
#include "win/testing.h"

namespace plat::memory {
namespace {

constexpr std::size_t kSlots = 0xFFFF;  // handles 1 to 65535

struct Block {
    void* data = nullptr;  // null: the slot is free
    win::DWORD size = 0;
    unsigned locks = 0;
};

struct Table {
    std::vector<Block> slots = std::vector<Block>(kSlots + 1);  // slot 0 unused
    std::size_t next = 1;
    // Test switch: skip `fail_skip` allocations, then fail `fail_count`.
    int fail_skip = 0;
    int fail_count = 0;
};

// The one table of the process. It is never torn down: blocks that a
// program still holds when it ends (a console's record, say) stay owned by
// the table to the very end, and library exit code that runs after the
// program's static objects are gone may still free its blocks.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// The block a handle names, or null for 0, a free slot or a stale handle.
Block* find_block(Table& t, win::HGLOBAL mem) {
    if (mem == 0 || t.slots[mem].data == nullptr) return nullptr;
    return &t.slots[mem];
}

// Whether the test switch makes this allocation fail (and counts it).
bool injected_failure(Table& t) {
    if (t.fail_count <= 0) return false;
    if (t.fail_skip > 0) {
        --t.fail_skip;
        return false;
    }
    --t.fail_count;
    return true;
}

}  // namespace
}  // namespace plat::memory

namespace win {

HGLOBAL GlobalAlloc(UINT flags, DWORD bytes) {
    (void)flags;  // moveable, fixed, shareable: all blocks behave alike here
    auto& t = plat::memory::table();
    if (plat::memory::injected_failure(t)) return 0;

    // Find a free slot, in turn from the last one handed out, so that a
    // freed handle is reused as late as possible (a stale handle then
    // usually names nothing rather than another block).
    std::size_t slot = 0;
    for (std::size_t tries = 0; tries < plat::memory::kSlots; ++tries) {
        std::size_t candidate = t.next;
        t.next = candidate == plat::memory::kSlots ? 1 : candidate + 1;
        if (t.slots[candidate].data == nullptr) {
            slot = candidate;
            break;
        }
    }
    if (slot == 0) return 0;  // table full

    void* data = std::calloc(1, bytes == 0 ? 1 : bytes);
    if (data == nullptr) return 0;
    t.slots[slot] = plat::memory::Block{data, bytes, 0};
    return static_cast<HGLOBAL>(slot);
}

void* GlobalLock(HGLOBAL mem) {
    auto& t = plat::memory::table();
    auto* block = plat::memory::find_block(t, mem);
    if (block == nullptr) return nullptr;
    ++block->locks;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL mem) {
    auto& t = plat::memory::table();
    auto* block = plat::memory::find_block(t, mem);
    if (block == nullptr) return FALSE;
    if (block->locks > 0) --block->locks;
    return block->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
    auto& t = plat::memory::table();
    auto* block = plat::memory::find_block(t, mem);
    if (block == nullptr) return mem;
    std::free(block->data);
    *block = plat::memory::Block{};
    return 0;
}

DWORD GlobalSize(HGLOBAL mem) {
    auto& t = plat::memory::table();
    auto* block = plat::memory::find_block(t, mem);
    return block == nullptr ? 0 : block->size;
}

}  // namespace win

#if PLATFORM_TEST_HOOKS
namespace win::testing {

void fail_global_alloc(int count, int skip) {
    auto& t = plat::memory::table();
    t.fail_count = count > 0 ? count : 0;
    t.fail_skip = skip > 0 ? skip : 0;
}

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
