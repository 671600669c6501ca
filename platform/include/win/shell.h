// SHELL: starting a program with a working directory and parameters.
//
// Programs start without a shell: the program path follows the layer's path
// rules, the parameter text is split into arguments at runs of blanks (no
// empty argument; double quotes group) and nothing in it is expanded.
// Started programs read /dev/null and never write into the terminal. The
// result is the new instance's handle (32 or more), or an old error number:
// 2 for a missing file, 3 for a missing path, 5 for access denied, 8 for no
// memory, 31 for a file that is no program.
#pragma once

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

constexpr UINT SE_ERR_FNF = 2;
constexpr UINT SE_ERR_PNF = 3;
constexpr UINT SE_ERR_ACCESSDENIED = 5;
constexpr UINT SE_ERR_OOM = 8;
constexpr UINT SE_ERR_NOASSOC = 31;

HINSTANCE ShellExecute(HWND owner, const char* operation, const char* file,
                       const char* parameters, const char* directory, int show);

}  // namespace win
#pragma GCC visibility pop
