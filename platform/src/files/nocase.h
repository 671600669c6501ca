// Finding a directory's entry without regard to case, for the path rules
// (path.h) and the confined lookups (confine.h).
#pragma once

#include <string>

namespace plat::path {

// Takes the entry of a directory open for reading (a descriptor) whose
// name equals `name` without regard to case; among several, the first in
// byte order of the names, so that the choice never depends on the order
// the file system lists them in. Closes the descriptor.
bool pick_nocase(int directory, const std::string& name, std::string* found);

}  // namespace plat::path
