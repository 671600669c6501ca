// The small-file cache (see content_cache.h): the bytes of files by device
// and inode and the made texts by their keys, all in one order of last use.
#include "files/content_cache.h"
#include "files/file_stamp.h"
#include "win/testing.h"

#include <time.h>

#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <utility>

namespace plat::files {
namespace {

struct Entry {
    FileStamp stamp;  // the file as its bytes were read (a file's bytes)
    std::string made;  // a made text's key; empty for a file's bytes
    std::vector<FileStamp> sources;  // what a made text was made from
    Bytes bytes;
};

using Key = std::pair<dev_t, ino_t>;

// The seconds a file must have stood unchanged: 1, or what the test hook
// PLATFORM_FILE_SETTLE (a whole number, read once) says.
std::int64_t settle_from_environment() {
    const char* text = std::getenv("PLATFORM_FILE_SETTLE");
    if (text == nullptr || *text < '0' || *text > '9') return 1;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    return *end == '\0' && v >= 0 && v < 1000000 ? v : 1;
}

struct Cache {
    std::list<Entry> by_use;  // most recently used first
    std::map<Key, std::list<Entry>::iterator> by_file;
    std::map<std::string, std::list<Entry>::iterator> by_made;
    std::size_t bytes = 0;
    std::int64_t settle_seconds = settle_from_environment();
};

Cache& cache() {
    static Cache c;
    return c;
}

// Drops one entry of either kind.
void erase(Cache& c, std::list<Entry>::iterator entry) {
    c.bytes -= entry->bytes->size();
    if (entry->made.empty()) {
        c.by_file.erase(Key{entry->stamp.dev, entry->stamp.ino});
    } else {
        c.by_made.erase(entry->made);
    }
    c.by_use.erase(entry);
}

// Makes room for `size` more bytes in one more entry, dropping the entries
// used longest ago, and adds the entry as the most recently used.
std::list<Entry>::iterator add(Cache& c, Entry e) {
    while (!c.by_use.empty() && (c.by_use.size() >= kCacheFilesMax || c.bytes + e.bytes->size() > kCacheBytesMax))
        erase(c, std::prev(c.by_use.end()));
    c.bytes += e.bytes->size();
    c.by_use.push_front(std::move(e));
    return c.by_use.begin();
}

// Whether the file's last status change lies far enough in the past.
bool settled(const Cache& c, const struct stat& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // now - ctime >= settle, without overflow for odd clocks
    if (st.st_ctim.tv_sec > now.tv_sec) return false;
    std::int64_t whole = static_cast<std::int64_t>(now.tv_sec - st.st_ctim.tv_sec);
    if (now.tv_nsec < st.st_ctim.tv_nsec) --whole;
    return whole >= c.settle_seconds;
}

}  // namespace

Bytes cached_bytes(const struct stat& st) {
    Cache& c = cache();
    auto it = c.by_file.find(Key{st.st_dev, st.st_ino});
    if (it == c.by_file.end()) return nullptr;
    if (!it->second->stamp.matches(st)) {
        erase(c, it->second);  // the file changed: its old bytes are of no use any more
        return nullptr;
    }
    c.by_use.splice(c.by_use.begin(), c.by_use, it->second);
    return it->second->bytes;
}

void keep_bytes(const struct stat& st, Bytes bytes) {
    Cache& c = cache();
    auto old = c.by_file.find(Key{st.st_dev, st.st_ino});
    if (old != c.by_file.end()) erase(c, old->second);
    if (bytes == nullptr || !S_ISREG(st.st_mode) || st.st_size > kCachedFileMax ||
        bytes->size() != static_cast<std::size_t>(st.st_size) || !settled(c, st))
        return;
    Entry e;
    e.stamp = FileStamp::of(st);
    e.bytes = std::move(bytes);
    c.by_file[Key{st.st_dev, st.st_ino}] = add(c, std::move(e));
}

Bytes cached_made(const std::string& key, const std::function<bool(std::size_t, struct stat*)>& stat_source) {
    Cache& c = cache();
    auto it = c.by_made.find(key);
    if (it == c.by_made.end()) return nullptr;
    const std::vector<FileStamp>& sources = it->second->sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        struct stat st {};
        if (!stat_source(i, &st) || !sources[i].matches(st)) {
            erase(c, it->second);  // made from what is not there any more
            return nullptr;
        }
    }
    c.by_use.splice(c.by_use.begin(), c.by_use, it->second);
    return it->second->bytes;
}

void keep_made(const std::string& key, std::vector<FileStamp> sources, Bytes bytes) {
    Cache& c = cache();
    auto old = c.by_made.find(key);
    if (old != c.by_made.end()) erase(c, old->second);
    if (key.empty() || bytes == nullptr || bytes->size() > static_cast<std::size_t>(kCachedFileMax)) return;
    Entry e;
    e.made = key;
    e.sources = std::move(sources);
    e.bytes = std::move(bytes);
    c.by_made[key] = add(c, std::move(e));
}

void drop_cached_bytes() {
    Cache& c = cache();
    c.by_use.clear();
    c.by_file.clear();
    c.by_made.clear();
    c.bytes = 0;
}

std::size_t cached_file_count() { return cache().by_use.size(); }
std::size_t cached_byte_count() { return cache().bytes; }

void set_settle_seconds(std::int64_t seconds) { cache().settle_seconds = seconds; }

bool settled_long_enough(const struct stat& st) { return settled(cache(), st); }

}  // namespace plat::files

#if PLATFORM_TEST_HOOKS
namespace win::testing {

void keep_files_at_once(bool on) {
    plat::files::set_settle_seconds(on ? 0 : plat::files::settle_from_environment());
}

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
