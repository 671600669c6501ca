// KERNEL: global memory blocks, private profile (INI) files, modules and
// instances, temporary file names, raw file input and output, program
// start by command line, and the debugger output.
#pragma once

#include "win/types.h"

namespace win {

// Global memory. Blocks are zero-filled when GMEM_ZEROINIT is given; a
// locked block keeps its address until it is freed. Allocation fails (0)
// when memory is exhausted, or while a test makes it fail.
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT flags, DWORD bytes);
void* GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
HGLOBAL GlobalFree(HGLOBAL mem);  // 0 on success, the handle on failure
DWORD GlobalSize(HGLOBAL mem);

// Private profile files. Sections and keys match without regard to case; a
// missing file, section or key gives the default; blanks around a value are
// removed. A write adds or replaces one line and keeps every other line;
// a null key deletes the section, a null value deletes the key. The file is
// replaced atomically; the parsed file is cached. Results are the number of
// characters copied (without the terminator), cut to size - 1.
int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                            char* buffer, int size, const char* file);
UINT GetPrivateProfileInt(const char* section, const char* key, int default_value,
                          const char* file);
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

// Modules and instances. The program is the module of instance handed to
// WinMain; a shared library asks for an instance of its own when it loads.
int GetModuleFileName(HINSTANCE instance, char* buffer, int size);
HINSTANCE GetProgramInstance();
HINSTANCE RegisterLibraryInstance(const char* module_name);

// Temporary files: made in $TMPDIR (else /tmp), created empty with mode
// 0600, named prefix (at most three characters) + hexadecimal number +
// ".tmp". The full host path goes into buffer (at least 144 bytes); the
// result is the number used, 0 on failure. unique 0 means: find a new
// number and create the file.
UINT GetTempFileName(BYTE drive, const char* prefix, UINT unique, char* buffer);

// Raw file functions. Paths follow the layer's path rules (dosio.h).
constexpr HFILE HFILE_ERROR = -1;
constexpr int OF_READ = 0x0000;
constexpr int OF_WRITE = 0x0001;
constexpr int OF_READWRITE = 0x0002;
constexpr int SEEK_BEGIN = 0;
constexpr int SEEK_CURRENT = 1;
constexpr int SEEK_END_ = 2;

HFILE _lopen(const char* path, int mode);
HFILE _lcreat(const char* path, int attribute);
UINT _lread(HFILE file, void* buffer, UINT count);
UINT _lwrite(HFILE file, const void* buffer, UINT count);
LONG _llseek(HFILE file, LONG offset, int origin);
HFILE _lclose(HFILE file);

// Starts a program from a command line (program path, then arguments split
// as ShellExecute splits them). Results below 32 are errors.
UINT WinExec(const char* command_line, UINT show);

// Debugger output: off unless PLATFORM_DEBUG names a file, or "-" for
// standard error; tests capture it in-process (testing.h).
void OutputDebugString(const char* text);

}  // namespace win
