// Full-text search: a Gopher menu's text documents are searched for the
// client's words, and the documents that match form a new menu.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gopher/status.h"
#include "win/types.h"

// Bytes of each document that are searched, and the size of the buffer.
constexpr int kSearchWindow = 50000;
constexpr int kTextBufferSize = 50010;
constexpr int kMaxTerms = 10;

// One search word of a query.
struct term {
    char word[40];            // lower case, at most 39 characters, without "*" ends
    std::uint16_t length;     // length of word
    std::uint16_t found;      // 1 once the word was seen in the current document
    std::uint16_t value;      // negate until found, then 1 - negate
    std::uint16_t negate;     // 1 when "not" came before the word
    std::uint16_t connector;  // 1 = or (default), 2 = and
};

// The parsed query.
struct query_terms {
    std::uint16_t count;
    term entries[kMaxTerms];
};

// How much of a search runs in one slice before other work has its turn:
// at most this many menu lines, and at most this many documents read.
constexpr int kSliceLines = 64;
constexpr int kSliceDocuments = 8;

// The work record of one search: one zero-filled block of global memory,
// with a text buffer of its own. It lives from begin_search to end_search
// (or drop_search), and between slices it holds where the scan stands.
struct search {
    char host[100];            // this server's host name ([CONFIG] host)
    char client_addr[80];      // the client's address as dotted text
    char dir[200];             // directory of the search entry
    char menu_spec[200];       // first word of the search command: the menu to scan
    char query[500];           // the query text
    char menu_path[400];       // path of the menu file scanned
    char line[600];            // line buffer for the menu file
    char* fields[4];           // fields of the current menu line
    char doc_path[200];        // resolved path of the document under test
    win::HGLOBAL text_handle;  // memory block of the text buffer
    char* text;                // the text buffer (kTextBufferSize bytes)
    query_terms terms;         // the parsed query
    char result_file[200];     // path of the result menu
    std::FILE* out;            // the result menu, open for writing
    win::HGLOBAL mem_handle;   // the record's own block
    std::FILE* menu;           // the menu file while it is scanned, else null
    long menu_left;            // bytes of the menu that may still be read
    resolve_status status;     // ok, or no_resources once the scan stopped for it
};

// Runs a search to its end and writes its result menu into result_file: ok;
// failed when the memory blocks cannot be had, the menu name does not fit,
// or the result file cannot be written (the caller then answers
// "invalid.txt"); no_resources as end_search gives it.
resolve_status run_search(const char* dir, char* command_line, const char* client_addr,
                          const char* result_file);

// Takes a search's record, opens its result file and its menu: ok and the
// record in *out, ready for search_step; or failed (as run_search) and no
// record.
resolve_status begin_search(const char* dir, char* command_line, const char* client_addr,
                            const char* result_file, search** out);

// Scans one slice of the menu (kSliceLines lines, kSliceDocuments
// documents) and writes the lines of the matching text documents: 1 while
// the menu has more, 0 once the scan is over (the end of the menu, up to
// kMaxListFileBytes, or a table or document that could not be opened for
// want of descriptors or memory: a result without that document would look
// like a true answer, so the scan stops there with no_resources).
int search_step(search* s);

// Writes the end line, closes the result menu and releases the record: ok,
// failed when the result file could not be written, no_resources when the
// scan stopped for want of descriptors or memory.
resolve_status end_search(search* s);

// Releases a search that is given up before its end: its files are closed
// and nothing more is written (the caller removes the result file).
void drop_search(search* s);

// 0 when the document at doc_path matches, 1 when not, 2 when it cannot be
// opened (no regular file, missing), 3 when it cannot be opened for want of
// descriptors or memory. Reads the first 50000 bytes of the document at
// doc_path and matches the query; a document the client chose (confined)
// is read only inside the data directory.
int match_file(search* s, bool confined = false);

// Parses a query (lower-cased in place); the number of terms.
int parse_query(query_terms* terms, char* query);

// 0 when the text (lower-cased in place) matches the query, else 1.
int match_text(query_terms* terms, char* text);

// 0 when the query is true with the terms' current values, else 1.
int evaluate_query(query_terms* terms);

// The path of the menu file that the search command line names in a
// directory (empty when it names none). 0, or 1 when it does not fit.
int search_menu_path(const char* dir, const char* command_line, char* out, int size);
