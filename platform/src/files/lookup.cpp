// The lookups of the file services: those of one loop pass, and those kept
// beyond it under an inotify watch (see lookup.h).
#include "files/lookup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/loop.h"
#include "files/confine.h"

namespace plat::files {
namespace {

// A lookup's result: the status, or the error it failed with; the pass it
// was made in, the layer's change it was made after (a result of its pass
// alone stands only until the layer changes something), and whether it is
// kept beyond its pass.
struct Result {
    int error = 0;
    struct stat st {};
    std::uint64_t pass = 0;
    std::uint64_t epoch = 0;
    bool kept = false;
    bool refused = false;  // could not be kept (a link on the way, say)
    std::string resolved;  // the path looked up last (below the confined directory, for one inside)
};

// A pass's lookups by path: host paths (the entries themselves, and what
// they name when they are links) and confined DOS paths apart.
using Table = std::unordered_map<std::string, Result>;

// What the events of one watch make forget: the lookups whose status is
// that of the watched object itself, and those that pass through one of its
// entries, by the entry's name in lower case (a lookup without regard to
// case depends on every name that differs from its own in case alone).
// Lookups are named by their table's letter and their key.
struct Dependents {
    std::unordered_set<std::string> whole;
    std::unordered_map<std::string, std::unordered_set<std::string>> by_name;
};

struct Memo {
    Table host;
    Table followed;
    Table inside;
    std::uint64_t epoch = 1;  // grows at each change the layer makes itself
    std::uint64_t asked = 0;  // lookups asked of the host (for tests)

    int notify = -1;          // the inotify descriptor, made at the first need
    bool notify_refused = false;
    std::unordered_map<int, Dependents> dependents;  // by watch descriptor
    std::unordered_set<int> watches;                 // every watch the descriptor holds
    std::size_t kept = 0;                            // lookups kept beyond their pass (at most)
    std::uint64_t counted = 0;                       // the pass that last counted them
    bool once = false;                               // look_once: nothing new is kept
    bool events_due = false;                         // forget_lookups since the last lookup

    Table& table(char letter) { return letter == 'h' ? host : letter == 'f' ? followed : inside; }
};

// At most this many lookups are kept beyond their pass (a request looks at
// a handful; one that would be kept beyond them is made each pass); the
// tables drop what earlier passes left that was not kept once they hold
// twice as many. More watches than kMaxWatches start the inotify
// descriptor afresh.
constexpr std::size_t kMaxKept = 512;
constexpr std::size_t kMaxWatches = 2048;

// What a watch reports: the object's own changes, and its entries'.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// Events of an entry that change its directory's own status.
constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

Memo& memo() {
    static Memo m;
    return m;
}

// Forgets everything kept: what the watches said is lost (an overflow),
// or they are gone.
void drop_kept(Memo& m) {
    m.host.clear();
    m.followed.clear();
    m.inside.clear();
    m.dependents.clear();
    m.kept = 0;
}

// Drops what earlier passes left that was not kept beyond them, and counts
// what is kept (events forget lookups without counting them).
void drop_stale(Memo& m, std::uint64_t now) {
    m.kept = 0;
    for (Table* t : {&m.host, &m.followed, &m.inside}) {
        for (auto it = t->begin(); it != t->end();) {
            if (it->second.kept) {
                ++m.kept;
                ++it;
            } else if (it->second.pass != now) {
                it = t->erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Closes the inotify descriptor with all its watches and everything kept
// under them; the next lookup that may be kept makes a new one.
void close_notify(Memo& m) {
    if (m.notify >= 0) {
        loop::unwatch(m.notify);
        close(m.notify);
    }
    m.notify = -1;
    m.watches.clear();
    drop_kept(m);
}

// Forgets the lookups a set names.
void forget_named(Memo& m, const std::unordered_set<std::string>& named) {
    for (const std::string& name : named) m.table(name[0]).erase(name.substr(1));
}

// Reads every event there is (the inotify descriptor's callback, which the
// loop runs before the others of each wait) and forgets what they touch.
void read_events() {
    Memo& m = memo();
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(m.notify, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {  // broken: nothing it said can be trusted
            close_notify(m);
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                drop_kept(m);  // events were lost: everything is looked up again
                continue;
            }
            if ((ev->mask & IN_IGNORED) != 0) m.watches.erase(ev->wd);
            auto it = m.dependents.find(ev->wd);
            if (it == m.dependents.end()) continue;
            Dependents& d = it->second;
            if (ev->len == 0 || ev->name[0] == '\0') {  // the object itself
                forget_named(m, d.whole);
                for (const auto& [name, named] : d.by_name) forget_named(m, named);
                m.dependents.erase(it);
                continue;
            }
            auto by = d.by_name.find(ascii::lower(ev->name));
            if (by != d.by_name.end()) {
                forget_named(m, by->second);
                d.by_name.erase(by);
            }
            if ((ev->mask & kEntryChanges) != 0) {
                forget_named(m, d.whole);
                d.whole.clear();
            }
        }
    }
}

// The inotify descriptor, made and handed to the loop at the first need;
// false where there is none (no loop yet, or the host gives none).
bool have_notify(Memo& m) {
    if (m.notify >= 0) return true;
    if (m.notify_refused || loop::pass() == 0) return false;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        m.notify_refused = true;
        return false;
    }
    if (!loop::watch_first(fd, EPOLLIN, [](std::uint32_t) { read_events(); }, "file lookups' watch")) {
        close(fd);
        m.notify_refused = true;
        return false;
    }
    m.notify = fd;
    return true;
}

// Whether a file system tells this host of every change through inotify:
// the local ones (on a network file system another host's edit is never
// reported here).
bool reports_every_change(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case 0x2FC12FC1UL:  // zfs
            return true;
        default:
            return false;
    }
}

// Two results that tell the same state of the same entry.
bool same_result(const Result& a, const Result& b) {
    if (a.error != b.error) return false;
    if (a.error != 0) return true;
    const struct stat& x = a.st;
    const struct stat& y = b.st;
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino && x.st_mode == y.st_mode && x.st_uid == y.st_uid &&
           x.st_gid == y.st_gid && x.st_nlink == y.st_nlink && x.st_size == y.st_size &&
           x.st_mtim.tv_sec == y.st_mtim.tv_sec && x.st_mtim.tv_nsec == y.st_mtim.tv_nsec &&
           x.st_ctim.tv_sec == y.st_ctim.tv_sec && x.st_ctim.tv_nsec == y.st_ctim.tv_nsec;
}

// A lookup: fills *r (error or status) and gives the path relative to its
// base that it looked up last in *resolved.
struct Lookup {
    char letter;         // 'h' lstat, 'f' stat, 'i' inside the confinement directory
    const std::string& key;
    const char* dos_path;  // for 'i'

    void run(Result* r, std::string* resolved) const {
        ++memo().asked;
        resolved->clear();
        int result = 0;
        if (letter == 'i') {
            result = path::stat_inside(dos_path, &r->st, resolved);
        } else {
            result = letter == 'h' ? lstat(key.c_str(), &r->st) : stat(key.c_str(), &r->st);
            *resolved = key;
        }
        r->error = result == 0 ? 0 : (errno != 0 ? errno : ENOENT);
    }
};

// The components of a path relative to a base, when none is ".", ".." or
// empty (a trailing separator) and it does not begin at the root; "." alone
// is the base itself (no components).
bool plain_parts(const std::string& rel, std::vector<std::string>* parts) {
    parts->clear();
    if (rel == ".") return true;
    if (rel.empty() || rel[0] == '/') return false;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = rel.find('/', at);
        std::string part = rel.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part == "." || part == "..") return false;
        parts->push_back(std::move(part));
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

// Adds a watch of the memo's descriptor for the mask and the flags given;
// -1 with errno when it cannot.
int add_watch(Memo& m, const std::string& path, std::uint32_t flags) {
    int wd = inotify_add_watch(m.notify, path.c_str(), kWatchMask | flags);
    if (wd >= 0) m.watches.insert(wd);
    return wd;
}

// Keeps a lookup's first result r beyond its pass when it can be: watches
// the base, each directory on the way and the entry, then looks again, so
// that a change before the watches were in place shows as a difference and
// one after them as an event. True when r is kept.
bool keep(Memo& m, const Lookup& lookup, const Result& r, const std::string& resolved) {
    if (r.error != 0 && r.error != ENOENT) return false;
    std::vector<std::string> parts;
    if (!plain_parts(resolved, &parts)) return false;
    if (!have_notify(m)) return false;
    if (m.watches.size() >= kMaxWatches) {
        close_notify(m);
        if (!have_notify(m)) return false;
    }

    // The base: the confinement directory's descriptor, or the current
    // directory; on a file system that reports every change, and the
    // entry on that same one (no mount crossed).
    const bool inside = lookup.letter == 'i';
    const int base_fd = inside ? path::root_fd() : AT_FDCWD;
    if (inside && base_fd < 0) return false;
    const std::string base = inside ? "/proc/self/fd/" + std::to_string(base_fd) : std::string(".");
    int probe = inside ? base_fd : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) return false;
    struct stat base_st {};
    bool local = reports_every_change(probe) && fstat(probe, &base_st) == 0;
    if (!inside) close(probe);
    if (!local) return false;

    std::vector<std::pair<int, std::string>> deps;  // (watch, lower-case entry name; empty: the object)
    int wd = add_watch(m, base, IN_ONLYDIR);  // followed: the descriptor's link names the directory
    if (wd < 0) return false;
    std::string at = base;
    std::string existing = ".";  // the deepest directory that exists, relative to the base
    bool missing = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        deps.emplace_back(wd, ascii::lower(parts[i]));
        const bool last = i + 1 == parts.size();
        std::string next = at + "/" + parts[i];
        // Not followed: a link on the way is no directory, and at the end
        // it is the link that is watched.
        int w = add_watch(m, next, IN_DONT_FOLLOW | (last ? 0 : IN_ONLYDIR));
        if (w < 0) {
            if (errno != ENOENT || r.error == 0) return false;
            missing = true;
            break;
        }
        if (last) deps.emplace_back(w, std::string());
        if (!last) existing = existing == "." ? parts[i] : existing + "/" + parts[i];
        wd = w;
        at = std::move(next);
    }
    if (parts.empty()) deps.emplace_back(wd, std::string());
    if (r.error != 0 && !missing) return false;  // not there, yet there under its name: a link

    Result again;
    std::string resolved_again;
    lookup.run(&again, &resolved_again);
    if (!same_result(r, again) || resolved_again != resolved) return false;

    // The entry itself: no link (its target may lie anywhere; an lstat's
    // own result is the link's), on the base's file system.
    struct stat entry {};
    if (r.error == 0) {
        if (lookup.letter != 'h' && !parts.empty()) {
            if (fstatat(base_fd, resolved.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(entry.st_mode) ||
                entry.st_ino != r.st.st_ino || entry.st_dev != r.st.st_dev)
                return false;
        }
        if (r.st.st_dev != base_st.st_dev) return false;
    } else if (fstatat(base_fd, existing.c_str(), &entry, 0) != 0 || entry.st_dev != base_st.st_dev) {
        return false;
    }

    const std::string name = std::string(1, lookup.letter) + lookup.key;
    for (const auto& [watch, entry_name] : deps) {
        Dependents& d = m.dependents[watch];
        if (entry_name.empty()) {
            d.whole.insert(name);
        } else {
            d.by_name[entry_name].insert(name);
        }
    }
    return true;
}

// Gives the result of a lookup (0, or -1 with errno): the one of this pass,
// or one kept beyond it (looked at again after a change the layer made
// itself), or a new one, which is kept beyond its pass where it can be.
// Outside a pass it only runs the lookup.
int recall(const Lookup& lookup, struct stat* st, std::string* found_as, bool may_keep) {
    Memo& m = memo();
    const std::uint64_t now = loop::pass();
    std::string resolved;
    if (now == 0) {
        Result r;
        lookup.run(&r, &resolved);
        if (found_as != nullptr) *found_as = resolved;
        if (r.error != 0) {
            errno = r.error;
            return -1;
        }
        *st = r.st;
        return 0;
    }
    if (m.events_due) {
        // The layer changed something itself since the last lookup: the
        // host queued the events of that change as it made it.
        m.events_due = false;
        if (m.notify >= 0) read_events();
    }
    Table& table = m.table(lookup.letter);
    auto it = table.find(lookup.key);
    Result previous;
    if (it != table.end()) {
        Result& r = it->second;
        if (!r.kept && (r.epoch != m.epoch || r.pass != now)) {
            previous = r;
            table.erase(it);
            it = table.end();
        }
    }
    if (it == table.end()) {
        Result r;
        lookup.run(&r, &resolved);
        r.pass = now;
        r.epoch = m.epoch;
        r.resolved = resolved;
        // One that could not be kept and is still the same is not tried
        // again: that would cost a second lookup every pass.
        r.refused = previous.refused && same_result(previous, r) && previous.resolved == r.resolved;
        if (m.host.size() + m.followed.size() + m.inside.size() >= 2 * kMaxKept) drop_stale(m, now);
        may_keep = may_keep && !m.once;
        if (may_keep && m.kept >= kMaxKept && m.counted != now) {
            drop_stale(m, now);  // recounts what events have forgotten meanwhile
            m.counted = now;
        }
        if (may_keep && !r.refused && m.kept < kMaxKept) {
            r.kept = keep(m, lookup, r, resolved);
            r.refused = !r.kept;
            if (r.kept) ++m.kept;
        }
        it = m.table(lookup.letter).emplace(lookup.key, r).first;
    }
    if (found_as != nullptr) *found_as = it->second.resolved;
    if (it->second.error != 0) {
        errno = it->second.error;
        return -1;
    }
    *st = it->second.st;
    return 0;
}

}  // namespace

int lstat_in_pass(const std::string& host, struct stat* st) {
    return recall(Lookup{'h', host, nullptr}, st, nullptr, true);
}

int stat_in_pass(const std::string& host, struct stat* st) {
    return recall(Lookup{'f', host, nullptr}, st, nullptr, true);
}

int stat_inside_in_pass(const char* dos_path, struct stat* st, std::string* resolved) {
    if (dos_path == nullptr) return path::stat_inside(dos_path, st, resolved);
    const std::string key = dos_path;
    return recall(Lookup{'i', key, dos_path}, st, resolved, true);
}

bool look_once(bool once) {
    bool was = memo().once;
    memo().once = once;
    return was;
}

void forget_lookups() {
    Memo& m = memo();
    ++m.epoch;
    m.events_due = true;
}

void forget_all_lookups() {
    Memo& m = memo();
    drop_kept(m);
    ++m.epoch;
}

LookupCounts lookup_counts() {
    Memo& m = memo();
    LookupCounts c;
    c.asked = m.asked;
    for (const Table* t : {&m.host, &m.followed, &m.inside}) {
        for (const auto& [key, r] : *t) c.kept += r.kept ? 1 : 0;
    }
    return c;
}

}  // namespace plat::files
