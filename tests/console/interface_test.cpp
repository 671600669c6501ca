// The console programming interface: fetching and typing lines, prompts,
// the size queries, xgets and xprintf, and noctrl.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_support.h"

namespace {

using console_test::ConsoleTest;
using console_test::key;
using console_test::pump;
using console_test::rec;
using console_test::screen;
using console_test::type;

using Rows = std::vector<std::string>;

TEST_F(ConsoleTest, TTYgetsGivesTheLastEnteredLine) {
    win::HWND tty = open();
    // The old content shows that TTYgets writes an empty string when no line was entered, instead
    // of leaving the buffer as it was.
    char line[121] = "junk";
    EXPECT_EQ(TTYgets(0, tty, line), 0);
    EXPECT_STREQ(line, "") << "nothing entered yet";
    type(tty, "who  \t");
    key(tty, win::VK_RETURN);
    pump();
    EXPECT_EQ(TTYgets(0, tty, line), 0);
    EXPECT_STREQ(line, "who") << "without trailing blanks";
    EXPECT_EQ(TTYgets(0, tty, line), 0);
    EXPECT_STREQ(line, "who") << "the same line again";
    type(tty, "first");
    key(tty, win::VK_RETURN);
    type(tty, "second");
    key(tty, win::VK_RETURN);
    pump();
    TTYgets(0, tty, line);
    EXPECT_STREQ(line, "second") << "a line entered before the fetch replaces the first";
    EXPECT_EQ(parent_got(tty_input_).size(), 3u) << "each line is announced";
}

TEST_F(ConsoleTest, TTYstr2inputTypesAndEntersUpToTheLineFeed) {
    win::HWND tty = open();
    // The text must be a writable array, since its line feed is overwritten with the terminator;
    // "lock" behind it is not typed. The characters reach the input line during the call, but
    // Enter is a posted key and waits for pump().
    char text[] = "who\nlock";
    EXPECT_EQ(TTYstr2input(0, tty, text), 0);
    EXPECT_STREQ(text, "who") << "the line feed became the end of the caller's text";
    EXPECT_EQ(input(tty), "who");
    EXPECT_EQ(rec(tty)->input_pos, 3);
    EXPECT_TRUE(parent_got(tty_input_).empty()) << "entered when the Enter key is dispatched";
    pump();
    char line[121];
    TTYgets(0, tty, line);
    EXPECT_STREQ(line, "who");
    EXPECT_EQ(input(tty), "");
    EXPECT_EQ(parent_got(tty_input_).size(), 1u);

    char more[] = "loc";
    TTYstr2input(0, tty, more);
    char rest[] = "k";
    TTYstr2input(0, tty, rest);
    pump();
    EXPECT_EQ(input(tty), "lock") << "without a line feed nothing is entered";
    EXPECT_EQ(parent_got(tty_input_).size(), 1u);

    // "lock" already takes 4 of the 120 places, so 116 of the 130 letters fit.
    std::string long_text(130, 'z');
    TTYstr2input(0, tty, long_text.data());
    EXPECT_EQ(input(tty), "lock" + std::string(116, 'z')) << "cut at 120 characters";
}

TEST_F(ConsoleTest, TTYpromptReplacesThePromptAndRepaints) {
    win::HWND tty = open();
    pump();
    EXPECT_EQ(screen(tty), (Rows{"#"}));
    EXPECT_EQ(TTYprompt(0, tty, "vardeln> "), 0);
    EXPECT_STREQ(rec(tty)->prompt, "vardeln> ");
    pump();
    EXPECT_EQ(screen(tty), (Rows{"vardeln>"}));
    TTYprompt(0, tty, std::string(300, 'q').c_str());
    EXPECT_EQ(std::strlen(rec(tty)->prompt), 199u);
}

TEST_F(ConsoleTest, LinesAndCharactersThatFit) {
    win::HWND tty = open();
    // Beside the 3-pixel margin (643 - 3) / 8 = 80 characters fit, and 100 / 16 gives 6 whole
    // lines. In the smaller window below, 7 usable pixels and a height of 15 are both less than
    // one cell, hence 0.
    win::testing::set_client_size(tty, 643, 100);
    EXPECT_EQ(TTYlines(0, tty), 6);
    EXPECT_EQ(TTYchars(0, tty), 80);
    win::testing::set_client_size(tty, 10, 15);
    EXPECT_EQ(TTYlines(0, tty), 0);
    EXPECT_EQ(TTYchars(0, tty), 0);
}

TEST_F(ConsoleTest, XgetsReturnsTheLineEnteredDuringTheWait) {
    win::HWND tty = xopen_console();
    type(tty, "hello world  ");
    key(tty, win::VK_RETURN);
    win::PostMessage(tty, win::WM_CLOSE, 0, 0);  // ends the wait should Enter be lost
    char line[200];
    // xgets pumps the messages queued above and returns once Enter is handled, leaving WM_CLOSE in
    // the queue. The record must be read before the last pump(), which closes the console.
    EXPECT_EQ(xgets(line, sizeof line, tty), 1);
    EXPECT_STREQ(line, "hello world");
    EXPECT_EQ(rec(tty)->sync.ready, 1);
    EXPECT_EQ(rec(tty)->sync.enabled, 0);
    EXPECT_EQ(out_line(tty, 0), "> hello world  ");
    pump();
}

TEST_F(ConsoleTest, XgetsKeepsSizeMinusTwoCharacters) {
    // Two bytes of the size are held back: 10 keeps 8 characters and 3 keeps 1. Sizes 2 and 1
    // leave room for the terminator alone.
    static const struct {
        int size;
        const char* want;
    } kCases[] = {{10, "abcdefgh"}, {3, "a"}, {2, ""}, {1, ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.size);
        win::HWND tty = xopen_console();
        type(tty, "abcdefghijklmnopqrst");
        key(tty, win::VK_RETURN);
        win::PostMessage(tty, win::WM_CLOSE, 0, 0);
        char line[32];
        std::memset(line, '#', sizeof line);
        EXPECT_EQ(xgets(line, c.size, tty), 1);
        EXPECT_STREQ(line, c.want);
        EXPECT_EQ(line[c.size], '#') << "nothing written past the buffer";
        pump();
    }
    win::HWND tty = xopen_console();
    key(tty, win::VK_RETURN);
    win::PostMessage(tty, win::WM_CLOSE, 0, 0);
    char untouched = '#';
    // Even with size 0 the call takes the entered line and returns 1; only the copy is left out.
    EXPECT_EQ(xgets(&untouched, 0, tty), 1);
    EXPECT_EQ(untouched, '#') << "a buffer of no size is not written";
    pump();
}

TEST_F(ConsoleTest, XgetsReturnsZeroWhenTheConsoleIsClosed) {
    win::HWND tty = xopen_console(parent_);
    // WM_CLOSE is queued ahead of the characters, so the console is gone before they are
    // dispatched. xgets then returns 0 and leaves \x1A, the DOS end-of-file character, in the
    // buffer.
    win::PostMessage(tty, win::WM_CLOSE, 0, 0);
    type(tty, "never");
    char line[200] = "junk";
    EXPECT_EQ(xgets(line, sizeof line, tty), 0);
    EXPECT_STREQ(line, "\x1A");
    EXPECT_FALSE(win::IsWindow(tty));
    pump();
    EXPECT_EQ(parent_got(tty_destroyed_).size(), 1u);
}

TEST_F(ConsoleTest, XgetsOnAModeZeroConsoleWaitsForItsEnd) {
    win::HWND tty = open();
    type(tty, "line");
    key(tty, win::VK_RETURN);
    // In mode zero Enter announces the line to the parent and does not end xgets. Only this
    // WM_CLOSE ends the wait; without it the call would not return.
    win::PostMessage(tty, win::WM_CLOSE, 0, 0);
    char line[200];
    EXPECT_EQ(xgets(line, sizeof line, tty), 0);
    EXPECT_STREQ(line, "\x1A");
    pump();
    EXPECT_EQ(parent_got(tty_input_).size(), 1u) << "the line was entered as usual";
}

TEST_F(ConsoleTest, XgetsDrawsThePromptWhileItWaits) {
    win::HWND tty = xopen_console(parent_);
    pump();
    EXPECT_EQ(screen(tty), Rows{});
    std::vector<Rows> seen;
    // The hook runs inside xgets, when its pump dispatches kHookMessage to the parent. The queue
    // order fixes what it sees: first the state before "ab", then the one before Enter. It holds
    // references to locals of this test, and TearDown clears it before pumping again.
    console_test::parent_hook() = [&] { seen.push_back(screen(tty)); };
    win::PostMessage(parent_, console_test::kHookMessage, 0, 0);
    type(tty, "ab");
    win::PostMessage(parent_, console_test::kHookMessage, 0, 0);
    key(tty, win::VK_RETURN);
    win::PostMessage(tty, win::WM_CLOSE, 0, 0);
    char line[200];
    ASSERT_EQ(xgets(line, sizeof line, tty), 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Rows{">"})) << "the prompt shows as soon as the read waits";
    EXPECT_EQ(seen[1], (Rows{"> ab"})) << "typing shows while it waits";
    pump();
    EXPECT_FALSE(win::IsWindow(tty));
}

TEST_F(ConsoleTest, XprintfPrintsAndHandlesTwoMessages) {
    win::HWND tty = xopen_console();
    std::string hundred(100, 'h');
    EXPECT_EQ(xprintf(tty, "%s", hundred.c_str()), 0);
    EXPECT_EQ(out_line(tty, 0), hundred);
    EXPECT_EQ(xprintf(tty, "%d-%s\n", 42, "x"), 0);
    EXPECT_EQ(out_line(tty, 0), hundred + "42-x");

    for (int i = 0; i < 3; ++i) win::PostMessage(parent_, win::WM_USER + i, 0, 0);
    // A null console gives -1, yet two queued messages are handled all the same; the third is left
    // for pump().
    EXPECT_EQ(xprintf(0, "%s", "nothing"), -1);
    EXPECT_EQ(parent_got(win::WM_USER).size(), 1u);
    EXPECT_EQ(parent_got(win::WM_USER + 1).size(), 1u);
    EXPECT_EQ(parent_got(win::WM_USER + 2).size(), 0u) << "exactly two messages";
    pump();
}

TEST_F(ConsoleTest, LongXprintfOutputIsCutWithoutOverrun) {
    win::HWND tty = xopen_console();
    win::testing::take_display_output();
    std::string big(5000, 'b');
    EXPECT_EQ(xprintf(tty, "%s%s", big.c_str(), "tail"), 0);
    // The formatted text is cut at 2047 characters, and the record keeps 120 of those. The line
    // feed needs a call of its own, as the cut would have removed it, and the display output gets
    // a line only when it is finished.
    xprintf(tty, "\n");
    EXPECT_EQ(win::testing::take_display_output(), std::string(2047, 'b') + "\n");
    EXPECT_EQ(out_line(tty, 0), std::string(120, 'b'));
}

TEST_F(ConsoleTest, GoldenScreenOfAnEchoSession) {
    win::HWND tty = xopen_console();
    for (const char* l : {"one", "two"}) {
        type(tty, l);
        key(tty, win::VK_RETURN);
        win::PostMessage(tty, win::WM_NULL, 0, 0);
        char line[200];
        ASSERT_EQ(xgets(line, sizeof line, tty), 1);
        xprintf(tty, "%s\n", line);
    }
    pump();
    // Enter echoes the line behind its prompt, and xprintf writes it again. No prompt stands at
    // the bottom, because no read waits and the input line is empty.
    EXPECT_EQ(screen(tty), (Rows{"> one", "one", "> two", "two"}));
    EXPECT_EQ(win::testing::take_display_output(), "> one\none\n> two\ntwo\n");
}

TEST_F(ConsoleTest, NoctrlCutsTrailingControlsAndBlanks) {
    // Only the end is cut, so leading and inner blanks stay. \xC8 and \xA0 must be compared as
    // unsigned: as signed characters they would be negative and count as controls.
    static const struct {
        std::string in;
        std::string want;
    } kCases[] = {
        {"abc  \t\r\n", "abc"}, {"   ", ""}, {"", ""}, {"x\xC8", "x\xC8"},
        {" a b ", " a b"},      {std::string("a\x01\x1F "), "a"}, {"\xA0", "\xA0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buffer(c.in.begin(), c.in.end());
        buffer.push_back('\0');
        EXPECT_EQ(konsel::noctrl(buffer.data()), buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.want);
    }
    EXPECT_EQ(konsel::noctrl(nullptr), nullptr);
}

TEST_F(ConsoleTest, OemTextRoundTripsThroughPrinting) {
    win::HWND tty = open();
    // Both \x82 and \x9C have an ANSI counterpart, so the conversion there and back restores the
    // buffer, and the same text can go to TTYpipe below. The literal is split because 5 is a
    // hexadecimal digit.
    char text[] = "\x82t\x82 \x9C" "5\n";
    EXPECT_EQ(TTYprint(0, tty, text), 0);
    EXPECT_STREQ(text, "\x82t\x82 \x9C" "5\n") << "characters of both sets come back as they were";
    EXPECT_EQ(out_line(tty, 0), "\xE9t\xE9 \xA3" "5");
    EXPECT_EQ(win::testing::take_display_output(), "\xC3\xA9t\xC3\xA9 \xC2\xA3" "5\n");
    EXPECT_EQ(TTYpipe(0, tty, text), 0);
    EXPECT_EQ(out_line(tty, 1), "\xE9t\xE9 \xA3" "5");
}

TEST_F(ConsoleTest, ProcessMessageHandlesAtMostOne) {
    pump();
    EXPECT_EQ(konsel::process_message(), 0);
    win::PostMessage(parent_, win::WM_USER, 0, 0);
    win::PostMessage(parent_, win::WM_USER, 0, 0);
    // The result is 0 with a message handled just as with an empty queue, so the parent's log has
    // to show that one of the two was taken.
    EXPECT_EQ(konsel::process_message(), 0);
    EXPECT_EQ(parent_got(win::WM_USER).size(), 1u);
    pump();
}

}  // namespace
