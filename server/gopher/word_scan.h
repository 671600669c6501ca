// Scanning a document's text for the search's words, with the text's A-Z
// read as a-z (no other letters change case), many bytes at a time.
#pragma once

#include <cstddef>

namespace word_scan {

// How the text is scanned: the best the processor offers, 16 bytes at a
// time (x86), or byte by byte. All give the same answer; the tests compare
// them.
enum class kernel { best, sse2, bytes };

// The position of the first place in text[0, size) where the word (length
// bytes, no A-Z in it) occurs whole, the text's A-Z read as a-z; size when
// it occurs nowhere, or when length is 0.
std::size_t find_word(const char* text, std::size_t size, const char* word, std::size_t length,
                      kernel use = kernel::best);

// Converts A-Z to a-z in text[0, size).
void lower_span(char* text, std::size_t size, kernel use = kernel::best);

}  // namespace word_scan
