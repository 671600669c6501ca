// konsel, unit 4: the x family, for programs written like text-mode
// programs (xopen, xprintf, xgets, xclose), and process_message, which
// lets the caller's messages be handled while they run.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tty_data.h"
#include "win/user.h"

namespace konsel {

// Handles at most one pending message of the program, without waiting.
// A quit message taken here is dispatched like any other, and is so lost
// to the program's own loop.
int process_message() {
    win::MSG msg{};
    if (!win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE)) return 0;
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
    return 0;
}

}  // namespace konsel

// Opens a console read with xgets; its parent (0 allowed) only receives
// notifications. The prompt is the default "> ".
win::HWND xopen(win::HWND win, const char* title) {
    win::HWND tty = konsel::create_window(win, title, 0);
    if (tty == 0) return 0;
    if (konsel::tty_data* x = konsel::record_of(tty)) x->mode = 1;
    return tty;
}

// Closes a console that has no parent, without a notification; one with a
// parent stays open. -1 when tty is no console.
int xclose(win::HWND tty) {
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    if (x->parent == 0) {
        x->tty_expired = 0;
        win::SendMessage(tty, win::WM_CLOSE, 0, 0);
    }
    return 0;
}

// Waits, handling the program's messages, until the user enters a line in
// the console, then copies at most size - 2 of its characters into line,
// without trailing blanks and control characters, and returns 1. Returns 0
// with the failure line when tty is no console or is closed during the wait.
// A size below 2 gives the empty line (when size is at least 1; a buffer of
// no size is not written), as a size of 2 does; the wait is the same.
int xgets(char* line, int size, win::HWND tty) {
    // What fits the caller's buffer of the failure line and the line.
    auto put = [line, size](const char* text, int limit) {
        if (line == nullptr || size < 1) return;
        if (limit > size - 1) limit = size - 1;
        if (limit < 0) limit = 0;
        konsel::copy_cut(line, text, limit);
    };
    put(konsel::kFailureLine, 1);
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return 0;
    x->sync.ready = 0;
    x->sync.enabled = 1;
    konsel::append_to_input(x, "");
    // The window test comes first in every pass: once the window is
    // destroyed its record is freed and must not be read again.
    // Between passes the wait sleeps until the next message instead of
    // polling again at once, so that a program waiting for its user does not
    // keep a processor busy; every message is still handled one a pass.
    for (;;) {
        x = konsel::record_of(tty);
        if (x == nullptr || x->sync.ready != 0) break;
        konsel::process_message();
        x = konsel::record_of(tty);
        if (x == nullptr || x->sync.ready != 0) break;
        win::WaitMessage();
    }
    if (x == nullptr) return 0;
    put(x->input_line, size - 2);
    if (line != nullptr && size >= 1) konsel::noctrl(line);
    return 1;
}

// Formats like vsnprintf into a 2048-character buffer (longer output is
// cut at 2047 characters), prints it like TTYprint, and lets two pending
// messages of the program be handled; -1 when tty is no console (nothing is
// printed, but the two messages are handled all the same).
int xprintf(win::HWND tty, const char* format, ...) {
    int result = -1;
    if (konsel::tty_data* x = konsel::record_of(tty)) {
        char buffer[konsel::kXprintfBuffer];
        buffer[0] = '\0';
        if (format != nullptr) {
            va_list args;
            va_start(args, format);
            std::vsnprintf(buffer, sizeof buffer, format, args);
            va_end(args);
        }
        konsel::print_text(x, buffer, 0);
        result = 0;
    }
    konsel::process_message();
    konsel::process_message();
    return result;
}
