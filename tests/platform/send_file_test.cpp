// SendFile on loopback: a file's bytes from an offset, byte for byte, the
// descriptor's own position left alone; the end of the file; the errors of
// its arguments and of a file that cannot be read; a send that would block
// re-enables FD_WRITE once, as send does; a broken or shut connection is an
// error and never SIGPIPE, also where the program has SIGPIPE at its
// default; on a TLS connection the bytes go through TLS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "socket_sink.h"
#include "tls_peer.h"
#include "winsock_peer.h"
#include "win/tls.h"
#include "win/user.h"
#include "win/winsock.h"

using namespace win;

namespace {

constexpr UINT kFileMsg = WM_USER + 60;

using sink::count;

// The pump as the TLS client's waits take it.
void pump() { sink::pump(); }

// Bytes that show where each one stands: a piece out of place, doubled or
// missing, makes the comparison fail.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// SIGPIPE at its default for one test (a program that did not ignore it),
// and back as it was after.
class DefaultSigpipe {
public:
    DefaultSigpipe() {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGPIPE, &dfl, &old_);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }
    DefaultSigpipe(const DefaultSigpipe&) = delete;
    DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

private:
    struct sigaction old_ {};
};

class SendFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(0x0101, &data), 0);
        hwnd_ = sink::open({kFileMsg});
        ASSERT_NE(hwnd_, 0);
        listener_ = sink::loopback_listener(&port_);
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        if (client_ != nullptr) tls_peer::destroy(client_);
        if (far_ >= 0) peer::close_fd(far_);
        if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
        for (int fd : files_) close(fd);
        closesocket(listener_);
        pump();
        DestroyWindow(hwnd_);
        EXPECT_EQ(WSACleanup(), 0);
    }

    // Writes a file of the scratch directory and opens it with `flags`.
    int file_of(const std::string& bytes, int flags = O_RDONLY) {
        const std::string path = scratch_.path() + "/f" + std::to_string(files_.size());
        test_support::write_file(path, bytes);
        int fd = open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) files_.push_back(fd);
        return fd;
    }

    // Accepts a host client's connection (plain) and selects events for it.
    void accept_one(long wanted, int receive_buffer = 0) {
        far_ = peer::connect_loopback(port_, receive_buffer);
        ASSERT_GE(far_, 0);
        accepted_ = accept(listener_, nullptr, nullptr);
        ASSERT_NE(accepted_, INVALID_SOCKET);
        ASSERT_EQ(WSAAsyncSelect(accepted_, hwnd_, kFileMsg, wanted), 0);
    }

    // Makes the listener serve TLS and accepts a TLS client.
    void accept_tls(long wanted, int receive_buffer = 0) {
        std::string cert, key;
        ASSERT_TRUE(tls_peer::make_certificate(scratch_.path(), &cert, &key));
        char reason[300];
        ASSERT_EQ(TlsListen(listener_, cert.c_str(), key.c_str(), reason, sizeof reason), 0) << reason;
        accept_one(wanted, receive_buffer);
        client_ = tls_peer::make(far_);
        far_ = -1;  // the client owns it
        ASSERT_TRUE(tls_peer::handshake(client_, pump));
        pump();
        ASSERT_EQ(TlsState(accepted_), TLS_ESTABLISHED);
    }

    // Sends the file from *offset to its end, as the socket takes it, on
    // each FD_WRITE; gives how many calls would have blocked.
    int send_rest(int fd, long long* offset, long long size) {
        int blocked = 0;
        while (*offset < size) {
            int n = SendFile(accepted_, fd, offset, 1 << 20);
            if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
                ++blocked;
                return blocked;
            }
            if (n <= 0) return -1;
        }
        return blocked;
    }

    test_support::ScratchDir scratch_;
    HWND hwnd_ = 0;
    SOCKET listener_ = INVALID_SOCKET;
    WORD port_ = 0;
    SOCKET accepted_ = INVALID_SOCKET;
    int far_ = -1;
    tls_peer::Client* client_ = nullptr;
    std::vector<int> files_;
};

}  // namespace

TEST_F(SendFileTest, SendsTheFileFromTheOffsetAndGivesZeroAtItsEnd) {
    const std::string bytes = pattern(300007);
    int fd = file_of(bytes);
    ASSERT_GE(fd, 0);
    accept_one(FD_WRITE | FD_CLOSE);
    long long offset = 7;
    EXPECT_EQ(SendFile(accepted_, fd, &offset, 0), 0);  // nothing asked, nothing sent
    EXPECT_EQ(offset, 7);
    long long sent = 0;
    for (int i = 0; i < 1000 && offset < static_cast<long long>(bytes.size()); ++i) {
        long long before = offset;
        int n = SendFile(accepted_, fd, &offset, 100000);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 100000);
        EXPECT_EQ(offset, before + n);
        sent += n;
    }
    EXPECT_EQ(sent, static_cast<long long>(bytes.size()) - 7);
    EXPECT_EQ(SendFile(accepted_, fd, &offset, 100000), 0);  // the end
    EXPECT_EQ(offset, static_cast<long long>(bytes.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // the descriptor's own position stays
    closesocket(accepted_);
    accepted_ = INVALID_SOCKET;
    std::string got;
    long last = -1;
    peer::read_to_end(far_, &got, &last);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(got == bytes.substr(7)) << got.size() << " bytes arrived";
}

TEST_F(SendFileTest, ArgumentsAndFilesThatCannotBeSentFrom) {
    int fd = file_of("some bytes");
    int write_only = file_of("more bytes", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(write_only, 0);
    accept_one(FD_WRITE);
    long long offset = 0;
    struct Case {
        const char* what;
        SOCKET sock;
        int fd;
        long long* offset;
        long long start;
        int count;
        int error;
    } cases[] = {
        {"no such socket", 0xFFF0, fd, &offset, 0, 10, WSAENOTSOCK},
        {"no offset", accepted_, fd, nullptr, 0, 10, WSAEFAULT},
        {"a negative count", accepted_, fd, &offset, 0, -1, WSAEINVAL},
        {"a negative offset", accepted_, fd, &offset, -1, 10, WSAEINVAL},
        {"no descriptor", accepted_, -1, &offset, 0, 10, WSAEBADF},
        {"a closed descriptor", accepted_, 0xFFF0, &offset, 0, 10, WSAEBADF},
        {"a file open for writing only", accepted_, write_only, &offset, 0, 10, WSAEBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        offset = c.start;
        WSASetLastError(0);
        EXPECT_EQ(SendFile(c.sock, c.fd, c.offset, c.count), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), c.error);
        EXPECT_EQ(offset, c.start);
    }
    // Nothing of it reached the peer.
    closesocket(accepted_);
    accepted_ = INVALID_SOCKET;
    std::string got;
    long last = -1;
    peer::read_to_end(far_, &got, &last);
    EXPECT_EQ(got, "");
}

TEST_F(SendFileTest, ABlockedSendReenablesWriteOnce) {
    // More than the host's send buffer takes, to a peer with a small
    // receive buffer that does not read for now.
    const std::string bytes = pattern(12 << 20);
    int fd = file_of(bytes);
    ASSERT_GE(fd, 0);
    accept_one(FD_WRITE | FD_CLOSE, 4096);
    pump();
    EXPECT_EQ(count(accepted_, FD_WRITE), 1);  // at selection
    long long offset = 0;
    ASSERT_EQ(send_rest(fd, &offset, static_cast<long long>(bytes.size())), 1)
        << "the host took everything: the blocked send was never tested";
    long long at_block = offset;
    // A second call while the socket is still full: blocked again, nothing
    // sent, and still only the FD_WRITE of the selection.
    EXPECT_EQ(SendFile(accepted_, fd, &offset, 1 << 20), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(offset, at_block);
    pump();
    EXPECT_EQ(count(accepted_, FD_WRITE), 1);

    // The peer reads; each blocked send brings one FD_WRITE once the socket
    // takes data again, and the server goes on from where it stopped.
    std::string got;
    char buffer[65536];
    int writes = 1, blocks = 1;
    for (int i = 0; i < 200000 && got.size() < bytes.size(); ++i) {
        long n = peer::read_now(far_, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) pump();
        if (count(accepted_, FD_WRITE) > writes) {
            ++writes;
            int b = send_rest(fd, &offset, static_cast<long long>(bytes.size()));
            ASSERT_GE(b, 0);
            blocks += b;
        }
        ASSERT_LE(count(accepted_, FD_WRITE), blocks + 1);
    }
    EXPECT_EQ(offset, static_cast<long long>(bytes.size()));
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    pump();
    // One for each blocked send, after the one of the selection.
    EXPECT_EQ(count(accepted_, FD_WRITE), blocks + 1);
}

TEST_F(SendFileTest, ABrokenOrShutConnectionIsAnErrorWithoutSigpipe) {
    DefaultSigpipe dfl;  // were SIGPIPE raised, it would end the test program
    int fd = file_of(pattern(100000));
    ASSERT_GE(fd, 0);
    accept_one(FD_WRITE | FD_CLOSE);
    long long offset = 0;
    ASSERT_EQ(shutdown(accepted_, 1), 0);
    EXPECT_EQ(SendFile(accepted_, fd, &offset, 1000), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    EXPECT_EQ(offset, 0);
    closesocket(accepted_);
    accepted_ = INVALID_SOCKET;
    peer::close_fd(far_);
    far_ = -1;

    // A peer that resets: the first call may still go through, then each
    // is an error (the reset, then the broken pipe).
    accept_one(FD_WRITE | FD_CLOSE);
    peer::close_with_reset(far_);
    far_ = -1;
    pump();
    int errors = 0;
    for (int i = 0; i < 4; ++i) {
        if (SendFile(accepted_, fd, &offset, 1000) == SOCKET_ERROR) {
            ++errors;
            EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
        }
    }
    EXPECT_GE(errors, 3);
}

TEST_F(SendFileTest, ASigpipePendingBeforeABrokenPipeStaysPendingAndNoOtherIsLeft) {
    // The program holds SIGPIPE blocked, with one pending or none, and
    // sends to a peer that reset: the broken pipe's own SIGPIPE is taken,
    // the program's is kept.
    DefaultSigpipe dfl;
    int fd = file_of(pattern(100000));
    ASSERT_GE(fd, 0);
    for (bool pending_before : {true, false}) {
        SCOPED_TRACE(pending_before ? "one pending before" : "none pending before");
        sigset_t pipe_set, old_set, pending;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set), 0);
        if (pending_before) raise(SIGPIPE);
        accept_one(FD_WRITE | FD_CLOSE);
        peer::close_with_reset(far_);
        far_ = -1;
        pump();
        long long offset = 0;
        int errors = 0;
        for (int i = 0; i < 4; ++i) errors += SendFile(accepted_, fd, &offset, 1000) == SOCKET_ERROR ? 1 : 0;
        EXPECT_GE(errors, 3);
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, pending_before);
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
        closesocket(accepted_);
        accepted_ = INVALID_SOCKET;
    }
}

TEST_F(SendFileTest, OnATlsConnectionTheBytesGoThroughTls) {
    // The client decrypts what it reads: bytes sent past TLS would break
    // its records. More than the host takes at once, to a client with a
    // small receive buffer, so that the layer's backlog waits too.
    const std::string bytes = pattern(6 << 20);
    int fd = file_of(bytes);
    ASSERT_GE(fd, 0);
    accept_tls(FD_READ | FD_WRITE | FD_CLOSE, 4096);
    long long offset = 0;
    int blocked = send_rest(fd, &offset, static_cast<long long>(bytes.size()));
    ASSERT_EQ(blocked, 1) << "the host took everything: the backlog was never tested";
    int writes = count(accepted_, FD_WRITE);
    bool done = false;
    auto drive = [&] {
        pump();
        if (done || count(accepted_, FD_WRITE) == writes) return;
        writes = count(accepted_, FD_WRITE);
        ASSERT_GE(send_rest(fd, &offset, static_cast<long long>(bytes.size())), 0);
        if (offset == static_cast<long long>(bytes.size())) {
            // The end, over TLS too; while encrypted bytes still wait for
            // the socket, the call would block like any send, and the next
            // FD_WRITE brings it back here.
            int end = SendFile(accepted_, fd, &offset, 1000);
            if (end == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return;
            EXPECT_EQ(end, 0);
            long long bad = 0;
            EXPECT_EQ(SendFile(accepted_, -1, &bad, 1000), SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEBADF);
            closesocket(accepted_);
            accepted_ = INVALID_SOCKET;
            done = true;
        }
    };
    bool notify = false;
    std::string got = tls_peer::read_to_end(client_, drive, &notify);
    EXPECT_TRUE(done);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    EXPECT_TRUE(notify);
}
