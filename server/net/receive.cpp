// Request reception: bytes gathered until the first line end, and the line
// moved into the record's request.
#include <cstring>

#include "base/monitor.h"
#include "base/address.h"
#include "base/switches.h"
#include "net/client.h"
#include "net/net.h"
#include "net/proxy.h"
#include "net/reports.h"
#include "net/secure.h"
#include "syslog.h"
#include "win/tls.h"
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

// The first byte of a TLS handshake, which no request line begins with.
constexpr char kTlsHandshake = 0x16;

// Closes a connection whose first byte begins a TLS handshake on a socket
// without TLS (no pair configured): no request will ever come, so it ends
// now instead of at the request time-out, with a record that says why.
void refuse_tls_client(client* c) {
    SYSLOG("%20s (%d)\tTLS handshake, but TLS is not configured: connection closed\r\n", c->peer_ip,
           static_cast<int>(c->sock));
    monitor_print(c, LEVEL_NOTICE, "TLS handshake, but TLS is not configured: connection closed");
    c->close_wanted = 1;
    select_events(c->window, c, 0);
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

// Takes a header that is whole: its client becomes the connection's client
// ("connected" is logged with the client's first byte, or for a TLS
// connection once its handshake has ended), and the next byte decides TLS
// or plain as at an accept. True when reading is to stop (one connection
// too many from that client).
bool take_proxy_header(client* c, const proxy_header& header) {
    c->proxy_state = 0;
    c->proxy_len = 0;
    if (header.has_source) {
        c->proxied = 1;
        address_to_record(header.source, c->client_addr);
        address_text(header.source, c->peer_name, sizeof c->peer_name);
        c->client_port = header.source.port;
    }
    TlsResume(c->sock);
    // Announced with the client's first byte: a balancer's health check (a
    // header, then nothing) leaves no record.
    c->announce_pending = 1;
    if (over_address_limit(c)) {
        c->close_wanted = 1;
        select_events(c->window, c, 0);
        return true;
    }
    return false;
}

// Reads the PROXY header and not one byte more: the bytes that follow it
// may be a TLS handshake, which the socket layer must see from its first
// byte. What the socket holds is looked at (MSG_PEEK), and only the bytes
// that belong to the header are taken. Adds the bytes taken to *total;
// true when reading is to stop (the header was refused, the peer is gone,
// nothing more is there now, or one connection too many).
bool read_proxy_header(client* c, int* total) {
    int interrupted = 0;
    while (c->proxy_state == 1) {
        std::size_t room = sizeof c->text->proxy_buf - c->proxy_len;
        unsigned char* at = c->text->proxy_buf + c->proxy_len;
        int n = recv(c->sock, reinterpret_cast<char*>(at), static_cast<int>(room), MSG_PEEK);
        if (n == 0) {
            c->peer_gone = 1;
            return true;
        }
        if (n < 0) {
            int error = WSAGetLastError();
            if (error == WSAEINTR && ++interrupted < kInterruptRetries) continue;
            if (error != WSAEWOULDBLOCK && error != WSAEINTR) c->peer_gone = 1;
            return true;
        }
        if (static_cast<std::size_t>(n) > room) n = static_cast<int>(room);
        std::size_t seen = c->proxy_len + static_cast<std::size_t>(n);
        proxy_header header;
        proxy_result result = parse_proxy_header(c->text->proxy_buf, seen, &header);
        if (result == proxy_result::invalid || (result == proxy_result::incomplete && seen >= sizeof c->text->proxy_buf)) {
            *total += n;
            refuse_proxy_connection(c);
            return true;
        }
        // Every byte seen so far belongs to the header while it is not
        // whole; once it is, only up to its end.
        std::size_t wanted = result == proxy_result::done ? header.length - c->proxy_len : static_cast<std::size_t>(n);
        int taken = recv(c->sock, reinterpret_cast<char*>(at), static_cast<int>(wanted), 0);
        if (taken <= 0) return true;  // the next read event looks again
        *total += taken;
        c->proxy_len = static_cast<std::uint16_t>(c->proxy_len + taken);
        if (static_cast<std::size_t>(taken) < wanted) continue;
        if (result == proxy_result::done) return take_proxy_header(c, header);
    }
    return false;
}

}  // namespace

// Reads what the socket holds now into the receive buffer; when a line is
// complete, takes it and stops reading. Returns the bytes taken in. On a
// connection that must begin with a PROXY header, the header is read first.
int net_recv(client* c) {
    trace("+net-recv", "%08lX",
          address_of(c));
    int total = 0;
    int interrupted = 0;
    if (!ensure_rx_buf(c)) {
        monitor_print(c, LEVEL_SUMMARY, "no memory for the request, closed");
        SYSLOG("vardeln: (%d) no memory for the request, closed\r\n", static_cast<int>(c->sock));
        c->close_wanted = 1;
        select_events(c->window, c, 0);
        trace("-net-recv", "%s", "");
        return 0;
    }
    bool stop = c->proxy_state == 1 && read_proxy_header(c, &total);
    while (!stop) {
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
        // The client's first byte of its own announces the connection (after
        // a PROXY header on a TLS port it has just decided: plain, since it
        // came through here).
        announce_connection(c);
        c->got_bytes = 1;
        piece[n] = '\0';

        if (c->rx_len == 0 && piece[0] == kTlsHandshake && TlsState(c->sock) == TLS_NONE) {
            refuse_tls_client(c);
            break;
        }
        if (take_in(c, piece, static_cast<unsigned>(n))) break;
    }
    trace("-net-recv", "%s", "");
    return total;
}

// Tells whether the receive buffer holds a line end.
int has_line_end(client* c) {
    std::size_t length;
    return c->rx_buf != nullptr && find_line_end(c->rx_buf, &length) != nullptr ? 1 : 0;
}

// Moves the first line out of the receive buffer into request (cut to 511
// characters); the bytes after its line end stay.
int take_line(client* c) {
    std::size_t end_length;
    if (c->rx_buf == nullptr) return 0;
    char* end = find_line_end(c->rx_buf, &end_length);
    if (end == nullptr) return 0;

    std::size_t k = static_cast<std::size_t>(end - c->rx_buf);
    std::size_t kept = k < sizeof c->text->request - 1 ? k : sizeof c->text->request - 1;
    std::memcpy(c->text->request, c->rx_buf, kept);
    c->text->request[kept] = '\0';

    std::size_t removed = k + end_length;
    std::memmove(c->rx_buf, c->rx_buf + removed, c->rx_len - removed);
    c->rx_len = static_cast<std::uint16_t>(c->rx_len - removed);
    c->rx_buf[c->rx_len] = '\0';
    return 0;
}
