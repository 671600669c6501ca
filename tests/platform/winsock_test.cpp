// The sockets service on loopback: start-up and clean-up, the error
// numbers, bind and listen rules, the notification rules of WSAAsyncSelect
// each on its own, the graceful close in the background, and the
// descriptor limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core_internal.h"
#include "core/loop.h"
#include "net/net_internal.h"
#include "child_mode.h"
#include "socket_sink.h"
#include "winsock_peer.h"
#include "win/testing.h"
#include "win/user.h"
#include "win/winsock.h"

using namespace win;

namespace {

constexpr UINT kNetMsg = WM_USER + 40;
constexpr UINT kOtherMsg = WM_USER + 41;
constexpr int kMsgOob = 1;  // recv's flag for out-of-band data

using sink::count_all;
using sink::events;
using sink::pump;

// Pumps until the predicate holds or the bound is reached.
template <typename Pred>
bool pump_until(Pred pred, int rounds = 2000) {
    MSG m{};
    for (int i = 0; i < rounds; ++i) {
        if (pred()) return true;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
    return pred();
}

// A turn of the event loop whose wait may block, but for 1 ms at most: the
// watch changes that wait for such a wait are made in it.
void blocking_turn() { plat::loop::run_once(1); }

// Lets the closed sockets that linger end, bounded: the program's messages
// first, then a wait that may block, as GetMessage waits with the queue
// empty.
void wait_for_lingering_closes() {
    for (int i = 0; i < 1000 && win::testing::lingering_socket_count() != 0; ++i) {
        pump(1);
        blocking_turn();
    }
}

// What the event loop asked of its epoll set since a moment.
struct CallsSince {
    plat::loop::WatchCalls start = plat::loop::watch_calls();
    std::uint64_t adds() const { return plat::loop::watch_calls().adds - start.adds; }
    std::uint64_t modifies() const { return plat::loop::watch_calls().modifies - start.modifies; }
    std::uint64_t removals() const { return plat::loop::watch_calls().removals - start.removals; }
};

// The events of one kind recorded for a socket, under the usual message.
int count(SOCKET s, WORD event, UINT msg = kNetMsg) { return sink::count(s, event, msg); }

// The loopback address with a port, in the old record.
sockaddr_in loopback(WORD port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    return a;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(0x0101, &data), 0);
        started_ = true;
        // Records every socket message of both numbers the tests select.
        hwnd_ = sink::open({kNetMsg, kOtherMsg});
        ASSERT_NE(hwnd_, 0);
    }

    void TearDown() override {
        for (int fd : peers_) peer::close_fd(fd);
        for (SOCKET s : sockets_) closesocket(s);
        pump();
        if (hwnd_ != 0) DestroyWindow(hwnd_);
        if (started_) {
            EXPECT_EQ(WSACleanup(), 0);
        }
        EXPECT_EQ(win::testing::lingering_socket_count(), 0);
        EXPECT_EQ(plat::queue::size(), 0u);
    }

    // Remembers a socket for the clean-up.
    SOCKET keep(SOCKET s) {
        if (s != INVALID_SOCKET) sockets_.push_back(s);
        return s;
    }
    // Forgets a socket the test closed itself.
    void forget(SOCKET s) { std::erase(sockets_, s); }
    int keep_peer(int fd) {
        if (fd >= 0) peers_.push_back(fd);
        return fd;
    }
    void forget_peer(int fd) { std::erase(peers_, fd); }

    // A listener on 127.0.0.1 with a free port.
    SOCKET make_listener(WORD* port) {
        return keep(sink::loopback_listener(port, 3));
    }

    // A connection: the layer's accepted socket and the host peer.
    void make_pair(SOCKET* accepted, int* far, int receive_buffer = 0) {
        WORD port = 0;
        SOCKET l = make_listener(&port);
        *far = keep_peer(peer::connect_loopback(port, receive_buffer));
        ASSERT_GE(*far, 0);
        sockaddr_in a{};
        int length = sizeof a;
        *accepted = keep(accept(l, reinterpret_cast<sockaddr*>(&a), &length));
        ASSERT_NE(*accepted, INVALID_SOCKET);
        closesocket(l);
        forget(l);
    }

    HWND hwnd_ = 0;
    bool started_ = false;
    std::vector<SOCKET> sockets_;
    std::vector<int> peers_;
};

}  // namespace

TEST(WinsockStartup, VersionsCountsAndNotStarted) {
    WSADATA data{};
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    char name[64];
    EXPECT_EQ(win::gethostname(name, sizeof name), SOCKET_ERROR);

    EXPECT_EQ(WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);  // 1.0
    EXPECT_EQ(WSAStartup(0x0101, nullptr), WSAEFAULT);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);  // neither counted

    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(data.wHighVersion, 0x0101);
    EXPECT_GT(std::strlen(data.szDescription), 0u);
    EXPECT_GT(data.iMaxSockets, 0);
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);  // a later version gets 1.1
    EXPECT_EQ(data.wVersion, 0x0101);

    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(WSACleanup(), 0);  // one of two: the socket lives on
    EXPECT_TRUE(peer::is_open(static_cast<int>(s)));
    EXPECT_EQ(WSACleanup(), 0);  // the last closes it
    EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

TEST(WinsockAddress, InetAddrForms) {
    static const struct {
        const char* text;
        DWORD host_order;  // INADDR_NONE is 0xFFFFFFFF
    } kCases[] = {
        {"127.0.0.1", 0x7F000001}, {"10.1.2.3", 0x0A010203},   {"0x7f.1", 0x7F000001},
        {"0177.0.0.1", 0x7F000001}, {"1.2.3", 0x01020003},     {"16909060", 0x01020304},
        {"1.2.3.256", 0xFFFFFFFF}, {"1.2.3.4.5", 0xFFFFFFFF}, {"", 0xFFFFFFFF},
        {"a.b.c.d", 0xFFFFFFFF},   {"1.2.3.4 ", 0xFFFFFFFF},  {"1..2", 0xFFFFFFFF},
        {"08.1.1.1", 0xFFFFFFFF},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ntohl(inet_addr(c.text)), c.host_order);
    }
    in_addr a{inet_addr("192.168.0.254")};
    EXPECT_STREQ(inet_ntoa(a), "192.168.0.254");
}

TEST_F(NetTest, ErrorsOfCalls) {
    char buffer[8];
    EXPECT_EQ(recv(12345, buffer, 8, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(12345), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(WSAAsyncSelect(12345, hwnd_, kNetMsg, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
    EXPECT_EQ(socket(1, SOCK_STREAM, 0), INVALID_SOCKET);  // AF_UNIX
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);

    SOCKET s = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(recv(s, buffer, 8, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), 8), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(WSAAsyncSelect(s, 0x7777, kNetMsg, FD_READ), SOCKET_ERROR);  // no such window
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    WSASetLastError(42);
    EXPECT_EQ(WSAGetLastError(), 42);

    char name[256];
    ASSERT_EQ(win::gethostname(name, sizeof name), 0);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_STREQ(name, host);
    EXPECT_EQ(win::gethostname(name, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(NetTest, AcceptFillsTheAddressAndSelectsNothing) {
    WORD port = 0;
    SOCKET l = make_listener(&port);
    sockaddr_in a{};
    int length = sizeof a;
    EXPECT_EQ(accept(l, reinterpret_cast<sockaddr*>(&a), &length), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    ASSERT_EQ(WSAAsyncSelect(l, hwnd_, kNetMsg, FD_ACCEPT | FD_CLOSE | FD_READ), 0);
    int far = keep_peer(peer::connect_loopback(port));
    ASSERT_GE(far, 0);
    pump();
    length = 16;
    SOCKET s = keep(accept(l, reinterpret_cast<sockaddr*>(&a), &length));
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_LT(s, 0xFFFFu);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), peer::local_port(far));
    EXPECT_STREQ(inet_ntoa(a.sin_addr), "127.0.0.1");
    sockaddr_in b{};
    length = sizeof b;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&b), &length), 0);
    EXPECT_EQ(b.sin_port, a.sin_port);

    // Nothing of the listener's selection carries over to the new socket.
    ASSERT_EQ(peer::send_all(far, "data"), 4);
    peer::shutdown_write(far);
    pump();
    EXPECT_EQ(count_all(s), 0);
}

TEST_F(NetTest, AcceptEventOnceUntilAccept) {
    WORD port = 0;
    SOCKET l = make_listener(&port);
    ASSERT_EQ(WSAAsyncSelect(l, hwnd_, kNetMsg, FD_ACCEPT | FD_CLOSE), 0);
    pump();
    EXPECT_EQ(count(l, FD_ACCEPT), 0);
    keep_peer(peer::connect_loopback(port));
    keep_peer(peer::connect_loopback(port));
    pump();
    EXPECT_EQ(count(l, FD_ACCEPT), 1);  // two wait, one message
    keep(accept(l, nullptr, nullptr));
    pump();
    EXPECT_EQ(count(l, FD_ACCEPT), 2);  // accept re-enabled it, one still waits
    keep(accept(l, nullptr, nullptr));
    pump();
    EXPECT_EQ(count(l, FD_ACCEPT), 2);  // none waits: no message
    EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    keep_peer(peer::connect_loopback(port));
    pump();
    EXPECT_EQ(count(l, FD_ACCEPT), 3);
    keep(accept(l, nullptr, nullptr));
    EXPECT_EQ(count(l, FD_CLOSE), 0);
}

TEST_F(NetTest, ReadEventOnceUntilRecv) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    pump();
    EXPECT_EQ(count_all(s), 0);  // nothing to read yet

    ASSERT_EQ(peer::send_all(far, "abc"), 3);
    pump();
    EXPECT_EQ(count(s, FD_READ), 1);
    ASSERT_EQ(peer::send_all(far, "def"), 3);
    pump();
    EXPECT_EQ(count(s, FD_READ), 1);  // not again before recv

    char buffer[16];
    ASSERT_EQ(recv(s, buffer, 2, 0), 2);
    pump();
    EXPECT_EQ(count(s, FD_READ), 2);  // data remains: a new one
    ASSERT_EQ(recv(s, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    pump();
    EXPECT_EQ(count(s, FD_READ), 2);
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    pump();
    EXPECT_EQ(count(s, FD_READ), 2);
    EXPECT_EQ(count(s, FD_CLOSE), 0);
}

TEST_F(NetTest, CloseComesOnceAfterTheDataIsRead) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(peer::send_all(far, "xyz"), 3);
    peer::close_fd(far);
    forget_peer(far);
    pump();
    EXPECT_EQ(count(s, FD_READ), 1);
    EXPECT_EQ(count(s, FD_CLOSE), 0);  // data first

    char buffer[16];
    ASSERT_EQ(recv(s, buffer, sizeof buffer, 0), 3);
    pump();
    ASSERT_EQ(count(s, FD_CLOSE), 1);
    EXPECT_EQ(events().back().error, 0);  // graceful
    EXPECT_EQ(count(s, FD_READ), 1);
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0);
    pump();
    EXPECT_EQ(count(s, FD_CLOSE), 1);  // once in the socket's life
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    pump();
    EXPECT_EQ(count(s, FD_CLOSE), 1);
}

// The peer's data and its close in the orders they can come, with FD_READ
// and FD_CLOSE selected: FD_READ for data (once until recv), FD_CLOSE once,
// after the last byte is read, and never an FD_READ for a close alone.
TEST_F(NetTest, ReadAndCloseFollowTheDataAndTheEnd) {
    struct Case {
        const char* name;
        const char* data;   // sent first ("" for none)
        bool close_with_data;  // the close right after the data, before the first look
        const char* more;   // sent after the first recv ("" for none)
        int reads;          // FD_READ messages in all
    };
    const Case cases[] = {
        {"data, then the close after the recv", "abc", false, "", 1},
        {"data and the close together", "abc", true, "", 1},
        {"the close alone", "", true, "", 0},
        {"data, more data after the recv, then the close", "abc", false, "de", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events().clear();
        SOCKET s;
        int far;
        make_pair(&s, &far);
        ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
        pump();
        const std::string data = c.data;
        if (!data.empty()) {
            ASSERT_EQ(peer::send_all(far, data), static_cast<long>(data.size()));
        }
        if (c.close_with_data) {
            peer::close_fd(far);
            forget_peer(far);
        }
        pump();
        char buffer[16];
        std::string got;
        if (!data.empty()) {
            ASSERT_EQ(count(s, FD_READ), 1);
            EXPECT_EQ(count(s, FD_CLOSE), 0) << "the data comes first";
            int n = recv(s, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            got.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string more = c.more;
        if (!more.empty()) {
            ASSERT_EQ(peer::send_all(far, more), static_cast<long>(more.size()));
            pump();
            ASSERT_EQ(count(s, FD_READ), 2);
            int n = recv(s, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (!c.close_with_data) {
            pump();
            EXPECT_EQ(count(s, FD_CLOSE), 0) << "the peer is still there";
            peer::close_fd(far);
            forget_peer(far);
        }
        pump();
        EXPECT_EQ(got, data + more);
        EXPECT_EQ(count(s, FD_CLOSE), 1);
        EXPECT_EQ(count(s, FD_READ), c.reads);
        EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0);
        pump();
        EXPECT_EQ(count(s, FD_CLOSE), 1) << "once";
        EXPECT_EQ(count(s, FD_READ), c.reads);
        closesocket(s);
        forget(s);
    }
}

// Selections made between two waits cost at most one change of the epoll
// set, made before the next wait; interest that comes and goes in between
// costs nothing. Interest taken away waits for a wait that may block.
TEST_F(NetTest, WatchChangesBetweenWaitsAreMadeOnceBeforeTheWait) {
    constexpr long kNone = -1;  // never selected before
    struct Case {
        const char* name;
        long before;                  // selected and applied first
        std::vector<long> selections; // then, between two waits
        std::uint64_t adds, modifies, removals;
    };
    const Case cases[] = {
        {"off and on again", FD_READ | FD_CLOSE, {0, FD_READ | FD_CLOSE}, 0, 0, 0},
        {"on and off again", kNone, {FD_READ | FD_CLOSE, 0}, 0, 0, 0},
        {"several selections", kNone, {FD_CLOSE, 0, FD_READ | FD_CLOSE, FD_READ}, 1, 0, 0},
        {"other events", FD_READ | FD_CLOSE, {0, FD_OOB | FD_CLOSE}, 0, 1, 0},
        {"off", FD_READ | FD_CLOSE, {0}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET s;
        int far;
        make_pair(&s, &far);
        if (c.before != kNone) {
            ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, c.before), 0);
            blocking_turn();
        }
        CallsSince calls;
        for (long mask : c.selections) ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, mask), 0);
        EXPECT_EQ(calls.adds() + calls.modifies() + calls.removals(), 0u) << "nothing before the wait";
        pump(1);  // polls: they add interest, and take none away
        EXPECT_EQ(calls.adds(), c.adds);
        EXPECT_EQ(calls.modifies(), c.modifies);
        EXPECT_EQ(calls.removals(), 0u);
        blocking_turn();
        EXPECT_EQ(calls.adds(), c.adds);
        EXPECT_EQ(calls.modifies(), c.modifies);
        EXPECT_EQ(calls.removals(), c.removals);
        // What is selected at the end still works.
        events().clear();
        ASSERT_EQ(peer::send_all(far, "x"), 1);
        pump();
        EXPECT_EQ(count(s, FD_READ), (c.selections.back() & FD_READ) != 0 ? 1 : 0);
        closesocket(s);
        forget(s);
        pump();
    }
}

// A watch change that the host refuses when it is made, before the wait:
// the connection is over as a broken one, told once (FD_CLOSE with
// WSAENOBUFS, or without FD_CLOSE one last FD_READ), and it is watched for
// nothing from then on.
TEST_F(NetTest, AWatchChangeRefusedBeforeTheWaitEndsTheConnection) {
    for (long mask : {FD_READ | FD_CLOSE, static_cast<long>(FD_READ)}) {
        SCOPED_TRACE(mask);
        events().clear();
        SOCKET s;
        int far;
        make_pair(&s, &far);
        plat::net::inject_apply_failures(1);
        ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, mask), 0);  // the change waits for the wait
        CallsSince calls;
        pump();
        plat::net::inject_apply_failures(0);
        if ((mask & FD_CLOSE) != 0) {
            ASSERT_EQ(count(s, FD_CLOSE), 1);
            EXPECT_EQ(events().back().error, WSAENOBUFS);
            EXPECT_EQ(count(s, FD_READ), 0);
        } else {
            EXPECT_EQ(count(s, FD_READ), 1);
        }
        ASSERT_EQ(peer::send_all(far, "late"), 4);
        pump();
        blocking_turn();
        EXPECT_EQ(count_all(s), 1) << "once, and nothing after";
        EXPECT_EQ(calls.adds(), 0u);
        closesocket(s);
        forget(s);
    }
}

// A request's life as the server lives it: read, answer, close while the
// peer still reads, the peer's close. The close hands the connection's
// entry in the epoll set to the lingering close: nothing is removed before
// the descriptor is closed, and nothing is added again. Only a descriptor
// held open for a message about it that still waits in the queue leaves the
// set, so that its hang-up cannot wake every wait meanwhile.
TEST_F(NetTest, TheCloseReusesTheWatchAndRemovesNothing) {
    for (bool peer_closes_first : {false, true}) {
        SCOPED_TRACE(peer_closes_first ? "the peer closed first" : "the peer closes after");
        events().clear();
        SOCKET s;
        int far;
        make_pair(&s, &far);
        ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
        CallsSince calls;
        ASSERT_EQ(peer::send_all(far, "request\r\n"), 9);
        ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 1; }));
        char buffer[32];
        ASSERT_EQ(recv(s, buffer, sizeof buffer, 0), 9);
        ASSERT_EQ(send(s, "answer", 6, 0), 6);
        if (peer_closes_first) {
            ASSERT_EQ(peer::shutdown_write(far), 0);
            // The FD_CLOSE is posted and stays queued: the number is held
            // until the queue is seen empty.
            MSG m{};
            for (int i = 0; i < 100 && plat::queue::size() == 0; ++i) PeekMessage(&m, 0, 0x7000, 0x7000, PM_NOREMOVE);
            ASSERT_EQ(plat::queue::size(), 1u);
        }
        ASSERT_EQ(closesocket(s), 0);
        forget(s);
        EXPECT_EQ(win::testing::lingering_socket_count(), 1);
        std::string got;
        long last = -1;
        peer::read_to_end(far, &got, &last);
        EXPECT_EQ(got, "answer");
        EXPECT_EQ(last, 0);
        peer::close_fd(far);
        forget_peer(far);
        wait_for_lingering_closes();
        EXPECT_EQ(win::testing::lingering_socket_count(), 0);
        EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
        EXPECT_EQ(calls.adds(), 1u) << "the socket's one entry";
        EXPECT_EQ(calls.removals(), peer_closes_first ? 1u : 0u) << "the close took it out";
    }
}

// A socket read empty is closed without a look at its input, which no wait
// has reported since: whatever its peer sends or ends meanwhile is still
// read before the descriptor closes, so the peer gets the whole answer and
// an orderly end, never a reset.
TEST_F(NetTest, WhatComesAfterTheLastReadIsReadBeforeTheClose) {
    static const struct {
        const char* what;
        const char* more;  // sent by the peer after the server's read
        bool peer_ends;    // the peer shuts its side after the server's read
    } kCases[] = {
        {"nothing more", "", false},
        {"more bytes", "unasked for", false},
        {"more bytes and the peer's end", "unasked for", true},
        {"the peer's end", "", true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        SOCKET s;
        int far;
        make_pair(&s, &far);
        ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
        ASSERT_EQ(peer::send_all(far, "request\r\n"), 9);
        ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) >= 1; }));
        char buffer[32];
        ASSERT_EQ(recv(s, buffer, sizeof buffer, 0), 9);  // all there was
        std::string more = k.more;
        if (!more.empty()) {
            ASSERT_EQ(peer::send_all(far, more), static_cast<long>(more.size()));
        }
        if (k.peer_ends) {
            ASSERT_EQ(peer::shutdown_write(far), 0);
        }
        ASSERT_EQ(send(s, "answer", 6, 0), 6);
        ASSERT_EQ(closesocket(s), 0);
        forget(s);
        // Until the peer's end has come, the descriptor waits for it.
        if (!k.peer_ends) {
            EXPECT_EQ(win::testing::lingering_socket_count(), 1);
        }
        std::string got;
        long last = -1;
        peer::read_to_end(far, &got, &last);
        EXPECT_EQ(got, "answer");
        EXPECT_EQ(last, 0) << "an orderly end, not a reset";
        peer::close_fd(far);
        forget_peer(far);
        wait_for_lingering_closes();
        EXPECT_EQ(win::testing::lingering_socket_count(), 0);
        EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
        events().clear();
    }
}

// The number of a closed socket is held while a message about it waits in
// the queue, and only then: messages about other sockets do not hold it.
TEST_F(NetTest, OnlyMessagesAboutASocketHoldItsNumber) {
    for (bool own_message : {false, true}) {
        SCOPED_TRACE(own_message ? "its FD_CLOSE waits" : "only a message about another waits");
        SOCKET s;
        int far;
        make_pair(&s, &far);
        ASSERT_TRUE(PostMessage(hwnd_, kOtherMsg, s + 1000, 0));
        ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
        ASSERT_EQ(peer::shutdown_write(far), 0);
        // The FD_CLOSE is posted and kept in the queue (the look takes nothing).
        MSG m{};
        for (int i = 0; i < 100 && plat::queue::size() < 2; ++i) PeekMessage(&m, 0, 0x7000, 0x7000, PM_NOREMOVE);
        ASSERT_EQ(plat::queue::size(), 2u);
        if (!own_message) {
            ASSERT_TRUE(PeekMessage(&m, 0, kNetMsg, kNetMsg, PM_REMOVE));  // taken, not handled
        }
        ASSERT_EQ(closesocket(s), 0);
        forget(s);
        EXPECT_EQ(peer::is_open(static_cast<int>(s)), own_message);
        pump();
        ASSERT_TRUE(pump_until([] { return win::testing::lingering_socket_count() == 0; }));
        EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
        peer::close_fd(far);
        forget_peer(far);
    }
}

// The number of a closed socket, given to the next accepted one: the new
// socket hears nothing of the old one's data and close, and its own events
// come as for any socket.
TEST_F(NetTest, AReusedNumberGetsNoneOfTheOldSocketsEvents) {
    WORD port = 0;
    SOCKET l = make_listener(&port);
    int old_far = keep_peer(peer::connect_loopback(port));
    ASSERT_GE(old_far, 0);
    SOCKET old = keep(accept(l, nullptr, nullptr));
    ASSERT_NE(old, INVALID_SOCKET);
    ASSERT_EQ(WSAAsyncSelect(old, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(peer::send_all(old_far, "unread"), 6);
    ASSERT_TRUE(pump_until([&] { return count(old, FD_READ) == 1; }));
    peer::close_fd(old_far);
    forget_peer(old_far);
    int new_far = keep_peer(peer::connect_loopback(port));  // waits to be accepted
    ASSERT_GE(new_far, 0);
    // Every free number below the old one is taken, so that the accept gets it.
    std::vector<int> fillers;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        if (fd > static_cast<int>(old)) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    CallsSince calls;
    ASSERT_EQ(closesocket(old), 0);
    forget(old);
    pump();  // the queue is empty: the old descriptor is closed at once or soon
    ASSERT_TRUE(pump_until([] {
        blocking_turn();
        return win::testing::lingering_socket_count() == 0;
    }));
    EXPECT_EQ(calls.removals(), 0u) << "the close took it out of the set";
    events().clear();
    SOCKET fresh = keep(accept(l, nullptr, nullptr));
    for (int fd : fillers) close(fd);
    ASSERT_EQ(fresh, old) << "the old number";
    ASSERT_EQ(WSAAsyncSelect(fresh, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    pump();
    blocking_turn();
    pump();
    EXPECT_EQ(count_all(fresh), 0) << "the old socket's data and close are not the new one's";
    ASSERT_EQ(peer::send_all(new_far, "new"), 3);
    ASSERT_TRUE(pump_until([&] { return count(fresh, FD_READ) == 1; }));
    char buffer[16];
    ASSERT_EQ(recv(fresh, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "new");
    peer::close_fd(new_far);
    forget_peer(new_far);
    ASSERT_TRUE(pump_until([&] { return count(fresh, FD_CLOSE) == 1; }));
    EXPECT_EQ(count(fresh, FD_READ), 1);
}

TEST_F(NetTest, CloseAloneNeverPostsRead) {
    SOCKET quiet, busy;
    int quiet_far, busy_far;
    make_pair(&quiet, &quiet_far);
    make_pair(&busy, &busy_far);
    ASSERT_EQ(WSAAsyncSelect(quiet, hwnd_, kNetMsg, FD_CLOSE), 0);
    ASSERT_EQ(WSAAsyncSelect(busy, hwnd_, kNetMsg, FD_CLOSE), 0);

    ASSERT_EQ(peer::send_all(busy_far, "unread"), 6);
    pump();
    EXPECT_EQ(count_all(busy), 0);  // data, but FD_READ is not selected

    peer::close_fd(quiet_far);
    forget_peer(quiet_far);
    peer::close_fd(busy_far);
    forget_peer(busy_far);
    pump();
    EXPECT_EQ(count(quiet, FD_CLOSE), 1);
    EXPECT_EQ(count_all(quiet), 1);
    // The peer's close waits behind its unread bytes, as with FD_READ.
    EXPECT_EQ(count_all(busy), 0);
    char buffer[16];
    ASSERT_EQ(recv(busy, buffer, sizeof buffer, 0), 6);
    pump();
    EXPECT_EQ(count(busy, FD_CLOSE), 1);
    EXPECT_EQ(count(busy, FD_READ), 0);
}

TEST_F(NetTest, ResetClosesWithTheError) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    peer::close_with_reset(far);
    forget_peer(far);
    pump();
    ASSERT_EQ(count(s, FD_CLOSE), 1);
    EXPECT_EQ(events().back().error, WSAECONNRESET);
    char buffer[4];
    EXPECT_EQ(send(s, buffer, 4, 0), SOCKET_ERROR);  // no SIGPIPE, an error
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(NetTest, WriteAtSelectionThenOnlyAfterABlockedSend) {
    SOCKET s;
    int far;
    make_pair(&s, &far, 4096);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_WRITE | FD_CLOSE), 0);
    pump();
    EXPECT_EQ(count(s, FD_WRITE), 1);
    ASSERT_EQ(send(s, "hello", 5, 0), 5);
    pump();
    EXPECT_EQ(count(s, FD_WRITE), 1);  // a send that went through re-enables nothing

    std::string chunk(16384, 'w');
    long sent = 5;
    int result = 0;
    int pieces = 0;
    CallsSince calls;
    for (int i = 0; i < 10000; ++i) {
        result = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (result == SOCKET_ERROR) break;
        sent += result;
        ++pieces;
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    pump();
    EXPECT_EQ(count(s, FD_WRITE), 1);  // still full
    EXPECT_GT(pieces, 1);
    EXPECT_LE(calls.adds() + calls.modifies() + calls.removals(), 1u) << "the blocked send re-arms, no piece does";

    // The peer reads; once the socket takes data again, one FD_WRITE.
    char buffer[65536];
    long got = 0;
    ASSERT_TRUE(pump_until([&] {
        long n;
        while ((n = peer::read_now(far, buffer, sizeof buffer)) > 0) got += n;
        return count(s, FD_WRITE) == 2;
    }));
    for (int i = 0; i < 100000 && got < sent; ++i) {
        long n = peer::read_now(far, buffer, sizeof buffer);
        if (n > 0) got += n;
        if (n <= 0) pump(1);
    }
    pump();
    EXPECT_EQ(count(s, FD_WRITE), 2);
    EXPECT_EQ(got, sent);
}

TEST_F(NetTest, UrgentDataOnceUntilRecvOob) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_OOB), 0);
    ASSERT_EQ(peer::send_urgent(far, '!'), 1);
    pump();
    EXPECT_EQ(count(s, FD_OOB), 1);
    char c = 0;
    ASSERT_EQ(recv(s, &c, 1, kMsgOob), 1);
    EXPECT_EQ(c, '!');
    pump();
    EXPECT_EQ(count(s, FD_OOB), 1);
    ASSERT_EQ(peer::send_urgent(far, '?'), 1);
    pump();
    EXPECT_EQ(count(s, FD_OOB), 2);
}

TEST_F(NetTest, NewSelectionReplacesTheOld) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ), 0);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kOtherMsg, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(peer::send_all(far, "1"), 1);
    pump();
    EXPECT_EQ(count(s, FD_READ, kNetMsg), 0);
    EXPECT_EQ(count(s, FD_READ, kOtherMsg), 1);

    // A new selection arms its events afresh: the unread byte is news again.
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    pump();
    EXPECT_EQ(count(s, FD_READ, kNetMsg), 1);
    EXPECT_EQ(count(s, FD_READ, kOtherMsg), 1);
}

TEST_F(NetTest, MaskZeroStopsAllDelivery) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, 0), 0);
    ASSERT_EQ(peer::send_all(far, "late"), 4);
    peer::close_fd(far);
    forget_peer(far);
    pump();
    EXPECT_EQ(count_all(s), 0);
    char buffer[8];
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 4);  // the data is still there
    pump();
    EXPECT_EQ(count_all(s), 0);
}

TEST_F(NetTest, DestroyedWindowEndsTheSelection) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    HWND other = CreateWindow(sink::kClass, "other", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_NE(other, 0);
    ASSERT_EQ(WSAAsyncSelect(s, other, kNetMsg, FD_READ | FD_CLOSE), 0);
    DestroyWindow(other);
    ASSERT_EQ(peer::send_all(far, "x"), 1);
    pump();
    EXPECT_EQ(count_all(s), 0);
    // The socket itself is fine and can be selected again.
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ), 0);
    pump();
    EXPECT_EQ(count(s, FD_READ), 1);
}

TEST_F(NetTest, ConnectCompletesWithConnectAndWrite) {
    WORD port = 0;
    SOCKET l = make_listener(&port);
    SOCKET c = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(WSAAsyncSelect(c, hwnd_, kNetMsg, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE), 0);
    sockaddr_in a = loopback(port);
    int r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r != 0) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    ASSERT_TRUE(pump_until([&] { return count(c, FD_WRITE) == 1; }));
    EXPECT_EQ(count(c, FD_CONNECT), r == 0 ? 0 : 1);
    SOCKET s = keep(accept(l, nullptr, nullptr));
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(send(s, "hi", 2, 0), 2);
    pump();
    EXPECT_EQ(count(c, FD_READ), 1);

    SOCKET refused = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(WSAAsyncSelect(refused, hwnd_, kNetMsg, FD_CONNECT | FD_WRITE), 0);
    sockaddr_in nobody = loopback(peer::unused_port());
    if (connect(refused, reinterpret_cast<sockaddr*>(&nobody), sizeof nobody) == SOCKET_ERROR &&
        WSAGetLastError() == WSAEWOULDBLOCK) {
        ASSERT_TRUE(pump_until([&] { return count(refused, FD_CONNECT) == 1; }));
        EXPECT_EQ(events().back().error, WSAECONNREFUSED);
        EXPECT_EQ(count(refused, FD_WRITE), 0);
    } else {
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
}

TEST_F(NetTest, SecondListenerOnAPortIsRefused) {
    WORD port = 0;
    make_listener(&port);
    SOCKET second = keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(port);
    int result = bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (result == 0) result = listen(second, 3);
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(NetTest, RestartedListenerBindsItsPortAtOnce) {
    WORD port = 0;
    SOCKET l = make_listener(&port);
    // A connection that this side closes first leaves the port in TIME_WAIT.
    int far = keep_peer(peer::connect_loopback(port));
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(send(s, "bye", 3, 0), 3);
    closesocket(s);
    std::string got;
    long last = -1;
    peer::read_to_end(far, &got, &last);
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(last, 0);
    peer::close_fd(far);
    forget_peer(far);
    ASSERT_TRUE(pump_until([] { return win::testing::lingering_socket_count() == 0; }));
    closesocket(l);
    forget(l);

    SOCKET again = keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(port);
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
    EXPECT_EQ(listen(again, 3), 0);
}

TEST_F(NetTest, CloseDeliversEverythingDespiteUnreadBytes) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    // The peer sends bytes that nobody on this side will read.
    ASSERT_EQ(peer::send_all(far, std::string(3000, 'q')), 3000);
    pump();
    const int events_before_close = count_all(s);

    const long total = 3 * 1024 * 1024;
    std::string chunk(65536, 'a');
    std::string got;
    long sent = 0;
    char buffer[65536];
    for (int i = 0; i < 100000 && sent < total; ++i) {
        int want = static_cast<int>(std::min<long>(total - sent, static_cast<long>(chunk.size())));
        int n = send(s, chunk.data(), want, 0);
        if (n > 0) {
            sent += n;
            continue;
        }
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        long r = peer::read_now(far, buffer, sizeof buffer);
        if (r > 0) got.append(buffer, static_cast<std::size_t>(r));
    }
    ASSERT_EQ(sent, total);
    ASSERT_EQ(closesocket(s), 0);
    forget(s);
    EXPECT_EQ(win::testing::lingering_socket_count(), 1);
    EXPECT_TRUE(peer::is_open(static_cast<int>(s)));  // the number stays taken

    // More bytes from the peer while this side lingers are no reason for a reset.
    ASSERT_EQ(peer::send_all(far, "more"), 4);
    pump();
    long last = -1;
    peer::read_to_end(far, &got, &last);
    EXPECT_EQ(static_cast<long>(got.size()), total);
    EXPECT_EQ(last, 0);  // a FIN, not a reset
    EXPECT_EQ(got.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(count_all(s), events_before_close);  // nothing about a closed socket

    peer::close_fd(far);
    forget_peer(far);
    ASSERT_TRUE(pump_until([] { return win::testing::lingering_socket_count() == 0; }));
    EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
}

TEST_F(NetTest, APartialSendHoldsNothingBackFromTheNextSendOrTheClose) {
    // Marked partial, a short piece may wait in the host for the next send;
    // the next send, and the close without another, bring every byte, in
    // order, and the calls report what they took as without the mark.
    for (bool then_send : {true, false}) {
        SCOPED_TRACE(then_send ? "then a send" : "then the close");
        SOCKET s;
        int far;
        make_pair(&s, &far);
        ASSERT_EQ(send(s, "answer\r\n", 8, MSG_PARTIAL), 8);
        if (then_send) {
            ASSERT_EQ(send(s, "\r\n.\r\n", 5, 0), 5);
        }
        ASSERT_EQ(closesocket(s), 0);
        forget(s);
        std::string got;
        long last = -1;
        peer::read_to_end(far, &got, &last);
        EXPECT_EQ(got, then_send ? "answer\r\n\r\n.\r\n" : "answer\r\n");
        EXPECT_EQ(last, 0);
        peer::close_fd(far);
        forget_peer(far);
        ASSERT_TRUE(pump_until([] { return win::testing::lingering_socket_count() == 0; }));
    }
    // Any other flag of the host's is still refused.
    SOCKET s;
    int far;
    make_pair(&s, &far);
    EXPECT_EQ(send(s, "x", 1, MSG_PARTIAL | 0x40), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
}

TEST_F(NetTest, LingerEndsAfterItsTime) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(closesocket(s), 0);
    forget(s);
    EXPECT_EQ(win::testing::lingering_socket_count(), 1);
    win::testing::advance_clock(9000);
    EXPECT_EQ(win::testing::lingering_socket_count(), 1);
    win::testing::advance_clock(1000);
    EXPECT_EQ(win::testing::lingering_socket_count(), 0);
    EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
    long last = -1;
    peer::read_to_end(far, nullptr, &last);
    EXPECT_EQ(last, 0);  // the FIN had gone out at closesocket
}

TEST_F(NetTest, NumberHeldWhileItsMessagesMayWait) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
    peer::close_fd(far);
    forget_peer(far);
    // Let the FD_CLOSE be posted, but keep it in the queue.
    MSG m{};
    for (int i = 0; i < 100 && plat::queue::size() == 0; ++i)
        PeekMessage(&m, 0, 0x7000, 0x7000, PM_NOREMOVE);  // runs the wait, takes nothing
    ASSERT_EQ(plat::queue::size(), 1u);
    ASSERT_EQ(closesocket(s), 0);
    forget(s);
    // The peer is done, but a message about the number is still queued.
    EXPECT_EQ(win::testing::lingering_socket_count(), 1);
    EXPECT_TRUE(peer::is_open(static_cast<int>(s)));
    SOCKET fresh = keep(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_NE(fresh, s);
    pump();  // the stale FD_CLOSE arrives; the program knows the socket no more
    EXPECT_EQ(count(s, FD_CLOSE), 1);
    ASSERT_TRUE(pump_until([] { return win::testing::lingering_socket_count() == 0; }));
    EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
}

TEST_F(NetTest, CleanupClosesEverySocket) {
    SOCKET s;
    int far;
    make_pair(&s, &far);
    WORD port = 0;
    SOCKET l = make_listener(&port);
    ASSERT_EQ(peer::send_all(far, "unread"), 6);
    SOCKET lingering;
    int lingering_far;
    make_pair(&lingering, &lingering_far);
    closesocket(lingering);
    forget(lingering);
    ASSERT_EQ(win::testing::lingering_socket_count(), 1);

    ASSERT_EQ(WSACleanup(), 0);
    started_ = false;
    sockets_.clear();
    EXPECT_FALSE(peer::is_open(static_cast<int>(s)));
    EXPECT_FALSE(peer::is_open(static_cast<int>(l)));
    EXPECT_FALSE(peer::is_open(static_cast<int>(lingering)));
    EXPECT_EQ(win::testing::lingering_socket_count(), 0);
    long last = -1;
    peer::read_to_end(far, nullptr, &last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(peer::connect_loopback(port), -ECONNREFUSED);
    char buffer[4];
    EXPECT_EQ(recv(s, buffer, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(NetTest, SendAfterShutdownIsAnError) {
    // The sending side shut alone (1) or with the receiving side (2).
    for (int how : {1, 2}) {
        SCOPED_TRACE(how);
        SOCKET s;
        int far;
        make_pair(&s, &far);
        ASSERT_EQ(shutdown(s, how), 0);
        EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
        long last = -1;
        peer::read_to_end(far, nullptr, &last);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(shutdown(s, 3), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    }
}

TEST_F(NetTest, ManyIdleConnectionsEachGetTheirOwnEvents) {
    constexpr int kConnections = 400;
    WORD port = 0;
    SOCKET l = make_listener(&port);
    std::vector<SOCKET> accepted;
    std::vector<int> fars;
    for (int i = 0; i < kConnections; ++i) {
        int far = keep_peer(peer::connect_loopback(port));
        ASSERT_GE(far, 0);
        fars.push_back(far);
        SOCKET s = keep(accept(l, nullptr, nullptr));
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kNetMsg, FD_READ | FD_CLOSE), 0);
        accepted.push_back(s);
    }
    pump();
    EXPECT_TRUE(events().empty());  // idle: not a single message
    for (int i = 0; i < kConnections; i += 7) ASSERT_EQ(peer::send_all(fars[i], "r"), 1);
    pump();
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(count(accepted[i], FD_READ), i % 7 == 0 ? 1 : 0);
    }
}

TEST_F(NetTest, NoDescriptorLeftIsEmfile) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);

    // No descriptor left: WSAEMFILE.
    int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    int probe = dup(base);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    int error = WSAGetLastError();
    setrlimit(RLIMIT_NOFILE, &saved);
    close(base);
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(error, WSAEMFILE);
}

TEST_F(NetTest, DescriptorBeyondSixteenBitsIsRefused) {
    // Every lower descriptor must be in use, so this needs a limit above 65536.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 0x10000 + 64) {
        close(base);
        GTEST_SKIP() << "the descriptor limit (" << saved.rlim_max << ") is below 65600";
    }
    rlimit wide = saved;
    wide.rlim_cur = 0x10000 + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = dup(base);
        if (fd < 0) break;
        if (fd >= 0xFFFF) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    SOCKET high = socket(AF_INET, SOCK_STREAM, 0);
    int error = WSAGetLastError();
    int after = dup(base);
    for (int fd : fillers) close(fd);
    if (after >= 0) close(after);
    close(base);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(high, INVALID_SOCKET);
    EXPECT_EQ(error, WSAEMFILE);
    EXPECT_EQ(after, 0xFFFF);  // the refused descriptor was closed again
}

namespace {

// An IPv6 address with a port, in the long record.
sockaddr_in6 address6(const char* text, WORD port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, a.sin6_addr.s6_addr), 1) << text;
    return a;
}

// The text of an address record of either family.
std::string text_of(const void* record) {
    short family;
    std::memcpy(&family, record, sizeof family);
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET6) {
        sockaddr_in6 a;
        std::memcpy(&a, record, sizeof a);
        return inet_ntop(AF_INET6, a.sin6_addr.s6_addr, text, sizeof text) != nullptr ? text : "?";
    }
    sockaddr_in a;
    std::memcpy(&a, record, sizeof a);
    return inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr ? text : "?";
}

}  // namespace

TEST(WinsockAddress, NtopAndPtonOfBothFamilies) {
    static const struct {
        int family;
        const char* text;
        bool valid;
        const char* shown;
    } kCases[] = {
        {AF_INET, "127.0.0.1", true, "127.0.0.1"},
        {AF_INET, "1.2.3", false, ""},
        {AF_INET, "::1", false, ""},
        {AF_INET6, "::1", true, "::1"},
        {AF_INET6, "::", true, "::"},
        {AF_INET6, "2001:DB8:0:0:0:0:0:5", true, "2001:db8::5"},
        {AF_INET6, "::ffff:127.0.0.1", true, "::ffff:127.0.0.1"},
        {AF_INET6, "127.0.0.1", false, ""},
        {AF_INET6, "1::2::3", false, ""},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        unsigned char bytes[16] = {};
        ASSERT_EQ(inet_pton(k.family, k.text, bytes), k.valid ? 1 : 0);
        if (!k.valid) continue;
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(k.family, bytes, text, sizeof text), nullptr);
        EXPECT_STREQ(text, k.shown);
    }
    unsigned char bytes[16] = {};
    char text[2];
    EXPECT_EQ(inet_pton(1, "x", bytes), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(inet_ntop(AF_INET6, bytes, text, sizeof text), nullptr);  // "::" needs 3 and its NUL
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(NetTest, Ipv6PeersComeInTheLongRecord) {
    SOCKET l = keep(socket(AF_INET6, SOCK_STREAM, 0));
    ASSERT_NE(l, INVALID_SOCKET);
    sockaddr_in6 a = address6("::1", 0);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), 16), SOCKET_ERROR);  // the short record is too short
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 3), 0);
    sockaddr_in6 local{};
    int length = 16;
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&local), &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    length = sizeof local;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(local.sin6_family, AF_INET6);
    EXPECT_EQ(text_of(&local), "::1");
    WORD port = ntohs(local.sin6_port);
    ASSERT_NE(port, 0);

    ASSERT_EQ(WSAAsyncSelect(l, hwnd_, kNetMsg, FD_ACCEPT), 0);
    int far = keep_peer(peer::connect_loopback6(port));
    ASSERT_GE(far, 0);
    pump();
    EXPECT_EQ(count(l, FD_ACCEPT), 1);
    sockaddr_storage peer_address{};
    length = 16;  // an IPv4 record cannot hold the peer: the connection waits on
    EXPECT_EQ(accept(l, reinterpret_cast<sockaddr*>(&peer_address), &length), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    length = sizeof peer_address;
    SOCKET s = keep(accept(l, reinterpret_cast<sockaddr*>(&peer_address), &length));
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(peer_address.ss_family, AF_INET6);
    EXPECT_EQ(text_of(&peer_address), "::1");
    sockaddr_in6 by_name{};
    length = sizeof by_name;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&by_name), &length), 0);
    EXPECT_EQ(ntohs(by_name.sin6_port), peer::local_port(far));

    ASSERT_EQ(peer::send_all(far, "ping"), 4);
    char buffer[8] = {};
    for (int i = 0; i < 200 && recv(s, buffer, sizeof buffer, 0) < 0; ++i) pump();
    EXPECT_STREQ(buffer, "ping");
}

TEST_F(NetTest, V6OnlyIsOnUntilTurnedOff) {
    // On by default: an IPv4 client finds nothing on the IPv6 port.
    SOCKET only = keep(socket(AF_INET6, SOCK_STREAM, 0));
    ASSERT_NE(only, INVALID_SOCKET);
    int value = -1;
    int length = sizeof value;
    ASSERT_EQ(getsockopt(only, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, 1);
    sockaddr_in6 any = address6("::", 0);
    ASSERT_EQ(bind(only, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(only, 3), 0);
    sockaddr_in6 local{};
    length = sizeof local;
    ASSERT_EQ(getsockname(only, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_LT(peer::connect_loopback(ntohs(local.sin6_port)), 0);

    // Off: IPv4 clients come v4-mapped.
    SOCKET both = keep(socket(AF_INET6, SOCK_STREAM, 0));
    int off = 0;
    ASSERT_EQ(setsockopt(both, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off), 0);
    length = sizeof value;
    ASSERT_EQ(getsockopt(both, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(bind(both, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(both, 3), 0);
    length = sizeof local;
    ASSERT_EQ(getsockname(both, reinterpret_cast<sockaddr*>(&local), &length), 0);
    int far = keep_peer(peer::connect_loopback(ntohs(local.sin6_port)));
    ASSERT_GE(far, 0);
    sockaddr_storage peer_address{};
    SOCKET s = INVALID_SOCKET;
    for (int i = 0; i < 200 && s == INVALID_SOCKET; ++i) {
        length = sizeof peer_address;
        s = accept(both, reinterpret_cast<sockaddr*>(&peer_address), &length);
        if (s == INVALID_SOCKET) pump();
    }
    ASSERT_NE(keep(s), INVALID_SOCKET);
    EXPECT_EQ(peer_address.ss_family, AF_INET6);
    EXPECT_EQ(text_of(&peer_address), "::ffff:127.0.0.1");

    // The option belongs to IPv6 sockets alone, and to its level.
    SOCKET v4 = keep(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(setsockopt(v4, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    EXPECT_EQ(setsockopt(both, 0xFFFF, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(setsockopt(both, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), 2),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(NetTest, AHostWithoutIpv6RefusesIpv6Sockets) {
    win::testing::refuse_ipv6(true);
    EXPECT_EQ(socket(AF_INET6, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    win::testing::refuse_ipv6(false);
    EXPECT_NE(keep(socket(AF_INET6, SOCK_STREAM, 0)), INVALID_SOCKET);
}

namespace {

// Child mode "inherited-listeners <port>": this process was started with
// descriptor 3 a pipe, 4 a listening TCP socket on the port and 5 a
// connected TCP socket, as a service manager passes them; it takes
// them over and checks what it gets. 0 when all is as it should be, else
// 1 with the reason on standard error.
int take_over_inherited(int argc, char** argv) {
    auto fail = [](const char* why) {
        std::fprintf(stderr, "inherited listeners: %s\n", why);
        return 1;
    };
    if (argc != 1) return fail("usage: <port>");
    WORD port = static_cast<WORD>(std::atoi(argv[0]));
    WSADATA data{};
    if (WSAStartup(0x0101, &data) != 0) return fail("WSAStartup failed");
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "3", 1);
    setenv("LISTEN_FDNAMES", "pipe:vardeln:other", 1);
    SOCKET got[4];
    int n = GetInheritedSockets(got, 4);
    if (getenv("LISTEN_PID") != nullptr || getenv("LISTEN_FDS") != nullptr || getenv("LISTEN_FDNAMES") != nullptr) {
        return fail("the variables stay");
    }
    if (n != 1 || got[0] != 4) return fail("not exactly the listener (descriptor 4) was taken");
    if (GetInheritedSockets(got, 4) != 0) return fail("taken a second time");
    for (int fd : {3, 4, 5}) {
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return fail("an inherited descriptor would pass on to children");
    }

    // It is a listening socket of the layer now, non-blocking.
    SOCKET s = got[0];
    sockaddr_in a{};
    int length = sizeof a;
    if (accept(s, reinterpret_cast<sockaddr*>(&a), &length) != INVALID_SOCKET || WSAGetLastError() != WSAEWOULDBLOCK) {
        return fail("accept does not say it would block");
    }
    HWND hwnd = sink::open({kNetMsg});
    if (hwnd == 0 || WSAAsyncSelect(s, hwnd, kNetMsg, FD_ACCEPT) != 0) return fail("cannot select FD_ACCEPT");
    int far = peer::connect_loopback(port);
    if (far < 0) return fail("cannot connect to the listener");
    pump();
    if (sink::count(s, FD_ACCEPT, kNetMsg) != 1) return fail("not one FD_ACCEPT");
    length = sizeof a;
    SOCKET accepted = accept(s, reinterpret_cast<sockaddr*>(&a), &length);
    if (accepted == INVALID_SOCKET) return fail("the connection cannot be accepted");
    closesocket(accepted);
    peer::close_fd(far);
    closesocket(s);
    DestroyWindow(hwnd);
    WSACleanup();
    return 0;
}

[[maybe_unused]] const bool kInheritedMode = test_support::child_mode("inherited-listeners", take_over_inherited);

// Starts this test program in a child mode with the descriptors given
// placed at 3, 4, 5, ...; what it inherits beyond them stays beyond. Its
// exit status, or -1.
int run_with_descriptors(const char* mode, const std::vector<int>& fds, const std::string& argument) {
    char self[PATH_MAX];
    if (realpath("/proc/self/exe", self) == nullptr) return -1;
    // Copies far above 3 first, so that placing one never overwrites another.
    std::vector<int> copies;
    for (int fd : fds) copies.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 64));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        posix_spawn_file_actions_adddup2(&actions, copies[i], 3 + static_cast<int>(i));
    }
    std::string option = std::string(test_support::kChildOption) + mode;
    char* args[] = {self, option.data(), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = -1;
    bool copied = std::find(copies.begin(), copies.end(), -1) == copies.end();
    int spawned = copied ? posix_spawn(&pid, self, &actions, nullptr, args, environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : copies) {
        if (fd >= 0) close(fd);
    }
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(NetTest, InheritedListenersAreTakenOver) {
    // Not for this process: nothing is taken, and the variables go.
    setenv("LISTEN_PID", "1", 1);
    setenv("LISTEN_FDS", "1", 1);
    SOCKET got[4];
    EXPECT_EQ(GetInheritedSockets(got, 4), 0);
    EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);

    // A host listener among the descriptors from 3 on, as a service manager
    // passes them, beside a pipe and a connected socket: a
    // process of its own takes them over, whatever this one inherited.
    WORD port = 0;
    int listener = keep_peer(peer::listen_loopback(&port));
    ASSERT_GE(listener, 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    keep_peer(pipe_ends[0]);
    keep_peer(pipe_ends[1]);
    WORD other_port = 0;
    ASSERT_GE(keep_peer(peer::listen_loopback(&other_port)), 0);
    int quiet = keep_peer(peer::connect_loopback(other_port));
    ASSERT_GE(quiet, 0);
    EXPECT_EQ(run_with_descriptors("inherited-listeners", {pipe_ends[0], listener, quiet}, std::to_string(port)), 0);
}
