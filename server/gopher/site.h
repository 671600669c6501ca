// Sites in the form other Gopher servers read (site.cpp, script.cpp):
// selectors with "/", a folder's "gophermap", generated listings of folders
// without a menu, a generated "caps.txt", and scripts that take the request
// from their environment. Each is switched on by its [config] key; with
// the key off the folder tables and menus work alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "gopher/status.h"

struct target;

// What the request came by, for the menus the server fills in and for a
// script's environment: the server's port that the client reached, the
// client's own port, and 1 for a TLS connection. answer_request sets it
// from the request's record before each resolution, which copies it into
// its work record at once.
struct request_origin {
    std::uint16_t server_port;
    std::uint16_t client_port;
    std::uint16_t tls;
};
extern request_origin current_origin;

// What a resolution answers with when the folder's table has nothing for
// the request (target's site_kind).
enum SiteKind : std::uint16_t {
    site_none = 0,      // the table's answer (or a plain file the site serves)
    site_gophermap = 1,  // the folder's gophermap, filled in
    site_listing = 2,    // a generated listing of the folder
    site_script = 3,     // a script's output
    site_dcgi = 4,       // a script's output, read as a gophermap
    site_caps = 5,       // a generated caps.txt
};

// Decides what a request that its folder's table does not answer gets:
// nothing when the table's rules stand (its menu.gm, or nothing; only when
// has_table), else a status for lookup_tab (ok with value and site_kind
// set, failed for nothing). has_table tells whether the folder has a table
// at all.
std::optional<resolve_status> site_fallback(target* t, bool has_table);

// Marks a table entry whose value names a file "gophermap" (with
// gophermap=1): it is answered filled in, as the folder's own gophermap is.
void note_table_gophermap(target* t);

// Makes the answer that site_fallback chose (site_kind is not site_none);
// the status of interpret_value. A gophermap filled in, a listing and
// caps.txt are made in memory and kept there while what they are made of
// stays as it was (dos_fopen_made); where the caller takes such an answer
// (takes_stream) it comes back open in result_stream, with result_path a
// temporary file's name for the reports alone, else it is written to a
// temporary file of this resolution named in result_path. A script's
// answer is its output file.
resolve_status site_answer(target* t);

// Writes the menu lines of a gophermap read from in, for the folder dir
// (normalised, relative to the data directory), to out with CR LF line
// ends, without the closing "." line. host and port fill in lines that
// leave them out. True when a "*" line listed the folder.
bool write_gophermap(std::FILE* in, std::FILE* out, const char* dir, const char* host, unsigned port);

// Makes a temporary file of the resolution for a generated answer, open
// for writing bytes; null when none can be had.
std::FILE* new_answer_file(target* t);

// Answers the gophermap read from in (for the folder, as write_gophermap
// takes it) in out, a file of new_answer_file: both are closed, and out
// with its end line becomes the result: ok, or no_resources when out could
// not be written whole.
resolve_status gophermap_answer(target* t, std::FILE* in, std::FILE* out, const char* folder);

// Writes a generated listing of the folder dir to out (folders first, then
// files, each in byte order of the names), without the closing "." line;
// 0, or -1 when the folder cannot be read.
int write_listing(const char* dir, std::FILE* out, const char* host, unsigned port);

// The last part of a path: what follows its last separator ("\\" or
// "/"), the whole path when it has none.
const char* name_in_path(const char* path);

// The folder of a gophermap's path, cleaned as a selector's folder part is
// ("." for the root): where its relative selectors lie.
void folder_of(char* folder, std::size_t size, const char* path);

// The item type of a file name in a listing: its extension's key in
// [TYPES] of vardeln.ini, else the built-in table, else '9'.
char item_type_of(const char* name);

// Whether a name of a folder entry is the server's own or hidden (a dot
// name, "~gopher.tab", "menu.gm", "gophermap"): such a name is never
// listed, nor served without a table entry.
bool hidden_name(const char* name);

// Runs a script (site_script or site_dcgi) for the request and sets
// result_path to its output; the status of interpret_value (waiting while
// the script runs: end_script gives the status at its end).
resolve_status run_script(target* t);

// The end of a script's request once it has ended: its standard error is
// logged and its output made the answer; ended is
// program_status::ended when it ended by itself, else why the server ended it. The status of interpret_value.
resolve_status end_script(target* t, program_status ended);
