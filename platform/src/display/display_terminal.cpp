// The terminal display: the character desktop on the terminal that standard
// input and output are. See terminal_backend.h for the restore rules and
// terminal_desktop.h for what the screen shows and which keys do what.
//
// Descriptors. The backend opens the terminal again (by its name) for its
// own reading and writing, so that making those descriptions non-blocking
// does not change the descriptions the shell shares; when the terminal
// cannot be opened by name it falls back to copies of standard input and
// output and puts their flags back at stop. Every descriptor is close-on-
// exec, so started programs never reach the terminal through them.
//
// Output. A frame is composed whole and written as its difference against
// the frame the terminal shows. Changes (windows, surfaces, the caret) only
// ask for a flush: a loop timer due at once (the next turn of the event
// loop) flushes once, so a burst of changes in one message costs one frame. While the
// terminal has not taken the last frame, no new one is made; when it
// drains, the newest state is drawn. The bytes go through the display's
// output sink (output_sink.h); a frame that the terminal cannot take at all
// (more than the backlog holds) is dropped with what waits, counted, and
// the next frame is drawn whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core_internal.h"
#include "display/display.h"
#include "core/loop.h"
#include "display/terminal_backend.h"

namespace plat::terminal {

namespace {

// How long a lone ESC waits for the rest of a sequence, on the layer's clock.
constexpr std::uint64_t kEscapeWaitMs = 50;
// Beeps closer together than this are not sounded (at most 4 a second).
constexpr std::uint64_t kBeepGapMs = 250;

// The started backend that follows SIGWINCH; null when none.
TerminalBackend* resized = nullptr;

// Notes a size change on the layer's signal channel: async-signal-safe.
void on_sigwinch(int) {
    int saved = errno;
    signals::note(signals::Signal::resize);
    errno = saved;
}

// Runs in the event loop after SIGWINCH: the terminal's size changed.
void on_resize() {
    if (resized != nullptr) resized->check_size();
}

// Opens a terminal again by name for reading or writing; falls back to a
// copy of the descriptor with its flags changed (the old flags go to
// *restore). Returns -1 when neither works.
int own_descriptor(int fd, int mode, int* restore) {
    *restore = -1;
    char name[256];
    if (ttyname_r(fd, name, sizeof name) == 0) {
        int own = open(name, mode | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (own >= 0) return own;
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return -1;
    int flags = fcntl(copy, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
        *restore = flags;
        fcntl(copy, F_SETFL, flags | O_NONBLOCK);
    }
    return copy;
}

// Writes all of a buffer to a non-blocking descriptor as far as the
// terminal takes it within a short wait; only async-signal-safe calls.
void write_bounded(int fd, const char* data, std::size_t size) {
    int waits = 0;
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 10) {
            struct pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
            ++waits;
            continue;
        }
        return;
    }
}

// Closes a descriptor if open.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

// The size of the terminal on fd.
void terminal_size(int fd, int* cols, int* rows) {
    struct winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && (ws.ws_col != 0 || ws.ws_row != 0)) {
        *cols = ws.ws_col;
        *rows = ws.ws_row;
        return;
    }
    *cols = 80;
    *rows = 24;
}

// Makes the backend for a terminal of the type TERM names; nothing is
// changed until start().
TerminalBackend::TerminalBackend(int in_fd, int out_fd)
    : TerminalBackend(in_fd, out_fd, Capabilities::for_terminal(std::getenv("TERM"))) {}

// Makes the backend for a terminal with a capabilities table.
TerminalBackend::TerminalBackend(int in_fd, int out_fd, Capabilities caps)
    : src_in_(in_fd), src_out_(out_fd), caps_(std::move(caps)), restore_(caps_.restore()), desktop_(80, 24) {
    int cols = 80, rows = 24;
    terminal_size(out_fd, &cols, &rows);
    desktop_ = Desktop(cols, rows);
}

// Restores the terminal if that has not happened, and lets go of the
// descriptors.
TerminalBackend::~TerminalBackend() {
    stop();
    if (in_watched_) loop::unwatch(in_fd_);
    out_.detach();
    if (escape_timer_ != 0) loop::cancel(escape_timer_);
    if (flush_timer_ != 0) loop::cancel(flush_timer_);
    if (resized == this) resized = nullptr;
    close_fd(in_fd_);
    close_fd(out_fd_);
}

// Takes the terminal: raw mode, the alternate screen, the event sources.
void TerminalBackend::start() {
    if (started_.load()) return;
    in_fd_ = own_descriptor(src_in_, O_RDONLY, &in_flags_restore_);
    out_fd_ = own_descriptor(src_out_, O_WRONLY, &out_flags_restore_);
    if (in_fd_ < 0 || out_fd_ < 0) {
        close_fd(in_fd_);
        close_fd(out_fd_);
        return;
    }
    if (tcgetattr(in_fd_, &saved_) == 0) {
        have_saved_ = true;
        // Raw input, but Ctrl-C still interrupts (the core turns SIGINT
        // into a clean end). Suspend and quit keys are off: a stopped or
        // dumped program would leave the terminal raw.
        struct termios raw = saved_;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw.c_cc[VQUIT] = _POSIX_VDISABLE;
        raw.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
        raw.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
        tcsetattr(in_fd_, TCSANOW, &raw);
    }
    started_.store(true);
    out_.open(out_fd_);
    out_.on_drained([this] {
        if (dirty_) flush();
    });
    std::string enter = caps_.enter();
    write_bounded(out_fd_, enter.data(), enter.size());

    in_watched_ = loop::watch(in_fd_, EPOLLIN, [this](std::uint32_t ev) { on_input(ev); }, "terminal input");
    resized = this;
    signals::listen(signals::Signal::resize, on_resize);
    struct sigaction action{};
    action.sa_handler = on_sigwinch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    winch_installed_ = sigaction(SIGWINCH, &action, &old_winch_) == 0;
    int cols = desktop_.cols(), rows = desktop_.rows();
    terminal_size(out_fd_, &cols, &rows);
    desktop_.resize(cols, rows);
    shown_.reset();
    flush();
}

// Gives the terminal back. Only async-signal-safe calls: this also runs
// from the handler of a fatal signal.
void TerminalBackend::stop() {
    if (!started_.load() || stopped_.exchange(true)) return;
    out_.stop();  // what a frame left waiting is never written after the restore
    if (out_fd_ >= 0) write_bounded(out_fd_, restore_.data(), restore_.size());
    if (have_saved_ && in_fd_ >= 0) tcsetattr(in_fd_, TCSANOW, &saved_);
    if (in_flags_restore_ >= 0 && in_fd_ >= 0) fcntl(in_fd_, F_SETFL, in_flags_restore_);
    if (out_flags_restore_ >= 0 && out_fd_ >= 0) fcntl(out_fd_, F_SETFL, out_flags_restore_);
    if (winch_installed_) sigaction(SIGWINCH, &old_winch_, nullptr);
    winch_installed_ = false;
}

// Windows changed: redraw at the next wake.
void TerminalBackend::windows_changed() { request_flush(); }

// A surface changed: redraw at the next wake.
void TerminalBackend::surface_changed(win::HWND) { request_flush(); }

// The caret changed: redraw at the next wake.
void TerminalBackend::caret_changed() { request_flush(); }

// The desktop shows painted cells; printed text needs nothing more.
void TerminalBackend::console_text(win::HWND, std::string_view) {}

// Rings the bell, at most four times a second on the layer's clock.
void TerminalBackend::beep() {
    if (!started_.load() || stopped_.load()) return;
    std::uint64_t now = clock::now_ms();
    if (beeped_ && now - last_beep_ms_ < kBeepGapMs) return;
    beeped_ = true;
    last_beep_ms_ = now;
    write_out(caps_.ring);
}

// A new window fills the screen between the title and the status line.
void TerminalBackend::default_client_size(int* width, int* height) { desktop_.client_size(width, height); }

// Opens the help viewer on a file.
void TerminalBackend::show_help(const std::string& host_path) {
    desktop_.show_help(host_path);
    request_flush();
}

// Reads the size and follows a change.
void TerminalBackend::check_size() {
    if (!started_.load() || stopped_.load()) return;
    int cols = desktop_.cols(), rows = desktop_.rows();
    terminal_size(out_fd_, &cols, &rows);
    if (cols == desktop_.cols() && rows == desktop_.rows()) return;
    desktop_.resize(cols, rows);
    shown_.reset();  // a resized terminal keeps no reliable picture: draw whole
    flush();
}

// Asks for a flush at the next turn of the event loop (once, however many
// changes come before it).
void TerminalBackend::request_flush() {
    if (!started_.load() || stopped_.load()) return;
    dirty_ = true;
    if (flush_timer_ != 0) return;
    flush_timer_ = loop::after(0, [this] {
        flush_timer_ = 0;
        if (dirty_) flush();
    }, "terminal frame");
}

// Composes the screen and writes what changed.
void TerminalBackend::flush() {
    if (!started_.load() || stopped_.load() || out_.gone()) return;
    dirty_ = true;
    if (out_.held() > 0) return;  // the last frame is still on its way
    dirty_ = false;
    desktop_.fit_shown();
    Frame next = desktop_.compose();
    std::string bytes = render(shown_ ? &*shown_ : nullptr, next, caps_);
    shown_ = std::move(next);
    if (!bytes.empty()) write_out(bytes);
}

// Reads what the terminal sent.
void TerminalBackend::on_input(std::uint32_t) {
    if (stopped_.load()) return;
    std::vector<InputEvent> events;
    char buffer[4096];
    for (int reads = 0; reads < 16; ++reads) {
        ssize_t n = read(in_fd_, buffer, sizeof buffer);
        if (n > 0) {
            decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The terminal hung up: nothing more to read.
            loop::unwatch(in_fd_);
            in_watched_ = false;
        }
        break;
    }
    dispatch(events);
}

// No more bytes came after a lone ESC: it was the Escape key.
void TerminalBackend::on_escape_timer() {
    escape_timer_ = 0;
    if (stopped_.load()) return;
    std::vector<InputEvent> events;
    decoder_.flush(events);
    dispatch(events);
}

// Hands decoded input to the desktop and redraws.
void TerminalBackend::dispatch(std::vector<InputEvent>& events) {
    for (const InputEvent& e : events) desktop_.handle(e);
    arm_escape_timer(decoder_.pending());
    if (!events.empty()) flush();
}

// Starts the lone-ESC timer afresh, or stops it (a loop timer on the
// layer's clock).
void TerminalBackend::arm_escape_timer(bool on) {
    if (escape_timer_ != 0) loop::cancel(escape_timer_);
    escape_timer_ = on ? loop::after(kEscapeWaitMs, [this] { on_escape_timer(); }, "terminal escape wait") : 0;
}

// Hands bytes to the output. When they do not fit behind what waits, the
// terminal has taken nothing for a long while: what waits is dropped too,
// and the screen is drawn whole once it moves again.
void TerminalBackend::write_out(const std::string& bytes) {
    if (out_.offer(bytes) || out_.gone()) return;
    out_.discard();
    shown_.reset();
    dirty_ = true;
    out_.offer(caps_.cancel);  // cancels a sequence that was cut off
}

}  // namespace plat::terminal

namespace plat::display {

// Makes the terminal backend on standard input and output.
std::unique_ptr<Backend> make_terminal() { return std::make_unique<terminal::TerminalBackend>(0, 1); }

}  // namespace plat::display
