// The socket event dispatcher: every WM_NET_EVENT of every socket comes
// here, also while another handler further down dispatches messages. A
// complete request line goes to the request stage (gopher/request.h), whose
// answer record is put into the connection's record and sent.
//
// A connection's record moves through the states of client_state
// (record.h): accepting, reading, processing, sending, answered; closing
// once close_socket has begun, which frees it. busy counts the handlers
// running for a record; a close event that comes while it is above 0 is
// only noted, and the last handler to finish closes the record through
// if_close. in_send keeps one send step at a time.
// A request that waits for its search or its program stays processing with
// its read handler's hold (busy 1) until the wait ends and answer_after_wait
// goes on; a close event meanwhile gives the wait up and closes at once.
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "base/counters.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "gopher/bounded.h"
#include "gopher/request.h"
#include "gopher/waits.h"
#include "base/address.h"
#include "net/client.h"
#include "net/net.h"
#include "net/reports.h"
#include "net/secure.h"
#include "syslog.h"
#include "win/tls.h"
#include "win/user.h"
#include "win/winsock.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

// Posts a socket event for a record to its window, as Winsock would;
// 0 when the queue could not take it.
int post_event(client* c, long event) {
    return PostMessage(c->window, WM_NET_EVENT, static_cast<WPARAM>(c->sock),
                       MAKELPARAM(static_cast<WORD>(event), 0))
               ? 1
               : 0;
}

// Notes that a handler of a record's event ran out of memory (or failed
// otherwise): the one connection ends, everything else goes on. The log
// record is made in fixed buffers, since memory may be short right now.
void report_handler_failure(client* c) {
    c->close_wanted = 1;
    SYSLOG("%20s (%d)\tno memory left for this connection: closed\r\n", c->peer_ip,
           static_cast<int>(c->sock));
}

// Ends a branch of net_proc with its exit trace and result.
LRESULT leave(int result) {
    trace("-net-proc", "%d", result);
    return result;
}

// Whether a record has not finished an accept's set-up: one that is
// accepting, or a listening socket's, which never had one.
bool unconnected(const client* c) {
    client_phase phase = client_state(*c);
    return phase == client_phase::accepting || phase == client_phase::listening;
}

// Whether close_socket has begun for a record.
bool is_closing(const client* c) { return client_state(*c) == client_phase::closing; }

// Accepts a new connection on the listener and sets up its record.
void on_accept(HWND window, client* listener) {
    monitor_print(listener, LEVEL_EVENT, "going to accept");

    sockaddr_storage address{};
    int length = sizeof address;
    SOCKET sock = accept(listener->sock, reinterpret_cast<sockaddr*>(&address), &length);
    if (sock == INVALID_SOCKET) {
        trace(" netproc", "accept returns INVALID_SOCKET %d", static_cast<int>(sock));
        return;
    }

    client* c = add_client(window, sock, 1);
    if (c == nullptr) {
        // Nothing would ever serve or close this socket: give it back now.
        trace(" netproc", "%s", "add_client returns NULL");
        closesocket(sock);
        return;
    }

    count_accepted(c);
    // An accepted connection's own port is its listener's, asked once.
    if (listener->server_port == 0) listener->server_port = port_of(listener->sock);
    c->server_port = listener->server_port;
    try {
        std::memcpy(c->peer_addr, &address, sizeof c->peer_addr);
        net_address peer;
        if (!address_from_record(c->peer_addr, &peer)) std::memset(&peer, 0, sizeof peer);
        address_text(peer, c->peer_name, sizeof c->peer_name);
        c->client_port = peer.port;
        fill_peer_ip(c);
        if (needs_proxy_header(peer)) {
            // The client is the one its proxy's header names: "connected"
            // follows once the header has been read (net_recv).
            c->proxy_state = 1;
            // The header is read plain; the first byte after it tells TLS
            // from plain.
            TlsHold(sock);
            copy_cut(c->proxy_name, sizeof c->proxy_name, c->peer_name);
            monitor_print(c, LEVEL_EVENT, "waiting for the PROXY header");
        } else {
            // The connection is announced when its first byte has come (on
            // a TLS port that byte tells TLS from plain): one that ends
            // without a byte, a load balancer's health check, leaves no
            // record.
            c->announce_pending = 1;
        }

        // One address may hold at most max_per_ip connections: one more is
        // closed at once, before it is read. A proxy's client is counted once
        // its header has named it (net_recv).
        if (c->proxy_state == 0 && over_address_limit(c)) {
            close_socket(c);
            return;
        }
        arm_request_deadline(window);

        // Events that came while the set-up ran are handled after it; one
        // that cannot be posted again would be lost, and the connection
        // with it.
        if (c->read_pending != 0 && post_event(c, FD_READ) == 0) c->close_wanted = 1;
        if (c->conn_state == -2 && post_event(c, FD_WRITE) == 0) c->close_wanted = 1;
    } catch (...) {
        report_handler_failure(c);
    }

    c->conn_state = 0;
    c->busy -= 1;
    bool closes = c->close_wanted != 0 && c->busy < 1;
    if_close(c);
    if (closes) return;
    if (select_events(window, c, FD_READ) != 0) close_socket(c);
}

// What a read step leaves behind.
enum class step_end { done, gone, waiting };

step_end read_step(HWND window, client* c);

// Takes in a read event: gathers the request line, processes it and starts
// the response. A handler that runs out of memory ends its connection.
void on_read(HWND window, client* c) {
    c->busy += 1;
    monitor_print(c, LEVEL_EVENT, "received data");
    if (is_closing(c)) {
        trace(" netproc", "FD_READ during close_socket() %d, %08lX", static_cast<int>(c->sock),
              address_of(c));
        return;
    }
    try {
        step_end end = read_step(window, c);
        if (end == step_end::gone) return;
        // The wait holds the record until answer_after_wait.
        if (end == step_end::waiting) return;
    } catch (...) {
        report_handler_failure(c);
    }
    c->busy -= 1;
    if_close(c);
}

// Begins sending the answer that request processing opened; true when the
// record no longer exists.
bool begin_answer(HWND window, client* c) {
    if (client_state(*c) != client_phase::sending) {
        // Not even the answer file could be opened (none left, or no
        // descriptor free): nothing will ever be sent, so the connection
        // ends now instead of at the idle sweep.
        c->close_wanted = 1;
    } else if (select_events(window, c, FD_WRITE) != 0) {
        c->close_wanted = 1;  // no event would ever go on sending
    } else {
        c->write_ready = 1;
        if (net_send(c) == -2) return true;  // the record is gone
    }
    return false;
}

// The work of a read event on a record that is not closing.
step_end read_step(HWND window, client* c) {
    if (unconnected(c)) {
        trace(" netproc", "FD_READ on unconnected socket %d, %08lX", static_cast<int>(c->sock),
              address_of(c));
        c->read_pending = 1;
    } else if (client_state(*c) == client_phase::reading) {
        // One request per connection: a read event that was already queued
        // when the line was taken is not read, so that no second request
        // can start while the first one's answer is open.
        // Only a receive of no bytes (or a broken connection) ends it; a
        // read event that found nothing after all waits for the next.
        int taken = net_recv(c);
        // Announced with the client's first byte, or once its TLS handshake
        // is done (one that is under way or fails is announced at the close).
        if (c->got_bytes != 0 || TlsState(c->sock) == TLS_ESTABLISHED) announce_connection(c);
        if (taken == 0 && c->peer_gone != 0) c->close_wanted = 1;
        if (taken > 0 && c->request_ready == 1) {
            if (process_input(c) == resolve_status::waiting) return step_end::waiting;
            if (begin_answer(window, c)) return step_end::gone;
        }
    }
    return step_end::done;
}

// Takes in a write event: goes on sending, or notes it for later.
void on_write(client* c) {
    c->busy += 1;
    monitor_print(c, LEVEL_EVENT, "received can-write");
    if (is_closing(c)) {
        trace(" netproc", "FD_WRITE during close_socket() %d, %08lX", static_cast<int>(c->sock),
              address_of(c));
        return;
    }

    if (unconnected(c)) {
        trace(" netproc", "FD_WRITE on unconnected socket %d, %08lX", static_cast<int>(c->sock),
              address_of(c));
        c->conn_state = -2;
        c->write_ready += 1;
    } else if (c->in_send != 0) {
        // The send step running further down goes on while write_ready is
        // above 0.
        c->write_ready = c->write_ready < 1 ? 1 : c->write_ready + 1;
    } else {
        c->write_ready = 1;
        int result = 0;
        try {
            result = net_send(c);
        } catch (...) {
            report_handler_failure(c);
        }
        if (result == -2) return;
        if (result == -1) report_net_error();
    }

    c->busy -= 1;
    if_close(c);
}

// Takes in a close event: closes the record now, or leaves that to the
// handler that still works on it.
void on_close(client* c) {
    monitor_print(c, LEVEL_EVENT, "received close-connection");
    c->close_wanted = 1;
    if (c->waiting != nullptr && !is_closing(c)) {
        // Nobody is left to answer: the wait is given up and its hold ends.
        cancel_wait(c->waiting);
        c->waiting = nullptr;
        c->busy -= 1;
    }
    if (is_closing(c)) {
        SYSLOG("- vardeln.exe: FD_CLOSE from close_socket: %d, %08lX (%d)",
               static_cast<int>(c->sock), address_of(c), c->busy);
        return;
    }
    if (c->busy > 0) {
        SYSLOG("- vardeln.exe: FD_CLOSE on used socket: %d, %08lX (%d)", static_cast<int>(c->sock),
               address_of(c), c->busy);
        MessageBeep(0xFFFF);
        MessageBeep(0xFFFF);
        MessageBeep(0xFFFF);
        c->errcount += 1;
        return;
    }
    close_socket(c);
}

// A request line handed to the request stage, and the answer it gives put
// into the record to be sent.

// What the request came by: the server's port that the connection
// reached, the client's port, and TLS.
request_origin origin_of(const client* c) {
    request_origin origin{};
    origin.server_port = c->server_port != 0 ? c->server_port : port_of(c->sock);
    origin.client_port = c->client_port;
    char marker[40];
    tls_marker(c, marker, sizeof marker);
    origin.tls = marker[0] != '\0' ? 1 : 0;
    return origin;
}

// Puts the request stage's answer into the record, ready to be sent, and
// logs "sending": the end of process_input.
void take_answer(client* c) {
    const answer_record& a = c->text->answered;
    c->outcome = a.outcome;
    c->kind = a.kind;
    c->file = a.file;
    c->temp_answer = static_cast<std::uint16_t>(a.temp && a.file != nullptr);
    if (a.file != nullptr) {
        copy_fits(c->text->send_name, sizeof c->text->send_name, c->text->answer_path);
        lower_ascii(c->text->send_name);
        c->sending = 1;
        c->bytes_sent = 0;
        c->file_read = 0;
        std::memset(c->file_tail, 0, sizeof c->file_tail);
        c->file_way = 0;
        c->text_file = a.text ? 1 : 0;
    }

    c->rx_len = 0;
    c->read_pending = 0;
    c->request_ready = 0;
    log_sending(c);
    trace("-process_input", "%d", 0);
}

// The answer of a request that waited for its search or its program.
void answered_after_wait(request_record* r) {
    auto* c = static_cast<client*>(r->owner);
    take_answer(c);
    answer_after_wait(c);
}

}  // namespace

void answer_after_wait(client* c) {
    try {
        if (begin_answer(c->window, c)) return;
    } catch (...) {
        report_handler_failure(c);
    }
    c->busy -= 1;
    if_close(c);
}

// Dispatches one socket event: 1 for an event value it does not handle,
// else 0.
LRESULT net_proc(HWND window, UINT message, WPARAM sock, LPARAM lparam) {
    WORD event = LOWORD(lparam);
    trace("+net-proc", "%u, %u, %u, %08X", static_cast<unsigned>(window), message,
          static_cast<unsigned>(sock), static_cast<unsigned>(event));

    client* c = get_client(sock);
    if (c == nullptr) {
        trace(" netproc", "called with invalid socket: %d", static_cast<int>(sock));
        return leave(0);
    }

    switch (event) {
    case FD_ACCEPT:
        on_accept(window, c);
        break;
    case FD_READ:
        on_read(window, c);
        break;
    case FD_WRITE:
        on_write(c);
        break;
    case FD_CLOSE:
        on_close(c);
        break;
    default:
        report_net_error();
        return leave(1);
    }
    return leave(0);
}

// Hands the request line to the request stage and takes its answer.
resolve_status process_input(client* c) {
    client_text* t = c->text;
    trace("+process_input", "%s", t->answer_path);

    t->request[sizeof t->request - 1] = '\0';
    trim_right(t->request);
    copy_fits(t->selector, sizeof t->selector, t->request);

    char line[304];
    copy_fits(line, sizeof line, "requesting ");
    gopher_text::append_fits(line, sizeof line, t->selector);  // cut to the line
    monitor_print(c, LEVEL_NOTICE, line);
    log_received(c);

    // Until the answer is there (while the request waits), the request
    // counts as answered, of no kind yet.
    c->outcome = OUTCOME_ANSWERED;
    c->kind = KIND_NONE;
    t->answered = answer_record{};
    t->answered.path = t->answer_path;
    t->answered.path_size = sizeof t->answer_path;
    t->asked = request_record{};
    t->asked.selector = t->selector;
    t->asked.client_addr = c->peer_ip;
    t->asked.out = &t->answered;
    t->asked.answered = answered_after_wait;
    t->asked.owner = c;
    t->asked.waiting = &c->waiting;
    t->asked.origin = origin_of(c);
    if (answer_request(&t->asked) == resolve_status::waiting) return resolve_status::waiting;
    take_answer(c);
    return resolve_status::ok;
}
