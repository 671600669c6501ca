// The terminal display backend: the desktop (terminal_desktop.h) on a real
// terminal. It puts the terminal in raw mode on the alternate screen,
// reads keys and mouse reports from the event loop, follows SIGWINCH, and
// writes each new frame as the difference against the last one, without
// ever blocking the message loop.
//
// The escape sequences are those of the terminal's capabilities table
// (terminal_caps.h), read once when the backend is made.
//
// Restoring the terminal: stop() writes the table's restore sequence
// (made when the backend is made: leave the alternate screen, show the
// cursor, mouse reports off, auto-wrap on) with write() and puts the saved terminal modes back with tcsetattr. It uses
// only calls that are safe in a signal handler, so the core's handler of a
// fatal signal can call it; the core also calls it at a normal end and
// from atexit.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/loop.h"
#include "display/display.h"
#include "display/output_sink.h"
#include "display/terminal_caps.h"
#include "display/terminal_desktop.h"
#include "display/terminal_input.h"
#include "display/terminal_screen.h"

namespace plat::terminal {

class TerminalBackend final : public display::Backend {
public:
    // The most output held back for a slow terminal.
    static constexpr std::size_t kOutputLimit = 4u << 20;

    // A backend on the terminal that in_fd and out_fd are open on (they
    // stay open; the backend opens descriptions of its own at start), with
    // the capabilities of the terminal type TERM names, or with a table.
    TerminalBackend(int in_fd, int out_fd);
    TerminalBackend(int in_fd, int out_fd, Capabilities caps);
    ~TerminalBackend() override;

    void start() override;
    void stop() override;
    void windows_changed() override;
    void surface_changed(win::HWND hwnd) override;
    void caret_changed() override;
    void console_text(win::HWND hwnd, std::string_view ansi) override;
    void beep() override;
    void default_client_size(int* width, int* height) override;
    void show_help(const std::string& host_path) override;

    // Reads the terminal's size and follows it when it changed (SIGWINCH
    // does this; tests call it after resizing a pseudo-terminal).
    void check_size();
    // Composes and writes the screen now, unless output is still pending.
    void flush();
    const Capabilities& capabilities() const { return caps_; }
    // Bytes of output dropped because the terminal did not take them.
    std::uint64_t dropped_bytes() const { return out_.dropped_bytes(); }
    Desktop& desktop() { return desktop_; }

private:
    void on_input(std::uint32_t events);
    void on_escape_timer();
    // Asks for a flush at the next turn of the event loop.
    void request_flush();
    // Handles decoded input and re-arms the lone-ESC timer.
    void dispatch(std::vector<InputEvent>& events);
    void arm_escape_timer(bool on);
    // Queues bytes for the terminal and writes what it takes.
    void write_out(const std::string& bytes);

    int src_in_;
    int src_out_;
    Capabilities caps_;
    std::string restore_;  // made before start: stop() may run in a signal handler
    int in_fd_ = -1;
    int out_fd_ = -1;
    // Flags of a shared description that start() changed, to put back.
    int in_flags_restore_ = -1;
    int out_flags_restore_ = -1;
    struct termios saved_{};
    bool have_saved_ = false;
    struct sigaction old_winch_{};
    bool winch_installed_ = false;

    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    loop::Id escape_timer_ = 0;  // the lone-ESC timer while one is set
    loop::Id flush_timer_ = 0;   // the asked-for flush while one is due
    bool dirty_ = false;
    bool in_watched_ = false;

    Desktop desktop_;
    KeyDecoder decoder_;
    std::optional<Frame> shown_;  // what the terminal shows; none: unknown
    display::OutputSink out_{kOutputLimit};
    bool beeped_ = false;
    std::uint64_t last_beep_ms_ = 0;
};

// The terminal's size in cells (80 x 24 when it does not say).
void terminal_size(int fd, int* cols, int* rows);

}  // namespace plat::terminal
