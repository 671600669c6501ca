// Console records and window lifetime: opening in both modes, the record's
// settings, closing by the program and by the user, identification, the
// parent, and the library's start-up and exit.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "console_support.h"
#include "win/kernel.h"

namespace {

using console_test::ConsoleTest;
using console_test::pump;
using console_test::rec;

// Calls the exported openTTY itself, so each argument is known here and can be looked up in the
// window and in the record. The metrics and the caret checked at the end depend on the console
// having been shown with the focus.
TEST_F(ConsoleTest, OpenTTYMakesAFocusedConsoleWithItsRecord) {
    // The last argument has to be nonzero: with 0, the check below that the record's flags are 0
    // would pass even if the argument were stored.
    win::HWND tty = openTTY(parent_, "monitor", "# ", 5);
    ASSERT_NE(tty, 0);
    opened_.push_back(tty);
    char cls[100];
    win::GetClassName(tty, cls, sizeof cls);
    EXPECT_STREQ(cls, "konsel.class");
    char title[100];
    win::GetWindowText(tty, title, sizeof title);
    EXPECT_STREQ(title, "monitor");
    EXPECT_TRUE(win::IsWindowVisible(tty));
    EXPECT_EQ(win::GetFocus(), tty) << "shown normally, the console takes the focus";

    konsel::tty_data* x = rec(tty);
    ASSERT_NE(x, nullptr);
    EXPECT_NE(x->handle, 0);
    EXPECT_EQ(x->parent, parent_);
    EXPECT_EQ(x->ttywin, tty);
    EXPECT_EQ(x->mode, 0);
    EXPECT_EQ(x->flags, 0) << "the flags argument is not kept";
    EXPECT_STREQ(x->title, "monitor");
    EXPECT_STREQ(x->prompt, "# ");
    EXPECT_EQ(x->lmarg, 3);
    EXPECT_EQ(x->echo.fno, -1);
    EXPECT_EQ(x->tty_input, tty_input_);
    EXPECT_EQ(x->tty_expired, tty_destroyed_);
    EXPECT_EQ(x->tty_clicked, tty_clicked_);
    // RegisterWindowMessage gives the same number for the same text, so the test can ask for it by
    // name and compare.
    EXPECT_EQ(x->tty_key, win::RegisterWindowMessage("TTY_KEY"));
    EXPECT_EQ(x->char_width, 8) << "measured on the first focus";
    EXPECT_EQ(x->char_height, 16);
    EXPECT_EQ(x->line_height, 16);
    EXPECT_EQ(x->row, 0);
    EXPECT_EQ(x->input_len, 0);
    EXPECT_EQ(x->ih.count, 0);

    // There is a single caret for all windows, so its owner is checked along with its size. Its
    // height is the 16 pixels of the line height measured above.
    win::testing::CaretState caret = win::testing::caret_state();
    EXPECT_EQ(caret.owner, tty);
    EXPECT_EQ(caret.height, 16);
    EXPECT_EQ(caret.width, 1) << "the thin default width";
    EXPECT_TRUE(caret.visible);
}

TEST_F(ConsoleTest, PromptsAndTitlesAsGiven) {
    // Each prompt goes into a fresh console whose title is 300 characters long. Both texts come
    // back as 199 characters, which with the terminator make 200 bytes.
    static const struct {
        std::string prompt;
        std::string want;
    } kCases[] = {
        {" ", "> "},  // one space keeps the default
        {"", ""},
        {"$ ", "$ "},
        {"  ", "  "},
        {std::string(250, 'p'), std::string(199, 'p')},  // cut to the field
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("prompt '" + c.prompt + "'");
        win::HWND tty = open(c.prompt.c_str(), std::string(300, 't').c_str());
        ASSERT_NE(tty, 0);
        // The field is read up to its terminator, so a length of 199 also shows that a terminator
        // stands behind a text that was cut.
        EXPECT_EQ(std::string(rec(tty)->prompt), c.want);
        EXPECT_EQ(std::string(rec(tty)->title), std::string(199, 't'));
        closeTTY(0, tty);
    }
}

TEST_F(ConsoleTest, XopenMakesAModeOneConsoleWithTheDefaultPrompt) {
    win::HWND tty = xopen_console(0, "reader");
    ASSERT_NE(tty, 0);
    EXPECT_EQ(rec(tty)->mode, 1);
    EXPECT_EQ(rec(tty)->parent, 0);
    // No prompt is passed in this way of opening; the record gets the same "> " that a single
    // space leaves in place with openTTY.
    EXPECT_STREQ(rec(tty)->prompt, "> ");
    EXPECT_EQ(rec(tty)->sync.enabled, 0);
    // Opened while the first console still exists, so each window must have a record with its own
    // parent.
    win::HWND with_parent = xopen_console(parent_, "reader 2");
    EXPECT_EQ(rec(with_parent)->parent, parent_);
}

TEST_F(ConsoleTest, CloseByTheProgramIsSilentAndByTheUserIsAnnounced) {
    // A msg of 0 marks the row that calls closeTTY directly; the other rows post their message as
    // a user's action would.
    static const struct {
        const char* how;
        win::UINT msg;
        win::WPARAM wparam;
        bool announced;
    } kCases[] = {
        {"closeTTY", 0, 0, false},
        {"WM_CLOSE", win::WM_CLOSE, 0, true},
        {"system menu Close", win::WM_SYSCOMMAND, win::SC_CLOSE, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.how);
        // The log is shared by all rounds. Without this, the announcement from the WM_CLOSE round
        // would be counted again in the system menu round.
        console_test::parent_log().clear();
        win::HWND tty = open();
        ASSERT_NE(tty, 0);
        // The block's handle must be fetched before the close, because the record can't be reached
        // through the window afterwards.
        win::HGLOBAL block = rec(tty)->handle;
        if (c.msg == 0) EXPECT_EQ(closeTTY(parent_, tty), 0);
        else win::PostMessage(tty, c.msg, c.wparam, 0);
        // A posted message only waits in the queue, so the window closes while the queue is
        // pumped. An announcement to the parent would be taken up here too.
        pump();
        EXPECT_FALSE(win::IsWindow(tty));
        // GlobalSize gives 0 for a handle that is no longer valid, which makes it a test for a
        // freed block.
        EXPECT_EQ(win::GlobalSize(block), 0u) << "the record's block is freed";
        auto got = parent_got(tty_destroyed_);
        if (c.announced) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].wparam, tty);
            EXPECT_EQ(got[0].lparam, 0);
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(TTYprint(0, tty, nullptr), -1) << "a closed console is no console";
    }
}

TEST_F(ConsoleTest, XcloseClosesOnlyAConsoleWithoutParent) {
    win::HWND orphan = xopen_console(0);
    win::HWND child = xopen_console(parent_);
    // The result is 0 although the console stays open, so a caller can't tell from it that the
    // window is gone. Only a handle that is no console gives -1, as the second close of the orphan
    // shows.
    EXPECT_EQ(xclose(child), 0);
    EXPECT_TRUE(win::IsWindow(child));
    EXPECT_EQ(xclose(orphan), 0);
    EXPECT_FALSE(win::IsWindow(orphan));
    EXPECT_EQ(xclose(orphan), -1);
    pump();
    EXPECT_TRUE(parent_got(tty_destroyed_).empty());
}

TEST_F(ConsoleTest, HandlesThatAreNoConsoleFail) {
    win::HWND dead = open();
    closeTTY(0, dead);
    // Four kinds of wrong handle: null, a console already closed, a living window of another
    // class, and a number that no open call returned here.
    win::HWND bad[] = {0, dead, parent_, 0x7FFF};
    for (win::HWND h : bad) {
        SCOPED_TRACE(h);
        char text[] = "x";
        // Filled beforehand, so that the lone \x1A found after the failed read must have been
        // written by the call.
        char line[200] = "untouched";
        EXPECT_EQ(TTYprint(0, h, text), -1);
        EXPECT_EQ(TTYpipe(0, h, text), -1);
        EXPECT_EQ(TTYgets(0, h, line), -1);
        EXPECT_STREQ(line, "\x1A");
        EXPECT_EQ(TTYstr2input(0, h, text), -1);
        EXPECT_EQ(TTYprompt(0, h, "p"), -1);
        EXPECT_EQ(TTYlines(0, h), -1);
        EXPECT_EQ(TTYchars(0, h), -1);
        EXPECT_EQ(closeTTY(0, h), -1);
        EXPECT_EQ(xclose(h), -1);
        EXPECT_EQ(xprintf(h, "%s", "x"), -1);
        // TTYgets has just left \x1A in the buffer; without this refill the check after xgets
        // would pass even if xgets wrote nothing. Note that xgets reports the failure as 0, where
        // the other calls give -1.
        std::strcpy(line, "untouched");
        EXPECT_EQ(xgets(line, sizeof line, h), 0);
        EXPECT_STREQ(line, "\x1A");
        EXPECT_EQ(konsel::is_tty(0, h), 0);
    }
    // closeTTY and xclose were both given this window above and must not have destroyed it.
    EXPECT_TRUE(win::IsWindow(parent_));
}

TEST_F(ConsoleTest, IsTtyOfAnswersInText) {
    win::HWND tty = open();
    std::string self = std::to_string(tty);
    std::string parent = std::to_string(parent_);
    std::string dead;
    {
        // Opened only for its number. The first console is still open, so the two handles differ.
        win::HWND d = open();
        dead = std::to_string(d);
        closeTTY(0, d);
    }
    struct Case {
        std::string first, second;
        int argc;
        const char* want;
    };
    // The first text is the console and the second the parent to compare with; "0" or an empty
    // text accepts any parent. So self with parent_ gives "1" and self with "99" gives "0".
    // Leading blanks and a plus sign before the number are accepted.
    const Case cases[] = {
        {self, "0", 2, "1"},
        {"  " + self, "0", 2, "1"},
        {self, parent, 2, "1"},
        {self, "99", 2, "0"},
        {dead, "0", 2, "0"},
        {std::to_string(parent_), "0", 2, "0"},
        {"abc", "0", 2, "0"},
        {self, "0", 1, "0"},  // too few arguments
        {self, "0", 0, "0"},
        {"+" + self, "", 2, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " " + c.second + " argc " + std::to_string(c.argc));
        char a[64], b[64];
        std::strcpy(a, c.first.c_str());
        std::strcpy(b, c.second.c_str());
        // Both texts are present even when argc is 1 or 0, so the "0" of those rows comes from the
        // count and not from a missing pointer.
        char* argv[] = {a, b, nullptr};
        char result[8] = "?";
        EXPECT_EQ(is_tty_of(0, result, "", c.argc, argv), 0);
        EXPECT_STREQ(result, c.want);
    }
    char result[8] = "?";
    EXPECT_EQ(is_tty_of(0, result, "", 2, nullptr), 0);
    EXPECT_STREQ(result, "0") << "no argument array";
    // Without a result buffer there is nowhere to put the answer, and the call must still return
    // 0.
    EXPECT_EQ(is_tty_of(0, nullptr, "", 2, nullptr), 0);
}

TEST_F(ConsoleTest, SetParentRedirectsTheNotifications) {
    win::HWND tty = open();
    // The parent is taken as a plain number: 77 is no handle obtained here, yet it is stored and
    // is_tty_of then matches it.
    EXPECT_EQ(win::SendMessage(tty, WM_TTY_SETPARENT, 77, 0), static_cast<win::LRESULT>(tty));
    EXPECT_EQ(rec(tty)->parent, 77);
    char a[16], b[] = "77";
    std::snprintf(a, sizeof a, "%u", tty);
    char* argv[] = {a, b};
    char result[4];
    is_tty_of(0, result, "", 2, argv);
    EXPECT_STREQ(result, "1");

    // With parent 0 an entered line, a right click and a function key must all pass without a
    // message. The log is cleared after the change, so it holds only what these three cause.
    win::SendMessage(tty, WM_TTY_SETPARENT, 0, 0);
    console_test::parent_log().clear();
    console_test::key(tty, win::VK_RETURN);
    win::PostMessage(tty, win::WM_RBUTTONDOWN, 0, 0);
    console_test::key(tty, win::VK_F5);
    pump();
    EXPECT_TRUE(console_test::parent_log().empty()) << "no notification reaches any window";
    // Shows that the keys did arrive, so the empty log is not merely the result of lost input.
    EXPECT_EQ(rec(tty)->ih.count, 1) << "the line was entered all the same";

    // SendMessage has finished when it returns, so the parent is back in the record before the
    // posted WM_CLOSE is handled.
    win::SendMessage(tty, WM_TTY_SETPARENT, parent_, 0);
    win::PostMessage(tty, win::WM_CLOSE, 0, 0);
    pump();
    EXPECT_EQ(parent_got(tty_destroyed_).size(), 1u);
}

TEST_F(ConsoleTest, NoConsoleWithoutMemoryForItsRecord) {
    // Counted first, so that a window left behind by an open that failed halfway would show as a
    // difference.
    int windows = win::testing::window_count();
    win::testing::fail_global_alloc(1);
    EXPECT_EQ(openTTY(parent_, "t", "# ", 0), 0);
    win::testing::fail_global_alloc(1);
    EXPECT_EQ(xopen(0, "t"), 0);
    EXPECT_EQ(win::testing::window_count(), windows);
}

TEST_F(ConsoleTest, UnloadDeletesTheFontUnlessTheSystemStops) {
    // Copied because WEP(0) sets lib_font to 0, while the probe after it still needs the old
    // handle.
    win::HFONT font = konsel::lib_font;
    ASSERT_NE(font, 0);
    win::HDC dc = win::GetDC(0);
    EXPECT_EQ(WEP(1), 1);
    // SelectObject returns the object selected before, or 0 for a handle that is no longer valid,
    // so it tells whether the font still exists.
    EXPECT_NE(win::SelectObject(dc, font), 0) << "WEP(1) deletes nothing";
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(win::SelectObject(dc, font), 0) << "WEP(0) deletes the console font";
    EXPECT_EQ(konsel::lib_font, 0);
    win::ReleaseDC(0, dc);
    // Loading again makes a new font; the class is registered already.
    EXPECT_EQ(konsel::LibMain(konsel::lib_instance, 0, 0, ""), 1);
    EXPECT_NE(konsel::lib_font, 0);
    win::HWND tty = open();
    EXPECT_NE(tty, 0) << "consoles open as before";
}

// The shared library as built exports the export table's names and keeps
// its internals. (This program holds the console's units itself; the
// library file is loaded beside them.)
TEST_F(ConsoleTest, ExportNamesAreTheLibrarysSymbols) {
    // RTLD_NOW makes an unresolved function fail here and not at a later call; RTLD_LOCAL keeps
    // the library's names from serving other libraries loaded afterwards.
    void* library = dlopen(KONSEL_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    static const char* const kNames[] = {
        "WEP",      "IS_TTY_OF", "_TTYLINES", "_TTYPROMPT", "_XGETS",    "_TTYPRINT",    "_XCLOSE",   "_XOPEN",
        "_TTYPIPE", "_TTYGETS",  "_XPRINTF",  "_OPENTTY",   "_TTYCHARS", "_TTYSTR2INPUT", "_CLOSETTY",
    };
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        // A lookup through this handle searches the library and what it depends on, not the
        // program, so the console units linked into this test can't answer for a missing export.
        EXPECT_NE(dlsym(library, name), nullptr);
    }
    // An internal routine (konsel::noctrl) stays inside the library.
    EXPECT_EQ(dlsym(library, "_ZN6konsel6noctrlEPc"), nullptr);
    dlclose(library);
}

}  // namespace
