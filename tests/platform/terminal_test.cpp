// Tests of the terminal desktop without a terminal: the key decoder, the
// rule that no text byte reaches the terminal as a control, the screen's
// composition and its output as differences, menus, the icon selection,
// the help viewer, tiny sizes, and the backend itself on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/loop.h"
#include "display/terminal_backend.h"
#include "display/terminal_desktop.h"
#include "display/terminal_help.h"
#include "display/terminal_input.h"
#include "display/terminal_menu.h"
#include "display/terminal_screen.h"
#include "core_support.h"
#include "terminfo_support.h"
#include "win/gdi.h"
#include "win/user.h"

namespace {

using plat::terminal::Desktop;
using plat::terminal::Frame;
using plat::terminal::InputEvent;
using plat::terminal::KeyDecoder;
using plat::terminal::kAlt;
using plat::terminal::kCtrl;
using plat::terminal::kShift;
using Kind = plat::terminal::InputEvent::Kind;

// A key event for the expectations.
InputEvent key(win::WPARAM vk, int mods = 0) {
    InputEvent e;
    e.kind = Kind::Key;
    e.vk = vk;
    e.mods = mods;
    return e;
}

// A character event for the expectations.
InputEvent chr(unsigned char ch, win::WPARAM vk, int mods = 0) {
    // A character carries both its ANSI byte and the virtual key that types it: '%' is expected as
    // chr('%', '5', kShift), the 5 key with Shift. A character with no key of its own has vk 0, as
    // é (0xE9) does in the table below.
    InputEvent e;
    e.kind = Kind::Char;
    e.ch = ch;
    e.vk = vk;
    e.mods = mods;
    return e;
}

// A mouse event for the expectations.
InputEvent click(int button, int col, int row, bool press, int mods = 0) {
    // Columns and rows count from 0 here, while the terminal's mouse reports count from 1: the
    // report "\x1b[<2;10;5M" is expected as click(2, 9, 4, true).
    InputEvent e;
    e.kind = Kind::Mouse;
    e.button = button;
    e.col = col;
    e.row = row;
    e.press = press;
    e.mods = mods;
    return e;
}

// Describes an event for failure messages.
std::string describe(const InputEvent& e) {
    switch (e.kind) {
    case Kind::Key: return "key " + std::to_string(e.vk) + " mods " + std::to_string(e.mods);
    case Kind::Char:
        return "char " + std::to_string(e.ch) + " vk " + std::to_string(e.vk) + " mods " + std::to_string(e.mods);
    case Kind::Mouse:
        return "mouse " + std::to_string(e.button) + " at " + std::to_string(e.col) + "," + std::to_string(e.row) +
               (e.press ? " press" : " release");
    }
    // Reached for a kind outside the three cases; without it such a value would run off the end of
    // a function that must return a string.
    return "?";
}

// Joins the single descriptions, each in brackets. An empty list gives an empty string, so a
// failure message then shows nothing after "got" or "want".
std::string describe(const std::vector<InputEvent>& v) {
    std::string s;
    for (const auto& e : v) s += "[" + describe(e) + "] ";
    return s;
}

// Decodes bytes completely: fed at once, then the wait for more given up.
std::vector<InputEvent> decode(const std::string& bytes) {
    // A new decoder for each call, so that no half-read sequence of an earlier call can join the
    // bytes of this one.
    KeyDecoder d;
    std::vector<InputEvent> out;
    d.feed(bytes, out);
    // Feeding alone is not enough: a lone ESC at the end stays pending, because it could begin a
    // sequence. The flush decides it, so "\x1b\x1b" comes out as two Escape keys.
    d.flush(out);
    return out;
}

// The virtual key of function key n, counted from 1. The codes follow one another without a gap,
// so F(10) is VK_F1 + 9.
win::WPARAM F(int n) { return static_cast<win::WPARAM>(win::VK_F1 + n - 1); }

// Each row goes through decode(). In the modifier forms the number is one more than a sum of bits
// (Shift 1, Alt 2, Ctrl 4): 2 is Shift, 3 is Alt, 5 is Ctrl. In mouse reports the low bits are the
// button, 16 adds Ctrl, 32 marks motion and 64 the wheel, so 35 is motion with no button held and
// gives no event.
TEST(TerminalKeys, SequencesBecomeKeysCharactersAndClicks) {
    static const struct {
        const char* name;
        // Built from a string literal, so a NUL byte in a row would end it early. A hex escape
        // takes every hex digit that follows it, which is why the row for Alt and a letter splits
        // its literal: "\x1ba" would be read as one escape.
        std::string bytes;
        std::vector<InputEvent> want;
    } kCases[] = {
        {"letter", "a", {chr('a', 'A')}},
        {"capital", "A", {chr('A', 'A', kShift)}},
        {"digit and punctuation", "1.%", {chr('1', '1'), chr('.', 0xBE), chr('%', '5', kShift)}},
        {"space", " ", {chr(' ', win::VK_SPACE)}},
        {"enter as CR", "\r", {key(win::VK_RETURN)}},
        {"enter as LF", "\n", {key(win::VK_RETURN)}},
        {"backspace as DEL", "\x7f", {key(win::VK_BACK)}},
        {"backspace as BS", "\x08", {key(win::VK_BACK)}},
        {"tab", "\t", {key(win::VK_TAB)}},
        {"shift tab", "\x1b[Z", {key(win::VK_TAB, kShift)}},
        {"control letter", "\x03", {key('C', kCtrl)}},
        {"up down right left", "\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(win::VK_UP), key(win::VK_DOWN), key(win::VK_RIGHT), key(win::VK_LEFT)}},
        {"cursor keys in SS3 form", "\x1bOA\x1bOB\x1bOC\x1bOD",
         {key(win::VK_UP), key(win::VK_DOWN), key(win::VK_RIGHT), key(win::VK_LEFT)}},
        {"home end", "\x1b[H\x1b[F\x1bOH\x1bOF",
         {key(win::VK_HOME), key(win::VK_END), key(win::VK_HOME), key(win::VK_END)}},
        {"home end with tilde", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {key(win::VK_HOME), key(win::VK_END), key(win::VK_HOME), key(win::VK_END)}},
        {"insert delete page keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {key(win::VK_INSERT), key(win::VK_DELETE), key(win::VK_PRIOR), key(win::VK_NEXT)}},
        {"F1 to F4 in SS3 form", "\x1bOP\x1bOQ\x1bOR\x1bOS", {key(F(1)), key(F(2)), key(F(3)), key(F(4))}},
        {"F1 to F5 in the old tilde form", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~",
         {key(F(1)), key(F(2)), key(F(3)), key(F(4)), key(F(5))}},
        {"F6 to F12", "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
         {key(F(6)), key(F(7)), key(F(8)), key(F(9)), key(F(10)), key(F(11)), key(F(12))}},
        {"Linux console F1 to F5", "\x1b[[A\x1b[[E", {key(F(1)), key(F(5))}},
        {"shift F1", "\x1b[1;2P", {key(F(1), kShift)}},
        {"ctrl up", "\x1b[1;5A", {key(win::VK_UP, kCtrl)}},
        {"alt delete", "\x1b[3;3~", {key(win::VK_DELETE, kAlt)}},
        {"shift F9", "\x1b[20;2~", {key(F(9), kShift)}},
        {"SS3 with a modifier", "\x1bO5P", {key(F(1), kCtrl)}},
        {"alt letter", "\x1b" "a", {chr('a', 'A', kAlt)}},
        {"alt space", "\x1b ", {chr(' ', win::VK_SPACE, kAlt)}},
        {"two escapes", "\x1b\x1b", {key(win::VK_ESCAPE), key(win::VK_ESCAPE)}},
        {"UTF-8 to ANSI", "\xC3\xA9\xE2\x82\xAC", {chr(0xE9, 0), chr(0x80, 0)}},
        {"UTF-8 outside Windows-1252", "\xE4\xB8\xAD", {chr('?', 0)}},
        {"broken UTF-8 is dropped", "\xFF\x80x\xC3(", {chr('x', 'X'), chr('(', '9', kShift)}},
        {"right press", "\x1b[<2;10;5M", {click(2, 9, 4, true)}},
        {"middle release", "\x1b[<1;1;1m", {click(1, 0, 0, false)}},
        {"left press with ctrl", "\x1b[<16;3;4M", {click(0, 2, 3, true, kCtrl)}},
        {"wheel and motion are no clicks", "\x1b[<64;3;3M\x1b[<35;3;3M\x1b[<32;3;3M", {}},
        {"unknown sequences vanish", "\x1b[99~\x1b[?1;2c\x1b[5n", {}},
        {"a sequence broken by a control byte", "\x1b[1\x03", {key('C', kCtrl)}},
        {"keypad enter", "\x1bOM", {key(win::VK_RETURN)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<InputEvent> got = decode(c.bytes);
        EXPECT_EQ(got, c.want) << "got " << describe(got) << " want " << describe(c.want);
    }
}

// Terminal input can be cut anywhere between two reads. The decoder has to keep the unfinished
// part, report it through pending(), and give out nothing until the last byte settles what it was.
TEST(TerminalKeys, IncompleteInputWaitsForTheRest) {
    KeyDecoder d;
    std::vector<InputEvent> out;
    d.feed("\x1b", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.pending());
    d.feed("[", out);
    d.feed("1;2", out);
    EXPECT_TRUE(out.empty());
    // The final byte completes "\x1b[1;2A" from four feeds: parameter 2 means Shift and A means
    // Up, so a single event comes out and nothing stays pending.
    d.feed("A", out);
    EXPECT_EQ(out, std::vector<InputEvent>{key(win::VK_UP, kShift)});
    EXPECT_FALSE(d.pending());

    // Emptied so that the comparison below sees the second case alone.
    out.clear();
    // 0xC3 announces a UTF-8 character of two bytes; with 0xA9 it is U+00E9, the ANSI byte 0xE9.
    d.feed("\xC3", out);
    EXPECT_TRUE(d.pending());
    d.feed("\xA9", out);
    EXPECT_EQ(out, std::vector<InputEvent>{chr(0xE9, 0)});
}

// When the wait is given up, an unfinished sequence turns into the Escape key and the bytes after
// it into ordinary typing: "\x1b[1" gives Escape, '[' and '1'. A cut UTF-8 character has no such
// reading and is dropped without an event.
TEST(TerminalKeys, GivingUpTheWaitMakesEscapeAndTheRestTyped) {
    static const struct {
        const char* name;
        std::string bytes;
        std::vector<InputEvent> want;
    } kCases[] = {
        {"lone escape", "\x1b", {key(win::VK_ESCAPE)}},
        {"escape and bracket", "\x1b[", {key(win::VK_ESCAPE), chr('[', 0xDB)}},
        {"escape bracket digit", "\x1b[1", {key(win::VK_ESCAPE), chr('[', 0xDB), chr('1', '1')}},
        {"escape O", "\x1bO", {key(win::VK_ESCAPE), chr('O', 'O', kShift)}},
        {"a cut UTF-8 character", "\xE2\x82", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        KeyDecoder d;
        std::vector<InputEvent> out;
        d.feed(c.bytes, out);
        // Nothing may come out before the flush; otherwise a slow sequence would already have been
        // taken for typing.
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(d.pending());
        d.flush(out);
        EXPECT_FALSE(d.pending());
        EXPECT_EQ(out, c.want) << describe(out);
    }
}

// Checks that output bytes are UTF-8 whose only controls are the escape
// sequences of the desktop itself: CSI sequences, and the bell. Returns the
// text with the sequences taken out.
std::string checked_text(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be negative there and
        // would count as a control in the test for values under 0x20.
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1B) {
            // The checks do not stop the function. If ESC is the last byte, bytes[i + 1] is the
            // NUL that std::string keeps at its end, so the comparison with '[' fails without a
            // read out of bounds.
            EXPECT_LT(i + 1, bytes.size());
            EXPECT_EQ(bytes[i + 1], '[') << "at " << i;
            std::size_t j = i + 2;
            // Private modes such as "\x1b[?25h" have a question mark before their digits.
            if (j < bytes.size() && bytes[j] == '?') ++j;
            while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) ++j;
            EXPECT_LT(j, bytes.size());
            if (j < bytes.size()) {
                char f = bytes[j];
                // The finals of the built-in table: style, cursor move, clear, and mode on and
                // off. A terminal entry that moves the cursor with another final, such as the f of
                // "vardeln-test", fails here, so this helper suits output made with the built-in
                // table.
                EXPECT_TRUE(f == 'm' || f == 'H' || f == 'J' || f == 'h' || f == 'l') << "final " << f;
            }
            // Leaves i on the final byte, and the loop's own step goes past it. In "\x1b[2;7HW"
            // the scan stops at index 5, the H, and the next byte looked at is the W. An
            // unfinished sequence leaves i at the end, which ends the loop.
            i = j;
            continue;
        }
        // Line feeds and tabs count as controls too, so the output has to change rows with cursor
        // moves.
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control byte " << int(c) << " at " << i;
        text.push_back(static_cast<char>(c));
    }
    // The C1 controls U+0080 to U+009F take two bytes in UTF-8 (0xC2 and then 0x80 to 0x9F),
    // neither of which the byte check above refuses. They can be seen only after decoding.
    for (char32_t ch : plat::terminal::decode_utf8(text)) {
        EXPECT_NE(ch, char32_t{0xFFFD});
        EXPECT_FALSE(ch >= 0x80 && ch < 0xA0) << "C1 control " << unsigned(ch);
    }
    return text;
}

// Controls, DEL and the five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) become a space, so that a cell is still filled and the columns after it keep their place.
// The soft hyphen 0xAD, which a terminal may not show, becomes a plain hyphen.
TEST(TerminalOutput, AnsiBytesShowAsPrintableGlyphsOnly) {
    static const struct {
        unsigned char byte;
        char32_t glyph;
    } kCases[] = {
        {'A', U'A'},   {' ', U' '},   {0x00, U' '},  {0x07, U' '},  {0x1B, U' '},  {0x7F, U' '},
        {0x80, U'€'},  {0x81, U' '},  {0x8D, U' '},  {0x8F, U' '},  {0x90, U' '},  {0x9D, U' '},
        {0x85, U'…'},  {0x9F, U'Ÿ'},  {0xA0, U'\u00A0'}, {0xAD, U'-'}, {0xE9, U'é'}, {0xFF, U'ÿ'},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(plat::terminal::ansi_glyph(c.byte), c.glyph);
    }
    // The table above samples the bytes; this covers all 256, so a change to the mapping cannot
    // let one through unnoticed.
    for (int b = 0; b < 256; ++b) EXPECT_TRUE(plat::terminal::printable(plat::terminal::ansi_glyph(static_cast<unsigned char>(b)))) << b;
}

TEST(TerminalOutput, NoTextByteEverActsAsAControl) {
    // A frame written with every ANSI byte, every control code point and a
    // few that are wide or invisible.
    Frame f(64, 6);
    // Fills rows 0 to 3, 64 bytes to a row: byte 0xE9 (233) lands in row 3, column 41.
    for (int b = 0; b < 256; ++b) f.put(b / 64, b % 64, plat::terminal::ansi_glyph(static_cast<unsigned char>(b)), plat::terminal::Style::Window);
    for (char32_t ch = 0; ch < 0xA0; ++ch) f.put(4, static_cast<int>(ch % 64), ch, plat::terminal::Style::Title);
    // UTF-8 text with ESC and the bell, U+009B (the one-character form of ESC and '['), a wide
    // ideograph, a zero-width space, an emoji and a soft hyphen. Wide and invisible characters
    // matter because they would shift the cells after them.
    f.put_text(5, 0, "\x1b[2J\x07\xC2\x9B\xE4\xB8\xAD\xE2\x80\x8B\xF0\x9F\x98\x80\xC2\xAD", plat::terminal::Style::Menu);
    std::string out = plat::terminal::render(nullptr, f);
    std::string text = checked_text(out);
    // Beside the absence of controls, characters above ASCII must still arrive: the euro sign
    // comes from byte 0x80 and ÿ from 0xFF, the last cell of row 3.
    EXPECT_NE(text.find("€"), std::string::npos);
    EXPECT_NE(text.find("ÿ"), std::string::npos);
    // The text "[2J" of the last row shows as text, after a space for ESC.
    EXPECT_EQ(f.row_text(5).substr(0, 4), " [2J");
}

// render() compares the frame on the screen with the new one and writes the difference; a null
// first frame, or one of another size, makes it draw everything.
TEST(TerminalOutput, OnlyChangedCellsAreWritten) {
    Frame a(20, 3);
    a.put_text(1, 0, "hello world", plat::terminal::Style::Window);
    EXPECT_EQ(plat::terminal::render(&a, a), "");
    Frame b = a;
    b.put(1, 6, U'W', plat::terminal::Style::Window);
    std::string diff = plat::terminal::render(&a, b);
    // Cell (1, 6) counts from 0 and the terminal from 1, so the move is to 2;7.
    EXPECT_NE(diff.find("\x1b[2;7H"), std::string::npos) << diff;
    EXPECT_EQ(checked_text(diff), "W");
    // A frame of another size is drawn whole, starting from a cleared screen.
    Frame c(21, 3);
    std::string whole = plat::terminal::render(&a, c);
    EXPECT_NE(whole.find("\x1b[2J"), std::string::npos);
    // Two changes close together are one run; the cells between are rewritten.
    Frame d = a;
    // The changes are in columns 0 and 2. The unchanged 'e' between them is sent again, which
    // gives "HeL", because rewriting a cell costs fewer bytes than another cursor move.
    d.put(1, 0, U'H', plat::terminal::Style::Window);
    d.put(1, 2, U'L', plat::terminal::Style::Window);
    std::string run = plat::terminal::render(&a, d);
    EXPECT_EQ(checked_text(run), "HeL");
    // The cursor moves without any cell changing.
    Frame e = a;
    e.cursor_visible = true;
    e.cursor_row = 2;
    e.cursor_col = 5;
    // The cursor's cell (2, 5) is sent as 3;6, and the move comes before the cursor is shown, so
    // that it does not appear in its old place first.
    EXPECT_NE(plat::terminal::render(&a, e).find("\x1b[3;6H\x1b[?25h"), std::string::npos);
    // The other direction: the new frame has no visible cursor, so the output must hide the one
    // that the old frame showed.
    EXPECT_NE(plat::terminal::render(&e, a).find("\x1b[?25l"), std::string::npos);
}

// The messages posted so far (paints are painted by default and skipped).
std::vector<win::MSG> take_posted() {
    // Takes the messages out of the queue, so each call returns what was posted since the one
    // before. Tests also call it just to throw away what their preparation caused.
    std::vector<win::MSG> out;
    win::MSG m{};
    // The bound matters because WM_PAINT is made anew for as long as a window has an invalid area;
    // a window that never validated itself would keep this loop going for ever.
    for (int i = 0; i < 1000 && win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE); ++i) {
        if (m.message == win::WM_PAINT) {
            // Dispatching the paint lets the window validate its area; a paint that was merely
            // skipped would come back at the next peek.
            win::DispatchMessage(&m);
            continue;
        }
        out.push_back(m);
    }
    return out;
}

// Writes ANSI text into a window's cells, as painting would.
void paint_cells(win::HWND hwnd, int row, int col, const std::string& text) {
    plat::display::Surface* s = plat::display::surface_of(hwnd);
    // A fatal check leaves this helper and not the calling test, which goes on after it.
    ASSERT_NE(s, nullptr);
    for (std::size_t i = 0; i < text.size(); ++i) {
        int c = col + static_cast<int>(i);
        // Clips at the right and bottom edges. The cells lie in one array, row after row, so a
        // column past the edge would otherwise land in the next row, or past the end in the last
        // one. Row and col must not be negative: that is not checked.
        if (row >= s->rows || c >= s->cols) return;
        // Stored as an unsigned byte, so that é stays 0xE9 where char is signed. Nothing else is
        // told of the change; it shows when the desktop next composes a frame.
        s->cells[static_cast<std::size_t>(row * s->cols + c)].ch = static_cast<unsigned char>(text[i]);
    }
}

// A desktop with the server's two windows: the main window as an icon
// with "&Monitor" appended to its system menu and refusing to open, and a
// console that is shown and has the focus.
class TerminalDesktop : public core_test::CoreTest {
protected:
    // The order matters: the handler is in place before a window exists, the icon is made before
    // the console, and the desktop gets its size once both windows are there to receive it.
    void SetUp() override {
        CoreTest::SetUp();
        // The handler looks at main_ when the message comes, so it may be installed before the
        // window is made. Only the main window refuses; the console gets the default answer and
        // can be opened.
        core_test::handlers()[win::WM_QUERYOPEN] = [this](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
            return h == main_ ? win::LRESULT{0} : win::DefWindowProc(h, m, w, l);
        };
        main_ = make("gopher server");
        win::AppendMenu(win::GetSystemMenu(main_, win::FALSE), win::MF_STRING, 6001, "&Monitor");
        win::ShowWindow(main_, win::SW_SHOWMINIMIZED);
        console_ = make("vardeln Monitor");
        win::ShowWindow(console_, win::SW_SHOW);
        win::SetFocus(console_);
        desk_.resize(60, 10);
        // Drops what the preparation posted and logged, so that the tests can compare exact
        // message lists and counts.
        take_posted();
        core_test::message_log().clear();
    }

    void TearDown() override {
        // Some tests leave their caret in place. It is given up before the base class clears away,
        // and only if there is one, since not every test makes a caret.
        if (win::testing::caret_state().owner != 0) win::DestroyCaret();
        CoreTest::TearDown();
    }

    // Handles events in order.
    void feed(const std::string& bytes) {
        // Since decode() also flushes, an ESC at the very end of the bytes is the Escape key. An
        // ESC before other bytes joins them, as Alt or as a sequence, so tests that need Escape
        // followed by more send it with key().
        for (const InputEvent& e : decode(bytes)) desk_.handle(e);
    }

    win::HWND main_ = 0;
    win::HWND console_ = 0;
    Desktop desk_{60, 10};
};

// Covers the whole layout of a 60 by 10 screen: title in row 0, the window's cells in rows 1 to 8
// and the status line in row 9.
TEST_F(TerminalDesktop, ComposesTitleCellsCaretAndStatusLine) {
    int w = 0, h = 0;
    desk_.client_size(&w, &h);
    // A cell is 8 by 16 pixels. The title and the status line take two of the ten rows, which
    // leaves 8 rows, or 128 pixels, for the window.
    EXPECT_EQ(w, 60 * 8);
    EXPECT_EQ(h, 8 * 16);
    plat::windows::Window* rec = plat::windows::find(console_);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->surface.cols, 60);
    EXPECT_EQ(rec->surface.rows, 8);

    paint_cells(console_, 0, 0, "12:00 system: vardeln 0.52");
    paint_cells(console_, 1, 0, std::string("# caf\xE9 \x1b[31m\x07"));
    win::CreateCaret(console_, 0, 0, 16);
    // Pixel x = 19 lies inside column 2 (19 / 8 = 2, rest 3), and y = 16 is client row 1. One row
    // more for the title puts the cursor at row 2, column 2 of the frame.
    win::SetCaretPos(3 + 2 * 8, 16);
    win::ShowCaret(console_);

    Frame f = desk_.compose();
    ASSERT_EQ(f.rows, 10);
    ASSERT_EQ(f.cols, 60);
    EXPECT_EQ(f.row_text(0).substr(0, 16), " vardeln Monitor");
    EXPECT_EQ(f.at(0, 30)->style, plat::terminal::Style::Title);
    EXPECT_EQ(f.row_text(1).substr(0, 26), "12:00 system: vardeln 0.52");
    // The 13 bytes painted fill 13 columns, ESC and the bell each as a space, and 47 blanks
    // complete the 60. The 0xE9 byte has become é in UTF-8.
    EXPECT_EQ(f.row_text(2), "# café  [31m " + std::string(47, ' '));
    EXPECT_EQ(f.row_text(5), std::string(60, ' '));  // never painted: background
    EXPECT_EQ(f.at(5, 0)->style, plat::terminal::Style::Window);
    std::string status = f.row_text(9);
    EXPECT_EQ(status.rfind("[gopher server]", 0), 0u) << status;
    EXPECT_NE(status.find("F10 menu"), std::string::npos) << status;
    EXPECT_NE(status.find("F9"), std::string::npos) << status;
    EXPECT_TRUE(f.cursor_visible);
    EXPECT_EQ(f.cursor_row, 2);
    EXPECT_EQ(f.cursor_col, 2);

    // A hidden caret hides the cursor; a caret of another window never shows.
    win::HideCaret(console_);
    EXPECT_FALSE(desk_.compose().cursor_visible);
    // The frame composed before, with its escape bytes in the window's text, must also leave
    // render() without a control.
    checked_text(plat::terminal::render(nullptr, f));
}

// A printable character arrives as WM_KEYDOWN with its WM_CHAR already behind it. Enter,
// Backspace, Tab and Escape arrive as a key-down marked untranslated, whose character is left to
// TranslateMessage. Delete and F5 (116) have no character and carry no mark.
TEST_F(TerminalDesktop, KeysReachTheFocusWindowAsTheKeyboardContractSays) {
    feed("a\r\x7f\x1b[3~\x1b[15~\t");
    desk_.handle(key(win::VK_ESCAPE));
    std::vector<win::MSG> got = take_posted();
    using plat::windows::KEYDOWN_UNTRANSLATED;
    static const struct {
        win::UINT msg;
        win::WPARAM wparam;
        bool untranslated;
    } kWant[] = {
        {win::WM_KEYDOWN, 'A', false},        {win::WM_CHAR, 'a', false},
        {win::WM_KEYDOWN, win::VK_RETURN, true}, {win::WM_KEYDOWN, win::VK_BACK, true},
        {win::WM_KEYDOWN, win::VK_DELETE, false}, {win::WM_KEYDOWN, 116, false},
        {win::WM_KEYDOWN, win::VK_TAB, true},  {win::WM_KEYDOWN, win::VK_ESCAPE, true},
    };
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(got.size(), std::size(kWant));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].hwnd, console_);
        EXPECT_EQ(got[i].message, kWant[i].msg);
        EXPECT_EQ(got[i].wParam, kWant[i].wparam);
        EXPECT_EQ((got[i].lParam & KEYDOWN_UNTRANSLATED) != 0, kWant[i].untranslated);
        EXPECT_EQ(got[i].lParam & 0xFFFF, 1);  // repeat count
    }
    // The Enter key's scan code is the PC keyboard's.
    EXPECT_EQ((got[2].lParam >> 16) & 0xFF, 0x1C);
    // TranslateMessage makes the character of an untranslated key.
    win::TranslateMessage(&got[2]);
    // Element 2 is the Enter key, after the two messages of the letter. Its translation must post
    // a single WM_CHAR with 13, the carriage return.
    std::vector<win::MSG> after = take_posted();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].message, win::WM_CHAR);
    EXPECT_EQ(after[0].wParam, 13);
}

// Without a focus window the keys would otherwise be lost; the desktop sends them to the window it
// shows.
TEST_F(TerminalDesktop, KeysGoToTheShownWindowWhenNothingHasTheFocus) {
    win::SetFocus(0);
    take_posted();
    feed("x");
    std::vector<win::MSG> got = take_posted();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].hwnd, console_);
    EXPECT_EQ(got[1].message, win::WM_CHAR);
}

// The menu is handled inside the desktop: moving in it posts nothing, and a choice posts one
// WM_SYSCOMMAND to the window that owns the menu.
TEST_F(TerminalDesktop, MenuOfTheShownWindowMovesChoosesAndCloses) {
    feed("\x1b[21~");  // F10
    ASSERT_TRUE(desk_.menu_open());
    EXPECT_EQ(desk_.menu_owner(), console_);
    const auto& entries = desk_.menu().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].grayed);  // Restore: the window is open
    // The selection begins at the first entry that can be chosen, which is 1 because Restore is
    // grayed.
    EXPECT_EQ(desk_.menu().selected(), 1);
    Frame f = desk_.compose();
    // The box hangs under the title: its border is in row 1 and the three entries are in rows 2 to
    // 4. Labels begin in column 2, so the marked n of "Minimize", its third letter, is in column
    // 4.
    EXPECT_NE(f.row_text(2).find("Restore"), std::string::npos);
    EXPECT_NE(f.row_text(3).find("Minimize"), std::string::npos);
    EXPECT_NE(f.row_text(4).find("Close"), std::string::npos);
    EXPECT_EQ(f.at(3, 4)->style, plat::terminal::Style::MenuSelectedMnemonic);  // the n of Mi&nimize
    EXPECT_EQ(f.at(3, 2)->style, plat::terminal::Style::MenuSelected);
    EXPECT_EQ(f.at(4, 2)->style, plat::terminal::Style::MenuMnemonic);  // the C of &Close
    EXPECT_EQ(f.at(4, 3)->style, plat::terminal::Style::Menu);
    EXPECT_FALSE(f.cursor_visible);
    EXPECT_NE(f.row_text(9).find("Esc close"), std::string::npos);

    static const struct {
        const char* keys;
        int selected;
    } kMoves[] = {
        {"\x1b[B", 2}, {"\x1b[B", 1}, {"\x1b[A", 2}, {"\x1b[A", 1}, {"\x1b[H", 1}, {"\x1b[F", 2},
    };
    // Starting at 1, Down goes to 2 and then round to 1, passing over the grayed entry 0; Up does
    // the same the other way. Home therefore stops at 1 and not at 0.
    for (const auto& m : kMoves) {
        feed(m.keys);
        EXPECT_EQ(desk_.menu().selected(), m.selected);
    }
    EXPECT_TRUE(take_posted().empty());
    feed("\r");
    EXPECT_FALSE(desk_.menu_open());
    std::vector<win::MSG> got = take_posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hwnd, console_);
    EXPECT_EQ(got[0].message, win::WM_SYSCOMMAND);
    EXPECT_EQ(got[0].wParam, win::SC_CLOSE);

    // The marked letter chooses at once; Escape chooses nothing.
    feed("\x1b[21~N");
    // The capital N finds the marked n, so the letter works with Shift as well as without.
    got = take_posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wParam, win::SC_MINIMIZE);
    desk_.handle(key(plat::terminal::VK_F10));
    desk_.handle(key(win::VK_ESCAPE));
    EXPECT_FALSE(desk_.menu_open());
    // A grayed item's letter chooses nothing.
    desk_.handle(key(plat::terminal::VK_F10));
    feed("r");
    // A letter that cannot be chosen leaves the menu open, so the Escape that follows is needed to
    // close it and is not posted to the window.
    EXPECT_TRUE(desk_.menu_open());
    desk_.handle(key(win::VK_ESCAPE));
    EXPECT_TRUE(take_posted().empty());
}

// F9 steps through the icons in the status line. The selected one is drawn between angle signs
// instead of brackets, and F10 then means that icon's menu and not the shown window's.
TEST_F(TerminalDesktop, IconSelectionOpensTheIconsMenuAndAsksItToOpen) {
    feed("\x1b[20~");  // F9
    EXPECT_EQ(desk_.selected(), main_);
    Frame f = desk_.compose();
    EXPECT_EQ(f.row_text(9).rfind(">gopher server<", 0), 0u) << f.row_text(9);
    EXPECT_EQ(f.at(9, 1)->style, plat::terminal::Style::StatusSelected);
    EXPECT_NE(f.row_text(9).find("Enter open"), std::string::npos);

    // F10 opens the icon's menu above the status line, "Monitor" last.
    feed("\x1b[21~");
    ASSERT_TRUE(desk_.menu_open());
    EXPECT_EQ(desk_.menu_owner(), main_);
    const auto& entries = desk_.menu().entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.back().id, 6001u);
    EXPECT_EQ(entries.back().label, U"Monitor");
    EXPECT_FALSE(entries[0].grayed);  // Restore applies to an icon
    EXPECT_TRUE(entries[1].grayed);   // Minimize does not
    f = desk_.compose();
    // This box grows upward from the status line in row 9: border in row 8, "Monitor" in row 7,
    // and the other three entries above it up to "Restore" in row 4.
    EXPECT_NE(f.row_text(7).find("Monitor"), std::string::npos) << f.row_text(7);
    EXPECT_NE(f.row_text(4).find("Restore"), std::string::npos) << f.row_text(4);
    feed("m");
    std::vector<win::MSG> got = take_posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hwnd, main_);
    EXPECT_EQ(got[0].message, win::WM_SYSCOMMAND);
    EXPECT_EQ(got[0].wParam, 6001);
    // Choosing from the icon's menu ends the selection too, so the next key goes to the window
    // again.
    EXPECT_EQ(desk_.selected(), 0);

    // Enter on the selected icon asks it to open; the main window refuses
    // (WM_QUERYOPEN 0) and stays an icon.
    feed("\x1b[20~\r");
    got = take_posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wParam, win::SC_RESTORE);
    // The desktop just posts the request. It is the dispatch that makes the window ask itself
    // WM_QUERYOPEN, and its 0 keeps it an icon.
    win::DispatchMessage(&got[0]);
    EXPECT_TRUE(win::IsIconic(main_));
    EXPECT_EQ(core_test::received(main_, win::WM_QUERYOPEN).size(), 1u);
    EXPECT_EQ(desk_.shown_window(), console_);

    // Past the last entry the selection ends; Escape ends it too; any
    // other key ends it and goes to the window.
    feed("\x1b[20~\x1b[20~");
    EXPECT_EQ(desk_.selected(), 0);
    // The ESC at the end of the bytes becomes the Escape key in decode(). It is used up by ending
    // the selection, so no window gets it.
    feed("\x1b[20~\x1b");
    EXPECT_EQ(desk_.selected(), 0);
    EXPECT_TRUE(take_posted().empty());
    // Two messages, the key-down and the character of z: the key that ends the selection is not
    // swallowed.
    feed("\x1b[20~z");
    EXPECT_EQ(desk_.selected(), 0);
    got = take_posted();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].message, win::WM_CHAR);
    EXPECT_EQ(got[1].hwnd, console_);
}

// With no window to show, the title row is blank and there is no cursor. F10 needs no F9 first
// here, because the icon's menu is the one left to open.
TEST_F(TerminalDesktop, WithNoOpenWindowTheMenuKeyOpensTheIconsMenu) {
    win::DestroyWindow(console_);
    take_posted();
    EXPECT_EQ(desk_.shown_window(), 0);
    Frame f = desk_.compose();
    EXPECT_EQ(f.row_text(0), std::string(60, ' '));
    EXPECT_FALSE(f.cursor_visible);
    desk_.handle(key(plat::terminal::VK_F10));
    ASSERT_TRUE(desk_.menu_open());
    EXPECT_EQ(desk_.menu_owner(), main_);
    // Close on the icon closes the window.
    feed("c");
    std::vector<win::MSG> got = take_posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wParam, win::SC_CLOSE);
}

// The menu remembers its window by handle, and the window can be destroyed while the menu is open.
// After the next compose() the menu has to be gone, so that Enter cannot choose for a dead window.
TEST_F(TerminalDesktop, AMenuWhoseWindowDiesCloses) {
    desk_.handle(key(plat::terminal::VK_F10));
    ASSERT_TRUE(desk_.menu_open());
    win::DestroyWindow(console_);
    take_posted();
    desk_.compose();
    EXPECT_FALSE(desk_.menu_open());
    desk_.handle(key(win::VK_RETURN));  // no window to choose for: nothing posted to it
    for (const win::MSG& m : take_posted()) EXPECT_NE(m.message, win::WM_SYSCOMMAND);
}

TEST_F(TerminalDesktop, ClicksReachTheWindowUnderThePointerInClientPixels) {
    feed("\x1b[<2;6;4M\x1b[<2;6;4m\x1b[<1;1;2M\x1b[<0;60;9M");
    std::vector<win::MSG> got = take_posted();
    // Column 6, row 4 of the report is cell (5, 3) of the screen. The title takes one row, so the
    // client point is x = 5 * 8 = 40 and y = 2 * 16 = 32. The last click, at 60;9, hits the last
    // cell that belongs to the window.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].message, win::WM_RBUTTONDOWN);
    EXPECT_EQ(got[0].hwnd, console_);
    EXPECT_EQ(win::LOWORD(got[0].lParam), 5 * 8);
    EXPECT_EQ(win::HIWORD(got[0].lParam), 2 * 16);
    EXPECT_EQ(got[1].message, win::WM_RBUTTONUP);
    EXPECT_EQ(got[2].message, win::WM_MBUTTONDOWN);
    EXPECT_EQ(win::LOWORD(got[2].lParam), 0);
    EXPECT_EQ(win::HIWORD(got[2].lParam), 0);
    EXPECT_EQ(got[3].message, win::WM_LBUTTONDOWN);
    // Clicks on the title and status lines are the desktop's.
    desk_.compose();
    // Row 10 of the report is the status line, and column 3 lies within "[gopher server]": a left
    // click there selects the icon as F9 does.
    feed("\x1b[<0;3;10M");
    EXPECT_EQ(desk_.selected(), main_);
    feed("\x1b[<2;3;1M");
    EXPECT_TRUE(desk_.menu_open());
    EXPECT_EQ(desk_.menu_owner(), console_);
    desk_.compose();
    feed("\x1b[<0;50;8M");  // outside the menu: closes it
    EXPECT_FALSE(desk_.menu_open());
    // The click that closed the menu lay over the window, but it is used up by the closing and
    // does not reach the window.
    EXPECT_TRUE(take_posted().empty());
}

TEST_F(TerminalDesktop, HelpViewerScrollsAndCloses) {
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + (i == 3 ? "\tx\r\n" : "\n");
    desk_.show_help_text("Help: test.hlp", text);
    ASSERT_TRUE(desk_.help_open());
    Frame f = desk_.compose();
    EXPECT_EQ(f.row_text(0).rfind(" Help: test.hlp  (1-8 of 30)", 0), 0u) << f.row_text(0);
    EXPECT_EQ(f.row_text(1).substr(0, 6), "line 1");
    EXPECT_EQ(f.row_text(3).substr(0, 9), "line 3  x");
    EXPECT_FALSE(f.cursor_visible);
    EXPECT_NE(f.row_text(9).find("Esc close"), std::string::npos);

    static const struct {
        const char* keys;
        int top;
    } kScroll[] = {
        {"\x1b[B", 1}, {"\x1b[A", 0}, {"\x1b[A", 0}, {"\x1b[6~", 8}, {" ", 16},
        {"\x1b[6~", 22}, {"\x1b[B", 22}, {"\x1b[5~", 14}, {"\x1b[H", 0}, {"\x1b[F", 22},
    };
    // Eight lines show at a time, so the last possible top is 30 - 8 = 22. Page Down goes 8, 16
    // (by the space bar) and then 22, where 24 would leave empty rows; Page Up from there gives
    // 14. Up at the top stays at 0.
    for (const auto& s : kScroll) {
        feed(s.keys);
        EXPECT_EQ(desk_.help().top(), s.top) << s.keys;
    }
    f = desk_.compose();
    EXPECT_EQ(f.row_text(8).substr(0, 7), "line 30");
    // Keys never reach a window while the viewer shows.
    EXPECT_TRUE(take_posted().empty());
    feed("q");
    EXPECT_FALSE(desk_.help_open());

    // Escape closes, and so does the viewer's own menu.
    desk_.show_help_text("Help", text);
    desk_.handle(key(win::VK_ESCAPE));
    EXPECT_FALSE(desk_.help_open());
    desk_.show_help_text("Help", text);
    // While the viewer shows, F10 opens a menu that belongs to it. Its Close shuts the viewer and
    // posts nothing, since no window is concerned.
    desk_.handle(key(plat::terminal::VK_F10));
    ASSERT_TRUE(desk_.menu_open());
    feed("c");
    EXPECT_FALSE(desk_.help_open());
    EXPECT_TRUE(take_posted().empty());
}

// A failed read does not keep the viewer shut: it opens with the message as its text and the
// file's name in the title, so the user sees why there is no help.
TEST_F(TerminalDesktop, HelpFileThatCannotBeReadSaysSo) {
    desk_.show_help("/nonexistent-dir/vardeln.hlp");
    ASSERT_TRUE(desk_.help_open());
    Frame f = desk_.compose();
    EXPECT_NE(f.row_text(1).find("Cannot open"), std::string::npos) << f.row_text(1);
    EXPECT_NE(f.row_text(0).find("vardeln.hlp"), std::string::npos);
}

// Each size goes through every state the desktop can draw: plain window, window menu, icon
// selection, icon menu and help. The frames are checked for their size and for output without
// controls.
TEST_F(TerminalDesktop, TinySizesNeverBreakTheDesktop) {
    static const struct {
        int cols, rows;
    } kSizes[] = {{0, 0}, {1, 1}, {1, 0}, {0, 5}, {2, 2}, {3, 1}, {5, 3}, {-4, -2}, {12, 4}, {1, 40}};
    for (const auto& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.cols) + "x" + std::to_string(s.rows));
        desk_.resize(s.cols, s.rows);
        // Negative sizes count as 0. The client area loses two rows to the title and the status
        // line and also stops at 0, so a screen of one row leaves the window none.
        int cols = std::max(0, s.cols), rows = std::max(0, s.rows);
        int w = 0, h = 0;
        desk_.client_size(&w, &h);
        EXPECT_EQ(w, cols * 8);
        EXPECT_EQ(h, std::max(0, rows - 2) * 16);
        plat::windows::Window* rec = plat::windows::find(console_);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->client_width, w);
        EXPECT_EQ(rec->client_height, h);
        win::CreateCaret(console_, 0, 0, 16);
        // Column 50 and row 50 lie outside the largest sizes of the table (12 columns, 40 rows),
        // so the cursor must be hidden at each of them.
        win::SetCaretPos(3 + 8 * 50, 16 * 50);
        win::ShowCaret(console_);
        Frame f = desk_.compose();
        EXPECT_EQ(f.cols, cols);
        EXPECT_EQ(f.rows, rows);
        EXPECT_FALSE(f.cursor_visible);  // the caret lies off the screen
        checked_text(plat::terminal::render(nullptr, f));
        desk_.handle(key(plat::terminal::VK_F10));
        f = desk_.compose();
        checked_text(plat::terminal::render(nullptr, f));
        desk_.handle(key(win::VK_ESCAPE));
        desk_.handle(key(plat::terminal::VK_F9));
        desk_.handle(key(plat::terminal::VK_F10));
        desk_.compose();
        // The first Escape is for the icon's menu, the second for a selection that may remain. An
        // Escape that neither takes goes to the window and is dropped at the end of the round.
        desk_.handle(key(win::VK_ESCAPE));
        desk_.handle(key(win::VK_ESCAPE));
        desk_.show_help_text("Help", "a\nb\nc");
        desk_.handle(key(win::VK_NEXT));
        f = desk_.compose();
        checked_text(plat::terminal::render(nullptr, f));
        desk_.handle(key(win::VK_ESCAPE));
        // Right clicks at cells (0, 0) and (2, 1); for the smallest sizes these lie off the
        // screen, as they can when a report was sent before the screen shrank.
        feed("\x1b[<2;1;1M\x1b[<2;3;2M");
        // The caret is given up so that the next round starts by making its own.
        win::DestroyCaret();
        take_posted();
    }
}

// Follows a menu from its item texts to a choice: menu_entries() prepares the labels, PopupMenu
// moves and draws, and entry_at() maps a screen cell back to an entry.
TEST(TerminalMenu, EntriesShowTheMarkedLetterAndSeparators) {
    std::vector<plat::windows::MenuItem> items = {
        {win::SC_RESTORE, win::MF_STRING, "&Restore"},
        {0, win::MF_SEPARATOR, ""},
        {7, win::MF_STRING, "Fish && &Chips\tF2"},
        {8, win::MF_GRAYED, "&Gone"},
        {9, win::MF_STRING, "No mark"},
    };
    auto e = plat::terminal::menu_entries(items, true);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].label, U"Restore");
    EXPECT_EQ(e[0].mnemonic, 0);
    EXPECT_TRUE(e[1].separator);
    EXPECT_EQ(e[2].label, U"Fish & Chips  F2");
    // A doubled & is one plain character in the label and no mark. In "Fish & Chips" the marked C
    // is therefore at position 7, counted in the finished label, and its key is kept in lower
    // case.
    EXPECT_EQ(e[2].mnemonic, 7);
    EXPECT_EQ(e[2].key, 'c');
    EXPECT_TRUE(e[3].grayed);
    EXPECT_EQ(e[4].mnemonic, -1);

    plat::terminal::PopupMenu m;
    m.open(e);
    EXPECT_EQ(m.selected(), 0);
    win::UINT id = 0;
    m.handle(key(win::VK_DOWN), &id);
    EXPECT_EQ(m.selected(), 2);  // the separator is skipped
    m.handle(key(win::VK_DOWN), &id);
    EXPECT_EQ(m.selected(), 4);  // and so is the grayed item
    m.handle(key(win::VK_DOWN), &id);
    EXPECT_EQ(m.selected(), 0);  // round to the top
    Frame f(30, 8);
    m.draw(f, 1, 2);
    EXPECT_EQ(f.row_text(1).rfind("  ┌─", 0), 0u);
    EXPECT_EQ(f.row_text(3).rfind("  ├─", 0), 0u);
    // Drawn at row 1, column 2, the box has its border in row 1 and entry 0 in row 2, so row 4 is
    // entry 2. Column 1 lies left of the box and gives -1.
    EXPECT_EQ(m.entry_at(4, 5), 2);
    EXPECT_EQ(m.entry_at(4, 1), -1);
    // Too little room: the box is moved and cut, and the selection still shows.
    Frame small(8, 4);
    m.handle(key(win::VK_END), &id);
    // Five entries and two borders need 7 rows and there are 4. End has selected the last entry,
    // so the part that is drawn has to be the one holding "No mark".
    m.draw(small, 3, 6);
    std::string all;
    for (int r = 0; r < small.rows; ++r) all += small.row_text(r);
    EXPECT_NE(all.find("No"), std::string::npos) << all;
    // The letter chooses entry 2 although entry 4 is selected, stores its id and closes the menu.
    // The capital is matched with the key kept in lower case.
    EXPECT_EQ(m.handle(chr('C', 'C', kShift), &id), plat::terminal::PopupMenu::Result::Chosen);
    EXPECT_EQ(id, 7u);
    EXPECT_FALSE(m.is_open());
}

// CR LF, a lone CR and LF each end a line, and the last LF opens no empty fourth one. The tab
// after "a" fills up to column 8, which is 7 blanks; the bell and ESC become one blank each.
TEST(TerminalHelp, LinesExpandTabsAndHideControls) {
    auto lines = plat::terminal::help_lines(U"a\tb\r\nab\x07\x1b[1m\rlast\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], U"a       b");
    EXPECT_EQ(lines[1], U"ab  [1m");
    EXPECT_EQ(lines[2], U"last");
}

// A pseudo-terminal for the backend's own tests: the backend gets the
// terminal side, the test reads and writes the other.
class TerminalPty : public core_test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // program. Access has to be granted and unlocked before the other side can be opened by
        // name.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) GTEST_SKIP() << "no pseudo-terminal";
        const char* name = ptsname(master_);
        if (name == nullptr) GTEST_SKIP() << "no pseudo-terminal";
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) GTEST_SKIP() << "no pseudo-terminal";
        struct winsize ws{};
        ws.ws_col = 50;
        ws.ws_row = 12;
        // Set before a backend exists, so that it starts with 50 by 12 and not with a size of 0.
        ioctl(master_, TIOCSWINSZ, &ws);
        // The test's side does not block, so a read with nothing to fetch returns at once. The
        // backend's side is left as it was opened.
        int flags = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    }

    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when one descriptor or both may still be -1.
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        CoreTest::TearDown();
    }

    // Reads what the backend wrote until `needle` shows (bounded: the
    // pseudo-terminal hands bytes on a moment later).
    std::string read_until(const std::string& needle) {
        std::string out;
        char buffer[65536];
        // Searches all the output gathered so far, because the needle can be split between two
        // reads. After 200 waits of 50 ms it gives up and returns what came, so callers must check
        // for the needle themselves.
        for (int i = 0; i < 200 && out.find(needle) == std::string::npos; ++i) {
            struct pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Everything the backend wrote so far: the test writes a mark after it
    // through its own descriptor and reads up to the mark.
    std::string read_all() {
        static const std::string kMark = "@@mark@@";
        // The mark goes through the same side as the backend's output, so it arrives after
        // everything already written there. Output that the backend still holds back is not waited
        // for.
        EXPECT_EQ(write(slave_, kMark.data(), kMark.size()), static_cast<ssize_t>(kMark.size()));
        std::string out = read_until(kMark);
        auto at = out.find(kMark);
        EXPECT_NE(at, std::string::npos);
        return at == std::string::npos ? out : out.substr(0, at);
    }

    // Types bytes into the terminal and runs the event loop until `count`
    // messages were posted (bounded); returns them.
    std::vector<win::MSG> type(const std::string& bytes, std::size_t count) {
        EXPECT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::vector<win::MSG> got;
        // May return more than `count`, as it takes whatever one turn of the loop posted. With a
        // count of 0 the bytes are only written and the loop does not run at all.
        for (int i = 0; i < 100 && got.size() < count; ++i) {
            plat::loop::run_once(50);
            for (const win::MSG& m : take_posted()) got.push_back(m);
        }
        return got;
    }

    // Runs the event loop until nothing more is ready (bounded).
    static void pump() {
        // run_once(0) does not wait; a result of 0 means nothing was ready and ends the loop. The
        // bound holds if handling one event keeps making another.
        for (int i = 0; i < 20 && plat::loop::run_once(0) > 0; ++i) {
        }
    }

    int master_ = -1;
    int slave_ = -1;
};

TEST_F(TerminalPty, TakesTheTerminalAndGivesItBackUnchanged) {
    struct termios before{};
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    // The terminal must begin in line mode, or finding that mode off after start() would prove
    // nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);
    int slave_flags = fcntl(slave_, F_GETFL);

    win::HWND w = make("pty window");
    win::ShowWindow(w, win::SW_SHOW);
    win::SetFocus(w);
    {
        // A scope of its own, so that the backend is gone before TearDown closes the descriptor it
        // uses.
        plat::terminal::TerminalBackend b(slave_, slave_, plat::terminal::Capabilities::fallback());
        int dw = 0, dh = 0;
        b.default_client_size(&dw, &dh);
        EXPECT_EQ(dw, 50 * 8);
        EXPECT_EQ(dh, 10 * 16);
        b.start();
        struct termios raw{};
        ASSERT_EQ(tcgetattr(slave_, &raw), 0);
        // Without line mode off, keys would arrive only after Enter; with echo left on, the
        // terminal would print them over the screen.
        EXPECT_FALSE(raw.c_lflag & ICANON);
        EXPECT_FALSE(raw.c_lflag & ECHO);
        EXPECT_TRUE(raw.c_lflag & ISIG);  // Ctrl-C still ends the program cleanly
        // Status flags such as O_NONBLOCK belong to the open file description, which other
        // programs on the same terminal may share, so the backend must not set them.
        EXPECT_EQ(fcntl(slave_, F_GETFL), slave_flags);  // the shared description is untouched

        std::string screen = read_all();
        EXPECT_NE(screen.find("\x1b[?1049h"), std::string::npos);
        EXPECT_NE(screen.find("\x1b[?1006h"), std::string::npos);
        EXPECT_NE(screen.find("pty window"), std::string::npos);
        plat::windows::Window* rec = plat::windows::find(w);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->client_width, 50 * 8);
        EXPECT_EQ(rec->client_height, 10 * 16);
        take_posted();

        // Typed bytes arrive as messages through the event loop.
        std::vector<win::MSG> got = type("k\x1b[A", 3);
        // The letter gives two messages, key-down and character, and the arrow one, so the arrow
        // is element 2.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[1].message, win::WM_CHAR);
        EXPECT_EQ(got[1].wParam, 'k');
        EXPECT_EQ(got[2].wParam, win::VK_UP);

        // A change of the window is drawn at the next wake, as a difference.
        read_all();
        paint_cells(w, 0, 0, "painted");
        b.surface_changed(w);
        pump();
        std::string diff = read_all();
        EXPECT_NE(diff.find("painted"), std::string::npos);
        // A clear would mean that the whole frame was drawn again for one changed row.
        EXPECT_EQ(diff.find("\x1b[2J"), std::string::npos);

        // A new size reaches every top-level window.
        struct winsize ws{};
        ws.ws_col = 30;
        ws.ws_row = 6;
        ioctl(master_, TIOCSWINSZ, &ws);
        // Called directly: the pseudo-terminal is not the controlling terminal of this program, so
        // the resize sends it no SIGWINCH.
        b.check_size();
        rec = plat::windows::find(w);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->client_width, 30 * 8);
        // Six rows less the title and the status line are 4, or 64 pixels.
        EXPECT_EQ(rec->client_height, 4 * 16);
        EXPECT_EQ(b.desktop().cols(), 30);
        EXPECT_NE(read_all().find("\x1b[2J"), std::string::npos);  // drawn whole

        b.stop();
        std::string restore = read_all();
        EXPECT_NE(restore.find("\x1b[?1049l"), std::string::npos);
        EXPECT_NE(restore.find("\x1b[?1000l"), std::string::npos);
        EXPECT_NE(restore.find("\x1b[?25h"), std::string::npos);
        struct termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        // Input, output and local modes are compared one by one with those saved before the start.
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);

        // After the stop nothing more is drawn, and a second stop writes nothing.
        b.windows_changed();
        pump();
        b.stop();
        EXPECT_EQ(read_all(), "");
    }
    take_posted();
}

// The whole output of 300 large changes cannot fit the terminal's buffer. The backend may leave
// out frames in between, but it must not wait, must not cut a sequence, and must end with the
// newest state.
TEST_F(TerminalPty, AStalledTerminalNeverBlocksAndGetsTheNewestFrame) {
    struct winsize ws{};
    ws.ws_col = 250;
    ws.ws_row = 80;
    ioctl(master_, TIOCSWINSZ, &ws);
    win::HWND w = make("busy window");
    win::ShowWindow(w, win::SW_SHOW);
    plat::terminal::TerminalBackend b(slave_, slave_, plat::terminal::Capabilities::fallback());
    b.start();
    // Nobody reads the terminal: its buffer fills, and every flush must
    // still return at once.
    for (int i = 0; i < 300; ++i) {
        // The rows stay under 70 and the text ends at column 247 at the latest, so paint_cells()
        // clips nothing on this 250 by 80 screen. The changing letter makes the texts differ in
        // more than their number.
        paint_cells(w, i % 70, i % 200, "frame " + std::to_string(i) + std::string(40, static_cast<char>('a' + i % 26)));
        b.flush();
    }
    // Once the terminal takes output again, the newest state arrives.
    std::string out;
    char buffer[65536];
    for (int i = 0; i < 400 && out.find("frame 299") == std::string::npos; ++i) {
        // The loop turn lets the backend write on as the read makes room. The read returns -1 when
        // there is nothing, and that just means another round.
        plat::loop::run_once(10);
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(out.find("frame 299"), std::string::npos);
    // The rest of that frame may still be on its way: read until the
    // terminal has been quiet for two passes.
    for (int i = 0, quiet = 0; i < 400 && quiet < 2; ++i) {
        plat::loop::run_once(10);
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            // One empty pass can fall between two writes of the backend, so the count of quiet
            // passes starts again with each byte that comes.
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    EXPECT_EQ(b.dropped_bytes(), 0u);
    // Begins just after "\x1b[?1006h", the last of the sequences that enter the desktop, which is
    // 8 bytes long. The output has to be complete by now: a sequence cut at the end would fail the
    // check.
    checked_text(out.substr(out.find("\x1b[?1006h") + 8));
    b.stop();
    take_posted();
}

TEST_F(TerminalPty, TheSequencesAreThoseOfTheTerminalThatTermNames) {
    terminal_test::TestTerminfo db;
    if (!db.ok()) GTEST_SKIP() << "tic is not installed";
    // Set before the backend is made, since without a table given to it the constructor chooses
    // one by TERM.
    test_support::ScopedEnv term("TERM", "vardeln-test");
    win::HWND w = make("own sequences");
    win::ShowWindow(w, win::SW_SHOW);
    {
        plat::terminal::TerminalBackend b(slave_, slave_);
        EXPECT_EQ(b.capabilities(), plat::terminal::Capabilities::for_terminal("vardeln-test"));
        b.start();
        std::string screen = read_all();
        // rfind with position 0 asks whether the output begins with the text, so nothing may be
        // written before the alternate screen is on.
        EXPECT_EQ(screen.rfind("\x1b[?47h\x1b[?7l", 0), 0u) << screen;  // its alternate screen, built-in wrap
        EXPECT_NE(screen.find("\x1b[2J\x1b[H"), std::string::npos) << screen;
        EXPECT_NE(screen.find("\x1b[1;1f"), std::string::npos) << screen;
        EXPECT_NE(screen.find("\x1b[0;30;47;27;7m"), std::string::npos) << screen;  // its reverse video
        EXPECT_EQ(screen.find("\x1b[?1049h"), std::string::npos) << screen;
        b.stop();
        // The whole output of stop(), in order. It begins with CAN, which makes the terminal
        // abandon a sequence that was cut short, so that the ones after it are understood.
        EXPECT_EQ(read_all(), "\x18\x1b[m\x1b[?1006l\x1b[?1000l\x1b[?7h\x1b[?25;12h\x1b[?47l");
    }
    take_posted();
}

// A lone ESC waits 50 ms of the layer's clock (a loop timer) for the rest of
// a sequence, then is the Escape key; bytes that follow in time make a key
// of their own.
TEST_F(TerminalPty, ALoneEscapeBecomesTheEscapeKeyWhenItsWaitIsUp) {
    win::HWND w = make("pty window");
    win::ShowWindow(w, win::SW_SHOW);
    win::SetFocus(w);
    // With the clock held, time passes only through advance_clock(), so the limit can be tested to
    // the millisecond however slow the machine is.
    win::testing::hold_clock(true);
    {
        plat::terminal::TerminalBackend b(slave_, slave_, plat::terminal::Capabilities::fallback());
        b.start();
        read_all();
        take_posted();
        // The ESC reaches the terminal's input a moment later; the backend
        // reads it in a turn of the loop.
        ASSERT_EQ(write(master_, "\x1b", 1), 1);
        int waiting = 0;
        // Waits until the byte has reached the terminal's input, without running the loop, so that
        // the backend cannot have read it yet. FIONREAD gives the number of bytes waiting.
        for (int i = 0; i < 200 && waiting == 0; ++i) {
            struct pollfd p{slave_, POLLIN, 0};
            poll(&p, 1, 5);
            ioctl(slave_, FIONREAD, &waiting);
        }
        ASSERT_EQ(waiting, 1);
        // Now the loop runs until the count is back to 0, which shows that the backend has taken
        // the ESC.
        for (int i = 0; i < 200 && waiting != 0; ++i) {
            plat::loop::run_once(5);
            ioctl(slave_, FIONREAD, &waiting);
        }
        ASSERT_EQ(waiting, 0);
        plat::loop::run_once(0);
        std::vector<win::MSG> got = take_posted();
        EXPECT_TRUE(got.empty()) << "the clock stands: the ESC still waits";
        // 49 ms in all is still inside the wait; the 1 ms added below reaches 50, and the next
        // turn of the loop runs the timer.
        win::testing::advance_clock(49);
        plat::loop::run_once(0);
        EXPECT_TRUE(take_posted().empty()) << "1 ms early";
        win::testing::advance_clock(1);
        plat::loop::run_once(0);
        got = take_posted();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message, win::WM_KEYDOWN);
        EXPECT_EQ(got[0].wParam, win::VK_ESCAPE);

        // ESC and the rest of its sequence within the wait: one key.
        got = type("\x1b", 0);
        win::testing::advance_clock(20);
        got = type("[A", 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].wParam, win::VK_UP);
        // Goes well past the 50 ms. A timer left over from the ESC would now post an Escape key
        // after the arrow.
        win::testing::advance_clock(100);
        plat::loop::run_once(0);
        EXPECT_TRUE(take_posted().empty()) << "the wait ended with the sequence";
        b.stop();
    }
    // The clock is let run again, as it is shared by the layer and not part of this fixture.
    win::testing::hold_clock(false);
    take_posted();
}

// Beeps that come too close together are dropped and not saved up: three at once ring one bell,
// and after 300 ms more of the layer's clock the next one rings again.
TEST_F(TerminalPty, BeepsAreRationed) {
    plat::terminal::TerminalBackend b(slave_, slave_, plat::terminal::Capabilities::fallback());
    b.start();
    // Takes the first screen out of the way, so that the comparisons below see the bell alone.
    read_all();
    b.beep();
    b.beep();
    b.beep();
    EXPECT_EQ(read_all(), "\a");
    win::testing::advance_clock(300);
    b.beep();
    EXPECT_EQ(read_all(), "\a");
    b.stop();
}

}  // namespace
