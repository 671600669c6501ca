// DOS-style file services: streams with text-mode line ends, attributes,
// path splitting, drives and the current directory, file deletion.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "files/content_cache.h"
#include "files/lookup.h"
#include "files/open_file.h"
#include "files/confine.h"
#include "files/path.h"
#include "files/streams.h"
#include "win/dosio.h"

namespace plat::dosio {
namespace {

// A stream's state of the layer's own: its source, the host descriptor or
// a small file's bytes kept in memory (read from `at`); for a text-mode
// stream a carriage return read at the end of one chunk whose meaning the
// next byte decides, and converted bytes that did not fit the reader's
// buffer.
struct TextCookie {
    int fd = -1;
    plat::files::Bytes memory;
    std::size_t at = 0;
    bool writable = false;
    bool pending_cr = false;
    std::string carry;
};

// Reads bytes of the file as they are, from the descriptor or the memory.
ssize_t raw_read(TextCookie* tc, char* buf, std::size_t size) {
    if (tc->memory == nullptr) return read(tc->fd, buf, size);
    std::size_t have = tc->memory->size();
    std::size_t n = tc->at < have ? std::min(size, have - tc->at) : 0;
    std::memcpy(buf, tc->memory->data() + tc->at, n);
    tc->at += n;
    return static_cast<ssize_t>(n);
}

// Reads a binary stream over memory.
ssize_t bytes_read(void* cookie, char* buf, std::size_t size) {
    return raw_read(static_cast<TextCookie*>(cookie), buf, size);
}

// Hands out converted bytes kept from an earlier read.
std::size_t take_carry(TextCookie* tc, char* buf, std::size_t size) {
    std::size_t n = tc->carry.size() < size ? tc->carry.size() : size;
    std::memcpy(buf, tc->carry.data(), n);
    tc->carry.erase(0, n);
    return n;
}

// Reads from a text-mode stream: each CR LF of the file becomes LF; a CR
// not followed by LF stays. Runs without CR are copied whole.
ssize_t text_read(void* cookie, char* buf, std::size_t size) {
    auto* tc = static_cast<TextCookie*>(cookie);
    if (size == 0) return 0;
    std::size_t delivered = take_carry(tc, buf, size);
    while (delivered == 0) {
        char raw[8192];
        ssize_t n = raw_read(tc, raw, sizeof raw < size ? sizeof raw : size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            if (!tc->pending_cr) return 0;  // end of file
            tc->pending_cr = false;
            buf[0] = '\r';
            return 1;
        }
        // One more byte than was read: a CR held back from the last read
        // and not followed by LF comes first.
        char out[sizeof raw + 1];
        std::size_t m = 0;
        const char* p = raw;
        const char* end = raw + n;
        if (tc->pending_cr) {
            tc->pending_cr = false;
            if (*p == '\n') {
                ++p;
                out[m++] = '\n';
            } else {
                out[m++] = '\r';
            }
        }
        while (p < end) {
            const void* found = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
            const char* cr = found != nullptr ? static_cast<const char*>(found) : end;
            std::memcpy(out + m, p, static_cast<std::size_t>(cr - p));
            m += static_cast<std::size_t>(cr - p);
            p = cr;
            if (p == end) break;
            if (p + 1 == end) {  // the next read decides what this CR is
                tc->pending_cr = true;
                break;
            }
            out[m++] = p[1] == '\n' ? '\n' : '\r';
            p += p[1] == '\n' ? 2 : 1;
        }
        delivered = m < size ? m : size;
        std::memcpy(buf, out, delivered);
        if (delivered < m) tc->carry.assign(out + delivered, m - delivered);
    }
    return static_cast<ssize_t>(delivered);
}

// Writes bytes to a stream's descriptor, all of them or fail. Whatever
// reached the file, the lookups of the pass are forgotten afterwards: the
// file has changed under the status they hold (its size, its times).
bool write_through(TextCookie* tc, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(tc->fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    int saved = errno;
    plat::files::forget_lookups();
    errno = saved;
    return done == size;
}

// Writes to a binary stream that may write: the bytes as they are.
ssize_t bytes_write(void* cookie, const char* buf, std::size_t size) {
    auto* tc = static_cast<TextCookie*>(cookie);
    if (tc->memory != nullptr) {  // kept bytes are for reading only
        errno = EBADF;
        return -1;
    }
    return write_through(tc, buf, size) ? static_cast<ssize_t>(size) : -1;
}

// Writes to a text-mode stream: each LF goes to the file as CR LF.
ssize_t text_write(void* cookie, const char* buf, std::size_t size) {
    auto* tc = static_cast<TextCookie*>(cookie);
    if (tc->memory != nullptr) {  // kept bytes are for reading only
        errno = EBADF;
        return -1;
    }
    std::string out;
    out.reserve(size + size / 8 + 1);
    for (std::size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n') out += '\r';
        out += buf[i];
    }
    return write_through(tc, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

// Moves a text-mode stream's file position (in bytes of the file); what was
// read ahead is dropped.
int text_seek(void* cookie, off64_t* pos, int whence) {
    auto* tc = static_cast<TextCookie*>(cookie);
    off_t r = 0;
    if (tc->memory != nullptr) {
        const off64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<off64_t>(tc->at)
                                                  : static_cast<off64_t>(tc->memory->size());
        if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + *pos < 0) {
            errno = EINVAL;
            return -1;
        }
        r = static_cast<off_t>(base + *pos);
        tc->at = static_cast<std::size_t>(r);
    } else {
        r = lseek(tc->fd, static_cast<off_t>(*pos), whence);
        if (r < 0) return -1;
    }
    *pos = r;
    tc->pending_cr = false;
    tc->carry.clear();
    return 0;
}

// Closes a stream's descriptor and frees its state. The close of a stream
// that may write forgets the lookups of the pass as well (a file system
// may set the file's times only now).
int text_close(void* cookie) {
    auto* tc = static_cast<TextCookie*>(cookie);
    int r = tc->memory != nullptr ? 0 : close(tc->fd);
    int saved = errno;
    if (tc->writable) plat::files::forget_lookups();
    delete tc;
    errno = saved;
    return r;
}

// What a DOS mode text asks of an open.
struct OpenMode {
    int flags = 0;           // the host's open flags
    std::string stdio_mode;  // the stream's mode
    bool text = false;       // line ends converted
};

// The open flags and stdio mode for a DOS mode text; false (EINVAL) for a
// mode that does not begin with r, w or a.
bool parse_mode(const char* mode, OpenMode* m) {
    if (mode == nullptr) {
        errno = EINVAL;
        return false;
    }
    bool plus = std::strchr(mode, '+') != nullptr;
    m->text = std::strchr(mode, 'b') == nullptr;
    int access = plus ? O_RDWR : 0;
    switch (mode[0]) {
        case 'r':
            m->flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            m->flags = (plus ? access : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            m->flags = (plus ? access : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return false;
    }
    if (std::strchr(mode, 'x') != nullptr && mode[0] == 'w') m->flags |= O_EXCL;
    m->stdio_mode = std::string(1, mode[0]) + (plus ? "+" : "");
    return true;
}

// Stores a part of a split path into its output, which has been checked to
// be large enough.
void store_part(char* out, const std::string& part) {
    if (out != nullptr) std::memcpy(out, part.c_str(), part.size() + 1);
}

// Empties an output of split_path.
void clear_part(char* out, std::size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
}

// Copies the host's current directory into a caller's buffer (or a new one
// when the buffer is null, as the C runtime did); null when it does not fit.
char* current_dir(char* buffer, int size) {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return nullptr;
    std::size_t need = std::strlen(cwd) + 1;
    char* result = nullptr;
    if (buffer == nullptr) {
        std::size_t cap = size > 0 && static_cast<std::size_t>(size) > need
                              ? static_cast<std::size_t>(size) : need;
        result = static_cast<char*>(std::malloc(cap));
        if (result != nullptr) std::memcpy(result, cwd, need);
    } else if (size > 0 && need <= static_cast<std::size_t>(size)) {
        std::memcpy(buffer, cwd, need);
        result = buffer;
    } else {
        errno = ERANGE;
    }
    std::free(cwd);
    return result;
}

}  // namespace

// A path's attributes from its stat and its name (host form, or as given).
unsigned attributes_of(const struct stat& st, const std::string& name);

// Opens a small regular file for reading from the bytes kept of it (read
// whole now when none are, and kept unless `keep` is false): true when it
// did (*out the stream, or null with errno), false when the file is none
// such and the plain open must go on. For a host path, whose entry
// path::resolve looked up (*entry its lstat when found), a symbolic link
// counts by what it names; for a look inside, its status is the look's.
bool open_small(const std::string& host, const struct stat& entry, bool found, bool text, bool keep,
                std::FILE** out);
bool open_small_found_inside(const win::DosLook& look, bool text, bool keep, std::FILE** out);

// Opens a stream in the mode m: a file opened for reading alone from the
// bytes kept of it where `small` serves it, else on the descriptor that
// `open` gives for m's flags.
template <typename Small, typename Open>
std::FILE* open_stream(const OpenMode& m, Small small, Open open) {
    std::FILE* kept = nullptr;
    if (m.flags == O_RDONLY && small(m.text, &kept)) return kept;
    int fd = open(m.flags);
    if (fd < 0) return nullptr;
    return stream_of(fd, m.stdio_mode, m.text);
}

// Looks at a host path (a DOS path as dos_fopen takes it): where it is and
// its lstat; with `status`, also what it names and its attributes.
void look_host(const char* path, win::DosLook* look, bool status) {
    *look = win::DosLook{};
    look->where = plat::path::resolve(path, &look->entry, &look->found);
    if (look->where.empty()) return;
    if (!status) {
        look->error = 0;
        return;
    }
    // The lookup's lstat stands for the stat unless the entry is a link;
    // a link, and a path the lookup found under other names or not at
    // all, is looked at as it is now.
    if (look->found && !S_ISLNK(look->entry.st_mode)) {
        look->status = look->entry;
    } else if (stat(look->where.c_str(), &look->status) != 0) {
        look->error = errno != 0 ? errno : ENOENT;
        return;
    }
    look->error = 0;
    look->attributes = attributes_of(look->status, look->where);
}

// dos_fopen_look, keeping what a small file's read brings or not.
std::FILE* fopen_look(const win::DosLook& look, const char* mode, bool keep) {
    OpenMode m;
    if (!parse_mode(mode, &m)) return nullptr;
    if (look.where.empty() || (look.inside && look.error != 0 && m.flags == O_RDONLY)) {
        errno = look.error != 0 ? look.error : ENOENT;
        return nullptr;
    }
    if (look.inside) {
        return open_stream(
            m, [&](bool text, std::FILE** out) { return open_small_found_inside(look, text, keep, out); },
            [&look](int flags) { return plat::files::open_regular_found_inside(look.where, flags, 0666); });
    }
    return open_stream(
        m,
        [&](bool text, std::FILE** out) { return open_small(look.where, look.entry, look.found, text, keep, out); },
        [&look](int flags) { return plat::files::open_regular(look.where.c_str(), flags, 0666); });
}

}  // namespace plat::dosio

namespace win {

int dos_look(const char* path, DosLook* look) try {
    plat::dosio::look_host(path, look, true);
    return look->error;
} catch (...) {
    // The path's lookup could not get its memory.
    *look = DosLook{};
    look->error = ENOMEM;
    return ENOMEM;
}

DosLookingOnce::DosLookingOnce() : was_(plat::files::look_once(true)) {}

DosLookingOnce::~DosLookingOnce() { plat::files::look_once(was_); }

int dos_look_inside(const char* path, DosLook* look) try {
    *look = DosLook{};
    look->inside = true;
    if (plat::files::stat_inside_in_pass(path, &look->status, &look->where) != 0) {
        look->error = errno != 0 ? errno : ENOENT;
        return look->error;
    }
    look->error = 0;
    // The name as the caller gave it tells whether it is hidden.
    std::string name = path;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    std::size_t sep = name.find_last_of("/\\");
    if (sep != std::string::npos) name.erase(0, sep + 1);
    look->attributes = plat::dosio::attributes_of(look->status, name);
    return 0;
} catch (...) {
    *look = DosLook{};
    look->inside = true;
    look->error = ENOMEM;
    return ENOMEM;
}

int dos_look_is_plain(const DosLook& look) {
    if (look.error != 0) return -2;
    return (look.attributes & (A_SYSTEM | A_VOLID | A_SUBDIR)) == 0 ? 0 : -1;
}

std::FILE* dos_fopen_look(const DosLook& look, const char* mode) try {
    return plat::dosio::fopen_look(look, mode, true);
} catch (...) {
    errno = ENOMEM;
    return nullptr;
}

std::FILE* dos_fopen_look_once(const DosLook& look, const char* mode) try {
    return plat::dosio::fopen_look(look, mode, false);
} catch (...) {
    errno = ENOMEM;
    return nullptr;
}

std::FILE* dos_fopen(const char* path, const char* mode) try {
    DosLook look;
    plat::dosio::look_host(path, &look, false);
    if (look.where.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return plat::dosio::fopen_look(look, mode, true);
} catch (...) {
    errno = ENOMEM;
    return nullptr;
}

std::FILE* dos_fopen_inside(const char* path, const char* mode) {
    DosLook look;
    dos_look_inside(path, &look);
    return dos_fopen_look(look, mode);
}

std::FILE* dos_fopen_inside_once(const char* path, const char* mode) {
    DosLook look;
    {
        DosLookingOnce once;
        dos_look_inside(path, &look);
    }
    return dos_fopen_look_once(look, mode);
}

int dos_confine(const char* dir, int follow_links, const char* also_named) try {
    plat::files::forget_all_lookups();  // kept lookups of the old directory mean nothing now
    std::string host = dir != nullptr ? plat::path::resolve(dir) : std::string();
    std::string also = also_named != nullptr ? plat::path::resolve(also_named) : std::string();
    return plat::path::confine(dir, host, follow_links != 0, also) ? 0 : -1;
} catch (...) {
    errno = ENOMEM;
    return -1;
}

}  // namespace win

namespace plat::dosio {

// Makes a stream of an open descriptor (closed again when that fails). A
// binary stream for reading alone is the host's own stream on it (fileno
// gives the descriptor); a text stream, and every stream that may write,
// goes through the layer, which so sees each write that reaches the file.
std::FILE* stream_of(int fd, const std::string& stdio_mode, bool text) {
    std::FILE* f = nullptr;
    const bool writable = stdio_mode != "r";
    if (!text && !writable) {
        f = fdopen(fd, stdio_mode.c_str());
    } else {
        auto* tc = new (std::nothrow) TextCookie;
        if (tc == nullptr) {
            close(fd);
            errno = ENOMEM;
            return nullptr;
        }
        tc->fd = fd;
        tc->writable = writable;
        cookie_io_functions_t io{text ? text_read : bytes_read, text ? text_write : bytes_write, text_seek,
                                 text_close};
        f = fopencookie(tc, stdio_mode.c_str(), io);
        if (f == nullptr) {
            delete tc;
        }
    }
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

std::FILE* memory_stream(plat::files::Bytes bytes, bool text) {
    auto* tc = new (std::nothrow) TextCookie;
    if (tc == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    tc->memory = std::move(bytes);
    cookie_io_functions_t io{text ? text_read : bytes_read, text_write, text_seek, text_close};
    std::FILE* f = fopencookie(tc, "r", io);
    if (f == nullptr) delete tc;
    return f;
}

namespace {

// Serves a small regular file with the status st (this pass's lookup) from
// the bytes kept of it, or reads it whole with open_to_read (which opens
// it and gives the status of what it opened) and keeps them when `keep`
// says so; see open_small for what it gives.
template <typename OpenToRead>
bool open_small_file(const struct stat& st, bool text, bool keep, std::FILE** out, OpenToRead open_to_read) {
    using namespace plat::files;
    if (!S_ISREG(st.st_mode) || st.st_size > kCachedFileMax) return false;
    Bytes bytes = cached_bytes(st);
    if (bytes != nullptr) {
        *out = open_fails_for_test() ? nullptr : memory_stream(std::move(bytes), text);
        return true;
    }
    // Read it whole now: one read of one byte more than its size tells
    // that it ends there.
    struct stat now;
    int fd = open_to_read(&now);
    if (fd < 0) {
        *out = nullptr;
        return true;
    }
    auto read_bytes = std::make_shared<std::string>();
    ssize_t got = -1;
    if (now.st_size <= kCachedFileMax) {
        read_bytes->resize(static_cast<std::size_t>(now.st_size) + 1);
        do {
            got = read(fd, read_bytes->data(), read_bytes->size());
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0 || got > now.st_size) {
        // Grown past its status (or larger than kept files, or unreadable
        // so): it is read from its descriptor like any other file.
        if (lseek(fd, 0, SEEK_SET) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            *out = nullptr;
            return true;
        }
        make_blocking(fd);
        *out = stream_of(fd, "r", text);
        return true;
    }
    close(fd);
    read_bytes->resize(static_cast<std::size_t>(got));
    bytes = std::move(read_bytes);
    if (keep && got == now.st_size) keep_bytes(now, bytes);
    *out = memory_stream(std::move(bytes), text);
    return true;
}

}  // namespace

bool open_small_found_inside(const win::DosLook& look, bool text, bool keep, std::FILE** out) {
    if (look.error != 0) return false;
    return open_small_file(look.status, text, keep, out, [&look](struct stat* now) {
        return plat::files::open_regular_found_inside_to_read(look.where, now);
    });
}

bool open_small(const std::string& host, const struct stat& entry, bool found, bool text, bool keep,
                std::FILE** out) {
    // The lookup that found the path under other names (or not at all)
    // made no lstat of the path it gives; a link is judged, as the open
    // sees it, by what it names.
    struct stat st = entry;
    if (!found && plat::files::lstat_in_pass(host, &st) != 0) return false;
    if (S_ISLNK(st.st_mode) && plat::files::stat_in_pass(host, &st) != 0) return false;
    return open_small_file(st, text, keep, out, [&host](struct stat* now) {
        return plat::files::open_regular_to_read(host.c_str(), now);
    });
}

// The process's real user and groups, which access(2) would judge by: read
// once (the layer never changes them), and again in a child after fork,
// which may give up its identity.
struct Identity {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

Identity& identity() {
    static Identity id;
    static bool registered = pthread_atfork(nullptr, nullptr, [] { identity().known = false; }) == 0;
    (void)registered;
    if (!id.known) {
        id.uid = getuid();
        id.gid = getgid();
        int n = getgroups(0, nullptr);
        id.groups.assign(n > 0 ? static_cast<std::size_t>(n) : 0, 0);
        if (n > 0 && getgroups(n, id.groups.data()) != n) id.groups.clear();
        id.known = true;
    }
    return id;
}

// Whether the process may write a file with this status, judged by its
// mode bits as access(2) judges them: the owner's bits for its owner, the
// group's for a member, the others' for the rest; root may write any.
bool may_write(const struct stat& st) {
    const Identity& id = identity();
    if (id.uid == 0) return true;
    if (st.st_uid == id.uid) return (st.st_mode & S_IWUSR) != 0;
    bool member = st.st_gid == id.gid ||
                  std::find(id.groups.begin(), id.groups.end(), st.st_gid) != id.groups.end();
    return (st.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

unsigned attributes_of(const struct stat& st, const std::string& host) {
    using namespace win;
    if (S_ISDIR(st.st_mode)) return A_SUBDIR;
    if (!S_ISREG(st.st_mode)) return A_SYSTEM;  // fifo, socket, device: nothing to serve as a file
    unsigned a = A_NORMAL;
    if (!may_write(st)) a |= A_RDONLY;
    std::string name = host;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (!name.empty() && name[0] == '.') a |= A_HIDDEN;
    return a;
}

}  // namespace plat::dosio

namespace win {

int dos_remove(const char* path) try {
    std::string host = plat::path::resolve(path);
    if (host.empty()) {
        errno = ENOENT;
        return -1;
    }
    int result = unlink(host.c_str()) == 0 ? 0 : -1;
    plat::files::forget_lookups();
    return result;
} catch (...) {
    errno = ENOMEM;
    return -1;
}

unsigned dos_getfileattr(const char* path, unsigned* attributes) {
    if (attributes == nullptr) return EINVAL;
    DosLook look;
    if (dos_look(path, &look) != 0) return static_cast<unsigned>(look.error);
    *attributes = look.attributes;
    return 0;
}

unsigned dos_getfileattr_inside(const char* path, unsigned* attributes) {
    if (attributes == nullptr) return EINVAL;
    DosLook look;
    if (dos_look_inside(path, &look) != 0) return static_cast<unsigned>(look.error);
    *attributes = look.attributes;
    return 0;
}

int dos_remove_look(const DosLook& look) {
    if (look.where.empty()) {
        errno = look.error != 0 ? look.error : ENOENT;
        return -1;
    }
    int result = look.inside ? plat::path::remove_found_inside(look.where) : unlink(look.where.c_str());
    int saved = errno;
    plat::files::forget_lookups();
    errno = saved;
    return result == 0 ? 0 : -1;
}

int dos_remove_plain(const char* path) {
    DosLook look;
    dos_look(path, &look);
    if (dos_look_is_plain(look) != 0) return -1;
    return dos_remove_look(look);
}

int split_path(const char* path, char* drive, std::size_t drive_size, char* dir,
               std::size_t dir_size, char* name, std::size_t name_size, char* ext,
               std::size_t ext_size) {
    using namespace plat::dosio;
    std::string p = path != nullptr ? path : "";
    std::string d;
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
        d = p.substr(0, 2);
        p.erase(0, 2);
    }
    std::size_t sep = p.find_last_of("/\\");
    std::string directory = sep == std::string::npos ? std::string() : p.substr(0, sep + 1);
    std::string last = sep == std::string::npos ? p : p.substr(sep + 1);
    std::string base = last;
    std::string extension;
    std::size_t dot = last.rfind('.');
    if (dot != std::string::npos && last != "." && last != "..") {
        base = last.substr(0, dot);
        extension = last.substr(dot);
    }

    bool fits = (drive == nullptr || d.size() < drive_size) &&
                (dir == nullptr || directory.size() < dir_size) &&
                (name == nullptr || base.size() < name_size) &&
                (ext == nullptr || extension.size() < ext_size);
    if (!fits) {
        clear_part(drive, drive_size);
        clear_part(dir, dir_size);
        clear_part(name, name_size);
        clear_part(ext, ext_size);
        errno = ERANGE;
        return -1;
    }
    store_part(drive, d);
    store_part(dir, directory);
    store_part(name, base);
    store_part(ext, extension);
    return 0;
}

int dos_getdrive() { return 3; }

int dos_chdrive(int drive) {
    (void)drive;  // every drive is the host's one tree
    return 0;
}

char* dos_getcwd(char* buffer, int size) { return plat::dosio::current_dir(buffer, size); }

char* dos_getdcwd(int drive, char* buffer, int size) {
    (void)drive;  // every drive's current directory is the host's
    return plat::dosio::current_dir(buffer, size);
}

int dos_chdir(const char* path) {
    std::string host = plat::path::resolve(path);
    if (host.empty()) {
        errno = ENOENT;
        return -1;
    }
    int result = chdir(host.c_str()) == 0 ? 0 : -1;
    plat::files::forget_all_lookups();  // relative paths name other entries now
    return result;
}

}  // namespace win
