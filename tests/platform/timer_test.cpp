// Timers against the layer's clock: due times, identifiers, resets, kills,
// one message for a late timer, and the tick count's wrap.
#include "core/loop.h"
#include "core_support.h"

using namespace win;
using core_test::CoreTest;

namespace {

// Whether a WM_TIMER for (hwnd, id) can be taken now (it is taken).
bool timer_fires(HWND hwnd, UINT id) {
    MSG m{};
    if (!PeekMessage(&m, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE)) return false;
    return m.message == WM_TIMER && m.wParam == id && m.hwnd == hwnd;
}

}  // namespace

TEST_F(CoreTest, TimerFallsDueOnTheMovedClock) {
    HWND h = make();
    ASSERT_EQ(SetTimer(h, 5, 100000, nullptr), 5u);
    EXPECT_EQ(win::testing::timer_count(), 1);
    win::testing::advance_clock(99000);
    EXPECT_FALSE(timer_fires(h, 5));
    win::testing::advance_clock(1000);
    EXPECT_TRUE(timer_fires(h, 5));
    EXPECT_FALSE(timer_fires(h, 5));  // the next one is a period away
    win::testing::advance_clock(100000);
    EXPECT_TRUE(timer_fires(h, 5));
    EXPECT_TRUE(KillTimer(h, 5));
}

TEST_F(CoreTest, LateTimerMakesOneMessage) {
    HWND h = make();
    SetTimer(h, 1, 30000, nullptr);
    win::testing::advance_clock(30000 * 5);  // five periods missed
    EXPECT_TRUE(timer_fires(h, 1));
    EXPECT_FALSE(timer_fires(h, 1));
    win::testing::advance_clock(30000);
    EXPECT_TRUE(timer_fires(h, 1));
    KillTimer(h, 1);
}

TEST_F(CoreTest, PeekWithoutRemoveLeavesTheTimerDue) {
    HWND h = make();
    SetTimer(h, 2, 1000, nullptr);
    win::testing::advance_clock(1000);
    MSG m{};
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_TRUE(timer_fires(h, 2));
    KillTimer(h, 2);
}

TEST_F(CoreTest, IdentifierZeroGetsANewOne) {
    HWND h = make();
    UINT a = SetTimer(h, 0, 30000, nullptr);
    UINT b = SetTimer(h, 0, 30000, nullptr);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(win::testing::timer_count(), 2);
    // Without a window, an identifier that names no timer is replaced too.
    UINT c = SetTimer(0, 12345, 1000, nullptr);
    EXPECT_NE(c, 0u);
    EXPECT_EQ(SetTimer(0, c, 1000, nullptr), c);  // an existing one is reset
    EXPECT_EQ(win::testing::timer_count(), 3);
    KillTimer(h, a);
    KillTimer(h, b);
    KillTimer(0, c);
}

TEST_F(CoreTest, SetTimerAgainResetsIt) {
    HWND h = make();
    SetTimer(h, 7, 1000, nullptr);
    win::testing::advance_clock(900);
    EXPECT_EQ(SetTimer(h, 7, 1000, nullptr), 7u);
    EXPECT_EQ(win::testing::timer_count(), 1);
    win::testing::advance_clock(900);
    EXPECT_FALSE(timer_fires(h, 7));
    win::testing::advance_clock(100);
    EXPECT_TRUE(timer_fires(h, 7));
    KillTimer(h, 7);
}

TEST_F(CoreTest, KillTimerStopsItOnce) {
    HWND h = make();
    SetTimer(h, 9, 10, nullptr);
    win::testing::advance_clock(10);
    EXPECT_TRUE(KillTimer(h, 9));
    EXPECT_FALSE(timer_fires(h, 9));
    EXPECT_FALSE(KillTimer(h, 9));
    EXPECT_FALSE(KillTimer(h, 1234));
    EXPECT_EQ(win::testing::timer_count(), 0);
}

TEST_F(CoreTest, TimersGoWithTheirWindow) {
    HWND h = make();
    SetTimer(h, 1, 10, nullptr);
    SetTimer(h, 2, 10, nullptr);
    EXPECT_EQ(win::testing::timer_count(), 2);
    DestroyWindow(h);
    EXPECT_EQ(win::testing::timer_count(), 0);
    EXPECT_EQ(SetTimer(h, 1, 10, nullptr), 0u);  // no timer for a dead window
}

TEST_F(CoreTest, EarlierDueTimerComesFirst) {
    HWND h = make();
    SetTimer(h, 1, 2000, nullptr);
    SetTimer(h, 2, 1000, nullptr);
    win::testing::advance_clock(5000);
    EXPECT_TRUE(timer_fires(h, 2));
    EXPECT_TRUE(timer_fires(h, 1));
    KillTimer(h, 1);
    KillTimer(h, 2);
}

TEST_F(CoreTest, TimersDueTogetherComeInTheOrderTheyWereSet) {
    win::testing::hold_clock(true);  // so that all three fall due at once
    HWND h = make();
    SetTimer(h, 3, 1000, nullptr);
    SetTimer(h, 1, 1000, nullptr);
    SetTimer(h, 2, 1000, nullptr);
    SetTimer(h, 3, 1000, nullptr);  // set again: now the last
    win::testing::advance_clock(1000);
    EXPECT_TRUE(timer_fires(h, 1));
    EXPECT_TRUE(timer_fires(h, 2));
    EXPECT_TRUE(timer_fires(h, 3));
    win::testing::hold_clock(false);
    KillTimer(h, 1);
    KillTimer(h, 2);
    KillTimer(h, 3);
}

TEST(TickCount, AHeldClockMovesOnlyWhenAdvanced) {
    win::testing::hold_clock(true);
    DWORD held = GetTickCount();
    for (int i = 0; i < 5; ++i) plat::loop::run_once(1);  // real time passes
    EXPECT_EQ(GetTickCount(), held);
    win::testing::advance_clock(7);
    EXPECT_EQ(GetTickCount(), held + 7);
    win::testing::hold_clock(false);
    EXPECT_GE(GetTickCount() - held, 7u) << "running again from where it stood";
}

TEST(TickCount, FollowsTheClockAndWraps) {
    win::testing::set_tick_shift(0);
    DWORD base = GetTickCount();
    // Shift the count to 256 ms before the wrap.
    win::testing::set_tick_shift(0xFFFFFF00u - base);
    DWORD before = GetTickCount();
    EXPECT_GE(before, 0xFFFFFF00u);
    win::testing::advance_clock(512);
    DWORD after = GetTickCount();
    EXPECT_LT(after, before);  // it wrapped
    DWORD elapsed = after - before;  // unsigned arithmetic still gives the time
    EXPECT_GE(elapsed, 512u);
    EXPECT_LT(elapsed, 512u + 10000u);
    EXPECT_EQ(GetCurrentTime() - after < 10000u, true);
    win::testing::set_tick_shift(0);
}
