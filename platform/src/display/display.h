// The display: cell surfaces of windows, and the backend that shows them.
//
// Every window has a surface of character cells (8 x 16 pixels a cell) that
// painting writes into. A backend shows the surfaces or records them; the
// core calls it through this small interface. Two backends exist: headless
// (tests, pipes, services) and terminal (a full-screen character desktop).
// The backend is chosen at start: terminal when standard input and output
// are terminals, else headless; PLATFORM_DISPLAY=terminal|headless overrides.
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
    // The client-area size, in pixels, that a new top-level window gets.
    virtual void default_client_size(int* width, int* height) = 0;
    // Shows a plain-text help file in a viewer; headless ignores it.
    virtual void show_help(const std::string& host_path) = 0;
};

// The running backend (never null once the layer has started).
Backend& backend();

// Makes the named backend ("headless" or "terminal"); null for an unknown name.
std::unique_ptr<Backend> make_headless();
std::unique_ptr<Backend> make_terminal();

// A window's surface, made and resized by the core with the client area.
Surface* surface_of(win::HWND hwnd);

}  // namespace plat::display
