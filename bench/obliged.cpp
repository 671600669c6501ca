// obliged: the reference server that pays what vardeln must pay for a request and nothing else.
//
// Like refserver (one thread, one epoll loop, one fixed answer), but each
// request also costs what vardeln's rules oblige it to:
//  - one lstat of the configuration file (an edit takes effect at once);
//  - one lstat of the answer file, whose bytes come from memory while its
//    device, inode, size and times stay (read again when they change); a
//    file larger than 64 KiB is opened and sent with sendfile instead;
//  - the answer's text with MSG_MORE, then the end-of-text line (the last
//    five bytes, with --text) in a send of its own;
//  - a graceful close: shutdown of the sending side, then the wait for the
//    client's end (its input read and thrown away) before the close;
//  - four log records a request to a live UNIX datagram receiver, the
//    records of one pass of the loop sent with one sendmmsg.
//
//   obliged PORT FILE CONFIG LOGSOCKET [--text] [--backlog N]

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "listen.h"

namespace {

constexpr size_t kKeptMax = 65536;  // larger answers go out with sendfile
constexpr size_t kEndLine = 5;      // "\r\n.\r\n"
constexpr int kRecordsMax = 512;    // records held for one sendmmsg

enum class Phase { reading, sending, lingering };

// One accepted connection.
struct Conn {
    Phase phase = Phase::reading;
    size_t sent = 0;  // bytes of the answer written so far
    int file = -1;    // the answer's descriptor while it goes out with sendfile
    off_t offset = 0;
};

const char* answer_path;
const char* config_path;
bool text = false;
std::string kept;        // the answer's bytes while its stamp stays
struct stat kept_stat{};  // their stamp
bool have_kept = false;
std::vector<Conn> conns;  // indexed by descriptor
int log_fd = -1;

// The records of this pass, sent together at its end.
char records[kRecordsMax][128];
size_t record_length[kRecordsMax];
int record_count = 0;

void add_record(const char* format, int fd, const char* what) {
    if (record_count == kRecordsMax) return;  // a full log drops them
    int n = std::snprintf(records[record_count], sizeof records[0], format, "127.0.0.1", fd, what);
    record_length[record_count++] = n < 0 ? 0 : static_cast<size_t>(n);
}

void flush_records() {
    if (record_count == 0 || log_fd < 0) {
        record_count = 0;
        return;
    }
    mmsghdr msgs[kRecordsMax];
    iovec iov[kRecordsMax];
    for (int i = 0; i < record_count; i++) {
        iov[i] = {records[i], record_length[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    (void)sendmmsg(log_fd, msgs, static_cast<unsigned>(record_count), MSG_DONTWAIT);
    record_count = 0;
}

bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The lookups of a request; reads the answer again when its stamp changed.
// False when the answer cannot be had.
bool look_up(struct stat* st) {
    struct stat config;
    (void)lstat(config_path, &config);
    if (lstat(answer_path, st) != 0) return false;
    if (static_cast<size_t>(st->st_size) > kKeptMax) return true;
    if (have_kept && same_stamp(*st, kept_stat)) return true;
    int fd = open(answer_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    kept.resize(static_cast<size_t>(st->st_size));
    ssize_t got = read(fd, kept.data(), kept.size());
    close(fd);
    if (got != static_cast<ssize_t>(kept.size())) return false;
    kept_stat = *st;
    have_kept = true;
    return true;
}

void drop(int fd) {
    if (conns[fd].file >= 0) close(conns[fd].file);
    conns[fd] = Conn{};
    close(fd);
}

// All is out: the FIN follows it, and the client's end is awaited.
void finish(int fd) {
    Conn& c = conns[fd];
    if (c.file >= 0) {
        close(c.file);
        c.file = -1;
    }
    add_record("%20s (%d)\t%s\r\n", fd, "bytes sent");
    shutdown(fd, SHUT_WR);
    c.phase = Phase::lingering;
}

// Sends the kept answer's bytes from c.sent up to `upto`; false when it must wait for EPOLLOUT
// (or the connection was dropped).
bool send_upto(int fd, size_t upto, int flags) {
    Conn& c = conns[fd];
    while (c.sent < upto) {
        ssize_t w = send(fd, kept.data() + c.sent, upto - c.sent, MSG_NOSIGNAL | flags);
        if (w < 0) {
            if (errno != EAGAIN) drop(fd);
            return false;
        }
        c.sent += static_cast<size_t>(w);
    }
    return true;
}

// Writes as much of the answer as the socket takes.
void write_answer(int fd) {
    Conn& c = conns[fd];
    if (c.file >= 0) {
        struct stat st;
        fstat(c.file, &st);
        while (c.offset < st.st_size) {
            ssize_t w = sendfile(fd, c.file, &c.offset, static_cast<size_t>(st.st_size - c.offset));
            if (w < 0) {
                if (errno != EAGAIN) drop(fd);
                return;
            }
            if (w == 0) break;
        }
        finish(fd);
        return;
    }
    // The text, then its end line in a send of its own.
    size_t body = text && kept.size() >= kEndLine ? kept.size() - kEndLine : kept.size();
    if (c.sent < body && !send_upto(fd, body, body < kept.size() ? MSG_MORE : 0)) return;
    if (c.sent < kept.size() && !send_upto(fd, kept.size(), 0)) return;
    finish(fd);
}

void start_answer(int fd) {
    Conn& c = conns[fd];
    add_record("%20s (%d)\t%s\r\n", fd, "received");
    struct stat st;
    if (!look_up(&st)) {
        drop(fd);
        return;
    }
    add_record("%20s (%d)\t%s\r\n", fd, "sending");
    c.phase = Phase::sending;
    c.sent = 0;
    if (static_cast<size_t>(st.st_size) > kKeptMax) {
        c.file = open(answer_path, O_RDONLY | O_CLOEXEC);
        if (c.file < 0) {
            drop(fd);
            return;
        }
        c.offset = 0;
    }
    write_answer(fd);
}

// Reads and throws away what a lingering connection's client still sends; closes at its end.
void drain(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r > 0) continue;
        if (r < 0 && errno == EAGAIN) return;
        drop(fd);
        return;
    }
}

void read_request(int fd) {
    switch (read_request_line(fd)) {
    case RequestRead::line: start_answer(fd); break;
    case RequestRead::waiting: break;
    case RequestRead::gone: drop(fd); break;
    }
}

void accept_all(int lfd, int ep) {
    accept_each(lfd, [ep](int fd) {
        fresh_record(conns, fd);
        add_record("%20s (%d)\t%s\r\n", fd, "connected ...");
        watch(ep, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    });
}

int connect_log(const char* path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: obliged PORT FILE CONFIG LOGSOCKET [--text] [--backlog N]\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    answer_path = argv[2];
    config_path = argv[3];
    int backlog = read_options(argc, argv, 5, &text);
    log_fd = connect_log(argv[4]);
    std::signal(SIGPIPE, SIG_IGN);
    conns.resize(1024);

    int lfd = listen_on(port, backlog, SOCK_NONBLOCK, "obliged");
    int ep = watch_listener(lfd);

    serve(
        ep, lfd, [&] { accept_all(lfd, ep); },
        [](int fd) {
            switch (conns[fd].phase) {
            case Phase::reading: read_request(fd); break;
            case Phase::sending: write_answer(fd); break;
            case Phase::lingering: drain(fd); break;
            }
        },
        flush_records);
}
