// Tests of response sending, through a loopback socket pair, both ways a
// file goes out: from its descriptor (a file opened as request processing
// opens it) and read into the send buffer (a stream without a descriptor,
// held in memory).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "server_support.h"
#include "win/dosio.h"

using server_test::MonitorCapture;
using server_test::NetFixture;
using server_test::SyslogFile;

namespace {

class Sending : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        connect_client();
        ASSERT_NE(c, nullptr);
        c->busy = 1;  // as inside the dispatcher's handler
    }

    // A new record for a new connection of a loopback pair, in c; a case
    // that ended its connection calls it for the next one.
    void connect_client() {
        auto pair = socket_pair();
        peer_fd = pair.second;
        c = add_client(main, pair.first, 0);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(ensure_rx_buf(c));  // as the first read event would
        c->conn_state = 0;
        std::strcpy(c->peer_ip, "127.0.0.1");
    }

    // Opens a response file as request processing would.
    void respond_with(const std::string& path, int text) {
        set_up_answer(std::fopen(path.c_str(), "rb"), path, text);
    }

    // The same answer from a stream held in memory, which has no
    // descriptor: it is read into the send buffer.
    void respond_from_memory(const std::string& path, const std::string& content, int text) {
        // An empty answer is a buffer whose one byte has been read already.
        memory_ = content.empty() ? std::string("x") : content;
        std::FILE* f = fmemopen(memory_.data(), memory_.size(), "rb");
        ASSERT_NE(f, nullptr);
        if (content.empty()) std::fgetc(f);
        ASSERT_EQ(fileno(f), -1);
        set_up_answer(f, path, text);
    }

    // Either of the two, by `memory`.
    void respond(bool memory, const std::string& name, const std::string& content, int text) {
        std::string path = tree.file(name, content);
        if (memory) {
            respond_from_memory(path, content, text);
        } else {
            respond_with(path, text);
        }
    }

    void set_up_answer(std::FILE* f, const std::string& path, int text) {
        c->file = f;
        ASSERT_NE(c->file, nullptr);
        std::snprintf(c->text->answer_path, sizeof c->text->answer_path, "%s", path.c_str());
        std::snprintf(c->text->send_name, sizeof c->text->send_name, "%s", path.c_str());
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
    std::string memory_;
};

// The "sending N bytes" lines of the monitor.
std::vector<std::string> sends_of(const MonitorCapture& monitor) {
    std::vector<std::string> sends;
    for (const auto& t : monitor.texts()) {
        std::size_t at = t.find("sending ");
        if (at != std::string::npos) sends.push_back(t.substr(at));
    }
    return sends;
}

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
    for (bool memory : {false, true})
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        SCOPED_TRACE(memory ? "from memory" : "from the descriptor");
        if (c == nullptr) connect_client();
        SyslogFile log;
        int sock = static_cast<int>(c->sock);
        respond(memory, k.name, k.content, 1);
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
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "from memory" : "from the descriptor");
        if (c == nullptr) connect_client();
        MonitorCapture monitor;
        debug_mask = 0x85;
        respond(memory, "empty.bin", "", 0);
        std::string path = c->text->send_name;
        EXPECT_EQ(net_send(c), -2);
        c = nullptr;
        EXPECT_EQ(read_all(peer_fd), "");
        EXPECT_TRUE(monitor.contains(path + ", 0 bytes\n"));
        EXPECT_FALSE(monitor.contains("sending "));
    }
}

TEST_F(Sending, AStreamWithoutDescriptorGoesInPiecesOf16384) {
    MonitorCapture monitor;
    debug_mask = 0x85;
    std::string content;
    for (int i = 0; i < 40000; ++i) content += static_cast<char>(i * 7);
    respond(true, "big.bin", content, 0);
    EXPECT_EQ(net_send(c), -2);
    EXPECT_EQ(read_all(peer_fd), content);
    EXPECT_EQ(sends_of(monitor), (std::vector<std::string>{"sending 16384 bytes\n", "sending 16384 bytes\n",
                                                           "sending 7232 bytes\n"}));
    EXPECT_TRUE(monitor.contains(", 40000 bytes\n"));
}

TEST_F(Sending, AFileGoesFromItsDescriptorInPiecesAsLargeAsTheSocketTakes) {
    // A text file: its bytes in one send, the end line in a second.
    MonitorCapture monitor;
    debug_mask = 0x85;
    SyslogFile log;
    std::string content;
    for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 26);
    int sock = static_cast<int>(c->sock);
    respond(false, "big.txt", content, 1);
    EXPECT_EQ(net_send(c), -2);
    EXPECT_EQ(read_all(peer_fd), content + "\r\n.\r\n");
    EXPECT_EQ(sends_of(monitor), (std::vector<std::string>{"sending 40000 bytes\n", "sending 5 bytes\n"}));
    EXPECT_TRUE(monitor.contains("big.txt, 40005 bytes\n"));
    char expected[80];
    std::snprintf(expected, sizeof expected, "%20s (%d)\t%ld bytes", "127.0.0.1", sock, 40005L);
    EXPECT_TRUE(log.has_line(expected)) << log.text();
}

TEST_F(Sending, AStreamThatConvertsItsBytesSendsWhatItReads) {
    // A text-mode stream of the layer reads CR LF as LF: what goes out is
    // what the stream reads, not the bytes of the file beneath it.
    std::string path = tree.file("converted.txt", "one\r\ntwo\r\n.\r\n");
    set_up_answer(win::dos_fopen(path.c_str(), "r"), path, 1);
    EXPECT_EQ(net_send(c), -2);
    EXPECT_EQ(read_all(peer_fd), "one\ntwo\n.\n\r\n.\r\n");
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
    // Large enough to fill both socket buffers; the file sparse, so it
    // costs no disk.
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "from memory" : "from the descriptor");
        if (c == nullptr) connect_client();
        SyslogFile log;
        if (memory) {
            respond_from_memory(tree / "huge.bin", std::string(64L << 20, 'h'), 0);
        } else {
            std::string path = tree / "huge.bin";
            int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_EQ(ftruncate(fd, 64L << 20), 0);
            ::close(fd);
            respond_with(path, 0);
        }

        EXPECT_EQ(net_send(c), -1);  // the last send would have blocked
        ASSERT_TRUE(alive());
        if (memory) {
            EXPECT_GT(c->tx_len, 0);  // the rest of the piece read waits
        } else {
            EXPECT_EQ(c->tx_len, 0);  // the rest waits in the file
            EXPECT_EQ(c->file_offset, c->bytes_sent);
        }
        EXPECT_EQ(c->write_ready, 0);
        EXPECT_EQ(c->errcount, 0);  // sends of this step had succeeded
        EXPECT_EQ(c->in_send, 0);
        std::int64_t sent = c->bytes_sent;
        EXPECT_GT(sent, 0);

        c->write_ready = 1;
        EXPECT_EQ(net_send(c), -1);
        EXPECT_EQ(c->errcount, 1);  // this step's first send failed
        EXPECT_EQ(c->bytes_sent, sent);
        EXPECT_EQ(log.text().find("net-error"), std::string::npos);  // would-block is silent
        close_socket(c);
        c = nullptr;
        peer::close_fd(peer_fd);
    }
}

// A file that changes while it is sent from its descriptor, after the
// client stopped reading for a while: it shrinks to nothing, or it grows.
TEST_F(Sending, AFileThatShrinksOrGrowsWhileSentEndsCleanly) {
    std::string content;
    for (int i = 0; content.size() < (16u << 20); ++i) content += "line " + std::to_string(i) + "\r\n";
    static const struct {
        const char* name;
        int text;
        bool shrinks;
    } kCases[] = {
        {"shrinks.bin", 0, true},
        {"shrinks.txt", 1, true},
        {"grows.bin", 0, false},
        {"grows.txt", 1, false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        if (c == nullptr) connect_client();
        MonitorCapture monitor;
        std::string path = tree.file(k.name, content);
        respond_with(path, k.text);
        EXPECT_EQ(net_send(c), -1);  // the socket is full
        ASSERT_TRUE(alive());
        const long long sent_before = c->bytes_sent;
        ASSERT_LT(sent_before, static_cast<long long>(content.size()));
        if (k.shrinks) {
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
        } else {
            std::FILE* f = std::fopen(path.c_str(), "ab");
            std::fputs("grown after the start\r\n", f);
            std::fclose(f);
        }

        // The client reads on; each time the socket takes data again the
        // record gets its write event, until it closes.
        std::string got;
        char buffer[65536];
        for (int i = 0; i < 1000000; ++i) {
            pollfd in{peer_fd, POLLIN, 0};
            if (poll(&in, 1, c == nullptr ? 5000 : 0) > 0) {
                ssize_t n = ::read(peer_fd, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (c == nullptr) break;
            pollfd out{static_cast<int>(c->sock), POLLOUT, 0};
            if (poll(&out, 1, 0) > 0 && (out.revents & POLLOUT) != 0) {
                c->write_ready = 1;
                if (net_send(c) == -2) c = nullptr;
            }
        }
        ASSERT_EQ(c, nullptr) << "the answer never ended";
        peer::close_fd(peer_fd);
        // Shrunk: what had been sent, no more; grown: the file as it was
        // when sending began. A text ends with its end line either way.
        const std::size_t file_bytes = k.shrinks ? static_cast<std::size_t>(sent_before) : content.size();
        const std::string want = content.substr(0, file_bytes) + (k.text != 0 ? "\r\n.\r\n" : "");
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_TRUE(monitor.contains(", " + std::to_string(want.size()) + " bytes\n"));
    }
}

}  // namespace
