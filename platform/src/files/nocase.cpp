// Finding a directory's entry without regard to case (see nocase.h): the
// directory read with getdents64, and the names of a large one kept by
// their lower-case form under the directory's stamp.
#include "files/nocase.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/ascii.h"
#include "files/kept_by_stamp.h"
#include "files/kept_listing.h"

namespace plat::path {
namespace {

// The names of a large directory by their lower-case form, each with the
// first of its names in byte order, kept under the directory's stamp once
// its last change lies the settle time in the past (as kept file bytes
// are, content_cache.h): every name that a lookup misses would otherwise
// read the whole directory again, which in a folder of thousands of files
// costs milliseconds each time.
using CaseIndex = std::unordered_map<std::string, std::string>;

// Directories smaller than this are read each time: one pass costs less
// than keeping them.
constexpr std::size_t kIndexedNamesMin = 256;
constexpr std::size_t kIndexedNamesMax = 200000;

// The kept indexes: 8 directories, 200,000 names of all of them.
files::KeptByStamp<CaseIndex>& indexes() {
    static files::KeptByStamp<CaseIndex> kept(8, kIndexedNamesMax);
    return kept;
}

}  // namespace

// Calls each(name, d_type) for every entry of an open directory, read with
// getdents64 itself (a DIR stream would ask the descriptor's flags and
// status first).
template <typename Each>
void each_entry(int directory, Each each) {
    alignas(8) char buf[32768];
    for (;;) {
        long n = syscall(SYS_getdents64, directory, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            struct Entry64 {
                ino64_t d_ino;
                off64_t d_off;
                unsigned short d_reclen;
                unsigned char d_type;
                char d_name[1];
            };
            const auto* e = reinterpret_cast<const Entry64*>(buf + at);
            each(static_cast<const char*>(e->d_name), e->d_type);
            at += e->d_reclen;
        }
    }
}

bool pick_nocase(int directory, const std::string& name, std::string* found) {
    struct stat st {};
    bool stamped = fstat(directory, &st) == 0;
    if (stamped) {
        if (const CaseIndex* index = indexes().find(st)) {
            close(directory);
            auto it = index->find(ascii::lower(name));
            if (it == index->end()) return false;
            *found = it->second;
            return true;
        }
    }
    bool any = false;
    CaseIndex index;
    files::DirEntries entries;
    std::size_t count = 0;
    each_entry(directory, [&](const char* d_name, unsigned char d_type) {
        ++count;
        if (std::strcmp(d_name, ".") != 0 && std::strcmp(d_name, "..") != 0)
            entries.emplace_back(d_name, files::entry_attributes(d_type));
        if (count <= kIndexedNamesMax) {
            auto [it, added] = index.emplace(ascii::lower(d_name), d_name);
            if (!added && std::strcmp(d_name, it->second.c_str()) < 0) it->second = d_name;
        }
        if (!ascii::equal_nocase(d_name, name)) return;
        if (!any || std::strcmp(d_name, found->c_str()) < 0) {
            *found = d_name;
            any = true;
        }
    });
    close(directory);
    if (stamped && count >= kIndexedNamesMin && count <= kIndexedNamesMax) {
        indexes().keep(st, std::move(index), count);
        // A folder this large is likely listed too: its entries are kept
        // from this very read.
        if (files::settled_long_enough(st) && files::kept_entries(st) == nullptr)
            files::keep_entries(st, std::move(entries));
    }
    return any;
}

}  // namespace plat::path
