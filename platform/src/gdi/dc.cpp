// Device contexts: GetDC/ReleaseDC, BeginPaint/EndPaint, and drawing into a
// window's cell surface (TextOut, FillRect), with the objects and the
// background mode a context holds.
//
// Pixels map to cells by x / 8 and y / 16 (rounded down, also for negative
// coordinates). A character drawn at x lands in cell x / 8 and each next one
// in the cell after it; a rectangle fills every cell it touches. Drawing is
// clipped to the surface, and a context from BeginPaint is clipped to the
// cells of the area being painted as well.
//
// A context names its window by handle and looks the window up for every
// call, so a context whose window died only draws nothing.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "display/display.h"
#include "gdi/gdi_internal.h"
#include "core/windows_internal.h"
#include "win/gdi.h"
#include "win/testing.h"
#include "win/user.h"

namespace plat::gdi {

namespace {

// A clip box in cells: columns [left, right), rows [top, bottom).
struct CellBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct Context {
    win::HWND hwnd = 0;  // 0 for the screen, which has no cells
    bool paint = false;  // made by BeginPaint
    CellBox clip;        // for a paint context: the cells being painted
    win::HGDIOBJ font = 0;
    win::HGDIOBJ brush = 0;
    win::HGDIOBJ pen = 0;
    int bk_mode = win::OPAQUE;
    bool drew = false;  // something was drawn since the context was made
    std::uint64_t caret_token = 0;
};

struct Table {
    std::map<win::HDC, Context> contexts;
    win::HDC last = 0;
};

// The context table (never destroyed, like the object table).
Table& table() {
    static Table* t = new Table;
    return *t;
}

// x / d rounded toward minus infinity.
long long floor_div(long long x, long long d) { return x >= 0 ? x / d : -((-x + d - 1) / d); }

// x / d rounded toward plus infinity.
long long ceil_div(long long x, long long d) { return -floor_div(-x, d); }

// Makes a context for a window with the default objects selected.
win::HDC make_context(win::HWND hwnd, bool paint) {
    Table& t = table();
    for (int tries = 0; tries < 0xFFFF; ++tries) {
        t.last = static_cast<win::HDC>(t.last + 1);
        if (t.last == 0 || t.contexts.count(t.last) != 0) continue;
        Context c;
        c.hwnd = hwnd;
        c.paint = paint;
        c.font = win::GetStockObject(win::SYSTEM_FONT);
        c.brush = win::GetStockObject(win::WHITE_BRUSH);
        c.pen = win::GetStockObject(win::BLACK_PEN);
        t.contexts.emplace(t.last, c);
        return t.last;
    }
    return 0;
}

// The context of a handle; null for none.
Context* find_context(win::HDC dc) {
    auto& contexts = table().contexts;
    auto it = contexts.find(dc);
    return it != contexts.end() ? &it->second : nullptr;
}

// The surface a context draws into and the box of cells it may touch;
// null when the context has no window (the screen) or its window died.
display::Surface* target(const Context& c, CellBox* box) {
    if (c.hwnd == 0) return nullptr;
    windows::Window* w = windows::find(c.hwnd);
    if (w == nullptr) return nullptr;
    display::Surface& s = w->surface;
    *box = CellBox{0, 0, s.cols, s.rows};
    if (c.paint) {
        box->left = std::max(box->left, c.clip.left);
        box->top = std::max(box->top, c.clip.top);
        box->right = std::min(box->right, c.clip.right);
        box->bottom = std::min(box->bottom, c.clip.bottom);
    }
    return &s;
}

// The cells that a pixel rectangle touches.
CellBox cells_of(const win::RECT& r) {
    CellBox b;
    b.left = static_cast<int>(std::clamp<long long>(floor_div(r.left, win::CELL_WIDTH), -1, 0x7FFF));
    b.top = static_cast<int>(std::clamp<long long>(floor_div(r.top, win::CELL_HEIGHT), -1, 0x7FFF));
    b.right = static_cast<int>(std::clamp<long long>(ceil_div(r.right, win::CELL_WIDTH), -1, 0x7FFF));
    b.bottom = static_cast<int>(std::clamp<long long>(ceil_div(r.bottom, win::CELL_HEIGHT), -1, 0x7FFF));
    return b;
}

// Fills the cells of a box (within a limit box) with the background.
void fill_cells(display::Surface& s, const CellBox& cells, const CellBox& limit) {
    int left = std::max(cells.left, limit.left);
    int right = std::min(cells.right, limit.right);
    int top = std::max(cells.top, limit.top);
    int bottom = std::min(cells.bottom, limit.bottom);
    for (int r = top; r < bottom; ++r)
        for (int c = left; c < right; ++c) {
            display::Cell& cell = s.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(s.cols) +
                                          static_cast<std::size_t>(c)];
            cell.ch = ' ';
            cell.filled = true;
        }
}

}  // namespace

}  // namespace plat::gdi

namespace win {

using plat::gdi::Context;

// Gives a context for drawing into a window's client area (0: the screen,
// which has no cells and takes drawing without effect); 0 for a dead window.
HDC GetDC(HWND hwnd) {
    if (hwnd != 0 && plat::windows::find(hwnd) == nullptr) return 0;
    return plat::gdi::make_context(hwnd, false);
}

// Gives back a context from GetDC; when something was drawn, the display
// learns that the window's surface changed. Returns 1, or 0 for a context
// that is not the window's or came from BeginPaint.
int ReleaseDC(HWND hwnd, HDC dc) {
    Context* c = plat::gdi::find_context(dc);
    if (c == nullptr || c->paint || c->hwnd != hwnd) return 0;
    bool drew = c->drew;
    plat::gdi::table().contexts.erase(dc);
    if (drew && hwnd != 0 && plat::windows::find(hwnd) != nullptr)
        plat::display::backend().surface_changed(hwnd);
    return 1;
}

// Starts painting a window: takes its invalid state (the window is valid
// from here on), erases the invalid cells with the class background when an
// erase was asked for, hides the caret if the window owns it, and gives a
// context clipped to the invalid cells. fErase tells whether the program
// must still erase (an erase was asked for but the class has no
// background). Returns 0 for a dead window.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr) return 0;
    RECT all{0, 0, w->client_width, w->client_height};
    RECT paint{0, 0, 0, 0};
    if (w->needs_paint) {
        paint = w->invalid;
        // An invalid window with no rectangle recorded is invalid as a whole.
        if (paint.right <= paint.left || paint.bottom <= paint.top) paint = all;
        paint.left = std::max(paint.left, 0);
        paint.top = std::max(paint.top, 0);
        paint.right = std::min(paint.right, all.right);
        paint.bottom = std::min(paint.bottom, all.bottom);
    }
    bool erase = w->needs_paint && w->erase_pending;
    HBRUSH background = w->class_background;
    w->needs_paint = false;
    w->erase_pending = false;
    w->invalid = RECT{0, 0, 0, 0};

    HDC dc = plat::gdi::make_context(hwnd, true);
    Context* c = plat::gdi::find_context(dc);
    if (c == nullptr) return 0;
    c->clip = plat::gdi::cells_of(paint);
    bool erased = false;
    if (erase && background != 0 && plat::gdi::kind_of(background) == plat::gdi::Kind::brush) {
        if (!plat::gdi::is_hollow_brush(background)) {
            plat::gdi::CellBox limit;
            if (plat::display::Surface* s = plat::gdi::target(*c, &limit)) {
                plat::gdi::fill_cells(*s, c->clip, limit);
                c->drew = true;
            }
        }
        erased = true;
    }
    c->caret_token = plat::gdi::hide_for_paint(hwnd);
    if (ps != nullptr) {
        *ps = PAINTSTRUCT{};
        ps->hdc = dc;
        ps->fErase = erase && !erased ? TRUE : FALSE;
        ps->rcPaint = paint;
    }
    return dc;
}

// Ends painting: the context goes, the caret shows again if BeginPaint hid
// it, and the display learns that the window's surface changed.
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    if (ps == nullptr) return;
    Context* c = plat::gdi::find_context(ps->hdc);
    if (c == nullptr || !c->paint || c->hwnd != hwnd) return;
    std::uint64_t token = c->caret_token;
    plat::gdi::table().contexts.erase(ps->hdc);
    plat::gdi::show_after_paint(token);
    if (plat::windows::find(hwnd) != nullptr) plat::display::backend().surface_changed(hwnd);
}

// Selects a font, brush or pen into a context; returns the object of the
// same kind that was selected before, 0 for a bad context or object.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    Context* c = plat::gdi::find_context(dc);
    if (c == nullptr) return 0;
    HGDIOBJ* slot = nullptr;
    switch (plat::gdi::kind_of(object)) {
    case plat::gdi::Kind::font: slot = &c->font; break;
    case plat::gdi::Kind::brush: slot = &c->brush; break;
    case plat::gdi::Kind::pen: slot = &c->pen; break;
    default: return 0;
    }
    HGDIOBJ previous = *slot;
    *slot = object;
    return previous;
}

// Sets how text backgrounds are drawn; returns the previous mode, 0 for a
// bad context or mode. Cells have no colour, so both modes draw alike.
int SetBkMode(HDC dc, int mode) {
    Context* c = plat::gdi::find_context(dc);
    if (c == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    int previous = c->bk_mode;
    c->bk_mode = mode;
    return previous;
}

// Draws `count` characters (ANSI bytes, any value) into the cells from
// (x / 8, y / 16) on. Every byte is stored as it is; the display shows a
// control byte as a space. FALSE for a bad context or a negative count.
BOOL TextOut(HDC dc, int x, int y, const char* text, int count) {
    Context* c = plat::gdi::find_context(dc);
    if (c == nullptr || count < 0 || (text == nullptr && count > 0)) return FALSE;
    plat::gdi::CellBox box;
    plat::display::Surface* s = plat::gdi::target(*c, &box);
    if (s == nullptr || count == 0) return TRUE;
    long long row = plat::gdi::floor_div(y, CELL_HEIGHT);
    if (row < box.top || row >= box.bottom) return TRUE;
    long long col0 = plat::gdi::floor_div(x, CELL_WIDTH);
    long long first = std::max<long long>(0, box.left - col0);
    long long last = std::min<long long>(count, box.right - col0);
    for (long long i = first; i < last; ++i) {
        std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(s->cols) +
                            static_cast<std::size_t>(col0 + i);
        s->cells[index].ch = static_cast<unsigned char>(text[i]);
    }
    c->drew = true;
    return TRUE;
}

// Fills the cells a rectangle touches with the background (a space in a
// filled cell); the hollow brush fills nothing. 0 for a bad context or brush.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    Context* c = plat::gdi::find_context(dc);
    if (c == nullptr || rect == nullptr || plat::gdi::kind_of(brush) != plat::gdi::Kind::brush) return 0;
    if (plat::gdi::is_hollow_brush(brush)) return 1;
    if (rect->right <= rect->left || rect->bottom <= rect->top) return 1;
    plat::gdi::CellBox box;
    plat::display::Surface* s = plat::gdi::target(*c, &box);
    if (s == nullptr) return 1;
    plat::gdi::fill_cells(*s, plat::gdi::cells_of(*rect), box);
    c->drew = true;
    return 1;
}

// The client rectangle of a window: (0, 0) to its client size in pixels.
BOOL GetClientRect(HWND hwnd, RECT* rect) {
    if (rect == nullptr) return FALSE;
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr) {
        *rect = RECT{0, 0, 0, 0};
        return FALSE;
    }
    *rect = RECT{0, 0, w->client_width, w->client_height};
    return TRUE;
}

// The metrics of the font selected into a context (every font is the cell font).
BOOL GetTextMetrics(HDC dc, TEXTMETRIC* tm) {
    if (tm == nullptr || plat::gdi::find_context(dc) == nullptr) return FALSE;
    plat::gdi::font_metrics(tm);
    return TRUE;
}

}  // namespace win

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// The rows of a window's cell surface as text; a cell never painted reads
// as a space. Empty for no window.
std::vector<std::string> surface_rows(HWND hwnd) {
    std::vector<std::string> rows;
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr) return rows;
    const plat::display::Surface& s = w->surface;
    for (int r = 0; r < s.rows; ++r) {
        std::string row(static_cast<std::size_t>(s.cols), ' ');
        for (int col = 0; col < s.cols; ++col) {
            unsigned char ch = s.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(s.cols) +
                                       static_cast<std::size_t>(col)]
                                   .ch;
            if (ch != 0) row[static_cast<std::size_t>(col)] = static_cast<char>(ch);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
