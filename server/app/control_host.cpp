// The control socket's host calls.
#include "app/control_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static_assert(sizeof(sockaddr_un::sun_path) > kSocketPathMax);

namespace {

// The socket address of a path that fits.
sockaddr_un address_of_path(const char* path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    return a;
}

unsigned long long identity(const struct stat& st) {
    return (static_cast<unsigned long long>(st.st_dev) << 40) ^ static_cast<unsigned long long>(st.st_ino);
}

// Connects a new socket to path: the descriptor, or -1 (errno set).
int connect_to(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a = address_of_path(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int make_control_socket(const char* path, unsigned long long* id, char* why, std::size_t size) {
    if (std::strlen(path) > kSocketPathMax) {
        std::snprintf(why, size, "%s is longer than a socket's path may be (%zu bytes)", path, kSocketPathMax);
        return -1;
    }
    struct stat st {};
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::snprintf(why, size, "%s exists and is no socket", path);
            return -1;
        }
        int probe = connect_to(path);
        if (probe >= 0) {
            ::close(probe);
            std::snprintf(why, size, "another server answers on %s", path);
            return -1;
        }
        ::unlink(path);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::snprintf(why, size, "%s: %s", path, std::strerror(errno));
        return -1;
    }
    sockaddr_un a = address_of_path(path);
    // Made with mode 0600 from the start: there is no moment in which
    // others may connect.
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int error = errno;
    ::umask(old_mask);
    if (bound == 0 && ::listen(fd, 16) != 0) error = errno;
    else if (bound == 0) error = 0;
    if (error != 0) {
        if (bound == 0) ::unlink(path);
        ::close(fd);
        std::snprintf(why, size, "%s: %s", path, std::strerror(error));
        return -1;
    }
    *id = ::stat(path, &st) == 0 ? identity(st) : 0;
    return fd;
}

void remove_control_file(const char* path, unsigned long long id) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && identity(st) == id) ::unlink(path);
}

bool control_exchange(const char* path, const std::string& line, std::string* answer, char* why,
                      std::size_t size) {
    if (std::strlen(path) > kSocketPathMax) {
        std::snprintf(why, size, "%s is longer than a socket's path may be", path);
        return false;
    }
    int fd = connect_to(path);
    if (fd < 0) {
        std::snprintf(why, size, "no server answers at %s: %s", path, std::strerror(errno));
        return false;
    }
    std::string request = line + "\n";
    std::size_t put = 0;
    while (put < request.size()) {
        ssize_t n = ::send(fd, request.data() + put, request.size() - put, MSG_NOSIGNAL);
        if (n <= 0) break;
        put += static_cast<std::size_t>(n);
    }
    constexpr int kWaitMs = 30000;
    answer->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
            ::close(fd);
            std::snprintf(why, size, "the server at %s did not answer in time", path);
            return false;
        }
        char piece[4096];
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer->append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}
