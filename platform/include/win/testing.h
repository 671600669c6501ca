// Test hooks of the platform layer: the clock, failing memory, beeps, the
// debugger output and the display's cell surfaces. Nothing in a program
// calls these; tests do. The library holds them only when it was built
// with the CMake option VARDELN_TEST_HOOKS (on in builds with tests or fuzz
// targets), so a shipped library has none.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win::testing {

// The layer's clock drives timers and the tick count. advance_clock moves it
// forward at once (timers fall due accordingly); set_tick_shift only adds an
// offset to what GetTickCount returns (to test its wrap). The environment
// variable PLATFORM_CLOCK_RATE (a whole factor) makes the clock run that many
// times faster for a whole process, for end-to-end tests of time-outs.
// hold_clock(true) stops the clock where it stands, so that only
// advance_clock moves it (two timers set one after the other are then due
// at the same time, a value can be put exactly at a limit);
// hold_clock(false) lets it run on from there.
void advance_clock(DWORD ms);
void set_tick_shift(DWORD offset);
void hold_clock(bool on);

// Makes the next `count` GlobalAlloc calls fail (after `skip` that succeed).
void fail_global_alloc(int count, int skip = 0);

// Makes the next `count` file opens of dos_fopen, _lopen and _lcreat fail
// with the errno value `error` (after `skip` that succeed), as a host out
// of descriptors (EMFILE) or memory (ENOMEM) would.
void fail_file_open(int count, int error, int skip = 0);

// Keeps small files and the texts made from them at once (on), as the
// environment's PLATFORM_FILE_SETTLE=0 does, instead of only once a file has
// stood unchanged for a second; off gives the settle time back. For tests
// of kept copies whose changes all show in a file's size or inode.
void keep_files_at_once(bool on);

// Number of MessageBeep calls so far.
int beep_count();

// Starts capturing OutputDebugString text in-process (it then reaches the
// capture as well as PLATFORM_DEBUG's target); returns what was captured
// since the last call and clears it. The capture holds the texts as they
// were passed, without the escaping that the output applies; turning the
// capture off drops what it held.
void capture_debug_output(bool on);
std::string take_debug_output();

// The cell surface of a window: one string per cell row of its client area,
// in the ANSI character set, as last painted.
std::vector<std::string> surface_rows(HWND hwnd);

// Sets a window's client-area size in pixels, as the display would on a
// resize (WM_SIZE follows).
void set_client_size(HWND hwnd, int width, int height);

// Caret state: its owner (0 when none), position and whether it shows.
struct CaretState {
    HWND owner;
    POINT pos;
    int width;
    int height;
    bool visible;
};
CaretState caret_state();

// Number of windows that exist, and of timers set: tests check that they
// leave none behind.
int window_count();
int timer_count();

// Text that the headless display wrote for consoles since the last call
// (UTF-8, as it went to standard output), when capturing is on.
void capture_display_output(bool on);
std::string take_display_output();

// --- Sockets (the sockets unit) ---
// Number of closed sockets whose descriptor still lingers in the background
// (waiting for the peer's close, at most 10 s of the layer's clock); asking
// first closes those whose time has come.
int lingering_socket_count();

// Makes the next `count` calls of recv fail as the host's recv would with
// the errno value `host_errno` (EINTR, EAGAIN, ECONNRESET, ...), leaving
// the socket's bytes where they are.
void fail_recv(int count, int host_errno);

// While on, socket(AF_INET6, ...) fails with WSAEAFNOSUPPORT, as on a host
// without IPv6.
void refuse_ipv6(bool on);

// Makes the next `count` calls of WSAAsyncSelect that select events fail
// (after `skip` that succeed) with WSAENOBUFS, the socket then watched for
// nothing, as when the host's epoll_ctl fails with ENOMEM or ENOSPC.
void fail_watch_change(int count, int skip = 0);

// Ends the event loop's pass as a wait does: what the file services learned
// of the host's files in it (their status, a profile file compared once a
// pass) is looked at anew, as it is in a program's next pass. A test that
// changes a file behind the layer's back, as an operator would between two
// requests, calls this before it asks again.
void end_pass();

}  // namespace win::testing
#pragma GCC visibility pop
