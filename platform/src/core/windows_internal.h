// The window table as the rest of the layer sees it.
//
// The display, the GDI unit (painting into cell surfaces, carets) and the
// terminal desktop read windows through this header. It is the core's own
// record, handed out by pointer: read any field; write only the fields that
// say so below (the invalid state, which BeginPaint and EndPaint clear, and
// the surface's cells, which painting fills). Everything else changes only
// through the public calls (ShowWindow, SetWindowText, SetFocus, ...), so
// that the messages and notifications that go with a change are not lost.
//
// A pointer from find() is good until the next call that can destroy a
// window or dispatch a message; look the window up again after one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "display/display.h"
#include "win/types.h"
#include "win/user.h"

namespace plat::windows {

// One item of a window's system menu, in menu order.
struct MenuItem {
    win::UINT id = 0;     // the command that WM_SYSCOMMAND carries in wParam
    win::UINT flags = 0;  // MF_STRING, MF_SEPARATOR, MF_GRAYED as appended
    std::string text;     // with its "&" mnemonic marker, as given
};

struct Window {
    win::HWND hwnd = 0;

    // Class (copied from the class at creation).
    std::string class_name;
    win::UINT class_style = 0;
    win::HBRUSH class_background = 0;  // 0: no erase
    win::WNDPROC proc = nullptr;

    // Window.
    std::string title;
    win::DWORD style = 0;
    win::HWND parent = 0;  // 0 for a top-level window
    bool visible = false;
    bool iconic = false;

    // Client area in pixels, and its cells (cols = width / 8, rows = height / 16).
    int client_width = 0;
    int client_height = 0;
    display::Surface surface;

    // Invalid state. InvalidateRect sets it; BeginPaint reads it and clears
    // all three (GDI may write these fields); ValidateRect clears it too.
    // `invalid` is the union of the invalidated rectangles, in client pixels.
    bool needs_paint = false;
    bool erase_pending = false;
    win::RECT invalid{0, 0, 0, 0};

    // The system menu: empty until GetSystemMenu first makes it; then the
    // standard items followed by what the program appended.
    win::HMENU system_menu = 0;
    std::vector<MenuItem> menu_items;

    // The core's own: window extra values (one pointer-sized slot per 4
    // bytes of cbWndExtra), children in creation order, and whether the
    // window is being destroyed (WM_DESTROY sent, not yet gone).
    std::vector<win::LONG_PTR> extra;
    std::vector<win::HWND> children;
    bool dying = false;
    win::HINSTANCE instance = 0;
    int extra_bytes = 0;  // cbWndExtra as the class gave it
};

// The record of a live window; null for 0, a dead handle, or one never made.
Window* find(win::HWND hwnd);

// The top-level windows (parent 0), front first: the order that
// BringWindowToTop and activation keep.
std::vector<win::HWND> top_level_windows();

// The active top-level window (the one last activated), 0 when none.
win::HWND active_window();

// Keyboard input contract. The display posts WM_KEYDOWN for every key and
// WM_CHAR for every printable character it reads (codes 32 and up). For the
// keys Enter, Backspace, Tab and Escape it posts only the WM_KEYDOWN, with
// KEYDOWN_UNTRANSLATED set in lParam; TranslateMessage then posts WM_CHAR
// 13, 8, 9 or 27 for it. A key-down without the flag never makes a WM_CHAR.
// So Enter arrives as WM_KEYDOWN VK_RETURN (then WM_CHAR 13), Backspace as
// WM_CHAR 8, and printable characters as WM_CHAR.
constexpr win::LPARAM KEYDOWN_UNTRANSLATED = win::LPARAM{1} << 25;

// Puts an input message (WM_KEYDOWN, WM_CHAR, WM_RBUTTONDOWN, WM_SYSCOMMAND
// from a menu choice, ...) at the end of the queue for hwnd, as the display
// would deliver it. Returns false when hwnd is no window.
bool post_input(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam);

// Sets a window's client size in pixels, resizes its surface, invalidates
// it and sends WM_SIZE (the display calls this when the terminal resizes).
void set_client_size(win::HWND hwnd, int width, int height);

// Registers a function called with each window's handle just before its
// record goes away (after its WM_DESTROY). Units that keep per-window state
// (the caret, socket notifications) drop theirs there.
void on_destroy(std::function<void(win::HWND)> listener);

}  // namespace plat::windows
