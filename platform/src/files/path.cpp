// The layer's path rules: DOS-style paths to host paths (see path.h).

#include "files/path.h"

#include <fcntl.h>
#include <sys/stat.h>


#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "files/lookup.h"
#include "files/nocase.h"
#include "win/dosio.h"

namespace plat::path {
namespace {

// Whether c separates components.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Whether a path (host form) exists as a directory entry (a dangling
// symbolic link counts: it is there under that name); its lstat goes to *st.
// The lstat of a path is made once a loop pass (files/lookup.h).
bool entry_exists(const std::string& host, struct stat* st) {
    return files::lstat_in_pass(host, st) == 0;
}

// The same, for callers that do not want the entry's data.
bool entry_exists(const std::string& host) {
    struct stat st;
    return entry_exists(host, &st);
}

// Finds the entry of directory `dir` whose name equals `name` without regard
// to case; among several, the first in byte order of the names, so that the
// choice never depends on the order the file system lists them in.
bool find_nocase(const std::string& dir, const std::string& name, std::string* found) {
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    return pick_nocase(fd, name, found);
}

}  // namespace

std::string resolve(const char* dos_path) {
    struct stat st;
    bool found = false;
    return resolve(dos_path, &st, &found);
}

std::string resolve(const char* dos_path, struct stat* entry, bool* found) {
    *found = false;
    if (dos_path == nullptr || dos_path[0] == '\0') return {};
    const char* p = dos_path;
    bool had_drive = false;
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') {
        p += 2;
        had_drive = true;
    }
    const bool absolute = is_separator(*p);

    std::vector<std::string> parts;
    for (const char* q = p; *q != '\0';) {
        while (is_separator(*q)) ++q;
        const char* start = q;
        while (*q != '\0' && !is_separator(*q)) ++q;
        if (q > start) parts.emplace_back(start, q);
    }
    const std::size_t len = std::strlen(p);
    const bool trailing = len > 0 && is_separator(p[len - 1]);

    std::string out = absolute ? "/" : "";

    // Most paths name an entry under their exact names. Then one lstat of
    // the whole path stands for the walk below: every directory on the way
    // exists as well, so the walk would keep each component as given.
    std::string direct = out;
    for (const auto& part : parts) {
        if (!direct.empty() && direct.back() != '/') direct += '/';
        direct += part;
    }
    if (!parts.empty() && entry_exists(direct, entry)) {
        // With a trailing separator the host asks for a directory, which
        // the lstat of the name alone does not tell.
        *found = !trailing;
        if (trailing && direct.back() != '/') direct += '/';
        return direct;
    }

    bool missing = false;  // a component matched nothing: take the rest as given
    for (const auto& part : parts) {
        std::string dir = out;
        std::string joined = out;
        if (!joined.empty() && joined.back() != '/') joined += '/';
        std::string chosen = part;
        if (!missing && part != "." && part != ".." && !entry_exists(joined + part)) {
            std::string match;
            if (find_nocase(dir, part, &match)) {
                chosen = match;
            } else {
                missing = true;
            }
        }
        out = joined + chosen;
    }
    if (out.empty()) return had_drive ? "." : std::string();
    if (trailing && out.back() != '/') out += '/';
    return out;
}

}  // namespace plat::path

namespace win {

int host_path(const char* path, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string host = plat::path::resolve(path);
    if (host.size() + 1 > size) {
        buffer[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(buffer, host.c_str(), host.size() + 1);
    return 0;
}

}  // namespace win
