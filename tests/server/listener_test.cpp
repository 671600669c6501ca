// Tests of the listener: the port and backlog rules, the host key, the
// network window and a port that another program holds.
#include "server_support.h"

using server_test::NetFixture;
using server_test::SyslogFile;
using server_test::ScratchDir;

namespace {

TEST(PortRules, DecimalTextAndItsLow16Bits) {
    static const struct {
        const char* text;
        unsigned port;
    } kCases[] = {
        {"70", 70},   {"abc", 0},    {" 8070x", 8070}, {"\t+7070", 7070},
        {"70000", 4464}, {"65535", 65535}, {"65536", 0}, {"", 0}, {"-1", 65535},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(port_from_text(k.text), k.port);
    }
}

TEST(BacklogRules, PositiveNumberElseThree) {
    static const struct {
        const char* text;
        int backlog;
    } kCases[] = {
        {"3", 3}, {"16", 16}, {" 128 ", 128}, {"0", 3}, {"-4", 3}, {"many", 3}, {"", 3},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(backlog_from_text(k.text), k.backlog);
    }
}

using Listener = NetFixture;

TEST_F(Listener, WritesTheHostNameAndListensOnTheConfiguredPort) {
    char expected[200] = "";
    win::gethostname(expected, sizeof expected);
    char host[200] = "";
    win::GetPrivateProfileString("CONFIG", "HOST", "none", host, sizeof host, ini_path);
    EXPECT_STREQ(host, expected);
    EXPECT_STREQ(host_name, expected);

    int fd = connect_peer();
    client* c = accept_one();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->window, net_window);
    close_peer(fd);
}

TEST_F(Listener, OtherMessagesGetTheDefaultBehaviour) {
    EXPECT_EQ(win::SendMessage(net_window, win::WM_USER + 1, 0, 0), 0);
    EXPECT_EQ(client_list->next, nullptr);
}

// A port that another socket listens on makes the start fail with the
// net-error line of WSAEADDRINUSE, and the error is kept for the report.
TEST(ListenerStart, PortInUse) {
    unsigned port = 0;
    int holder = peer::listen_any(&port);
    ASSERT_GE(holder, 0);

    ScratchDir tree;
    SyslogFile log;
    std::snprintf(ini_path, sizeof ini_path, "%s/vardeln.ini", tree.path().c_str());
    tree.file("vardeln.ini", "[config]\nport=" + std::to_string(port) + "\n");
    win::WSADATA wsa{};
    ASSERT_EQ(win::WSAStartup(0x0101, &wsa), 0);
    win::WNDCLASS wc{};
    wc.lpfnWndProc = server_test::test_main_proc;
    wc.hInstance = win::GetProgramInstance();
    wc.lpszClassName = "server-test-start";
    ASSERT_TRUE(win::RegisterClass(&wc));
    win::HWND main = win::CreateWindow("server-test-start", "", win::WS_OVERLAPPEDWINDOW, 0, 0, 10,
                                       10, 0, 0, win::GetProgramInstance(), nullptr);

    EXPECT_EQ(init_server(main), 1);
    EXPECT_EQ(init_server_error, win::WSAEADDRINUSE);
    EXPECT_EQ(server_port, port);
    EXPECT_TRUE(log.has_line("- vardeln.exe: net-error #10048"));
    EXPECT_EQ(client_list, nullptr);

    win::DestroyWindow(main);
    win::UnregisterClass("gopher-win", win::GetProgramInstance());
    win::UnregisterClass("server-test-start", win::GetProgramInstance());
    win::WSACleanup();
    ini_path[0] = '\0';
    peer::close_fd(holder);
}

}  // namespace
