// Text and path routines shared by the server: blanks are space and tab,
// trimming removes codes 32 and below, the two path tests give 0, -1
// (exists, wrong kind) or -2 (missing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

char* skip_blanks(char* text);
const char* skip_blanks(const char* text);
char* trim_right(char* text);
char* next_word(const char** cursor, char* out, std::size_t size);
int split_fields(char* text, char** fields, char separator, int max_count);
char* join3(char* out, std::size_t size, const char* first, const char* second, const char* third);
char* dir_of_path(char* out, const char* path);
char* name_of_path(char* out, const char* path);
int change_dir(char* save, const char* path);
int is_directory(const char* path);
int is_plain_file(const char* path);

// The same tests for a path that a client chose: it must stay inside the
// data directory (dos_confine), by its name and, unless the configuration
// allows links out, by its real location; one that leads outside counts as
// missing (-2).
int is_directory_inside(const char* path);
int is_plain_file_inside(const char* path);

// Whether a configured path stands by itself: it begins with a separator
// or a drive ("D:"); any other is taken from the program's directory.
inline bool is_absolute_path(const char* path) {
    return path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

// ASCII case, the server's one form of it: A-Z become a-z, every other
// byte stays (names match without regard to the case of letters only).
inline char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Lower-cases a text in place; gives it back.
inline char* lower_ascii(char* text) {
    for (char* p = text; *p; ++p) *p = lower_char(*p);
    return text;
}

// Reads a decimal number as the configuration and the operator write it:
// leading blanks skipped, an optional sign, then digits up to the first
// other character; no digits give 0. The value saturates at the limits of
// a long instead of wrapping.
long scan_decimal(const char* text);

// Whether a text can be the server's public name: a host name or an
// address (letters, digits, ".", "-", "_", ":"), shorter than 200 bytes.
bool valid_host_name(const std::string& text);

// Reads a port as the configuration writes it: leading blanks, an optional
// sign, digits (none give 0); only the low 16 bits are kept.
std::uint16_t port_from_text(const char* text);

// The most bytes of a directory table or a menu file that the server reads
// for one request; the rest of a longer file is not read.
constexpr long kMaxListFileBytes = 1L << 20;

// Reads one line as fgets does (at most size - 1 characters, up to and
// with the line feed) while *left, the bytes the caller still allows, lasts;
// every byte read counts, a NUL too. Returns 1 for a line, 0 at the end of
// the file, -1 when *left was used up before the end (nothing read).
int read_line(std::FILE* file, char* line, int size, long* left);

// 1 when a failed open or allocation is the host's shortage (no descriptor
// or no memory left) rather than a fault of the file, else 0.
int lacks_resources(int error);

// Adds one field to a key made of several: its length in decimal, ':' and
// the field itself, so that no two lists of fields give the same key. The
// number form adds the number's decimal text as the field.
void add_key_field(std::string* key, std::string_view field);
void add_key_number(std::string* key, long number);
