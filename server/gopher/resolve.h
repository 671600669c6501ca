// Selector resolution: the work record of one resolution, the splitting and
// sanitising of a selector, the directory table and the expansion of its
// values, and the interpretation of the expanded value.
//
// All relative paths are relative to the working directory, which is the
// data directory for the whole run.
#pragma once

#include <cstdint>

// Most temporary files that one resolution makes (expansion letters O and
// T, and the search's result menu). A value that asks for more fails.
constexpr int kMaxTempFiles = 8;

// The work record of one selector resolution: one zero-filled block of
// global memory per call of resolve_selector.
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

    // The client's close flag (its record's close_wanted), or null: a
    // program whose client has gone is ended.
    const std::uint16_t* client_gone;

    // 1 once the shell has started the entry's program: the temporary files
    // of this resolution were handed to it and stay on disk.
    std::uint16_t program_started;

    // Every temporary file this resolution made, so that the ones that
    // neither became the answer nor were given to a program are removed.
    std::uint16_t temp_count;
    char temp_made[kMaxTempFiles][200];
};

// Resolves a selector into the path of one file to send (result_path, 200
// bytes, empty when nothing was resolved). Status 0 on success, 1 or 2 on
// failure (answered with "invalid.txt"), 3 when a program was refused for
// the limit on programs or was ended before it finished (answered with
// "error.txt"). client_gone, when given, is the client's close flag: a
// program started for it is ended once the flag is set. When result_is_temp is given, it receives 1 exactly when the
// result is a temporary file made for this request, which then belongs to
// the caller; without it no temporary file outlives the call unless a
// started program was given it. When result_confined is given, it receives
// 1 when the result is a path that the client chose, which the caller must
// then test and open only inside the data directory (is_plain_file_inside,
// dos_fopen_inside); paths that the table names by itself are used as
// written.
int resolve_selector(const char* selector, char* result_path, int search_mode,
                     const char* client_addr, int* result_is_temp = nullptr,
                     int* result_confined = nullptr, const std::uint16_t* client_gone = nullptr);

// resolve_selector followed by the " parse_target" trace line.
int parse_target(const char* selector, char* result_path, int search_mode,
                 const char* client_addr, int* result_is_temp = nullptr,
                 int* result_confined = nullptr, const std::uint16_t* client_gone = nullptr);

// Fills dir, name, params and words of a target from its selector. Status 0,
// or 1 when the path part or the name does not fit its field.
int split_selector(target* t);

// Reduces a directory path in place to lower-case words joined by single
// backslashes, dots or dashes; the result never climbs out of the working
// directory.
char* normalize_dir(char* text);

// Finds the table entry of the request; 2 when the directory has no table.
int lookup_tab(target* t);

// Expands the "$" letters of the entry's value into command: 0, or 2 when
// an O or T letter cannot have a temporary file (none can be made, more than
// kMaxTempFiles are asked for, or its name does not fit the command whole),
// so that no program is started with a missing or cut file name.
int expand_value(target* t);

// Appends as much of text to dest as keeps dest at capacity - 10 characters
// or fewer.
char* append_bounded(char* dest, const char* text, int capacity);

// Decides what the expanded value means and sets result_path: 0 success, 1
// refused, 2 the program failed to start, 3 the program was refused for the
// limit on programs or ended before it finished.
int interpret_value(target* t);

// 1 when a piece of client text, on its own, could lead out of the data
// directory: an absolute path, a drive, or a ".." component.
int client_text_leaves(const char* text);

// 1 when a path, taken relative to the working directory (the data
// directory), stays inside the data directory; an absolute path counts only
// when it lies under data_dir.
int path_stays_inside(const char* path);
