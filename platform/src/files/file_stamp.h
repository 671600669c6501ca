// What tells one state of a file from another without reading it: device,
// inode, size, modification time and status-change time (to the
// nanosecond), as a stat gives them. The kept copies of the file services
// (small files' bytes, parsed profiles) are used only while the file's
// stamp is still the one they were read under.
#pragma once

#include <sys/stat.h>

namespace plat::files {

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileStamp of(const struct stat& st) {
        return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }

    // Whether st describes the file in this very state.
    bool matches(const struct stat& st) const {
        return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
               mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
               ctime.tv_nsec == st.st_ctim.tv_nsec;
    }
};

}  // namespace plat::files
