// The temporary files of one selector resolution.
#include "gopher/temp_file.h"

#include "gopher/bounded.h"
#include "gopher/target.h"
#include "win/kernel.h"

// Gives a resolution its temporary files, at most kMaxTempFiles: each name goes into the next
// temp_made slot, which keeps it, and into temp_file, which the next call overwrites.
TempFile new_temp_file(target* t) {
    if (t->temp_count >= kMaxTempFiles) return TempFile::too_many;
    char name[200];
    if (win::GetTempFileName(0, "gop", 0, name) == 0) return TempFile::none;
    gopher_text::copy_fits(t->temp_made[t->temp_count], sizeof t->temp_made[0], name);
    ++t->temp_count;
    gopher_text::copy_fits(t->temp_file, sizeof t->temp_file, name);
    return TempFile::made;
}
