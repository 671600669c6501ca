// Tests of the idle sweep, with the platform's clock moved (and held) by hand.
#include "base/base.h"
#include "server_support.h"

using server_test::MonitorCapture;
using server_test::NetFixture;
using server_test::SyslogFile;

namespace {

class IdleSweep : public NetFixture {
protected:
    void TearDown() override {
        win::testing::hold_clock(false);
        win::testing::set_tick_shift(0);
        NetFixture::TearDown();
    }
    // Connects a silent client and waits for its record.
    client* silent_client() {
        connect_peer();
        return accept_one();
    }
    std::string timeout_line(client* c) const {
        return "vardeln: TIMEOUT (" + std::to_string(c->sock) + ") from 127.0.0.1";
    }
};

TEST_F(IdleSweep, SilentClientIsClosedOnceTheLimitIsPassed) {
    SyslogFile log;
    MonitorCapture monitor;
    client* c = silent_client();
    ASSERT_NE(c, nullptr);
    std::string line = timeout_line(c);

    // The clock also runs in real time, so "not yet" is tested with a
    // margin below the limit.
    c->last_active = win::GetTickCount() - 29500;
    EXPECT_EQ(check_timeouts(), 0);
    drain_messages();
    EXPECT_EQ(connection_count(), 1);
    EXPECT_FALSE(log.has_line(line));
    EXPECT_TRUE(monitor.contains("system: running timeout ...\n"));

    win::testing::advance_clock(501);
    EXPECT_EQ(check_timeouts(), 0);
    EXPECT_TRUE(log.has_line(line));
    EXPECT_TRUE(monitor.contains(" TIMEOUT: " + std::to_string(c->sock) + " "));
    EXPECT_FALSE(monitor.contains("timeout\n" ));  // level 0x200 is not shown
    EXPECT_TRUE(pump_until([] { return connection_count() == 0; }));
}

// The limit itself, with the clock held: idle for exactly the limit is not
// idle yet, one millisecond more is.
TEST_F(IdleSweep, IdleForExactlyTheLimitIsNotYetIdle) {
    SyslogFile log;
    client* c = silent_client();
    ASSERT_NE(c, nullptr);
    std::string line = timeout_line(c);
    win::testing::hold_clock(true);
    c->last_active = win::GetTickCount() - 30000;
    check_timeouts();
    EXPECT_FALSE(log.has_line(line));
    win::testing::advance_clock(1);
    check_timeouts();
    EXPECT_TRUE(log.has_line(line));
    win::testing::hold_clock(false);  // the pump's watchdog runs on the clock
    EXPECT_TRUE(pump_until([] { return connection_count() == 0; }));
}

TEST_F(IdleSweep, BusyConnectionIsOnlyReportedAtEveryTick) {
    SyslogFile log;
    client* c = silent_client();
    ASSERT_NE(c, nullptr);
    c->busy = 1;  // as while its request waits for a started program
    std::string in_use = "vardeln: (" + std::to_string(c->sock) + ") in use, not closed";
    for (int tick = 1; tick <= 2; ++tick) {
        win::testing::advance_clock(30001);
        check_timeouts();
        drain_messages();
        EXPECT_EQ(connection_count(), 1);
        int count = 0;
        for (const auto& l : log.lines()) count += l == in_use;
        EXPECT_EQ(count, tick);
    }
    c->busy = 0;
}

TEST_F(IdleSweep, TheListenerIsNeverTimedOut) {
    SyslogFile log;
    win::testing::advance_clock(100000);
    check_timeouts();
    drain_messages();
    EXPECT_EQ(log.text().find("TIMEOUT"), std::string::npos);
    EXPECT_EQ(client_list->sock, listen_sock);
}

TEST_F(IdleSweep, EventsKeepAConnectionAlive) {
    client* c = silent_client();
    ASSERT_NE(c, nullptr);
    win::testing::advance_clock(20000);
    get_client(c->sock);  // as every socket event does
    win::testing::advance_clock(20000);
    check_timeouts();
    drain_messages();
    EXPECT_EQ(connection_count(), 1);
}

TEST_F(IdleSweep, AWrappedTickCounterStillGivesTheRightIdleTime) {
    SyslogFile log;
    // Put the counter 1000 ms before its wrap.
    win::testing::set_tick_shift(0);
    win::DWORD now = win::GetTickCount();
    win::testing::set_tick_shift(0xFFFFFFFFu - 1000u - now);
    client* c = silent_client();
    ASSERT_NE(c, nullptr);
    ASSERT_GT(c->last_active, 0xFFFF0000u);
    win::DWORD start = c->last_active;

    win::testing::advance_clock(29000);
    ASSERT_LT(win::GetTickCount(), start);  // wrapped past zero
    check_timeouts();
    drain_messages();
    EXPECT_EQ(connection_count(), 1);

    win::testing::advance_clock(1001);
    check_timeouts();
    EXPECT_TRUE(log.has_line(timeout_line(c)));
    EXPECT_TRUE(pump_until([] { return connection_count() == 0; }));
}

}  // namespace

namespace {

// The request line's deadline, counted from each connection's accept.
class RequestDeadlines : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        saved_timeout_ = request_timeout_ms;
        request_timeout_ms = 10000;
    }
    void TearDown() override {
        request_timeout_ms = saved_timeout_;
        NetFixture::TearDown();
    }
    // Whether the record of a socket still exists.
    static bool open(win::SOCKET s) {
        for (client* c = client_list != nullptr ? client_list->next : nullptr; c; c = c->next) {
            if (c->sock == s) return true;
        }
        return false;
    }

private:
    std::uint32_t saved_timeout_ = 0;
};

TEST_F(RequestDeadlines, TricklingConnectionsCloseEachAtItsOwnDeadlineWhileOthersArrive) {
    // Three connections whose lines trickle in, accepted 9, 6 and 3
    // seconds ago: their deadlines come in 1, 4 and 7 seconds. A fourth
    // connection arrives after the timer was set for the nearest one.
    SyslogFile log;
    const win::DWORD ago[] = {9000, 6000, 3000};
    win::SOCKET trickling[3];
    for (int i = 0; i < 3; ++i) {
        int fd = connect_peer();
        client* c = accept_one();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(peer::send_bytes(fd, "se"), 2);
        trickling[i] = c->sock;
    }
    drain_messages();
    win::DWORD now = win::GetTickCount();
    int i = 0;
    for (client* c = client_list->next; c != nullptr; c = c->next) c->accepted_at = now - ago[i++];
    ASSERT_EQ(i, 3);
    check_request_deadlines(net_window);
    EXPECT_EQ(connection_count(), 3);
    connect_peer();
    client* later = accept_one();
    ASSERT_NE(later, nullptr);
    win::SOCKET arrived = later->sock;

    // The clock moved past each deadline in turn (the real time that
    // passes meanwhile only brings the next ones nearer).
    const win::DWORD steps[] = {1050, 3000, 3000};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        win::testing::advance_clock(steps[k]);
        EXPECT_TRUE(pump_until([&] { return !open(trickling[k]); })) << "not closed at its deadline";
        for (int j = k + 1; j < 3; ++j) EXPECT_TRUE(open(trickling[j])) << "closed before its deadline: " << j;
        EXPECT_TRUE(open(arrived));
    }
    int timeouts = 0;
    for (const auto& l : log.lines()) timeouts += l.rfind("vardeln: REQUEST TIMEOUT (", 0) == 0;
    EXPECT_EQ(timeouts, 3);
}

}  // namespace
