// Shared internals of the core units (windows, messages, timers, the clock,
// the event loop and the process entry). Other units of the layer use
// windows_internal.h instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "display/display.h"
#include "win/types.h"
#include "win/user.h"

namespace plat::clock {

// The layer's clock in milliseconds: the monotonic clock, run faster by
// PLATFORM_CLOCK_RATE, plus every advance a test made.
std::uint64_t now_ms();
// The factor PLATFORM_CLOCK_RATE gives (1 when unset or not a whole number).
std::uint64_t rate();
// Moves the clock forward at once.
void advance(std::uint64_t ms);
// Holds the clock where it stands (only advance moves it then) or lets it
// run on from there.
void hold(bool on);
// Offset added to GetTickCount.
void set_tick_shift(win::DWORD offset);
// The tick count at a clock time (low 32 bits plus the shift).
win::DWORD ticks_at(std::uint64_t ms);

// How many real milliseconds the event loop may sleep so that it wakes when
// the layer's clock reaches due_ms, given the clock stands at now_ms and runs
// at rate: 0 when due, else the clock distance divided by the rate, rounded
// up, and capped at cap_ms (a negative cap means no cap).
int real_wait_ms(std::uint64_t due_ms, std::uint64_t now_ms, std::uint64_t rate, int cap_ms);

}  // namespace plat::clock

namespace plat::timers {

// A timer message ready to be handed out.
struct Due {
    win::HWND hwnd;
    win::UINT id;
    win::TIMERPROC proc;
};

// Finds the due timer (earliest due time first) that matches the filter
// (hwnd 0 matches every timer); when remove is set, its next due time
// becomes now plus its period, so that a late timer makes one message.
bool take_due(win::HWND filter, bool remove, Due* out);
// The clock time at which the next timer that matches the filter falls
// due; false when none is set.
bool next_due(win::HWND filter, std::uint64_t* due_ms);
// Whether a timer (hwnd, id) with this procedure is set (DispatchMessage
// calls only procedures of live timers).
bool has_timer(win::HWND hwnd, win::UINT id, win::TIMERPROC proc);
// Kills every timer of a window that goes away.
void kill_all(win::HWND hwnd);
int count();

}  // namespace plat::timers

namespace plat::queue {

// Drops every posted message for a window that goes away.
void purge(win::HWND hwnd);
// Number of posted messages waiting.
std::size_t size();
// Whether a posted message waiting has this wParam (a socket's number, say).
bool mentions(win::WPARAM wparam);
// How long GetMessage's wait may sleep, in real milliseconds, for a filter:
// until the next timer it can take falls due; -1 (no limit) when none.
int wait_timeout_ms(win::HWND filter, win::UINT first, win::UINT last);
// The wait of a PeekMessage that yields: as above, capped at 50 ms.
int yield_timeout_ms(win::HWND filter, win::UINT first, win::UINT last);
// Puts a message at the front of the queue; false when the queue is full.
bool post_front(const win::MSG& msg);

}  // namespace plat::queue

namespace plat::windows {

// Number of live windows.
int count();
// The window that has the keyboard focus.
win::HWND focus_window();
// Whether the window and all its ancestors are visible and not iconic, so
// that it can be painted.
bool is_showing(win::HWND hwnd);
// Windows in creation order (for the search of a window to paint).
const std::vector<win::HWND>& creation_order();

}  // namespace plat::windows

namespace plat::core {

// Sets the layer up for a program: SIGPIPE ignored, the clock, the event loop, the signal
// handlers and the display backend (started). The process entry calls it.
// Both are exported from the shared library (platform.map) for the entry,
// which each program links.
__attribute__((visibility("default"))) bool start();
// Takes the layer down at the end: stops the display backend.
__attribute__((visibility("default"))) void stop();

}  // namespace plat::core

namespace plat::held {
// Whether services hold their output until the loop waits (false with the
// test hook PLATFORM_NO_BATCHING=1).
bool batching();
// Adds a function that writes what a service holds (held_output.cpp);
// false when the service must write at once.
bool add_writer(int (*writer)());
// Runs every writer: before a wait, at exit, on a fatal signal; true when
// one still holds something.
bool write_all();
}  // namespace plat::held

namespace plat::signals {

// The signals that reach the event loop through the one signal channel, in
// the order the loop handles those that came in one wait (core/signals.cpp).
enum class Signal { child, resize, hangup, user1, user2, alarm, close, count };

// Installs the handlers: SIGTERM and SIGINT close the program's top-level
// windows through the message loop; fatal signals restore the display and
// end the process with the signal; SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM are
// told to the program and ignored. False (errno set) when the handling
// cannot be set up; nothing is installed then.
bool install();
// Notes that a signal came and wakes the event loop, whose drain then runs
// the signal's handling once for all its deliveries since it last looked.
// The one thing a signal handler does; async-signal-safe.
void note(Signal which);
// Sets what the event loop runs for SIGCHLD (Signal::child) or SIGWINCH
// (Signal::resize) after note(); nullptr: nothing. The service installs its
// own handler for the signal, which calls note().
void listen(Signal which, void (*run)());
// Ignores SIGPIPE (before anything else of the start can fail).
void ignore_broken_pipes();
// Makes the next install() fail (tests).
void fail_next_install_for_test();
// Puts back the handlers that install() replaced (tests).
void uninstall();
// Posts WM_CLOSE to the program's visible top-level windows (all top-level
// windows when none is visible; the quit message when there is none), as a
// SIGTERM or SIGINT asks. Runs from the event loop, never in a handler.
void close_program();

}  // namespace plat::signals

namespace plat::display {

// The running backend, or null when none has been made yet (signal handlers
// must not make one).
Backend* backend_if_made();
// Puts a backend in place of the running one and returns the old one
// (tests; the new one counts as not started).
std::unique_ptr<Backend> replace_backend(std::unique_ptr<Backend> next);
// Starts the backend (once).
void start_backend();
// Starts the backend at its first use (the process entry asks for this, so
// that nothing shows before the program makes its first window).
void start_on_first_use();
// Stops a started backend once; later calls do nothing. Safe in a signal
// handler as far as the backend's stop() is.
void stop_backend();

}  // namespace plat::display
