// The choice of the display backend and the cell surfaces of windows. The
// backend is made at first use: PLATFORM_DISPLAY=terminal|headless decides,
// else terminal when standard input and output are terminals, else
// headless; a terminal that cannot be made falls back to headless. The
// process entry starts it; in a process without the entry (tests) it is
// made but never started, so it reads no input of its own.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core_internal.h"
#include "display/display.h"
#include "core/windows_internal.h"

namespace plat::display {

namespace {

// A backend that shows nothing: the last resort when no other can be made.
class NullBackend final : public Backend {
public:
    void start() override {}
    void stop() override {}
    void windows_changed() override {}
    void surface_changed(win::HWND) override {}
    void caret_changed() override {}
    void console_text(win::HWND, std::string_view) override {}
    void beep() override {}
    void default_client_size(int* width, int* height) override {
        *width = 80 * 8;
        *height = 25 * 16;
    }
    void show_help(const std::string&) override {}
};

struct Holder {
    std::unique_ptr<Backend> backend;
    std::atomic<Backend*> made{nullptr};
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
};

// The process's backend holder.
Holder& holder() {
    static Holder h;
    return h;
}

// Makes the backend that the environment and the standard streams choose.
std::unique_ptr<Backend> choose() {
    const char* name = std::getenv("PLATFORM_DISPLAY");
    bool terminal = false;
    if (name != nullptr && std::strcmp(name, "terminal") == 0) terminal = true;
    else if (name != nullptr && std::strcmp(name, "headless") == 0) terminal = false;
    else terminal = isatty(0) == 1 && isatty(1) == 1;
    std::unique_ptr<Backend> b;
    if (terminal) b = make_terminal();
    if (!b) b = make_headless();
    if (!b) b = std::make_unique<NullBackend>();
    return b;
}

}  // namespace

// The running backend, made at first use.
Backend& backend() {
    Holder& h = holder();
    if (!h.backend) {
        h.backend = choose();
        h.made.store(h.backend.get());
    }
    return *h.backend;
}

// The backend if one exists (for signal handlers, which must not make one).
Backend* backend_if_made() { return holder().made.load(); }

// Swaps the backend (tests); the new one starts out not started.
std::unique_ptr<Backend> replace_backend(std::unique_ptr<Backend> next) {
    Holder& h = holder();
    std::unique_ptr<Backend> old = std::move(h.backend);
    h.backend = std::move(next);
    h.made.store(h.backend.get());
    h.started.store(false);
    h.stopped.store(false);
    return old;
}

// Starts the backend once.
void start_backend() {
    Holder& h = holder();
    Backend& b = backend();
    if (h.started.exchange(true)) return;
    b.start();
}

// Stops a started backend once; later calls, and calls before a start, do nothing.
void stop_backend() {
    Holder& h = holder();
    Backend* b = h.made.load();
    if (b == nullptr || !h.started.load()) return;
    if (h.stopped.exchange(true)) return;
    b->stop();
}

// A window's cell surface; null for no window.
Surface* surface_of(win::HWND hwnd) {
    windows::Window* w = windows::find(hwnd);
    return w != nullptr ? &w->surface : nullptr;
}

}  // namespace plat::display
