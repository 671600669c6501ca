// The temporary files of one selector resolution.
#include "gopher/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/monitor.h"
#include "gopher/bounded.h"
#include "gopher/target.h"
#include "syslog.h"
#include "win/kernel.h"

TempFile new_temp_file(target* t) {
    if (t->temp_count >= kMaxTempFiles) return TempFile::too_many;
    char name[200];
    errno = 0;
    if (win::GetTempFileName(0, "gop", 0, name) == 0) {
        report_unwritable("temporary file", "", errno);
        return TempFile::none;
    }
    gopher_text::copy_fits(t->temp_made[t->temp_count], sizeof t->temp_made[0], name);
    ++t->temp_count;
    gopher_text::copy_fits(t->temp_file, sizeof t->temp_file, name);
    return TempFile::made;
}

bool program_answer_usable(const char* path) {
    if (path[0] == '\0') return true;
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    struct stat st {};
    bool usable = true;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        ssize_t n = write(fd, "\n", 1);
        int error = errno;
        if (n == 1) {
            (void)!ftruncate(fd, 0);
        } else {
            report_unwritable("program's answer file", path, n == 0 ? 0 : error);
            usable = false;
        }
    }
    close(fd);
    return usable;
}

void report_unwritable(const char* what, const char* path, int error) {
    const char* cause = error != 0 ? std::strerror(error) : "write error";
    char line[300];
    std::snprintf(line, sizeof line, "%s cannot be written: %s", what, cause);
    monitor_print(nullptr, LEVEL_SUMMARY, line);
    if (path[0] != '\0') {
        SYSLOG("vardeln: %s %s cannot be written: %s\r\n", what, path, cause);
    } else {
        SYSLOG("vardeln: %s cannot be written: %s\r\n", what, cause);
    }
}
