// The layer's clock: one millisecond count that drives timers and the tick
// count. It follows CLOCK_MONOTONIC, runs PLATFORM_CLOCK_RATE times faster
// when that variable holds a whole factor, moves at once when a test
// advances it, and stands still while a test holds it.
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/core_internal.h"
#include "win/user.h"

namespace plat::clock {

namespace {

// Reads the monotonic clock in nanoseconds.
std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Reads PLATFORM_CLOCK_RATE: a whole factor from 1 up, else 1.
std::uint64_t read_rate() {
    const char* text = std::getenv("PLATFORM_CLOCK_RATE");
    if (text == nullptr || *text == '\0') return 1;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 1000000) return 1;
    return value;
}

struct State {
    std::uint64_t start_ns = monotonic_ns();
    std::uint64_t rate = read_rate();
    std::uint64_t advanced = 0;
    win::DWORD tick_shift = 0;
    bool held = false;
    std::uint64_t held_at = 0;  // the running part where a hold began
    std::uint64_t paused = 0;   // running time spent held, taken out
};

// The clock's state, made at first use so that every caller sees one start.
State& state() {
    static State s;
    return s;
}

// The running part of the clock: from where the monotonic clock stood at
// the layer's start (so tick counts look like an uptime), at the rate,
// without the time it was held.
std::uint64_t running_ms(const State& s) {
    std::uint64_t elapsed_ns = monotonic_ns() - s.start_ns;
    return s.start_ns / 1000000ull + elapsed_ns / 1000000ull * s.rate +
           (elapsed_ns % 1000000ull) * s.rate / 1000000ull - s.paused;
}

}  // namespace

// The running part (or where it stood when held) plus every advance.
std::uint64_t now_ms() {
    State& s = state();
    return (s.held ? s.held_at : running_ms(s)) + s.advanced;
}

// Stops or restarts the running part; a released clock goes on from where
// it stood, so the clock never jumps.
void hold(bool on) {
    State& s = state();
    if (on == s.held) return;
    if (on) {
        s.held_at = running_ms(s);
    } else {
        s.paused += running_ms(s) - s.held_at;
    }
    s.held = on;
}

// Returns the rate that PLATFORM_CLOCK_RATE gave.
std::uint64_t rate() { return state().rate; }

// Moves the clock forward at once.
void advance(std::uint64_t ms) { state().advanced += ms; }

// Sets the offset that GetTickCount adds.
void set_tick_shift(win::DWORD offset) { state().tick_shift = offset; }

// Converts a distance on the layer's clock into a real sleep, rounded up so
// that the wait never wakes before the timer is due (which would spin).
int real_wait_ms(std::uint64_t due_ms, std::uint64_t now, std::uint64_t factor, int cap_ms) {
    if (due_ms <= now) return 0;
    if (factor == 0) factor = 1;
    std::uint64_t wait = (due_ms - now + factor - 1) / factor;
    std::uint64_t limit = cap_ms >= 0 ? static_cast<std::uint64_t>(cap_ms)
                                      : static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    return static_cast<int>(wait < limit ? wait : limit);
}

// Returns the tick count of the given clock time: its low 32 bits plus the shift.
win::DWORD ticks_at(std::uint64_t ms) {
    return static_cast<win::DWORD>(ms) + state().tick_shift;
}

}  // namespace plat::clock

namespace win {

// Milliseconds of the layer's clock in 32 bits; wraps.
DWORD GetTickCount() { return plat::clock::ticks_at(plat::clock::now_ms()); }

// The same count under its older name.
DWORD GetCurrentTime() { return GetTickCount(); }

}  // namespace win
