// Texts made from files (dos_fopen_made): kept with the small files' bytes
// (content_cache.h) under their maker's key and the stamps their sources
// had before the making, so that a source changed while it was read is
// made again at the next call.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "files/content_cache.h"
#include "files/file_stamp.h"
#include "files/kept_listing.h"
#include "files/lookup.h"
#include "files/path.h"
#include "files/streams.h"
#include "files/tempfile.h"
#include "win/dosio.h"

namespace {

using plat::files::Bytes;

// The current status of a source, as the open or the listing of it sees
// it (a link counts by what it names); false when it has none.
bool stat_source(const win::made_source& source, struct stat* st) {
    if (source.path == nullptr) return false;
    if (source.inside != 0) return plat::files::stat_inside_in_pass(source.path, st) == 0;
    bool found = false;
    std::string host = plat::path::resolve(source.path, st, &found);
    if (host.empty()) return false;
    if (found && !S_ISLNK(st->st_mode)) return true;
    return plat::files::stat_in_pass(host, st) == 0;
}

// Whether a text may be kept under its sources' states: each has settled,
// and a folder's entries are kept and hold no link.
bool may_keep(const std::vector<struct stat>& states) {
    for (const struct stat& st : states) {
        if (!plat::files::settled_long_enough(st)) return false;
        if (!S_ISDIR(st.st_mode)) continue;
        auto entries = plat::files::kept_entries(st);
        if (entries == nullptr) return false;
        for (const auto& entry : *entries)
            if (entry.second == plat::files::kLinkEntry) return false;
    }
    return true;
}

// A stream over a text too large to be held: an unnamed temporary file
// with its bytes, read from its descriptor.
std::FILE* unnamed_stream(const std::string& text) {
    int fd = plat::tempfile::unnamed_file();
    if (fd < 0) return nullptr;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != text.size() || lseek(fd, 0, SEEK_SET) != 0) {
        int saved = done != text.size() && errno == 0 ? ENOSPC : errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    return plat::dosio::stream_of(fd, "r", false);
}

}  // namespace

namespace win {

std::FILE* dos_fopen_made(const char* key, const made_source* sources, int count,
                          int (*make)(void* context, std::FILE* out), void* context) try {
    using namespace plat::files;
    std::string name = key != nullptr ? key : "";
    std::size_t known = count > 0 ? static_cast<std::size_t>(count) : 0;
    Bytes bytes = cached_made(name, [&](std::size_t i, struct stat* st) {
        return i < known && stat_source(sources[i], st);
    });
    if (bytes != nullptr) return plat::dosio::memory_stream(std::move(bytes), false);

    // The sources' states before the making: a change while it reads them
    // shows as a different state at the next call.
    std::vector<struct stat> before(known);
    std::vector<bool> found(known);
    for (std::size_t i = 0; i < known; ++i) found[i] = stat_source(sources[i], &before[i]);

    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    if (out == nullptr) return nullptr;
    int used = make(context, out);
    int saved = errno;
    bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0) failed = true;
    std::unique_ptr<char, void (*)(void*)> owned(buffer, std::free);
    if (used < 0 || failed) {
        errno = used < 0 ? saved : ENOMEM;
        return nullptr;
    }
    auto text = std::make_shared<std::string>(buffer, size);
    owned.reset();
    if (text->size() > static_cast<std::size_t>(kCachedFileMax)) return unnamed_stream(*text);

    std::size_t made_from = static_cast<std::size_t>(used) < known ? static_cast<std::size_t>(used) : known;
    before.resize(made_from);
    bool keep = true;
    std::vector<FileStamp> stamps;
    for (std::size_t i = 0; i < made_from; ++i) {
        if (!found[i]) keep = false;
        stamps.push_back(FileStamp::of(before[i]));
    }
    if (keep && may_keep(before)) keep_made(name, std::move(stamps), text);
    return plat::dosio::memory_stream(std::move(text), false);
} catch (...) {
    errno = ENOMEM;
    return nullptr;
}

}  // namespace win
