// Tests of the listener: the port rule, the host key, the
// network window and a port that another program holds.
#include "base/base.h"
#include "base/helpers.h"
#include "server_support.h"

#include "base/address.h"
#include "net/proxy.h"

using server_test::NetFixture;
using server_test::SyslogFile;
using server_test::ScratchDir;

namespace {

// The port is the leading decimal number, after blanks and a sign, kept to its low 16 bits: 70000
// - 65536 = 4464, 65536 becomes 0 and -1 becomes 65535. What follows the digits is ignored, and a
// text without digits gives 0.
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

using Listener = NetFixture;

// The body never calls init_server: it checks the state that the fixture has set up before it.
TEST_F(Listener, WritesTheHostNameAndListensOnTheConfiguredPort) {
    char expected[200] = "";
    win::gethostname(expected, sizeof expected);
    char host[200] = "";
    // The default "none" makes a missing HOST key show up as a mismatch in the comparison below.
    win::GetPrivateProfileString("CONFIG", "HOST", "none", host, sizeof host, ini_path);
    EXPECT_STREQ(host, expected);
    EXPECT_STREQ(host_name, expected);

    // The peer connects first, so that a connection is waiting when accept_one runs.
    int fd = connect_peer();
    client* c = accept_one();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->window, net_window);
    close_peer(fd);
}

TEST_F(Listener, OtherMessagesGetTheDefaultBehaviour) {
    // A message that the window has no use for returns 0 and leaves the list with its single
    // record.
    EXPECT_EQ(win::SendMessage(net_window, win::WM_USER + 1, 0, 0), 0);
    EXPECT_EQ(client_list->next, nullptr);
}

// A port that another socket listens on makes the start fail with the
// net-error line of WSAEADDRINUSE, and the error is kept for the report.
TEST(ListenerStart, PortInUse) {
    unsigned port = 0;
    // Takes a port and reports its number. The socket stays open until the last line, so the port
    // is busy during the whole start.
    int holder = peer::listen_any(&port);
    ASSERT_GE(holder, 0);

    ScratchDir tree;
    // Made before init_server runs, so that the net-error line lands in this log.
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
    EXPECT_EQ(last_net_failure().code, win::WSAEADDRINUSE);
    // The port from the file is kept in server_port although listening on it failed.
    EXPECT_EQ(server_port, port);
    EXPECT_TRUE(log.has_line("- vardeln.exe: net-error #10048"));
    // The failed start leaves no record behind, so there is nothing to free below.
    EXPECT_EQ(client_list, nullptr);

    // The window goes before its class, because a class cannot be unregistered while a window of
    // it exists. The test registers only "server-test-start" itself; "gopher-win" is removed too,
    // so that a later start in this process does not meet it.
    win::DestroyWindow(main);
    win::UnregisterClass("gopher-win", win::GetProgramInstance());
    win::UnregisterClass("server-test-start", win::GetProgramInstance());
    win::WSACleanup();
    ini_path[0] = '\0';
    peer::close_fd(holder);
}


// init_server on a configuration of the test's own, under a main window of
// its own; everything it made is undone at the end.
class ListenKey : public ::testing::Test {
protected:
    // Also called by hand, after TearDown, by the tests that start the server several times. Each
    // call must therefore find the window classes unregistered and the globals reset.
    void SetUp() override {
        ASSERT_EQ(win::WSAStartup(0x0101, &wsa_), 0);
        win::WNDCLASS wc{};
        wc.lpfnWndProc = server_test::test_main_proc;
        wc.hInstance = win::GetProgramInstance();
        wc.lpszClassName = "server-test-listen";
        ASSERT_TRUE(win::RegisterClass(&wc));
        main_ = win::CreateWindow("server-test-listen", "", win::WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, 0,
                                  0, win::GetProgramInstance(), nullptr);
        ASSERT_NE(main_, 0);
    }

    void TearDown() override {
        // The refusal is a switch outside the fixture, so it would reach the next start if it
        // stayed on.
        win::testing::refuse_ipv6(false);
        // Each record is unlinked, and its next pointer read, before its memory goes. The record
        // lives in the block that its own mem_handle names, so nothing may touch c after
        // GlobalFree.
        while (client_list != nullptr) {
            client* c = client_list;
            client_list = c->next;
            win::closesocket(c->sock);
            win::GlobalUnlock(c->mem_handle);
            win::GlobalFree(c->mem_handle);
        }
        // The loop has closed this socket already, as listen_sock is the socket of a record in the
        // list; only the stale number is dropped here.
        listen_sock = win::INVALID_SOCKET;
        win::DestroyWindow(main_);
        win::UnregisterClass("gopher-win", win::GetProgramInstance());
        win::UnregisterClass("server-test-listen", win::GetProgramInstance());
        win::WSACleanup();
        ini_path[0] = '\0';
        // The proxy list outlives a start, so a proxy_from key of one case must not stay for the
        // next.
        set_proxy_from("", nullptr, 0);
    }

    // Starts with these [config] lines (port 0: the system chooses).
    int start(const std::string& keys) {
        std::snprintf(ini_path, sizeof ini_path, "%s/vardeln.ini", tree_.path().c_str());
        // The keys follow the port line within the same section. tree_ is not renewed by SetUp, so
        // repeated starts write the same path again.
        tree_.file("vardeln.ini", "[config]\nport=0\n" + keys);
        win::testing::end_pass();  // a start of its own: the file is read anew
        return init_server(main_);
    }

    // The listening records, as "family address" texts.
    std::vector<std::string> listeners() const {
        std::vector<std::string> out;
        for (client* c = client_list; c != nullptr; c = c->next) {
            EXPECT_EQ(c->listener, 1);
            win::sockaddr_storage local{};
            int length = sizeof local;
            // Asks the socket itself, so the result shows what was really bound and not what the
            // configuration asked for. The length goes in as the room available, hence its reset
            // for each record.
            EXPECT_EQ(win::getsockname(c->sock, reinterpret_cast<win::sockaddr*>(&local), &length), 0);
            net_address a{};
            EXPECT_TRUE(address_from_record(reinterpret_cast<const unsigned char*>(&local), &a));
            char text[80];
            address_text(a, text, sizeof text);
            out.push_back(std::string(local.ss_family == win::AF_INET6 ? "6 " : "4 ") + text);
        }
        return out;
    }

    std::string description() const {
        char where[300];
        describe_listeners(where, sizeof where);
        return where;
    }

    ScratchDir tree_;
    win::WSADATA wsa_{};
    win::HWND main_ = 0;
};

// Without a listen key there is one IPv4 record. The system picks the port, so the description is
// compared only up to the number; rfind with position 0 is a test for a prefix.
TEST_F(ListenKey, AbsentListensOnEveryIPv4AddressAsEver) {
    ASSERT_EQ(start(""), 0);
    EXPECT_EQ(listeners(), (std::vector<std::string>{"4 0.0.0.0"}));
    EXPECT_EQ(client_list->sock, listen_sock);
    EXPECT_EQ(description().rfind("listening on 0.0.0.0 port ", 0), 0u) << description();
}

TEST_F(ListenKey, SeveralAddressesOfBothFamilies) {
    ASSERT_EQ(start("listen=127.0.0.1, ::1\n"), 0);
    // The records keep the order of the entries in the key, which is why client_list->next below
    // is the ::1 socket.
    EXPECT_EQ(listeners(), (std::vector<std::string>{"4 127.0.0.1", "6 ::1"}));
    EXPECT_NE(description().find("127.0.0.1 port "), std::string::npos) << description();
    EXPECT_NE(description().find(", ::1 port "), std::string::npos) << description();
    // ::1 takes IPv6 alone.
    int v6only = -1;
    int length = sizeof v6only;
    ASSERT_EQ(win::getsockopt(client_list->next->sock, win::IPPROTO_IPV6, win::IPV6_V6ONLY,
                              reinterpret_cast<char*>(&v6only), &length),
              0);
    EXPECT_EQ(v6only, 1);
}

TEST_F(ListenKey, AnyIPv6AddressTakesBothFamilies) {
    ASSERT_EQ(start("listen=::\n"), 0);
    EXPECT_EQ(listeners(), (std::vector<std::string>{"6 ::"}));
    // Starts at -1, so a value that was never filled in differs from both 0 and 1.
    int v6only = -1;
    int length = sizeof v6only;
    ASSERT_EQ(win::getsockopt(listen_sock, win::IPPROTO_IPV6, win::IPV6_V6ONLY,
                              reinterpret_cast<char*>(&v6only), &length),
              0);
    // With the option off, IPv4 clients arrive on this same socket, so one record serves both
    // families.
    EXPECT_EQ(v6only, 0);
    EXPECT_EQ(description().rfind("listening on :: port ", 0), 0u) << description();
}

TEST_F(ListenKey, WithoutIPv6TheServerFallsBackWithAWarning) {
    static const struct {
        const char* keys;
        std::vector<std::string> listening;
        const char* logged;
    } kCases[] = {
        {"listen=::\n", {"4 0.0.0.0"}, "vardeln.exe: no IPv6 on this host: listening on 0.0.0.0 instead"},
        {"listen=::1,127.0.0.1\n", {"4 127.0.0.1"}, "vardeln.exe: no IPv6 on this host: not listening on ::1"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.keys);
        SyslogFile log;
        server_test::MonitorCapture monitor;
        // Set again in each round, because the TearDown at its end switches the refusal off.
        win::testing::refuse_ipv6(true);
        ASSERT_EQ(start(k.keys), 0);
        EXPECT_EQ(listeners(), k.listening);
        EXPECT_TRUE(log.has_line(k.logged)) << log.text();
        EXPECT_TRUE(monitor.contains("warning: no IPv6 on this host")) << monitor.text();
        TearDown();
        SetUp();
    }
}

// In the first case a good entry comes before the bad one, and still no listener remains. An entry
// may not carry a port, and a prefix of 40 exceeds the 32 bits of an IPv4 address. The failure
// text names the offending entry alone.
TEST_F(ListenKey, AnEntryThatIsNoAddressStopsTheStart) {
    static const struct {
        const char* keys;
        int error;
        const char* bad;
    } kCases[] = {
        {"listen=::, gopher.example\n", kBadListen, "gopher.example"},
        {"listen=127.0.0.1:70\n", kBadListen, "127.0.0.1:70"},
        {"proxy_from=10.0.0.0/40\n", kBadProxyFrom, "10.0.0.0/40"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.keys);
        EXPECT_EQ(start(k.keys), 1);
        EXPECT_EQ(last_net_failure().code, k.error);
        EXPECT_STREQ(last_net_failure().text, k.bad);
        EXPECT_EQ(client_list, nullptr);
        // Undoes the start by hand for the next case; after the last one the framework's own
        // TearDown finds a fresh setup.
        TearDown();
        SetUp();
    }
}

TEST_F(ListenKey, AFailedStartLeavesItsReasonAndTheNextStartClearsIt) {
    EXPECT_EQ(start("tls_cert=server.pem\n"), 1);
    EXPECT_EQ(last_net_failure().code, kTlsUnavailable);
    // Here the text is a sentence about the missing key, where a bad address leaves the entry
    // itself.
    EXPECT_STREQ(last_net_failure().text, "tls_cert is set but tls_key is not");
    EXPECT_EQ(client_list, nullptr);
    TearDown();
    SetUp();

    // An entry too long for the list: the report shows the key's value, cut.
    EXPECT_EQ(start("listen=" + std::string(120, 'x') + "\n"), 1);
    EXPECT_EQ(last_net_failure().code, kBadListen);
    // Of the 120 characters the first 79 are kept.
    EXPECT_EQ(std::string(last_net_failure().text), std::string(79, 'x'));
    TearDown();
    SetUp();

    // The code and text of the failure before are still set at this point; a successful start must
    // empty both.
    ASSERT_EQ(start(""), 0);
    EXPECT_EQ(last_net_failure().code, 0);
    EXPECT_STREQ(last_net_failure().text, "");
}

}  // namespace
