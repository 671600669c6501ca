// Request reception: bytes gathered until the first line end, and the line
// moved into the record's request.
#include <cstring>

#include "app/monitor.h"
#include "net/address.h"
#include "net/client.h"
#include "net/net.h"
#include "net/proxy.h"
#include "net/secure.h"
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

// Appends received bytes to the receive buffer and, when a line is
// complete, takes it and stops reading; true then.
bool take_in(client* c, const char* bytes, unsigned incoming) {
    if (incoming == 0) return false;
    if (c->rx_len + incoming > kWindow) {
        unsigned drop = c->rx_len + incoming - kWindow;
        std::memmove(c->rx_buf, c->rx_buf + drop, c->rx_len - drop);
        c->rx_len = static_cast<std::uint16_t>(c->rx_len - drop);
        c->rx_buf[c->rx_len] = '\0';
    }

    // Copied as text: a NUL ends the copy and fills the rest with NULs.
    char* dst = c->rx_buf + c->rx_len;
    const void* nul = std::memchr(bytes, '\0', incoming);
    std::size_t text_length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes)
                                             : incoming;
    std::memcpy(dst, bytes, text_length);
    std::memset(dst + text_length, 0, incoming - text_length);
    c->rx_len = static_cast<std::uint16_t>(c->rx_len + incoming);
    c->rx_buf[c->rx_len] = '\0';

    if (!has_line_end(c)) return false;
    take_line(c);
    c->request_ready = 1;
    c->request_taken = 1;
    // Without a watch the connection ends once this event is done.
    if (select_events(c->window, c, 0) != 0) c->close_wanted = 1;
    return true;
}

// Refuses a proxy's connection that began with no valid PROXY header: it
// is logged, no more is read, and the connection is closed at the end of
// the event.
void refuse_proxy_connection(client* c) {
    c->proxy_state = 2;
    log_no_proxy_header(c, "no valid PROXY header, connection closed");
    c->close_wanted = 1;
    select_events(c->window, c, 0);
}

// Takes a piece received while the PROXY header is awaited. Once the header
// is whole, its client becomes the connection's client ("connected" is
// logged now) and the bytes after it are received like any others. True
// when reading is to stop: the header was refused, or a line is complete.
bool take_proxy_bytes(client* c, const char* bytes, unsigned n) {
    std::size_t room = sizeof c->proxy_buf - c->proxy_len;
    std::size_t stored = n < room ? n : room;
    std::memcpy(c->proxy_buf + c->proxy_len, bytes, stored);
    c->proxy_len = static_cast<std::uint16_t>(c->proxy_len + stored);

    proxy_header header;
    proxy_result result = parse_proxy_header(c->proxy_buf, c->proxy_len, &header);
    if (result == proxy_result::incomplete && stored == n) return false;
    if (result != proxy_result::done) {
        refuse_proxy_connection(c);
        return true;
    }

    c->proxy_state = 0;
    if (header.has_source) {
        c->proxied = 1;
        address_to_record(header.source, c->client_addr);
        address_text(header.source, c->peer_name, sizeof c->peer_name);
        c->client_port = header.source.port;
    }
    c->announce_pending = 1;
    announce_connection(c);
    if (over_address_limit(c)) {
        c->close_wanted = 1;
        select_events(c->window, c, 0);
        return true;
    }

    // What followed the header in the same reads is the client's own.
    const char* after = reinterpret_cast<const char*>(c->proxy_buf) + header.length;
    unsigned rest = static_cast<unsigned>(c->proxy_len - header.length);
    c->proxy_len = 0;
    if (take_in(c, after, rest)) return true;
    return take_in(c, bytes + stored, static_cast<unsigned>(n - stored));
}

}  // namespace

std::uint16_t lf_ends_line = 0;

// Reads what the socket holds now into the receive buffer; when a line is
// complete, takes it and stops reading. Returns the bytes taken in. On a
// connection that must begin with a PROXY header, the header is read first.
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
        if (c->proxy_state == 1) {
            if (take_proxy_bytes(c, piece, incoming)) break;
            continue;
        }
        if (take_in(c, piece, incoming)) break;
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
