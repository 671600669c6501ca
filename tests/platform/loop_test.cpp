// The event loop itself: the order of a turn's phases, loop timers on the
// layer's clock (held and moved by the test), hooks, cancelling, and the end
// of a program whose event wait broke.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/loop.h"
#include "win/testing.h"

namespace {

// Holds the layer's clock for a test and lets it run again after.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // What earlier tests left ready (a child's end, a socket's last
        // event) is handled first, so that a turn's count is this test's.
        for (int i = 0; i < 100 && plat::loop::run_once(0) > 0; ++i) {
        }
        win::testing::hold_clock(true);
    }
    void TearDown() override {
        for (plat::loop::Id id : timers_) plat::loop::cancel(id);
        for (plat::loop::Id id : hooks_) plat::loop::remove_hook(id);
        win::testing::hold_clock(false);
    }

    // A timer that records its name when it runs.
    plat::loop::Id after(std::uint64_t ms, const std::string& name) {
        plat::loop::Id id = plat::loop::after(ms, [this, name] { ran_.push_back(name); });
        timers_.push_back(id);
        return id;
    }
    plat::loop::Id prepare(const std::string& name) {
        plat::loop::Id id = plat::loop::add_prepare([this, name] { ran_.push_back(name); });
        hooks_.push_back(id);
        return id;
    }
    plat::loop::Id idle(const std::string& name) {
        plat::loop::Id id = plat::loop::add_idle([this, name] { ran_.push_back(name); });
        hooks_.push_back(id);
        return id;
    }
    // A wait hook that records its name and whether the wait may block.
    plat::loop::Id before_wait(const std::string& name) {
        plat::loop::Id id = plat::loop::add_before_wait(
            [this, name](bool may_block) { ran_.push_back(name + (may_block ? ":may-block" : ":poll")); });
        hooks_.push_back(id);
        return id;
    }

    std::vector<std::string> ran_;
    std::vector<plat::loop::Id> timers_;
    std::vector<plat::loop::Id> hooks_;
};

// A pipe whose read end the loop watches; its callback records "fd" and
// empties the pipe.
struct WatchedPipe {
    int fds[2] = {-1, -1};
    explicit WatchedPipe(std::vector<std::string>* ran) {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        watched = plat::loop::watch(fds[0], EPOLLIN, [this, ran](std::uint32_t) {
            char buffer[16];
            while (read(fds[0], buffer, sizeof buffer) > 0) {
            }
            ran->push_back("fd");
        });
    }
    bool watched = false;
    ~WatchedPipe() {
        plat::loop::unwatch(fds[0]);
        close(fds[0]);
        close(fds[1]);
    }
    void poke() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

using Names = std::vector<std::string>;

TEST_F(LoopTest, ATurnRunsItsPhasesInOrder) {
    WatchedPipe pipe(&ran_);
    idle("idle");
    before_wait("wait");
    prepare("prepare");
    after(0, "timer");
    pipe.poke();
    // The idle hook makes this turn a poll, so it cannot sleep.
    EXPECT_EQ(plat::loop::run_once(-1), 2) << "the timer and the descriptor";
    EXPECT_EQ(ran_, (Names{"timer", "prepare", "wait:poll", "fd", "idle"}));
}

TEST_F(LoopTest, APollRunsTimersDescriptorsAndWaitHooksButNoOtherHooks) {
    WatchedPipe pipe(&ran_);
    prepare("prepare");
    idle("idle");
    before_wait("wait");
    after(0, "timer");
    pipe.poke();
    EXPECT_EQ(plat::loop::run_once(0), 2);
    EXPECT_EQ(ran_, (Names{"timer", "wait:poll", "fd"}));
}

// The wait hooks hear whether the wait may block: not in a poll, nor when a
// timer ran in the turn; yes when the turn may sleep.
TEST_F(LoopTest, WaitHooksTellWhetherTheWaitMayBlock) {
    before_wait("wait");
    plat::loop::run_once(0);
    after(0, "timer");
    plat::loop::run_once(1);
    WatchedPipe pipe(&ran_);
    pipe.poke();
    plat::loop::run_once(1000);  // the pipe is ready: no sleep
    EXPECT_EQ(ran_, (Names{"wait:poll", "timer", "wait:poll", "wait:may-block", "fd"}));
}

// Two pipes ready in one wait; the callback that runs first acts on the
// other pipe's descriptor before its reported event is dispatched.
struct TwoReadyPipes {
    int a[2] = {-1, -1};
    int b[2] = {-1, -1};
    TwoReadyPipes() {
        EXPECT_EQ(pipe2(a, O_CLOEXEC | O_NONBLOCK), 0);
        EXPECT_EQ(pipe2(b, O_CLOEXEC | O_NONBLOCK), 0);
        EXPECT_EQ(write(a[1], "x", 1), 1);
        EXPECT_EQ(write(b[1], "x", 1), 1);
    }
    ~TwoReadyPipes() {
        for (int fd : {a[0], a[1], b[0], b[1]}) {
            plat::loop::unwatch(fd);
            if (fd >= 0) close(fd);
        }
    }
};

// Watching a descriptor that is watched already keeps its entry in the set
// (no removal and no new add), and an event reported before the change
// goes to neither callback; the next wait gives it to the new one.
TEST_F(LoopTest, WatchingAWatchedDescriptorAgainKeepsItsEntry) {
    TwoReadyPipes pipes;
    bool first = true;
    auto rewatch_other = [&](const char* name, int other, const char* replacement) {
        return [&, name, other, replacement](std::uint32_t) {
            ran_.push_back(name);
            if (!first) return;
            first = false;
            ASSERT_TRUE(plat::loop::watch(other, EPOLLIN, [&, replacement](std::uint32_t) {
                ran_.push_back(replacement);
            }));
        };
    };
    ASSERT_TRUE(plat::loop::watch(pipes.a[0], EPOLLIN, rewatch_other("a", pipes.b[0], "new b")));
    ASSERT_TRUE(plat::loop::watch(pipes.b[0], EPOLLIN, rewatch_other("b", pipes.a[0], "new a")));
    const plat::loop::WatchCalls before = plat::loop::watch_calls();
    EXPECT_EQ(plat::loop::run_once(0), 1) << "the other pipe's event was reported before its new watch";
    ASSERT_EQ(ran_.size(), 1u);
    const std::string replaced = ran_[0] == "a" ? "new b" : "new a";
    plat::loop::run_once(0);
    EXPECT_EQ(ran_.size(), 3u);
    EXPECT_NE(std::find(ran_.begin(), ran_.end(), replaced), ran_.end()) << "the next wait reports to the new callback";
    const plat::loop::WatchCalls after = plat::loop::watch_calls();
    EXPECT_EQ(after.adds, before.adds);
    EXPECT_EQ(after.removals, before.removals);
    EXPECT_EQ(after.modifies, before.modifies) << "the same events: nothing to change";

    // Other events: one change of the entry, still no removal.
    ASSERT_TRUE(plat::loop::watch(pipes.a[0], EPOLLIN | EPOLLRDHUP, [](std::uint32_t) {}));
    EXPECT_EQ(plat::loop::watch_calls().modifies, after.modifies + 1);
    EXPECT_EQ(plat::loop::watch_calls().removals, after.removals);
}

// A descriptor forgotten and closed by the callback that runs first, its
// number given at once to a new descriptor that is watched: the old
// descriptor's event of the same wait never reaches the new callback, and
// nothing was asked of the set for the close.
TEST_F(LoopTest, AReusedNumberNeverGetsTheClosedDescriptorsEvent) {
    TwoReadyPipes pipes;
    int fresh[2] = {-1, -1};
    ASSERT_EQ(pipe2(fresh, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(write(fresh[1], "y", 1), 1);
    bool first = true;
    auto replace_other = [&](const char* name, int other) {
        return [&, name, other](std::uint32_t) {
            ran_.push_back(name);
            if (!first) return;
            first = false;
            const plat::loop::WatchCalls before = plat::loop::watch_calls();
            plat::loop::forget(other);
            close(other);
            EXPECT_EQ(plat::loop::watch_calls().removals, before.removals) << "the close takes it out";
            ASSERT_EQ(dup3(fresh[0], other, O_CLOEXEC), other);  // a new descriptor, the old number
            ASSERT_TRUE(plat::loop::watch(other, EPOLLIN, [&](std::uint32_t) { ran_.push_back("fresh"); }));
        };
    };
    ASSERT_TRUE(plat::loop::watch(pipes.a[0], EPOLLIN, replace_other("a", pipes.b[0])));
    ASSERT_TRUE(plat::loop::watch(pipes.b[0], EPOLLIN, replace_other("b", pipes.a[0])));
    EXPECT_EQ(plat::loop::run_once(0), 1);
    EXPECT_EQ(ran_.size(), 1u) << "the closed descriptor's event is dropped";
    plat::loop::run_once(0);
    EXPECT_NE(std::find(ran_.begin(), ran_.end(), "fresh"), ran_.end()) << "the new descriptor is watched";
    close(fresh[0]);
    close(fresh[1]);
}

TEST_F(LoopTest, TimersFallDueOnTheMovedClock) {
    after(1000, "late");
    plat::loop::run_once(0);
    win::testing::advance_clock(999);
    plat::loop::run_once(0);
    EXPECT_TRUE(ran_.empty()) << "1 ms early";
    win::testing::advance_clock(1);
    EXPECT_EQ(plat::loop::run_once(0), 1);
    EXPECT_EQ(ran_, (Names{"late"}));
    win::testing::advance_clock(100000);
    EXPECT_EQ(plat::loop::run_once(0), 0) << "a timer runs once";
    EXPECT_EQ(ran_.size(), 1u);
}

TEST_F(LoopTest, DueTimersRunEarliestFirstAndTiesInTheOrderTheyWereSet) {
    after(20, "b");
    after(20, "c");
    after(10, "a");
    after(20, "d");
    after(30, "e");
    win::testing::advance_clock(25);
    EXPECT_EQ(plat::loop::run_once(0), 4);
    EXPECT_EQ(ran_, (Names{"a", "b", "c", "d"}));
}

TEST_F(LoopTest, ATimerSetByATimerRunsInALaterTurn) {
    int turns_until = 0;
    timers_.push_back(plat::loop::after(0, [this] {
        ran_.push_back("first");
        timers_.push_back(plat::loop::after(0, [this] { ran_.push_back("second"); }));
    }));
    EXPECT_EQ(plat::loop::run_once(0), 1);
    EXPECT_EQ(ran_, (Names{"first"}));
    while (ran_.size() < 2 && turns_until < 10) {
        plat::loop::run_once(0);
        ++turns_until;
    }
    EXPECT_EQ(turns_until, 1);
    EXPECT_EQ(ran_, (Names{"first", "second"}));
}

TEST_F(LoopTest, CancelledTimersNeverRun) {
    plat::loop::Id gone = after(10, "gone");
    after(10, "kept");
    EXPECT_TRUE(plat::loop::cancel(gone));
    EXPECT_FALSE(plat::loop::cancel(gone)) << "only once";
    EXPECT_FALSE(plat::loop::cancel(0));
    // A due timer cancelled by one that runs before it in the same turn.
    plat::loop::Id victim = 0;
    timers_.push_back(plat::loop::after(5, [&] {
        ran_.push_back("canceller");
        EXPECT_TRUE(plat::loop::cancel(victim));
    }));
    victim = after(5, "victim");
    win::testing::advance_clock(10);
    plat::loop::run_once(0);
    EXPECT_EQ(ran_, (Names{"canceller", "kept"}));
    EXPECT_FALSE(plat::loop::cancel(timers_[1])) << "a timer that ran is no timer";
}

TEST_F(LoopTest, HooksRunInTheOrderAddedUntilRemoved) {
    plat::loop::Id first = prepare("p1");
    prepare("p2");
    idle("i1");
    plat::loop::run_once(-1);
    EXPECT_EQ(ran_, (Names{"p1", "p2", "i1"}));
    EXPECT_TRUE(plat::loop::remove_hook(first));
    EXPECT_FALSE(plat::loop::remove_hook(first));
    ran_.clear();
    plat::loop::run_once(-1);
    EXPECT_EQ(ran_, (Names{"p2", "i1"}));
}

TEST_F(LoopTest, AHookMayRemoveItselfAndOthers) {
    plat::loop::Id later = 0;
    plat::loop::Id self = 0;
    self = plat::loop::add_prepare([&] {
        ran_.push_back("self");
        EXPECT_TRUE(plat::loop::remove_hook(self));
        EXPECT_TRUE(plat::loop::remove_hook(later));
    });
    later = prepare("later");
    idle("idle");
    plat::loop::run_once(-1);
    plat::loop::run_once(-1);
    EXPECT_EQ(ran_, (Names{"self", "idle", "idle"}));
}

// A callback that throws loses its turn; the first failure of each name is
// written to the debugger output, and the loop goes on.
TEST_F(LoopTest, AFailedCallbackIsWrittenOutOnceForEachName) {
    win::testing::capture_debug_output(true);
    const std::uint64_t before = plat::loop::failed_callbacks();
    hooks_.push_back(plat::loop::add_prepare([] { throw std::runtime_error("no room"); }, "test thrower"));
    hooks_.push_back(plat::loop::add_idle([] { throw 7; }, "test other thrower"));
    idle("after them");
    plat::loop::run_once(-1);
    plat::loop::run_once(-1);
    timers_.push_back(plat::loop::after(0, [] { throw std::runtime_error("again"); }, "test thrower"));
    plat::loop::run_once(-1);
    EXPECT_EQ(plat::loop::failed_callbacks() - before, 7u);  // two hooks in three turns, the timer once
    EXPECT_EQ(ran_, (Names{"after them", "after them", "after them"}));
    EXPECT_EQ(win::testing::take_debug_output(),
              "platform: the loop's callback test thrower failed: no room\n"
              "platform: the loop's callback test other thrower failed: an exception of unknown type\n");
    win::testing::capture_debug_output(false);
}

// A callback that runs a turn of the loop (pumps messages) ends the program
// where assertions are on.
TEST(LoopDeathTest, ATurnFromACallbackIsRefused) {
#ifdef NDEBUG
    GTEST_SKIP() << "refused only in builds with assertions";
#else
    EXPECT_DEATH(
        {
            plat::loop::add_prepare([] { plat::loop::run_once(0); }, "nesting");
            plat::loop::run_once(-1);
        },
        "entered again from one of its own callbacks");
#endif
}

// With the clock running, a turn that may wait sleeps only until the next
// loop timer (without a limit of its own it would sleep for ever).
TEST(LoopWait, AWaitWakesForTheNextLoopTimer) {
    bool fired = false;
    plat::loop::Id id = plat::loop::after(1, [&] { fired = true; });
    for (int turns = 0; turns < 1000 && !fired; ++turns) plat::loop::run_once(-1);
    EXPECT_TRUE(fired);
    plat::loop::cancel(id);
}

// Finds the descriptor of the loop's epoll set among the process's own.
int epoll_descriptor() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target == "anon_inode:[eventpoll]") return std::atoi(entry.path().filename().c_str());
    }
    return -1;
}

// What the held-output writer of the test was asked to write.
int g_held_writes = 0;
int count_held_write() {
    ++g_held_writes;
    return 0;
}

}  // namespace

extern "C" int plat_hold_output(int (*writer)());

namespace {

TEST(HeldOutput, IsWrittenWhileTheLoopOnlyPolls) {
    // A loop that always finds work never waits; what it holds still goes
    // out, a few milliseconds later, and not at every poll.
    ASSERT_EQ(plat_hold_output(count_held_write), 1);
    plat::loop::run_once(1);  // a turn that may wait writes
    int after_wait = g_held_writes;
    EXPECT_GE(after_wait, 1);
    // Polls until one has written and one has not (however slowly a busy
    // host runs them, they do not all take the interval).
    int quiet = 0;
    for (int i = 0; i < 2000 && (g_held_writes == after_wait || quiet == 0); ++i) {
        int before = g_held_writes;
        plat::loop::run_once(0);
        if (g_held_writes == before) ++quiet;
        usleep(100);
    }
    EXPECT_GT(g_held_writes, after_wait);
    EXPECT_GT(quiet, 0);
}

TEST(LoopDeathTest, ABrokenEventWaitEndsTheProgramWithAMessage) {
    plat::loop::run_once(0);  // the loop exists
    ASSERT_GE(epoll_descriptor(), 0);
    EXPECT_DEATH(
        {
            // Puts a plain file where the epoll set was: epoll_wait fails with EINVAL.
            int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(null, epoll_descriptor());
            plat::loop::run_once(0);
        },
        "platform: the event wait failed");
}

}  // namespace
