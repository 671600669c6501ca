// Internals shared by the painting units: the drawing-object table (gdi.cpp),
// device contexts (dc.cpp), the font (font.cpp) and the caret (caret.cpp).
#pragma once

#include <cstdint>

#include "win/gdi.h"
#include "win/types.h"

namespace plat::gdi {

// What a drawing-object handle stands for.
enum class Kind : std::uint8_t {
    none,   // no such object (0, a deleted or never made handle)
    font,
    brush,
    pen,
    palette,
};

// The kind of a live object; Kind::none for anything else.
Kind kind_of(win::HGDIOBJ object);

// Whether a brush paints nothing (the stock NULL_BRUSH).
bool is_hollow_brush(win::HBRUSH brush);

// Makes a new object of a kind; 0 when the table is full.
win::HGDIOBJ new_object(Kind kind);

// The metrics of the layer's one font: 8 pixels wide, 15 high plus an
// external leading of 1, so that a line takes one 16-pixel cell.
void font_metrics(win::TEXTMETRIC* tm);

// Hides the caret while a window paints and shows it again afterwards, as
// BeginPaint and EndPaint do. hide_for_paint returns a token for
// show_after_paint, 0 when the caret was not hidden (another window owns it,
// or there is none); the caret is shown again only when it is still the
// same caret.
std::uint64_t hide_for_paint(win::HWND hwnd);
void show_after_paint(std::uint64_t token);

}  // namespace plat::gdi

namespace plat::caret {

// The caret as the display shows it: its owner (0 when none), its position
// and size in client pixels, and whether it shows (hidden no more often
// than shown).
struct State {
    win::HWND owner = 0;
    win::POINT pos{0, 0};
    int width = 0;
    int height = 0;
    bool visible = false;
};
State state();

}  // namespace plat::caret
