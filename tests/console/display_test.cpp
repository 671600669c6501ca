// The console window: the output buffer, the input line with its keys and
// history, entering lines in both modes, notifications, and what the
// window shows (golden screens from the headless cell surface).
#include <gtest/gtest.h>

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

// Prints a text through TTYprint from a writable copy.
void print(win::HWND tty, const std::string& text) {
    // TTYprint takes a writable, NUL-terminated buffer and rewrites it while converting character
    // sets, so the text is copied first. A failed ASSERT here ends only this helper, and the
    // calling test goes on.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    ASSERT_EQ(TTYprint(0, tty, buffer.data()), 0);
}

using Rows = std::vector<std::string>;

TEST_F(ConsoleTest, PrintedTextFillsLinesAndALineFeedStartsTheNext) {
    win::HWND tty = open();
    print(tty, "abc");
    EXPECT_EQ(out_line(tty, 0), "abc");
    EXPECT_EQ(rec(tty)->row, 0);
    EXPECT_EQ(rec(tty)->col, 3);
    print(tty, "\n");
    EXPECT_EQ(rec(tty)->row, 1);
    EXPECT_EQ(rec(tty)->col, 0);
    EXPECT_EQ(out_line(tty, 1), "");
    print(tty, "a\r\nb");
    EXPECT_EQ(out_line(tty, 1), "a") << "the carriage return leaves no trace";
    EXPECT_EQ(out_line(tty, 2), "b");
}

TEST_F(ConsoleTest, LinesKeepAtMost120Characters) {
    win::HWND tty = open();
    // The last 10 of the 130 characters are dropped, not wrapped: the line feed printed below
    // brings the row to 1, where a wrapped line would have brought it to 2.
    print(tty, std::string(130, 'w'));
    EXPECT_EQ(out_line(tty, 0), std::string(120, 'w'));
    EXPECT_EQ(rec(tty)->col, 120);
    print(tty, "\tmore\n");
    EXPECT_EQ(out_line(tty, 0), std::string(120, 'w'));
    EXPECT_EQ(rec(tty)->row, 1);
}

TEST_F(ConsoleTest, TabsAdvanceToTheNextMultipleOfEight) {
    // A tab adds 8 - col % 8 spaces, so column 5 gets 3 and column 8 a full 8. The limit of 120 is
    // itself a multiple of 8: from 118 the tab fills the line exactly, and at 120 there is no
    // room, hence 0.
    static const struct {
        int col;
        int spaces;
    } kCases[] = {{0, 8}, {5, 3}, {7, 1}, {8, 8}, {118, 2}, {119, 1}, {120, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.col);
        win::HWND tty = open();
        print(tty, std::string(static_cast<std::size_t>(c.col), 'x') + "\t");
        EXPECT_EQ(rec(tty)->col, c.col + c.spaces);
        EXPECT_EQ(out_line(tty, 0), std::string(static_cast<std::size_t>(c.col), 'x') +
                                        std::string(static_cast<std::size_t>(c.spaces), ' '));
        closeTTY(0, tty);
    }
}

TEST_F(ConsoleTest, ControlsAreStoredAsSpacesAndOemTextAsAnsi) {
    win::HWND tty = open();
    // The literal is split after \x07 because c, a and f are hexadecimal digits and would be read
    // as part of the escape. The OEM \x82 is an accented e, \xE9 in ANSI; \xC4 is a line-drawing
    // character that ANSI lacks, so it turns into a hyphen.
    char text[] = "\x07" "caf\x82 \xC4\xE9";
    ASSERT_EQ(TTYprint(0, tty, text), 0);
    char ansi_theta[] = "\xE9";
    win::OemToAnsi(ansi_theta, ansi_theta);
    EXPECT_EQ(out_line(tty, 0), std::string(" caf\xE9 -") + ansi_theta);
    // The caller's buffer ends as the OEM form of its ANSI form.
    char back[] = "\xE9";
    win::OemToAnsi(back, back);
    win::AnsiToOem(back, back);
    // The bell is still in the buffer, for it becomes a space only in the record. \xC4 does not
    // come back, since the hyphen it was mapped to converts back to a hyphen.
    EXPECT_EQ(std::string(text), std::string("\x07" "caf\x82 -") + back);
    EXPECT_EQ(win::testing::take_display_output(), "") << "no line is complete yet";
    print(tty, "\n");
    EXPECT_EQ(win::testing::take_display_output(), std::string(" caf\xC3\xA9 -") + win::AnsiToUtf8(ansi_theta) + "\n");
}

TEST_F(ConsoleTest, SixtyLinesKeepTheLastFortyNine) {
    win::HWND tty = open();
    for (int i = 1; i <= 60; ++i) print(tty, "line " + std::to_string(i) + "\n");
    EXPECT_EQ(rec(tty)->row, 49);
    for (int k = 0; k < 49; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out_line(tty, k), "line " + std::to_string(k + 12));
    }
    EXPECT_EQ(out_line(tty, 49), "");
}

TEST_F(ConsoleTest, ABurstOfPrintsCostsOnePaint) {
    win::HWND tty = open();
    pump();
    // Nothing is pumped between the prints. The repaint requests gather in the window's update
    // region, and one WM_PAINT answers them all once the queue is otherwise empty.
    for (int i = 0; i < 100; ++i) print(tty, "x\n");
    EXPECT_EQ(pump(tty), 1);
}

TEST_F(ConsoleTest, ScreenShowsOutputThenPromptAndInput) {
    win::HWND tty = open();
    print(tty, "vardeln 0.52\n\nchecking environment ...\n");
    type(tty, "wh");
    pump();
    EXPECT_EQ(screen(tty), (Rows{"vardeln 0.52", "", "checking environment ...", "# wh"}));
    win::testing::CaretState caret = win::testing::caret_state();
    EXPECT_TRUE(caret.visible);
    // A left margin of 3 pixels and four cells of 8, two for "# " and two for "wh", make 35. The
    // input line stands below three output lines of 16, hence y is 48. caret_offset counts only
    // the typed part: 2 * 8 = 16.
    EXPECT_EQ(caret.pos.x, 3 + 8 * 4) << "after the prompt and two characters";
    EXPECT_EQ(caret.pos.y, 3 * 16);
    EXPECT_EQ(rec(tty)->ycaret, 48);
    EXPECT_EQ(rec(tty)->caret_offset, 16);

    type(tty, "o");
    key(tty, win::VK_RETURN);
    pump();
    EXPECT_EQ(screen(tty), (Rows{"vardeln 0.52", "", "checking environment ...", "# who", "#"}));
}

TEST_F(ConsoleTest, AnUnfinishedLineShowsOnlyWhileTheOutputFits) {
    win::HWND tty = open();
    print(tty, "done\npartial");
    pump();
    // The prompt takes a row of its own below "partial" instead of continuing it.
    EXPECT_EQ(screen(tty), (Rows{"done", "partial", "#"}));
}

TEST_F(ConsoleTest, ASmallWindowShowsTheLinesAboveTheInput) {
    win::HWND tty = open();
    // The height holds five rows of 16, four for output and the last for the input line. Of the
    // ten finished lines L6 to L9 fit, and "unfinished" gives way to them. The caret is then at 4
    // * 16 = 64.
    win::testing::set_client_size(tty, 640, 5 * 16);
    for (int i = 0; i < 10; ++i) print(tty, "L" + std::to_string(i) + "\n");
    print(tty, "unfinished");
    type(tty, "abc");
    pump();
    EXPECT_EQ(konsel::output_lines(rec(tty)), 4);
    EXPECT_EQ(screen(tty), (Rows{"L6", "L7", "L8", "L9", "# abc"}));
    EXPECT_EQ(win::testing::caret_state().pos.y, 64);

    // Lower than two lines: no output line, the input line on top.
    win::testing::set_client_size(tty, 640, 20);
    pump();
    EXPECT_EQ(screen(tty), (Rows{"# abc"}));
}

TEST_F(ConsoleTest, EditingKeys) {
    // A chars step posts each character of text and ignores code; a vk step posts one key-down
    // with code and ignores text.
    struct Step {
        enum Kind { chars, vk } kind;
        std::string text;
        win::WPARAM code;
    };
    // The last three fields give the state after all steps. Two Left keys after "abc", for
    // example, put the caret at 1, and X goes in there: "aXbc", caret 2. A carriage return
    // character is dropped without a beep, because Enter is handled on its key-down, and
    // translating that key yields the character as well.
    static const struct {
        const char* what;
        std::vector<Step> steps;
        const char* want;
        int pos;
        int beeps;
    } kCases[] = {
        {"typing", {{Step::chars, "abc", 0}}, "abc", 3, 0},
        {"insert in the middle",
         {{Step::chars, "abc", 0}, {Step::vk, "", win::VK_LEFT}, {Step::vk, "", win::VK_LEFT}, {Step::chars, "X", 0}},
         "aXbc", 2, 0},
        {"home and end", {{Step::chars, "abc", 0}, {Step::vk, "", win::VK_HOME}}, "abc", 0, 0},
        {"end", {{Step::chars, "abc", 0}, {Step::vk, "", win::VK_HOME}, {Step::vk, "", win::VK_END}}, "abc", 3, 0},
        {"backspace", {{Step::chars, "abc\b", 0}}, "ab", 2, 0},
        {"backspace in the middle", {{Step::chars, "abc", 0}, {Step::vk, "", win::VK_LEFT}, {Step::chars, "\b", 0}},
         "ac", 1, 0},
        {"backspace at the start", {{Step::chars, "ab", 0}, {Step::vk, "", win::VK_HOME}, {Step::chars, "\b", 0}},
         "ab", 0, 1},
        {"delete", {{Step::chars, "abc", 0}, {Step::vk, "", win::VK_HOME}, {Step::vk, "", win::VK_DELETE}}, "bc", 0, 0},
        {"delete at the end", {{Step::chars, "abc", 0}, {Step::vk, "", win::VK_DELETE}}, "abc", 3, 1},
        {"left at the start", {{Step::vk, "", win::VK_LEFT}}, "", 0, 1},
        {"right at the end", {{Step::chars, "a", 0}, {Step::vk, "", win::VK_RIGHT}}, "a", 1, 1},
        {"right", {{Step::chars, "ab", 0}, {Step::vk, "", win::VK_HOME}, {Step::vk, "", win::VK_RIGHT}}, "ab", 1, 0},
        {"tab and escape characters", {{Step::chars, "a\t\x1B" "b", 0}}, "ab", 2, 2},
        {"carriage return character", {{Step::chars, "a\rb", 0}}, "ab", 2, 0},
        {"characters from 128 up", {{Step::chars, "\xE9\xFF", 0}}, "\xE9\xFF", 2, 0},
        {"other keys", {{Step::chars, "a", 0}, {Step::vk, "", win::VK_INSERT}, {Step::vk, "", win::VK_PRIOR}}, "a", 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        win::HWND tty = open();
        // The beep counter runs on across the cases, so only the difference is compared.
        int beeps = win::testing::beep_count();
        for (const Step& s : c.steps) {
            if (s.kind == Step::chars) type(tty, s.text);
            else key(tty, s.code);
        }
        pump();
        EXPECT_EQ(input(tty), c.want);
        EXPECT_EQ(rec(tty)->input_pos, c.pos);
        EXPECT_EQ(win::testing::beep_count() - beeps, c.beeps);
        EXPECT_EQ(rec(tty)->input[rec(tty)->input_len], '\0');
        closeTTY(0, tty);
    }
}

TEST_F(ConsoleTest, The121stCharacterBeeps) {
    win::HWND tty = open();
    type(tty, std::string(120, 'a'));
    pump();
    int beeps = win::testing::beep_count();
    type(tty, "b");
    pump();
    EXPECT_EQ(win::testing::beep_count() - beeps, 1);
    EXPECT_EQ(input(tty), std::string(120, 'a'));
    key(tty, win::VK_RETURN);
    pump();
    // TTYgets is given no size, so the caller must have room for the longest line: 120 characters
    // and the terminator.
    char line[121];
    TTYgets(0, tty, line);
    EXPECT_EQ(std::string(line), std::string(120, 'a')) << "the whole 120-character line is kept";
}

TEST_F(ConsoleTest, HistoryRecall) {
    win::HWND tty = open();
    int beeps = win::testing::beep_count();
    key(tty, win::VK_UP);
    pump();
    EXPECT_EQ(win::testing::beep_count() - beeps, 1) << "up with an empty history beeps";
    for (const char* l : {"a", "b", "c"}) {
        type(tty, l);
        key(tty, win::VK_RETURN);
    }
    pump();
    // With three lines stored, browsing starts behind the newest. Up shows c, b and a, and one
    // more Up stays on a with a beep. Down goes back through b and c to an empty line behind the
    // newest, where another Down beeps.
    static const struct {
        win::WPARAM key;
        const char* shows;
        int beeps;
    } kSteps[] = {
        {win::VK_UP, "c", 0},   {win::VK_UP, "b", 0},   {win::VK_UP, "a", 0}, {win::VK_UP, "a", 1},
        {win::VK_DOWN, "b", 0}, {win::VK_DOWN, "c", 0}, {win::VK_DOWN, "", 0}, {win::VK_DOWN, "", 1},
    };
    int step = 0;
    for (const auto& s : kSteps) {
        SCOPED_TRACE(step++);
        beeps = win::testing::beep_count();
        key(tty, s.key);
        pump();
        EXPECT_EQ(input(tty), s.shows);
        EXPECT_EQ(rec(tty)->input_pos, rec(tty)->input_len) << "the caret stands at the end";
        EXPECT_EQ(win::testing::beep_count() - beeps, s.beeps);
    }
    EXPECT_EQ(screen(tty).back(), "#") << "the recalled line is drawn";
}

TEST_F(ConsoleTest, HistoryKeepsTheLastTwentyLines) {
    win::HWND tty = open();
    for (int i = 1; i <= 21; ++i) {
        type(tty, "cmd" + std::to_string(i));
        key(tty, win::VK_RETURN);
    }
    pump();
    konsel::tty_data* x = rec(tty);
    // Storing the 21st line drops the oldest and moves the others down, so index 0 holds "cmd2".
    // current equals count, one past the newest line, which is where browsing starts.
    EXPECT_EQ(x->ih.count, 20);
    EXPECT_EQ(x->ih.current, 20);
    EXPECT_STREQ(x->ih.input[0], "cmd2");
    EXPECT_STREQ(x->ih.input[19], "cmd21");
}

TEST_F(ConsoleTest, EnterInModeZeroEchoesStoresAndAnnounces) {
    win::HWND tty = open();
    type(tty, "lock  ");
    key(tty, win::VK_RETURN);
    pump();
    konsel::tty_data* x = rec(tty);
    EXPECT_STREQ(x->input_line, "lock  ");
    EXPECT_EQ(x->input_len, 0);
    EXPECT_EQ(x->input_pos, 0);
    EXPECT_EQ(out_line(tty, 0), "# lock  ");
    EXPECT_EQ(x->row, 1);
    EXPECT_EQ(x->ih.count, 1);
    auto got = parent_got(tty_input_);
    ASSERT_EQ(got.size(), 1u);
    // The message carries only the console's handle, which tells a parent of several consoles
    // where a line was entered; the text itself is fetched with TTYgets.
    EXPECT_EQ(got[0].wparam, tty);
    EXPECT_EQ(got[0].lparam, 0);
    EXPECT_EQ(win::testing::take_display_output(), "# lock  \n");

    // An empty line is entered like any other.
    key(tty, win::VK_RETURN);
    pump();
    EXPECT_EQ(out_line(tty, 1), "# ");
    EXPECT_EQ(x->ih.count, 2);
    EXPECT_STREQ(x->ih.input[1], "");
    EXPECT_EQ(parent_got(tty_input_).size(), 2u);
}

TEST_F(ConsoleTest, TheEchoKeepsTypedCharactersFrom128Up) {
    // Typed characters are ANSI; the echo of an entered line shows them as
    // typed, the same as the input line did, and TTYgets hands them out.
    win::HWND tty = open();
    type(tty, "caf\xE9 \xA3");
    key(tty, win::VK_RETURN);
    pump();
    EXPECT_EQ(out_line(tty, 0), "# caf\xE9 \xA3");
    EXPECT_EQ(win::testing::take_display_output(), "# caf\xC3\xA9 \xC2\xA3\n");
    char line[121];
    ASSERT_EQ(TTYgets(parent_, tty, line), 0);
    EXPECT_STREQ(line, "caf\xE9 \xA3");
}

TEST_F(ConsoleTest, EnterInModeOneWithoutAReadDoesNothing) {
    win::HWND tty = xopen_console(parent_);
    pump();
    int beeps = win::testing::beep_count();
    type(tty, "abc");
    // While no xgets waits, the key is dropped silently: no echo, no history entry and no message,
    // and the typed text stays in the input line.
    key(tty, win::VK_RETURN);
    pump();
    EXPECT_EQ(input(tty), "abc") << "editing works at any time";
    EXPECT_EQ(rec(tty)->ih.count, 0);
    EXPECT_TRUE(parent_got(tty_input_).empty());
    EXPECT_EQ(win::testing::beep_count(), beeps);
    EXPECT_EQ(screen(tty), Rows{}) << "the input line is not drawn while no read waits";
    // A full repaint draws a non-empty input line with its prompt.
    print(tty, "out\n");
    pump();
    EXPECT_EQ(screen(tty), (Rows{"out", "> abc"}));
}

TEST_F(ConsoleTest, FunctionKeysAndClicksAreNotified) {
    win::HWND tty = open();
    key(tty, win::VK_F5, 0x003F0001);
    key(tty, win::VK_F1, 7);
    key(tty, win::VK_F12, 9);
    // In lparam the right button is reported as 1 and the middle one as 2. The left button, posted
    // last, is not notified, so three clicks give two messages.
    win::PostMessage(tty, win::WM_RBUTTONDOWN, 0, 0);
    win::PostMessage(tty, win::WM_MBUTTONDOWN, 0, 0);
    win::PostMessage(tty, win::WM_LBUTTONDOWN, 0, 0);
    pump();
    auto keys = parent_got(win::WM_KEYDOWN);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].wparam, 116);
    EXPECT_EQ(keys[0].lparam, 0x003F0001);
    EXPECT_EQ(keys[1].wparam, win::VK_F1);
    EXPECT_EQ(keys[2].wparam, win::VK_F12);
    auto clicks = parent_got(tty_clicked_);
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].wparam, tty);
    EXPECT_EQ(clicks[0].lparam, 1);
    EXPECT_EQ(clicks[1].lparam, 2);
}

TEST_F(ConsoleTest, DroppedFilesAreHandedToTheParentAtOnce) {
    win::HWND tty = open();
    // The message is sent and nothing is pumped before the check, so a console that merely posted
    // it on to its parent would fail here.
    win::SendMessage(tty, win::WM_DROPFILES, 42, 43);
    auto got = parent_got(win::WM_DROPFILES);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wparam, 42);
    EXPECT_EQ(got[0].lparam, 43);
    EXPECT_EQ(konsel::send_parent(0x7FFF, win::WM_NULL, 0, 0), 0);
}

TEST_F(ConsoleTest, TheCaretLivesWhileTheConsoleHasTheFocus) {
    win::HWND tty = open();
    EXPECT_EQ(win::testing::caret_state().owner, tty);
    // The console gives up the caret when it loses the focus. Typing still works afterwards
    // because type() posts to the window itself, and on regaining the focus the caret is placed
    // from the record, behind the two new characters.
    win::SetFocus(parent_);
    EXPECT_EQ(win::testing::caret_state().owner, 0);
    type(tty, "ab");
    pump();
    EXPECT_EQ(input(tty), "ab") << "keys still reach it";
    win::SetFocus(tty);
    win::testing::CaretState caret = win::testing::caret_state();
    EXPECT_EQ(caret.owner, tty);
    EXPECT_TRUE(caret.visible);
    EXPECT_EQ(caret.pos.x, 3 + 8 * 4);
}

TEST_F(ConsoleTest, SystemMenuCloseOfAModeOneConsoleAnnouncesToItsParent) {
    win::HWND tty = xopen_console(parent_);
    // Default processing on Windows turns SC_CLOSE into WM_CLOSE. TearDown asks IsWindow first, so
    // a console that is already gone is not closed a second time.
    win::PostMessage(tty, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
    pump();
    EXPECT_FALSE(win::IsWindow(tty));
    EXPECT_EQ(parent_got(tty_destroyed_).size(), 1u);
}

}  // namespace
