// Client records and the list of all of them: made, found by socket,
// closed and freed.
#include "net/client.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "base/config.h"
#include "base/counters.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/text_line.h"
#include "gopher/waits.h"
#include "net/net.h"
#include "net/reports.h"
#include "syslog.h"
#include "win/dosio.h"
#include "win/kernel.h"
#include "win/user.h"

using namespace win;

client* client_list = nullptr;

bool client_address_known(const client* c) { return c->proxy_state == 0 && c->peer_ip[0] != '\0'; }

namespace {

// Records by socket, beside the list, so that finding the record of an event
// does not walk thousands of idle connections (each on pages of its own)
// from the head. The list stays the truth and the order; the index follows
// every add and close. Emptied whenever the list is found empty (its owner
// may drop the list whole), and given up once two records share a socket,
// where the walk's first match must win.
constexpr win::SOCKET kIndexSize = 0x10000;
client* by_socket[kIndexSize];
client* last_record;  // the list's last record, where add_client appends
bool index_usable = true;
bool index_touched = false;  // whether by_socket holds anything to clear

// Forgets the index when the list has been emptied behind our back.
void reset_index_if_empty() {
    if (client_list != nullptr) return;
    if (index_touched) std::memset(by_socket, 0, sizeof by_socket);
    index_touched = false;
    last_record = nullptr;
    index_usable = true;
}

// Tells whether a path ends in ".tmp", in any case.
bool has_temp_suffix(const char* path) {
    std::size_t n = std::strlen(path);
    if (n < 4) return false;
    char suffix[5];
    for (std::size_t i = 0; i < 4; ++i) suffix[i] = lower_char(path[n - 4 + i]);
    suffix[4] = '\0';
    return std::strcmp(suffix, ".tmp") == 0;
}

}  // namespace

// Makes a zero-filled record for a socket and appends it to the list; with
// a non-zero flag only the close event stays selected. Null when no memory
// is available.
client* add_client(HWND window, SOCKET sock, int flag) {
    trace("+add", "%d", static_cast<int>(sock));

    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(client));
    if (handle == 0) {
        trace("-add", "%d", 0);
        return nullptr;
    }
    auto* c = static_cast<client*>(GlobalLock(handle));
    if (c == nullptr) {
        GlobalFree(handle);
        trace("-add", "%d", 0);
        return nullptr;
    }

    text_line<sizeof c->ini_section> section;  // "%d"
    section.add_decimal(static_cast<int>(sock));
    std::memcpy(c->ini_section, section.finish(), section.length() + 1);
    c->last_active = GetTickCount();
    c->accepted_at = c->last_active;
    c->window = window;
    c->conn_state = -1;
    c->busy = 1;  // the handler that makes the record counts as running
    c->close_wanted = 0;
    c->errcount = 0;
    c->closing = 0;
    c->request_ready = 0;
    c->rx_len = 0;
    c->sending = 0;
    c->in_send = 0;
    c->write_ready = 0;
    c->text = nullptr;
    c->rx_buf = nullptr;
    c->tx_buf = nullptr;
    c->file = nullptr;
    c->prev = nullptr;
    c->next = nullptr;
    c->sock = sock;
    c->mem_handle = handle;

    reset_index_if_empty();
    if (client_list == nullptr) {
        client_list = c;
    } else {
        client* last = last_record;
        if (last == nullptr || last->next != nullptr) {
            last = client_list;
            while (last->next != nullptr) last = last->next;
        }
        last->next = c;
        c->prev = last;
    }
    last_record = c;
    if (sock >= kIndexSize || by_socket[sock] != nullptr) {
        index_usable = false;
    } else {
        by_socket[sock] = c;
        index_touched = true;
    }

    if (flag != 0) select_events(window, c, FD_CLOSE);

    trace("-add", "%08lX", address_of(c));
    return c;
}

// Finds the record of a socket and stamps it as active; null when there is
// none.
client* get_client(SOCKET sock) {
    trace("+get", "%d", static_cast<int>(sock));
    reset_index_if_empty();
    if (index_usable && sock < kIndexSize) {
        client* c = by_socket[sock];
        if (c != nullptr) {
            c->last_active = GetTickCount();
            trace("-get", "%08lX", address_of(c));
            return c;
        }
        trace("-get", "%d", 0);
        return nullptr;
    }
    for (client* c = client_list; c != nullptr; c = c->next) {
        if (c->sock == sock) {
            c->last_active = GetTickCount();
            trace("-get", "%08lX", address_of(c));
            return c;
        }
    }
    trace("-get", "%d", 0);
    return nullptr;
}

// Closes a record's socket and response file, deletes its configuration
// section and its temporary answer, unlinks it and frees it: 1 for a null
// record, else 0.
int close_socket(client* c) {
    trace("+close", "%08lX", address_of(c));
    if (c == nullptr) {
        trace("-close", "%d", 1);
        return 1;
    }

    // A wait of the record's own would outlive it: it is given up first.
    if (c->waiting != nullptr) {
        cancel_wait(c->waiting);
        c->waiting = nullptr;
    }
    // A connection that ends without having sent a byte (a load balancer's
    // health check) is only counted, unless the operator asked for the
    // connection events or it timed out.
    bool recorded = sent_a_byte(c) || c->outcome == OUTCOME_TIMED_OUT ||
                    (debug_mask & LEVEL_EVENT) != 0;
    note_connection_end(c);
    if (recorded) announce_connection(c);
    log_tls_failure(c);
    monitor_print(c, LEVEL_NOTICE, "disconnecting ...");
    if (c->proxy_state == 1 && recorded) log_no_proxy_header(c, "closed before a PROXY header");
    WSAAsyncSelect(c->sock, c->window, WM_NET_EVENT, FD_CLOSE);
    if (c->file != nullptr) {
        std::fclose(c->file);
        c->file = nullptr;
    }
    remove_temp_file(c);
    c->closing = 1;
    closesocket(c->sock);
    WritePrivateProfileString(c->ini_section, nullptr, nullptr, state_file());

    // The listening socket's record stays the head; a record without it
    // (as in the table's own tests) still leaves a sound list behind.
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (client_list == c) client_list = c->next;
    if (last_record == c) last_record = c->prev;
    if (c->sock < kIndexSize && by_socket[c->sock] == c) by_socket[c->sock] = nullptr;

    free_buffers(c);
    HGLOBAL handle = c->mem_handle;
    GlobalUnlock(handle);
    GlobalFree(handle);
    trace("-close", "%d", 0);
    return 0;
}

// Only the texts are cleared: the PROXY header's bytes count up to
// proxy_len and the receive buffer's up to rx_len.
bool ensure_rx_buf(client* c) {
    if (c->text != nullptr) return true;
    c->text = static_cast<client_text*>(std::malloc(sizeof(client_text)));
    if (c->text == nullptr) return false;
    std::memset(c->text, 0, offsetof(client_text, proxy_buf));
    c->rx_buf = c->text->rx;
    c->rx_buf[0] = '\0';
    return true;
}

// The send buffer's bytes count only up to tx_len, so it is not cleared.
bool ensure_tx_buf(client* c) {
    if (c->tx_buf == nullptr) c->tx_buf = static_cast<char*>(std::malloc(kTxBufSize));
    return c->tx_buf != nullptr;
}

void free_buffers(client* c) {
    std::free(c->text);
    std::free(c->tx_buf);
    c->text = nullptr;
    c->rx_buf = nullptr;
    c->tx_buf = nullptr;
}

// Closes a record once the peer has closed and no handler works on it.
int if_close(client* c) {
    trace("+if-close", "%08lX", address_of(c));
    if (c->close_wanted != 0 && c->busy < 1) close_socket(c);
    trace("-if-close", "%d", 0);
    return 0;
}

// Selects the events of mask, and always the close event, for a record's
// socket: 0, or -1 with a log record when the host could not change the
// watch (no memory for it), and the socket is then watched for nothing: the
// caller closes the connection. One selection replaces the one before and
// arms its events afresh, so a change of interest is one call.
int select_events(HWND window, client* c, long mask) {
    if (WSAAsyncSelect(c->sock, window, WM_NET_EVENT, mask | FD_CLOSE) == SOCKET_ERROR) {
        monitor_print(c, LEVEL_SUMMARY, "can't watch the connection for events, closed");
        SYSLOG("vardeln: (%d) can't watch the connection for events (net-error #%d), closed\r\n",
               static_cast<int>(c->sock), WSAGetLastError());
        return -1;
    }
    return 0;
}

// Deletes the response file when request handling made it as a temporary
// file for this response and it is still a plain ".tmp" file; no other
// file is ever deleted.
int remove_temp_file(client* c) {
    // The path is tested and deleted exactly as it was made: lower-casing
    // it first could make a case-insensitive lookup name another file.
    if (c->temp_answer != 0 && c->text != nullptr && has_temp_suffix(c->text->answer_path)) {
        dos_remove_plain(c->text->answer_path);
    }
    c->temp_answer = 0;
    return 0;
}

// The client's address: the peer's that accept gave, or the one its
// proxy's header named.
const char* client_address(const client* c) { return c->peer_name; }

// Counts the connections from one address (those whose client is not
// known yet, still waiting for their proxy's header, and those whose client
// has gone, not counted).
int connections_from(const char* address) {
    int n = 0;
    if (client_list == nullptr) return 0;
    for (client* c = client_list->next; c != nullptr; c = c->next) {
        client_phase phase = client_state(*c);
        if (phase == client_phase::listening || !client_address_known(c)) continue;
        if (c->close_wanted != 0 || phase == client_phase::closing) continue;
        if (std::strcmp(client_address(c), address) == 0) ++n;
    }
    return n;
}

bool over_address_limit(client* c) {
    if (max_per_ip <= 0 || connections_from(client_address(c)) <= max_per_ip) return false;
    count_refused_per_ip();
    monitor_print(c, LEVEL_SUMMARY, "too many connections from this address, closed");
    SYSLOG("vardeln: (%d) more than %d connections from %s, closed\r\n", static_cast<int>(c->sock),
           max_per_ip, client_address(c));
    return true;
}

// Deletes the temporary answer of every record still in the list, at the
// end of the program, when no connection will ever be closed any more.
int remove_open_temp_files() {
    for (client* c = client_list; c != nullptr; c = c->next) {
        if (c->file != nullptr) {
            std::fclose(c->file);
            c->file = nullptr;
        }
        remove_temp_file(c);
    }
    return 0;
}
