// SYSLOG: records one event text in the system log, never blocking the
// caller.
//
// The text is formatted into a bounded buffer (a longer text is cut), its
// trailing line end is dropped (the server ends most texts with "\r\n",
// which is the end of the record, not part of it), and every byte that
// could start a new line or act on a terminal is escaped: CR as \r, LF as
// \n, the other control codes below 32 except tab, DEL and 0x80 to 0x9F as
// \xNN. Then:
// - when SYSLOG_FILE names a file, one line "<time stamp> <text>\n" is
//   appended there with one write on a descriptor opened with O_APPEND, so
//   that lines of several writers never mix (the file is opened for each
//   call, which lets the operator rotate it at any time);
// - otherwise the text goes as one datagram, "<14>Mmm dd hh:mm:ss
//   vardeln[pid]: text" (facility user, level informational), to the host's
//   system log socket /dev/log, else systemd journal's own syslog socket
//   /run/systemd/journal/dev-log (a container may lack /dev/log), sent
//   without waiting: when its queue is full the record is dropped;
// - when no such socket takes it and standard error is the journal's
//   stream (JOURNAL_STREAM names its device and inode, as systemd sets it
//   for a service), the record goes there as "<6>text\n", which the
//   journal reads as a record of level informational;
// - else the record is lost, and the result says so.
// SYSLOG_SOCKET names another socket path in place of the two sockets (for
// tests).
//
// The result is 0 when the record was handed on (or dropped by a full
// log), -1 when no log could be reached: the file cannot be opened, or no
// socket and no journal stream exists.
//
// Held records. In a program that runs the platform layer's event loop
// (the layer is loaded and offers plat_hold_output), a record is made and
// time-stamped when the call is made, and held: the records of one pass of
// the loop go out together before the loop may wait (and at exit, and on a
// fatal signal), the datagrams with one sendmmsg, the file's lines with one
// write (the file is opened for each pass). The process id and the
// environment are read once, at the first held record. Whether a log can
// be reached is found out once a pass: the socket's connection is made (or
// found missing) at the pass's first record, and a missing socket is not
// looked up again before the next pass; for the file, the result is what
// the last write found (the first call opens the file to see). A pass that
// makes more records than the buffer holds sends them in several pieces.
// Without the layer (or with its test hook PLATFORM_NO_BATCHING=1) every
// record is written at once, and the environment read for each.

#include "syslog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr std::size_t kTextSize = 2048;                 // formatted text, cut beyond
constexpr std::size_t kEscapedSize = kTextSize * 4 + 1;  // every byte as \xNN at worst
constexpr std::size_t kLineSize = kEscapedSize + 128;    // with time stamp or header
constexpr const char* kDefaultSocket = "/dev/log";
constexpr const char* kJournalSocket = "/run/systemd/journal/dev-log";
constexpr const char* kTag = "vardeln";

// Escapes the text into out (of kEscapedSize bytes); returns its length.
std::size_t escape(const char* text, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        unsigned char c = *p;
        if (c == '\t' || (c >= 0x20 && c < 0x7F) || c >= 0xA0) {
            out[n++] = static_cast<char>(c);
        } else if (c == '\r') {
            out[n++] = '\\';
            out[n++] = 'r';
        } else if (c == '\n') {
            out[n++] = '\\';
            out[n++] = 'n';
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
        }
    }
    out[n] = '\0';
    return n;
}

// Appends one line to the file at path: the local time stamp with
// milliseconds and the time zone's offset (ISO 8601), a space, the text.
bool append_to_file(const char* path, const char* text, std::size_t length) {
    char line[kLineSize];
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::size_t s = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(stamp + s, sizeof stamp - s, ".%03ld%s", static_cast<long>(now.tv_usec / 1000),
                  zone);
    int n = std::snprintf(line, sizeof line, "%s %.*s\n", stamp, static_cast<int>(length), text);
    if (n <= 0) return true;
    std::size_t size = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                                 : sizeof line - 1;
    // O_NONBLOCK: a fifo without a reader is refused at once, and a full one
    // takes nothing rather than stop the caller.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return false;
    (void)!write(fd, line, size);
    close(fd);
    return true;
}

// Sends one datagram to a system log socket: true when it was sent or the
// log was full, false when the socket is missing or refuses it. The socket
// stays connected to the log's path, so that a record costs no lookup of
// the path; when the log's socket has gone (its daemon restarted) the
// record is sent once more on a fresh connection.
bool send_to_socket(const char* path, const char* message, std::size_t size) {
    static int sock = -1;
    // The path sock is connected to (empty: none), in a fixed buffer: a
    // record may be made when memory has run out.
    static char connected_to[sizeof(sockaddr_un::sun_path)];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);

    if (sock < 0) {
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0) return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (std::strcmp(connected_to, path) != 0) {
            connected_to[0] = '\0';
            if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                return false;
            std::memcpy(connected_to, path, std::strlen(path) + 1);
        }
        if (send(sock, message, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
        // A full log drops the record; a vanished one is looked up again.
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) return true;
        connected_to[0] = '\0';
    }
    return false;
}

// Whether standard error is the journal's stream that JOURNAL_STREAM
// ("device:inode") names.
bool stderr_is_journal() {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr || env[0] == '\0') return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(env, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

// Writes one record to the journal's stream on standard error without
// waiting: a socket takes it with a non-blocking send, anything else only
// when it has room now (a record of at most PIPE_BUF bytes then goes in
// whole).
bool send_to_journal_stream(const char* text, std::size_t length) {
    if (!stderr_is_journal()) return false;
    char line[kLineSize];
    int n = std::snprintf(line, sizeof line, "<6>%.*s\n", static_cast<int>(length), text);
    if (n <= 0) return true;
    std::size_t size = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                                 : sizeof line - 1;
    struct stat st {};
    if (fstat(2, &st) == 0 && S_ISSOCK(st.st_mode)) {
        (void)!send(2, line, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        return true;
    }
    if (size > PIPE_BUF) {
        size = PIPE_BUF;
        line[size - 1] = '\n';
    }
    pollfd p{2, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) (void)!write(2, line, size);
    return true;
}

// Hands one record to the host's system log: its socket, else the
// journal's stream; false when neither is there.
bool send_to_system_log(const char* text, std::size_t length) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    char message[kLineSize];
    int n = std::snprintf(message, sizeof message, "<14>%s %s[%ld]: %.*s", stamp, kTag,
                          static_cast<long>(getpid()), static_cast<int>(length), text);
    if (n <= 0) return true;
    std::size_t size = static_cast<std::size_t>(n) < sizeof message ? static_cast<std::size_t>(n)
                                                                    : sizeof message - 1;

    const char* env = std::getenv("SYSLOG_SOCKET");
    if (env != nullptr && env[0] != '\0') {
        if (send_to_socket(env, message, size)) return true;
    } else {
        if (send_to_socket(kDefaultSocket, message, size)) return true;
        if (send_to_socket(kJournalSocket, message, size)) return true;
    }
    return send_to_journal_stream(text, length);
}


// ---------------------------------------------------------------- held records

constexpr std::size_t kHeldBytes = 64 * 1024;  // records of a pass held at most
constexpr std::size_t kHeldRecords = 128;

// What is read once, at the first held record.
struct Setup {
    std::string file;    // SYSLOG_FILE, empty: none
    std::string socket;  // SYSLOG_SOCKET, empty: the host's two sockets
    long pid = 0;
};

// The records of this pass: their bytes one after the other, and where
// each ends. count grows only once a record is whole, so that a writer
// called from a signal handler sees whole records only.
struct Held {
    char bytes[kHeldBytes];
    std::size_t ends[kHeldRecords];
    volatile std::size_t count = 0;

    std::size_t used() const { return count == 0 ? 0 : ends[count - 1]; }
};

Setup* setup = nullptr;
Held held;
int file_reached = -1;       // the file: -1 not tried yet, 0 cannot be written, 1 written
bool pass_checked = false;   // the socket was looked for in this pass
const char* pass_socket = nullptr;  // the socket path connected in this pass, or none
int held_sock = -1;                 // the socket of the held records
std::string held_connected;         // the path it is connected to; empty: none

// The layer's registration, when the layer is loaded (a weak reference:
// SYSLOG does not link it).
extern "C" int plat_hold_output(int (*writer)()) __attribute__((weak));

int write_held();

// At exit: what a full log has not yet taken gets a few more tries, at
// most about a tenth of a second in all, as the log drains.
void write_held_at_exit() {
    for (int tries = 0; tries < 50 && write_held() != 0; ++tries) {
        pollfd p{held_sock, POLLOUT, 0};
        poll(&p, 1, 2);
    }
}

// Whether records are held; sets up at the first call.
bool holding() {
    static int state = -1;  // -1 not known yet, 0 no, 1 yes
    if (state >= 0) return state == 1;
    state = 0;
    if (plat_hold_output != nullptr && plat_hold_output(write_held) == 1) {
        setup = new Setup;
        const char* file = std::getenv("SYSLOG_FILE");
        if (file != nullptr) setup->file = file;
        const char* sock = std::getenv("SYSLOG_SOCKET");
        if (sock != nullptr) setup->socket = sock;
        setup->pid = static_cast<long>(getpid());
        std::atexit(write_held_at_exit);
        state = 1;
    }
    return state == 1;
}

// The time stamp texts, made again only when the second changes.
struct Stamps {
    time_t second = -1;
    char file[40];  // "2024-01-31T12:00:00" of the file's lines
    char zone[16];  // "+0100"
    char header[40];  // "<14>Jan 31 12:00:00 vardeln[pid]: "
    std::size_t file_length = 0, header_length = 0;
};

Stamps stamps;

void update_stamps(time_t second) {
    if (second == stamps.second) return;
    stamps.second = second;
    tm local{};
    localtime_r(&second, &local);
    stamps.file_length = std::strftime(stamps.file, sizeof stamps.file, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(stamps.zone, sizeof stamps.zone, "%z", &local);
    char when[32];
    std::strftime(when, sizeof when, "%b %e %H:%M:%S", &local);
    int n = std::snprintf(stamps.header, sizeof stamps.header, "<14>%s %s[%ld]: ", when, kTag,
                          setup->pid);
    stamps.header_length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamps.header - 1) : 0;
}

// Keeps the held records from the first-th on (moved to the front).
void keep_from(std::size_t first) {
    std::size_t count = held.count;
    if (first == 0) return;
    if (first >= count) {
        held.count = 0;
        return;
    }
    std::size_t start = held.ends[first - 1];
    held.count = 0;
    std::memmove(held.bytes, held.bytes + start, held.ends[count - 1] - start);
    for (std::size_t i = first; i < count; ++i) held.ends[i - first] = held.ends[i] - start;
    held.count = count - first;
}

// Appends one record's bytes to the held ones, writing those first when
// they would not fit.
void hold(const char* a, std::size_t a_size, const char* b, std::size_t b_size, const char* c,
          std::size_t c_size) {
    std::size_t size = a_size + b_size + c_size;
    if (size > kHeldBytes) return;
    if (held.count == kHeldRecords || held.used() + size > kHeldBytes) write_held();
    // A log that takes nothing left them held: the oldest are dropped, as
    // a full log drops records.
    while (held.count > 0 && (held.count == kHeldRecords || held.used() + size > kHeldBytes))
        keep_from(1);
    char* at = held.bytes + held.used();
    std::memcpy(at, a, a_size);
    std::memcpy(at + a_size, b, b_size);
    std::memcpy(at + a_size + b_size, c, c_size);
    held.ends[held.count] = held.used() + size;
    held.count = held.count + 1;
}

// Opens the log file for one write; -1 when it cannot be.
int open_file(const char* path) {
    // O_NONBLOCK: a fifo without a reader is refused at once, and a full one
    // takes nothing rather than stop the caller.
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
}

// Holds a line for the file.
int hold_file_line(const char* text, std::size_t length) {
    if (file_reached < 0) {
        int fd = open_file(setup->file.c_str());
        file_reached = fd >= 0 ? 1 : 0;
        if (fd >= 0) close(fd);
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    update_stamps(now.tv_sec);
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%s.%03ld%s ", stamps.file,
                          static_cast<long>(now.tv_usec / 1000), stamps.zone);
    std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    // The line as append_to_file makes it: cut to its buffer's size.
    if (size + length + 1 > kLineSize - 1) length = kLineSize - 2 - size;
    hold(stamp, size, text, length, "\n", 1);
    return file_reached == 1 ? 0 : -1;
}


// Connects the held records' socket to a path; false when it cannot.
bool connect_held(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t length = std::strlen(path);
    if (length >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, length + 1);
    if (held_sock < 0) {
        held_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (held_sock < 0) return false;
    }
    held_connected.clear();
    if (connect(held_sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    held_connected = path;
    return true;
}

// Finds the pass's socket: the one that is connected, else the first of
// the paths that takes a connection; none when no path does.
void check_socket() {
    pass_checked = true;
    pass_socket = nullptr;
    const char* paths[2] = {kDefaultSocket, kJournalSocket};
    int count = 2;
    if (!setup->socket.empty()) {
        paths[0] = setup->socket.c_str();
        count = 1;
    }
    for (int i = 0; i < count; ++i) {
        if (held_connected == paths[i] || connect_held(paths[i])) {
            pass_socket = paths[i];
            return;
        }
    }
}

// Holds a datagram for the system log; without a socket in this pass, the
// record goes to the journal's stream at once or is lost.
int hold_datagram(const char* text, std::size_t length) {
    if (!pass_checked) check_socket();
    if (pass_socket == nullptr) return send_to_journal_stream(text, length) ? 0 : -1;
    update_stamps(std::time(nullptr));
    if (stamps.header_length + length > kLineSize - 1) length = kLineSize - 1 - stamps.header_length;
    hold(stamps.header, stamps.header_length, text, length, "", 0);
    return 0;
}

// Sends the held datagrams, as many as one sendmmsg takes at a time;
// returns how many are done with. A full log (its queue holds as many
// datagrams as the host allows) keeps the rest held for a later try; a log
// whose socket went away is connected again once and given the rest; what
// no socket takes goes to the journal's stream, if there is one.
std::size_t send_held(std::size_t count) {
    mmsghdr messages[kHeldRecords];
    iovec pieces[kHeldRecords];
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        start = i == 0 ? 0 : held.ends[i - 1];
        pieces[i].iov_base = held.bytes + start;
        pieces[i].iov_len = held.ends[i] - start;
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    bool reconnected = false;
    std::size_t next = 0;
    while (next < count) {
        int sent = held_sock < 0 || held_connected.empty()
                       ? -1
                       : sendmmsg(held_sock, messages + next, static_cast<unsigned>(count - next),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            continue;
        }
        bool gone = held_sock < 0 || held_connected.empty() || errno == ECONNREFUSED ||
                    errno == ENOTCONN || errno == ECONNRESET;
        if (!gone) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return next;  // full: later
            ++next;  // a record the log refuses is dropped
            continue;
        }
        std::string path = held_connected.empty() ? std::string(pass_socket ? pass_socket : "")
                                                  : held_connected;
        if (!reconnected && !path.empty() && connect_held(path.c_str())) {
            reconnected = true;
            continue;
        }
        // No socket takes the rest: the journal's stream, or lost.
        held_connected.clear();
        for (; next < count; ++next) {
            const char* record = static_cast<const char*>(pieces[next].iov_base);
            std::size_t size = pieces[next].iov_len;
            const char* text = static_cast<const char*>(std::memchr(record, ']', size));
            if (text == nullptr || size - static_cast<std::size_t>(text - record) < 3) continue;
            text += 3;
            send_to_journal_stream(text, size - static_cast<std::size_t>(text - record));
        }
    }
    return count;
}

// Writes the held records: one write to the file, or the datagrams; starts
// a new pass. Only calls that are safe in a signal handler, and the
// records counted whole. Returns 1 when records are still held (a full
// log): the layer calls again soon.
int write_held() {
    std::size_t count = held.count;
    std::size_t done = count;
    if (count > 0 && setup != nullptr) {
        if (!setup->file.empty()) {
            int fd = open_file(setup->file.c_str());
            file_reached = fd >= 0 ? 1 : 0;
            if (fd >= 0) {
                (void)!write(fd, held.bytes, held.ends[count - 1]);
                close(fd);
            }
        } else {
            done = send_held(count);
        }
    }
    keep_from(done);
    pass_checked = false;
    pass_socket = nullptr;
    return held.count > 0 ? 1 : 0;
}

}  // namespace

extern "C" int SYSLOG(const char* format, ...) {
    if (format == nullptr) return 0;
    int saved_errno = errno;  // the caller may still want its own errno

    char text[kTextSize];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        errno = saved_errno;
        return 0;
    }
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }

    char escaped[kEscapedSize];
    std::size_t escaped_length = escape(text, escaped);

    if (holding()) {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        int result = setup->file.empty() ? hold_datagram(escaped, escaped_length)
                                         : hold_file_line(escaped, escaped_length);
        errno = saved_errno;
        return result;
    }

    const char* file = std::getenv("SYSLOG_FILE");
    bool reached = false;
    if (file != nullptr && file[0] != '\0') {
        reached = append_to_file(file, escaped, escaped_length);
    } else {
        reached = send_to_system_log(escaped, escaped_length);
    }
    errno = saved_errno;
    return reached ? 0 : -1;
}
