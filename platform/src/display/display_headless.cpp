// The headless display: windows paint into their cell surfaces and nothing
// is shown; console text goes to standard output a line at a time, and
// lines read from standard input are typed into the focus window.
//
// Input. Standard input is watched in the event loop (a pipe, a terminal, a
// socket); epoll refuses regular files and some devices, and those are read
// in pieces instead, one piece whenever the lines read so far have been
// typed. Each line is typed as WM_CHAR messages for its characters (UTF-8
// turned into ANSI) and a WM_KEYDOWN of VK_RETURN for its line feed (a
// carriage return before the line feed is dropped), posted to the window
// with the focus, else to the active top-level window, else nowhere. A line
// is typed only when the program is idle: from an idle hook of the loop,
// which runs when the program waits for a message and has none, and only
// while the posted queue is empty. A program that merely polls is not
// idle: a console of the x family takes Enter only while a read waits, and
// between two reads the program polls for messages of its own (xprintf); a
// line typed there would lose its Enter. The end of input (or none at all)
// stops the reading and nothing else.
//
// Output. Each complete line of console text (up to a line feed; carriage
// returns dropped) is written as UTF-8 and "\n". Text bytes never act as
// terminal controls: a control byte other than tab is written as a space,
// and the five bytes that Windows-1252 leaves undefined become U+FFFD.
// Writing never blocks the message loop: the lines go through the
// display's output sink (output_sink.h), whose backlog the event loop
// drains; a line that does not fit the backlog is dropped and counted, and
// a note says how many, in their place: before the next line that fits,
// or when the backlog has drained, whatever the output is (a regular file
// included). The lines of one pass of the event loop are held and offered
// as one piece before the loop may wait, at exit and on a fatal signal
// (held_output.cpp), and whenever they reach 64 KiB (a pass that runs long
// without a wait still writes its lines as it goes), unless the test hook
// PLATFORM_NO_BATCHING=1 has each written at once. Nothing is written
// before the backend is started, so a test process without the entry
// writes nothing; the capture for tests sees every line either way.
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/core_internal.h"
#include "display/display.h"
#include "display/display_headless.h"
#include "display/keyboard.h"
#include "display/output_sink.h"
#include "core/loop.h"
#include "core/windows_internal.h"
#include "win/keyboard.h"
#include "win/testing.h"
#include "win/user.h"

namespace plat::display {

namespace {

constexpr std::size_t kBacklogLimit = 256 * 1024;   // bytes of output held back
constexpr std::size_t kHeldPiece = 64 * 1024;       // held lines offered once they reach it
constexpr std::size_t kOutputLineLimit = 16 * 1024;  // longest line kept whole
constexpr std::size_t kInputHeld = 64 * 1024;        // bytes of typed-ahead input held
constexpr std::size_t kInputLineLimit = 16 * 1024;   // longest input line kept whole
constexpr std::size_t kInputPiece = 4096;

// What tests capture of the display output.
struct Capture {
    bool on = false;
    std::string text;
};

// The capture (never destroyed: lines may still be written at exit).
Capture& capture() {
    static Capture* c = new Capture;
    return *c;
}

std::size_t dropped_lines_total = 0;

// The end of the run of printable ASCII (32 to 126) that begins at p,
// before end: eight bytes at a time while a word holds only such bytes.
const char* end_of_printable(const char* p, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        // A byte below 32, or one above 126 (127 and up).
        if ((((w - kOnes * 32) & ~w) | (w + kOnes) | w) & kHighs) break;
        p += 8;
    }
    while (p != end && static_cast<unsigned char>(*p - 32) < 95) ++p;
    return p;
}

// A line read from the input, to be typed.
struct TypedLine {
    std::string utf8;
    bool enter = true;  // the line ended with a line feed
};

class State;

int write_held_lines();

// The live headless states, for the listener of destroyed windows.
std::vector<std::weak_ptr<State>>& live_states() {
    static auto* v = new std::vector<std::weak_ptr<State>>;
    return *v;
}

class State : public std::enable_shared_from_this<State> {
public:
    // Takes the descriptors; nothing is watched until start.
    State(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

    // Starts reading input and allows output.
    void start();
    // Writes what the backlog holds as far as the descriptor takes it, at
    // once; only calls that are safe in a signal handler.
    void stop();
    // Stops watching every descriptor and removes the idle hook.
    void detach();

    // Collects console text of a window and writes its complete lines.
    void console_text(win::HWND hwnd, std::string_view ansi);
    // Writes a destroyed window's unfinished line.
    void window_gone(win::HWND hwnd);
    // Writes a help file's text, line by line, to the output.
    void show_help(const std::string& host_path);

private:
    // Input.
    void on_input(std::uint32_t events);
    void on_idle();
    void read_piece();
    void feed(const char* data, std::size_t size);
    void end_of_input();
    void update_watches();
    void type_line(const TypedLine& line);

    // Output.
    void emit(std::string_view ansi_line);
    void queue_output(std::string_view bytes);
    bool put(std::string_view bytes);
    std::size_t format_note(char* note, std::size_t size) const;
    void note_dropped();

public:
    // Offers the lines held in this pass as one piece.
    void write_held();

private:

    int in_fd_;
    int out_fd_;
    bool started_ = false;
    bool stopped_ = false;

    bool in_watched_ = false;    // in_fd_ is in the event loop
    bool in_in_pieces_ = false;  // in_fd_ is read from the idle hook
    bool in_eof_ = false;
    std::string in_partial_;
    std::deque<TypedLine> lines_;
    std::size_t lines_bytes_ = 0;
    loop::Id idle_hook_ = 0;  // set while input waits to be read or typed

    OutputSink out_{kBacklogLimit};
    bool holding_ = false;     // lines are held until the loop may wait
    std::string held_;         // the lines of this pass
    std::string offering_;     // the held lines while they are offered (keeps its room)
    std::size_t held_lines_ = 0;
    std::size_t dropped_ = 0;  // lines dropped since the last note
    std::map<win::HWND, std::string> partial_;
};

// Registers the listener that hands destroyed windows to every live state.
void watch_destroyed_windows() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    windows::on_destroy([](win::HWND hwnd) {
        auto& states = live_states();
        for (auto it = states.begin(); it != states.end();) {
            if (auto s = it->lock()) {
                s->window_gone(hwnd);
                ++it;
            } else {
                it = states.erase(it);
            }
        }
    });
}

// Starts reading input (watched, or read in pieces from the idle hook) and
// opens the output.
void State::start() {
    if (started_) return;
    started_ = true;
    out_.open(out_fd_);
    out_.on_drained([this] { note_dropped(); });
    holding_ = held::add_writer(write_held_lines);

    struct stat st {};
    if (fstat(in_fd_, &st) != 0) {
        in_eof_ = true;
    } else if (S_ISREG(st.st_mode)) {
        in_in_pieces_ = true;
    } else {
        std::weak_ptr<State> self = weak_from_this();
        in_watched_ = loop::watch(in_fd_, EPOLLIN, [self](std::uint32_t events) {
            if (auto s = self.lock()) s->on_input(events);
        }, "headless input");
        if (!in_watched_) in_in_pieces_ = true;
    }
    update_watches();
}

// Writes the backlog once more as far as it goes; signal-safe calls only.
void State::stop() {
    write_held();
    stopped_ = true;
    out_.final_write();
}

// Leaves the event loop.
void State::detach() {
    if (in_watched_) loop::unwatch(in_fd_);
    in_watched_ = false;
    if (idle_hook_ != 0) loop::remove_hook(idle_hook_);
    idle_hook_ = 0;
    out_.detach();
}

// Reads what standard input has (one read: the descriptor is ready, so the
// read does not block, and the descriptor's flags stay as they are).
void State::on_input(std::uint32_t) {
    char buffer[kInputPiece];
    ssize_t n = read(in_fd_, buffer, sizeof buffer);
    if (n > 0) feed(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) end_of_input();
    update_watches();
}

// Reads the next piece of an input that the event loop cannot watch.
void State::read_piece() {
    char buffer[kInputPiece];
    ssize_t n = read(in_fd_, buffer, sizeof buffer);
    if (n > 0) feed(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) end_of_input();
}

// The idle hook: the program waits for a message and has none. Reads the
// next piece of an input that cannot be watched when everything read has
// been typed, and types one line while the posted queue is empty (it may
// hold messages that the waiting call's filter leaves, or that this turn
// posted).
void State::on_idle() {
    if (in_in_pieces_ && !in_eof_ && lines_.empty()) read_piece();
    if (!lines_.empty() && queue::size() == 0) {
        TypedLine line = std::move(lines_.front());
        lines_.pop_front();
        lines_bytes_ -= line.utf8.size();
        type_line(line);
    }
    update_watches();
}

// Splits input bytes into lines; a line too long to hold is typed in parts
// (cut between UTF-8 sequences) without Enter.
void State::feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\n') {
            if (!in_partial_.empty() && in_partial_.back() == '\r') in_partial_.pop_back();
            lines_bytes_ += in_partial_.size();
            lines_.push_back(TypedLine{std::move(in_partial_), true});
            in_partial_.clear();
            continue;
        }
        in_partial_ += c;
        if (in_partial_.size() >= kInputLineLimit) {
            std::size_t cut = in_partial_.size();
            while (cut > 0 && (static_cast<unsigned char>(in_partial_[cut - 1]) & 0xC0) == 0x80) --cut;
            if (cut > 0 && static_cast<unsigned char>(in_partial_[cut - 1]) >= 0xC0) --cut;
            if (cut == 0) cut = in_partial_.size();
            TypedLine part{in_partial_.substr(0, cut), false};
            in_partial_.erase(0, cut);
            lines_bytes_ += part.utf8.size();
            lines_.push_back(std::move(part));
        }
    }
}

// Ends the reading: an unfinished last line is typed without Enter.
void State::end_of_input() {
    in_eof_ = true;
    if (in_watched_) loop::unwatch(in_fd_);
    in_watched_ = false;
    if (!in_partial_.empty()) {
        lines_bytes_ += in_partial_.size();
        lines_.push_back(TypedLine{std::move(in_partial_), false});
        in_partial_.clear();
    }
}

// Keeps the idle hook while input waits to be typed or read, and input
// watched only while not too much of it is held.
void State::update_watches() {
    if (!started_ || stopped_) return;
    std::weak_ptr<State> self = weak_from_this();
    if (in_watched_ && lines_bytes_ > kInputHeld) {
        loop::unwatch(in_fd_);
        in_watched_ = false;
    } else if (!in_watched_ && !in_in_pieces_ && !in_eof_ && lines_bytes_ <= kInputHeld / 2) {
        in_watched_ = loop::watch(in_fd_, EPOLLIN, [self](std::uint32_t events) {
            if (auto s = self.lock()) s->on_input(events);
        }, "headless input");
        if (!in_watched_) in_in_pieces_ = true;
    }
    bool want_idle = !lines_.empty() || (in_in_pieces_ && !in_eof_);
    if (want_idle && idle_hook_ == 0) {
        idle_hook_ = loop::add_idle([self] {
            if (auto s = self.lock()) s->on_idle();
        }, "headless typing");
    } else if (!want_idle && idle_hook_ != 0) {
        loop::remove_hook(idle_hook_);
        idle_hook_ = 0;
    }
}

// Types one line into the focus window (else the active window): WM_CHAR
// for each character of code 32 and up, the keys Backspace, Tab and Escape
// for those control characters, and Enter for the line's end. Other control
// characters are dropped.
void State::type_line(const TypedLine& line) {
    win::HWND target = win::GetFocus();
    if (target == 0) target = windows::active_window();
    if (target == 0) return;
    for (char ch : win::Utf8ToAnsi(line.utf8)) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case 8: windows::post_input(target, win::WM_KEYDOWN, win::VK_BACK, keydown_lparam(win::VK_BACK)); break;
        case 9: windows::post_input(target, win::WM_KEYDOWN, win::VK_TAB, keydown_lparam(win::VK_TAB)); break;
        case 27: windows::post_input(target, win::WM_KEYDOWN, win::VK_ESCAPE, keydown_lparam(win::VK_ESCAPE)); break;
        default:
            if (c >= 32 && c != 127) windows::post_input(target, win::WM_CHAR, c, kCharLParam);
            break;
        }
    }
    if (line.enter) windows::post_input(target, win::WM_KEYDOWN, win::VK_RETURN, keydown_lparam(win::VK_RETURN));
}

// Collects a window's console text and writes each line it completes.
//
// Once a window has printed a line or two, this allocates nothing: the
// window's partial line keeps its room, and emit converts in a buffer of
// its own. When memory runs out all the same, the text is dropped and
// counted: the display never ends the program for want of memory.
void State::console_text(win::HWND hwnd, std::string_view ansi) {
    try {
        std::string& partial = partial_[hwnd];
        std::size_t at = 0;
        while (at < ansi.size()) {
            // The run up to the next line end or carriage return.
            const char* base = ansi.data();
            const void* lf = std::memchr(base + at, '\n', ansi.size() - at);
            std::size_t end = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : ansi.size();
            if (const void* cr = std::memchr(base + at, '\r', end - at))
                end = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
            std::string_view run = ansi.substr(at, end - at);
            if (partial.empty() && end < ansi.size() && ansi[end] == '\n' && run.size() < kOutputLineLimit) {
                // A whole line in one piece goes out without a copy.
                emit(run);
            } else {
                while (!run.empty()) {
                    std::size_t take = std::min(run.size(), kOutputLineLimit - partial.size());
                    partial.append(run.data(), take);
                    run.remove_prefix(take);
                    if (partial.size() >= kOutputLineLimit) {
                        emit(partial);
                        partial.clear();
                    }
                }
                if (end < ansi.size() && ansi[end] == '\n') {
                    emit(partial);
                    partial.clear();
                }
            }
            at = end < ansi.size() ? end + 1 : end;
        }
    } catch (...) {
        ++dropped_;
        ++dropped_lines_total;
    }
}

// Writes the unfinished line of a window that goes away.
void State::window_gone(win::HWND hwnd) {
    auto it = partial_.find(hwnd);
    if (it == partial_.end()) return;
    try {
        if (!it->second.empty()) emit(it->second);
    } catch (...) {
        ++dropped_;
        ++dropped_lines_total;
    }
    partial_.erase(it);
}

// Whether bytes form valid UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF).
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            v = (v << 6) | (d & 0x3F);
        }
        static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// A help file larger than this is written up to this size.
constexpr std::size_t kMaxHelpBytes = 4u << 20;

// Writes a help file as text lines, since there is no viewer to show it
// in: UTF-8 text as it is (characters outside the ANSI set become "?"),
// any other text as ANSI.
void State::show_help(const std::string& host_path) {
    std::FILE* f = std::fopen(host_path.c_str(), "rb");
    if (f == nullptr) {
        emit("Cannot open the help file " + win::Utf8ToAnsi(host_path) + ": " +
             std::strerror(errno) + ".");
        return;
    }
    std::string bytes;
    char buffer[65536];
    std::size_t n = 0;
    while (bytes.size() < kMaxHelpBytes && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    std::fclose(f);
    if (bytes.size() > kMaxHelpBytes) bytes.resize(kMaxHelpBytes);
    std::string text = valid_utf8(bytes) ? win::Utf8ToAnsi(bytes) : bytes;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        emit(line);
        start = end + 1;
    }
}

// Writes one line of ANSI text as UTF-8: control bytes other than tab
// become spaces, so that no text can steer the terminal.
void State::emit(std::string_view ansi_line) {
    // A line is at most kOutputLineLimit bytes, and each ANSI byte is at
    // most three bytes of UTF-8.
    static char out[kOutputLineLimit * 3 + 1];
    constexpr std::size_t kRoom = sizeof out - 1;
    std::size_t n = 0;
    const char* p = ansi_line.data();
    const char* const end = p + ansi_line.size();
    while (p != end) {
        // A run of printable ASCII is the same in UTF-8.
        const char* run = p;
        p = end_of_printable(p, end);
        auto take = std::min(static_cast<std::size_t>(p - run), kRoom - n);
        std::memcpy(out + n, run, take);
        n += take;
        if (p == end) break;
        auto b = static_cast<unsigned char>(*p);
        if (b < 128) {
            if (n < kRoom) out[n++] = b == '\t' ? '\t' : ' ';
        } else {
            n += win::AnsiToUtf8Buff(p, 1, out + n, kRoom - n);
        }
        ++p;
    }
    out[n++] = '\n';
    std::string_view line(out, n);
    Capture& cap = capture();
    if (cap.on) cap.text.append(line);
    if (started_) queue_output(line);
}

// Adds a line to the output: written at once when nothing waits before it,
// else kept in the backlog when it fits, else dropped and counted. Lines
// dropped before it are told first, by a note in their place, when the
// note and the line fit together; else the line is dropped too.
// While lines are held, a line joins those of the pass when it would fit
// the backlog behind them (else it is dropped and counted, as the backlog
// would drop it), and the pass's lines are offered as one piece before the
// loop waits, or once they reach kHeldPiece: one write where there was one
// a line.
void State::queue_output(std::string_view bytes) {
    if (dropped_ > 0 && !stopped_) {
        char note[96];
        std::size_t n = format_note(note, sizeof note);
        if (holding_ && held_.size() + n + bytes.size() > kHeldPiece) write_held();
        bool room = !holding_ ||
                    (!out_.gone() && out_.held() + held_.size() + n + bytes.size() <= kBacklogLimit);
        if (room && put(std::string_view(note, n))) {
            dropped_ = 0;
        } else {
            ++dropped_;
            ++dropped_lines_total;
            return;
        }
    }
    if (put(bytes)) return;
    ++dropped_;
    ++dropped_lines_total;
}

// Holds or offers bytes as queue_output says; false when they are dropped
// (not counted here).
bool State::put(std::string_view bytes) {
    if (holding_ && !stopped_) {
        if (held_.size() + bytes.size() > kHeldPiece) write_held();
        if (!out_.gone() && out_.held() + held_.size() + bytes.size() <= kBacklogLimit) {
            held_ += bytes;
            ++held_lines_;
            return true;
        }
        return false;
    }
    return out_.offer(bytes);
}

// Offers the pass's lines. The sink may tell (on_drained) that its backlog
// has drained while it takes them, and a note then joins the lines held
// anew: they are moved aside first.
void State::write_held() {
    if (held_lines_ == 0) return;
    std::size_t lines = held_lines_;
    held_lines_ = 0;
    held_.swap(offering_);
    if (!out_.offer(offering_)) {
        dropped_ += lines;
        dropped_lines_total += lines;
    }
    offering_.clear();
}

// The note about the lines dropped since the last one; returns its length.
std::size_t State::format_note(char* note, std::size_t size) const {
    int n = std::snprintf(note, size, "[display: %zu lines of console output dropped]\n", dropped_);
    return n > 0 ? std::min(static_cast<std::size_t>(n), size - 1) : 0;
}

// Once the backlog has drained: the note about dropped lines, when no line
// came since to carry it.
void State::note_dropped() {
    if (dropped_ == 0 || stopped_) return;
    char note[96];
    std::size_t n = format_note(note, sizeof note);
    if (put(std::string_view(note, n))) dropped_ = 0;
}

// The layer's writer of held output: every live state's held lines.
int write_held_lines() {
    for (const std::weak_ptr<State>& w : live_states())
        if (auto s = w.lock()) s->write_held();
    return 0;
}

// The backend: a thin owner of the state, which the event loop's callbacks
// reach only through weak pointers. Windows, surfaces, the caret, beeps and
// help show nothing headless.
class Headless final : public Backend {
public:
    // Makes the state and enters it among the live ones.
    Headless(int in_fd, int out_fd) : state_(std::make_shared<State>(in_fd, out_fd)) {
        watch_destroyed_windows();
        live_states().push_back(state_);
    }

    // Leaves the event loop unless the backend was stopped (at exit; the
    // loop's callbacks hold no pointer to us, only weak ones).
    ~Headless() override {
        if (!stopped_) state_->detach();
    }

    void start() override { state_->start(); }
    void stop() override {
        stopped_ = true;
        state_->stop();
    }
    void windows_changed() override {}
    void surface_changed(win::HWND) override {}
    void caret_changed() override {}
    void console_text(win::HWND hwnd, std::string_view ansi) override { state_->console_text(hwnd, ansi); }
    void beep() override {}
    void show_help(const std::string& host_path) override { state_->show_help(host_path); }

private:
    std::shared_ptr<State> state_;
    bool stopped_ = false;
};

}  // namespace

// Makes the headless backend on standard input and output.
std::unique_ptr<Backend> make_headless() { return make_headless_on(0, 1); }

// Makes a headless backend on the given descriptors.
std::unique_ptr<Backend> make_headless_on(int in_fd, int out_fd) {
    return std::make_unique<Headless>(in_fd, out_fd);
}

// Lines dropped by every headless backend so far.
std::size_t dropped_output_lines() { return dropped_lines_total; }

}  // namespace plat::display

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// Turns the capture of display output on or off.
void capture_display_output(bool on) { plat::display::capture().on = on; }

// Hands out what was captured and clears it.
std::string take_display_output() {
    std::string text = std::move(plat::display::capture().text);
    plat::display::capture().text.clear();
    return text;
}

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
