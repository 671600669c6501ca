// The display's output sink: it never blocks, keeps what fits its backlog,
// drops and counts the rest, and drains the backlog from the event loop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "display/output_sink.h"
#include "scratch_dir.h"
#include "win/user.h"

namespace {

using plat::display::OutputSink;

// A pipe whose ends close with the test; the write end non-blocking when asked.
struct Pipe {
    int r = -1;
    int w = -1;
    explicit Pipe(bool nonblocking = false) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
            fcntl(r, F_SETFL, O_NONBLOCK);
            if (nonblocking) fcntl(w, F_SETFL, O_NONBLOCK);
        }
    }
    ~Pipe() {
        close_read();
        if (w >= 0) close(w);
    }
    void close_read() {
        if (r >= 0) close(r);
        r = -1;
    }
    // Reads what is there now.
    std::string take() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(r, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// Runs the event loop once, without waiting.
void pump() {
    win::MSG m{};
    for (int i = 0; i < 10 && win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE); ++i) win::DispatchMessage(&m);
}

// A piece of `size` bytes that tells which piece it is.
std::string piece(int n, std::size_t size) {
    std::string s = "<" + std::to_string(n) + ">";
    s.resize(size, static_cast<char>('a' + n % 26));
    return s;
}

TEST(OutputSink, KeepsWhatFitsDropsTheRestCountedAndDrainsWhenThereIsRoom) {
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
        Pipe p(nonblocking);
        ASSERT_GE(p.w, 0);
        OutputSink sink(8192);
        int drained = 0;
        sink.on_drained([&] { ++drained; });
        sink.open(p.w);
        // Nobody reads: the pipe fills, then the backlog, then pieces are
        // dropped whole; no offer blocks.
        std::string accepted;
        int refused = 0;
        std::uint64_t refused_bytes = 0;
        for (int i = 0; i < 200; ++i) {
            std::string s = piece(i, 1000);
            if (sink.offer(s)) {
                accepted += s;
            } else {
                ++refused;
                refused_bytes += s.size();
            }
        }
        EXPECT_GT(refused, 0);
        EXPECT_LE(sink.held(), 8192u);
        EXPECT_EQ(sink.dropped_pieces(), static_cast<std::uint64_t>(refused));
        EXPECT_EQ(sink.dropped_bytes(), refused_bytes);
        EXPECT_EQ(drained, 0);
        // Reading lets the event loop drain the backlog; everything kept
        // arrives whole and in order.
        std::string got;
        for (int i = 0; i < 1000 && (sink.held() > 0 || got.size() < accepted.size()); ++i) {
            got += p.take();
            pump();
        }
        got += p.take();
        EXPECT_EQ(sink.held(), 0u);
        EXPECT_EQ(got, accepted);
        EXPECT_EQ(drained, 1);
        EXPECT_FALSE(sink.gone());
        sink.detach();
    }
}

TEST(OutputSink, APieceThatHasBegunIsKeptWholeAndDiscardingCountsWhatWaits) {
    Pipe p;
    OutputSink sink(100);
    sink.open(p.w);
    // Larger than the pipe and the limit, with nothing waiting: written as
    // far as the pipe takes it, the rest kept.
    std::string big = piece(1, 200000);
    EXPECT_TRUE(sink.offer(big));
    std::size_t held = sink.held();
    EXPECT_GT(held, 100u);
    EXPECT_LT(held, big.size());
    EXPECT_FALSE(sink.offer("x"));  // nothing more fits behind it
    sink.discard();
    EXPECT_EQ(sink.held(), 0u);
    EXPECT_EQ(sink.dropped_bytes(), held + 1);
    EXPECT_EQ(p.take(), big.substr(0, big.size() - held));
    EXPECT_TRUE(sink.offer("after"));
    EXPECT_EQ(p.take(), "after");
}

TEST(OutputSink, AClosedReaderEndsTheOutputWithoutSigpipe) {
    Pipe p;
    OutputSink sink(1024);
    sink.open(p.w);
    p.close_read();
    EXPECT_FALSE(sink.offer("lost"));  // SIGPIPE would end the test program
    EXPECT_TRUE(sink.gone());
    EXPECT_FALSE(sink.offer("also lost"));
    EXPECT_EQ(sink.dropped_pieces(), 2u);
    EXPECT_EQ(sink.dropped_bytes(), 4u + 9u);
}

TEST(OutputSink, AFileTakesEverythingAndAnUnopenedSinkNothing) {
    test_support::ScratchDir dir;
    std::string path = dir / "out.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        OutputSink sink(16);
        sink.open(fd);
        EXPECT_TRUE(sink.offer(piece(0, 100)));
        EXPECT_TRUE(sink.offer("tail"));
        EXPECT_EQ(sink.held(), 0u);
    }
    close(fd);
    EXPECT_EQ(test_support::read_file(path), piece(0, 100) + "tail");

    OutputSink unopened(16);
    EXPECT_FALSE(unopened.offer("nowhere"));
    EXPECT_TRUE(unopened.gone());
    EXPECT_EQ(unopened.dropped_bytes(), 7u);
}

TEST(OutputSink, TheLastWriteWritesWhatWaitsAndTheEventWaitNoMore) {
    Pipe p;
    OutputSink sink(1 << 20);
    sink.open(p.w);
    std::string big = piece(2, 150000);
    ASSERT_TRUE(sink.offer(big));
    ASSERT_GT(sink.held(), 0u);
    std::string got = p.take();
    sink.final_write();
    got += p.take();
    std::size_t left = sink.held();
    pump();
    got += p.take();
    EXPECT_EQ(sink.held(), left);  // drained no more after the last write
    EXPECT_EQ(got, big.substr(0, big.size() - left));
    EXPECT_GT(got.size(), 65536u);
    sink.detach();

    // A stopped sink writes nothing of what waits.
    Pipe q;
    OutputSink stopped(1 << 20);
    stopped.open(q.w);
    ASSERT_TRUE(stopped.offer(big));
    std::size_t waiting = stopped.held();
    std::string first = q.take();
    stopped.stop();
    pump();
    EXPECT_EQ(q.take(), "");
    EXPECT_EQ(stopped.held(), waiting);
    EXPECT_EQ(first, big.substr(0, big.size() - waiting));
    stopped.detach();
}

}  // namespace
