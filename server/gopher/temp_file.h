// The temporary files of one selector resolution (expansion letters O and T,
// the search's result menu): each is recorded in the resolution's work
// record, so that the ones that neither become the answer nor are given to a
// program are removed afterwards.
#pragma once

#include <cstddef>

struct target;

// What new_temp_file gives.
enum class TempFile { made, too_many, none };

// Makes a new temporary file, records it among the resolution's files and
// names it in temp_file: made; too_many when the resolution has made
// kMaxTempFiles already; none when the system gives no file (then the
// cause is reported as for an answer file that cannot be written).
TempFile new_temp_file(target* t);

// Tells whether the answer file that a program has left behind can be sent
// as its answer. A file with bytes in it can; so can an empty one whose
// disk takes bytes (the program wrote nothing). An empty file that cannot
// take a byte (the disk is full, a size limit is reached) is the server's
// failure, not the program's answer: it is reported with its cause and the
// result is false. The test writes one byte and takes it back. A path that
// names no plain file is left to the caller (true).
bool program_answer_usable(const char* path);

// Reports that a file the server writes for an answer (`what`: "program's
// answer file", "search's result file") cannot be written, with the cause
// given by `error` (an errno value; 0 when not known): a monitor line and
// a system-log record.
void report_unwritable(const char* what, const char* path, int error);
