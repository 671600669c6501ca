// The event loop on epoll: the set of watched descriptors, the loop's timers
// and its hooks, and run_once, which goes through the phases that loop.h
// lists, in that order. An eventfd in the set lets signal handlers wake a
// turn that sleeps; it is the one descriptor between the loop and the
// host's signals (core/signals.cpp keeps the flags the handlers set).
//
// Callbacks may change the loop while a turn runs them: a ready event is
// looked up by descriptor (and generation) again before its callback runs,
// and given to it only when the watch is older than the wait that reported
// it,
// a due timer or a hook is looked up by identifier, and a callback is kept
// alive while it runs, so that one may unwatch, cancel or remove itself.
#include "core/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/core_internal.h"
#include "win/kernel.h"

namespace plat::loop {

namespace {

// The wake descriptor as a signal handler may read it: -1 until the loop exists.
std::atomic<int> wake_descriptor{-1};

// What runs after a wake-up (set_wake_hook): the signal channel's drain.
void (*wake_hook)() = nullptr;

// The pass number (see loop.h): the waits made so far.
std::uint64_t pass_number = 0;

constexpr int kEventsPerWait = 64;

// Ends the program when the event wait itself is broken: every turn would
// return at once, and the program would spin instead of serving.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "platform: the event wait %s: %s\n", what, std::strerror(errno));
    std::abort();
}

struct Watch {
    std::uint32_t events = 0;
    std::shared_ptr<FdCallback> callback;
    const char* name = "";
    std::uint64_t generation = 0;  // of the descriptor's entry in the set, in its events' data
    std::uint64_t since = 0;       // the number of waits made when the callback was given
    bool first = false;            // watch_first: run before the other callbacks of a wait
};

struct Timer {
    std::uint64_t due = 0;  // layer clock, ms
    std::shared_ptr<Callback> callback;
    const char* name = "";
};

struct Hook {
    Id id = 0;
    std::shared_ptr<Callback> callback;
    const char* name = "";
};

struct WaitHookEntry {
    Id id = 0;
    std::shared_ptr<WaitHook> callback;
    const char* name = "";
};

struct Loop {
    int epoll_fd = -1;
    int wake_fd = -1;
    std::map<int, Watch> watches;
    std::vector<int> first_fds;  // the descriptors of watch_first, in the order they were given
    std::uint64_t next_generation = 1;

    std::map<Id, Timer> timers;                     // by identifier
    std::set<std::pair<std::uint64_t, Id>> by_due;  // (due, identifier): ties in setting order
    std::vector<Hook> prepare_hooks;
    std::vector<Hook> idle_hooks;
    std::vector<WaitHookEntry> wait_hooks;
    std::uint64_t waits = 0;  // epoll_waits made
    WatchCalls calls;
    Id next_id = 1;  // timers and hooks share the numbers

    // What a turn copies its hooks and due timers into. The outermost turn
    // reuses these, which keep their room from turn to turn, so that a turn
    // in steady state asks for no memory: a loop that allocates every turn
    // stops running hooks and timers when memory runs out, and with them
    // whatever would give memory back. A nested turn makes its own.
    static constexpr std::size_t kCopyRoom = 256;  // made at start
    int depth = 0;  // turns under way
    std::vector<Hook> hook_copy;
    std::vector<WaitHookEntry> wait_hook_copy;
    std::vector<Id> due_copy;

    // Makes the epoll set and the wake descriptor; a program cannot run
    // without them.
    Loop() {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;  // generation 0 marks the wake descriptor
        if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0)
            fail("cannot be made");
        wake_descriptor.store(wake_fd);
        hook_copy.reserve(kCopyRoom);
        wait_hook_copy.reserve(kCopyRoom);
        due_copy.reserve(kCopyRoom);
    }
};

// The one loop of the process, made at first use and never taken down, so
// that services may still cancel and unwatch while the process exits.
Loop& the_loop() {
    static Loop* loop = new Loop;
    return *loop;
}

// Packs a descriptor and the generation of its watch into epoll's data, so
// that an event of a descriptor that was unwatched and watched again within
// one turn is not taken for the new watch's.
std::uint64_t pack(int fd, std::uint64_t generation) {
    return (generation << 32) | static_cast<std::uint32_t>(fd);
}

// Callbacks that threw (the layer ran out of memory under them, mostly).
std::uint64_t failed_count = 0;

// The names whose failure was written out, so that each is written once: a
// callback that fails for want of memory fails at every turn. Fixed room,
// since the write happens when memory has run out; names beyond it are
// counted and not written.
constexpr int kReportedRoom = 64;
const char* reported[kReportedRoom];
int reported_count = 0;

// Writes the first failure of a callback's name to the debugger output.
void report_failure(const char* name, const char* what) {
    for (int i = 0; i < reported_count; ++i)
        if (std::strcmp(reported[i], name) == 0) return;
    if (reported_count == kReportedRoom) return;
    reported[reported_count++] = name;
    char line[256];
    std::snprintf(line, sizeof line, "platform: the loop's callback %s failed: %s\n", name, what);
    try {
        win::OutputDebugString(line);
    } catch (...) {
        // No memory for the debugger output either: the count remains.
    }
}

// Runs a callback of the loop. One that runs out of memory loses its turn,
// nothing more (a level-triggered descriptor reports again): no exception
// leaves the loop into the program's message loop. The first failure of
// each name is written out.
template <typename F>
void guarded(const char* name, F&& run) {
    try {
        run();
    } catch (const std::exception& e) {
        ++failed_count;
        report_failure(name, e.what());
    } catch (...) {
        ++failed_count;
        report_failure(name, "an exception of unknown type");
    }
}

// What a failure of the loop's own bookkeeping (a copy of a list) is named.
constexpr const char* kOwnName = "loop";

// Adds a hook to a phase's list.
Id add_hook(std::vector<Hook>& hooks, Callback callback, const char* name) {
    Loop& loop = the_loop();
    Id id = loop.next_id++;
    hooks.push_back(Hook{id, std::make_shared<Callback>(std::move(callback)), name});
    return id;
}

// Runs a phase's hooks in the order they were added; a hook removed by an
// earlier one does not run, one added meanwhile waits for the next turn.
void run_hooks(const std::vector<Hook>& hooks) {
    Loop& loop = the_loop();
    std::vector<Hook> own;
    std::vector<Hook>& now = loop.depth <= 1 ? loop.hook_copy : own;
    guarded(kOwnName, [&] {
        now.assign(hooks.begin(), hooks.end());
        for (const Hook& h : now) {
            bool still_there = false;
            for (const Hook& live : hooks) still_there = still_there || live.id == h.id;
            if (still_there) guarded(h.name, [&] { (*h.callback)(); });
        }
    });
    now.clear();
}

// Runs the wait hooks in the order they were added, like run_hooks.
void run_wait_hooks(bool may_block) {
    Loop& loop = the_loop();
    std::vector<WaitHookEntry> own;
    auto& now = loop.depth <= 1 ? loop.wait_hook_copy : own;
    guarded(kOwnName, [&] {
        now.assign(loop.wait_hooks.begin(), loop.wait_hooks.end());
        for (const WaitHookEntry& entry : now) {
            bool still_there = false;
            for (const WaitHookEntry& live : loop.wait_hooks) still_there = still_there || live.id == entry.id;
            if (still_there) guarded(entry.name, [&] { (*entry.callback)(may_block); });
        }
    });
    now.clear();
}

// Phase 2: runs the timers due at now; those set meanwhile wait for a later turn.
int run_due_timers(std::uint64_t now) {
    Loop& loop = the_loop();
    std::vector<Id> own;
    std::vector<Id>& due = loop.depth <= 1 ? loop.due_copy : own;
    due.clear();
    // Out of memory with more timers due than ever before, those gathered
    // run now and the rest in a later turn.
    guarded(kOwnName, [&] {
        for (const auto& [when, id] : loop.by_due) {
            if (when > now) break;
            due.push_back(id);
        }
    });
    int ran = 0;
    for (Id id : due) {
        auto it = loop.timers.find(id);
        if (it == loop.timers.end()) continue;  // cancelled by an earlier callback
        std::shared_ptr<Callback> callback = std::move(it->second.callback);
        const char* name = it->second.name;
        loop.by_due.erase({it->second.due, id});
        loop.timers.erase(it);
        guarded(name, [&] { (*callback)(); });
        ++ran;
    }
    return ran;
}

// Phase 4's time-out: the caller's, shortened to the next loop timer; 0
// when timers ran in this turn or an idle hook waits to run.
int wait_timeout(int timeout_ms, bool timers_ran) {
    Loop& loop = the_loop();
    if (timeout_ms == 0 || timers_ran || !loop.idle_hooks.empty()) return 0;
    if (loop.by_due.empty()) return timeout_ms;
    return clock::real_wait_ms(loop.by_due.begin()->first, clock::now_ms(), clock::rate(), timeout_ms);
}

// Runs the callback of a watch_first descriptor: with the events a wait
// reported for it, or EPOLLIN when a wait may have left it out. 1 when it ran.
int run_first(int fd, std::uint32_t reported) {
    Loop& loop = the_loop();
    auto it = loop.watches.find(fd);
    if (it == loop.watches.end() || !it->second.first) return 0;
    std::shared_ptr<FdCallback> callback = it->second.callback;
    guarded(it->second.name, [&] { (*callback)(reported != 0 ? reported : EPOLLIN); });
    return 1;
}

// Phase 5: runs the callbacks of the ready descriptors. Those of
// watch_first come first, and after a wait that filled its list (which may
// have left ready ones out) whether reported or not.
int dispatch(const epoll_event* events, int count) {
    Loop& loop = the_loop();
    int ran = 0;
    if (!loop.first_fds.empty()) {
        const bool full = count == kEventsPerWait;
        const std::vector<int> firsts = loop.first_fds;
        for (int fd : firsts) {
            std::uint32_t reported = 0;
            for (int i = 0; i < count; ++i) {
                std::uint64_t data = events[i].data.u64;
                if (data != 0 && static_cast<int>(static_cast<std::uint32_t>(data)) == fd) {
                    auto it = loop.watches.find(fd);
                    if (it != loop.watches.end() && it->second.generation == data >> 32 &&
                        it->second.since < loop.waits)
                        reported = events[i].events;
                }
            }
            if (reported != 0 || full) ran += run_first(fd, reported);
        }
    }
    for (int i = 0; i < count; ++i) {
        std::uint64_t data = events[i].data.u64;
        if (data == 0) {
            std::uint64_t wakes = 0;
            while (read(loop.wake_fd, &wakes, sizeof wakes) > 0) {
            }
            // The flags are looked at after the read: a signal that comes
            // meanwhile wakes the next wait again.
            if (wake_hook != nullptr) guarded("signal channel", [&] { wake_hook(); });
            continue;
        }
        int fd = static_cast<int>(static_cast<std::uint32_t>(data));
        std::uint64_t generation = data >> 32;
        auto it = loop.watches.find(fd);
        if (it == loop.watches.end() || it->second.generation != generation) continue;
        if (it->second.since >= loop.waits) continue;  // given after this wait: not its event
        if (it->second.first) continue;                 // ran above
        std::shared_ptr<FdCallback> callback = it->second.callback;
        guarded(it->second.name, [&] { (*callback)(events[i].events); });
        ++ran;
    }
    return ran;
}

// Takes a descriptor out of the watch_first list.
void drop_first(int fd) {
    std::vector<int>& firsts = the_loop().first_fds;
    firsts.erase(std::remove(firsts.begin(), firsts.end(), fd), firsts.end());
}

}  // namespace

// Starts watching a descriptor; fails for descriptors epoll refuses.
bool watch(int fd, std::uint32_t events, FdCallback callback, const char* name) {
    Loop& loop = the_loop();
    if (fd < 0) return false;
    if (auto it = loop.watches.find(fd); it != loop.watches.end()) {
        // The same descriptor: its entry in the set stays, with new events.
        auto fresh = std::make_shared<FdCallback>(std::move(callback));
        if (!modify(fd, events)) {
            unwatch(fd);
            return false;
        }
        it->second.callback = std::move(fresh);
        it->second.name = name;
        it->second.since = loop.waits;
        return true;
    }
    Watch w;
    w.events = events;
    w.callback = std::make_shared<FdCallback>(std::move(callback));
    w.name = name;
    w.generation = loop.next_generation++ & 0xFFFFFFFFu;
    if (w.generation == 0) w.generation = loop.next_generation++ & 0xFFFFFFFFu;
    w.since = loop.waits;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = pack(fd, w.generation);
    ++loop.calls.adds;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    loop.watches[fd] = std::move(w);
    return true;
}

bool watch_first(int fd, std::uint32_t events, FdCallback callback, const char* name) {
    if (!watch(fd, events, std::move(callback), name)) return false;
    Loop& loop = the_loop();
    Watch& w = loop.watches[fd];
    if (!w.first) {
        w.first = true;
        loop.first_fds.push_back(fd);
    }
    return true;
}

// Changes the events a watched descriptor waits for.
bool modify(int fd, std::uint32_t events) {
    Loop& loop = the_loop();
    auto it = loop.watches.find(fd);
    if (it == loop.watches.end()) return false;
    if (it->second.events == events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = pack(fd, it->second.generation);
    ++loop.calls.modifies;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
    it->second.events = events;
    return true;
}

// Stops watching a descriptor.
void unwatch(int fd) {
    Loop& loop = the_loop();
    auto it = loop.watches.find(fd);
    if (it == loop.watches.end()) return;
    ++loop.calls.removals;
    epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    if (it->second.first) drop_first(fd);
    loop.watches.erase(it);
}

// Forgets a descriptor that is about to be closed.
void forget(int fd) {
    Loop& loop = the_loop();
    auto it = loop.watches.find(fd);
    if (it == loop.watches.end()) return;
    if (it->second.first) drop_first(fd);
    loop.watches.erase(it);
}

// Sets a one-time timer on the layer's clock.
Id after(std::uint64_t ms, Callback callback, const char* name) {
    Loop& loop = the_loop();
    auto shared = std::make_shared<Callback>(std::move(callback));
    Id id = loop.next_id++;
    std::uint64_t due = clock::now_ms() + ms;
    // Out of memory the timer is set whole or not at all: one in the table
    // but not in the order of due times would never run.
    auto [in_order, fresh] = loop.by_due.insert({due, id});
    (void)fresh;
    try {
        loop.timers[id] = Timer{due, std::move(shared), name};
    } catch (...) {
        loop.by_due.erase(in_order);
        throw;
    }
    return id;
}

// Cancels a timer that has not run.
bool cancel(Id timer) {
    Loop& loop = the_loop();
    auto it = loop.timers.find(timer);
    if (it == loop.timers.end()) return false;
    loop.by_due.erase({it->second.due, timer});
    loop.timers.erase(it);
    return true;
}

Id add_prepare(Callback callback, const char* name) {
    return add_hook(the_loop().prepare_hooks, std::move(callback), name);
}

Id add_idle(Callback callback, const char* name) { return add_hook(the_loop().idle_hooks, std::move(callback), name); }

Id add_before_wait(WaitHook hook, const char* name) {
    Loop& loop = the_loop();
    Id id = loop.next_id++;
    loop.wait_hooks.push_back(WaitHookEntry{id, std::make_shared<WaitHook>(std::move(hook)), name});
    return id;
}

// Takes a hook out of whichever phase holds it.
bool remove_hook(Id hook) {
    Loop& loop = the_loop();
    for (std::vector<Hook>* hooks : {&loop.prepare_hooks, &loop.idle_hooks}) {
        for (auto it = hooks->begin(); it != hooks->end(); ++it) {
            if (it->id != hook) continue;
            hooks->erase(it);
            return true;
        }
    }
    for (auto it = loop.wait_hooks.begin(); it != loop.wait_hooks.end(); ++it) {
        if (it->id != hook) continue;
        loop.wait_hooks.erase(it);
        return true;
    }
    return false;
}

// One turn of the loop, phase by phase as loop.h lists them.
int run_once(int timeout_ms) {
    Loop& loop = the_loop();
#ifndef NDEBUG
    // A callback that pumps messages would run other callbacks inside its
    // own, with the loop's lists half walked: refused where assertions are on.
    if (loop.depth > 0) {
        std::fputs("platform: the event loop was entered again from one of its own callbacks\n", stderr);
        std::abort();
    }
#endif
    const bool may_wait = timeout_ms != 0;
    struct Depth {
        int& n;
        explicit Depth(int& count) : n(count) { ++n; }
        ~Depth() { --n; }
    } depth(loop.depth);

    // 1. The layer's clock.
    const std::uint64_t now = clock::now_ms();

    // 2. Due loop timers.
    int ran = run_due_timers(now);

    // 3. Prepare hooks, then the wait hooks.
    if (may_wait) run_hooks(loop.prepare_hooks);
    const int timeout = wait_timeout(timeout_ms, ran > 0);
    run_wait_hooks(timeout != 0);

    // 4. One epoll_wait.
    epoll_event events[kEventsPerWait];
    int count = epoll_wait(loop.epoll_fd, events, kEventsPerWait, timeout);
    ++loop.waits;
    if (count < 0 && errno != EINTR) fail("failed");
    ++pass_number;

    // 5. Dispatch.
    if (count > 0) ran += dispatch(events, count);

    // 6. Idle hooks.
    if (may_wait) run_hooks(loop.idle_hooks);
    return ran;
}

std::uint64_t pass() { return pass_number; }

void end_pass() {
    ++pass_number;
    // As after a wait that may have left them out: what they read stands
    // for the host as it is now.
    Loop& loop = the_loop();
    const std::vector<int> firsts = loop.first_fds;
    for (int fd : firsts) run_first(fd, 0);
}

WatchCalls watch_calls() { return the_loop().calls; }

std::uint64_t failed_callbacks() { return failed_count; }

void set_wake_hook(void (*hook)()) {
    the_loop();  // the wake descriptor exists before any handler may use it
    wake_hook = hook;
}

// Wakes the wait; only async-signal-safe calls are made here, and a wake
// before the loop exists has nothing to wake.
void wake() {
    int fd = wake_descriptor.load();
    if (fd < 0) return;
    std::uint64_t one = 1;
    int saved = errno;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
}

}  // namespace plat::loop
