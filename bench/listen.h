// The listening socket of the benchmark's reference servers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
