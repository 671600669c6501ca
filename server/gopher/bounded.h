// Small text routines of request handling that never write past a buffer.
// (The server's ASCII case routines are in base/helpers.h.)
#pragma once

#include <cstddef>
#include <cstring>

namespace gopher_text {

// Copies src into dst (size bytes), cut to fit; true when all of it fitted.
inline bool copy_fits(char* dst, std::size_t size, const char* src) {
    std::size_t n = std::strlen(src);
    bool fits = n < size;
    if (!fits) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return fits;
}

// Appends src to the text in dst (size bytes), cut to fit; true when all
// of it fitted.
inline bool append_fits(char* dst, std::size_t size, const char* src) {
    std::size_t len = std::strlen(dst);
    if (len >= size) return false;
    return copy_fits(dst + len, size - len, src);
}

// True for the two separators of a path.
inline bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace gopher_text
