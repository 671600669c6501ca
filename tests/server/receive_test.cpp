// Tests of request reception, driven through a loopback socket pair.
#include "base/switches.h"
#include "server_support.h"

using server_test::NetFixture;

namespace {

class Reception : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        auto pair = socket_pair();
        peer_fd = pair.second;
        c = add_client(main, pair.first, 0);
        ASSERT_NE(c, nullptr);
        c->conn_state = 0;
        c->busy = 0;
        ASSERT_TRUE(ensure_rx_buf(c));  // as the first read event would
    }

    // Sends bytes from the peer and waits until the server side can read.
    void deliver(const std::string& bytes) {
        ASSERT_EQ(peer::send_bytes(peer_fd, bytes), static_cast<long>(bytes.size()));
        ASSERT_NE(wait_event(c->sock, win::FD_READ), 0);
    }

    // Sends bytes in pieces and takes each in with net_recv; returns the
    // total that the calls took in.
    int deliver_in_pieces(const std::string& bytes, std::size_t piece) {
        int total = 0;
        for (std::size_t at = 0; at < bytes.size() && c->request_ready == 0; at += piece) {
            deliver(bytes.substr(at, piece));
            total += net_recv(c);
        }
        return total;
    }

    client* c = nullptr;
    int peer_fd = -1;
};

TEST_F(Reception, LineEndsAndTheirTieBreak) {
    static const struct {
        const char* bytes;
        bool complete;
        const char* request;
        const char* rest;
    } kCases[] = {
        {"abc\r\n", true, "abc", ""},
        {"abc\n\r", true, "abc", ""},
        {"\r\n", true, "", ""},
        {"abc\n", false, "", "abc\n"},
        {"abc\r", false, "", "abc\r"},
        {"a\n\rb\r\n", true, "a\n\rb", ""},  // CR LF wins over an earlier LF CR
        {"sel\r\nafter", true, "sel", "after"},
        {"x\n\ry", true, "x", "y"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(k.bytes)));
        std::memset(c->text->request, 0, sizeof c->text->request);
        c->rx_len = 0;
        c->rx_buf[0] = '\0';
        c->request_ready = 0;
        std::string bytes = k.bytes;
        deliver(bytes);
        EXPECT_EQ(net_recv(c), static_cast<int>(bytes.size()));
        EXPECT_EQ(c->request_ready, k.complete ? 1 : 0);
        EXPECT_STREQ(c->text->request, k.request);
        EXPECT_STREQ(c->rx_buf, k.rest);
        EXPECT_EQ(c->rx_len, std::strlen(k.rest));
    }
}

// With lf_ends_line a lone LF ends the line too, but only where neither
// CR LF nor LF CR does: those keep their rules and CR LF still wins.
TEST_F(Reception, ALoneLineFeedEndsTheLineWhenSwitchedOn) {
    static const struct {
        const char* bytes;
        const char* request;
        const char* rest;
    } kCases[] = {
        {"abc\n", "abc", ""},
        {"\n", "", ""},
        {"abc\nrest", "abc", "rest"},
        {"abc\r\n", "abc", ""},
        {"abc\n\r", "abc", ""},          // LF CR stays one line end of two bytes
        {"a\nb\r\n", "a\nb", ""},       // a CR LF in the same read wins
        {"a\nb\n\rc", "a\nb", "c"},     // so does an LF CR
        {"abc\r", nullptr, "abc\r"},      // a lone CR is still no line end
    };
    lf_ends_line = 1;
    for (const auto& k : kCases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(k.bytes)));
        std::memset(c->text->request, 0, sizeof c->text->request);
        c->rx_len = 0;
        c->rx_buf[0] = '\0';
        c->request_ready = 0;
        c->request_taken = 0;
        std::string bytes = k.bytes;
        deliver(bytes);
        EXPECT_EQ(net_recv(c), static_cast<int>(bytes.size()));
        EXPECT_EQ(c->request_ready, k.request != nullptr ? 1 : 0);
        EXPECT_STREQ(c->text->request, k.request != nullptr ? k.request : "");
        EXPECT_STREQ(c->rx_buf, k.rest);
        EXPECT_EQ(c->rx_len, std::strlen(k.rest));
    }
    lf_ends_line = 0;
}

TEST_F(Reception, PiecesAreJoinedOneByteReceivesIncluded) {
    static const std::size_t kPieces[] = {1, 2, 3};
    for (std::size_t piece : kPieces) {
        SCOPED_TRACE(piece);
        c->rx_len = 0;
        c->rx_buf[0] = '\0';
        c->request_ready = 0;
        std::string line = "/docs/readme\r\n";
        EXPECT_EQ(deliver_in_pieces(line, piece), static_cast<int>(line.size()));
        EXPECT_EQ(c->request_ready, 1);
        EXPECT_STREQ(c->text->request, "/docs/readme");
    }
}

TEST_F(Reception, LongDataIsTakenInPiecesOf200) {
    std::string bytes(500, 'q');
    deliver(bytes);
    win::testing::capture_debug_output(true);
    win::testing::take_debug_output();
    EXPECT_EQ(net_recv(c), 500);
    std::string trace = win::testing::take_debug_output();
    win::testing::capture_debug_output(false);
    EXPECT_EQ(c->rx_len, 500);
    EXPECT_EQ(c->request_ready, 0);
    EXPECT_NE(trace.find("+net-recv: "), std::string::npos);
    EXPECT_NE(trace.find("-net-recv: \n"), std::string::npos);
}

TEST_F(Reception, TheNewest2048BytesAreKept) {
    std::string bytes;
    for (int i = 0; i < 2500; ++i) bytes += static_cast<char>('a' + i % 26);
    deliver_in_pieces(bytes, 500);
    EXPECT_EQ(c->rx_len, 2048);
    EXPECT_EQ(std::string(c->rx_buf), bytes.substr(2500 - 2048));

    // The line end pushes two more old bytes out; the request is cut to 511.
    deliver("\r\n");
    net_recv(c);
    ASSERT_EQ(c->request_ready, 1);
    std::string line = bytes.substr(2500 - 2046);
    EXPECT_EQ(std::string(c->text->request), line.substr(0, 511));
    EXPECT_EQ(c->rx_len, 0);
}

TEST_F(Reception, ALongLineIsCutTo511) {
    std::string line(600, 'L');
    deliver_in_pieces(line + "\r\nnext", 200);
    ASSERT_EQ(c->request_ready, 1);
    EXPECT_EQ(std::strlen(c->text->request), 511u);
    EXPECT_STREQ(c->rx_buf, "next");
}

TEST_F(Reception, ANulByteEndsTheTextOfItsPiece) {
    std::string bytes("ab\0cd", 5);
    deliver(bytes);
    EXPECT_EQ(net_recv(c), 5);
    EXPECT_EQ(c->rx_len, 5);
    EXPECT_STREQ(c->rx_buf, "ab");
    EXPECT_EQ(std::memcmp(c->rx_buf, "ab\0\0\0", 6), 0);
}

TEST_F(Reception, NothingWaitingOrAClosedPeerTakesInNothing) {
    EXPECT_EQ(net_recv(c), 0);  // would block
    peer::shutdown_write(peer_fd);
    ASSERT_NE(wait_event(c->sock, win::FD_READ | win::FD_CLOSE), 0);
    EXPECT_EQ(net_recv(c), 0);
    EXPECT_EQ(c->request_ready, 0);
}

TEST_F(Reception, TakeLineWithoutALineEndChangesNothing) {
    std::strcpy(c->rx_buf, "partial\n");
    c->rx_len = 8;
    std::strcpy(c->text->request, "old");
    EXPECT_EQ(has_line_end(c), 0);
    EXPECT_EQ(take_line(c), 0);
    EXPECT_STREQ(c->text->request, "old");
    EXPECT_EQ(c->rx_len, 8);
}

}  // namespace
