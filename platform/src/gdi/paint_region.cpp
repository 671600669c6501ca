// Invalid regions. A window's invalid region is kept as one rectangle, the
// union of everything invalidated since it was last painted; while it is
// not empty the queue makes WM_PAINT for the window when it holds nothing
// else. The erase flag is remembered until BeginPaint takes it.
#include <algorithm>

#include "core/core_internal.h"
#include "core/windows_internal.h"
#include "win/gdi.h"
#include "win/user.h"

namespace {

// Whether a rectangle holds no pixel.
bool empty(const win::RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Clips a rectangle to a window's client area.
win::RECT clip(const win::RECT& r, const plat::windows::Window& w) {
    return win::RECT{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, w.client_width),
                     std::min(r.bottom, w.client_height)};
}

// Clears a window's invalid state.
void clear(plat::windows::Window& w) {
    w.needs_paint = false;
    w.erase_pending = false;
    w.invalid = win::RECT{0, 0, 0, 0};
}

}  // namespace

namespace win {

// Adds a rectangle (null: the whole client area) to a window's invalid
// region; erase asks for the background to be filled when it is painted.
void InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr) return;
    RECT all{0, 0, w->client_width, w->client_height};
    RECT r = clip(rect != nullptr ? *rect : all, *w);
    if (empty(r)) return;
    if (w->needs_paint && !empty(w->invalid)) {
        r = RECT{std::min(r.left, w->invalid.left), std::min(r.top, w->invalid.top),
                 std::max(r.right, w->invalid.right), std::max(r.bottom, w->invalid.bottom)};
    }
    w->invalid = r;
    w->needs_paint = true;
    if (erase) w->erase_pending = true;
}

// Removes a rectangle (null: everything) from a window's invalid region. As
// the region is one rectangle, a part is removed only where what is left is
// again a rectangle (a band across its full width or height).
void ValidateRect(HWND hwnd, const RECT* rect) {
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr) return;
    if (rect == nullptr) {
        clear(*w);
        return;
    }
    if (!w->needs_paint) return;
    RECT& inv = w->invalid;
    const RECT& v = *rect;
    bool covers_x = v.left <= inv.left && v.right >= inv.right;
    bool covers_y = v.top <= inv.top && v.bottom >= inv.bottom;
    if (covers_x && covers_y) {
        clear(*w);
        return;
    }
    if (covers_x) {
        if (v.top <= inv.top && v.bottom > inv.top) inv.top = v.bottom;
        else if (v.bottom >= inv.bottom && v.top < inv.bottom) inv.bottom = v.top;
    } else if (covers_y) {
        if (v.left <= inv.left && v.right > inv.left) inv.left = v.right;
        else if (v.right >= inv.right && v.left < inv.right) inv.right = v.left;
    }
    if (empty(inv)) clear(*w);
}

// Paints a window now (WM_PAINT sent, not queued) when it is shown and invalid.
void UpdateWindow(HWND hwnd) {
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr || !w->needs_paint || !plat::windows::is_showing(hwnd)) return;
    SendMessage(hwnd, WM_PAINT, 0, 0);
}

}  // namespace win
