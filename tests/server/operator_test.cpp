// Tests of the operator's commands, typed into a real monitor console, and
// of the main window's message handling.
#include "base/base.h"
#include "server_support.h"
#include "konsel.h"

using server_test::MonitorCapture;
using server_test::ScratchDir;

namespace {

// The program's main window and its monitor console, as start-up makes
// them, with the replies read through the monitor hook.
class Operator : public ::testing::Test {
protected:
    void SetUp() override {
        saved_locked_ = system_locked;
        saved_mask_ = debug_mask;
        system_locked = 0;
        debug_mask = 0x84;
        app_instance = win::GetProgramInstance();
        ASSERT_EQ(win::WSAStartup(0x0101, &wsa_), 0);  // the destroy handler releases it
        ASSERT_NE(create_main_window(), 0);
        msg_tty_destroyed = win::RegisterWindowMessage("TTY_DESTROYED");
        msg_tty_clicked = win::RegisterWindowMessage("TTY_CLICKED");
        msg_tty_input = win::RegisterWindowMessage("TTY_INPUT");
        msg_tty_key = win::RegisterWindowMessage("TTY_KEY");
        monitor_window = openTTY(main_window, "vardeln Monitor", "# ", 0);
        ASSERT_NE(monitor_window, 0);
        monitor = std::make_unique<MonitorCapture>(false);
    }

    void TearDown() override {
        monitor.reset();
        while (client_list != nullptr) {
            client* c = client_list;
            client_list = c->next;
            win::closesocket(c->sock);
            win::GlobalUnlock(c->mem_handle);
            win::GlobalFree(c->mem_handle);
        }
        if (monitor_window != 0) win::DestroyWindow(monitor_window);
        if (main_window != 0) win::DestroyWindow(main_window);
        // The destroy handler posted the quit message; it ends nothing here.
        win::MSG msg;
        for (int i = 0; i < 1000 && win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE); ++i) {
            if (msg.message != win::WM_QUIT) win::DispatchMessage(&msg);
        }
        win::UnregisterClass("vardeln-class", app_instance);
        main_window = 0;
        monitor_window = 0;
        system_locked = saved_locked_;
        debug_mask = saved_mask_;
    }

    // Types a line into the monitor and waits until the server has taken
    // it (the console's Enter and its TTY_INPUT notification dispatched).
    void type(const std::string& line) {
        std::vector<char> text(line.begin(), line.end());
        text.push_back('\n');
        text.push_back('\0');
        ASSERT_EQ(TTYstr2input(main_window, monitor_window, text.data()), 0);
        // The console's Enter is waiting; it posts the notification, which
        // runs the command. Nothing here waits for more.
        win::MSG msg;
        for (int i = 0; i < 1000 && win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE); ++i) {
            win::TranslateMessage(&msg);
            win::DispatchMessage(&msg);
        }
    }

    // The replies printed since the last call.
    std::string replies() {
        std::string t = monitor->text();
        monitor->clear();
        return t;
    }

    std::unique_ptr<MonitorCapture> monitor;

private:
    win::WSADATA wsa_{};
    std::uint16_t saved_locked_ = 0;
    std::uint16_t saved_mask_ = 0x84;
};

TEST_F(Operator, LockUnlockAndCaseSensitivity) {
    static const struct {
        const char* line;
        const char* reply;
        int locked_after;
    } kCases[] = {
        {"lock", "* system is locked\n\n", 1},
        {"LOCK", "* LOCK\n", 1},
        {"unlock", "* system is unlocked\n\n", 0},
        {"lock   ", "* system is locked\n\n", 1},
        {" lock", "*  lock\n", 1},
        {"unlocked", "* unlocked\n", 1},
        {"Who", "* Who\n", 1},
        {"unlock", "* system is unlocked\n\n", 0},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.line);
        type(k.line);
        EXPECT_EQ(replies(), k.reply);
        EXPECT_EQ(system_locked, k.locked_after);
    }
}

TEST_F(Operator, DebugSwitchesTheMask) {
    static const struct {
        const char* line;
        std::uint16_t mask;
    } kCases[] = {
        {"debug 1", 0x85}, {"debug 0", 0x84}, {"debug -5", 0x85}, {"debug", 0x84},
        {"debug\t 7", 0x85}, {"debugger", 0x84}, {"debug x1", 0x84},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.line);
        type(k.line);
        EXPECT_EQ(debug_mask, k.mask);
        char reply[32];
        std::snprintf(reply, sizeof reply, "debug= %04X\n\n", k.mask);
        EXPECT_EQ(replies(), reply);
    }
}

TEST_F(Operator, RepliesReachTheConsole) {
    win::testing::capture_display_output(true);
    win::testing::take_display_output();
    type("lock");
    std::string shown = win::testing::take_display_output();
    win::testing::capture_display_output(false);
    EXPECT_NE(shown.find("* system is locked\n\n"), std::string::npos) << shown;
}

TEST_F(Operator, TheEchoOfAnUnknownLineShowsItAsTyped) {
    // The line arrives as typed (ANSI); the monitor shows it unchanged.
    win::testing::capture_display_output(true);
    win::testing::take_display_output();
    type("caf\xE9 \xA3");
    std::string shown = win::testing::take_display_output();
    win::testing::capture_display_output(false);
    EXPECT_NE(shown.find("* caf\xC3\xA9 \xC2\xA3\n"), std::string::npos) << shown;
}

TEST_F(Operator, EmptyLinesAndHelpGiveNoReply) {
    type("");
    type("   ");
    type("help");
    EXPECT_EQ(replies(), "");
}

TEST_F(Operator, DotSpaceStartsAProgram) {
    ScratchDir tree;
    std::string made = tree / "started";
    // Programs are named by their path; nothing searches a PATH.
    std::string touch = std::filesystem::exists("/usr/bin/touch") ? "/usr/bin/touch" : "/bin/touch";
    type(". " + touch + " " + made);
    EXPECT_EQ(replies(), "");
    EXPECT_TRUE(server_test::pump_until(main_window, [&] { return std::filesystem::exists(made); }));
    type("." + touch + " " + made + "2");  // no space after the dot: no command
    EXPECT_EQ(replies(), "* ." + touch + " " + made + "2\n");
}

TEST_F(Operator, WhoListsTheConnectionsButNotTheListener) {
    type("who");
    EXPECT_EQ(replies(), "\n");  // no client table yet

    ScratchDir tree;
    std::string answer = tree.file("answer.txt", "a");
    win::SOCKET socks[3];
    client* records[3];
    for (int i = 0; i < 3; ++i) {
        socks[i] = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        records[i] = add_client(0, socks[i], 0);
        ASSERT_NE(records[i], nullptr);
    }
    std::strcpy(records[0]->peer_name, "listener");
    std::strcpy(records[1]->peer_name, "10.0.0.1");
    records[1]->conn_state = 0;
    records[1]->busy = 0;
    std::strcpy(records[2]->peer_name, "10.0.0.2");
    ASSERT_TRUE(ensure_rx_buf(records[2]));
    std::snprintf(records[2]->text->answer_path, sizeof records[2]->text->answer_path, "%s", answer.c_str());
    records[2]->file = std::fopen(answer.c_str(), "rb");
    records[2]->close_wanted = 1;

    type("who");
    char stream[16];
    std::snprintf(stream, sizeof stream, "%08lX", static_cast<unsigned long>(fileno(records[2]->file)));
    std::string expected = "10.0.0.1: \n   0, 0, 0, 00000000\n10.0.0.2: " + answer +
                           "\n   -1, 1, 1, " + stream + "\n\n";
    EXPECT_EQ(replies(), expected);
    std::fclose(records[2]->file);

    // A stream without a descriptor (bytes in memory) still fills eight
    // digits, not the sixteen of a wrapped -1.
    static char bytes[] = "a";
    records[2]->file = fmemopen(bytes, 1, "rb");
    ASSERT_NE(records[2]->file, nullptr);
    ASSERT_LT(fileno(records[2]->file), 0);
    type("who");
    std::string listing = replies();
    std::string tail = listing.substr(listing.rfind("   -1, 1, 1, ") + 13);
    EXPECT_EQ(tail.size(), 8u + 2u) << listing;  // eight digits, the line end, the empty line
    EXPECT_EQ(tail.find_first_not_of("0123456789ABCDEF"), 8u) << listing;
    EXPECT_NE(tail.substr(0, 8), "FFFFFFFF") << listing;
    std::fclose(records[2]->file);
    records[2]->file = nullptr;
    free_buffers(records[2]);
}

TEST_F(Operator, ClosingAndReopeningTheMonitorKeepsTheState) {
    type("lock");
    type("debug 1");
    win::DestroyWindow(monitor_window);
    EXPECT_TRUE(server_test::pump_until(main_window, [] { return monitor_window == 0; }));

    // Lines printed while it is closed are lost.
    monitor->clear();
    monitor_print(nullptr, 0x80, "lost");
    EXPECT_EQ(replies(), "");

    // "&Monitor" opens a fresh console, without focus.
    win::SendMessage(main_window, win::WM_SYSCOMMAND, 6001, 0);
    ASSERT_NE(monitor_window, 0);
    char title[64] = "";
    win::GetWindowText(monitor_window, title, sizeof title);
    EXPECT_STREQ(title, "vardeln Monitor");
    EXPECT_EQ(system_locked, 1);
    EXPECT_EQ(debug_mask, 0x85);

    // Chosen again while it is an icon, it is restored.
    win::ShowWindow(monitor_window, win::SW_MINIMIZE);
    ASSERT_TRUE(win::IsIconic(monitor_window));
    win::SendMessage(main_window, win::WM_SYSCOMMAND, 6001, 0);
    EXPECT_FALSE(win::IsIconic(monitor_window));
    // Chosen while open, it takes the focus.
    win::SendMessage(main_window, win::WM_SYSCOMMAND, 6001, 0);
    EXPECT_EQ(win::GetFocus(), monitor_window);
}

TEST(MainWindow, IconWithTheMonitorItemThatNeverOpens) {
    app_instance = win::GetProgramInstance();
    win::WSADATA wsa{};
    ASSERT_EQ(win::WSAStartup(0x0101, &wsa), 0);
    ASSERT_NE(create_main_window(), 0);
    EXPECT_TRUE(win::IsIconic(main_window));
    win::HMENU menu = win::GetSystemMenu(main_window, win::FALSE);
    int items = win::GetMenuItemCount(menu);
    ASSERT_GT(items, 0);
    EXPECT_EQ(win::GetMenuItemID(menu, items - 1), 6001u);
    char text[32] = "";
    win::GetMenuString(menu, 6001, text, sizeof text, win::MF_BYCOMMAND);
    EXPECT_STREQ(text, "&Monitor");
    EXPECT_EQ(win::SendMessage(main_window, win::WM_QUERYOPEN, 0, 0), 0);
    EXPECT_TRUE(win::IsIconic(main_window));
    char title[32] = "";
    win::GetWindowText(main_window, title, sizeof title);
    EXPECT_STREQ(title, "gopher server");

    // A second registration of the class fails, as for a second copy.
    EXPECT_EQ(create_main_window(), 0);

    // Closing it beeps once and posts the quit message.
    int beeps = win::testing::beep_count();
    win::SendMessage(main_window, win::WM_CLOSE, 0, 0);
    EXPECT_FALSE(win::IsWindow(main_window));
    EXPECT_EQ(win::testing::beep_count() - beeps, 1);
    win::MSG msg;
    bool quit = false;
    while (win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE)) quit = quit || msg.message == win::WM_QUIT;
    EXPECT_TRUE(quit);
    win::UnregisterClass("vardeln-class", app_instance);
    main_window = 0;
}

TEST(PumpOneMessage, LeavesTheQuitMessageToTheMainLoop) {
    win::PostQuitMessage(3);
    EXPECT_EQ(pump_one_message(), 0);  // it met the quit message and left it
    EXPECT_EQ(pump_one_message(), 0);
    win::MSG msg;
    EXPECT_EQ(win::GetMessage(&msg, 0, 0, 0), 0);
    EXPECT_EQ(msg.message, win::WM_QUIT);
    EXPECT_EQ(msg.wParam, 3);
    EXPECT_EQ(pump_one_message(), 1);  // nothing waiting
}

TEST(ConsoleMessages, AreTheFourRegisteredOnes) {
    msg_tty_destroyed = win::RegisterWindowMessage("TTY_DESTROYED");
    msg_tty_clicked = win::RegisterWindowMessage("TTY_CLICKED");
    msg_tty_input = win::RegisterWindowMessage("TTY_INPUT");
    msg_tty_key = win::RegisterWindowMessage("TTY_KEY");
    EXPECT_EQ(is_console_message(msg_tty_destroyed), 1);
    EXPECT_EQ(is_console_message(msg_tty_clicked), 1);
    EXPECT_EQ(is_console_message(msg_tty_input), 1);
    EXPECT_EQ(is_console_message(msg_tty_key), 1);
    EXPECT_EQ(is_console_message(win::WM_TIMER), 0);
    EXPECT_EQ(is_console_message(win::RegisterWindowMessage("OTHER")), 0);
}

}  // namespace
