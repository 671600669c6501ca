// Output that services hold during a pass of the event loop and write once
// before the loop may wait: the system log's records (the SYSLOG module,
// which does not link the layer, finds plat_hold_output by name when the
// layer is loaded) and the headless monitor's lines. Whatever is held is
// written
//   - by a prepare hook of the loop, before every turn that may wait;
//   - at exit (an atexit handler of the layer's start-up);
//   - on a fatal signal, before the signal ends the process (so what was
//     made before a crash the layer sees is not lost).
// A writer runs from a signal handler in the last case: it must use only
// calls that are safe there, on data that is whole at every point.
//
// PLATFORM_NO_BATCHING=1 (a test hook, read once) refuses every writer, so
// that each service writes at once what it makes: a test compares that
// output with the held one.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/core_internal.h"
#include "core/loop.h"

namespace plat::held {

namespace {

constexpr int kWriters = 8;
int (*writers[kWriters])();
loop::Id retry = 0;  // the timer that tries again what a writer kept, or 0

// The longest that output is held while the loop only polls (real ms).
constexpr std::int64_t kPollWriteMs = 10;
std::int64_t written_at_ms = 0;  // when write_and_retry last ran

std::int64_t real_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The prepare hook, and the retry timer: writes everything held, and comes
// back in a millisecond when a writer could not write all of it (a log
// that is full for the moment).
void write_and_retry() {
    written_at_ms = real_ms();
    if (!write_all() || retry != 0) return;
    retry = loop::after(1, [] {
        retry = 0;
        write_and_retry();
    });
}
std::atomic<int> writer_count{0};

}  // namespace

bool batching() {
    static const bool on = [] {
        const char* env = std::getenv("PLATFORM_NO_BATCHING");
        return env == nullptr || std::strcmp(env, "1") != 0;
    }();
    return on;
}

bool add_writer(int (*writer)()) {
    if (writer == nullptr || !batching()) return false;
    int n = writer_count.load();
    for (int i = 0; i < n; ++i)
        if (writers[i] == writer) return true;
    if (n == kWriters) return false;
    static const loop::Id hook = loop::add_prepare(write_and_retry);
    // In a poll, what a writer keeps waits for the next poll or wait: no
    // retry timer is set from here.
    static const loop::Id polls = loop::add_before_wait([](bool may_block) {
        if (may_block || real_ms() - written_at_ms < kPollWriteMs) return;
        written_at_ms = real_ms();
        write_all();
    });
    (void)hook;
    (void)polls;
    writers[n] = writer;
    writer_count.store(n + 1);
    return true;
}

bool write_all() {
    int n = writer_count.load();
    bool left = false;
    for (int i = 0; i < n; ++i) left = writers[i]() != 0 || left;
    return left;
}

}  // namespace plat::held

// Hands the layer a function that writes what a service holds and returns
// 1 when something is still held; 1 when the layer calls it before each
// wait, at exit and on a fatal signal, 0 when the service must write at
// once.
extern "C" __attribute__((visibility("default"))) int plat_hold_output(int (*writer)()) { return plat::held::add_writer(writer) ? 1 : 0; }
