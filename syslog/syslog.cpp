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
// fatal signal), the datagrams with sendmmsg, the file's lines with one
// writev (the file is opened for each pass). The process id and the
// environment are read once, at the first held record. Whether a log can
// be reached is found out once a pass: the socket's connection is made (or
// found missing) at the pass's first record, and a missing socket is not
// looked up again before the next pass; for the file, the result is what
// the last write found (the first call opens the file to see). A pass that
// makes more than 128 records or 64 KiB offers them as they come, in
// pieces of that size.
//
// Records that the log does not take at once (its queue is full) stay
// held, in order, in a store of 8 MiB, and go out when the log's socket has
// room again: the layer watches it. A record that finds the store full is
// lost and counted (SYSLOG_LOST), and so is every later one until the
// record "N records lost" fits in the store: it goes out in their place,
// before the next record. At exit the store gets a tenth of a second.
// Without the layer (or with its test hook PLATFORM_NO_BATCHING=1) every
// record is written at once, and the environment read for each; a record
// that a full log drops is counted the same way, and the loss record is
// sent before the next record the log takes.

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
#include <cstdint>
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

unsigned long long lost_total = 0;   // records lost since the start
unsigned long long lost_unsaid = 0;  // of them, not yet told by a loss record

// The text of the loss record, "N records lost", without a call that is
// unsafe in a signal handler; returns its length.
std::size_t loss_text(unsigned long long n, char* out) {
    char digits[24];
    std::size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    std::size_t length = 0;
    while (d > 0) out[length++] = digits[--d];
    static const char kWords[] = " records lost";
    std::memcpy(out + length, kWords, sizeof kWords - 1);
    return length + sizeof kWords - 1;
}

// Escapes the length bytes of text into out (of kEscapedSize bytes);
// returns the escaped length.
std::size_t escape(const char* text, std::size_t length, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t n = 0;
    const auto* end = reinterpret_cast<const unsigned char*>(text) + length;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p != end; ++p) {
        // Eight characters from 32 to 126 go as they are, in one copy.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            if ((((w - kOnes * 32) & ~w) | (w + kOnes) | w) & kHighs) break;
            std::memcpy(out + n, p, 8);
            n += 8;
            p += 8;
        }
        if (p == end) break;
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

// What became of a datagram.
enum class Sent { yes, full, no };

// Sends one datagram to a system log socket: yes when it was sent, full
// when the log's queue was full (the record is dropped), no when the
// socket is missing or refuses it. The socket stays connected to the log's
// path, so that a record costs no lookup of the path; when the log's socket
// has gone (its daemon restarted) the record is sent once more on a fresh
// connection.
Sent send_to_socket(const char* path, const char* message, std::size_t size) {
    static int sock = -1;
    // The path sock is connected to (empty: none), in a fixed buffer: a
    // record may be made when memory has run out.
    static char connected_to[sizeof(sockaddr_un::sun_path)];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return Sent::no;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);

    if (sock < 0) {
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0) return Sent::no;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (std::strcmp(connected_to, path) != 0) {
            connected_to[0] = '\0';
            if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                return Sent::no;
            std::memcpy(connected_to, path, std::strlen(path) + 1);
        }
        if (send(sock, message, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return Sent::yes;
        // A full log drops the record; a vanished one is looked up again.
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) return Sent::full;
        connected_to[0] = '\0';
    }
    return Sent::no;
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

    // Records a full log dropped are told by a loss record before the next
    // one that it takes; this one is dropped too while that does not go.
    char loss[kLineSize];
    std::size_t loss_size = 0;
    if (lost_unsaid > 0) {
        int header = std::snprintf(loss, sizeof loss, "<14>%s %s[%ld]: ", stamp, kTag,
                                   static_cast<long>(getpid()));
        if (header > 0) loss_size = static_cast<std::size_t>(header) + loss_text(lost_unsaid, loss + header);
    }
    const char* env = std::getenv("SYSLOG_SOCKET");
    const char* paths[2] = {kDefaultSocket, kJournalSocket};
    int count = 2;
    if (env != nullptr && env[0] != '\0') {
        paths[0] = env;
        count = 1;
    }
    for (int i = 0; i < count; ++i) {
        Sent sent = Sent::yes;
        if (loss_size > 0) sent = send_to_socket(paths[i], loss, loss_size);
        if (sent == Sent::yes) {
            if (loss_size > 0) lost_unsaid = 0;
            loss_size = 0;
            sent = send_to_socket(paths[i], message, size);
        }
        if (sent == Sent::no) continue;
        if (sent == Sent::full) {
            ++lost_total;
            ++lost_unsaid;
        }
        return true;
    }
    return send_to_journal_stream(text, length);
}


// ---------------------------------------------------------------- held records

// Records the log cannot take yet are held, in the order they were made,
// up to this many bytes and records; beyond, new records are lost and
// counted, and a record "N records lost" takes their place as soon as one
// fits.
constexpr std::size_t kStoreBytes = 8u << 20;
constexpr std::size_t kStoreRecords = 1u << 16;
// Records made since the last write are offered at once when they reach
// this much, so that a pass of the loop that runs long (it never waits)
// does not hold them all until it ends.
constexpr std::size_t kPassBytes = 64 * 1024;
constexpr std::size_t kPassRecords = 128;
// Datagrams handed to one sendmmsg.
constexpr std::size_t kSendBatch = 128;

// What is read once, at the first held record.
struct Setup {
    std::string file;    // SYSLOG_FILE, empty: none
    std::string socket;  // SYSLOG_SOCKET, empty: the host's two sockets
    long pid = 0;
};

// One held record: where its bytes lie in the store, and how many.
struct Slot {
    std::size_t at;
    std::size_t size;
};

// The held records: a ring of slots over a ring of bytes, in which each
// record's bytes lie in one piece (a record that does not fit before the
// end of the bytes goes to their start). count grows only once a record is
// whole, so that a writer called from a signal handler sees whole records
// only. Static storage: a page is used only once records reach it.
struct Store {
    char bytes[kStoreBytes];
    Slot slots[kStoreRecords];
    volatile std::size_t first;  // the oldest record's slot
    volatile std::size_t count;  // records held
    std::size_t next_at;         // where the next record's bytes go
    std::size_t fresh;           // records made since the last write
    std::size_t fresh_bytes;

    const Slot& slot(std::size_t i) const { return slots[(first + i) % kStoreRecords]; }
};

Setup* setup = nullptr;
Store store;
bool log_full = false;  // the last write found the log full: the layer tries again
char last_stamp[64];    // the file line's stamp of the last record held
std::size_t last_stamp_length = 0;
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

// Drops the n oldest held records (they are written).
void drop_oldest(std::size_t n) {
    if (n >= store.count) {
        store.count = 0;
        store.first = 0;
        store.next_at = 0;
        return;
    }
    store.first = (store.first + n) % kStoreRecords;
    store.count = store.count - n;
}

// Where a record of size bytes can go in the store, or kStoreBytes when it
// does not fit now.
std::size_t room_for(std::size_t size) {
    if (store.count == kStoreRecords || size > kStoreBytes) return kStoreBytes;
    if (store.count == 0) return 0;
    std::size_t oldest = store.slot(0).at;
    if (store.next_at > oldest) {  // the bytes in use do not wrap
        if (kStoreBytes - store.next_at >= size) return store.next_at;
        return size <= oldest ? 0 : kStoreBytes;
    }
    return oldest - store.next_at >= size ? store.next_at : kStoreBytes;
}

// Puts one record's bytes (three pieces) into the store; false when it
// does not fit.
bool store_record(const char* a, std::size_t a_size, const char* b, std::size_t b_size,
                  const char* c, std::size_t c_size) {
    std::size_t size = a_size + b_size + c_size;
    std::size_t at = room_for(size);
    if (at == kStoreBytes) return false;
    char* to = store.bytes + at;
    std::memcpy(to, a, a_size);
    std::memcpy(to + a_size, b, b_size);
    std::memcpy(to + a_size + b_size, c, c_size);
    store.slots[(store.first + store.count) % kStoreRecords] = Slot{at, size};
    store.next_at = at + size;
    store.count = store.count + 1;
    store.fresh += 1;
    store.fresh_bytes += size;
    return true;
}

int write_held();

void hold_loss_record(const char* prefix, std::size_t prefix_size, const char* end,
                      std::size_t end_size);

// Holds one record, behind the loss record of those lost before it (when
// there are such). When the records made since the last write reach a
// pass's worth, they are offered at once; unless the log was full then, a
// try the layer repeats. A record that does not fit the store is lost and
// counted.
void hold(const char* a, std::size_t a_size, const char* b, std::size_t b_size, const char* c,
          std::size_t c_size) {
    if (!log_full && (store.fresh >= kPassRecords || store.fresh_bytes >= kPassBytes)) write_held();
    if (lost_unsaid > 0) hold_loss_record(a, a_size, c, c_size);
    if (lost_unsaid > 0 || !store_record(a, a_size, b, b_size, c, c_size)) {
        ++lost_total;
        ++lost_unsaid;
    }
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
    std::size_t size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp - 1) : 0;
    std::memcpy(last_stamp, stamp, size);
    last_stamp_length = size;
    // The line as append_to_file makes it: cut to its buffer's size.
    if (size + length + 1 > kLineSize - 1) length = kLineSize - 2 - size;
    hold(stamp, size, text, length, "\n", 1);
    return file_reached == 1 ? 0 : -1;
}

// Holds the loss record, "N records lost", with the prefix and the end of
// the record it comes before; the count is told once it is held.
void hold_loss_record(const char* prefix, std::size_t prefix_size, const char* end,
                      std::size_t end_size) {
    char text[64];
    std::size_t length = loss_text(lost_unsaid, text);
    if (store_record(prefix, prefix_size, text, length, end, end_size)) lost_unsaid = 0;
}

// Holds the loss record between two writes, with the time stamp of the last
// record held (no time is formatted here: this may run in a signal handler).
void hold_loss_record() {
    if (setup->file.empty()) {
        hold_loss_record(stamps.header, stamps.header_length, "", 0);
    } else {
        hold_loss_record(last_stamp, last_stamp_length, "\n", 1);
    }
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

// Points pieces at the held records from the from-th on, at most room of
// them and none from the end-th on; returns how many.
std::size_t point_at_held(std::size_t from, std::size_t end, iovec* pieces, std::size_t room) {
    std::size_t n = std::min(end - from, room);
    for (std::size_t i = 0; i < n; ++i) {
        const Slot& slot = store.slot(from + i);
        pieces[i].iov_base = store.bytes + slot.at;
        pieces[i].iov_len = slot.size;
    }
    return n;
}

// Sends the held datagrams, oldest first, as many as one sendmmsg takes at
// a time; returns how many are done with. A full log (its queue holds as
// many datagrams as the host allows) keeps the rest held for a later try;
// a record the log refuses is lost (counted); a log whose socket went away
// is connected again once and given the rest; what no socket takes goes
// to the journal's stream, if there is one.
std::size_t send_held(std::size_t count) {
    mmsghdr messages[kSendBatch];
    iovec pieces[kSendBatch];
    bool reconnected = false;
    std::size_t next = 0;
    while (next < count) {
        std::size_t batch = point_at_held(next, count, pieces, kSendBatch);
        for (std::size_t i = 0; i < batch; ++i) {
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = held_sock < 0 || held_connected.empty()
                       ? -1
                       : sendmmsg(held_sock, messages, static_cast<unsigned>(batch),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            continue;
        }
        bool gone = held_sock < 0 || held_connected.empty() || errno == ECONNREFUSED ||
                    errno == ENOTCONN || errno == ECONNRESET;
        if (!gone) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return next;  // full: later
            ++next;  // a record the log refuses is lost
            ++lost_total;
            ++lost_unsaid;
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
            const Slot& slot = store.slot(next);
            const char* record = store.bytes + slot.at;
            const char* text = static_cast<const char*>(std::memchr(record, ']', slot.size));
            if (text == nullptr || slot.size - static_cast<std::size_t>(text - record) < 3) continue;
            text += 3;
            send_to_journal_stream(text, slot.size - static_cast<std::size_t>(text - record));
        }
    }
    return count;
}

// Writes the held lines to the file, oldest first, as far as it takes
// them (a FIFO may take part of them); returns how many are done with. A
// line written in part keeps only its rest.
std::size_t write_file_lines(int fd, std::size_t count) {
    constexpr std::size_t kPieces = 256;
    iovec pieces[kPieces];
    std::size_t done = 0;
    while (done < count) {
        std::size_t batch = point_at_held(done, count, pieces, kPieces);
        ssize_t n = writev(fd, pieces, static_cast<int>(batch));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done;
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            Slot& slot = store.slots[(store.first + done) % kStoreRecords];
            if (left < slot.size) {
                slot.at += left;
                slot.size -= left;
                return done;
            }
            left -= slot.size;
            ++done;
        }
    }
    return done;
}

// Writes the held records, oldest first: to the file (opened for this
// write), or as datagrams; starts a new pass. The loss record of records
// lost meanwhile takes its place as soon as the store has room for it.
// Only calls that are safe in a signal handler, and the records counted
// whole. Returns 0 when nothing is held any more; 2 + the socket when
// records wait for room in a full log's queue (the layer watches the
// socket); 1 when they wait for a file or a FIFO that takes nothing now
// (the layer calls again soon).
int write_held() {
    store.fresh = 0;
    store.fresh_bytes = 0;
    if (setup != nullptr) {
        for (int round = 0; round < 2; ++round) {
            if (lost_unsaid > 0) hold_loss_record();
            std::size_t count = store.count;
            if (count == 0) break;
            std::size_t done = count;
            if (!setup->file.empty()) {
                int fd = open_file(setup->file.c_str());
                file_reached = fd >= 0 ? 1 : 0;
                if (fd >= 0) {
                    done = write_file_lines(fd, count);
                    close(fd);
                } else {
                    // No file to take them: they are lost, as a record made
                    // now would be, and told once the file can be written.
                    lost_total += count;
                    lost_unsaid += count;
                }
            } else {
                done = send_held(count);
            }
            drop_oldest(done);
            if (done < count || lost_unsaid == 0) break;
        }
    }
    pass_checked = false;
    pass_socket = nullptr;
    log_full = store.count > 0;
    if (!log_full) return 0;
    if (setup->file.empty() && held_sock >= 0 && !held_connected.empty()) return 2 + held_sock;
    return 1;
}

// Records the first length bytes of a text (at most kTextSize - 1, no NUL
// among them), without the line ends that close it.
int record(const char* text, std::size_t length, int saved_errno) {
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;

    char escaped[kEscapedSize];
    std::size_t escaped_length = escape(text, length, escaped);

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

}  // namespace

extern "C" int SYSLOG(const char* format, ...) {
    if (format == nullptr) return 0;
    int saved_errno = errno;  // the caller may still want its own errno

    va_list args;
    va_start(args, format);
    // A text the caller built itself, given as "%s", is taken as it is:
    // the same bytes as the format would make, without its cost.
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        const char* text = va_arg(args, const char*);
        va_end(args);
        if (text == nullptr) text = "(null)";  // as glibc's printf writes it
        return record(text, strnlen(text, kTextSize - 1), saved_errno);
    }
    char text[kTextSize];
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        errno = saved_errno;
        return 0;
    }
    return record(text, std::strlen(text), saved_errno);
}

extern "C" unsigned long long SYSLOG_LOST() { return lost_total; }
