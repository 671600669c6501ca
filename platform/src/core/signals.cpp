// Signals. SIGTERM and SIGINT close the program's top-level windows as the
// user would, so the program ends through its own shutdown path. Fatal
// signals write the output that services hold (held_output.cpp), stop the
// display (which restores the terminal) and end the process with the same
// signal. SIGHUP runs the program's hang-up handler (SetHangupHandler) from
// the event loop; without one it is ignored. SIGHUP, SIGUSR1, SIGUSR2 and
// SIGALRM, which would otherwise end the program without a word, are noted
// and told to the program's signal handler (SetSignalHandler) from the event
// loop, and otherwise ignored.
//
// The signal channel: every signal the loop hears of (these, SIGCHLD for the
// unit that starts programs, SIGWINCH for the terminal) reaches it the same
// way. The handler sets the signal's flag and wakes the loop through its one
// wake descriptor; after the loop has read that descriptor, drain() takes
// each flag that is set and runs that signal's handling, in the order of
// kChannel. A signal is thus handled once for any number of its deliveries
// since the loop last looked, and never inside the handler.
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "core/core_internal.h"
#include "core/loop.h"
#include "core/windows_internal.h"
#include "win/user.h"
#include "win/winmain.h"

namespace plat::signals {

namespace {

// Whether install() ran (and uninstall() did not since).
bool installed = false;
void (*hangup_handler)() = nullptr;
void (*signal_handler)(const char* name) = nullptr;
// Fails the next set-up of the signal handling (tests).
bool fail_next_install = false;

// Tells the program of a noted signal.
void tell(const char* name) {
    if (signal_handler != nullptr) signal_handler(name);
}

void on_sighup() {
    tell("SIGHUP");
    if (hangup_handler != nullptr) hangup_handler();
}
void on_sigusr1() { tell("SIGUSR1"); }
void on_sigusr2() { tell("SIGUSR2"); }
void on_sigalrm() { tell("SIGALRM"); }

// One signal of the channel: its flag, and what the loop runs for it
// (nullptr while no service listens).
struct Entry {
    Signal which;
    int sig;
    void (*run)();
};

// The channel in the order drain() handles the signals that came in one
// wait: the ends of children first (the task list is up to date for what
// follows), the terminal's size, the noted signals, and the close last, so
// that everything that came before it is handled before the windows are
// asked to close.
Entry kChannel[] = {
    {Signal::child, SIGCHLD, nullptr},      {Signal::resize, SIGWINCH, nullptr},
    {Signal::hangup, SIGHUP, on_sighup},    {Signal::user1, SIGUSR1, on_sigusr1},
    {Signal::user2, SIGUSR2, on_sigusr2},   {Signal::alarm, SIGALRM, on_sigalrm},
    {Signal::close, SIGTERM, close_program},
};
constexpr int kChannelSize = static_cast<int>(sizeof kChannel / sizeof kChannel[0]);

// The flags the handlers set, by Signal.
std::atomic<bool> came[kChannelSize];
static_assert(kChannelSize == static_cast<int>(Signal::count), "one entry for each signal");
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

// Runs the handling of each signal that came since the last drain, in the
// order of kChannel. Set as the loop's wake hook.
void drain() {
    for (Entry& e : kChannel) {
        if (!came[static_cast<int>(e.which)].exchange(false)) continue;
        if (e.run != nullptr) e.run();
    }
}

// The signals install() hands to the channel.
const int kChannelSignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGINT};

// The channel's entry for a signal install() sets up (SIGINT closes as
// SIGTERM does).
Signal channel_of(int sig) {
    for (const Entry& e : kChannel)
        if (e.sig == sig) return e.which;
    return Signal::close;
}

// The handler of SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM and SIGINT:
// async-signal-safe, no work done here.
void on_signal(int sig) {
    int saved = errno;
    note(channel_of(sig));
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

// Installs the handlers once; false (with errno set) when the handling
// cannot be set up, and then nothing is installed.
bool install() {
    if (installed) return true;
    if (fail_next_install) {
        fail_next_install = false;
        errno = EMFILE;
        return false;
    }
    loop::set_wake_hook(drain);
    installed = true;

    struct sigaction fatal_action{};
    fatal_action.sa_handler = on_fatal_signal;
    sigemptyset(&fatal_action.sa_mask);
    fatal_action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : kFatalSignals) sigaction(sig, &fatal_action, &previous[sig]);

    ignore_broken_pipes();

    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kChannelSignals) {
        came[static_cast<int>(channel_of(sig))].store(false);
        sigaction(sig, &action, &previous[sig]);
    }
    return true;
}

void fail_next_install_for_test() { fail_next_install = true; }

// Puts back what install() replaced.
void uninstall() {
    if (!installed) return;
    for (int sig : kChannelSignals) sigaction(sig, &previous[sig], nullptr);
    for (int sig : kFatalSignals) sigaction(sig, &previous[sig], nullptr);
    sigaction(SIGPIPE, &previous[SIGPIPE], nullptr);
    pipe_saved = false;
    installed = false;
}

// Sets the flag first, so that the drain the wake-up brings sees it.
void note(Signal which) {
    came[static_cast<int>(which)].store(true);
    loop::wake();
}

// Sets what the loop runs for a signal; the drain is the loop's wake hook
// from then on.
void listen(Signal which, void (*run)()) {
    for (Entry& e : kChannel)
        if (e.which == which) e.run = run;
    loop::set_wake_hook(drain);
}

}  // namespace plat::signals

namespace win {

void SetHangupHandler(void (*handler)()) { plat::signals::hangup_handler = handler; }

void SetSignalHandler(void (*handler)(const char* name)) {
    plat::signals::signal_handler = handler;
}

}  // namespace win
