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

}  // namespace plat::path
