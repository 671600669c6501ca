// Support for the painting tests: a backend that records what the layer
// tells the display, and a fixture that puts it in place and gives windows
// of a class with the light grey background. Each test leaves no window
// and no caret behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core_internal.h"
#include "display/display.h"
#include "core/windows_internal.h"
#include "win/gdi.h"
#include "win/testing.h"
#include "win/user.h"

namespace paint_test {

// Records the calls a backend gets.
class RecordingBackend final : public plat::display::Backend {
public:
    void start() override {}
    void stop() override {}
    void windows_changed() override {}
    void surface_changed(win::HWND hwnd) override { surfaces.push_back(hwnd); }
    void caret_changed() override { ++carets; }
    void console_text(win::HWND hwnd, std::string_view ansi) override {
        texts.push_back({hwnd, std::string(ansi)});
    }
    void beep() override {}
    void default_client_size(int* width, int* height) override {
        *width = 640;
        *height = 400;
    }
    void show_help(const std::string&) override {}

    std::vector<win::HWND> surfaces;
    int carets = 0;
    std::vector<std::pair<win::HWND, std::string>> texts;
};

// What the test's window procedure does with WM_PAINT (null: the default).
inline std::function<void(win::HWND)>& paint_handler() {
    static std::function<void(win::HWND)> h;
    return h;
}

// The test class's procedure: WM_PAINT goes to the test's handler.
inline win::LRESULT paint_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    if (msg == win::WM_PAINT && paint_handler()) {
        paint_handler()(hwnd);
        return 0;
    }
    return win::DefWindowProc(hwnd, msg, wparam, lparam);
}

constexpr const char* kGreyClass = "paint-test-grey";
constexpr const char* kBareClass = "paint-test-bare";

// Registers the two test classes once: one with the light grey background,
// one without a background.
inline void register_classes() {
    static bool done = false;
    if (done) return;
    done = true;
    win::WNDCLASS wc{};
    wc.lpfnWndProc = paint_proc;
    wc.hInstance = 0x7AB0;
    wc.hbrBackground = static_cast<win::HBRUSH>(win::GetStockObject(win::LTGRAY_BRUSH));
    wc.lpszClassName = kGreyClass;
    win::RegisterClass(&wc);
    wc.hbrBackground = 0;
    wc.lpszClassName = kBareClass;
    win::RegisterClass(&wc);
}

class PaintTest : public ::testing::Test {
protected:
    // Puts the recording backend in place.
    void SetUp() override {
        register_classes();
        auto b = std::make_unique<RecordingBackend>();
        backend_ = b.get();
        previous_ = plat::display::replace_backend(std::move(b));
        windows_before_ = win::testing::window_count();
        paint_handler() = nullptr;
    }

    // Destroys the test's windows, empties the queue and gives the old
    // backend back.
    void TearDown() override {
        paint_handler() = nullptr;
        for (win::HWND h : made_) win::DestroyWindow(h);
        win::DestroyCaret();
        drain();
        EXPECT_EQ(win::testing::window_count(), windows_before_);
        EXPECT_EQ(win::testing::caret_state().owner, 0);
        plat::display::replace_backend(std::move(previous_));
    }

    // Makes a shown window of a test class with the given client size.
    win::HWND make(int width = 640, int height = 400, const char* cls = kGreyClass) {
        win::HWND h = win::CreateWindow(cls, "paint", win::WS_OVERLAPPEDWINDOW, 0, 0, width, height, 0, 0, 0,
                                        nullptr);
        if (h != 0) {
            made_.push_back(h);
            win::ShowWindow(h, win::SW_SHOWNORMAL);
        }
        return h;
    }

    // Dispatches what the queue holds (a bounded number of messages).
    static void drain() {
        win::MSG m{};
        for (int i = 0; i < 10000 && win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE); ++i)
            if (m.message != win::WM_QUIT) win::DispatchMessage(&m);
    }

    // A row of a window's surface without its trailing spaces.
    static std::string row(win::HWND hwnd, int r) {
        auto rows = win::testing::surface_rows(hwnd);
        if (r < 0 || r >= static_cast<int>(rows.size())) return "<no row>";
        std::string s = rows[static_cast<std::size_t>(r)];
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    RecordingBackend* backend_ = nullptr;
    std::unique_ptr<plat::display::Backend> previous_;
    std::vector<win::HWND> made_;
    int windows_before_ = 0;
};

}  // namespace paint_test
