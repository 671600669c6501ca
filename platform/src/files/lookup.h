// What the file services learn of the host's directory entries, kept for
// the rest of the loop's pass (core/loop.h, pass()): the same path looked
// up twice in one pass costs one system call, and a change made between
// passes (by the operator's editor, another program) is seen in the next.
//
// Whatever the layer itself changes (a file opened for writing, each write
// that reaches a file, the close of what may write, a removal, a profile
// written, a program started or ended) makes it forget all of it at once,
// so that its own changes are seen by its next lookup.
#pragma once

#include <sys/stat.h>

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
// *st, or -1 with errno.
int stat_inside_in_pass(const char* dos_path, struct stat* st);

// Forgets every lookup kept: the layer has changed the file system itself.
void forget_lookups();

}  // namespace plat::files
