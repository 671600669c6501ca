// The bytes of small files that the file services read again and again (a
// directory's table, its menu, a short answer), kept in the process and
// handed out only while the file is provably the one they were read from:
// the same device, inode, size, modification time and status-change time
// (to the nanosecond) as the lookup of this pass reports.
//
// A file is kept only when its status-change time lies at least a second
// in the past when it is read: a change within the same tick of the file
// system's clock could otherwise leave all five the same. Every later
// change (a write, a replacement, a rename over it, a chmod) sets a newer
// status-change time, so the kept bytes are never handed out again. (The
// test hook PLATFORM_FILE_SETTLE=0 keeps files at once, for tests whose
// changes all show in a file's size or inode.) Not seen: writes through a
// shared mapping into a page that is dirty already, which set no time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/file_stamp.h"

namespace plat::files {

// Files larger than this are never kept: they are read from their
// descriptor, as always.
constexpr off_t kCachedFileMax = 64 * 1024;

// What the cache may hold at most: bytes of all files, and files. The file
// used longest ago goes first.
constexpr std::size_t kCacheBytesMax = 4 * 1024 * 1024;
constexpr std::size_t kCacheFilesMax = 512;

using Bytes = std::shared_ptr<const std::string>;

// The kept bytes of the file whose status st is, or null when none are
// kept under exactly that status.
Bytes cached_bytes(const struct stat& st);

// Keeps the bytes read from a regular file whose status was st before and
// after the reading; nothing is kept (and an older copy of that file is
// dropped) when the file is too large or changed too recently.
void keep_bytes(const struct stat& st, Bytes bytes);

// Texts made from files (a filled-in menu, a folder's listing) share the
// cache, its bounds and its order of use with the files' bytes: each is kept
// under a key of its maker's (naming whatever else went into it) and the
// stamps of the files and folders it was made from, in the maker's order,
// and handed out only while every one of them is in exactly that state.

// The text kept under key, now the most recently used, when each source it
// was made from is still in the state it was made in: stat_source(i, &st)
// gives the current status of the maker's i-th source (false when it has
// none any more). Null when none is kept or a source changed (the text is
// dropped then).
Bytes cached_made(const std::string& key, const std::function<bool(std::size_t, struct stat*)>& stat_source);

// Keeps a text made from files whose stamps were `sources` before the
// making, under key (an older text of that key is dropped): not when it is
// larger than a kept file may be.
void keep_made(const std::string& key, std::vector<FileStamp> sources, Bytes bytes);

// Drops everything kept.
void drop_cached_bytes();

// The cache's fill: files and bytes held.
std::size_t cached_file_count();
std::size_t cached_byte_count();

// Whether a file's (or a directory's) last status change lies at least the
// settle time in the past, so that a copy of what it holds may be kept.
bool settled_long_enough(const struct stat& st);

// For tests: how many seconds must have passed since a file's last status
// change before it may be kept (1, or what PLATFORM_FILE_SETTLE gave).
void set_settle_seconds(std::int64_t seconds);

}  // namespace plat::files
