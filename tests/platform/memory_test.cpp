// Global memory blocks: allocation, zero fill, locking, sizes, freeing,
// handle reuse, exhaustion and the failure switch.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "win/kernel.h"
#include "win/testing.h"

namespace {

using namespace win;

// Frees every block a test made, and turns the failure switch off.
class MemoryTest : public ::testing::Test {
protected:
    ~MemoryTest() override {
        win::testing::fail_global_alloc(0);
        for (HGLOBAL h : made_) GlobalFree(h);
    }
    HGLOBAL alloc(UINT flags, DWORD bytes) {
        HGLOBAL h = GlobalAlloc(flags, bytes);
        if (h != 0) made_.push_back(h);
        return h;
    }
    void forget(HGLOBAL h) { std::erase(made_, h); }

    std::vector<HGLOBAL> made_;
};

TEST_F(MemoryTest, BlocksAreZeroFilledWritableAndSized) {
    static const struct {
        UINT flags;
        DWORD bytes;
    } kCases[] = {
        {GMEM_MOVEABLE | GMEM_ZEROINIT, 1},    // the client record's flags (0x42)
        {GMEM_DDESHARE | GMEM_ZEROINIT, 1200},  // the console record's flags
        {GMEM_MOVEABLE, 50010},                 // the search's text buffer
        {GMEM_FIXED, 16},
        {GHND, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " bytes " << c.bytes);
        HGLOBAL h = alloc(c.flags, c.bytes);
        ASSERT_NE(h, 0);
        EXPECT_EQ(GlobalSize(h), c.bytes);
        auto* p = static_cast<unsigned char*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        for (DWORD i = 0; i < c.bytes; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
        std::memset(p, 0xA5, c.bytes);
        EXPECT_FALSE(GlobalUnlock(h));
    }
}

TEST_F(MemoryTest, LockedAddressStaysUntilFreedAndUnlockCountsLocks) {
    HGLOBAL h = alloc(GHND, 64);
    ASSERT_NE(h, 0);
    void* first = GlobalLock(h);
    void* second = GlobalLock(h);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    std::strcpy(static_cast<char*>(first), "kept");
    EXPECT_TRUE(GlobalUnlock(h));   // one lock still held
    EXPECT_FALSE(GlobalUnlock(h));  // now unlocked
    EXPECT_FALSE(GlobalUnlock(h));  // unlocking an unlocked block stays unlocked
    // Other blocks come and go; the address and contents stay.
    for (int i = 0; i < 100; ++i) {
        HGLOBAL other = GlobalAlloc(GHND, 4096);
        ASSERT_NE(other, 0);
        EXPECT_EQ(GlobalFree(other), 0);
    }
    EXPECT_EQ(GlobalLock(h), first);
    EXPECT_STREQ(static_cast<char*>(first), "kept");
}

TEST_F(MemoryTest, FreeReleasesTheHandleOnce) {
    HGLOBAL h = alloc(GHND, 8);
    ASSERT_NE(h, 0);
    ASSERT_NE(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalFree(h), 0);  // a locked block is freed too
    forget(h);
    EXPECT_EQ(GlobalFree(h), h);  // a second free fails with the handle
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GlobalLock(0), nullptr);
}

TEST_F(MemoryTest, FreedHandlesAreNotReusedAtOnce) {
    // A stale handle must not name the next block made: handles go round
    // the whole table before one comes back.
    HGLOBAL h = alloc(GHND, 8);
    ASSERT_NE(h, 0);
    ASSERT_EQ(GlobalFree(h), 0);
    forget(h);
    std::set<HGLOBAL> seen;
    for (int i = 0; i < 1000; ++i) {
        HGLOBAL n = alloc(GHND, 8);
        ASSERT_NE(n, 0);
        EXPECT_NE(n, h);
        EXPECT_TRUE(seen.insert(n).second) << "handle " << n << " given twice";
    }
}

TEST_F(MemoryTest, FailureSwitchFailsCountAfterSkip) {
    win::testing::fail_global_alloc(2, 1);
    EXPECT_NE(alloc(GHND, 8), 0);  // skipped
    EXPECT_EQ(alloc(GHND, 8), 0);
    EXPECT_EQ(alloc(GHND, 8), 0);
    EXPECT_NE(alloc(GHND, 8), 0);  // the switch has run out
    win::testing::fail_global_alloc(1);
    win::testing::fail_global_alloc(0);  // turned off before it struck
    EXPECT_NE(alloc(GHND, 8), 0);
}

TEST_F(MemoryTest, FullTableGivesZeroAndRecovers) {
    // 65535 handles exist; taking them all makes the next allocation fail,
    // and a freed one can be taken again.
    HGLOBAL h = 0;
    int made = 0;
    while ((h = alloc(GMEM_MOVEABLE, 1)) != 0) {
        ASSERT_LE(++made, 65535);
    }
    EXPECT_GT(made, 60000);  // other tests of this program hold few blocks
    HGLOBAL back = made_.back();
    ASSERT_EQ(GlobalFree(back), 0);
    forget(back);
    EXPECT_NE(alloc(GHND, 1), 0);
}

}  // namespace
