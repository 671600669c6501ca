// The directory table "~gopher.tab" and the expansion of its values
// (table.cpp).
#pragma once

#include "gopher/status.h"

struct target;

// Finds the table entry of the request: ok; failed when the directory has
// no table (or it is no regular file), no_resources when it cannot be opened
// for want of descriptors or memory. A table is read up to
// kMaxListFileBytes; the rest of a longer one is cut with a log record.
resolve_status lookup_tab(target* t);

// Logs that a table or menu file was read only up to kMaxListFileBytes.
void report_cut_file(const char* path);

// Expands the "$" letters of the entry's value into command: ok; failed
// when an O or T letter cannot have a temporary file (more than
// kMaxTempFiles are asked for, or its name does not fit the command whole),
// server_failed when the system gives none; so that no program is started
// with a missing or cut file name.
resolve_status expand_value(target* t);

// Appends as much of text to dest as keeps dest at capacity - 10 characters
// or fewer.
char* append_bounded(char* dest, const char* text, int capacity);
