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

// Reads what the peer sent and starts the answer at the line's end.
void read_request(int fd) {
    switch (read_request_line(fd)) {
    case RequestRead::line:
        conns[fd].answering = true;
        write_answer(fd);
        break;
    case RequestRead::waiting: break;
    case RequestRead::gone: drop(fd); break;
    }
}

// Accepts every connection that waits and watches it for input and output.
void accept_all(int lfd, int ep) {
    accept_each(lfd, [ep](int fd) {
        fresh_record(conns, fd);
        watch(ep, fd, EPOLLIN | EPOLLOUT | EPOLLET);
    });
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

    serve(
        ep, lfd, [&] { accept_all(lfd, ep); },
        [](int fd) {
            if (conns[fd].answering) write_answer(fd);
            else read_request(fd);
        });
}
