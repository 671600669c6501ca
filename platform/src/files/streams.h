// The streams that the file services hand out (dosio.cpp): on a host
// descriptor, or over bytes held in memory.
#pragma once

#include <cstdio>
#include <string>

#include "files/content_cache.h"

namespace plat::dosio {

// Makes a stream of an open descriptor in a stdio mode ("r", "w", "a",
// each with "+"), in text mode or not; the descriptor is closed again when
// that fails (null, errno set).
std::FILE* stream_of(int fd, const std::string& stdio_mode, bool text);

// A stream for reading alone over bytes held in memory (no fileno), in
// text mode or not; null with errno when there is no memory for it.
std::FILE* memory_stream(plat::files::Bytes bytes, bool text);

}  // namespace plat::dosio
