// The terminal desktop's capabilities table: the built-in sequences, and a
// table read from terminfo where the terminal has an entry (entries of the
// test's own, compiled with tic into a scratch directory, and xterm's from
// the system's database).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "display/terminal_caps.h"
#include "display/terminal_screen.h"
#include "terminfo_support.h"

namespace {

using plat::terminal::Capabilities;
using plat::terminal::Style;

TEST(TerminalCapabilities, TheBuiltInTableIsXtermsSequences) {
    const Capabilities& c = Capabilities::fallback();
    EXPECT_EQ(c.enter(), "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[?1000h\x1b[?1006h");
    EXPECT_EQ(c.restore(), "\x18\x1b[0m\x1b[?1006l\x1b[?1000l\x1b[?7h\x1b[?25h\x1b[?1049l");
    EXPECT_EQ(c.cursor_hide, "\x1b[?25l");
    EXPECT_EQ(c.cursor_show, "\x1b[?25h");
    EXPECT_EQ(c.clear_all, "\x1b[H\x1b[2J");
    EXPECT_EQ(c.move(0, 0), "\x1b[1;1H");
    EXPECT_EQ(c.move(4, 6), "\x1b[5;7H");
    EXPECT_EQ(c.move(79, 249), "\x1b[80;250H");
    EXPECT_EQ(c.ring, "\a");
    EXPECT_EQ(c.cancel, "\x18");
    static const struct {
        Style style;
        const char* sgr;
    } kStyles[] = {
        {Style::Window, "\x1b[0;30;47m"},
        {Style::Title, "\x1b[0;30;47;7m"},
        {Style::Status, "\x1b[0;30;47;7m"},
        {Style::StatusSelected, "\x1b[0;1;30;47m"},
        {Style::Menu, "\x1b[0;30;107m"},
        {Style::MenuMnemonic, "\x1b[0;4;30;107m"},
        {Style::MenuSelected, "\x1b[0;97;44m"},
        {Style::MenuSelectedMnemonic, "\x1b[0;4;97;44m"},
        {Style::MenuGrayed, "\x1b[0;90;107m"},
    };
    static_assert(std::size(kStyles) == plat::terminal::kStyleCount);
    for (const auto& s : kStyles) {
        SCOPED_TRACE(static_cast<int>(s.style));
        EXPECT_EQ(c.style(s.style), s.sgr);
    }
}

TEST(TerminalCapabilities, ATerminalWithoutAnEntryOrWithoutTheCapabilitiesGetsTheBuiltInTable) {
    static const struct {
        const char* term;
        bool found;
    } kCases[] = {
        {nullptr, false},
        {"", false},
        {"vardeln-no-such-terminal", false},
        {"dumb", true},  // an entry, but with none of the desktop's sequences
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.term != nullptr ? c.term : "(unset)");
        bool found = !c.found;
        Capabilities caps = Capabilities::for_terminal(c.term, &found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(caps, Capabilities::fallback());
    }
}

TEST(TerminalCapabilities, AnEntryOfTerminfoGivesItsSequencesAndTheRestStaysBuiltIn) {
    terminal_test::TestTerminfo db;
    if (!db.ok()) GTEST_SKIP() << "tic is not installed";
    const Capabilities& builtin = Capabilities::fallback();

    bool found = false;
    Capabilities c = Capabilities::for_terminal("vardeln-test", &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(c.alt_screen_on, "\x1b[?47h");
    EXPECT_EQ(c.alt_screen_off, "\x1b[?47l");
    EXPECT_EQ(c.cursor_show, "\x1b[?25;12h");
    EXPECT_EQ(c.clear_all, "\x1b[2J\x1b[H");
    EXPECT_EQ(c.attributes_off, "\x1b[m");
    EXPECT_EQ(c.move(4, 6), "\x1b[5;7f");
    EXPECT_EQ(c.move(40, 160), "\x1b[41;161f");
    EXPECT_EQ(c.enter(), "\x1b[?47h\x1b[?7l\x1b[?25l\x1b[?1000h\x1b[?1006h");
    EXPECT_EQ(c.restore(), "\x18\x1b[m\x1b[?1006l\x1b[?1000l\x1b[?7h\x1b[?25;12h\x1b[?47l");
    // Styles of the 8 colours come from the entry; those of 16 stay built in.
    EXPECT_EQ(c.style(Style::Window), "\x1b[0;30;47m");
    EXPECT_EQ(c.style(Style::Title), "\x1b[0;30;47;27;7m");
    EXPECT_EQ(c.style(Style::StatusSelected), "\x1b[0;1;30;47m");
    EXPECT_EQ(c.style(Style::Menu), builtin.style(Style::Menu));
    EXPECT_EQ(c.style(Style::MenuSelected), builtin.style(Style::MenuSelected));
    // What the entry lacks stays built in.
    EXPECT_EQ(c.wrap_off, builtin.wrap_off);
    EXPECT_EQ(c.wrap_on, builtin.wrap_on);
    EXPECT_EQ(c.mouse_on, builtin.mouse_on);

    // A frame drawn with the table uses its sequences.
    plat::terminal::Frame f(10, 3);
    f.put_text(1, 2, "x", Style::Title);
    std::string out = plat::terminal::render(nullptr, f, c);
    EXPECT_NE(out.find("\x1b[2J\x1b[H"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[2;1f"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[0;30;47;27;7mx"), std::string::npos) << out;
    EXPECT_EQ(out.find("1H"), std::string::npos) << out;

    // A cursor move of binary coordinates and colours that are no SGR
    // keep the built-in sequences; the rest of that entry is used.
    Capabilities odd = Capabilities::for_terminal("vardeln-odd", &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(odd.alt_screen_on, "\x1b" "7");
    EXPECT_EQ(odd.move(4, 6), builtin.move(4, 6));
    EXPECT_EQ(odd.styles, builtin.styles);
}

TEST(TerminalCapabilities, XtermsEntryIsReadAndMatchesTheBuiltInWhereItAgrees) {
    bool found = false;
    Capabilities c = Capabilities::for_terminal("xterm-256color", &found);
    if (!found) GTEST_SKIP() << "no xterm-256color entry in the terminfo database";
    const Capabilities& builtin = Capabilities::fallback();
    EXPECT_EQ(c.cursor_hide, builtin.cursor_hide);
    EXPECT_EQ(c.clear_all, builtin.clear_all);
    EXPECT_EQ(c.wrap_off, builtin.wrap_off);
    EXPECT_EQ(c.wrap_on, builtin.wrap_on);
    EXPECT_EQ(c.ring, builtin.ring);
    EXPECT_EQ(c.move(11, 33), builtin.move(11, 33));
    EXPECT_EQ(c.styles, builtin.styles);  // 256 colours, plain SGR attributes
    EXPECT_EQ(c.alt_screen_on.rfind("\x1b[?1049h", 0), 0u) << c.alt_screen_on;
    EXPECT_NE(c.cursor_show.find("\x1b[?25h"), std::string::npos) << c.cursor_show;
}

}  // namespace
