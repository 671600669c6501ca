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

#include "syslog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
    static std::string connected_to;  // the path sock is connected to; empty: none
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);

    if (sock < 0) {
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0) return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connected_to != path) {
            connected_to.clear();
            if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                return false;
            connected_to = path;
        }
        if (send(sock, message, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
        // A full log drops the record; a vanished one is looked up again.
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) return true;
        connected_to.clear();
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
