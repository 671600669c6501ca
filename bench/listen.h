// The listening socket of the benchmark's reference servers, the epoll set
// that watches it, their options, and the fixed answer they read at start.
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
