// The work record of one selector resolution, which the resolution's units
// (resolve, table, program, temp_file) fill in turn.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gopher/status.h"
#include "win/types.h"

struct search;
struct target;

// Most temporary files that one resolution makes (expansion letters O and
// T, and the search's result menu). A value that asks for more fails.
constexpr int kMaxTempFiles = 8;

// What a resolution that waited hands its caller at its end: the status and
// the result path, whether that is the caller's temporary file, and whether
// it must be opened inside the data directory (as resolve_selector's
// result_is_temp and result_confined).
using resolution_done = void (*)(void* owner, resolve_status status, const char* result_path,
                                 int is_temp, int confined);

struct target;

// The end of a resolution that waited (resolve.h's end_resolution, which
// the resolver puts into the record it hands the waits, so that they end it
// without calling up into the resolver).
using resolution_end = resolve_status (*)(target* t, resolve_status status, char* result_path,
                                          int* result_is_temp, int* result_confined,
                                          std::FILE** result_stream);

// What a resolution waits for.
enum class wait_kind : std::uint16_t { none, search, program };

// The work record of one selector resolution: a block of global memory
// per call of resolve_selector, zero-filled or (the block of the last
// record released, taken again) cleared as far as a zero-filled one is
// read: every number and pointer, and the first byte of every text.
struct target {
    char selector[600];        // copy of the selector passed in
    char client_addr[200];     // the client's address as dotted text
    std::uint16_t search_mode;  // 1 when the search resolves a document
    char dir[200];             // directory part, normalised, relative to the data directory
    char name[280];            // file-name part; empty for a directory
    char params[200];          // text after the first space of the selector
    char words[200];           // text after the first TAB: the client's search words
    char tab_path[200];        // path of the directory's "~gopher.tab"
    char tab_line[2048];       // line buffer for the table
    char default_value[400];   // value of the table's "*.*" entry
    std::int16_t item_type;    // item type of the matching entry (a character code)
    char value[400];           // value of the matching entry
    char command[600];         // the value after expansion
    char temp_file[200];       // the last temporary file made for this resolution
    char result_path[200];     // the path handed back

    // An answer held in memory (site_answer), open for reading, or null;
    // result_path then only names it. takes_stream is 1 when the caller
    // takes such an answer (resolve_selector's result_stream).
    std::FILE* result_stream;
    std::uint16_t takes_stream;

    // Where text that a client chose ($P, $U, $F, $K) went into `command`:
    // has_client_text is 1 once any such text was put in, client_text_start
    // is the offset of the first one, and client_text_unsafe is 1 when one
    // of them would lead out of the data directory on its own.
    std::uint16_t has_client_text;
    std::uint16_t client_text_start;
    std::uint16_t client_text_unsafe;

    // Whether client text can move an argument that the value writes itself:
    // client_text_splits is 1 once client text that holds a blank or a
    // double quote went in (it would split into several arguments, or open
    // a group); client_text_moves is 1 once the value's own text came after
    // such client text, whose arguments would then no longer be where the
    // value put them.
    std::uint16_t client_text_splits;
    std::uint16_t client_text_moves;

    // 1 when the value names a path through the request's directory (a "#"
    // value, "menu.gm", $B or $D), which the client chose as well.
    std::uint16_t dir_text;
    // 1 when result_path holds text that the client chose (its directory or
    // its own text): such a path is used only inside the data directory.
    std::uint16_t result_confined;

    // 1 once the shell has started the entry's program: the temporary files
    // of this resolution were handed to it and stay on disk.
    std::uint16_t program_started;

    // What answers a request that the folder's table leaves open (a
    // SiteKind of gopher/site.h), and what the request came by
    // (request_origin): the server's port it reached, the client's port,
    // and 1 for TLS.
    std::uint16_t site_kind;
    std::uint16_t server_port;
    std::uint16_t client_port;
    std::uint16_t tls;

    // Every temporary file this resolution made, so that the ones that
    // neither became the answer nor were given to a program are removed.
    std::uint16_t temp_count;
    char temp_made[kMaxTempFiles][200];

    // The record's own block, and what follows while the resolution waits
    // (resolve_status::waiting): who hears of its end (done and owner; both null once
    // the caller has given it up), what it waits for, and its place among
    // the waiting.
    win::HGLOBAL mem_handle;
    resolution_done done;
    void* owner;
    resolution_end end;        // how the waits end it
    std::uint16_t wants_temp;  // the caller takes a temporary result file
    wait_kind waiting_for;
    search* work;              // the search, slice after slice
    win::HTASK task;           // the program's task
    win::DWORD started;        // tick count of the program's start
    program_status ended_for;  // ended, or why the server ended the program
    char script_output[200];   // a script's standard output (empty: no script)
    char script_errors[200];   // and its standard error, until it has ended
    target* prev_wait;
    target* next_wait;
};
