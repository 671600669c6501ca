// The plain transport (transport.h): the program's bytes go to and come
// from the host's socket as they are.
//
// A file's bytes go with the host's sendfile, so that they never pass
// through the program; a file the host cannot send from (it refuses with an
// error of its own) is read into the layer's piece buffer and sent from
// there, which also tells a read error of the file from a failure of the
// connection.
#include "net/transport.h"

#include "net/net_internal.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plat::net {

const Transport kPlain = {
    plain::recv,  plain::send,  plain::send_file, plain::shutdown_send, plain::close,
    plain::wanted, plain::ready, plain::pending,  plain::accepted,
};

void use_transport(Socket& sock, const Transport& transport, std::unique_ptr<TransportState> state) {
    sock.transport = &transport;
    sock.transport_state = std::move(state);
}

namespace {

// The end of a send that failed: a send that would block re-enables
// FD_WRITE; a broken pipe is our own shutdown when the program shut the
// sending side, else the peer's reset.
int failed_send(Socket& sock, int e) {
    if (e == EAGAIN || e == EWOULDBLOCK) {
        sock.want_write = true;
        update_interest(sock);
    }
    set_error(e == EPIPE && sock.send_shut ? win::WSAESHUTDOWN : wsa_error(e));
    return win::SOCKET_ERROR;
}

// Whether SIGPIPE is ignored now (the layer's start ignores it, a program
// may have put it back).
bool broken_pipes_ignored() {
    struct sigaction now {};
    if (sigaction(SIGPIPE, nullptr, &now) != 0) return false;
    return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

// The host's sendfile, which has no MSG_NOSIGNAL: where SIGPIPE is not
// ignored it is held around the call, and one that the call raised is
// taken before the old mask comes back (unless one was pending before).
ssize_t send_from(int socket_fd, int file_fd, off_t* at, std::size_t count) {
    if (broken_pipes_ignored()) return ::sendfile(socket_fd, file_fd, at, count);
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::sendfile(socket_fd, file_fd, at, count);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

// The way round sendfile: one piece read at *offset and sent from the
// buffer, what the socket does not take read again by the next call.
int send_through_buffer(Socket& sock, int fd, long long* offset, int count) {
    const int want = count < kFilePieceSize ? count : kFilePieceSize;
    const long got = read_piece(fd, want, *offset);
    if (got < 0) {
        set_error(win::WSAEBADF);
        return win::SOCKET_ERROR;
    }
    if (got == 0) return 0;
    ssize_t n = ::send(sock.fd, file_piece(), static_cast<std::size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return failed_send(sock, errno);
    *offset += n;
    return static_cast<int>(n);
}

// Looks at the reading side without taking anything.
Reading peek(int fd, int* error) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Reading::data;
    if (n == 0) return Reading::end;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Reading::nothing;
    *error = wsa_error(errno);
    return Reading::broken;
}

}  // namespace

namespace plain {

int recv(Socket& sock, char* buffer, int length, int flags) {
    ssize_t n = -1;
    int saved = 0;
    if (injected_recv_failure(&saved)) {
        // The test's fault: the host refused the call, the bytes stay.
    } else {
        n = ::recv(sock.fd, buffer, static_cast<std::size_t>(length), flags | MSG_DONTWAIT);
        saved = errno;
        // A stream socket gives all it holds up to the length asked for:
        // fewer bytes, or none waiting, mean it is empty now. Its end (0)
        // stays there for the next receive.
        if ((flags & (MSG_PEEK | MSG_OOB)) == 0 &&
            ((n > 0 && n < length) || (n < 0 && (saved == EAGAIN || saved == EWOULDBLOCK))))
            sock.input_may_wait = false;
    }
    sock.want_read = true;
    sock.want_close_check = true;
    if ((flags & MSG_OOB) != 0) sock.want_oob = true;
    update_interest(sock);
    if (n < 0) {
        set_error(wsa_error(saved));
        return win::SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int send(Socket& sock, const char* buffer, int length, int flags) {
    ssize_t n = ::send(sock.fd, buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    return failed_send(sock, errno);
}

int send_file(Socket& sock, int fd, long long* offset, int count) {
    if (count == 0) return 0;
    off_t at = static_cast<off_t>(*offset);
    ssize_t n;
    do {
        n = send_from(sock.fd, fd, &at, static_cast<std::size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *offset = at;
        return static_cast<int>(n);
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return failed_send(sock, e);
    // Any other failure may be the file's or the connection's: the piece
    // read into the buffer and sent from it tells which.
    return send_through_buffer(sock, fd, offset, count);
}

void shutdown_send(Socket&) {}

std::string close(Socket&) { return {}; }

std::uint32_t wanted(const Socket& s) {
    std::uint32_t ev = 0;
    if ((s.mask & win::FD_READ) != 0 && s.want_read) ev |= EPOLLIN | EPOLLRDHUP;
    if ((s.mask & win::FD_CLOSE) != 0 && !s.close_posted && s.want_close_check) ev |= EPOLLRDHUP;
    // Once both directions are shut the host reports a hang-up on every
    // wait; only the reading side may still have something to tell.
    if (s.hup) return ev;
    if ((s.mask & win::FD_WRITE) != 0 && s.want_write) ev |= EPOLLOUT;
    if ((s.mask & win::FD_OOB) != 0 && s.want_oob) ev |= EPOLLPRI;
    return ev;
}

// The host's readiness in the order FD_WRITE, FD_OOB, FD_READ, FD_CLOSE.
void ready(Socket& s, std::uint32_t ev) {
    int error = 0;
    if ((ev & EPOLLERR) != 0) error = take_socket_error(s.fd);
    if ((ev & EPOLLHUP) != 0) s.hup = true;

    if ((ev & EPOLLOUT) != 0 && !s.hup && (s.mask & win::FD_WRITE) != 0 && s.want_write) {
        s.want_write = false;
        post_event(s, win::FD_WRITE, 0);
    }
    if ((ev & EPOLLPRI) != 0 && (s.mask & win::FD_OOB) != 0 && s.want_oob) {
        s.want_oob = false;
        post_event(s, win::FD_OOB, 0);
    }
    if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;

    // Input without the end of the peer's data, a hang-up or an error is
    // bytes that wait (the end always comes with EPOLLRDHUP, which is
    // watched whenever input is); only else is the reading side looked at.
    // An error with bytes still there posts both: FD_READ for the bytes,
    // then the end of the connection.
    Reading seen = (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 ? Reading::data : peek(s.fd, &error);
    post_reading(s, seen, error);
}

void pending(Socket&) {}

void accepted(const Socket&, Socket&) {}

}  // namespace plain

}  // namespace plat::net
