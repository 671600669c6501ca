// The access log's file: opened at a path or on standard output, written a
// line at a time without ever waiting, and opened again at its path when
// it was moved or deleted (rotated).
#pragma once

#include <cstddef>

// Opens the log: a path, or "-" for standard output (opened anew without
// waiting; a socket, the journal's stream, is sent to without waiting);
// null closes it. False (errno set) when the path cannot be opened.
bool access_file_open(const char* path);
// Whether a log is open.
bool access_file_is_open();
// Writes one whole line; the file is opened again first when its path no
// longer names it. A line that cannot go out now is lost.
void access_file_write(const char* line, std::size_t size);
