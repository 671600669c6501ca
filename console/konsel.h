// konsel: scrolling text console windows with an editable input line.
//
// The library module KONSEL exports these functions under the names in the
// labels (its export table); programs bind them by those names when they
// load. Windows are 16-bit handles of the platform layer.
#pragma once

#include "win/types.h"
#include "win/user.h"

// The export table (the library is otherwise built with hidden visibility).
#pragma GCC visibility push(default)
extern "C" {

int WEP(int system_exit) __asm__("WEP");
int is_tty_of(win::HWND win, char* result, const char* extra, int argc, char** argv) __asm__("IS_TTY_OF");
int TTYlines(win::HWND win, win::HWND tty) __asm__("_TTYLINES");
int TTYprompt(win::HWND win, win::HWND tty, const char* prompt) __asm__("_TTYPROMPT");
int xgets(char* line, int size, win::HWND tty) __asm__("_XGETS");
int TTYprint(win::HWND win, win::HWND tty, char* text) __asm__("_TTYPRINT");
int xclose(win::HWND tty) __asm__("_XCLOSE");
win::HWND xopen(win::HWND win, const char* title) __asm__("_XOPEN");
int TTYpipe(win::HWND win, win::HWND tty, char* text) __asm__("_TTYPIPE");
int TTYgets(win::HWND win, win::HWND tty, char* line) __asm__("_TTYGETS");
int xprintf(win::HWND tty, const char* format, ...) __asm__("_XPRINTF")
    __attribute__((format(printf, 2, 3)));
win::HWND openTTY(win::HWND win, const char* title, const char* prompt, int flags) __asm__("_OPENTTY");
int TTYchars(win::HWND win, win::HWND tty) __asm__("_TTYCHARS");
int TTYstr2input(win::HWND win, win::HWND tty, char* text) __asm__("_TTYSTR2INPUT");
int closeTTY(win::HWND win, win::HWND tty) __asm__("_CLOSETTY");

}  // extern "C"
#pragma GCC visibility pop

// The console's private message: wParam is the new parent window, lParam 0.
constexpr win::UINT WM_TTY_SETPARENT = win::WM_USER + 42;

// The names of the registered messages a console sends its parent
// (RegisterWindowMessage gives their numbers).
constexpr const char* TTY_INPUT_MESSAGE = "TTY_INPUT";
constexpr const char* TTY_DESTROYED_MESSAGE = "TTY_DESTROYED";
constexpr const char* TTY_CLICKED_MESSAGE = "TTY_CLICKED";
constexpr const char* TTY_KEY_MESSAGE = "TTY_KEY";
