// The program's own directory for temporary files (see tempfile.cpp).
#pragma once

#include <string>

namespace plat::tempfile {

// Makes the program's directory for temporary files under $TMPDIR (else
// /tmp) at the program's start; it is removed, with what is left in it,
// when the program ends. A directory that cannot be made now is tried again
// at the next temporary file. First removes the directories that runs of
// this program left there when they were killed.
void start();

// Removes the directories under $TMPDIR (else /tmp) that runs of this
// program (by its name) made and could not remove: of a process that no
// longer exists, locked by nobody, owned by this user, mode 0700. A live
// run's directory stays. Returns how many were removed.
int remove_stale_directories();

// The directory's path (made now when there is none for the current
// $TMPDIR); empty when it cannot be made.
std::string directory();

// A file of that directory without a name, open for reading and writing:
// it goes when its descriptor is closed. -1 with errno when none can be
// made.
int unnamed_file();

}  // namespace plat::tempfile
