// Response sending: the open answer file goes to the socket in pieces as it
// takes them, a text file is followed by the end-of-text line, and the
// connection is closed when all of it is out.
//
// A file with a descriptor of its own goes out from that descriptor
// (SendFile), in pieces as large as the socket takes, and never passes
// through tx_buf; a stream without one (held in memory) is read into tx_buf
// with fread, 16384 bytes at a time. Both send the same bytes, report each
// send the same way and end the same way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/monitor.h"
#include "base/text_line.h"
#include "net/client.h"
#include "net/net.h"
#include "net/reports.h"
#include "syslog.h"
#include "win/winsock.h"

using namespace win;

namespace {

// The file is read in pieces of at most this many bytes.
constexpr int kFilePiece = 16384;

// The most one send from the file's descriptor offers: the rest of any
// answer but a huge one. The socket takes what fits, so a larger offer
// costs nothing, and a file that fits the socket's buffer goes in one call
// instead of one for each quarter MiB.
constexpr int kDescriptorPiece = 1 << 30;

// The line that ends a text response.
constexpr char kEndOfText[] = "\r\n.\r\n";
constexpr int kEndOfTextLength = 5;

// Send steps whose first send failed, after which the connection is given
// up.
constexpr int kMaxErrors = 20;

// Keeps the last five bytes read from the file (and how many were read),
// so that its end can be told from them.
void note_tail(client* c, const char* bytes, std::size_t n) {
    std::size_t keep = sizeof c->file_tail;
    if (n >= keep) {
        std::memcpy(c->file_tail, bytes + n - keep, keep);
    } else {
        std::memmove(c->file_tail, c->file_tail + n, keep - n);
        std::memcpy(c->file_tail + keep - n, bytes, n);
    }
    c->file_read += n;
}

// Tells whether the file's bytes already end with an end-of-text line of
// their own: CR LF, a full stop, CR LF at the end, or the whole file is a
// full stop and CR LF (a search result without a document). Such a text
// gets no second end line.
bool ends_with_end_line(const client* c) {
    if (c->file_read >= 5 && std::memcmp(c->file_tail, kEndOfText, 5) == 0) return true;
    return c->file_read == 3 && std::memcmp(c->file_tail + 2, ".\r\n", 3) == 0;
}

// Fills the send buffer from the file; at its end (or a read error) closes
// it and, for a text file, adds the end-of-text line unless the file ends
// with one.
void refill(client* c) {
    if (c->file == nullptr || c->tx_len >= kFilePiece) return;
    std::size_t got = std::fread(c->tx_buf + c->tx_len, 1,
                                 static_cast<std::size_t>(kFilePiece - c->tx_len), c->file);
    if (got > 0) note_tail(c, c->tx_buf + c->tx_len, got);
    if (got == 0) {
        std::fclose(c->file);
        c->file = nullptr;
        if (c->text_file != 0 && !ends_with_end_line(c)) {
            std::memcpy(c->tx_buf + c->tx_len, kEndOfText, kEndOfTextLength + 1);
            got = kEndOfTextLength;
        }
    }
    c->tx_len = static_cast<std::int16_t>(c->tx_len + static_cast<int>(got));
}

// Tells whether the end-of-text line follows what tx_buf holds at once: the
// stream has reached its end and the text does not end with a line of its
// own. Such a send is marked partial, so that the answer and the end line
// may leave in one segment; they are still two sends.
bool end_line_follows(const client* c) {
    return c->file != nullptr && c->text_file != 0 && std::feof(c->file) != 0 &&
           !ends_with_end_line(c);
}

// Reports a send's result `n` on the monitor and keeps it as the step's
// result. A send that took nothing or failed counts as an error of the
// record unless a send of this step had succeeded, and ends the step until
// the next write event; false then. True when the socket took bytes.
bool count_send(client* c, int n, int* result, int* good_sends) {
    *result = n;
    text_line<40> text;  // "sending %d bytes"
    text.add("sending ");
    text.add_decimal(n);
    text.add(" bytes");
    monitor_print(c, LEVEL_EVENT, text.finish());
    if (n < 1) {
        if (*good_sends == 0) c->errcount += 1;
        c->write_ready = 0;
        if (n < 0) report_net_error();
        return false;
    }
    ++*good_sends;
    return true;
}

// One send of what tx_buf holds; the unsent rest moves to its front.
void send_buffer(client* c, int* result, int* good_sends) {
    int n = send(c->sock, c->tx_buf, c->tx_len, end_line_follows(c) ? MSG_PARTIAL : 0);
    if (!count_send(c, n, result, good_sends)) return;
    if (n > c->tx_len) n = c->tx_len;
    std::memmove(c->tx_buf, c->tx_buf + n, static_cast<std::size_t>(c->tx_len - n));
    c->tx_len = static_cast<std::int16_t>(c->tx_len - n);
    c->bytes_sent += n;
}

// Keeps the last (up to) five bytes of the file before `end`, as far as the
// file still holds them, for ends_with_end_line; bytes it no longer holds
// count as none.
void read_tail(client* c, long long end) {
    c->file_read = 0;
    std::memset(c->file_tail, 0, sizeof c->file_tail);
    long long have = end - c->file_start;
    std::size_t want = static_cast<std::size_t>(have < 5 ? have : 5);
    if (want == 0) return;
    char tail[5];
    ssize_t got = pread(fileno(c->file), tail, want, static_cast<off_t>(end - static_cast<long long>(want)));
    if (got == static_cast<ssize_t>(want)) note_tail(c, tail, want);
}

// Chooses, once, how the file goes out. From its descriptor when the
// stream's bytes are the descriptor's: a stream with a descriptor of its
// own is a binary one (every answer is opened "rb") and reads exactly that
// descriptor's bytes from its position on, while the streams that convert
// their bytes (text mode) or are held in memory have none (fileno -1) and
// are read with fread. The size is taken now: a file that grows meanwhile
// is sent as far as it reached when sending began. A text file's last five
// bytes are read now, for its end line.
void choose_way(client* c) {
    c->file_way = 2;
    int fd = fileno(c->file);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    off_t at = ftello(c->file);
    if (at < 0) return;
    c->file_start = at;
    c->file_offset = at;
    c->file_end = st.st_size > at ? st.st_size : at;
    c->file_way = 1;
    if (c->text_file != 0) read_tail(c, c->file_end);
}

// The end of a file sent from its descriptor: the stream is closed and a
// text file gets the end-of-text line unless it ends with one. A file that
// ended early (it shrank, or could not be read any further) is told by the
// bytes it still holds before the point reached.
void end_descriptor_file(client* c, bool early) {
    if (early && c->text_file != 0) read_tail(c, c->file_offset);
    std::fclose(c->file);
    c->file = nullptr;
    if (c->text_file != 0 && !ends_with_end_line(c)) {
        std::memcpy(c->tx_buf + c->tx_len, kEndOfText, kEndOfTextLength + 1);
        c->tx_len = static_cast<std::int16_t>(c->tx_len + kEndOfTextLength);
    }
}

// One send from the file's descriptor, reported and counted as a send of
// tx_buf is; at the file's end the stream is closed instead (the end-of-text
// line, if any, then waits in tx_buf).
void send_from_descriptor(client* c, int* result, int* good_sends) {
    long long left = c->file_end - c->file_offset;
    if (left <= 0) {
        end_descriptor_file(c, false);
        return;
    }
    long long at = c->file_offset;
    int n = SendFile(c->sock, fileno(c->file), &at, left < kDescriptorPiece ? static_cast<int>(left) : kDescriptorPiece);
    if (n == 0 || (n == SOCKET_ERROR && WSAGetLastError() == WSAEBADF)) {
        // The file ended before its size, or a read failed: its end.
        end_descriptor_file(c, true);
        return;
    }
    // Here n is a count of bytes or SOCKET_ERROR, never 0.
    if (!count_send(c, n, result, good_sends)) return;
    c->file_offset = at;
    c->bytes_sent += n;
}

}  // namespace

// Runs one send step for a record: -2 when the record has been closed and
// freed, -1 for a null record or a failed last send, else the result of the
// last send (0 when nothing was sent).
int net_send(client* c) {
    trace("+net-send", "%08lX", address_of(c));
    if (c == nullptr) {
        trace("-net-send", "%d", -1);
        return -1;
    }
    if (c->errcount >= kMaxErrors) {
        trace(" net-send", "ERRCOUNT >= 20: %d, %08lX", static_cast<int>(c->sock), address_of(c));
        close_socket(c);
        trace("-net-send", "%d", -2);
        return -2;
    }
    if (c->in_send != 0) {
        trace("-net-send", "%d", 0);
        return 0;  // the step already running goes on
    }

    if (c->write_ready != 0 && client_state(*c) == client_phase::sending && !ensure_tx_buf(c)) {
        monitor_print(c, LEVEL_SUMMARY, "no memory to send the answer, closed");
        SYSLOG("vardeln: (%d) no memory to send the answer, closed\r\n", static_cast<int>(c->sock));
        close_socket(c);
        trace("-net-send", "%d", -2);
        return -2;
    }

    c->in_send = 1;
    int result = 0;
    if (c->write_ready != 0 && client_state(*c) == client_phase::sending) {
        int good_sends = 0;
        while (c->write_ready > 0) {
            if (c->file != nullptr && c->file_way == 0) choose_way(c);
            if (c->file != nullptr && c->file_way == 1) {
                send_from_descriptor(c, &result, &good_sends);
            } else {
                refill(c);
                if (c->tx_len > 0) send_buffer(c, &result, &good_sends);
            }

            if (c->tx_len > 0 && c->write_ready <= 0) break;  // wait for the next write event

            if (c->tx_len == 0 && c->file == nullptr) {
                c->sending = 0;
                c->in_send = 0;
                text_line<300> text;  // "%s, %lld bytes"
                text.add(c->text->send_name);
                text.add(", ");
                text.add_decimal(static_cast<long long>(c->bytes_sent));
                text.add(" bytes");
                monitor_print(c, LEVEL_SUMMARY, text.finish());
                log_bytes_sent(c);
                close_socket(c);
                trace("-net-send", "%d", -2);
                return -2;
            }
        }
    }

    if (result < 0) report_net_error();
    c->in_send = 0;
    trace("-net-send", "%d", result);
    return result;
}
