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

// Starts a program file that must lie inside the confinement directory
// (dos_confine) and is found as dos_fopen_inside finds files: a plain file
// with the execute right, run by its real path with no argument but its
// own name, in the folder that holds it, with exactly the environment
// given (a null-ended list of "NAME=value" texts; null: an empty one). Its
// standard output goes into output_path and its standard error into
// error_path, each a file created or emptied (never through a link); a
// null path gives /dev/null. Results as ShellExecute's; 5 also for a file
// outside, no plain file, or without the execute right.
HINSTANCE ShellExecuteInside(const char* file, const char* const* environment, const char* output_path,
                             const char* error_path);

}  // namespace win
#pragma GCC visibility pop
