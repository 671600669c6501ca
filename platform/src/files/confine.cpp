// Confinement of the paths a program's clients choose to one directory (see
// confine.h): the lexical part (the path must name something below the
// directory), the case-insensitive walk over directories inside only, and
// the host's resolution beneath the directory's descriptor.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "files/confine.h"
#include "files/nocase.h"

namespace plat::path {
namespace {

// Whether c separates components.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The confinement directory: its descriptor, its components as the caller
// named it (for absolute paths), its real host path, the host paths that
// name it (its real one first, then the ones it was given by) as
// components, and whether links may lead out.
struct Root {
    int fd = -1;
    std::vector<std::string> parts;
    std::string real;
    std::vector<std::vector<std::string>> names;
    bool follow_links = false;
};

Root& root() {
    static Root r;
    return r;
}

// Splits a DOS-style path (after its drive) into its components.
std::vector<std::string> components(const char* p) {
    std::vector<std::string> parts;
    while (*p != '\0') {
        while (is_separator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        if (p > start) parts.emplace_back(start, p);
    }
    return parts;
}

// Reduces a DOS-style path to its components below the root: false when,
// by its name, it leads outside (an absolute path that does not begin with
// the root's path, or more ".." than names before them). "." goes; ".." is
// kept for the host, which resolves it beneath the root (so "missing\.."
// still names nothing). *trailing tells whether it ends in a separator (it
// asks for a directory).
bool below_root(const char* dos_path, std::vector<std::string>* out, bool* trailing) {
    const Root& r = root();
    const char* p = dos_path;
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') p += 2;
    const bool absolute = is_separator(*p);
    std::size_t len = std::strlen(p);
    *trailing = len > 0 && is_separator(p[len - 1]);
    std::vector<std::string> parts = components(p);
    std::size_t i = 0;
    if (absolute) {
        std::vector<std::string> base;
        for (const std::string& b : r.parts)
            if (b != ".") base.push_back(b);
        for (const std::string& b : base) {
            while (i < parts.size() && parts[i] == ".") ++i;
            if (i >= parts.size() || !ascii::equal_nocase(parts[i], b)) return false;
            ++i;
        }
    }
    out->clear();
    int depth = 0;
    for (; i < parts.size(); ++i) {
        if (parts[i] == ".") continue;
        if (parts[i] == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
        out->push_back(parts[i]);
    }
    return true;
}

// Joins components into a path relative to the root ("." for none).
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        if (!s.empty()) s += '/';
        s += parts[i];
    }
    return s.empty() ? std::string(".") : s;
}

// openat2 on the root's descriptor; -1 with ENOSYS where the host lacks it.
int openat2_root(const std::string& rel, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, root().fd, rel.c_str(), &how, sizeof how));
}

// Whether a real host path lies in the real root (or is it).
bool real_inside(const std::string& real) {
    const std::string& base = root().real;
    if (real == base) return true;
    if (base == "/") return true;
    return real.size() > base.size() && real.compare(0, base.size(), base) == 0 &&
           real[base.size()] == '/';
}

// The components of a host path, without empty ones and ".".
std::vector<std::string> host_components(const std::string& host) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= host.size()) {
        std::size_t end = host.find('/', at);
        if (end == std::string::npos) end = host.size();
        std::string part = host.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

// Whether parts begin with all of base; *rest gets the others.
bool begins_with(const std::vector<std::string>& parts, const std::vector<std::string>& base,
                 std::vector<std::string>* rest) {
    if (parts.size() < base.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (parts[i] != base[i]) return false;
    }
    rest->assign(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end());
    return true;
}

// Where the absolute target of a link lies below the root, by its name
// alone: through the root's real path, or through a path the root was
// given by (a data folder reached through a link of its own is named so).
// *inner gets the path below the root ("." for the root itself); false
// when the target begins with none of them.
bool target_below_root(const std::string& target, std::string* inner) {
    std::vector<std::string> parts = host_components(target);
    std::vector<std::string> rest;
    for (const std::vector<std::string>& name : root().names) {
        if (begins_with(parts, name, &rest)) {
            *inner = join(rest, rest.size());
            return true;
        }
    }
    return false;
}

// Adds the host form of a path given for the root to the names that a
// link's target may begin with, each ".." taken by name, kept only when it
// is absolute and that name leads to the root's very directory now.
void add_name(Root& r, const std::string& host) {
    if (host.empty() || host[0] != '/') return;
    std::vector<std::string> parts;
    for (const std::string& part : host_components(host)) {
        if (part != "..") {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    std::string path = "/" + join(parts, parts.size());
    struct stat named, dir;
    if (stat(path.c_str(), &named) != 0 || fstat(r.fd, &dir) != 0 || named.st_dev != dir.st_dev ||
        named.st_ino != dir.st_ino) {
        return;
    }
    for (const std::vector<std::string>& known : r.names) {
        if (known == parts) return;
    }
    r.names.push_back(parts);
}

// Opens a path relative to the root, which the host resolves beneath it
// unless links may lead out. A link given by an absolute path, which the
// host refuses beneath the root, is read (never followed) and its target
// taken by name: opened when it lies inside, else refused, so that nothing
// outside is ever looked at. Where the host has no openat2, the
// descriptor's real path is checked after the open.
int open_beneath(const std::string& rel, int flags, mode_t mode, int hops = 0) {
    const Root& r = root();
    if (r.follow_links) return openat(r.fd, rel.c_str(), flags | O_CLOEXEC, mode);
    int fd = openat2_root(rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0 || (errno != EXDEV && errno != ENOSYS)) return fd;

    if (errno == ENOSYS) {
        fd = openat(r.fd, rel.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) return fd;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char real[4096];
        ssize_t n = readlink(link, real, sizeof real - 1);
        if (n > 0) real[n] = '\0';
        if (n <= 0 || !real_inside(real)) {
            close(fd);
            errno = EACCES;
            return -1;
        }
        return fd;
    }

    // The first component that the host will not follow beneath the root
    // is a link: an absolute one may still point inside.
    std::vector<std::string> parts = components(rel.c_str());
    for (std::size_t i = 0; i < parts.size() && hops < 8; ++i) {
        std::string prefix = join(parts, i + 1);
        int probe = openat2_root(prefix, O_PATH | O_NOFOLLOW, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (probe < 0) break;
        struct stat st;
        bool link = fstat(probe, &st) == 0 && S_ISLNK(st.st_mode);
        if (!link) {
            close(probe);
            continue;
        }
        char target[4096];
        ssize_t n = readlinkat(probe, "", target, sizeof target - 1);
        close(probe);
        if (n <= 0 || target[0] != '/') break;  // a relative link that climbs out
        target[n] = '\0';
        std::string inner;
        if (!target_below_root(target, &inner)) break;
        for (std::size_t k = i + 1; k < parts.size(); ++k) inner += "/" + parts[k];
        return open_beneath(inner, flags, mode, hops + 1);
    }
    errno = EACCES;
    return -1;
}

// Finds the entry of a directory inside the root whose name equals `name`
// without regard to case (the first in byte order of the names).
bool find_nocase_inside(const std::string& dir, const std::string& name, std::string* found) {
    int fd = open_beneath(dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    return path::pick_nocase(fd, name, found);
}

// open_inside; *resolved (when given) gets the path relative to the root
// that the last open was asked for, and exact_missing says that the path
// under its exact names is known to name nothing (the first open is left out).
int open_resolved(const char* dos_path, int flags, mode_t mode, std::string* resolved, bool exact_missing) {
    if (root().fd < 0 || dos_path == nullptr || dos_path[0] == '\0') {
        errno = root().fd < 0 ? EACCES : ENOENT;
        return -1;
    }
    std::vector<std::string> parts;
    bool trailing = false;
    if (!below_root(dos_path, &parts, &trailing)) {
        errno = EACCES;  // refused by name: nothing outside is looked at
        return -1;
    }
    if (trailing) flags |= O_DIRECTORY;
    std::string exact = join(parts, parts.size());
    if (resolved != nullptr) *resolved = exact;

    // Most paths name an entry under their exact names: one open.
    if (!exact_missing) {
        int fd = open_beneath(exact, flags, mode);
        if (fd >= 0 || errno != ENOENT || parts.empty()) return fd;
    } else if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }

    // Else each component under its exact name, or case-insensitively in
    // its directory (inside); once one matches nothing, the rest as given.
    // While no component has been replaced, the last one's probe is the
    // open above, and so is the open after a walk that replaced none.
    bool replaced = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") continue;
        if (replaced || i + 1 < parts.size()) {
            int probe = open_beneath(join(parts, i + 1), O_PATH, 0);
            if (probe >= 0) {
                close(probe);
                continue;
            }
            if (errno != ENOENT) return -1;
        }
        std::string match;
        if (!find_nocase_inside(join(parts, i), parts[i], &match)) break;
        parts[i] = match;
        replaced = true;
    }
    if (!replaced) {
        errno = ENOENT;
        return -1;
    }
    std::string found = join(parts, parts.size());
    if (resolved != nullptr) *resolved = found;
    return open_beneath(found, flags, mode);
}

}  // namespace

bool confine(const char* dos_dir, const std::string& host, bool follow_links, const std::string& host_also) {
    Root& r = root();
    if (r.fd >= 0) close(r.fd);
    r = Root{};
    if (dos_dir == nullptr || dos_dir[0] == '\0' || host.empty()) return false;
    int fd = open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    char* real = realpath(host.c_str(), nullptr);
    if (real == nullptr) {
        close(fd);
        return false;
    }
    r.fd = fd;
    r.real = real;
    std::free(real);
    r.names.push_back(host_components(r.real));
    add_name(r, host);
    add_name(r, host_also);
    const char* p = dos_dir;
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') p += 2;
    r.parts = components(p);
    r.follow_links = follow_links;
    return true;
}

int open_inside(const char* dos_path, int flags, mode_t mode) {
    return open_resolved(dos_path, flags, mode, nullptr, false);
}

int stat_inside(const char* dos_path, struct stat* st, std::string* resolved) {
    const Root& r = root();
    if (r.fd < 0 || dos_path == nullptr || dos_path[0] == '\0') {
        errno = r.fd < 0 ? EACCES : ENOENT;
        return -1;
    }
    std::vector<std::string> parts;
    bool trailing = false;
    if (!below_root(dos_path, &parts, &trailing)) {
        errno = EACCES;
        return -1;
    }
    // The exact name at once where the host's own lookup cannot lead out:
    // everything when links may, else a single name (".." is refused above)
    // that is no link. A directory wanted by a trailing separator, a link,
    // a failure (a name in another case, say) go the whole way below; a
    // single name that is not there at all needs no open under that name.
    bool exact_missing = false;
    if (!trailing) {
        std::string rel = join(parts, parts.size());
        if (resolved != nullptr) *resolved = rel;
        if (r.follow_links) {
            if (fstatat(r.fd, rel.c_str(), st, 0) == 0) return 0;
            exact_missing = errno == ENOENT;
        } else if (parts.size() <= 1) {
            if (fstatat(r.fd, rel.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISLNK(st->st_mode)) return 0;
            } else {
                exact_missing = errno == ENOENT;
            }
        }
    }
    int fd = open_resolved(dos_path, O_PATH, 0, resolved, exact_missing);
    if (fd < 0) return -1;
    int result = fstat(fd, st);
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

int root_fd() { return root().fd; }

int open_found_inside(const std::string& resolved, int flags, mode_t mode) {
    if (root().fd < 0) {
        errno = EACCES;
        return -1;
    }
    return open_beneath(resolved, flags, mode);
}

int remove_found_inside(const std::string& resolved) {
    if (root().fd < 0) {
        errno = EACCES;
        return -1;
    }
    std::size_t slash = resolved.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : resolved.substr(0, slash);
    std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return -1;
    }
    int fd = open_beneath(dir, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    int result = unlinkat(fd, name.c_str(), 0);
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

}  // namespace plat::path
