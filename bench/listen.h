// The listening socket of the benchmark's reference servers, the epoll set
// that watches it, their event loop, accepting and reading a request line,
// their options, and the fixed answer they read at start.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Opens a listening TCP socket on all local addresses; `type_flags` adds to
// SOCK_STREAM | SOCK_CLOEXEC (SOCK_NONBLOCK for an epoll loop). Ends the
// program, naming `who`, when the port cannot be had.
inline int listen_on(int port, int backlog, int type_flags, const char* who) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, backlog) < 0) {
        std::fprintf(stderr, "%s: bind/listen: %s\n", who, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// Adds a descriptor to an epoll set for the given events.
inline void watch(int ep, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

// An epoll set (close-on-exec) that watches the listener for connections.
inline int watch_listener(int lfd) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    watch(ep, lfd, EPOLLIN);
    return ep;
}

// Reads a whole file into a string; false when it cannot be read.
inline bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The options after a server's fixed arguments (argv[first] on): the
// listen backlog of --backlog N (128 without it), and --text into *text
// for a server that takes it (text not null).
inline int read_options(int argc, char** argv, int first, bool* text = nullptr) {
    int backlog = 128;
    for (int i = first; i < argc; i++) {
        if (text != nullptr && !std::strcmp(argv[i], "--text")) *text = true;
        else if (!std::strcmp(argv[i], "--backlog") && i + 1 < argc) backlog = std::atoi(argv[++i]);
    }
    return backlog;
}

// Takes every connection that waits on a non-blocking listener: `take`
// gets each one's descriptor (non-blocking, close-on-exec).
template <class Take>
void accept_each(int lfd, Take take) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        take(fd);
    }
}

// A new connection's record in a table by descriptor, grown as needed.
template <class Conn>
Conn& fresh_record(std::vector<Conn>& conns, int fd) {
    if (static_cast<size_t>(fd) >= conns.size()) conns.resize(static_cast<size_t>(fd) * 2);
    conns[fd] = Conn{};
    return conns[fd];
}

// What reading a request found: its line end, nothing more yet, or a
// connection that ended or failed.
enum class RequestRead { line, waiting, gone };

// Reads what the peer sent until a LF is among it (CR LF and LF CR both
// hold one); what the line says does not matter to a reference server.
inline RequestRead read_request_line(int fd) {
    char buf[1024];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) return RequestRead::gone;
        if (r < 0) return RequestRead::waiting;
        if (std::memchr(buf, '\n', static_cast<size_t>(r))) return RequestRead::line;
    }
}

// The servers' loop, until killed: the listener's events go to
// `on_listener`, every other descriptor's to `on_ready`, and `after_pass`
// runs once the events of a wait are handled.
template <class OnListener, class OnReady, class AfterPass>
[[noreturn]] void serve(int ep, int lfd, OnListener on_listener, OnReady on_ready, AfterPass after_pass) {
    epoll_event events[512];
    for (;;) {
        int n = epoll_wait(ep, events, 512, -1);
        for (int k = 0; k < n; k++) {
            int fd = events[k].data.fd;
            if (fd == lfd) on_listener();
            else on_ready(fd);
        }
        after_pass();
    }
}

template <class OnListener, class OnReady>
[[noreturn]] void serve(int ep, int lfd, OnListener on_listener, OnReady on_ready) {
    serve(ep, lfd, on_listener, on_ready, [] {});
}
