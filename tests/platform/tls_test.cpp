// TLS under the sockets service on loopback: the first-byte decision, the
// event rules of WSAAsyncSelect for the application data of a TLS
// connection (FD_READ once until recv, FD_WRITE at selection only after the
// handshake, FD_CLOSE once after the data), close_notify at closesocket, the
// backlog of records under back-pressure (a chain larger than the send
// buffer, records left at the close for a slow reader), a failed handshake,
// and the loading of credentials.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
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

constexpr UINT kTlsMsg = WM_USER + 50;

using sink::count;
using sink::last_error;
using sink::events;

// The pump as the TLS client's waits take it.
void pump() { sink::pump(); }

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(0x0101, &data), 0);
        hwnd_ = sink::open({kTlsMsg});
        ASSERT_NE(hwnd_, 0);
        ASSERT_TRUE(tls_peer::make_certificate(scratch_.path(), &cert_, &key_));

        listener_ = sink::loopback_listener(&port_);
        ASSERT_NE(port_, 0);
        char reason[300];
        ASSERT_EQ(TlsListen(listener_, cert_.c_str(), key_.c_str(), reason, sizeof reason), 0) << reason;
    }

    void TearDown() override {
        if (client_ != nullptr) tls_peer::destroy(client_);
        if (far_ >= 0) peer::close_fd(far_);
        if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
        closesocket(listener_);
        pump();
        DestroyWindow(hwnd_);
        EXPECT_EQ(WSACleanup(), 0);
    }

    // Accepts a host client's connection and selects events for it.
    void accept_one(long events_wanted, int receive_buffer = 0) {
        far_ = peer::connect_loopback(port_, receive_buffer);
        ASSERT_GE(far_, 0);
        accepted_ = accept(listener_, nullptr, nullptr);
        ASSERT_NE(accepted_, INVALID_SOCKET);
        EXPECT_EQ(TlsState(accepted_), TLS_UNDECIDED);
        ASSERT_EQ(WSAAsyncSelect(accepted_, hwnd_, kTlsMsg, events_wanted), 0);
    }

    // Accepts a TLS client and finishes its handshake.
    void accept_tls(long events_wanted, int receive_buffer = 0) {
        accept_one(events_wanted, receive_buffer);
        client_ = tls_peer::make(far_);
        far_ = -1;  // the client owns it
        ASSERT_TRUE(tls_peer::handshake(client_, pump));
        pump();
        ASSERT_EQ(TlsState(accepted_), TLS_ESTABLISHED);
    }

    // Sends a short answer on the established connection and closes it: the
    // client reads the answer, then close_notify.
    void answer_and_close(const std::string& answer) {
        ASSERT_EQ(send(accepted_, answer.data(), static_cast<int>(answer.size()), 0), static_cast<int>(answer.size()));
        closesocket(accepted_);
        accepted_ = INVALID_SOCKET;
        bool notify = false;
        EXPECT_EQ(tls_peer::read_to_end(client_, pump, &notify), answer);
        EXPECT_TRUE(notify);
    }

    test_support::ScratchDir scratch_;
    std::string cert_, key_;
    HWND hwnd_ = 0;
    SOCKET listener_ = INVALID_SOCKET;
    WORD port_ = 0;
    SOCKET accepted_ = INVALID_SOCKET;
    int far_ = -1;
    tls_peer::Client* client_ = nullptr;
};

}  // namespace

TEST_F(TlsTest, ReadEventsAreForApplicationDataOnceUntilRecv) {
    accept_tls(FD_READ | FD_CLOSE);
    EXPECT_EQ(count(accepted_, FD_READ), 0);  // the handshake is no data
    char version[20];
    TlsDetail(accepted_, version, sizeof version);
    EXPECT_EQ(std::string(version), tls_peer::version(client_));

    ASSERT_TRUE(tls_peer::send(client_, "abc", pump));
    pump();
    EXPECT_EQ(count(accepted_, FD_READ), 1);
    ASSERT_TRUE(tls_peer::send(client_, "def", pump));
    pump();
    EXPECT_EQ(count(accepted_, FD_READ), 1);  // not again before recv

    char buffer[16];
    ASSERT_EQ(recv(accepted_, buffer, 2, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    pump();
    EXPECT_EQ(count(accepted_, FD_READ), 2);  // data remains (held by the library): a new one
    std::string rest;
    for (int i = 0; i < 4 && rest.size() < 4; ++i) {
        int n = recv(accepted_, buffer, sizeof buffer, 0);
        if (n > 0) rest.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(rest, "cdef");
    EXPECT_EQ(recv(accepted_, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    pump();
    EXPECT_EQ(count(accepted_, FD_CLOSE), 0);

    // The client's close_notify: FD_CLOSE once, recv gives the end.
    tls_peer::close_notify(client_);
    pump();
    EXPECT_EQ(count(accepted_, FD_CLOSE), 1);
    EXPECT_EQ(last_error(accepted_, FD_CLOSE), 0);
    EXPECT_EQ(recv(accepted_, buffer, sizeof buffer, 0), 0);
    pump();
    EXPECT_EQ(count(accepted_, FD_CLOSE), 1);
}

TEST_F(TlsTest, WriteEventComesOnceTheHandshakeIsDone) {
    accept_one(FD_READ | FD_WRITE | FD_CLOSE);
    pump();
    EXPECT_EQ(count(accepted_, FD_WRITE), 0);  // undecided: nothing yet
    client_ = tls_peer::make(far_);
    far_ = -1;
    ASSERT_TRUE(tls_peer::handshake(client_, pump));
    pump();
    EXPECT_EQ(count(accepted_, FD_WRITE), 1);
    EXPECT_EQ(count(accepted_, FD_READ), 0);
}

TEST_F(TlsTest, AnswerAndCloseNotifyReachTheClient) {
    accept_tls(FD_READ | FD_WRITE | FD_CLOSE, 4096);
    // More than the host takes at once (its send buffer grows to a few MiB)
    // to a client with a small receive buffer: the layer's backlog waits,
    // send would block, and FD_WRITE comes when the backlog is out. The
    // last records go out after closesocket, with close_notify.
    std::string answer;
    for (int i = 0; answer.size() < 8 * 1024 * 1024; ++i) answer += "line " + std::to_string(i) + "\r\n";
    std::size_t sent = 0;
    int blocked = 0;
    while (sent < answer.size()) {
        int n = send(accepted_, answer.data() + sent, static_cast<int>(answer.size() - sent), 0);
        if (n <= 0) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            ++blocked;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    // The rest goes out while the client reads to the end.
    ASSERT_GT(blocked, 0) << "the host took everything: the backlog was never tested";
    int writes_before = count(accepted_, FD_WRITE);
    bool notify = false;
    bool done = false;
    // Alternate: the client reads what there is (pumping), the server sends
    // on each FD_WRITE; then the server closes.
    auto drive = [&] {
        pump();
        if (!done && count(accepted_, FD_WRITE) > writes_before) {
            writes_before = count(accepted_, FD_WRITE);
            for (;;) {
                if (sent == answer.size()) break;
                int n = send(accepted_, answer.data() + sent, static_cast<int>(answer.size() - sent), 0);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (sent == answer.size()) {
                closesocket(accepted_);
                accepted_ = INVALID_SOCKET;
                done = true;
            }
        }
    };
    std::string got = tls_peer::read_to_end(client_, drive, &notify);
    EXPECT_TRUE(done);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    EXPECT_TRUE(notify) << "the server's close came without close_notify";
}

TEST_F(TlsTest, ChainLargerThanTheSendBufferGoesOutAsTheClientReads) {
    // The server's first flight holds the whole chain; with a small send
    // buffer the host takes a piece of it, and the rest waits in the
    // layer's backlog until the socket takes data again, while the
    // handshake waits for the client's answer.
    const std::string leaf = test_support::read_file(cert_);
    std::string chain = leaf;
    constexpr int kCopies = 120;
    for (int i = 0; i < kCopies; ++i) chain += leaf;
    const std::string chain_path = scratch_.path() + "/chain.crt";
    test_support::write_file(chain_path, chain);
    char reason[300];
    ASSERT_EQ(TlsListen(listener_, chain_path.c_str(), key_.c_str(), reason, sizeof reason), 0) << reason;

    accept_one(FD_READ | FD_WRITE | FD_CLOSE, 4096);
    const int send_buffer = peer::set_send_buffer(static_cast<int>(accepted_), 4096);
    ASSERT_GT(send_buffer, 0);
    // The chain (in DER, about three quarters of its PEM) is several send
    // buffers long.
    ASSERT_GT(chain.size() * 3 / 4, 4 * static_cast<std::size_t>(send_buffer));
    client_ = tls_peer::make(far_);
    far_ = -1;
    ASSERT_TRUE(tls_peer::handshake(client_, pump)) << "the chain's flight did not all go out";
    pump();
    ASSERT_EQ(TlsState(accepted_), TLS_ESTABLISHED);
    EXPECT_EQ(tls_peer::chain_length(client_), kCopies + 1);
    EXPECT_EQ(count(accepted_, FD_WRITE), 1);

    // The connection carries data both ways after it.
    ASSERT_TRUE(tls_peer::send(client_, "selector\r\n", pump));
    pump();
    char buffer[32];
    ASSERT_EQ(recv(accepted_, buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(std::string(buffer, 10), "selector\r\n");
    answer_and_close("answer");
}

TEST_F(TlsTest, SlowReaderGetsTheAnswerThenCloseNotifyThenTheClose) {
    // The program closes while the layer's backlog still holds records
    // (its send would block): those records, then close_notify, go out
    // after closesocket, to a client that reads a little at a time, and the
    // FIN comes after them.
    accept_tls(FD_READ | FD_WRITE | FD_CLOSE, 4096);
    ASSERT_GT(peer::set_send_buffer(static_cast<int>(accepted_), 4096), 0);
    std::string answer;
    for (int i = 0; answer.size() < 512 * 1024; ++i) answer += "line " + std::to_string(i) + "\r\n";
    std::size_t sent = 0;
    bool blocked = false;
    while (sent < answer.size() && !blocked) {
        int n = send(accepted_, answer.data() + sent, static_cast<int>(answer.size() - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            blocked = true;
        }
    }
    ASSERT_TRUE(blocked) << "the host took everything: no backlog was left at the close";
    ASSERT_GT(sent, 0u);
    closesocket(accepted_);
    accepted_ = INVALID_SOCKET;

    bool notify = false;
    std::string got = tls_peer::read_to_end(client_, pump, &notify, 1024);
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(got == answer.substr(0, sent)) << "the bytes differ";
    EXPECT_TRUE(notify) << "the close came without close_notify";
    EXPECT_EQ(tls_peer::stream_end(client_, pump), 0) << "close_notify was not followed by the FIN";
}

TEST_F(TlsTest, ProgramThatSpeaksFirstSpeaksPlainUnlessTheHelloIsThere) {
    // A send decides an undecided connection: plain while no byte has come,
    // TLS when the client's hello waits already (the send then waits for
    // the handshake, and FD_WRITE says when).
    for (bool hello_first : {false, true}) {
        SCOPED_TRACE(hello_first ? "hello first" : "nothing yet");
        events().clear();
        accept_one(FD_READ | FD_WRITE | FD_CLOSE);
        if (!hello_first) {
            ASSERT_EQ(send(accepted_, "greeting", 8, 0), 8);
            EXPECT_EQ(TlsState(accepted_), TLS_NONE);
            char buffer[16];
            long n = 0;
            for (int i = 0; i < 100 && n <= 0; ++i) {
                pump();
                n = peer::read_now(far_, buffer, sizeof buffer);
            }
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0u), "greeting");
            peer::close_fd(far_);
            far_ = -1;
        } else {
            client_ = tls_peer::make(far_);
            far_ = -1;
            tls_peer::hello(client_);
            for (int i = 0; i < 1000 && peer::unread(static_cast<int>(accepted_)) <= 0; ++i) pump();
            ASSERT_GT(peer::unread(static_cast<int>(accepted_)), 0);
            EXPECT_EQ(send(accepted_, "greeting", 8, 0), SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            EXPECT_EQ(TlsState(accepted_), TLS_HANDSHAKE);
            ASSERT_TRUE(tls_peer::handshake(client_, pump));
            pump();
            ASSERT_EQ(count(accepted_, FD_WRITE), 1);
            answer_and_close("greeting");
            tls_peer::destroy(client_);
            client_ = nullptr;
        }
        if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
        accepted_ = INVALID_SOCKET;
    }
}

TEST_F(TlsTest, FailedHandshakeClosesWithTheReason) {
    accept_one(FD_READ | FD_CLOSE);
    ASSERT_EQ(peer::send_all(far_, std::string("\x16\x03\x01\x00\x04\x00\x00\x00\x00", 9)), 9);
    pump();
    EXPECT_EQ(TlsState(accepted_), TLS_FAILED);
    EXPECT_EQ(count(accepted_, FD_CLOSE), 1);
    EXPECT_EQ(last_error(accepted_, FD_CLOSE), WSAECONNABORTED);
    EXPECT_EQ(count(accepted_, FD_READ), 0);
    char reason[200];
    EXPECT_GT(TlsDetail(accepted_, reason, sizeof reason), 0);
    char buffer[16];
    EXPECT_EQ(recv(accepted_, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNABORTED);
}

TEST_F(TlsTest, OtherFirstBytesArePlain) {
    const char* cases[] = {"abc\r\n", "\x15\x03\x01", "\r\n"};
    for (const char* bytes : cases) {
        SCOPED_TRACE(bytes);
        events().clear();
        accept_one(FD_READ | FD_CLOSE);
        ASSERT_EQ(peer::send_all(far_, bytes), static_cast<long>(std::string(bytes).size()));
        pump();
        EXPECT_EQ(TlsState(accepted_), TLS_NONE);
        EXPECT_EQ(count(accepted_, FD_READ), 1);
        char buffer[16];
        int n = recv(accepted_, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), bytes);
        closesocket(accepted_);
        accepted_ = INVALID_SOCKET;
        peer::close_fd(far_);
        far_ = -1;
    }
}

TEST_F(TlsTest, CredentialsThatCannotBeLoadedKeepThePairInUse) {
    test_support::write_file(scratch_.path() + "/bad.pem", "not a key\n");
    const std::string bad = scratch_.path() + "/bad.pem";
    const std::string missing = scratch_.path() + "/missing.pem";
    struct Case {
        std::string cert, key, reason;
    };
    const Case cases[] = {
        {missing, key_, "certificate file " + missing + ": No such file or directory"},
        {cert_, missing, "key file " + missing + ": No such file or directory"},
        {bad, key_, "certificate file " + bad + ": "},
        {cert_, bad, "key file " + bad + ": "},
        {"", key_, "no certificate file named"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        char reason[300] = "";
        EXPECT_EQ(TlsListen(listener_, c.cert.c_str(), c.key.c_str(), reason, sizeof reason), SOCKET_ERROR);
        EXPECT_EQ(std::string(reason).rfind(c.reason, 0), 0u) << reason;
    }
    // The first pair still serves.
    accept_tls(FD_READ | FD_CLOSE);
}

TEST_F(TlsTest, OnePairServesEveryListenerAndAFailedLoadChangesNone) {
    WORD second_port = 0;
    SOCKET second = sink::loopback_listener(&second_port);
    ASSERT_NE(second_port, 0);
    const SOCKET both[2] = {listener_, second};
    char reason[300];
    char warning[300] = "x";
    ASSERT_EQ(TlsListenAll(both, 2, cert_.c_str(), key_.c_str(), reason, sizeof reason, warning, sizeof warning), 0)
        << reason;
    // A pair that cannot be had leaves both with the one they have.
    const std::string missing = scratch_.path() + "/missing.key";
    EXPECT_EQ(TlsListenAll(both, 2, cert_.c_str(), missing.c_str(), reason, sizeof reason, warning, sizeof warning),
              SOCKET_ERROR);
    const SOCKET with_bad[2] = {second, INVALID_SOCKET};
    EXPECT_EQ(TlsListenAll(with_bad, 2, cert_.c_str(), key_.c_str(), reason, sizeof reason, nullptr, 0), SOCKET_ERROR);
    EXPECT_STREQ(reason, "no such socket");

    // A TLS client of the second listener gets its handshake.
    std::swap(listener_, second);
    std::swap(port_, second_port);
    accept_tls(FD_READ | FD_CLOSE);
    closesocket(second);
    // Credentials serve the connections a socket accepts: given to a TLS
    // connection, they leave its own TLS as it is.
    ASSERT_EQ(TlsListen(accepted_, cert_.c_str(), key_.c_str(), reason, sizeof reason), 0) << reason;
    EXPECT_EQ(TlsState(accepted_), TLS_ESTABLISHED);
    answer_and_close("still TLS");
}

TEST_F(TlsTest, PairFilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    // A FIFO without a writer would hold a blocking open (and the whole
    // program with it) until someone writes into it.
    const std::string fifo = scratch_.path() + "/fifo.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = scratch_.dir("folder.pem");
    struct Case {
        std::string cert, key, reason;
    };
    const Case cases[] = {
        {fifo, key_, "certificate file " + fifo + ": not a regular file (a FIFO)"},
        {cert_, fifo, "key file " + fifo + ": not a regular file (a FIFO)"},
        {cert_, "/dev/zero", "key file /dev/zero: not a regular file (a character device)"},
        {"/dev/null", key_, "certificate file /dev/null: not a regular file (a character device)"},
        {folder, key_, "certificate file " + folder + ": not a regular file (a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        char reason[300] = "";
        EXPECT_EQ(TlsListen(listener_, c.cert.c_str(), c.key.c_str(), reason, sizeof reason), SOCKET_ERROR);
        EXPECT_EQ(std::string(reason), c.reason);
    }
    accept_tls(FD_READ | FD_CLOSE);  // the first pair still serves
}

TEST_F(TlsTest, KeyThatOthersMayReadIsNoted) {
    struct Case {
        mode_t mode;
        std::string note;
    };
    const Case cases[] = {
        {0600, ""},
        {0400, ""},
        {0640, "key file " + key_ + " is readable by group (mode 0640)"},
        {0604, "key file " + key_ + " is readable by others (mode 0604)"},
        {0644, "key file " + key_ + " is readable by group and others (mode 0644)"},
    };
    const SOCKET one[1] = {listener_};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(key_.c_str(), c.mode), 0);
        char reason[300];
        char warning[300] = "stale";
        ASSERT_EQ(TlsListenAll(one, 1, cert_.c_str(), key_.c_str(), reason, sizeof reason, warning, sizeof warning), 0)
            << reason;
        EXPECT_EQ(std::string(warning), c.note);
    }
}

TEST_F(TlsTest, HeldConnectionReadsItsOwnBytesPlainThenTheNextByteDecides) {
    const std::string header = "PROXY TCP4 192.0.2.7 127.0.0.1 5000 70\r\n";
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS after the header" : "plain after the header");
        events().clear();
        accept_one(FD_READ | FD_CLOSE);
        ASSERT_EQ(TlsHold(accepted_), 0);
        EXPECT_EQ(TlsState(accepted_), TLS_HELD);
        ASSERT_EQ(peer::send_all(far_, header + (tls ? "" : "abc\r\n")), static_cast<long>(header.size() + (tls ? 0 : 5)));
        pump();
        EXPECT_EQ(count(accepted_, FD_READ), 1);  // the header reads plain
        char buffer[128];
        ASSERT_EQ(recv(accepted_, buffer, static_cast<int>(header.size()), 0), static_cast<int>(header.size()));
        EXPECT_EQ(std::string(buffer, header.size()), header);
        ASSERT_EQ(TlsResume(accepted_), 0);
        EXPECT_EQ(TlsState(accepted_), TLS_UNDECIDED);
        if (tls) {
            client_ = tls_peer::make(far_);
            far_ = -1;
            ASSERT_TRUE(tls_peer::handshake(client_, pump));
            pump();
            EXPECT_EQ(TlsState(accepted_), TLS_ESTABLISHED);
            ASSERT_TRUE(tls_peer::send(client_, "sel\r\n", pump));
            pump();
            int n = recv(accepted_, buffer, sizeof buffer, 0);
            ASSERT_EQ(n, 5);
            EXPECT_EQ(std::string(buffer, 5), "sel\r\n");
            tls_peer::destroy(client_);
            client_ = nullptr;
        } else {
            pump();
            EXPECT_EQ(TlsState(accepted_), TLS_NONE);
            int n = recv(accepted_, buffer, sizeof buffer, 0);
            ASSERT_EQ(n, 5);
            EXPECT_EQ(std::string(buffer, 5), "abc\r\n");
            peer::close_fd(far_);
            far_ = -1;
        }
        closesocket(accepted_);
        accepted_ = INVALID_SOCKET;
    }
    // A plain connection has nothing to hold or resume.
    EXPECT_EQ(TlsHold(INVALID_SOCKET), SOCKET_ERROR);
}
