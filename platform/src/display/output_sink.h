// The display's output: bytes for a descriptor that must never block the
// message loop. Both backends write through one: the headless display its
// console lines, the terminal desktop its frames.
//
// A piece offered is written at once as far as the descriptor takes it
// when nothing waits before it; what it does not take waits in a backlog
// that the event loop drains when the descriptor has room. A piece that
// would make the backlog larger than its limit is dropped whole, and so is
// everything once the descriptor is gone (a closed reader, an error other
// than "would block"); the sink counts what it drops. How a descriptor is
// written without blocking depends on what it is:
//   a regular file or a device that never blocks: write;
//   a pipe or FIFO: poll, then at most PIPE_BUF bytes a write, SIGPIPE held
//     off around it (a closed reader ends the output, not the program);
//   a terminal: poll, then pieces of 256 bytes;
//   a socket: a non-blocking send;
//   a description that is non-blocking itself: write until it would block.
// The descriptor's flags are never changed: a description may be shared
// with other processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plat::display {

class OutputSink {
public:
    // A sink that holds at most `limit` bytes back.
    explicit OutputSink(std::size_t limit) : limit_(limit) {}
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Takes a descriptor (it stays the caller's) and finds out how it can
    // be written. Before this, and for a descriptor that cannot be
    // examined, everything offered is dropped.
    void open(int fd);
    // A function that runs when the backlog has drained (it held bytes and
    // now holds none); the function may offer more.
    void on_drained(std::function<void()> callback) { on_drained_ = std::move(callback); }

    // Offers a piece: written now as far as it goes when nothing waits,
    // the rest kept; kept whole behind what waits when both fit the limit.
    // False when the piece was dropped (counted).
    bool offer(std::string_view bytes);
    // Drops what waits (counted).
    void discard();
    // Writes from the backlog as far as the descriptor takes it, and keeps
    // the descriptor in the event loop while something is left.
    void drain();
    // One last write of what waits, at once, with only calls that are safe
    // in a signal handler; the event loop drains nothing afterwards.
    void final_write();
    // Drains nothing more (safe in a signal handler): what waits stays
    // unwritten. A piece offered later is still written as far as it goes
    // at once when nothing waits.
    void stop() { stopped_ = true; }
    // Leaves the event loop.
    void detach();

    // Bytes waiting.
    std::size_t held() const { return backlog_.size() - start_; }
    // Whether the descriptor is gone for good.
    bool gone() const { return dead_; }
    // Bytes dropped so far, and pieces refused.
    std::uint64_t dropped_bytes() const { return dropped_bytes_; }
    std::uint64_t dropped_pieces() const { return dropped_pieces_; }

private:
    enum class Kind { file, stream, tty, socket };

    // Writes as much as the descriptor takes now; false when it is gone.
    bool write_some(const char* data, std::size_t size, std::size_t* written);
    void refuse(std::size_t size);
    void lose_backlog();
    void watch_for_room(bool on);

    std::size_t limit_;
    int fd_ = -1;
    Kind kind_ = Kind::file;
    bool nonblocking_ = false;
    bool dead_ = true;  // until opened
    bool stopped_ = false;
    bool watched_ = false;
    bool in_callback_ = false;
    std::string backlog_;
    std::size_t start_ = 0;  // the backlog's first byte not yet written
    std::uint64_t dropped_bytes_ = 0;
    std::uint64_t dropped_pieces_ = 0;
    std::function<void()> on_drained_;
    // Tells the event loop's callback whether the sink still exists.
    std::shared_ptr<OutputSink*> self_ = std::make_shared<OutputSink*>(this);
};

}  // namespace plat::display
