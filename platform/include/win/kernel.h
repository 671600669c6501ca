// KERNEL: global memory blocks, private profile (INI) files, modules and
// instances, temporary file names, raw file input and output, program
// start by command line, and the debugger output.
#pragma once

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

// Global memory. A handle indexes the layer's table of blocks (65535 at
// most). Every block is zero-filled (GMEM_ZEROINIT or not) and never moves:
// a locked block keeps its address until it is freed. GMEM_MOVEABLE,
// GMEM_FIXED and GMEM_DDESHARE are accepted and behave alike. Allocation
// fails (0) when memory is exhausted, when the table is full, or while a
// test makes it fail (testing.h). GlobalUnlock tells whether the block is
// still locked; GlobalFree frees a block locked or not.
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT flags, DWORD bytes);
void* GlobalLock(HGLOBAL mem);    // null for a handle that names no block
BOOL GlobalUnlock(HGLOBAL mem);   // TRUE while locks remain
HGLOBAL GlobalFree(HGLOBAL mem);  // 0 on success, the handle on failure
DWORD GlobalSize(HGLOBAL mem);    // the size asked for; 0 for no block

// Private profile files. Sections and keys match without regard to case; a
// missing file, section or key gives the default (null reads as empty);
// blanks around a value are removed. A write adds or replaces one line and
// keeps every other line: a new key goes after the last key of its section,
// a new section at the end of the file. A null key deletes the section
// (every section of that name, up to the next section), a null value the
// key. The file is replaced atomically (temporary file beside it, flushed,
// renamed) and keeps its mode and line ends; a new file gets CR LF. A write
// that changes nothing does not touch the file; a failed write (a full
// disk, say) leaves the old file and returns FALSE. Names and values that
// would not read back as written (a line break anywhere, ']' in a section,
// '=' in a key, a key beginning with '[', ';' or '#') are refused with
// FALSE. The parsed file is cached and read again when its size, its
// modification time or its identity changes. Results are the number of
// characters copied (without the terminator), cut to size - 1. With a null
// key (or a null section) the result lists the section's keys (or the
// sections), each ended by a NUL, with one more NUL at the end; a list that
// does not fit is cut and ends in two NULs, and the result is size - 2.
// The file's path follows the path rules of dosio.h; a name without a
// directory is in the current directory.
int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                            char* buffer, int size, const char* file);
// The value's leading decimal digits; a value that is no number, or a
// negative one, gives 0; one too large gives the largest UINT.
UINT GetPrivateProfileInt(const char* section, const char* key, int default_value,
                          const char* file);
// WritePrivateProfileString(null, null, null, file) drops the cached copies.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

// Modules and instances. The program is the module of instance handed to
// WinMain; a shared library asks for an instance of its own when it loads
// (one per module name: a second call gives the same handle). Instance
// handles are 32 or more. GetModuleFileName gives the full host path of the
// module's file (0 also stands for the program). Unlike the old call, which
// cut the path to the buffer, a path that does not fit gives 0 and an empty
// buffer, so that a cut path never names another file.
int GetModuleFileName(HINSTANCE instance, char* buffer, int size);
HINSTANCE GetProgramInstance();
HINSTANCE RegisterLibraryInstance(const char* module_name);

// Temporary files: made in $TMPDIR (else /tmp), named prefix (at most
// three characters; one with a separator is refused) + a hexadecimal
// number of one to four lower-case digits + ".tmp". The full host path
// goes into buffer, which must hold 144 bytes: a path that would not fit
// gives 0 and makes nothing. unique 0 means: find an unused number (from
// one mixed from the process id and a call counter, skipping names that
// exist), create the file empty, exclusively and with mode 0600, and return
// the number (0 when no number is left or the file cannot be made). A
// non-zero unique only makes the name (from its low 16 bits) and is
// returned. The drive is ignored.
UINT GetTempFileName(BYTE drive, const char* prefix, UINT unique, char* buffer);

// The name that GetTempFileName(drive, prefix, 0, buffer) would give next,
// taken from the same run of numbers but without making the file or
// looking whether one exists: for an answer held in memory, which the
// reports name as they name a temporary file. Returns the number, or 0 (buffer
// empty) when no name can be made.
UINT GetTempFileNameOnly(BYTE drive, const char* prefix, char* buffer);

// Raw file functions. Paths follow the layer's path rules (dosio.h); the
// HFILE is the host descriptor (closed on exec). The other calls accept
// only handles that _lopen or _lcreat gave and that are still open, so a
// stray handle never reaches a descriptor of another unit. _lopen opens an
// existing file (OF_READ, OF_WRITE, OF_READWRITE; sharing bits ignored);
// _lcreat makes or empties one (attribute 1: read-only once closed). Both
// open regular files only, without waiting (a FIFO, a device, a socket or
// a directory gives HFILE_ERROR with errno EINVAL); on failure errno says
// why (EMFILE: no descriptor left, ENOMEM: no memory).
// _lread and _lwrite move as many bytes as they can (HFILE_ERROR as UINT on
// failure); _lwrite of 0 bytes cuts the file at the current position.
// _llseek gives the new position, HFILE_ERROR also for one beyond 2 GB.
// _lclose gives 0.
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

// Debugger output: off unless PLATFORM_DEBUG names a file (appended to),
// or "-" for standard error; tests capture it in-process (testing.h). Codes
// below 32 other than tab and line feed, DEL and 0x80 to 0x9F go out
// escaped (\r, \xNN), so that no text can act on a terminal. One plain
// write per call; errors are ignored.
void OutputDebugString(const char* text);

// ---- Added for the server's traces; not part of the old interface.
// True while debugger output goes anywhere (PLATFORM_DEBUG names an output
// that could be opened, or a test captures it), so that a caller can skip
// formatting text that nobody would read.
bool IsDebuggerPresent();

}  // namespace win
#pragma GCC visibility pop
