// The Gopher+ answer to the request "\t$", with which Gopher+ clients (the
// UMN client) ask for the root menu before anything else: the menu with
// each item as an "+INFO: " block, after the header line "+-1" (the answer
// ends with a "." line). Plain Gopher clients never send this request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Tells whether a trimmed request is the one that asks for the Gopher+ form.
bool is_gopher_plus_request(const char* selector);

// Writes the Gopher+ form of the menu that `menu` reads (from its current
// place to its end, or to a "." line) into a new temporary file, whose
// path goes into path (size bytes); returns that file opened for reading
// from its start, or null (nothing left behind) when it cannot be made.
std::FILE* gopher_plus_menu(std::FILE* menu, char* path, std::size_t size);
