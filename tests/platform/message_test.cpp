// The message queue: the order of posted, quit, paint and timer messages,
// filters, nesting of sent messages and of pumping handlers, translation,
// dispatch, registered messages and the wait's time-out.
#include <unistd.h>
#include <sys/epoll.h>

#include "core_support.h"
#include "core/loop.h"
#include "core/yield.h"
#include "win/gdi.h"

using namespace win;
using core_test::CoreTest;
using core_test::handlers;
using core_test::message_log;

namespace {

// Three numbers in rising order, so a range filter such as kMsgB to kMsgC can leave kMsgA out
// while still taking its neighbours.
constexpr UINT kMsgA = WM_USER + 1;
constexpr UINT kMsgB = WM_USER + 2;
constexpr UINT kMsgC = WM_USER + 3;

// Peeks and removes the next message, or WM_NULL when there is none.
MSG take() {
    // PeekMessage does not wait, so a test that expects an empty queue gets an answer instead of
    // hanging. The reset after a failed peek makes the number WM_NULL whatever that call left in
    // m.
    MSG m{};
    if (!PeekMessage(&m, 0, 0, 0, PM_REMOVE)) m = MSG{};
    return m;
}

}  // namespace

// The paint, the timer and the quit are all pending before the message is posted, so the order
// taken shows rank and not age: the posted message wins although it came last.
TEST_F(CoreTest, PostedThenQuitThenPaintThenTimer) {
    HWND h = make();
    ShowWindow(h, SW_SHOWNORMAL);  // comes into view: invalid
    ASSERT_EQ(SetTimer(h, 1, 10, nullptr), 1u);
    win::testing::advance_clock(10);
    PostQuitMessage(3);
    ASSERT_TRUE(PostMessage(h, kMsgA, 0, 0));

    MSG m = take();
    EXPECT_EQ(m.message, kMsgA);
    m = take();
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 3);
    m = take();
    EXPECT_EQ(m.message, WM_PAINT);
    EXPECT_EQ(m.hwnd, h);
    // A paint request comes from the window's invalid area, so taking WM_PAINT does not use it up.
    // Without this dispatch the next take would give WM_PAINT again and the timer would never have
    // its turn.
    DispatchMessage(&m);  // the default procedure validates
    m = take();
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wParam, 1);
    EXPECT_EQ(take().message, WM_NULL);
    KillTimer(h, 1);
}

TEST_F(CoreTest, GetMessageEndsWithQuit) {
    PostQuitMessage(7);
    MSG m{};
    // FALSE means quit, not an empty queue; the message is filled in all the same, so the exit
    // code can be read from wParam.
    EXPECT_EQ(GetMessage(&m, 0, 0, 0), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7);
}

TEST_F(CoreTest, FiltersByWindowAndRange) {
    HWND a = make("a");
    HWND b = make("b");
    PostMessage(a, kMsgA, 1, 0);
    PostMessage(b, kMsgB, 2, 0);
    PostMessage(a, kMsgC, 3, 0);
    static const struct {
        const char* name;
        int window;  // 0 none, 1 a, 2 b
        UINT first, last;
        UINT expected;
    } kCases[] = {
        {"no filter takes the oldest", 0, 0, 0, kMsgA},
        {"window b", 2, 0, 0, kMsgB},
        {"range of C only", 0, kMsgC, kMsgC, kMsgC},
        {"window a, range B..C", 1, kMsgB, kMsgC, kMsgC},
        {"window b, range of C: nothing", 2, kMsgC, kMsgC, WM_NULL},
        {"range below user messages: nothing", 0, WM_CREATE, WM_DESTROY, WM_NULL},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HWND filter = c.window == 1 ? a : c.window == 2 ? b : 0;
        MSG m{};
        // Looking without removing lets each row run against the same three messages. Zero for
        // both ends means no range. For window a with B to C, A fails the range and B belongs to
        // the other window, which leaves C.
        BOOL got = PeekMessage(&m, filter, c.first, c.last, PM_NOREMOVE);
        if (c.expected == WM_NULL) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(m.message, c.expected);
        }
    }
    EXPECT_EQ(plat::queue::size(), 3u);  // PM_NOREMOVE took nothing
}

TEST_F(CoreTest, NoRemoveLeavesTheMessageRemoveTakesIt) {
    HWND h = make();
    PostMessage(h, kMsgA, 5, 6);
    MSG m{};
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
    // The second look must succeed too, which shows that the first left the message in the queue.
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, kMsgA);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, kMsgA);
    EXPECT_EQ(m.wParam, 5);
    EXPECT_EQ(m.lParam, 6);
    EXPECT_EQ(m.hwnd, h);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
}

TEST_F(CoreTest, SentMessagesNestAndReturnResults) {
    HWND a = make("a");
    HWND b = make("b");
    // The handler waits inside SendMessage for b's answer: 4 goes on as 5, b returns 5, and a
    // returns 5 * 10 = 50. No pump runs here, so both calls are made directly.
    handlers()[kMsgA] = [b](HWND, UINT, WPARAM w, LPARAM) -> LRESULT {
        return SendMessage(b, kMsgB, static_cast<WPARAM>(w + 1), 0) * 10;
    };
    handlers()[kMsgB] = [](HWND, UINT, WPARAM w, LPARAM) -> LRESULT { return w; };
    message_log().clear();
    EXPECT_EQ(SendMessage(a, kMsgA, 4, 0), 50);
    auto seq = core_test::sequence({kMsgA, kMsgB});
    EXPECT_EQ(seq, (std::vector<UINT>{kMsgA, kMsgB}));
    // No window has the handle 0, so no handler runs. Had kMsgA's handler run with 0, the result
    // would have been 10.
    EXPECT_EQ(SendMessage(0, kMsgA, 0, 0), 0);
}

TEST_F(CoreTest, HandlerThatPumpsKeepsTheQueueWhole) {
    HWND h = make();
    int depth = 0, deepest = 0;
    // A pumps everything (B arrives inside it, and B pumps C and the D that
    // A posted while B is still running).
    handlers()[kMsgA] = [&](HWND hwnd, UINT, WPARAM, LPARAM) -> LRESULT {
        ++depth;
        deepest = std::max(deepest, depth);
        // Posted before the inner loop starts, this message lands behind B and C, so the queue
        // then reads B, C, WM_USER + 4.
        PostMessage(hwnd, WM_USER + 4, 0, 0);
        MSG m{};
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        --depth;
        return 0;
    };
    handlers()[kMsgB] = [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        ++depth;
        deepest = std::max(deepest, depth);
        MSG m{};
        // B takes a single message, which is C, and returns to A's loop, which then takes WM_USER
        // + 4. The order of arrival holds although three loops or peeks share one queue.
        if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        --depth;
        return 0;
    };
    PostMessage(h, kMsgA, 0, 0);
    PostMessage(h, kMsgB, 0, 0);
    PostMessage(h, kMsgC, 0, 0);
    message_log().clear();
    MSG m{};
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    EXPECT_EQ(core_test::sequence({kMsgA, kMsgB, kMsgC, WM_USER + 4}),
              (std::vector<UINT>{kMsgA, kMsgB, kMsgC, WM_USER + 4}));
    // Only A and B count depth: A raises it to 1 and B, dispatched from inside A, to 2. A value of
    // 1 would mean that B ran after A had returned.
    EXPECT_EQ(deepest, 2);
    EXPECT_EQ(plat::queue::size(), 0u);
}

TEST_F(CoreTest, DeadWindowsTakeNoMessages) {
    HWND h = make();
    PostMessage(h, kMsgA, 0, 0);
    DestroyWindow(h);
    EXPECT_FALSE(PostMessage(h, kMsgA, 0, 0));
    EXPECT_EQ(SendMessage(h, kMsgA, 0, 0), 0);
    EXPECT_EQ(plat::queue::size(), 0u);  // the one posted before went with it
    MSG m{};
    // A filter naming a dead window gives -1, neither a message nor a quit. A loop that tests only
    // for nonzero would take it for a message.
    EXPECT_EQ(GetMessage(&m, h, 0, 0), -1);
}

TEST_F(CoreTest, InvalidationsMergeIntoOnePaint) {
    HWND h = make();
    ShowWindow(h, SW_SHOWNORMAL);
    // Showing the window made it invalid; dispatching that paint first gives the merge below a
    // valid window to start from.
    drain();
    auto* w = plat::windows::find(h);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->needs_paint);

    // The merged area is the smallest rectangle around both: left min(8, 40) = 8, top min(16, 0) =
    // 0, right max(24, 48) = 48, bottom max(32, 16) = 32. It also covers ground that neither
    // rectangle asked for.
    RECT r1{8, 16, 24, 32}, r2{40, 0, 48, 16};
    InvalidateRect(h, &r1, FALSE);
    InvalidateRect(h, &r2, TRUE);
    EXPECT_TRUE(w->needs_paint);
    // One call asking for an erase is enough for the merged area, even though the other passed
    // FALSE.
    EXPECT_TRUE(w->erase_pending);
    EXPECT_EQ(w->invalid.left, 8);
    EXPECT_EQ(w->invalid.top, 0);
    EXPECT_EQ(w->invalid.right, 48);
    EXPECT_EQ(w->invalid.bottom, 32);
    message_log().clear();
    drain();
    EXPECT_EQ(core_test::received(h, WM_PAINT).size(), 1u);

    // A null rectangle stands for the whole client area. The erase flag stays off because the
    // paint above used up the earlier request.
    InvalidateRect(h, nullptr, FALSE);
    EXPECT_EQ(w->invalid.right, w->client_width);
    EXPECT_EQ(w->invalid.bottom, w->client_height);
    EXPECT_FALSE(w->erase_pending);
    ValidateRect(h, nullptr);
    EXPECT_FALSE(w->needs_paint);
    MSG m{};
    // Validating withdraws the paint, since WM_PAINT follows from the window's state and does not
    // wait in the queue as a posted message does.
    EXPECT_FALSE(PeekMessage(&m, 0, WM_PAINT, WM_PAINT, PM_NOREMOVE));
}

TEST_F(CoreTest, ValidateRectRemovesOnlyWhatLeavesARectangle) {
    HWND h = make();
    auto* w = plat::windows::find(h);
    static const struct {
        const char* name;
        RECT validate;
        bool still_invalid;
        RECT left_over;
    } kCases[] = {
        {"all of it", {0, 0, 100, 100}, false, {0, 0, 0, 0}},
        {"top band", {0, 0, 100, 20}, true, {0, 20, 80, 64}},
        {"left band", {0, 0, 30, 64}, true, {30, 0, 80, 64}},
        {"a hole in the middle keeps all", {10, 10, 20, 20}, true, {0, 0, 80, 64}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RECT r{0, 0, 80, 64};
        InvalidateRect(h, &r, FALSE);
        // The invalid area is a single rectangle, so a cut counts only if a rectangle remains. The
        // top band spans the full width and leaves rows 20 to 64; the left band spans the full
        // height and leaves columns 30 to 80. A hole would leave a frame, so nothing is removed.
        ValidateRect(h, &c.validate);
        EXPECT_EQ(w->needs_paint, c.still_invalid);
        if (c.still_invalid) {
            EXPECT_EQ(w->invalid.left, c.left_over.left);
            EXPECT_EQ(w->invalid.top, c.left_over.top);
            EXPECT_EQ(w->invalid.right, c.left_over.right);
            EXPECT_EQ(w->invalid.bottom, c.left_over.bottom);
        }
        // Clears the remainder, which would otherwise merge with the next row's rectangle and hide
        // a wrong result.
        ValidateRect(h, nullptr);
    }
}

TEST_F(CoreTest, HiddenAndIconicWindowsAreNotPaintedUntilShown) {
    HWND h = make();
    InvalidateRect(h, nullptr, TRUE);
    MSG m{};
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));  // hidden
    ShowWindow(h, SW_SHOWMINNOACTIVE);
    // These peeks have no filter, so FALSE also shows that neither creating nor minimizing the
    // window left another message waiting.
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));  // an icon
    ShowWindow(h, SW_RESTORE);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_PAINT);
}

TEST_F(CoreTest, UpdateWindowPaintsAtOnce) {
    HWND h = make();
    ShowWindow(h, SW_SHOWNORMAL);
    drain();
    message_log().clear();
    UpdateWindow(h);  // valid: nothing
    EXPECT_TRUE(core_test::received(h, WM_PAINT).empty());
    InvalidateRect(h, nullptr, FALSE);
    // The paint reaches the procedure before UpdateWindow returns; no message loop runs between
    // this call and the check of the log.
    UpdateWindow(h);
    EXPECT_EQ(core_test::received(h, WM_PAINT).size(), 1u);
    EXPECT_FALSE(plat::windows::find(h)->needs_paint);
}

TEST_F(CoreTest, TranslateMessageMakesCharactersOfMarkedKeys) {
    HWND h = make();
    static const struct {
        WPARAM key;
        bool marked;
        WPARAM expected_char;  // 0: none
    } kCases[] = {
        {VK_RETURN, true, 13}, {VK_BACK, true, 8},   {VK_TAB, true, 9},    {VK_ESCAPE, true, 27},
        {VK_RETURN, false, 0}, {VK_BACK, false, 0},  {'A', true, 0},       {VK_LEFT, true, 0},
    };
    // A character needs both the mark and a key that has one here: an unmarked VK_RETURN gives
    // none, and neither does a marked 'A' or VK_LEFT.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        SCOPED_TRACE(c.marked);
        LPARAM lp = 1 | (c.marked ? plat::windows::KEYDOWN_UNTRANSLATED : 0);
        PostMessage(h, WM_KEYDOWN, c.key, lp);
        // This message waits behind the key as a marker. A character made by TranslateMessage must
        // come out ahead of it although it is made later; if none is made, the marker is next.
        PostMessage(h, kMsgA, 0, 0);
        MSG key = take();
        ASSERT_EQ(key.message, WM_KEYDOWN);
        // TRUE says that the message was a key message, not that a character was made, so it holds
        // for each row.
        EXPECT_TRUE(TranslateMessage(&key));
        MSG next = take();
        if (c.expected_char != 0) {
            EXPECT_EQ(next.message, WM_CHAR);
            EXPECT_EQ(next.wParam, c.expected_char);
            // The mark must not pass on to the character message.
            EXPECT_EQ(next.lParam & plat::windows::KEYDOWN_UNTRANSLATED, 0);
            next = take();
        }
        EXPECT_EQ(next.message, kMsgA);
    }
    MSG other{h, kMsgA, 0, 0, 0, {0, 0}};
    EXPECT_FALSE(TranslateMessage(&other));
}

namespace {
// A timer procedure is a plain function pointer and cannot capture a test's locals, so its results
// go into these variables; the test resets the count before use.
int proc_calls = 0;
UINT proc_id = 0;
// A timer procedure that counts its calls.
void counting_timer_proc(HWND, UINT msg, UINT id, DWORD) {
    if (msg == WM_TIMER) ++proc_calls;
    proc_id = id;
}
}  // namespace

TEST_F(CoreTest, DispatchCallsOnlyProceduresOfLiveTimers) {
    proc_calls = 0;
    // With no window and an id of 0 the timer gets an id chosen for it, so the returned value is
    // the one to compare and to kill.
    UINT id = SetTimer(0, 0, 20, counting_timer_proc);
    ASSERT_NE(id, 0u);
    win::testing::advance_clock(20);
    MSG m{};
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.hwnd, 0);
    DispatchMessage(&m);
    EXPECT_EQ(proc_calls, 1);
    EXPECT_EQ(proc_id, id);
    KillTimer(0, id);
    DispatchMessage(&m);  // the timer is gone: its procedure is not called
    EXPECT_EQ(proc_calls, 1);
    // A forged WM_TIMER naming a procedure does not call it either.
    PostMessage(0, WM_TIMER, 99, reinterpret_cast<LPARAM>(&counting_timer_proc));
    // No live timer has the id 99, so the pointer carried in lParam is not enough to get the
    // procedure called and the count stays at 1.
    m = take();
    DispatchMessage(&m);
    EXPECT_EQ(proc_calls, 1);
}

TEST_F(CoreTest, RegisteredMessagesMatchByNameWithoutCase) {
    UINT input = RegisterWindowMessage("TTY_INPUT");
    // Registered numbers start at 0xC000, so the 0 returned for a missing name cannot be mistaken
    // for one.
    EXPECT_GE(input, 0xC000u);
    EXPECT_EQ(RegisterWindowMessage("tty_input"), input);
    EXPECT_EQ(RegisterWindowMessage("TTY_INPUT"), input);
    UINT destroyed = RegisterWindowMessage("TTY_DESTROYED");
    EXPECT_GE(destroyed, 0xC000u);
    EXPECT_NE(destroyed, input);
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

TEST_F(CoreTest, WaitSleepsUntilTheNextTimer) {
    HWND h = make();
    EXPECT_EQ(plat::queue::wait_timeout_ms(0, 0, 0), -1);  // nothing to wake for
    SetTimer(h, 1, 100000, nullptr);
    int t = plat::queue::wait_timeout_ms(0, 0, 0);
    // The clock also runs on by itself, so the check allows for up to a second spent since
    // SetTimer instead of expecting exactly 100000.
    EXPECT_GT(t, 99000);
    EXPECT_LE(t, 100000);
    win::testing::advance_clock(99950);
    t = plat::queue::wait_timeout_ms(0, 0, 0);
    EXPECT_GT(t, 0);
    EXPECT_LE(t, 50);
    // A filter that cannot take the timer does not wake for it.
    HWND other = make("other");
    EXPECT_EQ(plat::queue::wait_timeout_ms(other, 0, 0), -1);
    // WM_TIMER lies outside the range kMsgA to kMsgB, so the timer cannot end such a wait and the
    // result is -1, a wait without limit.
    EXPECT_EQ(plat::queue::wait_timeout_ms(0, kMsgA, kMsgB), -1);
    // The yield waits until the timer, at most 50 ms.
    EXPECT_LE(plat::queue::yield_timeout_ms(0, 0, 0), 50);
    // No timer can wake this filter, but a yield must still end, so the cap of 50 applies where
    // the plain wait gave -1.
    EXPECT_EQ(plat::queue::yield_timeout_ms(other, 0, 0), 50);
    win::testing::advance_clock(50);
    // 99950 + 50 reaches the 100000 of the timer, so there is nothing left to wait for.
    EXPECT_EQ(plat::queue::wait_timeout_ms(0, 0, 0), 0);
    MSG m{};
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_TIMER);
    KillTimer(h, 1);
}

TEST(ClockWait, RealWaitIsTheClockDistanceOverTheRateRoundedUp) {
    static const struct {
        std::uint64_t due, now, rate;
        int cap, expected;
    } kCases[] = {
        {100, 100, 1, -1, 0}, {100, 150, 1, -1, 0},     {150, 100, 1, -1, 50},
        {150, 100, 10, -1, 5}, {151, 100, 10, -1, 6},    {101, 100, 1000, -1, 1},
        {1100, 100, 1, 50, 50}, {120, 100, 1, 50, 20},   {100 + 5000000000ull, 100, 1, -1, 2147483647},
    };
    // The distance is divided by the rate and rounded up, as rounding down would wake before the
    // time is due: 51 / 10 gives 6. A time already past gives 0, not a wrapped unsigned
    // difference. A cap of -1 means none; 1000 capped at 50 gives 50, and five thousand million is
    // held to the largest int.
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.due << " " << c.now << " " << c.rate << " " << c.cap);
        EXPECT_EQ(plat::clock::real_wait_ms(c.due, c.now, c.rate, c.cap), c.expected);
    }
}

TEST_F(CoreTest, GetMessageWakesForAWatchedDescriptor) {
    HWND h = make();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int reads = 0;
    // The event loop runs this callback while GetMessage waits. Reading the byte clears the
    // readiness, and the message it posts is what lets GetMessage return.
    ASSERT_TRUE(plat::loop::watch(fds[0], EPOLLIN, [&](std::uint32_t) {
        char c;
        if (read(fds[0], &c, 1) == 1) ++reads;
        PostMessage(h, kMsgB, static_cast<WPARAM>(c), 0);
    }));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    MSG m{};
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));  // no timer set: only the pipe can wake it
    EXPECT_EQ(m.message, kMsgB);
    EXPECT_EQ(m.wParam, 'x');
    EXPECT_EQ(reads, 1);
    // The watch ends before the descriptor closes, because its number can be given out again and
    // the callback refers to locals of this test.
    plat::loop::unwatch(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(CoreTest, PeekAfterATaskPollWaitsForTheNextTimer) {
    HWND h = make();
    SetTimer(h, 3, 1, nullptr);  // due 1 ms from now on the layer's clock
    MSG m{};
    // After this note, a peek that finds nothing waits for the next timer and looks again. Without
    // it the peek could return FALSE before the 1 ms has passed.
    plat::yield::note_task_poll();
    // The first look may come before the timer is due; the yield's wait
    // then lasts until it is, and the second look finds it.
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    plat::yield::take();
    KillTimer(h, 3);
}
