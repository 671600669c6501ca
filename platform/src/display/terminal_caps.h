// The terminal desktop's capabilities: every escape sequence it writes, in
// one table. The table of a terminal is filled from its terminfo entry (the
// TERM variable names it); what the entry lacks, and everything for a
// terminal without an entry, keeps the built-in sequences, which are
// xterm's (and understood by every terminal emulator in use). The mouse
// modes have no terminfo capability, and the key decoder reads xterm's SGR
// mouse reports only, so those two sequences are always xterm's.
//
// A capability from terminfo is taken only in a form the desktop can use:
// a cursor move that takes decimal row and column (1-based, row first),
// and styles whose attribute and colour capabilities are plain SGR
// sequences ("ESC [ n m"), which are joined into one SGR per style after a
// reset; a style that needs 16 colours keeps the built-in sequence on a
// terminal with fewer.
#pragma once

#include <array>
#include <string>

#include "display/terminal_style.h"

namespace plat::terminal {

struct Capabilities {
    std::string alt_screen_on;   // smcup: the alternate screen
    std::string alt_screen_off;  // rmcup
    std::string wrap_off;        // rmam: the last cell never scrolls
    std::string wrap_on;         // smam
    std::string cursor_hide;     // civis
    std::string cursor_show;     // cnorm
    std::string clear_all;       // clear: home and clear the screen
    // cup: head, row (1-based), middle, column (1-based), tail.
    std::string move_head;
    std::string move_middle;
    std::string move_tail;
    std::string attributes_off;  // sgr0
    std::string ring;            // bel
    std::string mouse_on;        // clicks reported in SGR form
    std::string mouse_off;
    std::string cancel;          // CAN: ends a sequence cut short
    std::array<std::string, kStyleCount> styles;  // one SGR a style

    // The built-in table.
    static const Capabilities& fallback();
    // The table of a terminal type; *found (when given) says whether
    // terminfo has an entry for it. Null or empty: the built-in table.
    static Capabilities for_terminal(const char* term, bool* found = nullptr);

    // The sequence that moves the cursor to a 0-based cell.
    std::string move(int row, int col) const;
    // What taking the terminal writes: the alternate screen, auto-wrap
    // off, the cursor hidden, mouse reports on.
    std::string enter() const;
    // What giving it back writes: a cut sequence cancelled, attributes
    // off, mouse reports off, auto-wrap on, the cursor shown, the normal
    // screen.
    std::string restore() const;
    // The SGR of a style.
    const std::string& style(Style s) const { return styles[static_cast<std::size_t>(s)]; }

    bool operator==(const Capabilities&) const = default;
};

}  // namespace plat::terminal
