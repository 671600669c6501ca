// The layer's path rules, for every unit that hands a path to the host.
//
// A DOS-style path becomes a host path thus:
// - '\' and '/' both separate; runs of separators count as one;
// - a leading drive ("c:", any letter) is dropped: "c:\x" is "/x" and
//   "c:x" is "x" in the current directory, since the current directory
//   of every drive is the host's current directory; "c:" alone is ".";
// - each component is taken under its exact name when that exists, else
//   under the first entry of its directory (in byte order of the names)
//   that matches without regard to ASCII case; "." and ".." are kept;
// - once a component matches nothing, it and all after it are kept as
//   given (so a new file gets the name the caller chose);
// - a trailing separator is kept (it asks for a directory).
// Nothing is cut: the host path is as long as it needs to be.
#pragma once

#include <sys/stat.h>

#include <string>

namespace plat::path {

// The host path that a DOS-style path names (empty for null or empty).
std::string resolve(const char* dos_path);

// The same; when the host path names an existing entry, *entry receives
// its lstat and *found is set to true (else false), so that a caller need
// not look the path up once more.
std::string resolve(const char* dos_path, struct stat* entry, bool* found);

// Confinement of the paths a program's clients choose: one directory (a
// DOS-style path), and whether symbolic links may lead out of it. False
// when the directory cannot be opened (nothing is confined then: every
// open_inside fails). An absolute link inside may name the directory by
// its real path, by dos_dir, or by dos_also (another path given for it,
// such as the one configured, which may run through links of its own);
// a given path counts only when it names that very directory at the call.
bool confine(const char* dos_dir, bool follow_links, const char* dos_also = nullptr);

// Opens a DOS-style path that must stay inside the confinement directory,
// with open(2) flags (O_PATH to look at it), and returns the descriptor.
// The path is taken relative to that directory, or, when absolute, must
// begin with its path; a ".." that would climb out of the directory by the
// names before it fails. Each component is found under
// its exact name, else case-insensitively as resolve() does, but only
// directories inside are ever listed, and the host resolves the path
// beneath the directory's descriptor (openat2 RESOLVE_BENEATH), so a
// symbolic link that leads out fails too unless links were allowed. A link
// given by an absolute path works when its real location is inside. -1
// with errno on failure: EACCES for a path that leads outside, which is
// then refused before any file-system call on the outside.
int open_inside(const char* dos_path, int flags, mode_t mode = 0);

// The status of what open_inside(dos_path, O_PATH) would open, as fstat
// gives it, or -1 with errno as that open would fail. A name directly in
// the directory that is no symbolic link (the common case) costs one
// fstatat beneath the directory's descriptor (any path does where links
// may lead out); anything else is opened with O_PATH and looked at. When
// resolved is given it receives the path relative to the directory that
// was looked up last (the names as found, "." for the directory itself),
// whether or not it named anything.
int stat_inside(const char* dos_path, struct stat* st, std::string* resolved = nullptr);

// The confinement directory's descriptor (O_PATH), -1 when none is set.
int root_fd();

// Opens, or removes (unlinkat of a file, never a directory), a path that
// stat_inside resolved (relative to the confinement directory, names as
// found), beneath the directory as open_inside does, without looking for
// its names again: -1 with errno on failure (EACCES without a directory).
int open_found_inside(const std::string& resolved, int flags, mode_t mode = 0);
int remove_found_inside(const std::string& resolved);

// Whether a DOS-style path inside the confinement directory (found as
// open_inside finds it) names a plain file that this process may execute:
// 0, and its real host path in *real when real is given; else -1, errno
// as the lookup left it, or EACCES for another kind of file, one without
// the execute right, or a real path that cannot be read.
int program_inside(const char* dos_path, std::string* real);

// Takes the entry of a directory open for reading (a descriptor) whose
// name equals `name` without regard to case; among several, the first in
// byte order of the names, so that the choice never depends on the order
// the file system lists them in. Closes the descriptor.
bool pick_nocase(int directory, const std::string& name, std::string* found);

}  // namespace plat::path
