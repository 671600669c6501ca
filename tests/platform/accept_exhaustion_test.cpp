// Accept when the process has no descriptor left: FD_ACCEPT must not come
// back at once and for ever (the waiting connection keeps the listener
// ready, so the program would spin on accepts that fail), and must come
// back as soon as the layer has freed a descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "core/core_internal.h"
#include "core/loop.h"
#include "win/testing.h"
#include "win/user.h"
#include "win/winsock.h"
#include "socket_sink.h"
#include "winsock_peer.h"

namespace {

using namespace win;

constexpr UINT kNetMessage = WM_USER + 7;

using sink::pump;

class AcceptExhaustion : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(0x0101, &data), 0);
        hwnd_ = sink::open({kNetMessage});
        ASSERT_NE(hwnd_, 0);
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    }

    void TearDown() override {
        setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : peers_) peer::close_fd(fd);
        for (SOCKET s : sockets_) closesocket(s);
        pump();
        DestroyWindow(hwnd_);
        EXPECT_EQ(WSACleanup(), 0);
        EXPECT_EQ(win::testing::lingering_socket_count(), 0);
    }

    // A listener on loopback that posts FD_ACCEPT to the sink.
    SOCKET listener(WORD* port) {
        SOCKET s = sink::loopback_listener(port);
        sockets_.push_back(s);
        EXPECT_EQ(WSAAsyncSelect(s, hwnd_, kNetMessage, FD_ACCEPT), 0);
        return s;
    }

    // Lowers the descriptor limit so that no new descriptor can be made.
    // The sanitizers' type check opens a pipe the first time it meets a
    // type, so the loop timer that a failed accept sets is made once before.
    void use_up_descriptors() {
        plat::loop::cancel(plat::loop::after(0, [] {}));
        int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        close(probe);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(probe);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }

    HWND hwnd_ = 0;
    rlimit saved_{};
    std::vector<SOCKET> sockets_;
    std::vector<int> peers_;
};

TEST_F(AcceptExhaustion, FailedAcceptWaitsForAFreedDescriptor) {
    WORD port = 0;
    SOCKET l = listener(&port);
    // A spare socket of the layer, whose close will free a descriptor.
    SOCKET spare = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(spare, INVALID_SOCKET);
    peers_.push_back(peer::connect_loopback(port));
    ASSERT_GE(peers_.back(), 0);
    pump();
    ASSERT_EQ(sink::count(l, FD_ACCEPT), 1);

    use_up_descriptors();
    sockaddr_in a{};
    int length = sizeof a;
    EXPECT_EQ(accept(l, reinterpret_cast<sockaddr*>(&a), &length), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEMFILE);

    // The connection still waits, but no FD_ACCEPT comes while nothing was
    // freed (the retry a moment later is on a clock far slower than this).
    sink::events().clear();
    pump();
    EXPECT_EQ(sink::count(l, FD_ACCEPT), 0) << "FD_ACCEPT came back at once after a failed accept";

    // The layer frees a descriptor: FD_ACCEPT comes again, and with the
    // limit back the connection is taken.
    setrlimit(RLIMIT_NOFILE, &saved_);
    EXPECT_EQ(closesocket(spare), 0);
    pump();
    ASSERT_EQ(sink::count(l, FD_ACCEPT), 1);
    SOCKET taken = accept(l, reinterpret_cast<sockaddr*>(&a), &length);
    EXPECT_NE(taken, INVALID_SOCKET);
    if (taken != INVALID_SOCKET) sockets_.push_back(taken);
}

TEST_F(AcceptExhaustion, AnAcceptEventTheFullQueueRefusedComesOnceThereIsRoom) {
    // FD_ACCEPT comes again only after an accept: one that the queue could
    // not take would leave this connection, and every later one, unaccepted
    // for good.
    WORD port = 0;
    SOCKET l = listener(&port);
    constexpr UINT kFiller = WM_USER + 99;  // a message the window does not record
    constexpr std::size_t kBound = 4u << 20;
    std::size_t posted = 0;
    while (posted < kBound && PostMessage(hwnd_, kFiller, 0, 0)) ++posted;
    ASSERT_LT(posted, kBound) << "the queue never filled";

    peers_.push_back(peer::connect_loopback(port));
    ASSERT_GE(peers_.back(), 0);
    for (int i = 0; i < 5; ++i) plat::loop::run_once(0);  // the event finds the queue full

    // Once the queue has room (and the retry's moment has come), the
    // connection is announced and taken.
    pump();
    win::testing::advance_clock(1000);
    pump();
    ASSERT_EQ(sink::count(l, FD_ACCEPT), 1);
    sockaddr_in a{};
    int length = sizeof a;
    SOCKET taken = accept(l, reinterpret_cast<sockaddr*>(&a), &length);
    EXPECT_NE(taken, INVALID_SOCKET);
    if (taken != INVALID_SOCKET) sockets_.push_back(taken);
}

TEST_F(AcceptExhaustion, OtherAcceptFailuresStillReEnableAtOnce) {
    // Only the want of descriptors or memory holds FD_ACCEPT back: with no
    // connection waiting the accept fails with WSAEWOULDBLOCK and the next
    // connection is announced as ever.
    WORD port = 0;
    SOCKET l = listener(&port);
    sockaddr_in a{};
    int length = sizeof a;
    EXPECT_EQ(accept(l, reinterpret_cast<sockaddr*>(&a), &length), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    peers_.push_back(peer::connect_loopback(port));
    pump();
    EXPECT_EQ(sink::count(l, FD_ACCEPT), 1);
}

}  // namespace
