// KEYBOARD: conversions between the OEM character set (code page 437) and the
// ANSI character set (Windows-1252), and between ANSI and UTF-8.
//
// Source and destination may be the same buffer. Characters without an
// equivalent in the other set become the nearest look-alike or '?', as the
// tables give; codes below 128 stay as they are.
#pragma once

#include <string>
#include <string_view>

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

void OemToAnsi(const char* oem, char* ansi);
void AnsiToOem(const char* ansi, char* oem);
void OemToAnsiBuff(const char* oem, char* ansi, UINT length);
void AnsiToOemBuff(const char* ansi, char* oem, UINT length);

// UTF-8 text of ANSI text, and back (a code point outside Windows-1252
// becomes '?').
std::string AnsiToUtf8(std::string_view ansi);
// The same into a caller's buffer, without allocating: whole characters
// only, as many as fit in size bytes; gives the bytes written.
std::size_t AnsiToUtf8Buff(const char* ansi, std::size_t length, char* out, std::size_t size);
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace win
#pragma GCC visibility pop
