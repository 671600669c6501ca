// Signals. SIGTERM and SIGINT close the program's top-level windows as the
// user would, so the program ends through its own shutdown path: the
// handler only counts the signal and writes to an eventfd that the event
// wait watches; the wait's callback posts the WM_CLOSE messages. Fatal
// signals write the output that services hold (held_output.cpp), stop the
// display (which restores the terminal) and end the process with the same
// signal. SIGHUP runs the program's hang-up handler (SetHangupHandler) the
// same way, from the event loop; without one it is ignored.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/core_internal.h"
#include "core/loop.h"
#include "core/windows_internal.h"
#include "win/user.h"
#include "win/winmain.h"

namespace plat::signals {

namespace {

// The eventfd the close signals write to; -1 until installed.
int close_fd = -1;
// The eventfd SIGHUP writes to, and the program's handler.
int hangup_fd = -1;
void (*hangup_handler)() = nullptr;

// Notes a SIGHUP: async-signal-safe, no work done here.
void on_hangup_signal(int) {
    int saved = errno;
    if (hangup_fd >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = write(hangup_fd, &one, sizeof one);
        (void)ignored;
    }
    errno = saved;
}

// Runs in the event loop when SIGHUP came (once for any number of them).
void on_hangup_ready(std::uint32_t) {
    std::uint64_t count = 0;
    while (read(hangup_fd, &count, sizeof count) > 0) {
    }
    if (hangup_handler != nullptr) hangup_handler();
}

// Notes a SIGTERM or SIGINT: async-signal-safe, no work done here.
void on_close_signal(int) {
    int saved = errno;
    if (close_fd >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = write(close_fd, &one, sizeof one);
        (void)ignored;
    }
    errno = saved;
}

// Restores the display, then lets the signal end the process as it would
// have without the layer (its disposition is back to the default here).
void on_fatal_signal(int sig) {
    held::write_all();
    display::stop_backend();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Runs in the event loop when a close signal arrived.
void on_close_ready(std::uint32_t) {
    std::uint64_t count = 0;
    while (read(close_fd, &count, sizeof count) > 0) {
    }
    close_program();
}

}  // namespace

// Posts WM_CLOSE to the visible top-level windows; to all of them when none
// is visible; the quit message when the program has no window at all.
void close_program() {
    std::vector<win::HWND> targets;
    std::vector<win::HWND> all = windows::top_level_windows();
    for (win::HWND h : all)
        if (windows::Window* w = windows::find(h); w != nullptr && w->visible) targets.push_back(h);
    if (targets.empty()) targets = all;
    if (targets.empty()) {
        win::PostQuitMessage(0);
        return;
    }
    for (win::HWND h : targets) win::PostMessage(h, win::WM_CLOSE, 0, 0);
}

namespace {

// What the handlers replaced, for uninstall().
struct sigaction previous[NSIG];
const int kCloseSignals[] = {SIGTERM, SIGINT};
const int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

}  // namespace

// Installs the handlers once. SIGPIPE is ignored: writes to a closed pipe
// or socket fail with EPIPE instead of ending the server.
void install() {
    if (close_fd >= 0) return;
    close_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (close_fd < 0) return;
    loop::watch(close_fd, EPOLLIN, on_close_ready);

    struct sigaction close_action{};
    close_action.sa_handler = on_close_signal;
    sigemptyset(&close_action.sa_mask);
    close_action.sa_flags = SA_RESTART;
    for (int sig : kCloseSignals) sigaction(sig, &close_action, &previous[sig]);

    struct sigaction fatal_action{};
    fatal_action.sa_handler = on_fatal_signal;
    sigemptyset(&fatal_action.sa_mask);
    fatal_action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : kFatalSignals) sigaction(sig, &fatal_action, &previous[sig]);

    sigaction(SIGPIPE, nullptr, &previous[SIGPIPE]);
    signal(SIGPIPE, SIG_IGN);

    hangup_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hangup_fd >= 0 && loop::watch(hangup_fd, EPOLLIN, on_hangup_ready)) {
        struct sigaction hangup_action{};
        hangup_action.sa_handler = on_hangup_signal;
        sigemptyset(&hangup_action.sa_mask);
        hangup_action.sa_flags = SA_RESTART;
        sigaction(SIGHUP, &hangup_action, &previous[SIGHUP]);
    }
}

// Puts back what install() replaced and stops watching the eventfd.
void uninstall() {
    if (close_fd < 0) return;
    for (int sig : kCloseSignals) sigaction(sig, &previous[sig], nullptr);
    for (int sig : kFatalSignals) sigaction(sig, &previous[sig], nullptr);
    sigaction(SIGPIPE, &previous[SIGPIPE], nullptr);
    if (hangup_fd >= 0) {
        sigaction(SIGHUP, &previous[SIGHUP], nullptr);
        loop::unwatch(hangup_fd);
        close(hangup_fd);
        hangup_fd = -1;
    }
    loop::unwatch(close_fd);
    close(close_fd);
    close_fd = -1;
}

}  // namespace plat::signals

namespace win {

void SetHangupHandler(void (*handler)()) { plat::signals::hangup_handler = handler; }

}  // namespace win
