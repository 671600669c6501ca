// Fuzz target: konsel's output and keyboard handling. A console is opened
// headless (the platform's in-memory display) for each input; the input
// then types characters and keys (posted as WM_CHAR and WM_KEYDOWN and
// dispatched through the message loop), prints texts into the output
// (TTYprint, which runs print_text), puts texts into the input line,
// moves the focus, resizes and repaints the window.
//
// Properties checked after every step, on the console's record:
// - 0 <= input_pos <= input_len <= 120, and the input line is a text of
//   exactly input_len characters;
// - 0 <= row <= 49, 0 <= col <= 120 and the ring start 0 <= first <= 49;
//   every output line is a text of at
//   most 120 characters and holds no control character;
// - the history holds at most 20 entries and stands on one of them or on
//   the new line;
// - what the display writes for the console (its standard output, here
//   captured) holds no control byte but the line end and tab, and no
//   C1 control in its UTF-8, so no printed text can steer a terminal.
// After the input the console is closed; no window may be left.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "konsel.h"
#include "tty_data.h"
#include "win/gdi.h"
#include "win/testing.h"
#include "win/user.h"

namespace {

constexpr win::WPARAM kKeys[] = {win::VK_RETURN, win::VK_END, win::VK_HOME, win::VK_LEFT, win::VK_RIGHT,
                                 win::VK_UP, win::VK_DOWN, win::VK_DELETE, win::VK_BACK, win::VK_F1,
                                 win::VK_F12, win::VK_ESCAPE, win::VK_TAB, win::VK_INSERT};

// Dispatches every message that is waiting (bounded).
void drain() {
    win::MSG msg;
    for (int i = 0; i < 1000 && win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE); ++i) {
        win::TranslateMessage(&msg);
        win::DispatchMessage(&msg);
    }
}

// Checks the record's invariants.
void check(win::HWND tty) {
    konsel::tty_data* x = konsel::record_of(tty);
    fuzz::require(x != nullptr, "the console lost its record");
    fuzz::require(x->input_pos >= 0 && x->input_pos <= x->input_len, "input_pos outside the input line");
    fuzz::require(x->input_len >= 0 && x->input_len <= konsel::kLineWidth, "input_len outside 0..120");
    fuzz::require(std::memchr(x->input, '\0', sizeof x->input) != nullptr, "input line not terminated");
    fuzz::require(std::strlen(x->input) == static_cast<std::size_t>(x->input_len), "input line length is not input_len");
    fuzz::require(x->row >= 0 && x->row <= konsel::kOutputLines - 1, "row outside 0..49");
    fuzz::require(x->col >= 0 && x->col <= konsel::kLineWidth, "col outside 0..120");
    fuzz::require(x->first >= 0 && x->first < konsel::kOutputLines, "ring start outside 0..49");
    for (int i = 0; i < konsel::kOutputLines; ++i) {
        const char* line = x->line[i];
        fuzz::require(std::memchr(line, '\0', konsel::kLineSlot) != nullptr, "output line not terminated");
        std::size_t n = std::strlen(line);
        fuzz::require(n <= static_cast<std::size_t>(konsel::kLineWidth), "output line longer than 120");
        for (std::size_t k = 0; k < n; ++k) {
            fuzz::require(static_cast<unsigned char>(line[k]) >= 32, "control character in an output line");
        }
    }
    fuzz::require(x->ih.count >= 0 && x->ih.count <= konsel::kHistoryEntries, "history count outside 0..20");
    fuzz::require(x->ih.current >= 0 && x->ih.current <= x->ih.count, "history position outside the history");
    fuzz::require(std::memchr(x->input_line, '\0', sizeof x->input_line) != nullptr, "last line not terminated");

    std::string shown = win::testing::take_display_output();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto b = static_cast<unsigned char>(shown[i]);
        fuzz::require(b >= 32 || b == '\n' || b == '\t', "control byte in the display output");
        fuzz::require(b != 127, "DEL in the display output");
        if (b == 0xC2 && i + 1 < shown.size()) {
            auto next = static_cast<unsigned char>(shown[i + 1]);
            fuzz::require(next < 0x80 || next > 0x9F, "C1 control in the display output");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PLATFORM_DISPLAY", "headless", 1);
    win::testing::capture_display_output(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    const int windows_before = win::testing::window_count();
    win::HWND tty = in.byte() % 2 == 0 ? openTTY(0, "fuzz", "> ", 0) : xopen(0, "fuzz");
    fuzz::require(tty != 0, "no console could be opened");
    win::testing::take_display_output();
    check(tty);

    for (int step = 0; step < 400 && !in.empty(); ++step) {
        std::uint8_t op = in.byte();
        switch (op % 10) {
        case 0:
        case 1:
        case 2:
            // A typed character (sometimes one outside the 8-bit range).
            win::PostMessage(tty, win::WM_CHAR, op % 10 == 2 ? 256u + in.byte() : in.byte(), 1);
            break;
        case 3:
        case 4:
            win::PostMessage(tty, win::WM_KEYDOWN, kKeys[in.below(sizeof kKeys / sizeof kKeys[0])], 1);
            break;
        case 5:
            win::PostMessage(tty, win::WM_KEYDOWN, in.byte(), 1);
            break;
        case 6: {
            // A printed text: the buffer must be writable, TTYprint converts it in place.
            std::string text = in.until_mark(400);
            text = text.substr(0, text.find('\0'));
            TTYprint(0, tty, text.data());
            break;
        }
        case 7: {
            std::string text = in.until_mark(200);
            text = text.substr(0, text.find('\0'));
            TTYstr2input(0, tty, text.data());
            break;
        }
        case 8:
            if (in.byte() % 2 == 0) win::SetFocus(tty);
            else win::SetFocus(0);
            break;
        default: {
            unsigned what = in.byte();
            if (what % 3 == 0) {
                win::testing::set_client_size(tty, static_cast<int>(in.below(1200)), static_cast<int>(in.below(900)));
            } else if (what % 3 == 1) {
                // A console of the x family shows its input line only while a read waits.
                if (konsel::tty_data* x = konsel::record_of(tty)) x->sync.enabled = static_cast<std::int16_t>(in.byte() % 2);
            }
            win::UpdateWindow(tty);
            break;
        }
        }
        drain();
        check(tty);
    }

    win::SetFocus(0);
    win::DestroyWindow(tty);
    drain();
    win::testing::take_display_output();
    fuzz::require(win::testing::window_count() == windows_before, "a window was left behind");
    return 0;
}
