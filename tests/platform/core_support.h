// A recording window class for the tests of the platform core: every
// message a window of it receives is logged, and a test can give any
// message a handler of its own. The fixture leaves no window, timer or
// message behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "core/core_internal.h"
#include "core/windows_internal.h"
#include "win/testing.h"
#include "win/user.h"

namespace core_test {

struct Logged {
    win::HWND hwnd;
    win::UINT msg;
    win::WPARAM wparam;
    win::LPARAM lparam;
};

using Handler = std::function<win::LRESULT(win::HWND, win::UINT, win::WPARAM, win::LPARAM)>;

// The log and handlers that the recording procedure uses.
inline std::vector<Logged>& message_log() {
    static std::vector<Logged> log;
    return log;
}
inline std::map<win::UINT, Handler>& handlers() {
    static std::map<win::UINT, Handler> h;
    return h;
}

// Logs the message, then runs the test's handler for it or DefWindowProc.
inline win::LRESULT recording_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    message_log().push_back({hwnd, msg, wparam, lparam});
    auto it = handlers().find(msg);
    if (it != handlers().end()) return it->second(hwnd, msg, wparam, lparam);
    return win::DefWindowProc(hwnd, msg, wparam, lparam);
}

constexpr const char* kClass = "core-test-class";
constexpr int kExtraBytes = 12;

// Registers the recording class once per process (a library-style class
// with its own instance, so that no cross-process lock is taken).
inline void register_recording_class() {
    static bool done = false;
    if (done) return;
    win::WNDCLASS wc{};
    wc.lpfnWndProc = recording_proc;
    wc.cbWndExtra = kExtraBytes;
    wc.hInstance = 0x7ABC;
    wc.hbrBackground = 0;
    wc.lpszClassName = kClass;
    done = win::RegisterClass(&wc) != 0;
}

// The messages of one kind that a window received, in order.
inline std::vector<Logged> received(win::HWND hwnd, win::UINT msg) {
    std::vector<Logged> out;
    for (const Logged& l : message_log())
        if (l.hwnd == hwnd && l.msg == msg) out.push_back(l);
    return out;
}

// The message numbers in the log, filtered to those listed.
inline std::vector<win::UINT> sequence(std::initializer_list<win::UINT> wanted) {
    std::vector<win::UINT> out;
    for (const Logged& l : message_log())
        for (win::UINT w : wanted)
            if (l.msg == w) out.push_back(l.msg);
    return out;
}

class CoreTest : public ::testing::Test {
protected:
    // Starts each test with an empty log and queue.
    void SetUp() override {
        register_recording_class();
        windows_before_ = win::testing::window_count();
        drain();
        message_log().clear();
        handlers().clear();
    }

    // Destroys what the test left, empties the queue and checks that
    // nothing is left behind.
    void TearDown() override {
        handlers().clear();
        for (win::HWND h : made_) win::DestroyWindow(h);
        drain();
        EXPECT_EQ(win::testing::window_count(), windows_before_);
        EXPECT_EQ(win::testing::timer_count(), 0);
        EXPECT_EQ(plat::queue::size(), 0u);
    }

    // Makes a top-level window of the recording class.
    win::HWND make(const char* title = "t", win::DWORD style = win::WS_OVERLAPPEDWINDOW, void* param = nullptr) {
        win::HWND h = win::CreateWindow(kClass, title, style, win::CW_USEDEFAULT, win::CW_USEDEFAULT,
                                        win::CW_USEDEFAULT, win::CW_USEDEFAULT, 0, 0, 0, param);
        if (h != 0) made_.push_back(h);
        return h;
    }

    // Makes a child window of the recording class.
    win::HWND make_child(win::HWND parent, int width = win::CW_USEDEFAULT, int height = win::CW_USEDEFAULT) {
        win::HWND h = win::CreateWindow(kClass, "child", win::WS_CHILD, 0, 0, width, height, parent, 0, 0,
                                        nullptr);
        if (h != 0) made_.push_back(h);
        return h;
    }

    // Takes every message there is (a bounded number), dispatching all but
    // the quit message; paints are validated by the default procedure.
    static void drain() {
        win::MSG m{};
        for (int i = 0; i < 10000 && win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE); ++i)
            if (m.message != win::WM_QUIT) win::DispatchMessage(&m);
    }

    std::vector<win::HWND> made_;
    int windows_before_ = 0;
};

}  // namespace core_test
