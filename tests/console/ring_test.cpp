// The output buffer held against a model of the plain buffer it replaces:
// 50 lines in order, where a line break in a full buffer moves lines 1 to
// 49 up by one. Whatever is printed, in whatever pieces, the console must
// keep the same lines, row and column as the model, and show, scroll and
// repaint the same screen at every window height.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console_support.h"
#include "win/keyboard.h"

namespace {

using console_test::ConsoleTest;
using console_test::key;
using console_test::pump;
using console_test::rec;
using console_test::screen;
using console_test::type;

using Rows = std::vector<std::string>;

constexpr int kLineHeight = 16;  // the console font's line height on the headless display
constexpr int kCharWidth = 8;

// The buffer as it was: every line break with 50 lines kept copies 49
// lines up and writes the new line into the last slot.
struct ShiftingBuffer {
    char line[konsel::kOutputLines][konsel::kLineSlot] = {};
    int row = 0;
    int col = 0;

    // Takes an ANSI text as print_text stores it.
    void print(const std::string& text) {
        for (unsigned char c : text) {
            char* l = line[row];
            if (c == '\t') {
                int spaces = 8 - col % 8;
                while (spaces-- > 0 && col < konsel::kLineWidth) l[col++] = ' ';
                l[col] = '\0';
            } else if (c == '\r') {
                continue;
            } else if (c == '\n') {
                l[col] = '\0';
                if (row < konsel::kOutputLines - 1) ++row;
                else std::memmove(line[0], line[1], sizeof line[0] * (konsel::kOutputLines - 1));
                col = 0;
                line[row][0] = '\0';
            } else if (col < konsel::kLineWidth) {
                l[col++] = c < 32 ? ' ' : static_cast<char>(c);
                l[col] = '\0';
            }
        }
    }

    // The output lines a window of `height` pixels shows: while they fit,
    // lines 0 to row (row only with text), else those just above row.
    Rows shown(int height) const {
        int lines = (height - kLineHeight) / kLineHeight;
        int start = row - lines < 0 ? 0 : row - lines;
        Rows out;
        for (int i = start; i < start + lines; ++i) {
            if (i > row || (i == row && line[i][0] == '\0')) break;
            out.emplace_back(line[i]);
        }
        return out;
    }
};

// A window's rows as the screen helper gives them: trailing blanks cut,
// trailing empty rows dropped.
Rows trimmed(Rows rows) {
    for (std::string& r : rows)
        while (!r.empty() && r.back() == ' ') r.pop_back();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

// A repeatable text of `lines` line breaks: words of many lengths (some
// past the 120 columns), tabs, carriage returns, control characters, empty
// lines, and (with `unfinished`) a last line without its line break.
std::string mixed_text(int lines, std::uint32_t seed, bool unfinished = true) {
    std::uint32_t s = seed;
    auto next = [&s](std::uint32_t below) {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) % below;
    };
    std::string text;
    for (int n = 0; n < lines; ++n) {
        switch (next(8)) {
        case 0:
            break;  // an empty line
        case 1:
            text += std::string(100 + next(60), static_cast<char>('a' + next(26)));  // cut at 120
            break;
        case 2:
            text += "col\tumns\t\tand tabs";
            break;
        case 3:
            text += "bell\x07" "and escape\x1B" "are spaces\r";
            break;
        default:
            text += "line " + std::to_string(n) + std::string(next(30), '.');
            break;
        }
        text += next(5) == 0 ? "\r\n" : "\n";
    }
    if (unfinished) text += "unfinished";
    return text;
}

// Prints a text through TTYprint in pieces of `piece` bytes (0: whole).
void print_in_pieces(win::HWND tty, const std::string& text, std::size_t piece) {
    if (piece == 0) piece = text.size() + 1;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        std::string part = text.substr(at, piece);
        std::vector<char> buffer(part.begin(), part.end());
        buffer.push_back('\0');
        ASSERT_EQ(TTYprint(0, tty, buffer.data()), 0);
    }
}

// The console's record agrees with the model line for line.
void expect_same_lines(win::HWND tty, const ShiftingBuffer& model) {
    konsel::tty_data* x = rec(tty);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->row, model.row);
    EXPECT_EQ(x->col, model.col);
    for (int i = 0; i < konsel::kOutputLines; ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_STREQ(konsel::output_line(x, i), model.line[i]);
    }
}

// The screen at each of several window heights, repainted for each, is
// the model's shown lines and then the input line.
void expect_same_screens(win::HWND tty, const ShiftingBuffer& model, const std::string& input_row) {
    // Wider than 120 characters, so that no line is cut by the window.
    const int width = 3 + kCharWidth * (konsel::kLineWidth + 4);
    for (int rows : {1, 2, 5, 20, 49, 50, 51, 70}) {
        SCOPED_TRACE("window of " + std::to_string(rows) + " line heights");
        win::testing::set_client_size(tty, width, rows * kLineHeight);
        win::InvalidateRect(tty, nullptr, win::TRUE);
        pump();
        Rows want = model.shown(rows * kLineHeight);
        EXPECT_EQ(rec(tty)->ycaret, static_cast<int>(want.size()) * kLineHeight);
        want.push_back(input_row);
        EXPECT_EQ(screen(tty), trimmed(want));
    }
}

TEST_F(ConsoleTest, OutputBufferKeepsWhatTheShiftingBufferKept) {
    static const struct {
        const char* what;
        int lines;
        std::size_t piece;
        bool unfinished;
    } kCases[] = {
        {"a few lines", 3, 0, true},
        {"49 line breaks: the last slot becomes the current line", 49, 0, true},
        {"50 line breaks: the first line goes", 50, 0, true},
        {"50 line breaks, the current line empty", 50, 0, false},
        {"51 line breaks", 51, 0, true},
        {"once around the ring and a bit", 77, 0, false},
        {"many times around, whole", 1234, 0, true},
        {"many times around, the current line empty", 1235, 0, false},
        {"many times around, in pieces that cut lines", 433, 7, true},
        {"one byte at a time", 160, 1, false},
    };
    std::uint32_t seed = 1;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        win::HWND tty = open();
        pump();
        ShiftingBuffer model;
        std::string text = mixed_text(c.lines, seed++, c.unfinished);
        print_in_pieces(tty, text, c.piece);
        model.print(text);
        expect_same_lines(tty, model);
        expect_same_screens(tty, model, "#");
        closeTTY(0, tty);
    }
}

// Each byte value among letters, at each place of an eight-byte word: the
// printing takes runs of plain characters a word at a time, and must stop
// at the same byte as the model does (and see a byte from 128 up as OEM).
TEST_F(ConsoleTest, EveryByteAtEveryPlaceOfAWord) {
    win::HWND tty = open();
    pump();
    ShiftingBuffer model;
    for (int b = 1; b < 256; ++b) {
        for (std::size_t k = 0; k < 8; ++k) {
            std::string text = std::string(k, 'a') + static_cast<char>(b) + std::string(17 - k, 'z') + "\n";
            std::vector<char> oem(text.begin(), text.end());
            oem.push_back('\0');
            std::vector<char> ansi(oem.size());
            win::OemToAnsi(oem.data(), ansi.data());
            ASSERT_EQ(TTYprint(0, tty, oem.data()), 0);
            model.print(ansi.data());
        }
        SCOPED_TRACE("byte " + std::to_string(b));
        expect_same_lines(tty, model);
        if (HasFailure()) break;
    }
    closeTTY(0, tty);
}

TEST_F(ConsoleTest, ALineStartedInAReusedSlotHoldsOnlyItsOwnText) {
    // Fill the buffer with long lines, go around once, then write short
    // ones: nothing of the long lines that stood in the slots may show.
    win::HWND tty = open();
    win::testing::set_client_size(tty, 3 + kCharWidth * 124, 10 * kLineHeight);
    ShiftingBuffer model;
    std::string text;
    for (int i = 0; i < 50; ++i) text += std::string(120, static_cast<char>('A' + i % 26)) + "\n";
    for (int i = 0; i < 12; ++i) text += "s" + std::to_string(i) + "\n";
    text += "x";
    print_in_pieces(tty, text, 0);
    model.print(text);
    pump();
    expect_same_lines(tty, model);
    EXPECT_EQ(out_line(tty, 49), "x");
    EXPECT_EQ(screen(tty), (Rows{"s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "#"}))
        << "the short lines in slots that held long ones";
    print_in_pieces(tty, "\n", 0);
    model.print("\n");
    expect_same_lines(tty, model);
    expect_same_screens(tty, model, "#");
}

TEST_F(ConsoleTest, EnteredLinesAreEchoedIntoTheFullBuffer) {
    // The echo of an entered line takes the same road as printed text.
    win::HWND tty = open();
    ShiftingBuffer model;
    std::string text = mixed_text(55, 99);
    print_in_pieces(tty, text, 0);
    model.print(text);
    for (const char* line : {"who", "", "lock"}) {
        type(tty, line);
        key(tty, win::VK_RETURN);
        pump();
        model.print(std::string("# ") + line + "\n");
    }
    type(tty, "un");
    pump();
    expect_same_lines(tty, model);
    expect_same_screens(tty, model, "# un");
    char line[121];
    ASSERT_EQ(TTYgets(0, tty, line), 0);
    EXPECT_STREQ(line, "lock");
}

TEST_F(ConsoleTest, TextFrom128UpIsKeptInTheRing) {
    // OEM text is stored as its ANSI form, also once the ring has turned.
    win::HWND tty = open();
    ShiftingBuffer model;
    for (int i = 0; i < 70; ++i) {
        std::string oem = "\x82t\xE9 " + std::to_string(i) + " \xC4\n";
        std::string ansi = oem;
        win::OemToAnsi(ansi.data(), ansi.data());
        print_in_pieces(tty, oem, 0);
        model.print(ansi);
    }
    expect_same_lines(tty, model);
}

TEST_F(ConsoleTest, AConsoleOpenedAfterAFullOneStartsEmpty) {
    win::HWND full = open();
    print_in_pieces(full, mixed_text(120, 5), 0);
    closeTTY(0, full);
    pump();
    win::HWND tty = open();
    pump();
    ShiftingBuffer model;
    expect_same_lines(tty, model);
    EXPECT_EQ(screen(tty), (Rows{"#"}));
    print_in_pieces(tty, "first\n", 0);
    model.print("first\n");
    expect_same_lines(tty, model);
    expect_same_screens(tty, model, "#");
}

}  // namespace
