// The program's own directory for temporary files (see tempfile.cpp).
#pragma once

#include <string>

namespace plat::tempfile {

// Makes the program's directory for temporary files under $TMPDIR (else
// /tmp) at the program's start; it is removed, with what is left in it,
// when the program ends. A directory that cannot be made now is tried again
// at the next temporary file.
void start();

// The directory's path (made now when there is none for the current
// $TMPDIR); empty when it cannot be made.
std::string directory();

}  // namespace plat::tempfile
