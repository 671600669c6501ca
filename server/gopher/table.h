// The directory table "~gopher.tab" and the expansion of its values
// (table.cpp).
#pragma once

struct target;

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
