// Selector resolution: the splitting and sanitising of a selector
// (resolve.cpp); the tests that keep a path inside the data directory are
// in paths.h. The work record is in target.h, the directory table and the expansion of its
// values in table.h, the interpretation of the expanded value in program.h.
//
// All relative paths are relative to the working directory, which is the
// data directory for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gopher/target.h"

// Resolves a selector into the path of one file to send (result_path, 200
// bytes, empty when nothing was resolved). ok on success, refused or failed
// on failure (answered with "invalid.txt"), server_failed when a program
// was refused for the limit on programs or was ended before it finished
// (answered with "error.txt"), no_resources when a table could not be read
// or the work record not be had for want of descriptors or memory
// (answered with "invalid.txt"). When result_is_temp is given, it receives 1 exactly when
// the result is a temporary file made for this request, which then belongs
// to the caller; without it no temporary file outlives the call unless a
// started program was given it. When result_confined is given, it receives
// 1 when the result is a path that the client chose, which the caller must
// then test and open only inside the data directory (is_plain_file_inside,
// dos_fopen_inside); paths that the table names by itself are used as
// written. When result_stream is given, an answer that the resolution made
// in memory (a filled-in gophermap, a listing) comes back there open for
// reading, result_path then naming it for the reports alone (no such file
// exists); without it such an answer is written to a temporary file as any
// other.
//
// A search or a program is waited for without serving messages here: with
// done given, the status is resolve_status::waiting instead, *waiting (when given)
// names the waiting resolution (cancel_wait gives it up), and done gets the
// status and the results above once the search has run or the program has
// ended, from the main loop (waits.h). Without done, the wait runs to its
// end inside the call (wait_in_place).
resolve_status resolve_selector(const char* selector, char* result_path, int search_mode,
                                const char* client_addr, int* result_is_temp = nullptr,
                                int* result_confined = nullptr, resolution_done done = nullptr,
                                void* owner = nullptr, target** waiting = nullptr,
                                std::FILE** result_stream = nullptr);

// The end of resolve_selector: fills the caller's results as it describes
// them, removes the temporary files that are no one's, releases the work
// record and returns status.
resolve_status end_resolution(target* t, resolve_status status, char* result_path,
                              int* result_is_temp, int* result_confined,
                              std::FILE** result_stream = nullptr);

// Fills dir, name, params and words of a target from its selector: ok, or
// refused when the path part or the name does not fit its field.
resolve_status split_selector(target* t);

// Frees the work record that the last resolution left for the next one
// (which then gets a new block), so that the memory goes back or a test's
// failing allocation is the next resolution's.
void drop_spare_record();
