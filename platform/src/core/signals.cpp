// Signals. SIGTERM and SIGINT close the program's top-level windows as the
// user would, so the program ends through its own shutdown path: the
// handler only counts the signal and writes to an eventfd that the event
// wait watches; the wait's callback posts the WM_CLOSE messages. Fatal
// signals write the output that services hold (held_output.cpp), stop the
// display (which restores the terminal) and end the process with the same
// signal. SIGHUP runs the program's hang-up handler (SetHangupHandler) the
// same way, from the event loop; without one it is ignored. SIGHUP, SIGUSR1,
// SIGUSR2 and SIGALRM, which would otherwise end the program without a word,
// are noted and told to the program's signal handler (SetSignalHandler) from
// the event loop, and otherwise ignored.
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
// The eventfd SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM write to, and the
// program's handlers.
int hangup_fd = -1;
void (*hangup_handler)() = nullptr;
void (*signal_handler)(const char* name) = nullptr;
// Fails the next set-up of the signal handling (tests).
bool fail_next_install = false;

// The signals that are noted and ignored, with their names, and whether
// each came since the event loop last looked.
struct Noted {
    int sig;
    const char* name;
};
const Noted kNotedSignals[] = {
    {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};
volatile sig_atomic_t noted_came[NSIG];

// Notes a SIGHUP, SIGUSR1, SIGUSR2 or SIGALRM: async-signal-safe, no work
// done here.
void on_hangup_signal(int sig) {
    int saved = errno;
    if (sig > 0 && sig < NSIG) noted_came[sig] = 1;
    if (hangup_fd >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = write(hangup_fd, &one, sizeof one);
        (void)ignored;
    }
    errno = saved;
}

// Runs in the event loop when a noted signal came: tells the program of
// each (once for any number of the same), and runs the hang-up handler for
// SIGHUP.
void on_hangup_ready(std::uint32_t) {
    std::uint64_t count = 0;
    while (read(hangup_fd, &count, sizeof count) > 0) {
    }
    for (const Noted& n : kNotedSignals) {
        if (noted_came[n.sig] == 0) continue;
        noted_came[n.sig] = 0;
        if (signal_handler != nullptr) signal_handler(n.name);
        if (n.sig == SIGHUP && hangup_handler != nullptr) hangup_handler();
    }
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

// Ignores SIGPIPE: writes to a closed pipe or socket fail with EPIPE
// instead of ending the server. The first thing the layer's start does.
bool pipe_saved = false;
void ignore_broken_pipes() {
    if (!pipe_saved) sigaction(SIGPIPE, nullptr, &previous[SIGPIPE]);
    pipe_saved = true;
    signal(SIGPIPE, SIG_IGN);
}

// Installs the handlers once; false (with errno set) when the eventfds
// cannot be made or watched, and then nothing is installed.
bool install() {
    if (close_fd >= 0) return true;
    if (fail_next_install) {
        fail_next_install = false;
        errno = EMFILE;
        return false;
    }
    close_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (close_fd < 0) return false;
    hangup_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hangup_fd < 0 || !loop::watch(close_fd, EPOLLIN, on_close_ready)) {
        int saved = errno;
        if (hangup_fd >= 0) close(hangup_fd);
        close(close_fd);
        hangup_fd = close_fd = -1;
        errno = saved;
        return false;
    }
    if (!loop::watch(hangup_fd, EPOLLIN, on_hangup_ready)) {
        int saved = errno;
        loop::unwatch(close_fd);
        close(hangup_fd);
        close(close_fd);
        hangup_fd = close_fd = -1;
        errno = saved;
        return false;
    }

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

    ignore_broken_pipes();

    struct sigaction hangup_action{};
    hangup_action.sa_handler = on_hangup_signal;
    sigemptyset(&hangup_action.sa_mask);
    hangup_action.sa_flags = SA_RESTART;
    for (const Noted& n : kNotedSignals) {
        noted_came[n.sig] = 0;
        sigaction(n.sig, &hangup_action, &previous[n.sig]);
    }
    return true;
}

void fail_next_install_for_test() { fail_next_install = true; }

// Puts back what install() replaced and stops watching the eventfd.
void uninstall() {
    if (close_fd < 0) return;
    for (int sig : kCloseSignals) sigaction(sig, &previous[sig], nullptr);
    for (int sig : kFatalSignals) sigaction(sig, &previous[sig], nullptr);
    sigaction(SIGPIPE, &previous[SIGPIPE], nullptr);
    pipe_saved = false;
    for (const Noted& n : kNotedSignals) sigaction(n.sig, &previous[n.sig], nullptr);
    loop::unwatch(hangup_fd);
    close(hangup_fd);
    hangup_fd = -1;
    loop::unwatch(close_fd);
    close(close_fd);
    close_fd = -1;
}

}  // namespace plat::signals

namespace win {

void SetHangupHandler(void (*handler)()) { plat::signals::hangup_handler = handler; }

void SetSignalHandler(void (*handler)(const char* name)) {
    plat::signals::signal_handler = handler;
}

}  // namespace win
