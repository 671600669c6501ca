// Confinement of the paths a program's clients choose to one directory (the
// server's data directory): the lexical part, the case-insensitive walk over
// directories inside only, and the host's resolution beneath the
// directory's descriptor (confine.cpp), and a program file inside
// (list_inside.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace plat::path {

// Confinement of the paths a program's clients choose: one directory (a
// DOS-style path, and host_dir, the host path it names), and whether
// symbolic links may lead out of it. False when the directory cannot be
// opened (nothing is confined then: every open_inside fails). An absolute
// link inside may name the directory by its real path, by host_dir, or by
// host_also (the host path of another path given for it, such as the one
// configured, which may run through links of its own; empty for none); a
// given path counts only when it names that very directory at the call.
bool confine(const char* dos_dir, const std::string& host_dir, bool follow_links, const std::string& host_also);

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

}  // namespace plat::path
