// The temporary files of one selector resolution (expansion letters O and T,
// the search's result menu): each is recorded in the resolution's work
// record, so that the ones that neither become the answer nor are given to a
// program are removed afterwards.
#pragma once

struct target;

// What new_temp_file gives.
enum class TempFile { made, too_many, none };

// Makes a new temporary file, records it among the resolution's files and
// names it in temp_file: made; too_many when the resolution has made
// kMaxTempFiles already; none when the system gives no file.
TempFile new_temp_file(target* t);
