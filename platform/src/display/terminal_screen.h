// The terminal desktop's screen: a frame of character cells composed in
// memory, and the output that turns the terminal's present frame into the
// next one by writing only the cells that changed.
//
// Every cell holds one Unicode character of single width and a style. Text
// reaches a frame only through ansi_glyph() or put_text(), which never let a
// control character through, so nothing written to the terminal from text
// can act as a control; the escape sequences come from render() alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "display/terminal_style.h"

namespace plat::terminal {

struct Capabilities;

struct ScreenCell {
    char32_t ch = U' ';
    Style style = Style::Window;

    bool operator==(const ScreenCell&) const = default;
};

struct Frame {
    int cols = 0;
    int rows = 0;
    std::vector<ScreenCell> cells;  // rows * cols
    bool cursor_visible = false;
    int cursor_row = 0;
    int cursor_col = 0;

    // A frame of the given size (clamped to 0), filled with window cells.
    Frame(int cols = 0, int rows = 0);

    // The cell at (row, col); null outside the frame.
    ScreenCell* at(int row, int col);
    const ScreenCell* at(int row, int col) const;
    // Sets one cell; outside the frame nothing happens. A control
    // character becomes a space.
    void put(int row, int col, char32_t ch, Style style);
    // Fills a row from a column on with a style (spaces).
    void fill_row(int row, int col, int count, Style style);
    // Writes UTF-8 text from (row, col) on, at most max_cols cells (the
    // frame's edge cuts it too); returns the number of cells written.
    int put_text(int row, int col, std::string_view utf8, Style style, int max_cols = 1 << 30);

    // The characters of a row as UTF-8 (tests and the e2e harness read it).
    std::string row_text(int row) const;
};

// The character an ANSI (Windows-1252) byte shows as: its Unicode form when
// it is printable, else a space (codes below 32, 127, the five codes that
// Windows-1252 leaves undefined). The soft hyphen shows as a hyphen, so
// that every cell is one column wide.
char32_t ansi_glyph(unsigned char byte);

// Whether a code point can stand in a cell as it is: printable and of
// single width as far as the desktop draws it (controls, C1 controls and
// characters outside the Basic Multilingual Plane's single-width ranges
// are refused).
bool printable(char32_t ch);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t ch);

// Decodes UTF-8 into code points; a malformed sequence gives U+FFFD.
std::u32string decode_utf8(std::string_view utf8);

// The bytes that turn the terminal showing `before` into `after`: the
// changed cells only, each run of them with one cursor move, style changes
// only where the style changes. With no `before` (or one of another size)
// the screen is cleared and drawn whole. The cursor ends where `after`
// puts it, shown or hidden. The sequences are those of caps
// (terminal_caps.h), else the built-in ones.
std::string render(const Frame* before, const Frame& after, const Capabilities& caps);
std::string render(const Frame* before, const Frame& after);

}  // namespace plat::terminal
