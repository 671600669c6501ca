// The graceful close of sockets, in the background.
//
// A plain close() of a connection whose peer sent bytes that nobody read
// makes the host answer with a reset, and a reset can make the peer lose
// the end of what we sent. So closesocket shuts the sending side (the FIN
// follows everything already sent) and leaves the descriptor here, watched
// for input: what still arrives is read and thrown away, and the
// descriptor is closed once the peer has closed too, or after kLingerMs on
// the layer's clock, whichever comes first. Never more than a bounded
// number linger; beyond it the oldest is closed at once.
//
// The descriptor number is the old SOCKET number. Messages about a socket
// may still wait in the queue after closesocket; were the number free at
// once, the host could give it to the next accepted connection and the
// program would take those stale messages for the new one. So a socket
// about which any message was ever posted is closed for real only once no
// message with its number waits in the queue (or when its time is up):
// nothing posts about it after the hand-over, so what leaves the queue
// does not come back. Checks run in the event loop: on the lingering descriptors' input,
// on a loop timer, and on the socket calls that make sockets.
#include "net/net_internal.h"

#include "core/core_internal.h"
#include "core/loop.h"
#include "win/testing.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <set>

namespace plat::net::linger {

namespace {

// How long a closed connection waits for its peer's close, on the layer's clock.
constexpr std::uint64_t kLingerMs = 10000;
// How often the queue is looked at while closed sockets wait only for it.
constexpr std::uint64_t kQueueRecheckMs = 20;

struct Entry {
    int fd = -1;
    std::uint64_t deadline = 0;  // layer clock, ms
    bool watched = false;        // waiting for the peer's close (or to send the tail)
    std::string tail;            // bytes still to send before the FIN
    bool peer_over = false;      // the peer's side has ended
};

struct Set {
    std::map<std::uint64_t, Entry> entries;  // by hand-over order: oldest first
    std::set<std::uint64_t> waiting_for_queue;  // peer done, messages may be queued
    std::uint64_t next_seq = 1;
    loop::Id timer = 0;      // the loop timer of the next check, while one is set
    std::uint64_t due = 0;   // when it runs, layer clock, ms
};

Set& set() {
    static Set s;
    return s;
}

// The most descriptors that linger at once: a quarter of what the process
// may open, between 16 and 4096.
std::size_t capacity() {
    static const std::size_t cap = [] {
        rlimit limit{};
        std::size_t n = 4096;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            n = static_cast<std::size_t>(limit.rlim_cur / 4);
        if (n < 16) n = 16;
        if (n > 4096) n = 4096;
        return n;
    }();
    return cap;
}

// Whether the peer's side is over (its close, or an error), after reading
// and discarding what is there now. Reads a bounded amount per call, so a
// peer that keeps sending cannot hold the program; the wait comes back.
bool drain(int fd) {
    static char sink[65536];
    for (int round = 0; round < 16; ++round) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

// Sends what the host takes of a tail; true when it is out, or can never
// go because the connection broke.
bool send_tail(int fd, std::string& tail) {
    std::size_t sent = 0;
    bool out = true;
    while (sent < tail.size()) {
        ssize_t n = ::send(fd, tail.data() + sent, tail.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            out = false;
            break;
        }
        sent = tail.size();  // broken: nothing more can go
    }
    tail.erase(0, sent);
    return out;
}

// Closes an entry for real and forgets it.
void finish(std::map<std::uint64_t, Entry>::iterator it) {
    Set& s = set();
    if (it->second.peer_over) {
        // Nothing more can come: closed without another look.
        loop::forget(it->second.fd);
        close(it->second.fd);
        descriptors_freed();
    } else {
        flush_close(it->second.fd);
    }
    s.waiting_for_queue.erase(it->first);
    s.entries.erase(it);
}

void on_timer();

// Makes sure the loop timer runs by the next moment something may be
// closed. A timer set already that runs by then stays as it is (running
// early, it only looks and sets the next), so that the timer is set again
// only when that moment moves earlier, not for every hand-over; while
// nothing lingers, the timer set runs once for nothing.
void rearm() {
    Set& s = set();
    if (s.entries.empty()) return;
    const std::uint64_t now = clock::now_ms();
    std::uint64_t when = now + kQueueRecheckMs;
    if (s.waiting_for_queue.empty()) {
        std::uint64_t deadline = s.entries.begin()->second.deadline;
        when = deadline > now ? deadline : now;
    }
    if (s.timer != 0 && s.due <= when) return;
    if (s.timer != 0) loop::cancel(s.timer);
    s.timer = loop::after(when - now, on_timer, "lingering close timer");
    s.due = when;
}

// Runs when the loop timer is due.
void on_timer() {
    set().timer = 0;
    sweep();
}

// Marks an entry whose peer is done: closed at once when no message about
// it waits in the queue, else once none does.
void peer_done(std::uint64_t seq, bool posted) {
    Set& s = set();
    auto it = s.entries.find(seq);
    if (it == s.entries.end()) return;
    if (!posted || !queue::mentions(static_cast<win::WPARAM>(it->second.fd))) {
        finish(it);  // the close takes it out of the set
        return;
    }
    if (it->second.watched) {
        // Open a while yet, with nothing to wait for: out of the set, or
        // its hang-up would wake every wait.
        loop::unwatch(it->second.fd);
        it->second.watched = false;
    }
    s.waiting_for_queue.insert(seq);
}

// The wait hook: before a wait that may block, those that waited for the
// queue are looked at (the queue is mostly empty then).
void before_wait(bool may_block) {
    if (may_block && !set().waiting_for_queue.empty()) sweep();
}

// Runs in the event loop when a lingering descriptor has input, its peer
// hung up, or it takes more of its tail.
void on_input(std::uint64_t seq, bool posted) {
    Set& s = set();
    auto it = s.entries.find(seq);
    if (it == s.entries.end()) return;
    Entry& e = it->second;
    if (!e.tail.empty() && send_tail(e.fd, e.tail)) ::shutdown(e.fd, SHUT_WR);
    if (!e.peer_over && drain(e.fd)) e.peer_over = true;
    if (e.peer_over && e.tail.empty()) {
        peer_done(seq, posted);
    } else {
        // Only what is still awaited, so that an ended side cannot keep
        // waking the wait.
        std::uint32_t events = e.tail.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT);
        if (!e.peer_over) events |= EPOLLIN | EPOLLRDHUP;
        loop::modify(e.fd, events);
    }
    sweep();
}

}  // namespace

void flush_close(int fd) {
    loop::forget(fd);
    drain(fd);
    close(fd);
    descriptors_freed();
}

void hand_over(int fd, bool connected, bool posted, std::string tail, std::uint32_t watched_events,
               bool input_may_wait) {
    Set& s = set();
    bool done = true;
    bool peer_over = true;
    if (connected) {
        if (send_tail(fd, tail)) ::shutdown(fd, SHUT_WR);
        // What came since the socket was last emptied is read now; when
        // nothing can have come (no wait has reported input since), the
        // watch below reports what comes, and a receive now could only
        // find nothing.
        peer_over = input_may_wait && drain(fd);
        done = peer_over && tail.empty();
    } else {
        // A listener frees its port at once; a connect under way ends.
        ::shutdown(fd, SHUT_RDWR);
    }
    if (done && (!posted || !queue::mentions(static_cast<win::WPARAM>(fd)))) {
        loop::forget(fd);  // the close takes it out of the set
        close(fd);
        descriptors_freed();
        sweep();
        return;
    }
    const std::uint64_t seq = s.next_seq++;
    Entry entry;
    entry.fd = fd;
    entry.deadline = clock::now_ms() + kLingerMs;
    entry.peer_over = peer_over;
    const bool sending = !tail.empty();
    entry.tail = std::move(tail);
    s.entries.emplace(seq, std::move(entry));
    static const loop::Id hook = loop::add_before_wait(before_wait, "lingering close queue");
    (void)hook;
    // The socket's entry in the set, if it had one, is taken over for what
    // is still awaited; one that waits only for the queue leaves the set.
    if (!done) {
        std::uint32_t events = sending ? static_cast<std::uint32_t>(EPOLLOUT) : 0u;
        if (!peer_over) events |= EPOLLIN | EPOLLRDHUP;
        bool watching = loop::watch(fd, events, [seq, posted](std::uint32_t) { on_input(seq, posted); }, "lingering close");
        s.entries[seq].watched = watching;
        if (!watching) done = true;  // cannot wait for the peer: keep only the number
    } else if (watched_events != 0) {
        loop::unwatch(fd);  // open a while yet, with nothing to wait for
    }
    if (done) s.waiting_for_queue.insert(seq);
    sweep();
}

std::size_t sweep() {
    Set& s = set();
    if (!s.waiting_for_queue.empty()) {
        // Those whose messages have all left the queue.
        const bool empty = queue::size() == 0;
        for (auto w = s.waiting_for_queue.begin(); w != s.waiting_for_queue.end();) {
            auto it = s.entries.find(*w);
            if (it != s.entries.end() && !empty && queue::mentions(static_cast<win::WPARAM>(it->second.fd))) {
                ++w;
                continue;
            }
            w = s.waiting_for_queue.erase(w);
            if (it != s.entries.end()) finish(it);
        }
    }
    const std::uint64_t now = clock::now_ms();
    while (!s.entries.empty() && s.entries.begin()->second.deadline <= now) finish(s.entries.begin());
    while (s.entries.size() > capacity()) finish(s.entries.begin());
    rearm();
    return s.entries.size();
}

void close_all() {
    Set& s = set();
    while (!s.entries.empty()) finish(s.entries.begin());
    rearm();
}

}  // namespace plat::net::linger

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// Number of closed sockets whose descriptor still lingers, after closing
// those whose time has come.
int lingering_socket_count() { return static_cast<int>(plat::net::linger::sweep()); }

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
