// refserver: the smallest Gopher-shaped server, the reference a real server is measured against.
//
// One thread, one epoll loop: accept, read until the request line ends, write
// one fixed answer (a file's bytes, read once at start, optionally followed by
// the end-of-text line), close. No parsing, no files per request, no logs.
//
//   refserver PORT FILE [--text] [--backlog N]

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "listen.h"

namespace {

// One accepted connection: how far it has read and written.
struct Conn {
    bool answering = false;  // the request line is complete
    size_t sent = 0;         // bytes of the answer written so far
};

std::string answer;      // the fixed answer
std::vector<Conn> conns;  // indexed by descriptor

// Closes a connection and forgets it.
void drop(int fd) {
    conns[fd] = Conn{};
    close(fd);
}

// Writes as much of the answer as the socket takes; closes the connection once all is out.
void write_answer(int fd) {
    Conn& c = conns[fd];
    while (c.sent < answer.size()) {
        ssize_t w = send(fd, answer.data() + c.sent, answer.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN) return;  // the next EPOLLOUT goes on
            drop(fd);
            return;
        }
        c.sent += static_cast<size_t>(w);
    }
    drop(fd);
}

// Reads what the peer sent and starts the answer at the first LF (CR LF and LF CR both hold one).
void read_request(int fd) {
    Conn& c = conns[fd];
    char buf[1024];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
            drop(fd);
            return;
        }
        if (r < 0) return;  // wait for more
        if (std::memchr(buf, '\n', static_cast<size_t>(r))) {
            c.answering = true;
            write_answer(fd);
            return;
        }
    }
}

// Accepts every connection that waits and watches it for input and output.
void accept_all(int lfd, int ep) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (static_cast<size_t>(fd) >= conns.size()) conns.resize(static_cast<size_t>(fd) * 2);
        conns[fd] = Conn{};
        watch(ep, fd, EPOLLIN | EPOLLOUT | EPOLLET);
    }
}

}  // namespace

// Serves the fixed answer until killed.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: refserver PORT FILE [--text] [--backlog N]\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    bool text = false;
    int backlog = read_options(argc, argv, 3, &text);
    if (!read_file(argv[2], answer)) {
        std::fprintf(stderr, "refserver: cannot read %s\n", argv[2]);
        return 1;
    }
    if (text) answer += "\r\n.\r\n";
    std::signal(SIGPIPE, SIG_IGN);
    conns.resize(1024);

    int lfd = listen_on(port, backlog, SOCK_NONBLOCK, "refserver");
    int ep = watch_listener(lfd);

    epoll_event events[512];
    for (;;) {
        int n = epoll_wait(ep, events, 512, -1);
        for (int k = 0; k < n; k++) {
            int fd = events[k].data.fd;
            if (fd == lfd) accept_all(lfd, ep);
            else if (conns[fd].answering) write_answer(fd);
            else read_request(fd);
        }
    }
}
