// Painting into cell surfaces: drawing objects, device contexts, text and
// rectangles, BeginPaint and EndPaint, and the caret.
#include <gtest/gtest.h>

#include <string>

#include "paint_support.h"
#include "win/gdi.h"
#include "win/testing.h"
#include "win/user.h"

namespace {

using paint_test::PaintTest;

// The cell of a window's surface at a column and row.
plat::display::Cell cell(win::HWND hwnd, int col, int row) {
    // The window must have a surface and the position must lie inside it, because neither the
    // pointer nor the index is checked here.
    plat::display::Surface* s = plat::display::surface_of(hwnd);
    // Cells lie row by row: on a surface of 10 columns and 4 rows, column 9 of row 3 is index 3 *
    // 10 + 9 = 39, the last of 40.
    return s->cells[static_cast<std::size_t>(row * s->cols + col)];
}

TEST_F(PaintTest, StockObjectsHaveFixedHandlesAndSurviveDeletion) {
    win::HGDIOBJ grey = win::GetStockObject(win::LTGRAY_BRUSH);
    ASSERT_NE(grey, 0);
    EXPECT_EQ(win::GetStockObject(win::LTGRAY_BRUSH), grey);
    EXPECT_NE(win::GetStockObject(win::WHITE_BRUSH), grey);
    EXPECT_NE(win::GetStockObject(win::SYSTEM_FONT), 0);
    EXPECT_NE(win::GetStockObject(win::BLACK_PEN), 0);
    for (int bad : {-1, 9, 17, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(win::GetStockObject(bad), 0);
    }
    // Deleting a stock object reports success but has no effect. The SelectObject below shows it,
    // since a handle that is no object would give 0 there.
    EXPECT_TRUE(win::DeleteObject(grey));
    win::HDC dc = win::GetDC(0);
    EXPECT_NE(win::SelectObject(dc, grey), 0) << "a stock object stays usable after DeleteObject";
    win::ReleaseDC(0, dc);
}

TEST_F(PaintTest, FontsAreMadeDeletedOnceAndThenRefused) {
    win::HFONT font = win::CreateFont(15, 8, 0, 0, win::FW_DONTCARE, 0, 0, 0, win::ANSI_CHARSET, 0, 0, 0,
                                      win::FF_MODERN | win::DEFAULT_PITCH, "Terminal");
    ASSERT_NE(font, 0);
    win::HFONT other = win::CreateFont(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Courier");
    EXPECT_NE(other, font);

    win::HDC dc = win::GetDC(0);
    win::HGDIOBJ system = win::GetStockObject(win::SYSTEM_FONT);
    // SelectObject returns the object of the same kind that it replaced, so each expected value
    // here is what an earlier call left in the context: first the system font, then font, then
    // other.
    EXPECT_EQ(win::SelectObject(dc, font), system) << "a new context holds the system font";
    EXPECT_EQ(win::SelectObject(dc, other), font);
    win::HGDIOBJ brush = win::GetStockObject(win::LTGRAY_BRUSH);
    EXPECT_EQ(win::SelectObject(dc, brush), win::GetStockObject(win::WHITE_BRUSH))
        << "a brush replaces the brush, not the font";
    EXPECT_EQ(win::SelectObject(dc, font), other);

    // font was selected again just above, so this also shows that a font can be deleted while a
    // context holds it. The handle dies with the first call, which is why the second one fails.
    EXPECT_TRUE(win::DeleteObject(font));
    EXPECT_FALSE(win::DeleteObject(font));
    EXPECT_EQ(win::SelectObject(dc, font), 0) << "a deleted font is no object";
    EXPECT_TRUE(win::DeleteObject(other));
    EXPECT_EQ(win::SelectObject(0x7777, brush), 0) << "no such context";
    win::ReleaseDC(0, dc);
}

TEST_F(PaintTest, TextMetricsDescribeOneCell) {
    win::HWND w = make();
    win::HDC dc = win::GetDC(w);
    win::TEXTMETRIC tm{};
    ASSERT_TRUE(win::GetTextMetrics(dc, &tm));
    EXPECT_EQ(tm.tmAveCharWidth, 8);
    EXPECT_EQ(tm.tmHeight, 15);
    // Height and leading add up to the 16 pixels of a row, and the width above is the 8 pixels of
    // a column. The pixel positions in the other tests are built from these two numbers.
    EXPECT_EQ(tm.tmHeight + tm.tmExternalLeading, 16);
    // SetBkMode returns the mode it replaces, so this first call also proves that a new context
    // starts out OPAQUE. The result 0 stands for failure, be it an unknown mode or a context
    // already released.
    EXPECT_EQ(win::SetBkMode(dc, win::TRANSPARENT), win::OPAQUE);
    EXPECT_EQ(win::SetBkMode(dc, win::OPAQUE), win::TRANSPARENT);
    EXPECT_EQ(win::SetBkMode(dc, 7), 0);
    EXPECT_EQ(win::ReleaseDC(w, dc), 1);
    EXPECT_FALSE(win::GetTextMetrics(dc, &tm)) << "a released context is gone";
    EXPECT_EQ(win::SetBkMode(dc, win::OPAQUE), 0);
}

TEST_F(PaintTest, TextLandsInTheCellsOfItsPixelPosition) {
    // The column is x / 8 and the row y / 16, both rounded down: (7, 31) gives column 0 of row 1.
    // At x = -16 the text starts in column -2 and loses two letters; at x = 240 it starts in
    // column 30 of 32 and keeps two. Rounding toward zero would put y = -1 in row 0 and let
    // "above" show. The row field names the row looked at, not always the one drawn to.
    static const struct {
        int x, y;
        const char* text;
        int row;
        std::string want;
    } kCases[] = {
        {0, 0, "abc", 0, "abc"},
        {3, 0, "abc", 0, "abc"},          // the margin stays within the first cell
        {8, 16, "abc", 1, " abc"},
        {7, 31, "x", 1, "x"},
        {-16, 0, "abcdef", 0, "cdef"},    // clipped at the left edge
        {32 * 8 - 16, 0, "abcdef", 0, std::string(30, ' ') + "ab"},
        {0, -1, "above", 0, ""},          // row -1 is outside
        {0, 16 * 5, "below", 0, ""},      // below the last row
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        // Each case gets a new window of 32 columns and 5 rows, so text from an earlier case
        // cannot satisfy or spoil a later one.
        win::HWND w = make(32 * 8, 5 * 16);
        win::HDC dc = win::GetDC(w);
        EXPECT_TRUE(win::TextOut(dc, c.x, c.y, c.text, static_cast<int>(std::string(c.text).size())));
        win::ReleaseDC(w, dc);
        EXPECT_EQ(row(w, c.row), c.want);
        win::DestroyWindow(w);
    }
}

TEST_F(PaintTest, TextKeepsEveryByteAndHonoursTheCount) {
    win::HWND w = make(80, 32);
    win::HDC dc = win::GetDC(w);
    // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
    // and b to f are hex digits. The count of 4 below ends just before that 'b'.
    const char text[] = "a\x07\xE9\xFF" "bcdef";
    EXPECT_TRUE(win::TextOut(dc, 0, 0, text, 4));
    // A negative count fails, and so does a null text with a count above 0. A null text with count
    // 0 is a valid request to draw nothing.
    EXPECT_FALSE(win::TextOut(dc, 0, 0, text, -1));
    EXPECT_FALSE(win::TextOut(dc, 0, 0, nullptr, 3));
    EXPECT_TRUE(win::TextOut(dc, 0, 16, nullptr, 0));
    win::ReleaseDC(w, dc);
    EXPECT_EQ(row(w, 0), std::string("a\x07\xE9\xFF"));
    EXPECT_EQ(cell(w, 4, 0).ch, 0) << "nothing past the count";
}

TEST_F(PaintTest, FillRectFillsTheCellsItTouches) {
    win::HWND w = make(10 * 8, 4 * 16, paint_test::kBareClass);
    win::HDC dc = win::GetDC(w);
    win::TextOut(dc, 0, 0, "0123456789", 10);
    win::TextOut(dc, 0, 16, "0123456789", 10);
    // Right and bottom are exclusive: the last pixels are 19 and 16, so x covers columns 12 / 8 =
    // 1 to 19 / 8 = 2 and y covers rows 10 / 16 = 0 to 16 / 16 = 1. A cell touched in part is
    // filled whole and loses its character.
    win::RECT r{12, 10, 20, 17};  // columns 1-2, rows 0-1
    win::HBRUSH grey = static_cast<win::HBRUSH>(win::GetStockObject(win::LTGRAY_BRUSH));
    EXPECT_EQ(win::FillRect(dc, &r, grey), 1);
    EXPECT_EQ(row(w, 0), "0  3456789");
    EXPECT_EQ(row(w, 1), "0  3456789");
    EXPECT_TRUE(cell(w, 1, 0).filled);
    EXPECT_FALSE(cell(w, 3, 0).filled);
    EXPECT_FALSE(cell(w, 1, 2).filled);

    win::RECT all{0, 0, 80, 64};
    EXPECT_EQ(win::FillRect(dc, &all, static_cast<win::HBRUSH>(win::GetStockObject(win::NULL_BRUSH))), 1);
    EXPECT_EQ(row(w, 0), "0  3456789") << "the hollow brush paints nothing";
    // The cast only satisfies the parameter type. FillRect looks at what the handle really is, so
    // a font gives 0 just like an unknown handle, while the hollow brush above counts as a brush
    // and gives 1.
    EXPECT_EQ(win::FillRect(dc, &all, static_cast<win::HBRUSH>(win::GetStockObject(win::SYSTEM_FONT))), 0);
    EXPECT_EQ(win::FillRect(dc, &all, 0x6543), 0);
    // A rectangle far beyond the surface on all sides is cut down to it, so the last cell, column
    // 9 of row 3, is filled.
    win::RECT huge{-100000, -100000, 100000, 100000};
    EXPECT_EQ(win::FillRect(dc, &huge, grey), 1);
    EXPECT_EQ(row(w, 3), "");
    EXPECT_TRUE(cell(w, 9, 3).filled);
    win::ReleaseDC(w, dc);
}

TEST_F(PaintTest, ReleaseDcTellsTheDisplayOnlyAfterDrawing) {
    win::HWND w = make();
    win::HWND other = make();
    win::HDC dc = win::GetDC(w);
    // The refused release must leave the context alive, or the release by its own window on the
    // next line would fail too.
    EXPECT_EQ(win::ReleaseDC(other, dc), 0) << "not that window's context";
    EXPECT_EQ(win::ReleaseDC(w, dc), 1);
    EXPECT_EQ(win::ReleaseDC(w, dc), 0) << "released twice";
    EXPECT_TRUE(backend_->surfaces.empty());
    dc = win::GetDC(w);
    win::TextOut(dc, 0, 0, "x", 1);
    win::ReleaseDC(w, dc);
    ASSERT_EQ(backend_->surfaces.size(), 1u);
    EXPECT_EQ(backend_->surfaces[0], w);
    EXPECT_EQ(win::GetDC(0x7FFF), 0) << "no such window";
}

TEST_F(PaintTest, ContextOfADestroyedWindowDrawsNothing) {
    win::HWND w = make();
    win::HDC dc = win::GetDC(w);
    win::DestroyWindow(w);
    // The context outlives its window: drawing calls still report success, yet there is no surface
    // left to change, so the release has nothing to tell the display.
    EXPECT_TRUE(win::TextOut(dc, 0, 0, "x", 1));
    win::RECT r{0, 0, 8, 16};
    EXPECT_EQ(win::FillRect(dc, &r, static_cast<win::HBRUSH>(win::GetStockObject(win::LTGRAY_BRUSH))), 1);
    EXPECT_EQ(win::ReleaseDC(w, dc), 1);
    EXPECT_TRUE(backend_->surfaces.empty());
}

TEST_F(PaintTest, BeginPaintErasesTheInvalidCellsAndValidates) {
    win::HWND w = make(10 * 8, 4 * 16);
    // Pending messages are handled first, so that only the rectangle invalidated below is open
    // when BeginPaint runs.
    drain();
    win::HDC dc = win::GetDC(w);
    for (int r = 0; r < 4; ++r) win::TextOut(dc, 0, r * 16, "xxxxxxxxxx", 10);
    win::ReleaseDC(w, dc);

    win::RECT part{16, 16, 40, 32};  // columns 2-4 of row 1
    win::InvalidateRect(w, &part, win::TRUE);
    win::PAINTSTRUCT ps{};
    dc = win::BeginPaint(w, &ps);
    ASSERT_NE(dc, 0);
    EXPECT_EQ(ps.hdc, dc);
    EXPECT_FALSE(ps.fErase) << "the class background did the erase";
    EXPECT_EQ(ps.rcPaint.left, 16);
    EXPECT_EQ(ps.rcPaint.bottom, 32);
    // Both flags are already clear before EndPaint, so it is BeginPaint that validates the window.
    plat::windows::Window* rec = plat::windows::find(w);
    EXPECT_FALSE(rec->needs_paint);
    EXPECT_FALSE(rec->erase_pending);
    EXPECT_EQ(row(w, 0), "xxxxxxxxxx");
    EXPECT_EQ(row(w, 1), "xx   xxxxx");
    EXPECT_TRUE(cell(w, 2, 1).filled);
    // Drawing is clipped to the cells being painted.
    win::TextOut(dc, 0, 0, "AAAAAAAAAA", 10);
    // Ten letters are written but only columns 2 to 4 are being painted, so three of them land.
    // The row of A's above lies wholly outside the rectangle and leaves no trace.
    win::TextOut(dc, 0, 16, "BBBBBBBBBB", 10);
    win::EndPaint(w, &ps);
    EXPECT_EQ(row(w, 0), "xxxxxxxxxx");
    EXPECT_EQ(row(w, 1), "xxBBBxxxxx");
    ASSERT_FALSE(backend_->surfaces.empty());
    EXPECT_EQ(backend_->surfaces.back(), w);
}

TEST_F(PaintTest, BeginPaintWithoutEraseOrBackground) {
    // fErase tells the program that it still has to erase. It is set only when an erase was asked
    // for and the class has no background to do it with, as in the second case.
    static const struct {
        const char* cls;
        bool erase;
        bool want_filled;
        bool want_fErase;
    } kCases[] = {
        {paint_test::kGreyClass, false, false, false},
        {paint_test::kBareClass, true, false, true},
        {paint_test::kGreyClass, true, true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.cls) + (c.erase ? " erase" : " no erase"));
        win::HWND w = make(80, 32, c.cls);
        drain();
        plat::display::Surface* s = plat::display::surface_of(w);
        // Every cell is reset, so a filled mark found after BeginPaint can only come from its own
        // erase.
        s->cells.assign(s->cells.size(), plat::display::Cell{});
        win::HDC dc = win::GetDC(w);
        win::TextOut(dc, 0, 0, "keep", 4);
        win::ReleaseDC(w, dc);
        win::InvalidateRect(w, nullptr, c.erase ? win::TRUE : win::FALSE);
        win::PAINTSTRUCT ps{};
        win::BeginPaint(w, &ps);
        EXPECT_EQ(ps.fErase != 0, c.want_fErase);
        EXPECT_EQ(cell(w, 0, 0).filled, c.want_filled);
        EXPECT_EQ(row(w, 0), c.want_filled ? "" : "keep");
        win::EndPaint(w, &ps);
        win::DestroyWindow(w);
    }
}

TEST_F(PaintTest, PaintMessagesMergeIntoOnePaint) {
    win::HWND w = make(80, 32);
    drain();
    int paints = 0;
    paint_test::paint_handler() = [&](win::HWND hwnd) {
        ++paints;
        win::PAINTSTRUCT ps{};
        win::HDC dc = win::BeginPaint(hwnd, &ps);
        win::TextOut(dc, 0, 0, "painted", 7);
        win::EndPaint(hwnd, &ps);
    };
    // All five requests arrive before any message is handled, so they add to one pending state and
    // the handler runs once, not five times.
    for (int i = 0; i < 5; ++i) win::InvalidateRect(w, nullptr, win::TRUE);
    drain();
    EXPECT_EQ(paints, 1);
    EXPECT_EQ(row(w, 0), "painted");
    EXPECT_EQ(win::BeginPaint(0x7FFF, nullptr), 0);
}

TEST_F(PaintTest, ClientRectIsTheClientSize) {
    win::HWND w = make(643, 100);
    win::RECT r{1, 2, 3, 4};
    ASSERT_TRUE(win::GetClientRect(w, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 643);
    EXPECT_EQ(r.bottom, 100);
    // Only whole cells count: 100 / 16 gives 6 rows and 643 / 8 gives 80 columns, while
    // GetClientRect keeps the exact pixels.
    EXPECT_EQ(win::testing::surface_rows(w).size(), 6u);
    EXPECT_EQ(win::testing::surface_rows(w)[0].size(), 80u);
    EXPECT_FALSE(win::GetClientRect(0x7FFF, &r));
    EXPECT_TRUE(win::testing::surface_rows(0x7FFF).empty());
}

TEST_F(PaintTest, CaretHidingIsCounted) {
    win::HWND w = make();
    // The hide count starts at 1 and the caret shows at 0. The calls below take it to 0, keep it
    // at 0 for the surplus show, then raise it to 1 and 2, and two shows bring it back to 1 and 0.
    // HideCaret(0) acts on the present caret whichever window owns it.
    ASSERT_TRUE(win::CreateCaret(w, 0, 0, 16));
    win::testing::CaretState s = win::testing::caret_state();
    EXPECT_EQ(s.owner, w);
    EXPECT_FALSE(s.visible) << "a new caret is hidden";
    EXPECT_EQ(s.width, 1) << "width 0 is the thin default";
    EXPECT_EQ(s.height, 16);
    EXPECT_TRUE(win::ShowCaret(w));
    EXPECT_TRUE(win::testing::caret_state().visible);
    EXPECT_TRUE(win::ShowCaret(w));
    EXPECT_TRUE(win::HideCaret(w));
    EXPECT_FALSE(win::testing::caret_state().visible) << "a surplus show is not saved up";
    EXPECT_TRUE(win::HideCaret(0));
    EXPECT_TRUE(win::ShowCaret(w));
    EXPECT_FALSE(win::testing::caret_state().visible) << "two hides need two shows";
    EXPECT_TRUE(win::ShowCaret(w));
    EXPECT_TRUE(win::testing::caret_state().visible);

    win::HWND other = make();
    EXPECT_FALSE(win::ShowCaret(other));
    EXPECT_FALSE(win::HideCaret(other));
    EXPECT_TRUE(win::testing::caret_state().visible);
}

TEST_F(PaintTest, CaretMovesAndGoesWithItsOwner) {
    win::POINT p{5, 5};
    // With no caret present, reading, moving and destroying it all fail, and a caret cannot be
    // made for an unknown window.
    EXPECT_FALSE(win::GetCaretPos(&p));
    EXPECT_FALSE(win::SetCaretPos(1, 2));
    EXPECT_FALSE(win::DestroyCaret());
    EXPECT_FALSE(win::CreateCaret(0x7FFF, 0, 1, 1));

    win::HWND w = make();
    int before = backend_->carets;
    ASSERT_TRUE(win::CreateCaret(w, 0, 2, 16));
    EXPECT_TRUE(win::SetCaretPos(27, 48));
    ASSERT_TRUE(win::GetCaretPos(&p));
    EXPECT_EQ(p.x, 27);
    EXPECT_EQ(p.y, 48);
    EXPECT_EQ(win::testing::caret_state().pos.x, 27);
    EXPECT_GT(backend_->carets, before) << "the display hears of caret changes";

    win::HWND second = make();
    ASSERT_TRUE(win::CreateCaret(second, 0, 0, 0));
    EXPECT_EQ(win::testing::caret_state().owner, second) << "a new caret replaces the old one";
    // A height of 0 becomes 1, as a width of 0 does.
    EXPECT_EQ(win::testing::caret_state().height, 1);
    win::DestroyWindow(second);
    EXPECT_EQ(win::testing::caret_state().owner, 0) << "the caret goes with its window";
    ASSERT_TRUE(win::CreateCaret(w, 0, 0, 16));
    EXPECT_TRUE(win::DestroyCaret());
    EXPECT_EQ(win::testing::caret_state().owner, 0);
}

TEST_F(PaintTest, PaintingHidesTheCaretOfItsWindowOnly) {
    win::HWND w = make(80, 32);
    win::HWND other = make(80, 32);
    drain();
    ASSERT_TRUE(win::CreateCaret(w, 0, 0, 16));
    win::ShowCaret(w);
    win::InvalidateRect(w, nullptr, win::TRUE);
    win::PAINTSTRUCT ps{};
    win::BeginPaint(w, &ps);
    EXPECT_FALSE(win::testing::caret_state().visible);
    win::EndPaint(w, &ps);
    EXPECT_TRUE(win::testing::caret_state().visible);

    // Painting a window that does not own the caret must leave the hide count alone, in BeginPaint
    // and in EndPaint.
    win::BeginPaint(other, &ps);
    EXPECT_TRUE(win::testing::caret_state().visible);
    win::EndPaint(other, &ps);

    // A caret made anew during the paint is not shown by EndPaint.
    win::BeginPaint(w, &ps);
    // The caret that BeginPaint hid is replaced here. If EndPaint undid that hide on the new
    // caret, its starting count of 1 would fall to 0 and it would appear without any ShowCaret.
    win::CreateCaret(w, 0, 0, 16);
    win::EndPaint(w, &ps);
    EXPECT_FALSE(win::testing::caret_state().visible);
}

TEST_F(PaintTest, ConsoleTextGoesToTheDisplay) {
    win::HWND w = make();
    win::DisplayConsoleText(w, "abc\n");
    // A null text is dropped without reaching the display, so just one entry is recorded, with its
    // newline kept.
    win::DisplayConsoleText(w, nullptr);
    ASSERT_EQ(backend_->texts.size(), 1u);
    EXPECT_EQ(backend_->texts[0].first, w);
    EXPECT_EQ(backend_->texts[0].second, "abc\n");
}

}  // namespace
