// Temporary file names: files made in a directory of the program's own,
// which it makes (mode 0700, mkdtemp) under $TMPDIR (else /tmp) and removes
// with whatever is left in it when the program ends. The directory is named
// "<program>-<pid>-XXXXXX" and held locked (flock on the directory, kept
// open for the run), so that a run killed before it could remove its
// directory is recognised by a later start of the same program: a
// directory of that form that nobody holds locked, of a process that no
// longer exists, owned by this user with mode 0700, is removed at start
// with what it holds. The names are a prefix
// of at most three characters, a hexadecimal number of at most four digits
// (lower case, so that a lower-cased copy of the path still names the file
// exactly) and ".tmp".
//
// No one else can make a name in that directory, so a taken name can only
// be one of the program's own files still in use; the numbers are handed
// out in turn, and a few tries always find a free one long before the
// 65535 numbers are used up.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "files/lookup.h"
#include "files/tempfile.h"
#include "win/kernel.h"

namespace plat::tempfile {
namespace {

// The old call's buffer must hold 144 bytes; a longer path is refused.
constexpr std::size_t kBufferSize = 144;

// How many numbers one call tries before it gives up.
constexpr int kTries = 64;

// The directory given by $TMPDIR (else /tmp), without a trailing separator
// (but "/" for the root).
std::string_view base_view() {
    const char* env = std::getenv("TMPDIR");
    std::string_view dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return dir;
}

std::string base_dir() { return std::string(base_view()); }

// The program's own directories: the one in use for the current $TMPDIR,
// and every one made during the run, removed at its end.
struct Private {
    pid_t owner = 0;      // the process that made the directories
    std::string base;     // the $TMPDIR it was made under
    std::string current;  // its path; empty until one is made
    std::vector<std::string> made;
    std::vector<int> locks;  // a locked descriptor of each directory made
    bool cleanup_registered = false;
};

Private& state() {
    static Private p;
    return p;
}

// Removes a directory's entries without following any link, then the
// directory itself; depth-bounded so that nothing can make it recurse for ever.
void remove_tree(int parent_fd, const char* name, int depth) {
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> dirs;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (unlinkat(fd, e->d_name, 0) != 0 && errno == EISDIR) dirs.emplace_back(e->d_name);
    }
    if (depth < 16) {
        for (const std::string& sub : dirs) remove_tree(fd, sub.c_str(), depth + 1);
    }
    closedir(d);
    unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// Removes every directory of the run (at exit).
void remove_all() {
    Private& p = state();
    // A child that was forked and ends through exit() leaves its parent's
    // directories alone.
    if (p.owner != getpid()) return;
    for (const std::string& dir : p.made) remove_tree(AT_FDCWD, dir.c_str(), 0);
    for (int fd : p.locks) close(fd);
    p.made.clear();
    p.locks.clear();
    p.current.clear();
}

// The program's name as its directories begin with it (at most eight
// characters; "plat" for a name that is empty or holds a separator).
std::string program_name() {
    std::string name = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
    name = name.substr(0, 8);
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) name = "plat";
    return name;
}

// The process id in a directory name "<name>-<pid>-XXXXXX" of the program,
// or 0 when the name is not of that form.
pid_t owner_in_name(const std::string& entry, const std::string& name) {
    if (entry.size() < name.size() + 9 || entry.compare(0, name.size() + 1, name + "-") != 0) return 0;
    std::size_t dash = entry.size() - 7;
    if (entry[dash] != '-') return 0;
    std::string digits = entry.substr(name.size() + 1, dash - name.size() - 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    for (std::size_t i = dash + 1; i < entry.size(); ++i) {
        char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
    }
    return static_cast<pid_t>(std::stol(digits));
}

// Whether a process exists (one of another user counts).
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The directory in use when it is still the one for the current $TMPDIR
// (nothing copied), else null.
const std::string* current_dir() {
    const Private& p = state();
    return !p.current.empty() && p.base == base_view() ? &p.current : nullptr;
}

// The program's own directory under the current $TMPDIR, made when there is
// none yet, $TMPDIR changed, or it went away; empty when it cannot be made.
std::string private_dir(bool remake) {
    if (const std::string* current = current_dir(); !remake && current != nullptr) return *current;
    Private& p = state();
    std::string base = base_dir();

    std::string templ = base + (base == "/" ? "" : "/") + program_name() + "-" +
                        std::to_string(getpid()) + "-XXXXXX";
    // A directory whose longest name ("/" + "gopffff.tmp") would not fit the
    // old call's buffer is not made at all.
    if (templ.size() + 12 + 1 > kBufferSize) return {};
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return {};  // mode 0700
    if (p.made.empty()) p.owner = getpid();
    if (p.owner != getpid()) {
        // A forked child makes directories of its own.
        p.made.clear();
        p.locks.clear();  // the parent's descriptors: the parent holds their locks
        p.owner = getpid();
    }
    int lock = open(buffer.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        lock = -1;
    }
    p.base = base;
    p.current = buffer.data();
    p.made.push_back(p.current);
    if (lock >= 0) p.locks.push_back(lock);
    if (!p.cleanup_registered) {
        p.cleanup_registered = true;
        std::atexit(remove_all);
    }
    return p.current;
}

// The longest name the directory and the prefix give ("ffff" for the number).
std::size_t longest_name(std::string_view dir, std::string_view prefix) {
    return dir.size() + 1 + prefix.size() + 4 + 4;
}

// Writes the full path for a directory, a prefix and a number ("<dir>/<prefix><hex>.tmp",
// the number's low 16 bits in lower-case hexadecimal) into out, which holds
// at least longest_name() + 1 bytes; its length.
std::size_t write_name(char* out, std::string_view dir, std::string_view prefix, unsigned number) {
    char* at = out;
    std::memcpy(at, dir.data(), dir.size());
    at += dir.size();
    *at++ = '/';
    if (!prefix.empty()) std::memcpy(at, prefix.data(), prefix.size());  // no prefix may be a null text
    at += prefix.size();
    number &= 0xFFFFu;
    int shift = 12;
    while (shift > 0 && (number >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(number >> shift) & 0xFu];
    std::memcpy(at, ".tmp", 5);
    return static_cast<std::size_t>(at + 4 - out);
}

// The full path for a directory, a prefix and a number.
std::string make_name(std::string_view dir, std::string_view prefix, unsigned number) {
    std::string path(longest_name(dir, prefix), '\0');
    path.resize(write_name(path.data(), dir, prefix, number));
    return path;
}

// The next number to try: the numbers are handed out in turn from one mixed
// from the process id, skipping 0 (which means failure).
unsigned next_number() {
    static unsigned counter = static_cast<unsigned>(getpid()) * 0x9E37u;
    for (;;) {
        unsigned n = counter++ & 0xFFFFu;
        if (n != 0) return n;
    }
}

// The start of every temporary name: the caller's buffer emptied, at most
// three characters of the prefix (one that holds a separator would make a
// path outside the directory, and is refused); false when there is no
// name to make.
bool begin_name(const char* prefix, char* buffer, std::string_view* pre) {
    if (buffer == nullptr) return false;
    buffer[0] = '\0';
    *pre = prefix != nullptr ? std::string_view(prefix).substr(0, 3) : std::string_view();
    return pre->find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

std::string directory() { return private_dir(false); }

int unnamed_file() {
    std::string dir = private_dir(false);
    if (dir.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without unnamed files: a named one, removed at once.
    for (int tries = 0; tries < kTries; ++tries) {
        std::string path = make_name(dir, "unn", next_number());
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            unlink(path.c_str());
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int remove_stale_directories() {
    std::string base = base_dir();
    std::string name = program_name();
    int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) return 0;
    DIR* d = fdopendir(base_fd);
    if (d == nullptr) {
        close(base_fd);
        return 0;
    }
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        pid_t owner = owner_in_name(entry, name);
        if (owner == 0 || owner == getpid() || process_exists(owner)) continue;
        struct stat st {};
        if (fstatat(base_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
            continue;
        stale.push_back(entry);
    }
    int removed = 0;
    for (const std::string& entry : stale) {
        // Nobody may hold it: a run that still lives keeps its lock.
        int fd = openat(base_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_tree(base_fd, entry.c_str(), 0);
            ++removed;
        }
        close(fd);
    }
    closedir(d);
    return removed;
}

void start() {
    remove_stale_directories();
    private_dir(false);
}

}  // namespace plat::tempfile

namespace win {

UINT GetTempFileNameOnly(BYTE drive, const char* prefix, char* buffer) {
    (void)drive;
    using namespace plat::tempfile;
    // The name is written straight into the caller's buffer: this call
    // comes with every answer kept in memory.
    std::string_view pre;
    if (!begin_name(prefix, buffer, &pre)) return 0;
    std::string made;
    const std::string* dir = current_dir();
    if (dir == nullptr) {
        made = private_dir(false);
        if (made.empty()) return 0;
        dir = &made;
    }
    if (longest_name(*dir, pre) + 1 > kBufferSize) return 0;
    unsigned number = next_number();
    write_name(buffer, *dir, pre, number);
    return number;
}

UINT GetTempFileName(BYTE drive, const char* prefix, UINT unique, char* buffer) {
    (void)drive;  // every drive is the host's one tree; the directory is the program's own
    using namespace plat::tempfile;
    std::string_view pre;
    if (!begin_name(prefix, buffer, &pre)) return 0;
    std::string dir = private_dir(false);
    if (dir.empty()) return 0;

    if (unique != 0) {
        // Only the name is made; the caller creates the file.
        std::string path = make_name(dir, pre, unique);
        if (path.size() + 1 > kBufferSize) return 0;
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        return unique;
    }
    if (longest_name(dir, pre) + 1 > kBufferSize) return 0;

    bool remade = false;
    for (int tries = 0; tries < kTries; ++tries) {
        unsigned number = next_number();
        std::string path = make_name(dir, pre, number);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            plat::files::forget_lookups();  // the name is taken now
            std::memcpy(buffer, path.c_str(), path.size() + 1);
            return number;
        }
        if (errno == EEXIST) continue;  // one of our own files still in use
        // The directory went away (a cleaner of the temporary directory):
        // it is made once more; anything else (disk full, no access) fails.
        if (errno != ENOENT || remade) return 0;
        remade = true;
        dir = private_dir(true);
        if (dir.empty() || longest_name(dir, pre) + 1 > kBufferSize) return 0;
    }
    return 0;
}

}  // namespace win
