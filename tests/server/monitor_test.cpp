// Tests of the monitor output, the traces and the connection event log.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "net/reports.h"
#include "server_support.h"
#include "syslog.h"

using server_test::MonitorCapture;
using server_test::SyslogFile;

namespace {

// Tells whether text is a time stamp "hh:mm.ss.cc", a space, then rest.
bool stamped(const std::string& text, const std::string& rest) {
    // A '0' stands for any digit and every other character for itself. The ranges are not checked,
    // so 99:99.99.99 has the right shape too.
    static const char kShape[] = "00:00.00.00 ";
    // Twelve characters are needed: sizeof also counts the closing NUL. The test keeps text[i] and
    // the substr below within the string.
    if (text.size() < sizeof kShape - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        // isdigit is undefined for negative values, which a plain char from 128 up can give.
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
        // The record is laid out like an IPv4 socket address: family 2 (AF_INET) first, the port
        // in bytes 2 and 3, left zero, and the address in bytes 4 to 7.
        c.peer_addr[0] = 2;
        c.peer_addr[4] = a;
        c.peer_addr[5] = b;
        c.peer_addr[6] = d;
        c.peer_addr[7] = e;
        std::snprintf(c.peer_name, sizeof c.peer_name, "%s", name);
        // The event log tests expect this number as "(9)" after the address.
        c.sock = 9;
        // A constructor cannot use the ASSERT macros, so a failure ends the program instead of
        // letting a test run on a record without its buffers.
        if (!ensure_rx_buf(&c)) std::abort();
    }
    ~FakeClient() { free_buffers(&c); }
    // A copy would hold the same buffer pointers, and both destructors would free them.
    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;
};

// A line shows when its level shares at least one bit with debug_mask. Level 0x07 passes under
// 0x84 through bit 0x04, while 0x01 needs the mask 0x85; 0x02, 0x100 and 0x200 have no bit in
// either.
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
            // The result is 0 whether the line shows or not, so only the captured texts tell the
            // difference.
            EXPECT_EQ(monitor_print(&fake.c, k.level, "line"), 0);
            EXPECT_EQ(!monitor.texts().empty(), mask == 0x84 ? k.under_84 : k.under_85);
        }
    }
}

TEST(MonitorPrint, ClosedMonitorPrintsNothing) {
    MonitorCapture monitor;
    // Level 0x80 passed both masks above, so here it is the closed window that holds the line
    // back.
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
    // A client line has two rows: the stamp with the address, then the text behind 12 blanks, the
    // width of the stamp and its space.
    FakeClient named("10.1.2.3", 10, 1, 2, 3);
    monitor_print(&named.c, 0x07, "connected");
    EXPECT_TRUE(stamped(monitor.texts()[0], "10.1.2.3\n            connected\n"));

    monitor.clear();
    // With an empty name the address is written from bytes 4 to 7 of peer_addr.
    FakeClient unnamed("", 192, 168, 200, 7);
    monitor_print(&unnamed.c, 0x07, "connected");
    EXPECT_TRUE(stamped(monitor.texts()[0], "192.168.200.7\n            connected\n"));

    monitor.clear();
    // The plain level is held to the mask as well, so its bit must be set for the line to show.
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

// The line has 299 characters: 11 of stamp, a space, 79 of name, a line feed and 12 blanks make
// 104, which leaves 195 of the 1000 letters. The closing line feed falls to the cut.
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
    // Taking the output empties it, so that text from before this test does not count.
    win::testing::take_debug_output();

    // A tag that does not begin with a blank goes to the debugger alone; one with a leading blank,
    // as in the next call, is copied to the monitor too.
    trace("+get", "%d", 5);
    EXPECT_EQ(win::testing::take_debug_output(), "+get: 5\n");
    EXPECT_TRUE(monitor.texts().empty());

    trace(" TIMEOUT", "%d %08lX", 7, 0xABCDUL);
    EXPECT_EQ(win::testing::take_debug_output(), " TIMEOUT: 7 0000ABCD\n");
    ASSERT_EQ(monitor.texts().size(), 1u);
    // Two blanks follow "system:": one belongs to the layout, the other is the first character of
    // the tag.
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
    // The text now starts with "%p", a conversion of its own. It must come out unchanged, which
    // shows that it is never read as a format.
    long_text[0] = '%';
    trace(" parse_target", "%s", long_text.c_str());
    std::string out = win::testing::take_debug_output();
    // Of the 500 characters 199 remain, a 200-byte buffer less its NUL.
    EXPECT_EQ(out, " parse_target: " + long_text.substr(0, 199) + "\n");
    ASSERT_EQ(monitor.texts().size(), 1u);
    win::testing::capture_debug_output(false);
}

// The monitor's lines as the server formatted them with snprintf, piece
// by piece: the model that the line building is held to.
namespace reference {

// Gives the text as one printable row of at most size - 1 characters. A line feed stays raw only
// as the last character; a carriage return is escaped wherever it stands. Tabs and bytes from 128
// up pass unchanged.
std::string one_line(const std::string& text, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As a signed char, a byte such as 0xE9 would be negative and fall into the branch for
        // controls.
        auto c = static_cast<unsigned char>(text[i]);
        char piece[8];
        if (c == '\r') {
            std::strcpy(piece, "\\r");
        } else if (c == '\n' && i + 1 == text.size()) {
            std::strcpy(piece, "\n");
        } else if (c == '\n') {
            std::strcpy(piece, "\\n");
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            std::snprintf(piece, sizeof piece, "\\x%02X", c);
        } else {
            piece[0] = static_cast<char>(c);
            piece[1] = '\0';
        }
        // A piece goes in whole or not at all, so an escape is never split. With size 300 and 298
        // characters written, the four of "\x1B" do not fit; the loop then ends, and later
        // characters that would fit are dropped too.
        if (out.size() + std::strlen(piece) >= size) break;
        out += piece;
    }
    return out;
}

// snprintf of a format with text arguments into a buffer of `size` bytes.
template <typename... Parts>
std::string cut(std::size_t size, const char* format, const Parts&... parts) {
    // The size must be at least 1, as snprintf needs room for the NUL that ends the returned text.
    // Each part must be a std::string, because c_str() is called on it.
    std::vector<char> buffer(size);
    std::snprintf(buffer.data(), size, format, parts.c_str()...);
    return buffer.data();
}

// Two cuts follow each other: the text is escaped and cut to 299 characters first, then the
// finished line is cut to 299 again. The second cut can split an escape, which the first never
// does.
std::string monitor_line(const std::string& stamp, const client* c, unsigned level, const std::string& text) {
    std::string clean = one_line(text, 300);
    if ((level & LEVEL_PLAIN) != 0) return cut(300, "%s\n", clean);
    if (c == nullptr) return cut(300, "%s system: %s\n", stamp, clean);
    // The name is cut to 79 characters before the choice below, so only an empty name brings the
    // dotted address.
    std::string address = cut(80, "%s", std::string(c->peer_name));
    if (address.empty()) {
        address = std::to_string(c->peer_addr[4]) + "." + std::to_string(c->peer_addr[5]) + "." +
                  std::to_string(c->peer_addr[6]) + "." + std::to_string(c->peer_addr[7]);
    }
    return cut(300, "%s %s\n            %s\n", stamp, address, clean);
}

}  // namespace reference

// Texts for the line building: every kind of escape, each placed where
// the 299-character cut falls, and a repeatable mixture of all bytes.
std::vector<std::string> line_texts() {
    // The last entry holds conversions, which must appear in the output as they are.
    std::vector<std::string> texts = {"", "plain", "tab\there", "a\rb", "a\nb", "ends in a line feed\n",
                                      "\n", "\x01\x1B\x7F", "high \x80\xE9\xFF bytes", "%s %d %%"};
    // The range covers the cuts of two layouts: a plain line has room for 299 characters of text,
    // and a system line, with 20 characters before it, for 279. Each tail thus slides over both
    // places, one character at a time.
    for (std::size_t k = 270; k <= 300; ++k) {
        for (const char* tail : {"\x1B" "x", "\r\n", "\n", "\t\x7F", "\xE9"})
            texts.push_back(std::string(k, static_cast<char>('a' + k % 26)) + tail);
    }
    // The fixed seed gives the same texts in each run, so a failing index can be found again. The
    // unsigned arithmetic wraps at 32 bits, and the values are taken from bit 8 up because the low
    // bits of such a generator repeat quickly.
    std::uint32_t seed = 7;
    for (int i = 0; i < 300; ++i) {
        std::string t;
        seed = seed * 1664525u + 1013904223u;
        std::size_t length = (seed >> 8) % 420;
        for (std::size_t k = 0; k < length; ++k) {
            seed = seed * 1664525u + 1013904223u;
            std::uint32_t r = seed >> 8;
            // Mostly letters, now and then a control, DEL or a byte from 128 up.
            char c = r % 7 == 0 ? static_cast<char>(1 + (r >> 4) % 255) : static_cast<char>('a' + (r >> 4) % 26);
            t += c;
        }
        texts.push_back(t);
    }
    return texts;
}

// The stamp of a line the monitor got, "hh:mm.ss.cc"; empty when it has none.
std::string stamp_of(const std::string& line) {
    // The line's own tail is passed as the rest, so that comparison cannot fail and only the shape
    // decides. The size test comes first because substr throws when it starts past the end.
    return stamped(line, line.size() >= 12 ? line.substr(12) : "") ? line.substr(0, 11) : "";
}

TEST(MonitorPrint, LinesAreWhatTheFormattedLinesWere) {
    MonitorCapture monitor;
    // The plain bit is added to the mask so that every layout in the table shows.
    debug_mask = 0x85 | LEVEL_PLAIN;
    FakeClient named("gopher.example.org", 10, 1, 2, 3);
    FakeClient long_name(std::string(200, 'n').c_str(), 10, 1, 2, 3);
    FakeClient unnamed("", 192, 168, 200, 7);
    FakeClient other("", 10, 9, 8, 7);
    // Two unnamed clients follow each other and the first then returns, so an address left over
    // from the line before would show as a difference.
    const struct {
        const char* what;
        client* c;
        unsigned level;
    } kLayouts[] = {
        {"plain", nullptr, LEVEL_PLAIN}, {"system", nullptr, LEVEL_SYSTEM},
        {"a named client", &named.c, LEVEL_SUMMARY}, {"a long name", &long_name.c, LEVEL_EVENT},
        {"an unnamed client", &unnamed.c, LEVEL_SUMMARY}, {"another one", &other.c, LEVEL_SUMMARY},
        {"the first again", &unnamed.c, LEVEL_EVENT},
    };
    int index = 0;
    for (const std::string& text : line_texts()) {
        SCOPED_TRACE("text " + std::to_string(index++));
        for (const auto& layout : kLayouts) {
            SCOPED_TRACE(layout.what);
            monitor.clear();
            ASSERT_EQ(monitor_print(layout.c, layout.level, text.c_str()), 0);
            ASSERT_EQ(monitor.texts().size(), 1u);
            const std::string& got = monitor.texts()[0];
            // The time cannot be known beforehand, so the stamp is read from the line itself and
            // built into the expected one; everything else must match exactly.
            std::string stamp = layout.level == LEVEL_PLAIN ? "" : stamp_of(got);
            if (layout.level != LEVEL_PLAIN) {
                ASSERT_FALSE(stamp.empty()) << got;
            }
            EXPECT_EQ(got, reference::monitor_line(stamp, layout.c, layout.level, text));
        }
        monitor.clear();
        // monitor_write adds neither stamp nor line feed and escapes nothing; only the cut to 299
        // characters applies.
        monitor_write(text.c_str());
        ASSERT_EQ(monitor.texts().size(), 1u);
        EXPECT_EQ(monitor.texts()[0], reference::cut(300, "%s", text));
    }
}

TEST(Trace, LinesAreWhatTheFormattedLinesWere) {
    MonitorCapture monitor;
    debug_mask = 0x84;
    // With 91 characters of tag and two for ": ", the monitor copy of 255 has room for 162 of the
    // text's 199.
    const std::string long_tag = " " + std::string(90, 't');
    int index = 0;
    // The first round runs without a debugger: its output must stay empty while trace_buffer and
    // the monitor copy are filled all the same.
    for (bool debugger : {false, true}) {
        win::testing::capture_debug_output(debugger);
        win::testing::take_debug_output();
        for (const std::string& text : line_texts()) {
            SCOPED_TRACE("text " + std::to_string(index++));
            for (const char* tag : {" interpret_value", "+get", long_tag.c_str()}) {
                monitor.clear();
                trace(tag, "%s", text.c_str());
                std::string formatted = reference::cut(200, "%s", text);
                // The buffer keeps the text raw; escapes are made later, separately for each
                // output.
                EXPECT_STREQ(trace_buffer, formatted.c_str());
                if (tag[0] == ' ') {
                    ASSERT_EQ(monitor.texts().size(), 1u);
                    const std::string& got = monitor.texts()[0];
                    // The copy is cut to 255 characters before it is escaped, and the monitor then
                    // applies its own limit of 299.
                    std::string copy = reference::cut(256, "%s: %s", std::string(tag), formatted);
                    EXPECT_EQ(got, reference::monitor_line(stamp_of(got), nullptr, LEVEL_SYSTEM, copy));
                } else {
                    EXPECT_TRUE(monitor.texts().empty());
                }
                // The limit of 800 never cuts: 199 characters of four each make 796.
                EXPECT_EQ(win::testing::take_debug_output(),
                          debugger ? std::string(tag) + ": " + reference::one_line(formatted, 800) + "\n" : "");
            }
        }
    }
    win::testing::capture_debug_output(false);
}

TEST(EventLog, ConnectionLines) {
    SyslogFile log;
    FakeClient fake("", 127, 0, 0, 1);
    // The conversion in the selector must reach the log as plain text.
    std::snprintf(fake.c.text->selector, sizeof fake.c.text->selector, "%s", "/docs%s");
    std::snprintf(fake.c.text->send_name, sizeof fake.c.text->send_name, "%s", "c:\\x\\a.txt");
    fake.c.bytes_sent = 123456;

    // Comes first because it fills peer_ip, which the other three lines print.
    log_connected(&fake.c);
    EXPECT_STREQ(fake.c.peer_ip, "127.0.0.1");
    log_received(&fake.c);
    log_sending(&fake.c);
    log_bytes_sent(&fake.c);
    // The address is set right in 20 columns: 11 blanks before the 9 characters of 127.0.0.1.
    std::vector<std::string> expected = {
        "           127.0.0.1 (9)\tconnected ...",
        "           127.0.0.1 (9)\treceived /docs%s ...",
        "           127.0.0.1 (9)\tsending c:\\x\\a.txt ...",
        "           127.0.0.1 (9)\t123456 bytes",
    };
    EXPECT_EQ(log.lines(), expected);
}

// The records are built without a format; each is held to the record that
// SYSLOG makes of the format the server used before, over the extremes:
// empty, 20-character and long addresses and names, the lowest and highest
// socket numbers and byte counts, a client through a proxy.
TEST(EventLog, RecordsAreThoseOfTheirFormats) {
    const std::string long_selector(499, 's');
    const std::string long_name(199, 'n');
    const std::string long_proxy(79, 'p');
    static const struct {
        unsigned char a, b, d, e;
        unsigned sock;
        long long bytes;
        bool proxied;
    } kClients[] = {
        {127, 0, 0, 1, 9, 0, false},
        {255, 255, 255, 255, 0x80000000u, LLONG_MIN, false},  // socket INT_MIN
        {0, 0, 0, 0, 0x7FFFFFFFu, LLONG_MAX, true},
        {10, 1, 2, 3, 0xFFFFFFFFu, 4294967301LL, true},  // socket -1
    };
    const std::string texts[][2] = {
        {"", ""},
        {"/docs%s%n", "c:\\x\\a.txt"},
        {long_selector, long_name},
        {"12345678901234567890", "a\tb\x01\x7f\xff"},
    };
    for (const auto& k : kClients) {
        for (const auto& t : texts) {
            SCOPED_TRACE(std::to_string(k.sock) + " " + t[0]);
            SyslogFile log;
            FakeClient fake("", k.a, k.b, k.d, k.e);
            // Replaces the 9 of FakeClient. The log shows the socket as a signed number, so
            // 0xFFFFFFFF appears as -1.
            fake.c.sock = k.sock;
            fake.c.bytes_sent = k.bytes;
            fake.c.proxied = k.proxied ? 1 : 0;
            fake.c.client_port = 65535;
            std::snprintf(fake.c.proxy_name, sizeof fake.c.proxy_name, "%s", long_proxy.c_str());
            // Peer and client get the same address, whichever of the two a proxied record is
            // written from.
            std::memcpy(fake.c.client_addr, fake.c.peer_addr, sizeof fake.c.client_addr);
            std::snprintf(fake.c.text->selector, sizeof fake.c.text->selector, "%s", t[0].c_str());
            std::snprintf(fake.c.text->send_name, sizeof fake.c.text->send_name, "%s", t[1].c_str());
            // These calls write records 0 to 3 and fill peer_ip, which the SYSLOG calls below
            // read; the order of the two groups therefore matters.
            log_connected(&fake.c);
            log_received(&fake.c);
            log_sending(&fake.c);
            log_bytes_sent(&fake.c);
            const client& c = fake.c;
            int sock = static_cast<int>(c.sock);
            // Stays empty for a direct client. At its longest it takes 20 characters around the
            // port and 79 of proxy name, 99 in all, so the 120 bytes do not cut it.
            char via[120] = "";
            if (c.proxied != 0) {
                std::snprintf(via, sizeof via, " port %u through %s", static_cast<unsigned>(c.client_port),
                              c.proxy_name);
            }
            SYSLOG("%20s (%d)\tconnected ...%s\r\n", c.peer_ip, sock, via);
            SYSLOG("%20s (%d)\treceived %s ...\r\n", c.peer_ip, sock, c.text->selector);
            SYSLOG("%20s (%d)\tsending %s ...\r\n", c.peer_ip, sock, c.text->send_name);
            SYSLOG("%20s (%d)\t%lld bytes\r\n", c.peer_ip, sock, static_cast<long long>(c.bytes_sent));
            std::vector<std::string> lines = log.lines();
            // Checked before the loop, which reads up to index 7. Record i comes from the log
            // function and record i + 4 from its format.
            ASSERT_EQ(lines.size(), 8u);
            for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], lines[i + 4]) << i;
        }
    }
}

// Answers past 2 GiB and 4 GiB are counted in full, never as a negative or
// wrapped number.
TEST(EventLog, ByteCountsPastThirtyTwoBits) {
    // In 32 signed bits 2147483649 would turn into -2147483647, and 4294967301 would wrap to 5.
    static const struct {
        std::int64_t bytes;
        const char* text;
    } kCases[] = {
        {0, "0"},
        {2147483647LL, "2147483647"},
        {2147483648LL + 1, "2147483649"},
        {4294967296LL + 5, "4294967301"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        // A new log for each case, so the count is always the second line, after the one of
        // log_connected.
        SyslogFile log;
        FakeClient fake("", 127, 0, 0, 1);
        log_connected(&fake.c);
        fake.c.bytes_sent = k.bytes;
        log_bytes_sent(&fake.c);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[1], std::string("           127.0.0.1 (9)\t") + k.text + " bytes");
    }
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
        // One log serves all the cases, so each is judged by how many lines it adds.
        std::size_t before = log.lines().size();
        // report_net_error takes no argument and works from the last error, so nothing may come
        // between the two calls.
        win::WSASetLastError(k.code);
        // The result is 0 for silent and logged codes alike.
        EXPECT_EQ(report_net_error(), 0);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), before + (k.logged ? 1 : 0));
        if (k.logged) {
            EXPECT_EQ(lines.back(), "- vardeln.exe: net-error #" + std::to_string(k.code));
        }
    }
}

}  // namespace
