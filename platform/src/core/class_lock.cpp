// The lock that keeps a second running copy of a program file from
// registering the program's window classes. It is an abstract-namespace
// AF_UNIX socket bound to a name made from the program file's real path and
// the class name: the kernel frees the name when the process ends, however
// it ends, and the descriptor is closed on exec so started programs never
// hold it.
#include "core/class_lock.h"
#include "core/ascii.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat::class_lock {

namespace {

// Hashes bytes with 64-bit FNV-1a from the given offset basis.
std::uint64_t fnv1a(const std::string& bytes, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The real path of the running program file, empty when it cannot be read.
std::string program_file() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    char resolved[PATH_MAX];
    if (realpath(buffer, resolved) != nullptr) return resolved;
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

// Builds the socket name for a program file and a class name; class names
// match without regard to case, so the key uses the lower-case form.
std::string lock_name(const std::string& program, const std::string& class_name) {
    std::string key = program;
    key.push_back('\0');
    key += ascii::lower(class_name);
    char name[80];
    std::snprintf(name, sizeof name, "vardeln-class-%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(key, 0xcbf29ce484222325ull)),
                  static_cast<unsigned long long>(fnv1a(key, 0x84222325cbf29ce4ull)));
    return name;
}

// Takes the lock of the class for this program file. Returns the descriptor
// that holds it, kHeldElsewhere when another running copy holds it, or
// kNoLock when no lock can be made here (the class is then registered
// without one rather than refused).
int acquire(const std::string& class_name) {
    std::string program = program_file();
    if (program.empty()) return kNoLock;
    std::string name = lock_name(program, class_name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoLock;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, then the name (not NUL-terminated).
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int error = errno;
        close(fd);
        return error == EADDRINUSE ? kHeldElsewhere : kNoLock;
    }
    return fd;
}

// Gives a lock back.
void release(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace plat::class_lock
