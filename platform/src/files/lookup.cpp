// The lookups of one loop pass (see lookup.h).
#include "files/lookup.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/loop.h"
#include "files/path.h"

namespace plat::files {
namespace {

// A lookup's result: the status, or the error it failed with.
struct Result {
    int error = 0;
    struct stat st {};
};

// A pass's lookups by path: host paths (the entries themselves, and what
// they name when they are links) and confined DOS paths apart.
using Table = std::unordered_map<std::string, Result>;

struct Memo {
    std::uint64_t pass = 0;
    Table host;
    Table followed;
    Table inside;

    void clear() {
        host.clear();
        followed.clear();
        inside.clear();
    }
};

// More paths than this in one pass start the memo afresh (a pass of one
// request looks at a handful).
constexpr std::size_t kMaxPaths = 512;

Memo& memo() {
    static Memo m;
    return m;
}

// The memo of the running pass (emptied when a new pass began), or null
// while the loop has never waited.
Memo* current() {
    std::uint64_t now = loop::pass();
    if (now == 0) return nullptr;
    Memo& m = memo();
    if (m.pass != now) {
        m.clear();
        m.pass = now;
    }
    return &m;
}

// Gives the result kept in the running pass's table (0 or -1 with errno),
// or runs the lookup and keeps it; outside a pass it only runs it.
template <typename Lookup>
int recall(Table Memo::*table_of, const std::string& key, struct stat* st, Lookup lookup) {
    Memo* m = current();
    if (m == nullptr) return lookup(st);
    Table& table = m->*table_of;
    auto it = table.find(key);
    if (it == table.end()) {
        Result r;
        r.error = lookup(&r.st) == 0 ? 0 : (errno != 0 ? errno : ENOENT);
        if (table.size() >= kMaxPaths) table.clear();
        it = table.emplace(key, r).first;
    }
    if (it->second.error != 0) {
        errno = it->second.error;
        return -1;
    }
    *st = it->second.st;
    return 0;
}

}  // namespace

int lstat_in_pass(const std::string& host, struct stat* st) {
    return recall(&Memo::host, host, st, [&host](struct stat* out) { return lstat(host.c_str(), out); });
}

int stat_in_pass(const std::string& host, struct stat* st) {
    return recall(&Memo::followed, host, st, [&host](struct stat* out) { return stat(host.c_str(), out); });
}

int stat_inside_in_pass(const char* dos_path, struct stat* st) {
    auto lookup = [dos_path](struct stat* out) { return path::stat_inside(dos_path, out); };
    if (dos_path == nullptr) return lookup(st);
    return recall(&Memo::inside, dos_path, st, lookup);
}

void forget_lookups() { memo().clear(); }

}  // namespace plat::files
