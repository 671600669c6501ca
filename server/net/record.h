// The per-socket record, and where it stands (the list of all records and
// its operations are client.h's).
//
// Every socket of the server, the listening socket included, has one client
// record: one fixed-size, zero-filled block of global memory, locked for the
// record's whole life. The records form one doubly linked list in order of
// creation, whose first record is the listening socket's.
//
// What a request needs is not part of the block: its texts (the line, the
// selector, the answer's path and name, a PROXY header) and the receive
// buffer are allocated together when the first read event is handled, and
// the send buffer when the first send step runs, each kept until the record
// is freed. So an accept clears only the small block, and a connection that
// sends nothing holds no more than it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gopher/request.h"
#include "net/proxy.h"
#include "win/types.h"
#include "win/winsock.h"

struct target;

// The sizes of the receive and send buffers.
constexpr std::size_t kRxBufSize = 2068;
constexpr std::size_t kTxBufSize = 17000;

// The request's texts and the receive buffer, allocated on the first read
// event (ensure_rx_buf); the texts start empty.
struct client_text {
    char request[512];         // the request line, at most 511 characters
    char selector[500];        // the trimmed request
    char answer_path[kAnswerPathSize];  // the file to send
    char send_name[kAnswerPathSize];    // lower-case answer_path, for reports
    request_record asked;             // the request stage's record of the request
    answer_record answered;           // and its answer (answer_path)
    unsigned char proxy_buf[kProxyHeaderMax];  // the PROXY header's bytes so far
    char rx[kRxBufSize];       // the receive buffer's bytes (rx_buf)
};

struct client {
    win::HWND window;          // network window that gets this socket's events
    win::SOCKET sock;          // the socket
    win::HGLOBAL mem_handle;   // the record's own memory block
    unsigned char peer_addr[28];  // the peer's address as accept filled it (16 bytes for IPv4, 28 for IPv6)
    char peer_name[80];        // the client's address as text (dotted for IPv4; an IPv6 text is at most 45)
    char peer_ip[80];          // the same: the client's address in log lines and $C
    char ini_section[80];      // the socket as decimal text
    std::int16_t conn_state;   // -1 accepting, -2 accepting and a write came, 0 connected
    std::int16_t busy;         // handlers running for this record
    std::uint16_t close_wanted;  // the peer closed
    std::uint32_t last_active;   // tick count of creation and of the last lookup
    std::int16_t errcount;     // failed first sends and deferred closes
    std::uint16_t closing;     // close_socket has begun
    client_text* text;         // the request's texts and the receive buffer, or null
    char* rx_buf;              // received bytes (at most 2048) and a NUL: text->rx, or null
    std::uint16_t rx_len;      // bytes in rx_buf
    std::uint16_t read_pending;   // a read event came during accept set-up
    std::uint16_t request_ready;  // request holds a complete line
    std::uint16_t sending;     // a response file is being sent
    std::uint16_t text_file;   // the response is text: the end-of-text line follows
    std::FILE* file;           // the open response stream, or null
    std::int16_t tx_len;       // bytes waiting in tx_buf
    char* tx_buf;              // up to 16384 file bytes, the end-of-text line, a NUL: kTxBufSize, or null
    std::int64_t bytes_sent;   // bytes of the response accepted by send (answers may pass 4 GiB)
    std::uint16_t in_send;     // net_send runs for this record
    std::int16_t write_ready;  // write events not yet used
    client* prev;
    client* next;
    std::uint16_t temp_answer;  // answer_path is a temporary file made for this request
    std::uint16_t request_taken;  // the connection's one request line has been taken
    std::uint32_t accepted_at;    // tick count of the accept: the request line's deadline runs from it
    std::uint16_t announce_pending;  // "connected" waits for the first byte (TLS or plain)
    std::uint16_t peer_gone;      // a receive gave 0 bytes (the peer closed) or a hard error
    std::uint64_t file_read;    // bytes read from the response file so far
    char file_tail[5];          // the last (up to) five of them, at the end
    // How the file goes out: 0 not chosen yet, 1 from its descriptor
    // (SendFile), 2 read into tx_buf (fread).
    std::uint16_t file_way;
    long long file_start;       // where sending began, while file_way is 1
    long long file_offset;      // the next byte to send, while file_way is 1
    long long file_end;         // its size when sending began, while file_way is 1
    std::uint16_t listener;     // 1 for a listening socket's record
    std::uint16_t client_port;  // the client's port (host order)
    // The server's port (host order): a connection's is its listener's,
    // set at accept; a listener's is read once, when its first connection
    // comes. 0 while not known.
    std::uint16_t server_port;
    // PROXY protocol: a peer of "proxy_from" sends a header first.
    std::uint16_t proxy_state;  // 1 while the header is awaited, 2 once it was refused
    std::uint16_t proxied;      // 1 when the header named the client (client_addr)
    std::uint16_t proxy_len;    // bytes in proxy_buf
    unsigned char client_addr[28];  // the header's client, as accept would fill it
    char proxy_name[80];        // the proxy's own address as text
    // The request's resolution while it waits for its search or its
    // program (the record is busy meanwhile), else null.
    target* waiting;
    // For the status and the access log (base/counters.h).
    std::uint16_t outcome;      // how its request ended (request_outcome)
    std::uint16_t kind;         // what its request asked for (request_kind)
    std::uint16_t got_bytes;    // the client sent a byte of its own (after any PROXY header)
    std::uint16_t counted;      // counted as an open connection
    long long accepted_ns;      // the accept's real time (ns since 1970)
    long long accepted_mono;    // the accept's monotonic time (ns)
};

// Where a record stands, as its flags carry it. Every reader of a record's
// state (the dispatcher, the request deadline, the idle sweep, the who
// listing) asks client_state, the one derivation:
//   listening   a listening socket's record (listener)
//   closing     close_socket has begun (closing)
//   accepting   conn_state -1 or -2: only inside the accept handler
//   reading     connected, the request line not taken yet: read and close
//               selected
//   processing  request_ready: the line is taken and request processing
//               runs, or waits for its search or its program
//   sending     sending: the answer goes out, write and close selected
//   answered    request_taken and not sending: nothing more is sent
// Beside the state, busy counts the handlers running for a record,
// close_wanted says that the peer has closed, and in_send keeps one send
// step at a time.
// The flags are looked at in the order listening, closing, accepting,
// sending, processing, reading; a record none of them holds is answered.
enum class client_phase { listening, closing, accepting, reading, processing, sending, answered };
inline client_phase client_state(const client& c) {
    if (c.listener != 0) return client_phase::listening;
    if (c.closing != 0) return client_phase::closing;
    if (c.conn_state < 0) return client_phase::accepting;
    if (c.sending != 0) return client_phase::sending;
    if (c.request_ready != 0) return client_phase::processing;
    if (c.request_taken == 0) return client_phase::reading;
    return client_phase::answered;
}

// The record's selector and answer path, empty before its first read event.
inline const char* selector_of(const client* c) { return c->text != nullptr ? c->text->selector : ""; }
inline const char* answer_path_of(const client* c) { return c->text != nullptr ? c->text->answer_path : ""; }

// The record's address as traces and log lines print it (%08lX).
inline unsigned long address_of(const client* c) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(c));
}
