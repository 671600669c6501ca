// Raw file functions: an HFILE is a host descriptor opened by _lopen or
// _lcreat. Only descriptors opened here are accepted by the other calls, so
// that a stray handle can never read, move or close a descriptor that
// another unit of the layer owns (a socket, the event loop, the terminal).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <set>
#include <string>

#include "files/lookup.h"
#include "files/open_file.h"
#include "files/path.h"
#include "win/kernel.h"

namespace plat::rawfile {
namespace {

struct Open {
    std::set<int> fds;
};

// The descriptors opened by this unit.
Open& open_files() {
    static Open o;
    return o;
}

// Whether a handle is one of ours.
bool known(win::HFILE file) {
    Open& o = open_files();
    return o.fds.count(file) != 0;
}

// Opens a host file for a DOS-style path and records the descriptor.
win::HFILE open_path(const char* path, int flags, mode_t mode) try {
    std::string host = plat::path::resolve(path);
    if (host.empty()) {
        errno = ENOENT;
        return win::HFILE_ERROR;
    }
    int fd = plat::files::open_regular(host.c_str(), flags, mode);
    if (fd < 0) return win::HFILE_ERROR;
    try {
        Open& o = open_files();
        o.fds.insert(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    return fd;
} catch (...) {
    // No memory for the path's lookup or the handle's record.
    errno = ENOMEM;
    return win::HFILE_ERROR;
}

}  // namespace
}  // namespace plat::rawfile

namespace win {

HFILE _lopen(const char* path, int mode) {
    int flags;
    switch (mode & 3) {
        case OF_WRITE:
            flags = O_WRONLY;
            break;
        case OF_READWRITE:
            flags = O_RDWR;
            break;
        case OF_READ:
            flags = O_RDONLY;
            break;
        default:
            return HFILE_ERROR;
    }
    // The sharing bits (0x10 to 0x70) have no meaning here.
    return plat::rawfile::open_path(path, flags, 0);
}

HFILE _lcreat(const char* path, int attribute) {
    // Attribute 1 (read-only) makes a file that no one may write after it
    // is closed; hidden and system have no meaning here.
    mode_t mode = (attribute & 1) != 0 ? 0444 : 0666;
    return plat::rawfile::open_path(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

UINT _lread(HFILE file, void* buffer, UINT count) {
    if (!plat::rawfile::known(file) || (buffer == nullptr && count > 0)) {
        return static_cast<UINT>(HFILE_ERROR);
    }
    auto* p = static_cast<char*>(buffer);
    UINT done = 0;
    while (done < count) {
        ssize_t n = read(file, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? done : static_cast<UINT>(HFILE_ERROR);
        if (n == 0) break;
        done += static_cast<UINT>(n);
    }
    return done;
}

UINT _lwrite(HFILE file, const void* buffer, UINT count) {
    if (!plat::rawfile::known(file) || (buffer == nullptr && count > 0)) {
        return static_cast<UINT>(HFILE_ERROR);
    }
    if (count == 0) {
        // As of old, writing nothing cuts the file at the current position.
        off_t here = lseek(file, 0, SEEK_CUR);
        bool cut = here >= 0 && ftruncate(file, here) == 0;
        plat::files::forget_lookups();  // the file's status of this pass is out of date
        return cut ? 0 : static_cast<UINT>(HFILE_ERROR);
    }
    auto* p = static_cast<const char*>(buffer);
    UINT done = 0;
    while (done < count) {
        ssize_t n = write(file, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<UINT>(n);
    }
    plat::files::forget_lookups();  // whatever reached the file changed its status
    return done == count ? done : static_cast<UINT>(HFILE_ERROR);
}

LONG _llseek(HFILE file, LONG offset, int origin) {
    if (!plat::rawfile::known(file)) return HFILE_ERROR;
    int whence;
    switch (origin) {
        case SEEK_BEGIN:
            whence = SEEK_SET;
            break;
        case SEEK_CURRENT:
            whence = SEEK_CUR;
            break;
        case SEEK_END_:
            whence = SEEK_END;
            break;
        default:
            return HFILE_ERROR;
    }
    off_t r = lseek(file, offset, whence);
    // A position beyond what the result can hold is an error, not a wrong
    // position.
    if (r < 0 || r > INT32_MAX) return HFILE_ERROR;
    return static_cast<LONG>(r);
}

HFILE _lclose(HFILE file) {
    if (plat::rawfile::open_files().fds.erase(file) == 0) return HFILE_ERROR;
    // The descriptor is gone whatever close reports (Linux never leaves it
    // open), so it is forgotten first. Closing a file that may have been
    // written forgets the lookups of the pass, as a stream's close does.
    int access = fcntl(file, F_GETFL);
    bool writable = access < 0 || (access & O_ACCMODE) != O_RDONLY;
    int result = close(file) == 0 ? 0 : HFILE_ERROR;
    if (writable) plat::files::forget_lookups();
    return result;
}

}  // namespace win
