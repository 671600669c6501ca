// Opening host files for the file services: non-blocking, regular files only.
#include "files/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "files/lookup.h"
#include "files/confine.h"
#include "win/testing.h"

namespace plat::files {
namespace {

// Test switch: skip `skip` opens, then fail `count` with `error`.
std::atomic<int> fail_skip{0};
std::atomic<int> fail_count{0};
std::atomic<int> fail_error{0};

// Whether the test switch makes this open fail (and counts it).
bool injected_failure() {
    if (fail_count.load() <= 0) return false;
    if (fail_skip.load() > 0) {
        fail_skip.fetch_sub(1);
        return false;
    }
    fail_count.fetch_sub(1);
    return true;
}

// Keeps a descriptor just opened without blocking only when it is a
// regular file (its status into *st).
int keep_if_regular(int fd, struct stat* st) {
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The same, made blocking again.
int keep_if_regular(int fd) {
    struct stat st;
    fd = keep_if_regular(fd, &st);
    if (fd >= 0) make_blocking(fd);
    return fd;
}

// Whether open flags may change the file system (what the lookups of the
// pass remember is then forgotten).
bool may_change(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

}  // namespace

bool open_fails_for_test() {
    if (!injected_failure()) return false;
    errno = fail_error.load();
    return true;
}

void make_blocking(int fd) {
    int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
}

int open_regular(const char* host_path, int flags, mode_t mode) {
    if (open_fails_for_test()) return -1;
    int fd = keep_if_regular(open(host_path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (may_change(flags)) forget_lookups();
    return fd;
}

int open_regular_found_inside(const std::string& resolved, int flags, mode_t mode) {
    if (open_fails_for_test()) return -1;
    int fd = keep_if_regular(plat::path::open_found_inside(resolved, flags | O_NONBLOCK | O_NOCTTY, mode));
    if (may_change(flags)) forget_lookups();
    return fd;
}

int open_regular_found_inside_to_read(const std::string& resolved, struct stat* st) {
    if (open_fails_for_test()) return -1;
    return keep_if_regular(plat::path::open_found_inside(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0), st);
}

int open_regular_to_read(const char* host_path, struct stat* st) {
    if (open_fails_for_test()) return -1;
    return keep_if_regular(open(host_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), st);
}

}  // namespace plat::files

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// Makes the next `count` file opens of dos_fopen, _lopen and _lcreat fail
// with `error` (after `skip` that succeed).
void fail_file_open(int count, int error, int skip) {
    plat::files::fail_error.store(error);
    plat::files::fail_skip.store(skip);
    plat::files::fail_count.store(count);
}

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
