// Tests of the socket event dispatcher: whole connections through the
// message loop, and the nesting cases of its state machine.
#include "base/base.h"
#include "base/counters.h"
#include "server_support.h"

using server_test::MonitorCapture;
using server_test::NetFixture;
using server_test::SyslogFile;

namespace {

// The record's address as the server prints it.
std::string address_text(const client* c) {
    char out[32];
    std::snprintf(out, sizeof out, "%08lX",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(c)));
    return out;
}

class Dispatcher : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        system_locked = 1;  // every request gets locked.txt: no resolution needed
    }
    // Delivers one event to the dispatcher as the network window would.
    win::LRESULT event(win::SOCKET sock, long ev) {
        return net_proc(net_window, WM_NET_EVENT, static_cast<win::WPARAM>(sock),
                        win::MAKELPARAM(static_cast<win::WORD>(ev), 0));
    }
};

TEST_F(Dispatcher, OneRequestOneAnswerThenTheServerCloses) {
    SyslogFile log;
    tree.file("vardeln.ini", "[config]\r\nport=0\r\n[TEXT-FILES]\r\n*.txt=1\r\n");
    int fd = connect_peer();
    client* c = accept_one();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->peer_name, "127.0.0.1");
    EXPECT_STREQ(c->peer_ip, "127.0.0.1");
    int sock = static_cast<int>(c->sock);

    ASSERT_EQ(peer::send_bytes(fd, "/any\r\n"), 6);
    ASSERT_TRUE(pump_until([] { return connection_count() == 0; }));
    EXPECT_EQ(read_all(fd), "locked\r\n\r\n.\r\n");

    char line[80];
    std::snprintf(line, sizeof line, "%20s (%d)\tconnected ...", "127.0.0.1", sock);
    EXPECT_TRUE(log.has_line(line)) << log.text();
    std::snprintf(line, sizeof line, "%20s (%d)\treceived /any ...", "127.0.0.1", sock);
    EXPECT_TRUE(log.has_line(line));
    std::snprintf(line, sizeof line, "%20s (%d)\t13 bytes", "127.0.0.1", sock);
    EXPECT_TRUE(log.has_line(line));
}

TEST_F(Dispatcher, ARequestSentAByteAtATimeIsServed) {
    int fd = connect_peer();
    client* c = accept_one();
    ASSERT_NE(c, nullptr);
    for (char ch : std::string("x\r\n")) {
        ASSERT_EQ(peer::send_bytes(fd, std::string(1, ch)), 1);
        client* r = c;
        std::size_t expected = r->rx_len + 1u;
        pump_until([&] { return connection_count() == 0 || r->rx_len >= expected; });
    }
    ASSERT_TRUE(pump_until([] { return connection_count() == 0; }));
    EXPECT_EQ(read_all(fd), "locked\r\n");
}

// The system-log record of an announced connection.
std::string connected_line(int sock) {
    char line[80];
    std::snprintf(line, sizeof line, "%20s (%d)\tconnected ...", "127.0.0.1", sock);
    return line;
}

TEST_F(Dispatcher, AClientThatClosesWithoutARequestIsClosedAtOnce) {
    // A connection is announced with its first byte. Without one (a load
    // balancer's health check) it is only counted, unless the operator
    // shows the connection events.
    struct Case {
        const char* name;
        bool events;
        bool byte;
        bool announced;
    };
    for (const Case& t : {Case{"no byte", false, false, false}, Case{"no byte, debug 1", true, false, true},
                          Case{"a byte", false, true, true}}) {
        SCOPED_TRACE(t.name);
        debug_mask = t.events ? DEBUG_MASK_EVENTS : DEBUG_MASK_NORMAL;
        SyslogFile log;
        MonitorCapture monitor;
        std::uint64_t before = counters.without_a_byte;
        int fd = connect_peer();
        client* c = accept_one();
        ASSERT_NE(c, nullptr);
        std::string record = connected_line(static_cast<int>(c->sock));
        if (t.byte) {
            ASSERT_EQ(peer::send_bytes(fd, "a"), 1);
            EXPECT_TRUE(pump_until([&] { return monitor.contains("\n            connected\n"); }));
        }
        close_peer(fd);
        EXPECT_TRUE(pump_until([] { return connection_count() == 0; }));
        EXPECT_EQ(monitor.contains("\n            connected\n"), t.announced);
        EXPECT_EQ(log.has_line(record), t.announced) << log.text();
        EXPECT_EQ(counters.without_a_byte, before + (t.byte ? 0 : 1));
    }
    debug_mask = DEBUG_MASK_NORMAL;
}

TEST_F(Dispatcher, AReceiveThatFailsForNowLosesNoRequest) {
    // A read event whose receives fail at once (a signal, or nothing to
    // take after all) keeps the connection: the bytes still wait and the
    // next read event brings them. Only a receive of no bytes, or a broken
    // connection, ends it.
    static const struct {
        int host_errno;
        int count;  // failing receives in a row
        bool served;
    } kCases[] = {
        {EAGAIN, 1, true},
        {EINTR, 1, true},
        {EINTR, 6, true},  // more than one call retries: the next event tries again
        {ECONNRESET, 1, false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::string(std::strerror(k.host_errno)) + " x" + std::to_string(k.count));
        int fd = connect_peer();
        client* c = accept_one();
        ASSERT_NE(c, nullptr);
        win::testing::fail_recv(k.count, k.host_errno);
        ASSERT_EQ(peer::send_bytes(fd, "/any\r\n"), 6);
        ASSERT_TRUE(pump_until([] { return connection_count() == 0; }));
        EXPECT_EQ(read_all(fd), k.served ? "locked\r\n" : "");
        win::testing::fail_recv(0, 0);
        close_peer(fd);
    }
}

TEST_F(Dispatcher, AFailedWatchChangeClosesTheConnectionAtOnce) {
    // The host cannot change a connection's watch (epoll_ctl short of
    // memory): no event would ever come for it, so it is closed at once
    // with a log record instead of hanging until the idle sweep.
    static const struct {
        const char* step;
        int skip;  // selections that succeed first
        bool sends_request;
    } kCases[] = {
        {"the read events after the accept", 1, false},
        {"the write events for the answer", 3, true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.step);
        SyslogFile log;
        MonitorCapture monitor;
        win::testing::fail_watch_change(1, k.skip);
        int fd = connect_peer();
        if (k.sends_request) {
            ASSERT_EQ(peer::send_bytes(fd, "/any\r\n"), 6);
        }
        ASSERT_TRUE(pump_until([&] {
            return log.text().find("can't watch the connection for events") != std::string::npos &&
                   connection_count() == 0;
        })) << log.text();
        EXPECT_EQ(read_all(fd), "");
        EXPECT_TRUE(monitor.contains("can't watch the connection for events, closed"));
        win::testing::fail_watch_change(0);
        close_peer(fd);
    }
    // The next connection is served as before.
    int fd = connect_peer();
    ASSERT_NE(accept_one(), nullptr);
    ASSERT_EQ(peer::send_bytes(fd, "/any\r\n"), 6);
    ASSERT_TRUE(pump_until([] { return connection_count() == 0; }));
    EXPECT_EQ(read_all(fd), "locked\r\n");
    close_peer(fd);
}

TEST_F(Dispatcher, ConnectionsWithoutARecordAreClosed) {
    int fd = connect_peer();
    win::testing::fail_global_alloc(1);
    // The accept event finds no memory for the record: the socket is given
    // back, and the peer sees the end of the stream.
    EXPECT_TRUE(pump_until([&] { return peer::poll_byte(fd) == 0; }));
    EXPECT_EQ(connection_count(), 0);
}

TEST_F(Dispatcher, CloseWhileProcessingIsDeferredUntilProcessingReturns) {
    SyslogFile log;
    MonitorCapture monitor;
    debug_mask = 0x86;  // shows the "requesting" line, where the close is slipped in
    // No answer file at all: processing opens nothing, so only the
    // deferred close can end the connection.
    std::filesystem::remove(tree / "locked.txt");
    std::filesystem::remove(tree / "invalid.txt");

    int fd = connect_peer();
    client* c = accept_one();
    ASSERT_NE(c, nullptr);
    win::SOCKET sock = c->sock;
    std::string address = address_text(c);
    int beeps = win::testing::beep_count();
    bool closed_inside = true;
    monitor.on_text = [&](const std::string& text) {
        if (text.find("requesting ") == std::string::npos) return;
        event(sock, win::FD_CLOSE);
        closed_inside = connection_count() == 0;
    };

    ASSERT_EQ(peer::send_bytes(fd, "sel\r\n"), 5);
    ASSERT_TRUE(pump_until([] { return connection_count() == 0; }));
    monitor.on_text = nullptr;
    EXPECT_FALSE(closed_inside);
    EXPECT_EQ(win::testing::beep_count() - beeps, 3);
    std::string line = "- vardeln.exe: FD_CLOSE on used socket: " + std::to_string(sock) + ", " +
                       address + " (1)";
    EXPECT_TRUE(log.has_line(line)) << log.text();
}

TEST_F(Dispatcher, WriteEventDuringASendDoesNotStartASecondStep) {
    int fd = connect_peer();
    client* c = accept_one();
    ASSERT_NE(c, nullptr);
    c->in_send = 1;
    c->sending = 1;
    c->write_ready = 0;
    win::testing::capture_debug_output(true);
    win::testing::take_debug_output();
    EXPECT_EQ(event(c->sock, win::FD_WRITE), 0);
    EXPECT_EQ(c->write_ready, 1);
    EXPECT_EQ(event(c->sock, win::FD_WRITE), 0);
    EXPECT_EQ(c->write_ready, 2);
    std::string out = win::testing::take_debug_output();
    win::testing::capture_debug_output(false);
    EXPECT_EQ(out.find("+net-send"), std::string::npos);
    EXPECT_EQ(c->busy, 0);
    close_peer(fd);
}

TEST_F(Dispatcher, EventsDuringAcceptSetUpAreRemembered) {
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    client* c = add_client(net_window, s, 1);
    ASSERT_NE(c, nullptr);
    MonitorCapture monitor;
    EXPECT_EQ(event(s, win::FD_READ), 0);
    EXPECT_EQ(c->read_pending, 1);
    EXPECT_TRUE(monitor.contains("FD_READ on unconnected socket " + std::to_string(s) + ", " +
                                 address_text(c)));
    EXPECT_EQ(event(s, win::FD_WRITE), 0);
    EXPECT_EQ(c->conn_state, -2);
    EXPECT_EQ(c->write_ready, 1);
    EXPECT_EQ(c->busy, 1);  // the set-up still counts as running

    // A close that comes meanwhile is noted, counted, and left to the set-up.
    SyslogFile log;
    EXPECT_EQ(event(s, win::FD_CLOSE), 0);
    EXPECT_EQ(c->close_wanted, 1);
    EXPECT_EQ(c->errcount, 1);
    EXPECT_EQ(connection_count(), 1);
    c->busy = 0;
    if_close(c);
    EXPECT_EQ(connection_count(), 0);
}

TEST_F(Dispatcher, UnknownEventsAndSockets) {
    SyslogFile log;
    MonitorCapture monitor;
    win::WSASetLastError(win::WSAECONNRESET);
    EXPECT_EQ(event(listen_sock, win::FD_OOB), 1);
    EXPECT_TRUE(log.has_line("- vardeln.exe: net-error #10054"));

    EXPECT_EQ(event(60002, win::FD_READ), 0);
    EXPECT_TRUE(monitor.contains(" netproc: called with invalid socket: 60002"));
}

TEST_F(Dispatcher, CloseOfTheListenerIsOnlyReported) {
    SyslogFile log;
    int beeps = win::testing::beep_count();
    EXPECT_EQ(event(listen_sock, win::FD_CLOSE), 0);
    EXPECT_EQ(win::testing::beep_count() - beeps, 3);
    EXPECT_EQ(client_list->sock, listen_sock);
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
