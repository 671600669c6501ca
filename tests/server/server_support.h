// Test support for the server's units: temporary trees, the system log
// written to a file, the monitor read through its test hook, and a
// listener with its network window on a loopback port.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/base.h"
#include "base/monitor.h"
#include "base/switches.h"
#include "net/client.h"
#include "net/net.h"
#include "gopher/gopher_plus.h"
#include "win/kernel.h"
#include "win/testing.h"
#include "win/user.h"
#include "win/winsock.h"
#include "peer_sockets.h"
#include "scratch_dir.h"

namespace server_test {

using test_support::read_file;
using test_support::ScratchDir;

// These tests read the log right after the call that writes it, without
// running the event loop that writes held records: every record is written
// at once (the layer's test hook, read at the first record).
inline const bool records_written_at_once = setenv("PLATFORM_NO_BATCHING", "1", 1) == 0;

// Sends the system log to a file of its own for one test.
class SyslogFile {
public:
    SyslogFile() : path_(tree_ / "syslog.txt") { setenv("SYSLOG_FILE", path_.c_str(), 1); }
    ~SyslogFile() { unsetenv("SYSLOG_FILE"); }

    // Everything logged so far.
    std::string text() const { return read_file(path_); }
    // The lines logged so far, without their time stamps.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line)) {
            std::size_t space = line.find(' ');
            out.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return out;
    }
    // Tells whether a logged line (without time stamp) equals text.
    bool has_line(const std::string& text) const {
        for (const auto& l : lines()) {
            if (l == text) return true;
        }
        return false;
    }

private:
    ScratchDir tree_;
    std::string path_;
};

// Collects what the server hands to the monitor, for one test. The monitor
// window is set to a handle that is no console, so that monitor_print
// prints; the console itself refuses the text.
class MonitorCapture {
public:
    // With fake_window the monitor window is set to a handle that is no
    // console; without it the monitor window stays what the test opened.
    explicit MonitorCapture(bool fake_window = true) {
        saved_window_ = monitor_window;
        saved_mask_ = debug_mask;
        current() = this;
        monitor_sink = &MonitorCapture::sink;
        fake_window_ = fake_window;
        if (fake_window) monitor_window = 0x7FF0;
    }
    ~MonitorCapture() {
        monitor_sink = nullptr;
        current() = nullptr;
        if (fake_window_) monitor_window = saved_window_;
        debug_mask = saved_mask_;
    }

    // Every text handed to the monitor so far, joined.
    std::string text() const {
        std::string all;
        for (const auto& t : texts_) all += t;
        return all;
    }
    const std::vector<std::string>& texts() const { return texts_; }
    void clear() { texts_.clear(); }
    // Tells whether any text so far contains part.
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

    // Runs for every text; a test may add its own reaction.
    std::function<void(const std::string&)> on_text;

private:
    static MonitorCapture*& current() {
        static MonitorCapture* instance = nullptr;
        return instance;
    }
    static void sink(const char* text) {
        MonitorCapture* self = current();
        if (self == nullptr) return;
        self->texts_.emplace_back(text);
        if (self->on_text) self->on_text(text);
    }

    std::vector<std::string> texts_;
    win::HWND saved_window_ = 0;
    bool fake_window_ = true;
    std::uint16_t saved_mask_ = 0x84;
};

// Keeps the process's current directory across a test.
class KeepCwd {
public:
    KeepCwd() { saved_ = std::filesystem::current_path().string(); }
    ~KeepCwd() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }

private:
    std::string saved_;
};

// Dispatches messages until done() holds or a 5 s watchdog (a timer of
// window) fires; returns done(). A short second timer makes the loop look
// at done() again when it waits for something that posts no message (a
// started program's end).
inline bool pump_until(win::HWND window, const std::function<bool()>& done) {
    if (done()) return true;
    win::UINT watchdog = win::SetTimer(window, 4711, 5000, nullptr);
    win::UINT recheck = win::SetTimer(window, 4713, 20, nullptr);
    bool fired = false;
    win::MSG msg;
    while (!done() && !fired) {
        if (win::GetMessage(&msg, 0, 0, 0) <= 0) break;
        if (msg.message == win::WM_TIMER && msg.hwnd == window && msg.wParam == watchdog) {
            fired = true;
            continue;
        }
        if (msg.message == win::WM_TIMER && msg.hwnd == window && msg.wParam == recheck) continue;
        win::TranslateMessage(&msg);
        win::DispatchMessage(&msg);
    }
    win::KillTimer(window, watchdog);
    win::KillTimer(window, recheck);
    return done();
}

// Window procedure of the tests' stand-in for the main window.
inline win::LRESULT test_main_proc(win::HWND w, win::UINT m, win::WPARAM wp, win::LPARAM lp) {
    return win::DefWindowProc(w, m, wp, lp);
}

// A listener on a loopback port with its network window, made by
// init_server under a main window of the test's own, with home_dir and
// ini_path in a temporary tree. Everything is undone at the end: every
// record closed, the listener closed, the windows destroyed.
class NetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(home_dir, sizeof home_dir, "%s", tree.path().c_str());
        std::snprintf(ini_path, sizeof ini_path, "%s/vardeln.ini", tree.path().c_str());
        tree.file("vardeln.ini", "[config]\r\nport=0\r\n");
        tree.file("locked.txt", "locked\r\n");
        tree.file("invalid.txt", "invalid\r\n");
        ASSERT_EQ(win::WSAStartup(0x0101, &wsa), 0);

        static bool registered = false;
        if (!registered) {
            win::WNDCLASS wc{};
            wc.lpfnWndProc = test_main_proc;
            wc.hInstance = win::GetProgramInstance();
            wc.lpszClassName = "server-test-main";
            registered = win::RegisterClass(&wc) != 0;
        }
        ASSERT_TRUE(registered);
        main = win::CreateWindow("server-test-main", "test", win::WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                 100, 0, 0, win::GetProgramInstance(), nullptr);
        ASSERT_NE(main, 0);
        saved_main_ = main_window;
        main_window = main;
        ASSERT_EQ(init_server(main), 0);
        ASSERT_NE(client_list, nullptr);
        net_window = client_list->window;

        win::sockaddr_in a{};
        int len = sizeof a;
        ASSERT_EQ(win::getsockname(listen_sock, reinterpret_cast<win::sockaddr*>(&a), &len), 0);
        port = win::ntohs(a.sin_port);
        ASSERT_NE(port, 0);
        saved_locked_ = system_locked;
    }

    void TearDown() override {
        for (int fd : peers_) peer::close_fd(fd);
        peers_.clear();
        // Close every connection, then the listener's record by hand (it
        // is never closed in the program itself).
        while (client_list != nullptr && client_list->next != nullptr) {
            client* c = client_list->next;
            c->busy = 0;
            c->in_send = 0;
            close_socket(c);
        }
        if (client_list != nullptr) {
            client* l = client_list;
            win::closesocket(l->sock);
            client_list = nullptr;
            win::GlobalUnlock(l->mem_handle);
            win::GlobalFree(l->mem_handle);
        }
        listen_sock = win::INVALID_SOCKET;
        drain_messages();
        if (main != 0) win::DestroyWindow(main);  // its child, the network window, goes too
        win::UnregisterClass("gopher-win", win::GetProgramInstance());
        main_window = saved_main_;
        system_locked = saved_locked_;
        lf_ends_line = 0;  // switches a test may have turned on
        gopher_plus = 0;
        win::WSACleanup();
    }

    // Opens a blocking host socket connected to the listener.
    int connect_peer() {
        int fd = peer::connect_to(port);
        EXPECT_GE(fd, 0);
        peers_.push_back(fd);
        return fd;
    }

    // Closes a peer socket opened by connect_peer.
    void close_peer(int fd) {
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            if (*it == fd) {
                peers_.erase(it);
                break;
            }
        }
        peer::close_fd(fd);
    }

    // Dispatches messages until done() holds or a 5 s watchdog fires;
    // returns done().
    bool pump_until(const std::function<bool()>& done) { return server_test::pump_until(main, done); }

    // Waits (dispatching other messages) until the layer reports one of
    // events for sock; the selection is removed again afterwards. Returns
    // the event seen, 0 when none came within 5 s.
    long wait_event(win::SOCKET sock, long events) {
        constexpr win::UINT kProbe = win::WM_USER + 77;
        win::WSAAsyncSelect(sock, main, kProbe, events);
        long seen = 0;
        win::UINT watchdog = win::SetTimer(main, 4712, 5000, nullptr);
        win::MSG msg;
        while (seen == 0) {
            if (win::GetMessage(&msg, 0, 0, 0) <= 0) break;
            if (msg.message == win::WM_TIMER && msg.hwnd == main && msg.wParam == watchdog) break;
            if (msg.message == kProbe && msg.wParam == sock) {
                seen = win::LOWORD(msg.lParam);
                continue;
            }
            win::TranslateMessage(&msg);
            win::DispatchMessage(&msg);
        }
        win::KillTimer(main, watchdog);
        win::WSAAsyncSelect(sock, main, kProbe, 0);
        // A probe that came after the selection ended stays in the queue.
        while (win::PeekMessage(&msg, main, kProbe, kProbe, win::PM_REMOVE)) {
        }
        return seen;
    }

    // Makes a connected pair outside the server's listener: a socket of the
    // layer and a blocking host socket as its peer.
    std::pair<win::SOCKET, int> socket_pair() {
        win::SOCKET l = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        win::sockaddr_in a{};
        a.sin_family = win::AF_INET;
        a.sin_addr.s_addr = win::htonl(0x7F000001);
        EXPECT_EQ(win::bind(l, reinterpret_cast<win::sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(win::listen(l, 1), 0);
        int len = sizeof a;
        win::getsockname(l, reinterpret_cast<win::sockaddr*>(&a), &len);

        int fd = peer::connect_to(win::ntohs(a.sin_port));
        EXPECT_GE(fd, 0);
        peers_.push_back(fd);

        EXPECT_EQ(wait_event(l, win::FD_ACCEPT), win::FD_ACCEPT);
        win::SOCKET s = win::accept(l, nullptr, nullptr);
        EXPECT_NE(s, win::INVALID_SOCKET);
        win::closesocket(l);
        return {s, fd};
    }

    // Dispatches what is waiting now, without waiting for more.
    void drain_messages() {
        win::MSG msg;
        for (int i = 0; i < 1000 && win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE); ++i) {
            win::TranslateMessage(&msg);
            win::DispatchMessage(&msg);
        }
    }

    // The number of connection records (the listener's not counted).
    static int connection_count() {
        int n = 0;
        for (client* c = client_list != nullptr ? client_list->next : nullptr; c; c = c->next) ++n;
        return n;
    }

    // The last connection record, or null.
    static client* last_connection() {
        client* last = nullptr;
        for (client* c = client_list != nullptr ? client_list->next : nullptr; c; c = c->next) last = c;
        return last;
    }

    // Waits until the listener's connection has its record, accepted.
    client* accept_one() {
        int before = connection_count();
        EXPECT_TRUE(pump_until([&] {
            client* c = last_connection();
            return connection_count() > before && c != nullptr && c->conn_state == 0;
        }));
        return last_connection();
    }

    // Reads from a peer until it closes (or 5 s pass); returns the bytes.
    static std::string read_all(int fd) { return peer::read_all(fd); }

    ScratchDir tree;
    win::WSADATA wsa{};
    win::HWND main = 0;
    win::HWND net_window = 0;
    unsigned port = 0;

private:
    std::vector<int> peers_;
    win::HWND saved_main_ = 0;
    std::uint16_t saved_locked_ = 0;
};

}  // namespace server_test
