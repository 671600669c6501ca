// Response sending: the open answer file goes to the socket in pieces as it
// takes them, a text file is followed by the end-of-text line, and the
// connection is closed when all of it is out.
#include <cstdio>
#include <cstring>

#include "app/monitor.h"
#include "net/client.h"
#include "net/net.h"
#include "win/winsock.h"

using namespace win;

namespace {

// The file is read in pieces of at most this many bytes.
constexpr int kFilePiece = 16384;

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
    c->file_read = c->file_read + static_cast<std::uint32_t>(n);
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

    c->in_send = 1;
    int result = 0;
    if (c->write_ready != 0 && c->sending != 0) {
        int good_sends = 0;
        while (c->write_ready > 0) {
            refill(c);

            if (c->tx_len > 0) {
                int n = send(c->sock, c->tx_buf, c->tx_len, 0);
                result = n;
                char text[40];
                std::snprintf(text, sizeof text, "sending %d bytes", n);
                monitor_print(c, LEVEL_EVENT, text);
                if (n < 1) {
                    if (good_sends == 0) c->errcount += 1;
                    c->write_ready = 0;
                    if (n < 0) report_net_error();
                } else {
                    if (n > c->tx_len) n = c->tx_len;
                    ++good_sends;
                    std::memmove(c->tx_buf, c->tx_buf + n, static_cast<std::size_t>(c->tx_len - n));
                    c->tx_len = static_cast<std::int16_t>(c->tx_len - n);
                    c->bytes_sent += n;
                }
            }

            if (c->tx_len > 0 && c->write_ready <= 0) break;  // wait for the next write event

            if (c->tx_len == 0 && c->file == nullptr) {
                c->sending = 0;
                c->in_send = 0;
                char text[300];
                std::snprintf(text, sizeof text, "%s, %ld bytes", c->send_name,
                              static_cast<long>(c->bytes_sent));
                monitor_print(c, LEVEL_SUMMARY, text);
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
