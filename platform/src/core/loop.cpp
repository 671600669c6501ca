// The event wait on epoll. Every watched descriptor has a callback that runs
// on the program's thread from inside wait(); an eventfd lets signal
// handlers and other threads wake a wait.
//
// Callbacks may watch and unwatch descriptors, their own included, while the
// wait runs them: each ready event is looked up by descriptor again before
// its callback runs, and a callback is kept alive while it runs.
#include "core/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

namespace plat::loop {

namespace {

// The wake descriptor as a signal handler may read it: -1 until the loop exists.
std::atomic<int> wake_descriptor{-1};

struct Watch {
    std::uint32_t events = 0;
    std::shared_ptr<FdCallback> callback;
    std::uint64_t generation = 0;
};

struct Loop {
    int epoll_fd = -1;
    int wake_fd = -1;
    std::map<int, Watch> watches;
    std::uint64_t next_generation = 1;

    // Makes the epoll set and the wake descriptor.
    Loop() {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_fd >= 0 && wake_fd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = 0;  // generation 0 marks the wake descriptor
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
        }
        wake_descriptor.store(wake_fd);
    }

    // Closes both descriptors (the loop lives until the process ends).
    ~Loop() {
        wake_descriptor.store(-1);
        if (wake_fd >= 0) close(wake_fd);
        if (epoll_fd >= 0) close(epoll_fd);
    }
};

// The one loop of the process, made at first use.
Loop& the_loop() {
    static Loop loop;
    return loop;
}

// Packs a descriptor and the generation of its watch into epoll's data, so
// that an event of a descriptor that was unwatched and watched again within
// one wait is not taken for the new watch's.
std::uint64_t pack(int fd, std::uint64_t generation) {
    return (generation << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

// Starts watching a descriptor; fails for descriptors epoll refuses.
bool watch(int fd, std::uint32_t events, FdCallback callback) {
    Loop& loop = the_loop();
    if (loop.epoll_fd < 0 || fd < 0) return false;
    if (loop.watches.count(fd) != 0) unwatch(fd);
    Watch w;
    w.events = events;
    w.callback = std::make_shared<FdCallback>(std::move(callback));
    w.generation = loop.next_generation++ & 0xFFFFFFFFu;
    if (w.generation == 0) w.generation = loop.next_generation++ & 0xFFFFFFFFu;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = pack(fd, w.generation);
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    loop.watches[fd] = std::move(w);
    return true;
}

// Changes the events a watched descriptor waits for.
bool modify(int fd, std::uint32_t events) {
    Loop& loop = the_loop();
    auto it = loop.watches.find(fd);
    if (it == loop.watches.end()) return false;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = pack(fd, it->second.generation);
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
    it->second.events = events;
    return true;
}

// Stops watching a descriptor; a pending event of it in the running wait is dropped.
void unwatch(int fd) {
    Loop& loop = the_loop();
    auto it = loop.watches.find(fd);
    if (it == loop.watches.end()) return;
    epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    loop.watches.erase(it);
}

namespace {
void (*before_wait_fn)() = nullptr;
}  // namespace

void set_before_wait(void (*fn)()) { before_wait_fn = fn; }

// Waits for events and runs the callbacks of the ready descriptors.
int wait(int timeout_ms) {
    Loop& loop = the_loop();
    if (loop.epoll_fd < 0) return 0;
    if (timeout_ms != 0 && before_wait_fn != nullptr) before_wait_fn();
    epoll_event events[64];
    int n = epoll_wait(loop.epoll_fd, events, 64, timeout_ms);
    if (n <= 0) return 0;  // time-out, or EINTR: a wake-up with nothing to do
    int ran = 0;
    for (int i = 0; i < n; ++i) {
        std::uint64_t data = events[i].data.u64;
        if (data == 0) {
            std::uint64_t count = 0;
            while (read(loop.wake_fd, &count, sizeof count) > 0) {
            }
            continue;
        }
        int fd = static_cast<int>(static_cast<std::uint32_t>(data));
        std::uint64_t generation = data >> 32;
        auto it = loop.watches.find(fd);
        if (it == loop.watches.end() || it->second.generation != generation) continue;
        // Keep the callback alive even if it unwatches its own descriptor.
        std::shared_ptr<FdCallback> callback = it->second.callback;
        (*callback)(events[i].events);
        ++ran;
    }
    return ran;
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
