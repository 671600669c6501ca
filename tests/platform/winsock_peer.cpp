// Host sockets for the far end of the sockets tests (see winsock_peer.h).
#include "winsock_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace peer {

namespace {

// The loopback address with a port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int connect_loopback(std::uint16_t port, int receive_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // Set before connect, because TCP settles its window scaling during the handshake and a later
    // change could not undo that. With 0 the host's default size stays.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

int connect_loopback6(std::uint16_t port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

long send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A blocking send may still take only part of the bytes: if 6 of 10 go out, the next turn
        // sends 4 from offset 6. MSG_NOSIGNAL turns a write to a closed connection into -EPIPE;
        // otherwise SIGPIPE would end the test process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

long send_urgent(int fd, char byte) {
    ssize_t n = send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL);
    return n < 0 ? -errno : n;
}

long read_now(int fd, char* buffer, std::size_t size) {
    // MSG_DONTWAIT affects this call alone, so the descriptor stays blocking. An open stream with
    // nothing to read gives -EAGAIN, which keeps it distinct from the 0 of an ended one.
    ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    return n < 0 ? -errno : n;
}

long read_to_end(int fd, std::string* out, long* last, int guard_ms) {
    char buffer[65536];
    long total = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The guard starts anew for each piece, so a slow but steady stream may take longer than
        // guard_ms in total.
        int ready = poll(&p, 1, guard_ms);
        if (ready <= 0) {
            *last = -ETIMEDOUT;
            return total;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            // With a null out the bytes are only counted; last is written on both ways out and
            // must not be null.
            if (out != nullptr) out->append(buffer, static_cast<std::size_t>(n));
            total += n;
            continue;
        }
        *last = n == 0 ? 0 : -errno;
        return total;
    }
}

int shutdown_write(int fd) { return shutdown(fd, SHUT_WR) == 0 ? 0 : -errno; }

void close_fd(int fd) { close(fd); }

void close_with_reset(int fd) {
    // Linger on with a time of 0 makes close drop unsent data and send RST instead of the usual
    // FIN.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int listen_loopback(std::uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // Port 0 lets the host choose a free one at bind; local_port reads it back afterwards.
    sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    *port = local_port(fd);
    return fd;
}

std::uint16_t unused_port() {
    std::uint16_t port = 0;
    int fd = listen_loopback(&port);
    // If listening failed, port is still 0 and is returned as such.
    if (fd >= 0) close(fd);
    return port;
}

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

int unread(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return -errno;
    return n;
}

int set_send_buffer(int fd, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return -errno;
    int now = 0;
    socklen_t length = sizeof now;
    // Read back because the host may adjust the request: Linux doubles it for its own bookkeeping,
    // so 8192 comes back as 16384, and applies limits.
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now, &length) != 0) return -errno;
    return now;
}

}  // namespace peer
