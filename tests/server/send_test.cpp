// Tests of response sending, through a loopback socket pair.
#include <fcntl.h>

#include "server_support.h"

using server_test::MonitorCapture;
using server_test::NetFixture;
using server_test::SyslogFile;

namespace {

class Sending : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        auto pair = socket_pair();
        peer_fd = pair.second;
        c = add_client(main, pair.first, 0);
        ASSERT_NE(c, nullptr);
        c->conn_state = 0;
        c->busy = 1;  // as inside the dispatcher's handler
        std::strcpy(c->peer_ip, "127.0.0.1");
    }

    // Opens a response file as request processing would.
    void respond_with(const std::string& path, int text) {
        c->file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(c->file, nullptr);
        std::snprintf(c->answer_path, sizeof c->answer_path, "%s", path.c_str());
        std::snprintf(c->send_name, sizeof c->send_name, "%s", path.c_str());
        c->sending = 1;
        c->text_file = static_cast<std::uint16_t>(text);
        c->bytes_sent = 0;
        c->file_read = 0;
        c->write_ready = 1;
    }

    // Tells whether the record is still in the list.
    bool alive() const {
        for (client* r = client_list; r != nullptr; r = r->next) {
            if (r == c) return true;
        }
        return false;
    }

    client* c = nullptr;
    int peer_fd = -1;
};

TEST_F(Sending, TextFileGetsTheEndOfTextLine) {
    // A text that already ends with an end line of its own gets no second
    // one; anything else that only looks like one does.
    static const struct {
        const char* name;
        std::string content;
        bool end_line_added;
    } kCases[] = {
        {"hundred.txt", std::string(100, 't'), true},
        {"crlf.txt", "line\r\n", true},
        {"own-end.txt", "0Doc\tdocs\\a.txt\thost\t70\r\n.\r\n", false},
        {"only-end.txt", ".\r\n", false},
        {"bare-end.txt", "\r\n.\r\n", false},
        {"split-end.txt", std::string(16383, 'a') + "\r\n.\r\n", false},  // across two reads
        {"dot-in-line.txt", "x.\r\n", true},
        {"lf-end.txt", "line\n.\n", true},
        {"dot-alone.txt", ".", true},
        {"dot-then-more.txt", ".\r\nmore", true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        if (c == nullptr) {
            auto pair = socket_pair();
            peer_fd = pair.second;
            c = add_client(main, pair.first, 0);
            c->conn_state = 0;
            std::strcpy(c->peer_ip, "127.0.0.1");
        }
        SyslogFile log;
        int sock = static_cast<int>(c->sock);
        respond_with(tree.file(k.name, k.content), 1);
        EXPECT_EQ(net_send(c), -2);
        EXPECT_FALSE(alive());
        c = nullptr;
        std::string got = read_all(peer_fd);
        std::string sent = k.content + (k.end_line_added ? "\r\n.\r\n" : "");
        EXPECT_EQ(got, sent);
        char expected[80];
        std::snprintf(expected, sizeof expected, "%20s (%d)\t%ld bytes", "127.0.0.1", sock,
                      static_cast<long>(sent.size()));
        EXPECT_TRUE(log.has_line(expected)) << log.text();
    }
}

TEST_F(Sending, EmptyBinaryFileSendsNothingAndCloses) {
    MonitorCapture monitor;
    debug_mask = 0x85;
    std::string path = tree.file("empty.bin", "");
    respond_with(path, 0);
    EXPECT_EQ(net_send(c), -2);
    EXPECT_EQ(read_all(peer_fd), "");
    EXPECT_TRUE(monitor.contains(path + ", 0 bytes\n"));
    EXPECT_FALSE(monitor.contains("sending "));
}

TEST_F(Sending, LargeBinaryFileGoesInPiecesOf16384) {
    MonitorCapture monitor;
    debug_mask = 0x85;
    std::string content;
    for (int i = 0; i < 40000; ++i) content += static_cast<char>(i * 7);
    respond_with(tree.file("big.bin", content), 0);
    EXPECT_EQ(net_send(c), -2);
    EXPECT_EQ(read_all(peer_fd), content);

    std::vector<std::string> sends;
    for (const auto& t : monitor.texts()) {
        std::size_t at = t.find("sending ");
        if (at != std::string::npos) sends.push_back(t.substr(at));
    }
    EXPECT_EQ(sends, (std::vector<std::string>{"sending 16384 bytes\n", "sending 16384 bytes\n",
                                               "sending 7232 bytes\n"}));
    EXPECT_TRUE(monitor.contains(", 40000 bytes\n"));
}

TEST_F(Sending, NothingToSendOrAStepAlreadyRunning) {
    c->sending = 0;
    c->write_ready = 1;
    EXPECT_EQ(net_send(c), 0);
    EXPECT_TRUE(alive());

    respond_with(tree.file("a.txt", "abc"), 1);
    c->in_send = 1;
    EXPECT_EQ(net_send(c), 0);
    EXPECT_EQ(c->tx_len, 0);
    EXPECT_EQ(c->bytes_sent, 0);
    c->in_send = 0;

    c->write_ready = 0;
    EXPECT_EQ(net_send(c), 0);
    EXPECT_EQ(c->bytes_sent, 0);

    EXPECT_EQ(net_send(nullptr), -1);
}

TEST_F(Sending, ErrorCountOf20ClosesWithoutTheBytesReport) {
    SyslogFile log;
    win::testing::capture_debug_output(true);
    win::testing::take_debug_output();
    respond_with(tree.file("a.txt", "abc"), 1);
    c->errcount = 20;
    char expected[64];
    std::snprintf(expected, sizeof expected, " net-send: ERRCOUNT >= 20: %d, %08lX\n",
                  static_cast<int>(c->sock),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(c)));
    EXPECT_EQ(net_send(c), -2);
    std::string out = win::testing::take_debug_output();
    win::testing::capture_debug_output(false);
    EXPECT_NE(out.find(expected), std::string::npos);
    EXPECT_EQ(read_all(peer_fd), "");
    EXPECT_EQ(log.text().find("bytes"), std::string::npos);
}

TEST_F(Sending, AClientThatStopsReadingKeepsTheRestForTheNextWriteEvent) {
    SyslogFile log;
    // Large enough to fill both socket buffers; sparse, so it costs no disk.
    std::string path = tree / "huge.bin";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, 64L << 20), 0);
    ::close(fd);
    respond_with(path, 0);

    EXPECT_EQ(net_send(c), -1);  // the last send would have blocked
    ASSERT_TRUE(alive());
    EXPECT_GT(c->tx_len, 0);
    EXPECT_EQ(c->write_ready, 0);
    EXPECT_EQ(c->errcount, 0);  // sends of this step had succeeded
    EXPECT_EQ(c->in_send, 0);
    std::int32_t sent = c->bytes_sent;
    EXPECT_GT(sent, 0);

    c->write_ready = 1;
    EXPECT_EQ(net_send(c), -1);
    EXPECT_EQ(c->errcount, 1);  // this step's first send failed
    EXPECT_EQ(c->bytes_sent, sent);
    EXPECT_EQ(log.text().find("net-error"), std::string::npos);  // would-block is silent
}

}  // namespace
