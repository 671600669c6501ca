// Fonts. The display is a grid of character cells, so the layer has one
// font whatever CreateFont asks for: every character is one cell, 8 pixels
// wide and 16 high (a height of 15 and an external leading of 1).
#include "gdi/gdi_internal.h"
#include "win/gdi.h"

namespace plat::gdi {

// Fills in the metrics of the cell font.
void font_metrics(win::TEXTMETRIC* tm) {
    *tm = win::TEXTMETRIC{};
    tm->tmHeight = 15;
    tm->tmAscent = 12;
    tm->tmDescent = 3;
    tm->tmInternalLeading = 0;
    tm->tmExternalLeading = 1;
    tm->tmAveCharWidth = win::CELL_WIDTH;
    tm->tmMaxCharWidth = win::CELL_WIDTH;
    tm->tmWeight = win::FW_NORMAL;
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFF;
    tm->tmDefaultChar = '?';
    tm->tmBreakChar = ' ';
    tm->tmPitchAndFamily = static_cast<win::BYTE>(win::FF_MODERN | win::FIXED_PITCH);
    tm->tmCharSet = win::ANSI_CHARSET;
    tm->tmOverhang = 0;
    tm->tmDigitizedAspectX = 96;
    tm->tmDigitizedAspectY = 96;
}

}  // namespace plat::gdi

namespace win {

// Makes a font handle. Any request is granted with the cell font, so the
// arguments (the face "Terminal" included) only have to be plausible; the
// result is 0 only when the object table is full.
HFONT CreateFont(int, int, int, int, int, BYTE, BYTE, BYTE, BYTE, BYTE, BYTE, BYTE, BYTE,
                 const char*) {
    return plat::gdi::new_object(plat::gdi::Kind::font);
}

}  // namespace win
