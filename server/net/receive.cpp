// Request reception: bytes gathered until the first line end, and the line
// moved into the record's request.
#include <cstring>

#include "app/monitor.h"
#include "net/client.h"
#include "net/net.h"
#include "win/winsock.h"

using namespace win;

namespace {

// The receive window: the newest bytes kept while no line end has come.
constexpr unsigned kWindow = 2048;

// One receive takes at most this many bytes.
constexpr int kPiece = 200;

// A receive that a signal interrupts is tried again at once this many times
// in one call; after that the next read event tries again.
constexpr int kInterruptRetries = 4;

// Finds the line end that counts: the first CR LF, else the first LF CR,
// else (with lf_ends_line) the first lone LF. Sets its length.
char* find_line_end(char* text, std::size_t* length) {
    *length = 2;
    char* end = std::strstr(text, "\r\n");
    if (end == nullptr) end = std::strstr(text, "\n\r");
    if (end == nullptr && lf_ends_line != 0) {
        end = std::strchr(text, '\n');
        *length = 1;
    }
    return end;
}

}  // namespace

std::uint16_t lf_ends_line = 0;

// Reads what the socket holds now into the receive buffer; when a line is
// complete, takes it and stops reading. Returns the bytes taken in.
int net_recv(client* c) {
    trace("+net-recv", "%08lX",
          address_of(c));
    int total = 0;
    int interrupted = 0;
    for (;;) {
        char piece[kPiece + 1];
        int n = recv(c->sock, piece, kPiece, 0);
        // Only 0 is the peer's close. A receive that would block, or that a
        // signal interrupted, loses nothing: the bytes wait in the socket
        // and the next read event brings them (an interrupted one is tried
        // again at once, a few times). Any other error is a broken
        // connection. A single byte is taken in like any other piece.
        if (n == 0) {
            c->peer_gone = 1;
            break;
        }
        if (n < 0) {
            int error = WSAGetLastError();
            if (error == WSAEINTR && ++interrupted < kInterruptRetries) continue;
            if (error != WSAEWOULDBLOCK && error != WSAEINTR) c->peer_gone = 1;
            break;
        }
        if (n > kPiece) n = kPiece;
        total += n;
        piece[n] = '\0';

        unsigned incoming = static_cast<unsigned>(n);
        if (c->rx_len + incoming > kWindow) {
            unsigned drop = c->rx_len + incoming - kWindow;
            std::memmove(c->rx_buf, c->rx_buf + drop, c->rx_len - drop);
            c->rx_len = static_cast<std::uint16_t>(c->rx_len - drop);
            c->rx_buf[c->rx_len] = '\0';
        }

        // Copied as text: a NUL ends the copy and fills the rest with NULs.
        char* dst = c->rx_buf + c->rx_len;
        std::size_t text_length = std::strlen(piece);
        std::memcpy(dst, piece, text_length);
        std::memset(dst + text_length, 0, incoming - text_length);
        c->rx_len = static_cast<std::uint16_t>(c->rx_len + incoming);
        c->rx_buf[c->rx_len] = '\0';

        if (has_line_end(c)) {
            take_line(c);
            c->request_ready = 1;
            c->request_taken = 1;
            select_events(c->window, c, 0);
            break;
        }
    }
    trace("-net-recv", "%s", "");
    return total;
}

// Tells whether the receive buffer holds a line end.
int has_line_end(client* c) {
    std::size_t length;
    return find_line_end(c->rx_buf, &length) != nullptr ? 1 : 0;
}

// Moves the first line out of the receive buffer into request (cut to 511
// characters); the bytes after its line end stay.
int take_line(client* c) {
    std::size_t end_length;
    char* end = find_line_end(c->rx_buf, &end_length);
    if (end == nullptr) return 0;

    std::size_t k = static_cast<std::size_t>(end - c->rx_buf);
    std::size_t kept = k < sizeof c->request - 1 ? k : sizeof c->request - 1;
    std::memcpy(c->request, c->rx_buf, kept);
    c->request[kept] = '\0';

    std::size_t removed = k + end_length;
    std::memmove(c->rx_buf, c->rx_buf + removed, c->rx_len - removed);
    c->rx_len = static_cast<std::uint16_t>(c->rx_len - removed);
    c->rx_buf[c->rx_len] = '\0';
    return 0;
}
