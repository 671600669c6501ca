// Support for the console tests: a parent window of the tests' own class
// that records every message it gets, helpers that type into a console by
// posted key and character messages, and a fixture that closes what a test
// opened and checks that nothing is left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "konsel.h"
#include "tty_data.h"
#include "win/gdi.h"
#include "win/testing.h"
#include "win/user.h"

namespace console_test {

struct Logged {
    win::UINT msg;
    win::WPARAM wparam;
    win::LPARAM lparam;
};

// What the parent window received.
inline std::vector<Logged>& parent_log() {
    static std::vector<Logged> log;
    return log;
}

// A message that makes the parent run the test's hook (to look at a
// console in the middle of a call that pumps messages).
constexpr win::UINT kHookMessage = win::WM_USER + 100;
inline std::function<void()>& parent_hook() {
    static std::function<void()> hook;
    return hook;
}

// The parent's procedure: records, runs the hook, then the default processing.
inline win::LRESULT parent_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    parent_log().push_back({msg, wparam, lparam});
    if (msg == kHookMessage && parent_hook()) parent_hook()();
    return win::DefWindowProc(hwnd, msg, wparam, lparam);
}

constexpr const char* kParentClass = "console-test-parent";

// Registers the parent class once.
inline void register_parent_class() {
    static bool done = false;
    if (done) return;
    done = true;
    win::WNDCLASS wc{};
    wc.lpfnWndProc = parent_proc;
    wc.hInstance = 0x7AC0;
    wc.lpszClassName = kParentClass;
    win::RegisterClass(&wc);
}

// The console's record, as its window holds it.
inline konsel::tty_data* rec(win::HWND tty) {
    return reinterpret_cast<konsel::tty_data*>(win::GetWindowLong(tty, 0));
}

// Posts the characters of a text to a console.
inline void type(win::HWND tty, const std::string& text) {
    for (char c : text) win::PostMessage(tty, win::WM_CHAR, static_cast<unsigned char>(c), 1);
}

// Posts a key-down to a console.
inline void key(win::HWND tty, win::WPARAM vk, win::LPARAM lparam = 1) {
    win::PostMessage(tty, win::WM_KEYDOWN, vk, lparam);
}

// Takes and dispatches messages as the library's own pump does (a bounded
// number); returns how many WM_PAINT messages went to `count_paints_of`.
inline int pump(win::HWND count_paints_of = 0) {
    int paints = 0;
    win::MSG m{};
    for (int i = 0; i < 10000 && win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE); ++i) {
        if (m.message == win::WM_QUIT) continue;
        if (m.message == win::WM_PAINT && m.hwnd == count_paints_of) ++paints;
        win::TranslateMessage(&m);
        win::DispatchMessage(&m);
    }
    return paints;
}

// A window's surface rows without trailing spaces, trailing empty rows cut.
inline std::vector<std::string> screen(win::HWND hwnd) {
    std::vector<std::string> rows = win::testing::surface_rows(hwnd);
    for (std::string& r : rows)
        while (!r.empty() && r.back() == ' ') r.pop_back();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

class ConsoleTest : public ::testing::Test {
protected:
    // Makes the parent window and registers the notification numbers.
    void SetUp() override {
        register_parent_class();
        pump();
        windows_before_ = win::testing::window_count();
        parent_ = win::CreateWindow(kParentClass, "parent", win::WS_OVERLAPPEDWINDOW, 0, 0, 640, 400, 0, 0, 0,
                                    nullptr);
        ASSERT_NE(parent_, 0);
        tty_input_ = win::RegisterWindowMessage("TTY_INPUT");
        tty_destroyed_ = win::RegisterWindowMessage("TTY_DESTROYED");
        tty_clicked_ = win::RegisterWindowMessage("TTY_CLICKED");
        parent_log().clear();
        win::testing::capture_display_output(true);
        win::testing::take_display_output();
    }

    // Closes the consoles the test left open, the parent, and checks that
    // no window and no message is left.
    void TearDown() override {
        parent_hook() = nullptr;
        for (win::HWND tty : opened_)
            if (win::IsWindow(tty)) closeTTY(0, tty);
        win::DestroyWindow(parent_);
        pump();
        win::testing::capture_display_output(false);
        win::testing::take_display_output();
        EXPECT_EQ(win::testing::window_count(), windows_before_);
        EXPECT_EQ(win::testing::caret_state().owner, 0);
    }

    // Opens a console of the TTY family with the parent window.
    win::HWND open(const char* prompt = "# ", const char* title = "test console") {
        win::HWND tty = openTTY(parent_, title, prompt, 0);
        if (tty != 0) opened_.push_back(tty);
        return tty;
    }

    // Opens a console of the x family.
    win::HWND xopen_console(win::HWND parent = 0, const char* title = "x console") {
        win::HWND tty = xopen(parent, title);
        if (tty != 0) opened_.push_back(tty);
        return tty;
    }

    // The messages of one number that the parent received.
    static std::vector<Logged> parent_got(win::UINT msg) {
        std::vector<Logged> out;
        for (const Logged& l : parent_log())
            if (l.msg == msg) out.push_back(l);
        return out;
    }

    // Output line i of a console's record (0 the oldest kept).
    static std::string out_line(win::HWND tty, int i) { return konsel::output_line(rec(tty), i); }

    // The console's input line as the record holds it.
    static std::string input(win::HWND tty) {
        konsel::tty_data* x = rec(tty);
        return std::string(x->input, static_cast<std::size_t>(x->input_len));
    }

    win::HWND parent_ = 0;
    win::UINT tty_input_ = 0;
    win::UINT tty_destroyed_ = 0;
    win::UINT tty_clicked_ = 0;
    std::vector<win::HWND> opened_;
    int windows_before_ = 0;
};

}  // namespace console_test
