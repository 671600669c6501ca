// The display's shared parts: which backend is made, the lParam of the key
// messages both backends post, and a new window's default size.
#include <gtest/gtest.h>

#include "core/windows_internal.h"
#include "core_support.h"
#include "display/display.h"
#include "display/keyboard.h"
#include "win/user.h"

namespace {

TEST(DisplayChoice, TerminalOnlyOnATerminalThatIsNotDumbUnlessAskedFor) {
    // Without a terminal the answer is no, even when one is asked for. "terminal" overrides a dumb
    // or unset TERM, "headless" overrides a good one, and an unknown value counts as if nothing
    // had been asked.
    static const struct {
        const char* display;
        const char* term;
        bool on_terminal;
        bool terminal;
    } kCases[] = {
        {nullptr, "xterm", true, true},
        {nullptr, "xterm", false, false},
        {nullptr, nullptr, true, false},
        {nullptr, "", true, false},
        {nullptr, "dumb", true, false},
        {"terminal", "dumb", true, true},
        {"terminal", nullptr, true, true},
        {"terminal", "xterm", false, false},  // no terminal to draw on
        {"headless", "xterm", true, false},
        {"other", "xterm", true, true},
        {"other", "dumb", true, false},
    };
    for (const auto& c : kCases) {
        // Null pointers are spelled out because a std::string cannot be built from one.
        SCOPED_TRACE(std::string(c.display ? c.display : "(unset)") + " " + (c.term ? c.term : "(unset)") + " " +
                     (c.on_terminal ? "tty" : "no tty"));
        EXPECT_EQ(plat::display::terminal_chosen(c.display, c.term, c.on_terminal), c.terminal);
    }
}

// The low word holds the repeat count, the scan code starts at bit 16, bit 24 marks an extended
// key and bit 29 means Alt is held. Shifts bind tighter than "|", so Enter's 1 | 0x1C << 16 is
// 0x1C0001.
TEST(DisplayKeys, KeyMessagesCarryScanCodeExtendedAltAndUntranslatedBits) {
    using plat::windows::KEYDOWN_UNTRANSLATED;
    constexpr win::LPARAM kExtended = win::LPARAM{1} << 24;
    constexpr win::LPARAM kContext = win::LPARAM{1} << 29;
    static const struct {
        win::WPARAM vk;
        bool alt;
        win::LPARAM key;      // key_lparam
        // Enter, Backspace, Tab and Escape carry the extra untranslated flag here, while letters,
        // arrows and F12 do not. The function takes no Alt argument, so rows with Alt set expect
        // no context bit in this column.
        win::LPARAM keydown;  // keydown_lparam (without Alt)
    } kCases[] = {
        {win::VK_RETURN, false, 1 | 0x1C << 16, 1 | 0x1C << 16 | KEYDOWN_UNTRANSLATED},
        {win::VK_BACK, false, 1 | 0x0E << 16, 1 | 0x0E << 16 | KEYDOWN_UNTRANSLATED},
        {win::VK_TAB, false, 1 | 0x0F << 16, 1 | 0x0F << 16 | KEYDOWN_UNTRANSLATED},
        {win::VK_ESCAPE, false, 1 | 0x01 << 16, 1 | 0x01 << 16 | KEYDOWN_UNTRANSLATED},
        {'A', false, 1 | 0x1E << 16, 1 | 0x1E << 16},
        {'A', true, 1 | 0x1E << 16 | kContext, 1 | 0x1E << 16},
        {win::VK_UP, false, 1 | 0x48 << 16 | kExtended, 1 | 0x48 << 16 | kExtended},
        {win::VK_DELETE, true, 1 | 0x53 << 16 | kExtended | kContext, 1 | 0x53 << 16 | kExtended},
        {win::VK_F12, false, 1 | 0x58 << 16, 1 | 0x58 << 16},
        {0, false, 1, 1},  // no key: repeat count only
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.vk);
        EXPECT_EQ(plat::display::key_lparam(c.vk, c.alt), c.key);
        EXPECT_EQ(plat::display::keydown_lparam(c.vk), c.keydown);
    }
    // Character messages carry a repeat count of one and no scan code.
    EXPECT_EQ(plat::display::kCharLParam, 1);
}

// Takes from CoreTest the registered window class and the check that no window is left behind.
class DisplayDefaults : public core_test::CoreTest {};

TEST_F(DisplayDefaults, ANewTopLevelWindowWithoutASizeGetsEightyByTwentyFiveCells) {
    // make passes CW_USEDEFAULT for width and height, which is what brings the default size into
    // play.
    win::HWND w = make("default size");
    plat::windows::Window* rec = plat::windows::find(w);
    // Stops the test here, as the lines below dereference the record.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->client_width, plat::display::kDefaultCols * 8);
    EXPECT_EQ(rec->client_height, plat::display::kDefaultRows * 16);
    // A cell is 8 by 16 pixels, so 80 columns give 640 and 25 rows give 400. The literal numbers
    // catch a change of the constants, which the two checks above would follow unnoticed.
    EXPECT_EQ(rec->client_width, 640);
    EXPECT_EQ(rec->client_height, 400);
}

}  // namespace
