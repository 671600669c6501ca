// Tests of the monitor output, the traces and the connection event log.
#include <cctype>

#include "server_support.h"

using server_test::MonitorCapture;
using server_test::SyslogFile;

namespace {

// Tells whether text is a time stamp "hh:mm.ss.cc", a space, then rest.
bool stamped(const std::string& text, const std::string& rest) {
    static const char kShape[] = "00:00.00.00 ";
    if (text.size() < sizeof kShape - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
    }
    return text.substr(sizeof kShape - 1) == rest;
}

// Makes a zero-filled client record on the stack's behalf: the layout
// functions need only its address fields.
struct FakeClient {
    client c{};
    FakeClient(const char* name, unsigned char a, unsigned char b, unsigned char d, unsigned char e) {
        c.peer_addr[0] = 2;
        c.peer_addr[4] = a;
        c.peer_addr[5] = b;
        c.peer_addr[6] = d;
        c.peer_addr[7] = e;
        std::snprintf(c.peer_name, sizeof c.peer_name, "%s", name);
        c.sock = 9;
    }
};

TEST(MonitorPrint, MaskDecidesWhatShows) {
    MonitorCapture monitor;
    FakeClient fake("10.0.0.1", 10, 0, 0, 1);
    static const struct {
        unsigned level;
        bool under_84;
        bool under_85;
    } kCases[] = {
        {0x01, false, true}, {0x02, false, false}, {0x07, true, true},
        {0x80, true, true},  {0x100, false, false}, {0x200, false, false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.level);
        for (std::uint16_t mask : {std::uint16_t{0x84}, std::uint16_t{0x85}}) {
            debug_mask = mask;
            monitor.clear();
            EXPECT_EQ(monitor_print(&fake.c, k.level, "line"), 0);
            EXPECT_EQ(!monitor.texts().empty(), mask == 0x84 ? k.under_84 : k.under_85);
        }
    }
}

TEST(MonitorPrint, ClosedMonitorPrintsNothing) {
    MonitorCapture monitor;
    monitor_window = 0;
    EXPECT_EQ(monitor_print(nullptr, 0x80, "lost"), 0);
    EXPECT_TRUE(monitor.texts().empty());
}

TEST(MonitorPrint, Layouts) {
    MonitorCapture monitor;
    debug_mask = 0x84;

    monitor_print(nullptr, 0x80, "vardeln 0.52");
    ASSERT_EQ(monitor.texts().size(), 1u);
    EXPECT_TRUE(stamped(monitor.texts()[0], "system: vardeln 0.52\n")) << monitor.texts()[0];

    monitor.clear();
    FakeClient named("10.1.2.3", 10, 1, 2, 3);
    monitor_print(&named.c, 0x07, "connected");
    EXPECT_TRUE(stamped(monitor.texts()[0], "10.1.2.3\n            connected\n"));

    monitor.clear();
    FakeClient unnamed("", 192, 168, 200, 7);
    monitor_print(&unnamed.c, 0x07, "connected");
    EXPECT_TRUE(stamped(monitor.texts()[0], "192.168.200.7\n            connected\n"));

    monitor.clear();
    debug_mask = 0x200;
    monitor_print(&named.c, 0x200, "timeout");
    EXPECT_EQ(monitor.texts()[0], "timeout\n");  // the plain layout shows no client

    // A text that ends in a line feed gives an empty line after it; a line
    // feed or carriage return inside a text never starts a line of its own.
    monitor.clear();
    monitor_print(nullptr, 0x200, "done\n");
    EXPECT_EQ(monitor.texts()[0], "done\n\n");
    monitor.clear();
    monitor_print(nullptr, 0x200, "a\r\nb\n");
    EXPECT_EQ(monitor.texts()[0], "a\\r\\nb\n\n");
}

TEST(MonitorPrint, LongTextsAreCutToTheLine) {
    MonitorCapture monitor;
    std::string text(1000, 'a');
    FakeClient fake(std::string(511, 'n').c_str(), 1, 2, 3, 4);
    monitor_print(&fake.c, 0x80, text.c_str());
    ASSERT_EQ(monitor.texts().size(), 1u);
    EXPECT_EQ(monitor.texts()[0].size(), 299u);
    // The address part keeps at most 79 characters.
    EXPECT_NE(monitor.texts()[0].find(std::string(79, 'n') + "\n"), std::string::npos);
}

TEST(Trace, DebugOutputAndMonitorCopy) {
    MonitorCapture monitor;
    win::testing::capture_debug_output(true);
    win::testing::take_debug_output();

    trace("+get", "%d", 5);
    EXPECT_EQ(win::testing::take_debug_output(), "+get: 5\n");
    EXPECT_TRUE(monitor.texts().empty());

    trace(" TIMEOUT", "%d %08lX", 7, 0xABCDUL);
    EXPECT_EQ(win::testing::take_debug_output(), " TIMEOUT: 7 0000ABCD\n");
    ASSERT_EQ(monitor.texts().size(), 1u);
    EXPECT_TRUE(stamped(monitor.texts()[0], "system:  TIMEOUT: 7 0000ABCD\n"));

    // A closed monitor stops the copy, never the debugger output.
    monitor.clear();
    monitor_window = 0;
    trace(" netproc", "%s", "x");
    EXPECT_EQ(win::testing::take_debug_output(), " netproc: x\n");
    EXPECT_TRUE(monitor.texts().empty());

    // Outside text goes through "%s" and is cut to the buffers.
    monitor_window = 0x7FF0;
    std::string long_text(500, 'p');
    long_text[0] = '%';
    trace(" parse_target", "%s", long_text.c_str());
    std::string out = win::testing::take_debug_output();
    EXPECT_EQ(out, " parse_target: " + long_text.substr(0, 199) + "\n");
    ASSERT_EQ(monitor.texts().size(), 1u);
    win::testing::capture_debug_output(false);
}

TEST(EventLog, ConnectionLines) {
    SyslogFile log;
    FakeClient fake("", 127, 0, 0, 1);
    std::snprintf(fake.c.selector, sizeof fake.c.selector, "%s", "/docs%s");
    std::snprintf(fake.c.send_name, sizeof fake.c.send_name, "%s", "c:\\x\\a.txt");
    fake.c.bytes_sent = 123456;

    log_connected(&fake.c);
    EXPECT_STREQ(fake.c.peer_ip, "127.0.0.1");
    log_received(&fake.c);
    log_sending(&fake.c);
    log_bytes_sent(&fake.c);
    std::vector<std::string> expected = {
        "           127.0.0.1 (9)\tconnected ...",
        "           127.0.0.1 (9)\treceived /docs%s ...",
        "           127.0.0.1 (9)\tsending c:\\x\\a.txt ...",
        "           127.0.0.1 (9)\t123456 bytes",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(EventLog, NetErrorsExceptTheSilentCodes) {
    SyslogFile log;
    static const struct {
        int code;
        bool logged;
    } kCases[] = {
        {win::WSAEWOULDBLOCK, false}, {win::WSAENOTCONN, false}, {win::WSANO_DATA, false},
        {win::WSAEADDRINUSE, true},   {win::WSAECONNRESET, true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.code);
        std::size_t before = log.lines().size();
        win::WSASetLastError(k.code);
        EXPECT_EQ(report_net_error(), 0);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), before + (k.logged ? 1 : 0));
        if (k.logged) {
            EXPECT_EQ(lines.back(), "- vardeln.exe: net-error #" + std::to_string(k.code));
        }
    }
}

}  // namespace
