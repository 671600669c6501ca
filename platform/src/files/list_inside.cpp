// Listing a directory inside the confinement directory (dos_list_inside):
// the directory is opened as any confined path is, and each entry's kind
// is taken from the directory itself where it can be, so that a folder of
// many plain files costs one pass over its entries and no lookup per file.
// An entry that is a symbolic link is looked up under the confinement's
// rules, so that one that leads out is left out unless links may.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/path.h"
#include "win/dosio.h"

namespace {

// The attributes of a host file's kind: a folder, a plain file, or
// something else (a FIFO, a socket, a device).
unsigned attributes_of(mode_t mode) {
    if (S_ISDIR(mode)) return win::A_SUBDIR;
    if (S_ISREG(mode)) return win::A_NORMAL;
    return win::A_SYSTEM;
}

}  // namespace

namespace win {

int dos_list_inside(const char* path, void (*each)(void* context, const char* name, unsigned attributes),
                    void* context) {
    int fd = plat::path::open_inside(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    std::string base = path;
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned attributes = 0;
        switch (e->d_type) {
        case DT_DIR:
            attributes = A_SUBDIR;
            break;
        case DT_REG:
            attributes = A_NORMAL;
            break;
        case DT_LNK:
        case DT_UNKNOWN: {
            // Where it leads is the confinement's business: an entry whose
            // lookup fails (a link out, a dangling link) is not listed.
            struct stat st {};
            if (plat::path::stat_inside((base + e->d_name).c_str(), &st) != 0) continue;
            attributes = attributes_of(st.st_mode);
            break;
        }
        default:
            attributes = A_SYSTEM;
            break;
        }
        each(context, e->d_name, attributes);
    }
    closedir(d);
    return 0;
}

}  // namespace win

namespace win {

int dos_is_program_inside(const char* path) {
    int fd = plat::path::open_inside(path, O_PATH, 0);
    if (fd < 0) return 0;
    struct stat st {};
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    bool runnable = regular && access(link, X_OK) == 0;
    close(fd);
    return runnable ? 1 : 0;
}

}  // namespace win
