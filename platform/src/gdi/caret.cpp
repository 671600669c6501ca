// The caret: one per process, owned by the window that created it.
//
// As on the old system, hiding is counted: a new caret starts hidden (one
// hide), every HideCaret adds one and every ShowCaret takes one away, and
// the caret shows only while the count is 0; a ShowCaret at 0 changes
// nothing. BeginPaint hides the caret of the window being painted and
// EndPaint shows it again, so painting leaves the count as it found it.
// When the owner goes away, so does its caret.
#include <cstdint>

#include "display/display.h"
#include "gdi/gdi_internal.h"
#include "core/windows_internal.h"
#include "win/gdi.h"
#include "win/testing.h"

namespace plat::caret {

namespace {

struct Caret {
    win::HWND owner = 0;  // 0: no caret
    win::POINT pos{0, 0};
    int width = 0;
    int height = 0;
    int hide_count = 0;
    std::uint64_t generation = 0;  // tells one caret from the next
};

// The process's caret (never destroyed, like the drawing-object table).
Caret& caret() {
    static Caret* c = new Caret;
    return *c;
}

// Tells the display that the caret changed.
void changed() { display::backend().caret_changed(); }

// Drops the caret of a window that goes away; the listener is registered
// with the first caret.
void watch_owners() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    windows::on_destroy([](win::HWND hwnd) {
        if (caret().owner == hwnd) win::DestroyCaret();
    });
}

// Whether a handle may name the caret's owner in ShowCaret and HideCaret
// (0 means whichever window owns it).
bool names_owner(win::HWND hwnd) {
    const Caret& c = caret();
    return c.owner != 0 && (hwnd == 0 || hwnd == c.owner);
}

}  // namespace

}  // namespace plat::caret

namespace plat::gdi {

// Hides the caret for a paint of its owner; returns the caret's generation
// (never 0) when it did.
std::uint64_t hide_for_paint(win::HWND hwnd) {
    caret::Caret& c = caret::caret();
    if (c.owner == 0 || c.owner != hwnd) return 0;
    win::HideCaret(hwnd);
    return c.generation;
}

// Shows the caret again after a paint, when it is still the caret that
// the paint hid.
void show_after_paint(std::uint64_t token) {
    caret::Caret& c = caret::caret();
    if (token == 0 || c.owner == 0 || c.generation != token) return;
    win::ShowCaret(c.owner);
}

}  // namespace plat::gdi

namespace win {

// Makes the caret for a window, hidden, at (0, 0); an existing caret goes
// first. A width or height of 0 takes the system's thin default of one
// pixel. The bitmap is ignored: cells have no pattern. FALSE for a dead window.
BOOL CreateCaret(HWND hwnd, HBITMAP, int width, int height) {
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr || w->dying) return FALSE;
    plat::caret::watch_owners();
    plat::caret::Caret& c = plat::caret::caret();
    std::uint64_t generation = c.generation + 1;
    c = plat::caret::Caret{};
    c.owner = hwnd;
    c.width = width > 0 ? width : 1;
    c.height = height > 0 ? height : 1;
    c.hide_count = 1;
    c.generation = generation;
    plat::caret::changed();
    return TRUE;
}

// Destroys the caret, whoever owns it; FALSE when there is none.
BOOL DestroyCaret() {
    plat::caret::Caret& c = plat::caret::caret();
    if (c.owner == 0) return FALSE;
    std::uint64_t generation = c.generation;
    c = plat::caret::Caret{};
    c.generation = generation;
    plat::caret::changed();
    return TRUE;
}

// Moves the caret (client pixels of its owner); FALSE when there is none.
BOOL SetCaretPos(int x, int y) {
    plat::caret::Caret& c = plat::caret::caret();
    if (c.owner == 0) return FALSE;
    if (c.pos.x == x && c.pos.y == y) return TRUE;
    c.pos = POINT{x, y};
    plat::caret::changed();
    return TRUE;
}

// Reads the caret's position; FALSE (and 0, 0) when there is no caret.
BOOL GetCaretPos(POINT* point) {
    if (point == nullptr) return FALSE;
    const plat::caret::Caret& c = plat::caret::caret();
    if (c.owner == 0) {
        *point = POINT{0, 0};
        return FALSE;
    }
    *point = c.pos;
    return TRUE;
}

// Takes one hide away; FALSE when hwnd does not own the caret.
BOOL ShowCaret(HWND hwnd) {
    if (!plat::caret::names_owner(hwnd)) return FALSE;
    plat::caret::Caret& c = plat::caret::caret();
    if (c.hide_count > 0) {
        --c.hide_count;
        if (c.hide_count == 0) plat::caret::changed();
    }
    return TRUE;
}

// Adds one hide; FALSE when hwnd does not own the caret.
BOOL HideCaret(HWND hwnd) {
    if (!plat::caret::names_owner(hwnd)) return FALSE;
    plat::caret::Caret& c = plat::caret::caret();
    ++c.hide_count;
    if (c.hide_count == 1) plat::caret::changed();
    return TRUE;
}

}  // namespace win

namespace plat::caret {

// The caret as the display sees it.
State state() {
    const Caret& c = caret();
    State s;
    s.owner = c.owner;
    s.pos = c.pos;
    s.width = c.width;
    s.height = c.height;
    s.visible = c.owner != 0 && c.hide_count == 0;
    return s;
}

}  // namespace plat::caret

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// The caret as the display sees it.
CaretState caret_state() {
    plat::caret::State c = plat::caret::state();
    return CaretState{c.owner, c.pos, c.width, c.height, c.visible};
}

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
