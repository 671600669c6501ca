// Listing a directory inside the confinement directory (dos_list_inside):
// the directory is opened as any confined path is, and each entry's kind
// is taken from the directory itself where it can be, so that a folder of
// many plain files costs one pass over its entries and no lookup per file.
// An entry that is a symbolic link is looked up under the confinement's
// rules, so that one that leads out is left out unless links may.
//
// Reading a large directory is the costly part (the host hashes every
// name), so the entries of a directory are kept, under the directory's
// stamp (device, inode, size, modification and status-change times), once
// its last change lies the settle time in the past, as small files' bytes
// are (content_cache.h); any change to the directory sets a newer time.
// Links are kept by name only and looked up at every listing, since what
// they lead to can change without the directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/kept_by_stamp.h"
#include "files/kept_listing.h"
#include "files/confine.h"
#include "win/dosio.h"

namespace {

using plat::files::DirEntries;
using plat::files::kLinkEntry;

// The kept listings: 16 directories, 200,000 entries of all of them.
plat::files::KeptByStamp<std::shared_ptr<const DirEntries>>& kept() {
    static plat::files::KeptByStamp<std::shared_ptr<const DirEntries>> listings(16, 200000);
    return listings;
}

// The attributes of a host file's kind: a folder, a plain file, or
// something else (a FIFO, a socket, a device).
unsigned attributes_of(mode_t mode) {
    if (S_ISDIR(mode)) return win::A_SUBDIR;
    if (S_ISREG(mode)) return win::A_NORMAL;
    return win::A_SYSTEM;
}

}  // namespace

namespace plat::files {

unsigned entry_attributes(unsigned char d_type) {
    switch (d_type) {
    case DT_DIR:
        return win::A_SUBDIR;
    case DT_REG:
        return win::A_NORMAL;
    case DT_LNK:
    case DT_UNKNOWN:
        return kLinkEntry;
    default:
        return win::A_SYSTEM;
    }
}

std::shared_ptr<const DirEntries> kept_entries(const struct stat& st) {
    const auto* listing = kept().find(st);
    return listing != nullptr ? *listing : nullptr;
}

std::shared_ptr<const DirEntries> keep_entries(const struct stat& st, DirEntries entries) {
    std::sort(entries.begin(), entries.end());
    auto shared = std::make_shared<const DirEntries>(std::move(entries));
    kept().keep(st, shared, shared->size());
    return shared;
}

}  // namespace plat::files

namespace win {

int dos_list_inside(const char* path, void (*each)(void* context, const char* name, unsigned attributes),
                    void* context) {
    int fd = plat::path::open_inside(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    std::shared_ptr<const DirEntries> entries = plat::files::kept_entries(st);
    if (entries != nullptr) {
        close(fd);
    } else {
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        DirEntries read_now;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            read_now.emplace_back(e->d_name, plat::files::entry_attributes(e->d_type));
        }
        closedir(d);
        entries = plat::files::keep_entries(st, std::move(read_now));
    }

    // The entries stay alive here even when a callback lists another
    // directory (and so changes what is kept) meanwhile.
    std::string base = path;
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
    for (const auto& [name, attributes] : *entries) {
        if (attributes != kLinkEntry) {
            each(context, name.c_str(), attributes);
            continue;
        }
        // Where it leads is the confinement's business: an entry whose
        // lookup fails (a link out, a dangling link) is not listed.
        struct stat target {};
        if (plat::path::stat_inside((base + name).c_str(), &target) != 0) continue;
        each(context, name.c_str(), attributes_of(target.st_mode));
    }
    return 0;
}

}  // namespace win

namespace plat::path {

int program_inside(const char* dos_path, std::string* real) {
    int fd = open_inside(dos_path, O_PATH, 0);
    if (fd < 0) return -1;
    struct stat st {};
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    bool found = regular && access(link, X_OK) == 0;
    if (found && real != nullptr) {
        char host[4096];
        ssize_t n = readlink(link, host, sizeof host - 1);
        found = n > 0;
        if (found) real->assign(host, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!found) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

}  // namespace plat::path

namespace win {

int dos_is_program_inside(const char* path) { return plat::path::program_inside(path, nullptr) == 0 ? 1 : 0; }

}  // namespace win
