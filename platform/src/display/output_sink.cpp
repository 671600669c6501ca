// The display's output sink: a bounded backlog in front of a descriptor
// that is written only as far as it takes bytes without blocking.
#include "display/output_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/loop.h"

namespace plat::display {

namespace {

// The largest write to a terminal that is not non-blocking (poll says only
// that some room is there).
constexpr std::size_t kTtyPiece = 256;

}  // namespace

// Finds out what the descriptor is.
void OutputSink::open(int fd) {
    fd_ = fd;
    struct stat st {};
    dead_ = fd < 0 || fstat(fd, &st) != 0;
    if (dead_) return;
    if (S_ISREG(st.st_mode)) kind_ = Kind::file;
    else if (S_ISSOCK(st.st_mode)) kind_ = Kind::socket;
    else if (isatty(fd) == 1) kind_ = Kind::tty;
    else if (S_ISFIFO(st.st_mode)) kind_ = Kind::stream;
    else kind_ = Kind::file;
    int flags = fcntl(fd, F_GETFL);
    nonblocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Counts a piece that is dropped.
void OutputSink::refuse(std::size_t size) {
    dropped_bytes_ += size;
    ++dropped_pieces_;
}

// Drops what waits (the descriptor is gone, or the owner asked).
void OutputSink::lose_backlog() {
    dropped_bytes_ += held();
    backlog_.clear();
    start_ = 0;
}

// Takes a piece, or drops it when it does not fit.
bool OutputSink::offer(std::string_view bytes) {
    if (dead_) {
        refuse(bytes.size());
        return false;
    }
    if (held() == 0) {
        std::size_t written = 0;
        if (!write_some(bytes.data(), bytes.size(), &written)) {
            refuse(bytes.size() - written);
            return false;
        }
        if (written == bytes.size()) return true;
        // The rest of a piece that has begun must follow it, whatever the limit.
        backlog_.assign(bytes.substr(written));
        start_ = 0;
    } else if (held() + bytes.size() <= limit_) {
        backlog_.append(bytes);
    } else {
        refuse(bytes.size());
        drain();
        return false;
    }
    drain();
    return true;
}

// Drops what waits, counted.
void OutputSink::discard() {
    lose_backlog();
    watch_for_room(false);
}

// Writes from the backlog; tells the owner when it has drained.
void OutputSink::drain() {
    if (stopped_) {
        watch_for_room(false);  // a stopped sink must not keep the wait awake
        return;
    }
    bool had = held() > 0;
    while (!dead_ && held() > 0) {
        std::size_t written = 0;
        if (!write_some(backlog_.data() + start_, held(), &written)) break;
        if (written == 0) break;
        start_ += written;
    }
    if (dead_) lose_backlog();
    if (held() == 0) {
        backlog_.clear();
        start_ = 0;
    } else if (start_ > limit_ / 2) {
        backlog_.erase(0, start_);
        start_ = 0;
    }
    watch_for_room(held() > 0 && kind_ != Kind::file);
    if (had && held() == 0 && !dead_ && on_drained_ && !in_callback_) {
        in_callback_ = true;
        on_drained_();
        in_callback_ = false;
    }
}

// Writes what waits once more, as far as it goes; signal-safe calls only.
void OutputSink::final_write() {
    stopped_ = true;
    if (dead_ || held() == 0) return;
    std::size_t written = 0;
    write_some(backlog_.data() + start_, held(), &written);
    start_ += written;
}

// Leaves the event loop.
void OutputSink::detach() { watch_for_room(false); }

// Keeps the descriptor in the event loop for room, or takes it out.
void OutputSink::watch_for_room(bool on) {
    if (on && !watched_) {
        std::weak_ptr<OutputSink*> self = self_;
        watched_ = loop::watch(fd_, EPOLLOUT, [self](std::uint32_t) {
            if (auto s = self.lock()) (*s)->drain();
        }, "display output");
    } else if (!on && watched_) {
        loop::unwatch(fd_);
        watched_ = false;
    }
}

// Writes as much as the descriptor takes now without waiting. Returns false
// when the output is gone for good (a closed pipe, a bad descriptor); a
// closed pipe's SIGPIPE is kept from ending the program.
bool OutputSink::write_some(const char* data, std::size_t size, std::size_t* written) {
    *written = 0;
    while (*written < size) {
        std::size_t chunk = size - *written;
        if ((kind_ == Kind::stream || kind_ == Kind::tty) && !nonblocking_) {
            pollfd p{fd_, POLLOUT, 0};
            int ready = poll(&p, 1, 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return true;
            if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
                dead_ = true;
                return false;
            }
            if ((p.revents & POLLOUT) == 0) {
                if ((p.revents & POLLHUP) != 0) {
                    dead_ = true;
                    return false;
                }
                return true;
            }
            chunk = std::min<std::size_t>(chunk, kind_ == Kind::tty ? kTtyPiece : PIPE_BUF);
        }
        ssize_t n = 0;
        int error = 0;
        if (kind_ == Kind::socket) {
            n = send(fd_, data + *written, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
            error = errno;
        } else if (kind_ != Kind::stream) {
            // Only a pipe raises SIGPIPE: a file, a device or a terminal
            // takes a plain write.
            n = write(fd_, data + *written, chunk);
            error = errno;
        } else {
            // Block SIGPIPE around the write and take a SIGPIPE that the
            // write raised, unless one was pending before.
            sigset_t pipe_set, old_set, pending;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
            sigpending(&pending);
            bool was_pending = sigismember(&pending, SIGPIPE) == 1;
            n = write(fd_, data + *written, chunk);
            error = errno;
            if (n < 0 && error == EPIPE && !was_pending) {
                timespec zero{0, 0};
                sigtimedwait(&pipe_set, nullptr, &zero);
            }
            pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
        }
        if (n > 0) {
            *written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return true;
        dead_ = true;
        return false;
    }
    return true;
}

}  // namespace plat::display
