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
// A writer returns 0 when it holds nothing more, 1 when it still holds
// something (it is called again in a millisecond), or 2 + fd when it still
// holds something because the descriptor fd has no room for it now (a
// full log socket): it is called again when fd is writable, which the loop
// watches, without a timer in between.
//
// PLATFORM_NO_BATCHING=1 (a test hook, read once) refuses every writer, so
// that each service writes at once what it makes: a test compares that
// output with the held one.
#include <sys/epoll.h>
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

std::atomic<int> writer_count{0};
int room_fds[kWriters];  // the descriptor watched for room, one a writer
bool room_watched[kWriters];

void write_and_retry();

// Watches a writer's descriptor until it has room, then writes again.
// False when the descriptor cannot be watched.
bool watch_for_room(int i, int fd) {
    if (room_watched[i] && room_fds[i] == fd) return true;
    if (room_watched[i]) loop::unwatch(room_fds[i]);
    room_watched[i] = loop::watch(fd, EPOLLOUT, [i](std::uint32_t) {
        loop::unwatch(room_fds[i]);
        room_watched[i] = false;
        write_and_retry();
    }, "held output room");
    room_fds[i] = fd;
    return room_watched[i];
}

// The prepare hook, the retry timer and the room watches: writes
// everything held; a writer that waits for room on a descriptor gets a
// watch of it, any other that still holds something a try in a
// millisecond (a log that is full for the moment).
void write_and_retry() {
    written_at_ms = real_ms();
    int n = writer_count.load();
    bool soon = false;
    for (int i = 0; i < n; ++i) {
        int left = writers[i]();
        if (left >= 2 && watch_for_room(i, left - 2)) continue;
        if (room_watched[i]) {
            loop::unwatch(room_fds[i]);
            room_watched[i] = false;
        }
        soon = soon || left != 0;
    }
    if (!soon || retry != 0) return;
    retry = loop::after(1, [] {
        retry = 0;
        write_and_retry();
    }, "held output retry");
}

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
    static const loop::Id hook = loop::add_prepare(write_and_retry, "held output");
    // In a poll, what a writer keeps waits for the next poll or wait: no
    // retry timer is set from here.
    static const loop::Id polls = loop::add_before_wait([](bool may_block) {
        if (may_block || real_ms() - written_at_ms < kPollWriteMs) return;
        written_at_ms = real_ms();
        write_all();
    }, "held output in polls");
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
// 0 when nothing is held any more, 1 when something is, 2 + fd when
// something is and waits for room on the descriptor fd; 1 when the layer
// calls it before each wait, at exit and on a fatal signal, 0 when the
// service must write at once.
extern "C" __attribute__((visibility("default"))) int plat_hold_output(int (*writer)()) { return plat::held::add_writer(writer) ? 1 : 0; }
