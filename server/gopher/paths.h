// The tests that keep a path inside the data directory, taken lexically
// (paths.cpp). All relative paths are relative to the working directory,
// which is the data directory for the whole run.
#pragma once

#include <cstddef>

// Writes a client's raw path (at most size - 1 characters) into out as it
// reads with the data directory as the root of the tree: no drive, no
// leading separator, no "." and no ".." that climbs above the root (such
// a ".." stays at the root); components joined by backslashes, "." for
// none; empty when out cannot hold it. A ".." below a name is kept for the
// host. Gives out.
char* path_from_data_root(const char* path, char* out, std::size_t size);

// Reduces a directory path in place to lower-case words joined by single
// backslashes, dots or dashes; the result never climbs out of the working
// directory.
char* normalize_dir(char* text);

// 1 when a piece of client text, on its own, could lead out of the data
// directory: an absolute path, a drive, or a ".." component.
int client_text_leaves(const char* text);

// 1 when a path, taken relative to the working directory (the data
// directory), stays inside the data directory; an absolute path counts only
// when it lies under data_dir.
int path_stays_inside(const char* path);
