// The access log's host calls.
#include "base/access_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

char path_of_log[600];
int log_fd = -1;
bool on_stdout = false;  // "-": standard output, never reopened
bool is_socket = false;  // a socket (the journal's stream)
dev_t log_device = 0;
ino_t log_inode = 0;

// Opens the log's path anew (appending, made 0640 when new).
bool open_path() {
    int fd = open(path_of_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    if (log_fd >= 0 && log_fd != 1) close(log_fd);
    log_fd = fd;
    log_device = st.st_dev;
    log_inode = st.st_ino;
    return true;
}

}  // namespace

bool access_file_open(const char* path) {
    if (log_fd >= 0 && log_fd != 1) close(log_fd);
    log_fd = -1;
    on_stdout = false;
    is_socket = false;
    if (path == nullptr) return true;
    if (std::strcmp(path, "-") == 0) {
        // A description of its own, so that O_NONBLOCK leaves the
        // display's standard output as it is.
        on_stdout = true;
        log_fd = open("/proc/self/fd/1", O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (log_fd < 0) {
            struct stat st {};
            is_socket = fstat(1, &st) == 0 && S_ISSOCK(st.st_mode);
            log_fd = 1;
        }
        return true;
    }
    std::snprintf(path_of_log, sizeof path_of_log, "%s", path);
    return open_path();
}

bool access_file_is_open() { return log_fd >= 0; }

void access_file_write(const char* line, std::size_t size) {
    if (log_fd < 0) return;
    if (!on_stdout) {
        struct stat st {};
        if (stat(path_of_log, &st) != 0 || st.st_dev != log_device || st.st_ino != log_inode) {
            open_path();  // failing, the old descriptor stays
        }
    }
    if (is_socket) (void)!send(log_fd, line, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    else (void)!write(log_fd, line, size);
}
