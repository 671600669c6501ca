// The terminal desktop's screen: frames of cells and their output as the
// difference against the frame the terminal shows.
#include "display/terminal_screen.h"

#include <algorithm>
#include <array>

#include "display/terminal_caps.h"
#include "win/keyboard.h"

namespace plat::terminal {

namespace {

// Unchanged cells between two changed ones that are rewritten rather than
// skipped with a cursor move (a move costs about as much as four cells).
constexpr int kRewriteGap = 4;

// The glyphs of the 256 ANSI bytes, made once from the layer's conversion.
std::array<char32_t, 256> make_glyphs() {
    std::array<char32_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        std::u32string cps = decode_utf8(win::AnsiToUtf8(std::string_view(&byte, 1)));
        char32_t ch = cps.size() == 1 ? cps[0] : U' ';
        if (ch == 0x00AD) ch = U'-';  // the soft hyphen may take no column at all
        // The bytes Windows-1252 leaves undefined have no glyph: a space.
        if (ch == 0xFFFD || !printable(ch)) ch = U' ';
        table[static_cast<std::size_t>(b)] = ch;
    }
    return table;
}

}  // namespace

// Makes a frame of window cells.
Frame::Frame(int c, int r) : cols(std::max(0, c)), rows(std::max(0, r)) {
    cells.assign(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), ScreenCell{});
}

// The cell at a position, null outside.
ScreenCell* Frame::at(int row, int col) {
    if (row < 0 || col < 0 || row >= rows || col >= cols) return nullptr;
    return &cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col)];
}

// The cell at a position, null outside (read-only).
const ScreenCell* Frame::at(int row, int col) const {
    return const_cast<Frame*>(this)->at(row, col);
}

// Sets a cell to a printable character (a space for anything else).
void Frame::put(int row, int col, char32_t ch, Style style) {
    ScreenCell* cell = at(row, col);
    if (cell == nullptr) return;
    cell->ch = printable(ch) ? ch : U' ';
    cell->style = style;
}

// Fills part of a row with spaces of a style.
void Frame::fill_row(int row, int col, int count, Style style) {
    for (int i = 0; i < count; ++i) put(row, col + i, U' ', style);
}

// Writes UTF-8 text along a row; returns the cells written.
int Frame::put_text(int row, int col, std::string_view utf8, Style style, int max_cols) {
    int written = 0;
    for (char32_t ch : decode_utf8(utf8)) {
        if (written >= max_cols || col + written >= cols) break;
        put(row, col + written, ch, style);
        ++written;
    }
    return written;
}

// The characters of a row as UTF-8.
std::string Frame::row_text(int row) const {
    std::string out;
    for (int c = 0; c < cols; ++c)
        if (const ScreenCell* cell = at(row, c)) append_utf8(out, cell->ch);
    return out;
}

// The glyph of an ANSI byte.
char32_t ansi_glyph(unsigned char byte) {
    static const std::array<char32_t, 256> table = make_glyphs();
    return table[byte];
}

// Whether a code point is printable and one column wide.
bool printable(char32_t ch) {
    if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0)) return false;  // C0, DEL, C1
    if (ch == 0x00AD) return false;                             // soft hyphen
    if (ch >= 0x0300 && ch < 0x0370) return false;              // combining marks
    if (ch >= 0x1100 && ch < 0x1160) return false;              // Hangul jamo (wide)
    if (ch >= 0x200B && ch < 0x2010) return false;              // zero-width, direction marks
    if (ch >= 0x2028 && ch < 0x202F) return false;              // separators, embeddings
    if (ch >= 0x2060 && ch < 0x2070) return false;              // invisible operators
    if (ch >= 0x2E80 && ch < 0xA4D0) return false;              // CJK (wide)
    if (ch >= 0xAC00 && ch < 0xD7A4) return false;              // Hangul syllables (wide)
    if (ch >= 0xD800 && ch < 0xE000) return false;              // surrogates
    if (ch >= 0xF900 && ch < 0xFB00) return false;              // CJK compatibility (wide)
    if (ch >= 0xFE00 && ch < 0xFE10) return false;              // variation selectors
    if (ch >= 0xFE30 && ch < 0xFE50) return false;              // CJK forms (wide)
    if (ch == 0xFEFF) return false;                             // byte order mark
    if (ch >= 0xFF00 && ch < 0xFF61) return false;              // full-width forms
    if (ch >= 0xFFE0 && ch < 0xFFE7) return false;              // full-width signs
    if (ch >= 0xFFF9 && ch < 0xFFFD) return false;              // interlinear annotation
    if (ch >= 0x10000) return false;                            // emoji and the rest: often wide
    return true;
}

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t ch) {
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
}

// Decodes UTF-8; malformed, overlong and surrogate forms give U+FFFD.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 1) {
            out.push_back(b);
            ++i;
            continue;
        }
        char32_t ch = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len != 0 && i + static_cast<std::size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) ok = false;
            else ch = (ch << 6) | (c & 0x3F);
        }
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (ch < kMin[len] || ch > 0x10FFFF || (ch >= 0xD800 && ch < 0xE000))) ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            // Skip the continuation bytes of the broken sequence.
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        out.push_back(ch);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Writes the difference between two frames with the built-in sequences.
std::string render(const Frame* before, const Frame& after) { return render(before, after, Capabilities::fallback()); }

// Writes the difference between two frames.
std::string render(const Frame* before, const Frame& after, const Capabilities& caps) {
    std::string out;
    bool full = before == nullptr || before->cols != after.cols || before->rows != after.rows;
    bool have_style = false;
    Style style = Style::Window;
    // The cursor is hidden while cells are written, so it does not flicker
    // across the screen; it is put back at the end.
    auto begin_output = [&] {
        if (out.empty()) out += caps.cursor_hide;
    };
    if (full) {
        begin_output();
        out += caps.style(Style::Window);
        have_style = true;
        out += caps.clear_all;
    }
    auto changed = [&](int r, int c) { return full || !(*before->at(r, c) == *after.at(r, c)); };
    for (int r = 0; r < after.rows; ++r) {
        int c = 0;
        while (c < after.cols) {
            if (!changed(r, c)) {
                ++c;
                continue;
            }
            begin_output();
            out += caps.move(r, c);
            // Write this run of changed cells, bridging short unchanged gaps.
            while (c < after.cols) {
                const ScreenCell& cell = *after.at(r, c);
                if (!have_style || cell.style != style) {
                    out += caps.style(cell.style);
                    style = cell.style;
                    have_style = true;
                }
                append_utf8(out, printable(cell.ch) ? cell.ch : U' ');
                ++c;
                int next = c;
                while (next < after.cols && next - c < kRewriteGap && !changed(r, next)) ++next;
                if (next >= after.cols || !changed(r, next)) {
                    c = next;
                    break;
                }
            }
        }
    }
    bool cursor_moved = full || !out.empty() || before->cursor_visible != after.cursor_visible ||
                        (after.cursor_visible && (before->cursor_row != after.cursor_row ||
                                                  before->cursor_col != after.cursor_col));
    if (!cursor_moved) return out;
    if (after.cursor_visible && after.rows > 0 && after.cols > 0) {
        int row = std::clamp(after.cursor_row, 0, after.rows - 1);
        int col = std::clamp(after.cursor_col, 0, after.cols - 1);
        out += caps.move(row, col);
        out += caps.cursor_show;
    } else {
        out += caps.cursor_hide;
    }
    return out;
}

}  // namespace plat::terminal
