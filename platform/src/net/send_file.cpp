// SendFile: a file's bytes to a socket from the file's descriptor, by the
// rules of send (winsock.h).
//
// A plain connection takes them with the host's sendfile, so that they
// never pass through the program; a file the host cannot send from (it
// refuses with an error of its own) is read into the layer's piece buffer
// and sent from there, which also tells a read error of the file from a
// failure of the connection. A TLS connection reads into that buffer and
// encrypts (tls.cpp).
#include "win/winsock.h"

#include "net/net_internal.h"
#include "net/tls.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plat::net {

char* file_piece() {
    static char piece[kFilePieceSize];
    return piece;
}

long read_piece(int fd, int want, long long offset) {
    ssize_t got;
    do {
        got = ::pread(fd, file_piece(), static_cast<std::size_t>(want), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

namespace {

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

}  // namespace

}  // namespace plat::net

namespace win {

int SendFile(SOCKET s, int fd, long long* offset, int count) {
    using namespace plat::net;
    Socket* sock = lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (offset == nullptr) {
        set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (count < 0 || *offset < 0) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (fd < 0) {
        set_error(WSAEBADF);
        return SOCKET_ERROR;
    }
    refresh_connecting(*sock);
    if (int result = 0; sock->tls && tls::send_file(*sock, fd, offset, count, &result)) return result;
    if (count == 0) return 0;
    off_t at = static_cast<off_t>(*offset);
    ssize_t n;
    do {
        n = send_from(sock->fd, fd, &at, static_cast<std::size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *offset = at;
        return static_cast<int>(n);
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return failed_send(*sock, e);
    // Any other failure may be the file's or the connection's: the piece
    // read into the buffer and sent from it tells which.
    return send_through_buffer(*sock, fd, offset, count);
}

}  // namespace win
