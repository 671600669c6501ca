// DOS-style file and path services of the C runtime, with the layer's path
// rules:
// - both '\' and '/' separate; repeated separators count as one;
// - a leading drive (any letter and a colon) is dropped: "c:\x" is "/x",
//   and "c:x" is x in the current directory (the current directory of
//   every drive is the host's); selecting a drive always succeeds, and the
//   current drive is always 3 (c);
// - a component that does not exist under its exact name resolves to the
//   first entry of its directory, in byte order of the names, that matches
//   without regard to ASCII case; once one matches nothing, it and the
//   rest are taken as given (so a new file gets the name asked for);
// - "." and ".." are kept for the host to resolve, and so is a trailing
//   separator;
// - the current directory is the host's current directory, reported with
//   the host's separators ('/').
// A path or a part of one that does not fit the caller's buffer is refused,
// never cut into a different path.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

// File attributes.
constexpr unsigned A_NORMAL = 0x00;
constexpr unsigned A_RDONLY = 0x01;
constexpr unsigned A_HIDDEN = 0x02;
constexpr unsigned A_SYSTEM = 0x04;
constexpr unsigned A_VOLID = 0x08;
constexpr unsigned A_SUBDIR = 0x10;
constexpr unsigned A_ARCH = 0x20;

// Opens a stream ("r", "w", "a", each with "+"; "x" with "w" for an
// exclusive creation). Without "b" in the mode the stream is in text mode:
// writing turns each LF into CR LF, reading turns CR LF into LF (a lone CR
// stays); positions are those of the file's bytes, so a seek to the end
// gives the file's length. The descriptor is closed on exec. Only regular
// files are opened: the open never waits, and a FIFO, a device, a socket or
// a directory (also through a symbolic link) fails with EINVAL. Null on
// failure (errno set; ENOMEM when the layer had no memory for the stream).
// Only a binary stream for reading alone from a descriptor has a fileno;
// text streams, streams that may write and small files' kept bytes give -1.
std::FILE* dos_fopen(const char* path, const char* mode);

// Deletes a file (never a directory); 0 on success, -1 on failure.
int dos_remove(const char* path);

// Reads a path's attributes: a directory has A_SUBDIR, a regular file is
// plain (A_RDONLY when this process may not write it, A_HIDDEN when its
// name begins with a dot), any other kind of file (fifo, socket, device)
// counts as A_SYSTEM. Symbolic links are followed. Returns 0 on success,
// else non-zero (the errno value: the path does not exist or cannot be
// reached).
unsigned dos_getfileattr(const char* path, unsigned* attributes);

// Splits a path into drive ("c:"), directory (with its trailing
// separator, either kind, as given), name and extension (from the last dot
// of the name, with its dot; "." and ".." are names). Any output may be
// null. Returns 0, or -1 when a part does not fit its size (outputs then
// empty).
int split_path(const char* path, char* drive, std::size_t drive_size, char* dir,
               std::size_t dir_size, char* name, std::size_t name_size, char* ext,
               std::size_t ext_size);

// Current drive (1 = a) and directory.
int dos_getdrive();
int dos_chdrive(int drive);  // always 0
// The host's current directory, with '/'; null when it does not fit (a
// null buffer gets one allocated with malloc, of at least size bytes).
char* dos_getcwd(char* buffer, int size);
char* dos_getdcwd(int drive, char* buffer, int size);  // the same for every drive
int dos_chdir(const char* path);  // 0 or -1

// Paths that a program's clients choose can be confined to one directory
// (the server's data directory): dos_confine names it (a DOS-style path)
// and tells whether symbolic links may lead out of it; 0, or -1 when it
// cannot be opened (every confined call fails then). also_named, when
// given, is another path of the same directory (the one the user wrote,
// which may run through a symbolic link): an absolute link inside may name
// the directory by its real path, by dir or by also_named.
int dos_confine(const char* dir, int follow_links, const char* also_named = nullptr);

// dos_fopen and dos_getfileattr for a path that must stay inside the
// confinement directory: a relative path is taken from that directory, an
// absolute one must begin with its path, a ".." may not climb out by the
// names before it, names match without regard to case as above but only
// directories inside are ever listed, and the host resolves the path
// beneath the directory, so that a symbolic link that leads out fails as
// well unless links were allowed. A path that leads outside fails with
// EACCES, refused by its name where it can be, before any file-system call
// on the outside.
std::FILE* dos_fopen_inside(const char* path, const char* mode);
unsigned dos_getfileattr_inside(const char* path, unsigned* attributes);

// dos_fopen_inside for a file that is read once and not soon again (a
// search's documents): a small file whose bytes the layer holds is read
// from them, and one it does not hold is read as always but not kept, so
// that reading many such files never pushes out the menus and tables that
// every request reads.
std::FILE* dos_fopen_inside_once(const char* path, const char* mode);

// A file or folder that a made text is made from (dos_fopen_made): a
// DOS-style path, found as dos_fopen finds it, or (inside 1) as
// dos_fopen_inside and dos_list_inside find it.
struct made_source {
    const char* path;
    int inside;
};

// Opens for reading a text that the program makes from files and folders
// (a filled-in menu, a folder's listing): the copy that the layer keeps
// under `key` (the maker's name for whatever else went into the text) while
// every source it was made from is in exactly the state it was in then
// (device, inode, size, modification and status-change time), else a new
// one: make(context, out) writes it to out and returns how many of the
// sources, from the first, it was made from (the rest it did not read), or
// -1 when it cannot be made (the call then fails with the errno that make
// left). A new text is kept with the small files' bytes, within their
// bounds, when it is no larger than they may be and each source it was
// made from has stood unchanged as long as a kept file must (a second); a
// folder counts only when its entries are kept as well and none of them is
// a symbolic link (a listing looks up where links lead each time). A text
// larger than that goes to an unnamed temporary file and is read from its
// descriptor. The stream gives the text's bytes as they are (as "rb");
// null on failure, errno set.
std::FILE* dos_fopen_made(const char* key, const made_source* sources, int count,
                          int (*make)(void* context, std::FILE* out), void* context);

// Lists a directory that must stay inside the confinement directory, as
// dos_fopen_inside would find it: each entry but "." and ".." once, in
// byte order of the names, with A_SUBDIR for a folder, A_NORMAL for a plain
// file and A_SYSTEM for any other kind; a symbolic link counts by what it
// names, and one that leads out (unless links were allowed) or names
// nothing is left out. 0, or -1 when the directory cannot be opened.
int dos_list_inside(const char* path, void (*each)(void* context, const char* name, unsigned attributes),
                    void* context);

// 1 when a path inside the confinement directory (found as
// dos_fopen_inside finds it) names a plain file that this process may
// execute, else 0.
int dos_is_program_inside(const char* path);

// One look at a path: what the check, the open and the removal that
// follow it need, found once, so that none of them resolves the path
// again. dos_look takes a path as dos_fopen does, dos_look_inside one that
// must stay inside the confinement directory as dos_fopen_inside does.
// error is 0 when the path names an entry (for a symbolic link, when what
// it names exists), else the errno of the failed lookup; attributes are
// then those that dos_getfileattr (or dos_getfileattr_inside) gives. The
// other members are the layer's own: where the entry is (a host path, or
// for a look inside the path below the confinement directory, names as
// found), and what the lookups found. A look stands for the path as the
// layer's lookups do: for the loop's pass it was made in.
struct DosLook {
    int error = ENOENT;
    unsigned attributes = 0;

    bool inside = false;
    bool found = false;      // entry holds the lstat of the host path
    std::string where;
    struct stat entry {};    // the host path's lstat (when found)
    struct stat status {};   // what the path names (when error is 0)
};

// Fill *look; each gives look->error.
int dos_look(const char* path, DosLook* look);
int dos_look_inside(const char* path, DosLook* look);

// While one lives, what the layer looks up is not kept beyond the loop's
// pass: for paths looked at once and not soon again (a search's documents
// and their selectors), so that looking at many such paths never pushes
// out what every request looks up.
class DosLookingOnce {
public:
    DosLookingOnce();
    ~DosLookingOnce();
    DosLookingOnce(const DosLookingOnce&) = delete;
    DosLookingOnce& operator=(const DosLookingOnce&) = delete;

private:
    bool was_;
};

// 0 when a look found a plain file (no directory, volume label or system
// file), -1 when it found another kind, -2 when it found nothing.
int dos_look_is_plain(const DosLook& look);

// dos_fopen (or dos_fopen_inside) of what a look found, without looking
// again: a mode for reading alone fails with the look's error when it
// found nothing; one that may create opens where the look ended.
// dos_fopen_look_once is dos_fopen_inside_once's form of it.
std::FILE* dos_fopen_look(const DosLook& look, const char* mode);
std::FILE* dos_fopen_look_once(const DosLook& look, const char* mode);

// Deletes the file a look found (never a directory): 0, or -1 with errno.
// A look inside removes it beneath the confinement directory.
int dos_remove_look(const DosLook& look);

// Deletes a path when it names a plain file, looked at once: 0 when it
// did, -1 when it did not (nothing there, another kind, or the removal
// failed).
int dos_remove_plain(const char* path);

// The host path that a DOS-style path names under the rules above (for the
// platform's own users that must hand a path to the host). Returns 0, or
// -1 when the result does not fit.
int host_path(const char* path, char* buffer, std::size_t size);

}  // namespace win
#pragma GCC visibility pop
