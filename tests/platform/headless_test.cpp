// The headless display: console text to standard output as UTF-8 lines
// that never block, and standard input typed into the focus window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "display/display_headless.h"
#include "core/loop.h"
#include "core/core_internal.h"
#include "core_support.h"
#include "scratch_dir.h"
#include "win/keyboard.h"
#include "win/testing.h"
#include "win/user.h"

namespace {

using core_test::CoreTest;
using core_test::received;

// A pipe whose ends close with the test.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
    // Everything the pipe holds now (the read end is made non-blocking).
    std::string drain() const {
        fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) | O_NONBLOCK);
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(read_end, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    void put(const std::string& text) const {
        ASSERT_EQ(write(write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

class HeadlessTest : public CoreTest {
protected:
    // Stops the test's backend (it leaves the event loop) before the checks.
    void TearDown() override {
        backend_.reset();
        win::testing::capture_display_output(false);
        win::testing::take_display_output();
        CoreTest::TearDown();
    }

    // Makes and starts a headless backend on the descriptors.
    plat::display::Backend& start(int in_fd, int out_fd) {
        backend_ = plat::display::make_headless_on(in_fd, out_fd);
        backend_->start();
        return *backend_;
    }

    // Takes and dispatches messages as a program's loop would, translating
    // keys, and waits when there is none (a turn of the loop that may wait,
    // as GetMessage's, but bounded); a bounded number of passes.
    static void pump(int passes) {
        win::MSG m{};
        for (int i = 0; i < passes; ++i) {
            if (!win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE)) {
                idle_turn();
                continue;
            }
            win::TranslateMessage(&m);
            win::DispatchMessage(&m);
        }
    }

    // A turn of the loop in which the program waits for a message (at most
    // 1 ms): the display's idle hook runs in it, and the lines held in the
    // pass are written before its wait.
    static void idle_turn() { plat::loop::run_once(1); }

    // What the output got once the loop turned to wait.
    static std::string written(const Pipe& out) {
        idle_turn();
        return out.drain();
    }

    // Takes and dispatches messages without ever waiting, as a program that
    // only polls does.
    static void poll_only(int passes) {
        win::MSG m{};
        for (int i = 0; i < passes; ++i) {
            if (!win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE)) continue;
            win::TranslateMessage(&m);
            win::DispatchMessage(&m);
        }
    }

    // The characters a window received, as a string.
    static std::string chars_of(win::HWND hwnd) {
        std::string s;
        for (const auto& l : received(hwnd, win::WM_CHAR)) s += static_cast<char>(l.wparam);
        return s;
    }

    std::unique_ptr<plat::display::Backend> backend_;
};

TEST_F(HeadlessTest, DefaultClientAreaIsEightyByTwentyFiveCells) {
    auto b = plat::display::make_headless_on(-1, -1);
    int w = 0, h = 0;
    b->default_client_size(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
}

TEST_F(HeadlessTest, ConsoleLinesGoOutAsUtf8WithoutControls) {
    Pipe out;
    plat::display::Backend& b = start(-1, out.write_end);
    b.console_text(1, "abc\r\nd\x1B[2Je\tf\xE9\x81\x7F\n");
    EXPECT_EQ(written(out), "abc\nd [2Je\tf\xC3\xA9\xEF\xBF\xBD \n");
    b.console_text(1, "no line end yet");
    EXPECT_EQ(written(out), "") << "an unfinished line waits";
    b.console_text(1, "\n");
    EXPECT_EQ(written(out), "no line end yet\n");
}

TEST_F(HeadlessTest, TheLinesOfAPassGoOutTogetherBeforeTheLoopWaits) {
    Pipe out;
    ASSERT_TRUE(plat::held::batching()) << "PLATFORM_NO_BATCHING is set";
    plat::display::Backend& b = start(-1, out.write_end);
    b.console_text(1, "first\n");
    b.console_text(2, "second\nthird\n");
    EXPECT_EQ(out.drain(), "") << "held while the pass runs";
    plat::loop::run_once(0);
    EXPECT_EQ(out.drain(), "") << "a poll of the loop does not wait, and writes nothing";
    idle_turn();
    EXPECT_EQ(out.drain(), "first\nsecond\nthird\n");
    // The lines that the layer holds at exit or on a fatal signal.
    b.console_text(1, "last\n");
    plat::held::write_all();
    EXPECT_EQ(out.drain(), "last\n");
}

TEST_F(HeadlessTest, HelpFileTextGoesOutLineByLine) {
    // UTF-8 text as it is, other text taken as ANSI; CR LF ends a line too,
    // and controls never reach the output.
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"utf8", "Help\r\n\tT\xC3\xA9l\n\nend", "Help\n\tT\xC3\xA9l\n\nend\n"},
        {"ansi", "caf\xE9\x1B[2J\n", "caf\xC3\xA9 [2J\n"},
    };
    char dir_template[] = "/tmp/headless-help-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name + ".hlp";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::fclose(f);
        Pipe out;
        plat::display::Backend& b = start(-1, out.write_end);
        b.show_help(path);
        EXPECT_EQ(written(out), c.shown);
        backend_.reset();
        unlink(path.c_str());
    }
    Pipe out;
    plat::display::Backend& b = start(-1, out.write_end);
    b.show_help(dir + "/missing.hlp");
    EXPECT_EQ(written(out), "Cannot open the help file " + dir + "/missing.hlp: No such file or directory.\n");
    rmdir(dir.c_str());
}

// Console text as the display wrote it a byte at a time: the model that
// its line collection and conversion are held to. A line is cut into
// pieces of at most 16 KiB (the longest line it keeps whole).
std::string collected_lines(const std::vector<std::string>& pieces) {
    constexpr std::size_t kLimit = 16 * 1024;
    std::string partial;
    std::string out;
    auto emit = [&out](const std::string& line) {
        for (char c : line) {
            auto b = static_cast<unsigned char>(c);
            out += win::AnsiToUtf8(std::string(1, (b < 32 && b != '\t') || b == 127 ? ' ' : c));
        }
        out += '\n';
    };
    for (const std::string& piece : pieces) {
        for (char c : piece) {
            if (c == '\r') continue;
            if (c == '\n') {
                emit(partial);
                partial.clear();
                continue;
            }
            partial += c;
            if (partial.size() >= kLimit) {
                emit(partial);
                partial.clear();
            }
        }
    }
    return out;
}

TEST_F(HeadlessTest, ConsoleTextIsCollectedAndConvertedAsByteByByte) {
    constexpr std::size_t kLimit = 16 * 1024;
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    // Each byte value at each place of an eight-byte word of the line.
    std::vector<std::string> shifted;
    for (std::size_t k = 1; k < 8; ++k) shifted.push_back(std::string(k, 'a') + every_byte + "tail\n");
    // And each one alone among letters, at each place of a word.
    std::vector<std::string> alone;
    for (int b = 1; b < 256; ++b) {
        for (std::size_t k = 0; k < 8; ++k)
            alone.push_back(std::string(k, 'a') + static_cast<char>(b) + std::string(16 - k, 'z') + "\n");
    }
    const struct {
        const char* what;
        std::vector<std::string> pieces;
    } kCases[] = {
        {"every byte value", {every_byte + "\n"}},
        {"every byte value in pieces", {every_byte.substr(0, 9), every_byte.substr(9, 120), every_byte.substr(129) + "\n"}},
        {"every byte value after one to seven letters", shifted},
        {"every byte value alone among letters", alone},
        {"lines and carriage returns", {"one\r\ntwo\n\r\nthree\rfour\n", "\n", "\r", "five\n"}},
        {"a line ends in the next piece", {"half", " and half", "\n"}},
        {"one short of the longest line", {std::string(kLimit - 1, 'a') + "\n"}},
        {"the longest line", {std::string(kLimit, 'b') + "\n"}},
        {"one past it", {std::string(kLimit + 1, 'c') + "\nnext\n"}},
        {"two and a half longest lines", {std::string(kLimit * 5 / 2, 'd') + "\n"}},
        {"the longest line in pieces", {"xy", std::string(kLimit - 3, 'e'), "z", "tail\n"}},
        {"the longest line with a carriage return", {std::string(kLimit - 1, 'f') + "\r" + "g\n"}},
        {"the longest line of bytes from 128 up", {std::string(kLimit, '\xE9') + "\n"}},
        {"an unfinished line is kept", {"kept", "\x1B"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto b = plat::display::make_headless_on(-1, -1);
        win::testing::capture_display_output(true);
        win::testing::take_display_output();
        for (const std::string& piece : c.pieces) b->console_text(7, piece);
        EXPECT_EQ(win::testing::take_display_output(), collected_lines(c.pieces));
        win::testing::capture_display_output(false);
    }
}

TEST_F(HeadlessTest, LinesOfWindowsAreCollectedApart) {
    Pipe out;
    plat::display::Backend& b = start(-1, out.write_end);
    b.console_text(1, "fir");
    b.console_text(2, "other\n");
    b.console_text(1, "st\n");
    EXPECT_EQ(written(out), "other\nfirst\n");
}

TEST_F(HeadlessTest, DestroyedWindowWritesItsUnfinishedLine) {
    Pipe out;
    plat::display::Backend& b = start(-1, out.write_end);
    win::HWND w = make();
    b.console_text(w, "half a line");
    EXPECT_EQ(written(out), "");
    win::DestroyWindow(w);
    EXPECT_EQ(written(out), "half a line\n");
}

TEST_F(HeadlessTest, CaptureSeesLinesAndAnUnstartedBackendWritesNothing) {
    Pipe out;
    auto b = plat::display::make_headless_on(-1, out.write_end);
    win::testing::capture_display_output(true);
    b->console_text(3, "caught \xA3\n");
    EXPECT_EQ(win::testing::take_display_output(), "caught \xC2\xA3\n");
    EXPECT_EQ(win::testing::take_display_output(), "") << "taking clears";
    EXPECT_EQ(written(out), "");
    win::testing::capture_display_output(false);
    b->console_text(3, "not caught\n");
    EXPECT_EQ(win::testing::take_display_output(), "");
}

TEST_F(HeadlessTest, FullOutputNeverBlocksAndDropsWholeLinesCounted) {
    Pipe out;
    fcntl(out.write_end, F_SETPIPE_SZ, 4096);
    plat::display::Backend& b = start(-1, out.write_end);
    std::size_t dropped_before = plat::display::dropped_output_lines();
    const int kLines = 2000;
    for (int i = 0; i < kLines; ++i) {
        char line[256];
        std::snprintf(line, sizeof line, "%05d %s\n", i, std::string(200, 'x').c_str());
        b.console_text(1, line);
    }
    std::size_t dropped = plat::display::dropped_output_lines() - dropped_before;
    EXPECT_GT(dropped, 0u) << "400 KB cannot all wait";

    // Reading the pipe lets the event loop drain the backlog.
    std::string got;
    for (int i = 0; i < 100000 && got.find("dropped]") == std::string::npos; ++i) {
        got += out.drain();
        idle_turn();
    }
    std::string note = "[display: " + std::to_string(dropped) + " lines of console output dropped]\n";
    ASSERT_GE(got.size(), note.size());
    EXPECT_EQ(got.substr(got.size() - note.size()), note);
    // What did go out is whole lines, in order, the first ones first.
    std::string body = got.substr(0, got.size() - note.size());
    std::size_t lines = 0, pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        char want[8];
        std::snprintf(want, sizeof want, "%05zu", lines);
        ASSERT_EQ(body.substr(pos, 5), want);
        ASSERT_EQ(end - pos, 206u);
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines + dropped, static_cast<std::size_t>(kLines));
}

// The lines and dropped-line notes of an output, counted: every line made
// either came or is counted by a note, and the lines that came are in order.
struct Tally {
    std::size_t lines = 0;
    std::size_t noted = 0;
    std::size_t notes = 0;
    bool in_order = true;
};

Tally tally(const std::string& out) {
    Tally t;
    long last = -1;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        unsigned long n = 0;
        if (std::sscanf(line.c_str(), "[display: %lu lines of console output dropped]", &n) == 1) {
            t.noted += n;
            ++t.notes;
        } else {
            long number = std::stol(line.substr(0, 6));
            if (number <= last) t.in_order = false;
            last = number;
            ++t.lines;
        }
        pos = end + 1;
    }
    return t;
}

// A line numbered for tally: six digits and 200 bytes.
std::string numbered(int i) {
    char line[256];
    std::snprintf(line, sizeof line, "%06d %s\n", i, std::string(200, 'x').c_str());
    return line;
}

TEST_F(HeadlessTest, ARegularFileGetsTheLinesOfALongPassAsItGoes) {
    // A pass that never waits (a program busy with requests that pump
    // messages) makes far more than the backlog holds: a regular file,
    // which takes everything, gets every line, most of them while the
    // pass still runs.
    char path[] = "/tmp/headless-out-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    plat::display::Backend& b = start(-1, fd);
    std::size_t dropped_before = plat::display::dropped_output_lines();
    const int kLines = 5000;  // about 1 MB
    for (int i = 0; i < kLines; ++i) b.console_text(1, numbered(i));
    std::string during = test_support::read_file(path);
    EXPECT_GT(tally(during).lines, static_cast<std::size_t>(kLines) - 400) << "written as the pass goes";
    idle_turn();
    Tally t = tally(test_support::read_file(path));
    EXPECT_EQ(t.lines, static_cast<std::size_t>(kLines));
    EXPECT_TRUE(t.in_order);
    EXPECT_EQ(t.notes, 0u);
    EXPECT_EQ(plat::display::dropped_output_lines(), dropped_before);
    close(fd);
    unlink(path);
}

TEST_F(HeadlessTest, ASlowReaderGetsTheDroppedNoteAtTheNextLineThatFits) {
    // A reader that takes less than the program writes, for a long time:
    // the backlog stays full and never drains, and the notes come between
    // the lines all the same, each in the place of the lines it counts.
    Pipe out;
    fcntl(out.write_end, F_SETPIPE_SZ, 4096);
    plat::display::Backend& b = start(-1, out.write_end);
    std::string got;
    int made = 0;
    std::size_t notes_while_busy = 0;
    for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < 40; ++k) b.console_text(1, numbered(made++));
        idle_turn();
        char buffer[4096];
        ssize_t n = read(out.read_end, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        if (round == 299) notes_while_busy = tally(got.substr(0, got.rfind('\n') + 1)).notes;
    }
    EXPECT_GT(notes_while_busy, 0u) << "the note waited for the backlog to drain";
    for (int i = 0; i < 100000; ++i) {
        std::string more = out.drain();
        got += more;
        idle_turn();
        if (more.empty() && i > 10) break;
    }
    Tally t = tally(got);
    EXPECT_TRUE(t.in_order);
    EXPECT_GT(t.noted, 0u);
    EXPECT_EQ(t.lines + t.noted, static_cast<std::size_t>(made));
}

TEST_F(HeadlessTest, ClosedOutputDropsLinesAndRaisesNoSignal) {
    Pipe out;
    plat::display::Backend& b = start(-1, out.write_end);
    out.close_read();
    std::size_t before = plat::display::dropped_output_lines();
    b.console_text(1, "into a closed pipe\n");
    b.console_text(1, "and another\n");
    idle_turn();  // both are written, and both dropped, before the wait
    EXPECT_EQ(plat::display::dropped_output_lines() - before, 2u);
}

TEST_F(HeadlessTest, LinesAreTypedIntoTheFocusWindow) {
    win::HWND w = make();
    win::SetFocus(w);
    Pipe in;
    start(in.read_end, -1);
    in.put("ab\r\n\xC3\xA9x\n");
    pump(100);
    EXPECT_EQ(chars_of(w), std::string("ab\r\xE9x\r"));
    auto keys = received(w, win::WM_KEYDOWN);
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& k : keys) {
        EXPECT_EQ(k.wparam, win::VK_RETURN);
        EXPECT_NE(k.lparam & plat::windows::KEYDOWN_UNTRANSLATED, 0);
    }
}

TEST_F(HeadlessTest, ControlKeysAreTypedAsKeysAndOthersDropped) {
    win::HWND w = make();
    win::SetFocus(w);
    Pipe in;
    start(in.read_end, -1);
    in.put(std::string("a\tb\x08\x01\x7F\x1B") + "c\n");
    pump(100);
    EXPECT_EQ(chars_of(w), std::string("a\tb\x08\x1B" "c\r"));
    auto keys = received(w, win::WM_KEYDOWN);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].wparam, win::VK_TAB);
    EXPECT_EQ(keys[1].wparam, win::VK_BACK);
    EXPECT_EQ(keys[2].wparam, win::VK_ESCAPE);
    EXPECT_EQ(keys[3].wparam, win::VK_RETURN);
}

TEST_F(HeadlessTest, NextLineWaitsUntilTheProgramIsIdle) {
    win::HWND w = make();
    win::SetFocus(w);
    Pipe in;
    start(in.read_end, -1);
    in.put("one\ntwo\n");
    for (int i = 0; i < 20; ++i) idle_turn();
    EXPECT_EQ(plat::queue::size(), 4u) << "only the first line, while its keys wait";
    pump(5);  // four keys and the carriage return that Enter makes
    EXPECT_EQ(chars_of(w), "one\r");
    pump(100);
    EXPECT_EQ(chars_of(w), "one\rtwo\r");
}

// A program that only polls for messages (as xprintf does between two reads
// of an x console) is not idle: nothing is typed until it waits.
TEST_F(HeadlessTest, APollingProgramIsNotIdle) {
    win::HWND w = make();
    win::SetFocus(w);
    Pipe in;
    start(in.read_end, -1);
    in.put("one\n");
    poll_only(100);
    EXPECT_EQ(chars_of(w), "");
    EXPECT_EQ(plat::queue::size(), 0u);
    idle_turn();
    EXPECT_EQ(plat::queue::size(), 4u) << "typed at the first wait";
    poll_only(10);
    EXPECT_EQ(chars_of(w), "one\r");
}

// The x family's read: between two reads the program handles messages of
// its own without waiting (two for each xprintf); the next line must arrive
// while the read waits, so that its Enter key is taken by the read.
TEST_F(HeadlessTest, LinesArriveWhileTheProgramWaitsForThem) {
    win::HWND w = make();
    win::SetFocus(w);
    int enters_while_waiting = 0;
    bool waiting = false;
    core_test::handlers()[win::WM_KEYDOWN] = [&](win::HWND, win::UINT, win::WPARAM key, win::LPARAM) {
        if (key == win::VK_RETURN && waiting) ++enters_while_waiting;
        return 0;
    };
    Pipe in;
    start(in.read_end, -1);
    in.put("a\nb\nc\n");
    win::MSG m{};
    for (int line = 0; line < 3; ++line) {
        // xgets: handle messages, waiting between them, until Enter came.
        waiting = true;
        int before = enters_while_waiting;
        for (int i = 0; i < 1000 && enters_while_waiting == before; ++i) {
            if (win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE)) {
                win::TranslateMessage(&m);
                win::DispatchMessage(&m);
            } else {
                idle_turn();
            }
        }
        waiting = false;
        // Two xprintf calls: four messages of the program, without waiting.
        poll_only(4);
    }
    EXPECT_EQ(enters_while_waiting, 3);
    EXPECT_EQ(chars_of(w), "a\rb\rc\r");
}

TEST_F(HeadlessTest, EndOfInputTypesTheLastPieceWithoutEnter) {
    win::HWND w = make();
    win::SetFocus(w);
    Pipe in;
    start(in.read_end, -1);
    in.put("line\ntail");
    in.close_write();
    pump(100);
    EXPECT_EQ(chars_of(w), "line\rtail");
    EXPECT_EQ(received(w, win::WM_KEYDOWN).size(), 1u);
}

TEST_F(HeadlessTest, RegularFileInputIsReadInPieces) {
    win::HWND w = make();
    win::SetFocus(w);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "l" + std::to_string(i % 10) + "\n";
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fflush(file);
    ASSERT_EQ(lseek(fileno(file), 0, SEEK_SET), 0);
    start(fileno(file), -1);
    std::string want;
    for (int i = 0; i < 2000; ++i) want += "l" + std::to_string(i % 10) + "\r";
    for (int i = 0; i < 100 && chars_of(w).size() < want.size(); ++i) pump(500);
    EXPECT_EQ(chars_of(w), want);
    backend_.reset();
    std::fclose(file);
}

TEST_F(HeadlessTest, TextWithoutAnyWindowIsDropped) {
    if (win::GetFocus() != 0 || win::GetActiveWindow() != 0) GTEST_SKIP() << "a window of another test is left";
    Pipe in;
    start(in.read_end, -1);
    in.put("nobody\n");
    for (int i = 0; i < 20; ++i) idle_turn();
    EXPECT_EQ(plat::queue::size(), 0u);
    win::HWND w = make();
    win::SetFocus(w);
    pump(50);
    EXPECT_EQ(chars_of(w), "") << "a dropped line does not come later";
}

TEST_F(HeadlessTest, TheActiveWindowGetsTheTextWhenNoneHasTheFocus) {
    win::HWND w = make();
    win::ShowWindow(w, win::SW_SHOWMINIMIZED);  // an icon is active but has no focus
    ASSERT_EQ(win::GetActiveWindow(), w);
    ASSERT_EQ(win::GetFocus(), 0);
    Pipe in;
    start(in.read_end, -1);
    in.put("z\n");
    pump(50);
    EXPECT_EQ(chars_of(w), "z\r");
}

}  // namespace
