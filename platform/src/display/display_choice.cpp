// The choice of the display backend and the cell surfaces of windows. The
// backend is made at first use: the terminal one when terminal_chosen()
// says so, else (and when a terminal cannot be made) the headless one. The
// process entry asks for it to be started at its first use (the program's
// first window, say), so that a program can read its command line and
// choose before anything shows; in a process without the entry (tests) it
// is made but never started, so it reads no input of its own.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core_internal.h"
#include "display/display.h"
#include "core/windows_internal.h"
#include "win/gdi.h"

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
    void show_help(const std::string&) override {}
};

struct Holder {
    std::unique_ptr<Backend> backend;
    std::atomic<Backend*> made{nullptr};
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> start_on_use{false};
};

// The process's backend holder.
Holder& holder() {
    static Holder h;
    return h;
}

// Makes the backend that the environment and the standard streams choose.
std::unique_ptr<Backend> choose() {
    bool on_terminal = isatty(0) == 1 && isatty(1) == 1;
    std::unique_ptr<Backend> b;
    if (terminal_chosen(std::getenv("PLATFORM_DISPLAY"), std::getenv("TERM"), on_terminal)) b = make_terminal();
    if (!b) b = make_headless();
    if (!b) b = std::make_unique<NullBackend>();
    return b;
}

}  // namespace

// A new window's client area: 80 x 25 cells.
void Backend::default_client_size(int* width, int* height) {
    *width = kDefaultCols * win::CELL_WIDTH;
    *height = kDefaultRows * win::CELL_HEIGHT;
}

// The terminal when standard input and output are one, unless told
// otherwise or the terminal is a dumb one.
bool terminal_chosen(const char* display, const char* term, bool on_terminal) {
    if (!on_terminal) return false;
    if (display != nullptr && std::strcmp(display, "headless") == 0) return false;
    if (display != nullptr && std::strcmp(display, "terminal") == 0) return true;
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// The running backend, made at first use.
Backend& backend() {
    Holder& h = holder();
    if (!h.backend) {
        h.backend = choose();
        h.made.store(h.backend.get());
        if (h.start_on_use.load() && !h.started.exchange(true)) h.backend->start();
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

// Starts the backend when it is first used, or now when it exists already.
void start_on_first_use() {
    Holder& h = holder();
    h.start_on_use.store(true);
    if (h.made.load() != nullptr) start_backend();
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
