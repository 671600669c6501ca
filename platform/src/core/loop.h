// The layer's event loop: one epoll set that holds every descriptor the
// layer watches (sockets, display input, the wake-ups of signal handlers),
// timers on the layer's clock, and hooks that run around the wait.
// GetMessage, PeekMessage and WaitMessage are made of its turns.
//
// One turn, run_once(timeout_ms), runs these phases in this order:
//  1. update the layer's clock: the turn reads it once ("now");
//  2. due loop timers: the callbacks of the timers due at now, the earliest
//     first and ties in the order they were set; a timer set by one of
//     them runs in a later turn, so after(0) cannot hold a turn forever;
//  3. prepare hooks, in a turn that may wait (timeout_ms other than 0);
//     then, in every turn, polls included, the wait hooks: the watch
//     changes a service collected since the last wait are applied here, at
//     once for the whole pass (a poll needs what is watched for now, a wait
//     that may block also that nothing is watched that nobody wants);
//  4. one epoll_wait: at most timeout_ms (-1: without limit), shortened to
//     the next loop timer; only a poll when a timer ran in phase 2 (it may
//     have made what the caller waits for) or an idle hook is set. EINTR is
//     a wake-up with nothing to do; any other failure ends the program with
//     a message (a broken set would make every wait return at once);
//  5. dispatch: the callbacks of the ready descriptors, in the order the
//     kernel reported them, those of watch_first before all others; the
//     wake descriptor is read and the wake hook (the signal channel's
//     drain) runs in its place;
//  6. idle hooks, in a turn that may wait: the caller had nothing else to
//     do (GetMessage and WaitMessage found no message, PeekMessage yields
//     after a task poll).
// A turn with timeout 0 is a poll: no hooks run, nothing blocks.
//
// Everything runs on the program's one thread. Callbacks of descriptors,
// timers and hooks run from inside a turn; they may watch and unwatch
// descriptors, set and cancel timers and add and remove hooks (their own
// included) but must not pump messages: a turn begun from inside a turn
// ends the program with a message in a build with assertions (NDEBUG not
// defined). Only wake() may be called from a signal handler.
//
// Each callback has a short name, given when it is registered (a string
// that lasts as long as the program, a literal; a default names its kind). An exception that leaves a callback is caught, so that
// none leaves the loop into the program's message loop: that callback loses
// its turn, and the first such exception of each name is written to the
// debugger output ("platform: the loop's callback NAME failed: WHAT").
#pragma once

#include <cstdint>
#include <functional>

namespace plat::loop {

using FdCallback = std::function<void(std::uint32_t epoll_events)>;
using Callback = std::function<void()>;
// Names a timer or a hook; 0 names none.
using Id = std::uint64_t;

// Starts watching fd for the epoll events given (EPOLLIN, EPOLLOUT, ...,
// level-triggered unless EPOLLET is in the mask). Returns false when the
// descriptor cannot be watched (a regular file, say). A descriptor that is
// watched already (the same open descriptor: it was not closed meanwhile)
// keeps its place in the set and only gets the new callback and events; an
// event that the running turn reported before the change is not given to
// the new callback.
[[nodiscard]] bool watch(int fd, std::uint32_t events, FdCallback callback, const char* name = "descriptor");
// The same for a descriptor whose callback must run before every other
// callback of a wait that reports it (an inotify descriptor, whose news
// the others' work depends on), and also after a wait that filled its list
// of events (which may have left it out), then with EPOLLIN, and at
// end_pass: the callback reads without blocking and takes "nothing there".
[[nodiscard]] bool watch_first(int fd, std::uint32_t events, FdCallback callback,
                               const char* name = "descriptor");
// Changes the events watched for fd.
bool modify(int fd, std::uint32_t events);
// Stops watching fd; an event of it that the running turn has not yet
// dispatched is dropped.
void unwatch(int fd);
// Forgets fd, which the caller closes next: closing takes a descriptor out
// of the set, so nothing is asked of the host. An event of it that the
// running turn has not yet dispatched is dropped, and so is one reported
// for the old descriptor after its number was given to a new one.
void forget(int fd);

// Runs callback once, ms milliseconds from now on the layer's clock (so a
// test that advances the clock makes it due; 0: at the next turn).
Id after(std::uint64_t ms, Callback callback, const char* name = "timer");
// Cancels a timer that has not run; false when it ran or is no timer.
bool cancel(Id timer);

// Adds a hook of phase 3 (prepare) or 6 (idle); hooks of a phase run in the
// order they were added. An idle hook keeps turns from sleeping while it is
// set: add it when there is idle work and remove it when there is none.
Id add_prepare(Callback callback, const char* name = "prepare hook");
Id add_idle(Callback callback, const char* name = "idle hook");
// Adds a wait hook (phase 3, after the prepare hooks, in every turn): its
// argument tells whether the wait may block. A wait hook changes only what
// is watched; one that has to tell the program something posts and wakes.
using WaitHook = std::function<void(bool may_block)>;
Id add_before_wait(WaitHook hook, const char* name = "wait hook");
// Removes a hook; false when it is no hook.
bool remove_hook(Id hook);

// Runs one turn (above). Returns the number of timer and descriptor
// callbacks that ran. Not from a callback of the loop (above).
int run_once(int timeout_ms);

// Wakes a turn that sleeps in epoll_wait; async-signal-safe.
void wake();
// Sets the function that runs after each wake-up (in phase 5, where the
// wake descriptor is read): the signal channel's drain, which handles the
// signals whose handlers woke the loop. One at most; nullptr: none.
void set_wake_hook(void (*hook)());

// The number of the loop's pass: it grows by one at each epoll_wait of a
// turn (phase 4, a poll included), so a pass is the work between two waits.
// What a service learns of the host in one pass (a file's status, say) may
// be taken as it stands for the rest of that pass; anything that happened
// during a wait is looked at anew. 0 while the loop has never waited: a
// program without a loop gets no such shortcut.
std::uint64_t pass();
// Ends the running pass as a wait would (for tests: win::testing::end_pass),
// running the callbacks of watch_first.
void end_pass();

// What the loop asked of the epoll set so far, by kind of change (for
// tests of the services that batch their watch changes).
struct WatchCalls {
    std::uint64_t adds = 0;
    std::uint64_t modifies = 0;
    std::uint64_t removals = 0;
};
WatchCalls watch_calls();

// The number of exceptions that left callbacks of the loop so far (tests).
std::uint64_t failed_callbacks();

}  // namespace plat::loop
