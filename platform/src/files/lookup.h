// What the file services learn of the host's directory entries, kept for
// the rest of the loop's pass (core/loop.h, pass()): the same path looked
// up twice in one pass costs one system call, and a change made between
// passes (by the operator's editor, another program) is seen in the next.
//
// A lookup of a path below the data directory (confined) or below the
// current directory (a relative host path) is kept beyond its pass while
// nothing it depends on changes: an inotify descriptor, read before any
// other callback of each wait (loop::watch_first), watches every directory
// on the way and the entry itself, so that an edit, a rename over, a new or
// removed entry (under any case of its name) forgets the lookups that
// depend on it before the next pass looks. The inotify queue's overflow,
// or a watch that cannot be had, forgets everything: it is looked up again.
// Kept are only lookups that no symbolic link takes part in (a link's
// target may lie anywhere), that do not climb with "..", on a local file
// system (a network file system tells this host nothing of the others'
// edits); every other lookup is made again in each pass, as before.
//
// Whatever the layer itself changes (a file opened for writing, each write
// that reaches a file, the close of what may write, a removal, a profile
// written, a program started or ended) makes it forget the lookups of the
// pass, and its next lookup reads the watch's events first (the host
// queues them as the change is made), so that its own changes are seen by
// its next lookup.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace plat::files {

// lstat(2) of a host path, once a pass: 0 with *st, or -1 with errno (a
// failure is kept as well).
int lstat_in_pass(const std::string& host, struct stat* st);

// stat(2) of a host path (what a symbolic link names, as an open sees
// it), once a pass: 0 with *st, or -1 with errno.
int stat_in_pass(const std::string& host, struct stat* st);

// The status of a DOS path inside the confinement directory, as
// path::open_inside(path, O_PATH) and fstat give it, once a pass: 0 with
// *st, or -1 with errno; *resolved (when given) gets the path below the
// directory that was looked up (path::stat_inside), also on failure.
int stat_inside_in_pass(const char* dos_path, struct stat* st, std::string* resolved = nullptr);

// Sets whether new lookups are made for their pass alone (not kept beyond
// it: win::DosLookingOnce) and gives what was set before.
bool look_once(bool once);

// Forgets every lookup of the pass, and makes the next lookup read the
// watch's events first: the layer has changed the file system itself.
void forget_lookups();

// Forgets every lookup, kept ones too: relative paths and confined ones
// name other entries now (a new confinement or current directory).
void forget_all_lookups();

// For tests: the lookups asked of the host so far, and those kept beyond
// their pass now.
struct LookupCounts {
    std::uint64_t asked = 0;
    std::size_t kept = 0;
};
LookupCounts lookup_counts();

}  // namespace plat::files
