// The kept entries of directories (list_inside.cpp), which the listing of a
// confined directory hands out and which a case-insensitive lookup that has
// read a large directory anyway fills in too, so that a folder is read from
// the disk once for both.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plat::files {

// The attributes of an entry that is a link (or of a kind the directory
// does not tell): what it leads to is looked up at each listing.
constexpr unsigned kLinkEntry = ~0u;

// A directory's entries but "." and "..", in byte order of their names:
// name and attributes (A_SUBDIR, A_NORMAL, A_SYSTEM or kLinkEntry).
using DirEntries = std::vector<std::pair<std::string, unsigned>>;

// The attributes kept for an entry of a directory entry type (d_type).
unsigned entry_attributes(unsigned char d_type);

// The entries kept for the directory whose status st is; null when none.
std::shared_ptr<const DirEntries> kept_entries(const struct stat& st);

// Sorts the entries read from a directory under st and keeps them when the
// directory has settled; gives them back.
std::shared_ptr<const DirEntries> keep_entries(const struct stat& st, DirEntries entries);

}  // namespace plat::files
