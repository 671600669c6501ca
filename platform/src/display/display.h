// The display: cell surfaces of windows, and the backend that shows them.
//
// Every window has a surface of character cells (8 x 16 pixels a cell) that
// painting writes into. A backend shows the surfaces or records them; the
// core calls it through this small interface. Two backends exist: headless
// (tests, pipes, services) and terminal (a full-screen character desktop).
// The backend is chosen at first use (display_choice.cpp, see
// terminal_chosen below).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace plat::display {

// One cell: an ANSI character (0 = never painted) and whether the cell has
// been filled with the window's background.
struct Cell {
    unsigned char ch = 0;
    bool filled = false;
};

struct Surface {
    int cols = 0;
    int rows = 0;
    std::vector<Cell> cells;  // rows * cols
};

class Backend {
public:
    virtual ~Backend() = default;
    // Called once when the layer starts (register input descriptors here)
    // and once at exit, also on a fatal signal (restore the terminal).
    virtual void start() = 0;
    virtual void stop() = 0;
    // A window was created, shown, hidden, minimised, restored, retitled,
    // activated or destroyed: the backend redraws what it shows.
    virtual void windows_changed() = 0;
    // A window's surface changed (after EndPaint or a direct paint).
    virtual void surface_changed(win::HWND hwnd) = 0;
    // The caret moved, showed or hid.
    virtual void caret_changed() = 0;
    // Text that a console printed (ANSI).
    virtual void console_text(win::HWND hwnd, std::string_view ansi) = 0;
    // A beep.
    virtual void beep() = 0;
    // The client-area size, in pixels, that a new top-level window gets:
    // 80 x 25 cells, unless the backend shows a screen of another size.
    virtual void default_client_size(int* width, int* height);
    // Shows a plain-text help file in a viewer; headless ignores it.
    virtual void show_help(const std::string& host_path) = 0;
};

// The running backend (never null once the layer has started).
Backend& backend();

// The size, in cells, of a new top-level window's client area when the
// backend has no screen of its own to fill.
constexpr int kDefaultCols = 80;
constexpr int kDefaultRows = 25;

// Whether the terminal backend is the one to make, from PLATFORM_DISPLAY
// (display), TERM (term; either may be null) and whether standard input
// and output are both terminals: only on a terminal, and there unless
// PLATFORM_DISPLAY=headless, or TERM is unset, empty or "dumb" (which
// PLATFORM_DISPLAY=terminal overrides).
bool terminal_chosen(const char* display, const char* term, bool on_terminal);

// Makes the headless backend on standard input and output, and the
// terminal backend on the terminal they are (null when it cannot be made).
std::unique_ptr<Backend> make_headless();
std::unique_ptr<Backend> make_terminal();

// A window's surface, made and resized by the core with the client area.
Surface* surface_of(win::HWND hwnd);

}  // namespace plat::display
