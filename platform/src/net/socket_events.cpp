// WSAAsyncSelect: socket events as window messages, with the old stack's
// one-message-until-re-enabled rule, on the layer's level-triggered event
// wait.
//
// A descriptor is in the wait's epoll set only while one of its selected
// events is armed, and only for what is armed: an idle connection whose
// FD_READ was posted and not yet re-enabled costs nothing and does not wake
// a wait that blocks. What a socket wants is worked out from its state and
// brought to the set once before each wait (apply_changes, a wait hook of
// the loop), so that the changes of one pass cost one epoll_ctl at most and
// interest that comes and goes within the pass costs none. Each event has a
// flag that posting clears and the matching call sets again:
//   FD_READ    posted when data (or, without FD_CLOSE, the end) is readable;
//              re-enabled by recv, so data left behind brings a new one.
//   FD_ACCEPT  posted while connections wait; re-enabled by accept, except
//              by one that failed for want of descriptors: then by the next
//              descriptor the layer closes, or a retry 100 ms later (a loop
//              timer on the layer's clock).
//   FD_WRITE   posted once at selection when the socket is connected and
//              writable, then only after a send that failed with
//              WSAEWOULDBLOCK, once the socket takes data again.
//   FD_OOB     posted when urgent data waits; re-enabled by recv(MSG_OOB).
//   FD_CONNECT posted once when a connect under way completes (error word
//              set when it failed).
//   FD_CLOSE   posted once in the socket's life, when the peer has closed:
//              only once no data remains (recv would return 0), so a
//              reader gets FD_READ for every byte first; at once with
//              WSAECONNRESET (or another error) when the connection breaks.
//              The error word is 0 for a graceful close.
// A new selection replaces the old one and arms its events afresh.
// Messages of the old selection that are already queued stay in the queue
// and are delivered, as they were by the old stack; the server drops
// messages for sockets it no longer knows. A mask of 0 stops all delivery.
#include "win/winsock.h"

#include "net/net_internal.h"
#include "core/loop.h"
#include "win/user.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace plat::net {

namespace {

constexpr long kAllEvents = win::FD_READ | win::FD_WRITE | win::FD_OOB | win::FD_ACCEPT |
                            win::FD_CONNECT | win::FD_CLOSE;

// What the socket should be watched for now.
std::uint32_t wanted(const Socket& s) {
    if (s.hwnd == 0 || s.mask == 0 || s.dead) return 0;
    switch (s.phase) {
    case Phase::listening:
        return (s.mask & win::FD_ACCEPT) != 0 && s.want_read ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    case Phase::connecting:
        // Any selected event waits for the end of the connect first.
        return EPOLLOUT;
    case Phase::connected:
        return s.transport->wanted(s);
    default:
        return 0;
    }
}

}  // namespace

// Posts one event message for the socket to its selection's window and
// tells whether it was posted. When the window is gone the selection ends;
// when the queue is full (or no memory is left for it) the event is lost,
// as it was on the old system: a listener's caller retries it (on_ready).
bool post_event(Socket& s, long event, int error) {
    if (s.hwnd == 0) return false;
    s.posted_any = true;
    if (win::PostMessage(s.hwnd, s.msg, static_cast<win::WPARAM>(s.fd),
                         win::MAKELPARAM(static_cast<win::WORD>(event), static_cast<win::WORD>(error)))) {
        return true;
    }
    if (!win::IsWindow(s.hwnd)) {
        s.hwnd = 0;
        s.mask = 0;
    }
    return false;
}

// Reads and clears the socket's pending error, as an old error number.
int take_socket_error(int fd) {
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    return wsa_error(err);
}

namespace {

// Listeners whose accept failed for want of descriptors, by descriptor and
// serial, and the loop timer that retries them.
struct Starved {
    std::set<std::pair<int, std::uint64_t>> listeners;
    loop::Id retry = 0;  // the retry's timer while one is set
};

// How long a starved listener waits before it tries again, on the layer's clock.
constexpr std::uint64_t kAcceptRetryMs = 100;

Starved& starved() {
    static Starved s;
    return s;
}

// Runs when the retry time of starved listeners is up. Closed sockets that
// still linger are looked at first: closing them is what frees descriptors.
void on_accept_retry() {
    starved().retry = 0;
    linger::sweep();
    descriptors_freed();
}

// Sets the retry (a loop timer needs no descriptor, so it can be set when
// none is left); a retry already set stays as it is.
void arm_accept_retry() {
    Starved& s = starved();
    if (s.retry == 0) s.retry = loop::after(kAcceptRetryMs, on_accept_retry, "accept retry");
}

// Notes a listener as starved and sets the retry; false when no memory is
// left for either.
bool note_starved(Socket& listener) {
    try {
        starved().listeners.insert({listener.fd, listener.serial});
        arm_accept_retry();
        return true;
    } catch (...) {
        return false;
    }
}

// Ends a connect under way: the phase follows its outcome, FD_CONNECT
// tells the program (once), and FD_WRITE is armed as at selection.
void finish_connect(Socket& s, int error) {
    s.phase = error == 0 ? Phase::connected : Phase::failed;
    if ((s.mask & win::FD_CONNECT) != 0 && !s.connect_posted) {
        s.connect_posted = true;
        post_event(s, win::FD_CONNECT, error);
    }
}

}  // namespace

void post_reading(Socket& s, Reading seen, int error) {
    if (seen == Reading::data) {
        if ((s.mask & win::FD_READ) != 0 && s.want_read) {
            s.want_read = false;
            post_event(s, win::FD_READ, 0);
        }
        // The end of the peer's data, if it came, waits for the next recv.
        s.want_close_check = false;
    }
    if (error != 0 || seen == Reading::broken) {
        post_broken(s, error);
        return;
    }
    if (seen == Reading::end) {
        if ((s.mask & win::FD_CLOSE) != 0) {
            if (!s.close_posted) {
                s.close_posted = true;
                post_event(s, win::FD_CLOSE, 0);
            }
        } else if ((s.mask & win::FD_READ) != 0 && s.want_read && !s.eof_read_posted) {
            s.eof_read_posted = true;
            post_event(s, win::FD_READ, 0);  // recv then returns 0
        }
        s.want_read = false;
        s.want_close_check = false;
    }
}

void post_broken(Socket& s, int error) {
    // Whatever is left, it is over.
    s.dead = true;
    if ((s.mask & win::FD_CLOSE) != 0 && !s.close_posted) {
        s.close_posted = true;
        post_event(s, win::FD_CLOSE, error);
    } else if ((s.mask & win::FD_READ) != 0 && s.want_read && !s.eof_read_posted) {
        s.eof_read_posted = true;
        post_event(s, win::FD_READ, 0);  // recv then reports the error
    }
}

namespace {

// Runs in the event loop when a watched socket is ready.
void on_ready(int fd, std::uint64_t serial, std::uint32_t ev) {
    Socket* s = find(static_cast<win::SOCKET>(fd));
    if (s == nullptr || s->serial != serial) return;
    if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) s->input_may_wait = true;
    // The set may still watch for more than is wanted (a change that only
    // takes interest away waits for a wait that may block): only what the
    // wanted events would have reported counts.
    const std::uint32_t want = wanted(*s);
    if (want == 0) return;
    ev &= want | EPOLLERR | EPOLLHUP;
    if (ev == 0) return;
    switch (s->phase) {
    case Phase::listening:
        if ((ev & EPOLLIN) != 0 && (s->mask & win::FD_ACCEPT) != 0 && s->want_read) {
            // FD_ACCEPT comes again only after an accept: one that could not
            // be posted would leave the waiting connections, and every later
            // one, unaccepted for good. It is retried as a starved accept is.
            s->want_read = false;
            if (!post_event(*s, win::FD_ACCEPT, 0) && s->hwnd != 0) accept_starved(*s);
        }
        break;
    case Phase::connecting:
        if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
            finish_connect(*s, take_socket_error(fd));
            if (s->phase == Phase::connected) s->transport->ready(*s, ev & ~(EPOLLHUP | EPOLLERR));
        }
        break;
    case Phase::connected:
        s->transport->ready(*s, ev);
        break;
    default:
        break;
    }
    // The record is still there: posting never closes a socket.
    update_interest(*s);
}

}  // namespace

namespace {

// Sockets whose interest changed since the last wait, by descriptor and
// serial (Socket::dirty says which are here). The changes are applied at
// once before the next wait: interest that comes and goes between two
// waits costs nothing, and several changes cost one epoll_ctl at most.
std::vector<std::pair<int, std::uint64_t>>& changed() {
    static std::vector<std::pair<int, std::uint64_t>> c;
    return c;
}

// A watch change the host refused (no memory, no room in the set): the
// socket is watched for nothing from now on, so it is over as a broken
// connection is: FD_CLOSE with WSAENOBUFS, or without it one last FD_READ.
// The wait is woken, since it may be about to sleep with the message in
// the queue.
void watch_failed(Socket& s) {
    if (s.watched) loop::unwatch(s.fd);
    s.watched = false;
    s.interest = 0;
    if (s.phase == Phase::listening) {
        // A listener is not given up with its watch: it tries again as one
        // starved of descriptors does.
        s.want_read = false;
        note_starved(s);
        return;
    }
    // Nothing reports for it again, so the last FD_READ comes even while
    // an earlier one is unread.
    s.want_read = true;
    post_broken(s, win::WSAENOBUFS);
    loop::wake();
}

int apply_failures = 0;  // the test hook's count

// Whether the test hook makes this change fail.
bool injected_apply_failure() {
    if (apply_failures <= 0) return false;
    --apply_failures;
    return true;
}

// Brings the set in line with what a socket wants; false when the change
// waits for a later wait. Before a poll only changes that add interest are
// made (the poll must see what is wanted now); taking interest away waits
// for a wait that may block, and on_ready ignores what is not wanted
// meanwhile, as the set would: most interest that a posted event took away
// comes back with the program's recv or accept soon after.
bool apply(Socket& s, bool may_block) {
    const std::uint32_t want = wanted(s);
    const std::uint32_t held = s.watched ? s.interest : 0u;
    if (want == held) return true;
    if (!may_block && (want & ~held) == 0) return false;
    if (want == 0) {
        // A listener keeps its entry with no events, so that taking its
        // connections again needs no memory: a flood may have used it up,
        // and a listener whose watch cannot be made again accepts no more.
        if (s.phase == Phase::listening && s.watched && loop::modify(s.fd, 0)) {
            s.interest = 0;
            return true;
        }
        loop::unwatch(s.fd);
        s.watched = false;
        s.interest = 0;
        return true;
    }
    if (injected_apply_failure()) {
        watch_failed(s);
        return true;
    }
    if (!s.watched) {
        const int fd = s.fd;
        const std::uint64_t serial = s.serial;
        bool made = false;
        try {
            made = loop::watch(fd, want, [fd, serial](std::uint32_t events) { on_ready(fd, serial, events); }, "socket");
        } catch (...) {
            made = false;  // no memory for the watch: as refused
        }
        if (!made) {
            watch_failed(s);
            return true;
        }
        s.watched = true;
    } else if (!loop::modify(s.fd, want)) {
        watch_failed(s);
        return true;
    }
    s.interest = want;
    return true;
}

// The wait hook: applies the changes collected since the last wait.
void apply_changes(bool may_block) {
    auto& list = changed();
    // Those that wait for a later wait move to the front, in place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto [fd, serial] = list[i];
        Socket* s = find(static_cast<win::SOCKET>(fd));
        if (s == nullptr || s->serial != serial || !s->dirty) continue;
        s->dirty = false;
        if (!apply(*s, may_block)) {
            s->dirty = true;
            list[kept++] = {fd, serial};
        }
    }
    list.resize(kept);
}

}  // namespace

void update_interest(Socket& s) {
    s.transport->pending(s);
    if (s.dirty) return;
    try {
        static const loop::Id hook = loop::add_before_wait(apply_changes, "socket watch changes");
        (void)hook;
        auto& list = changed();
        list.reserve(list.size() + 1);
        list.push_back({s.fd, s.serial});
        s.dirty = true;
    } catch (...) {
        // No memory to note the change: made at once instead.
        apply(s, true);
    }
}

void inject_apply_failures(int count) { apply_failures = count; }

void stop_events(Socket& s) {
    s.hwnd = 0;
    s.mask = 0;
    update_interest(s);
}

std::uint32_t release_watch(Socket& s) {
    s.hwnd = 0;
    s.mask = 0;
    s.dirty = false;  // a note left in the list names a socket that is gone
    const std::uint32_t held = s.watched ? s.interest : 0u;
    s.watched = false;
    s.interest = 0;
    return held;
}

void refresh_connecting(Socket& s) {
    if (s.phase != Phase::connecting) return;
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
    finish_connect(s, take_socket_error(s.fd));
    update_interest(s);
}

void accept_starved(Socket& listener) {
    // Without memory for the retry the listener stays watched, so that the
    // next wait reports the waiting connections again.
    listener.want_read = !note_starved(listener);
    update_interest(listener);
}

void descriptors_freed() {
    Starved& s = starved();
    if (s.listeners.empty()) return;
    const auto waiting = std::exchange(s.listeners, {});
    for (const auto& [fd, serial] : waiting) {
        Socket* sock = find(static_cast<win::SOCKET>(fd));
        if (sock == nullptr || sock->serial != serial || sock->phase != Phase::listening) continue;
        sock->want_read = true;
        update_interest(*sock);
    }
}

void on_window_gone(win::HWND hwnd) {
    for (auto& [fd, sock] : table()) {
        if (sock->hwnd == hwnd) stop_events(*sock);
    }
}

}  // namespace plat::net

namespace win {

// Selects which events of a socket are posted to a window as msg (wParam
// the socket, lParam MAKELPARAM(event, error)). Replaces any earlier
// selection; 0 stops all delivery.
int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events) try {
    using namespace plat::net;
    Socket* sock = lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if ((events & ~kAllEvents) != 0 || (events != 0 && !IsWindow(hwnd))) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    refresh_connecting(*sock);
    sock->hwnd = events != 0 ? hwnd : 0;
    sock->msg = msg;
    sock->mask = events;
    sock->want_read = true;
    sock->want_write = true;
    sock->want_oob = true;
    sock->want_close_check = true;
    sock->eof_read_posted = false;
    if (events != 0 && injected_watch_failure()) {
        stop_events(*sock);
        set_error(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    update_interest(*sock);
    return 0;
} catch (...) {
    // No memory to watch the socket: it is watched for nothing now.
    if (plat::net::Socket* sock = plat::net::find(s)) plat::net::stop_events(*sock);
    plat::net::set_error(WSAENOBUFS);
    return SOCKET_ERROR;
}

}  // namespace win
