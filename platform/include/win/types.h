// Basic types of the platform layer: handles, message parameters, records.
//
// Handles are 16-bit values that index tables inside the layer; 0 is never a
// valid handle. Message parameters keep their old widths where a value is
// meant (WPARAM carries a window, a socket or a key), but LPARAM and LRESULT
// are pointer-sized so that a creation parameter or a record address fits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
using LONG_PTR = std::intptr_t;

using HANDLE = std::uint16_t;
using HWND = std::uint16_t;
using HINSTANCE = std::uint16_t;
using HMODULE = std::uint16_t;
using HTASK = std::uint16_t;
using HGLOBAL = std::uint16_t;
using HMENU = std::uint16_t;
using HDC = std::uint16_t;
using HGDIOBJ = std::uint16_t;
using HFONT = std::uint16_t;
using HBRUSH = std::uint16_t;
using HBITMAP = std::uint16_t;
using HICON = std::uint16_t;
using HCURSOR = std::uint16_t;
using HDROP = std::uint16_t;
using HFILE = int;

using WPARAM = std::uint16_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr WORD LOWORD(LPARAM v) { return static_cast<WORD>(static_cast<std::uintptr_t>(v) & 0xFFFF); }
constexpr WORD HIWORD(LPARAM v) { return static_cast<WORD>((static_cast<std::uintptr_t>(v) >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) { return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16)); }
constexpr LPARAM MAKELONG(WORD lo, WORD hi) { return MAKELPARAM(lo, hi); }

struct POINT {
    int x;
    int y;
};

struct RECT {
    int left;
    int top;
    int right;
    int bottom;
};

}  // namespace win
