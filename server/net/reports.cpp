// The monitor lines and system-log records of connection events.
#include "net/reports.h"

#include <cstdio>
#include <cstring>

#include "base/address.h"
#include "base/counters.h"
#include "base/monitor.h"
#include "base/text_line.h"
#include "net/record.h"
#include "syslog.h"
#include "win/tls.h"

using namespace win;

namespace {

// Writes the client's address from the record accept filled in (or the
// one a proxy's header named): IPv4 dotted, first byte first (also when it
// came v4-mapped), IPv6 in its standard short form. The text depends on
// the record's bytes alone, so the last one made is kept with them: the
// lines of one connection, and its log records, write the same address.
void format_dotted(char* out, std::size_t size, const client* c) {
    static unsigned char last_record[sizeof c->peer_addr];
    static char last_text[kMonitorAddressSize];
    static bool have_last = false;
    static_assert(sizeof c->client_addr == sizeof last_record);
    const unsigned char* record = c->proxied != 0 ? c->client_addr : c->peer_addr;
    auto make = [record](char* text, std::size_t room) {
        net_address a;
        if (!address_from_record(record, &a)) {
            std::memset(&a, 0, sizeof a);
            a.family = AF_INET;
        }
        address_text(a, text, room);
    };
    if (size != sizeof last_text) return make(out, size);
    if (!have_last || std::memcmp(record, last_record, sizeof last_record) != 0) {
        make(last_text, sizeof last_text);
        std::memcpy(last_record, record, sizeof last_record);
        have_last = true;
    }
    std::memcpy(out, last_text, sizeof last_text);
}

}  // namespace

// Prints a connection's line, headed by its client's address.
int monitor_print(client* c, unsigned level, const char* text) {
    if (c == nullptr) return monitor_print_for(nullptr, level, text);
    if (!monitor_shows(level)) return 0;
    if (c->peer_name[0] != '\0') return monitor_print_for(c->peer_name, level, text);
    char address[kMonitorAddressSize];
    format_dotted(address, sizeof address, c);
    return monitor_print_for(address, level, text);
}

// Writes the peer's address into peer_ip, as every log line shows it.
void fill_peer_ip(client* c) { format_dotted(c->peer_ip, sizeof c->peer_ip, c); }

namespace {

// The system log cuts a record at 2047 characters; its builder holds as many.
constexpr std::size_t kRecordSize = 2048;

// A connection's record: the address right-aligned in 20 characters and the
// socket, then its own words ("%20s (%d)\t..."), written as the log takes
// a text given as "%s", without a format of its own to read.
struct record_line : text_line<kRecordSize> {
    record_line(const char* address, const client* c) {
        add_right(address, 20);
        add(" (", 2);
        add_decimal(static_cast<int>(c->sock));
        add(")\t", 2);
    }
    int write() { return SYSLOG("%s", finish()); }
};

}  // namespace

// Logs an accepted connection, filling peer_ip first; a TLS connection's
// record names its protocol, one through a proxy the client's port and
// the proxy.
int log_connected(client* c) {
    fill_peer_ip(c);
    char marker[40];
    tls_marker(c, marker, sizeof marker);
    record_line line(c->peer_ip, c);
    if (marker[0] != '\0') {
        line.add("connected (");
        line.add(marker);
        line.add(") ...");
    } else {
        line.add("connected ...");
    }
    if (c->proxied != 0) {
        // " port %u through %s", cut to its 120 bytes.
        text_line<120> via;
        via.add(" port ");
        via.add_unsigned(c->client_port);
        via.add(" through ");
        via.add(c->proxy_name);
        line.add(via.finish(), via.length());
    }
    line.write();
    return 0;
}

// Logs a connection from a proxy that sent no valid PROXY header.
int log_no_proxy_header(client* c, const char* what) {
    SYSLOG("%20s (%d)\t%s\r\n", c->proxy_name, static_cast<int>(c->sock), what);
    monitor_print(c, LEVEL_SUMMARY, what);
    return 0;
}

namespace {

// Logs "<what> <name> ..." of a connection.
int log_step(client* c, const char* what, const char* name) {
    record_line line(c->peer_ip, c);
    line.add(what);
    line.add(name);
    line.add(" ...");
    line.write();
    return 0;
}

}  // namespace

// Logs a client's request.
int log_received(client* c) { return log_step(c, "received ", c->text->selector); }

// Logs the file that is about to be sent.
int log_sending(client* c) { return log_step(c, "sending ", c->text->send_name); }

// Logs the size of a finished response.
int log_bytes_sent(client* c) {
    record_line line(c->peer_ip, c);
    line.add_decimal(static_cast<long long>(c->bytes_sent));
    line.add(" bytes");
    line.write();
    return 0;
}

void count_accepted(client* c) {
    c->counted = 1;
    c->accepted_ns = real_time_ns();
    c->accepted_mono = static_cast<std::int64_t>(monotonic_ns());
    count_connection_opened();
}

bool sent_a_byte(const client* c) {
    if (c->got_bytes != 0 || c->request_taken != 0 || c->proxy_state == 2) return true;
    if (c->proxy_state == 1 && c->proxy_len != 0) return true;  // a header cut short
    int state = TlsState(c->sock);
    return state == TLS_HANDSHAKE || state == TLS_ESTABLISHED || state == TLS_FAILED;
}

namespace {

// What the counters and the access log take of a finished connection.
finished_connection finished(const client* c, std::int64_t elapsed_ns) {
    finished_connection f{};
    f.client = c->peer_name[0] != '\0' ? c->peer_name : "-";
    f.accepted_ns = c->accepted_ns;
    f.selector = c->outcome == OUTCOME_TIMED_OUT && c->request_taken == 0 ? "" : selector_of(c);
    f.outcome = c->outcome;
    f.kind = c->kind;
    f.bytes_sent = c->bytes_sent;
    f.elapsed_ns = elapsed_ns;
    f.tls = TlsState(c->sock) == TLS_ESTABLISHED;
    f.proxy = c->proxied != 0 ? c->proxy_name : nullptr;
    f.sent_a_byte = sent_a_byte(c);
    return f;
}

}  // namespace

void note_connection_end(client* c) {
    if (c->counted == 0) return;
    c->counted = 0;
    count_connection_closed(finished(c, static_cast<std::int64_t>(monotonic_ns()) - c->accepted_mono));
}

void format_access_line(const client* c, std::int64_t elapsed_ns, std::string* out) {
    format_access_line(finished(c, elapsed_ns), out);
}

void tls_marker(const client* c, char* out, std::size_t size) {
    out[0] = '\0';
    int state = TlsState(c->sock);
    if (state == TLS_ESTABLISHED) {
        TlsDetail(c->sock, out, static_cast<int>(size));
    } else if (state == TLS_HANDSHAKE || state == TLS_FAILED) {
        std::snprintf(out, size, "%s", "TLS");
    }
}

void announce_connection(client* c) {
    if (c->announce_pending == 0) return;
    c->announce_pending = 0;
    log_connected(c);
    char marker[40];
    tls_marker(c, marker, sizeof marker);
    if (marker[0] == '\0') {
        monitor_print(c, LEVEL_SUMMARY, "connected");
    } else {
        char line[60];
        std::snprintf(line, sizeof line, "connected (%s)", marker);
        monitor_print(c, LEVEL_SUMMARY, line);
    }
}

void log_tls_failure(client* c) {
    int state = TlsState(c->sock);
    if (state != TLS_HANDSHAKE && state != TLS_FAILED) return;
    char reason[200];
    TlsDetail(c->sock, reason, sizeof reason);
    char line[260];
    if (state == TLS_HANDSHAKE) {
        SYSLOG("%20s (%d)\tTLS handshake not finished\r\n", c->peer_ip, static_cast<int>(c->sock));
        std::snprintf(line, sizeof line, "%s", "TLS handshake not finished");
    } else {
        SYSLOG("%20s (%d)\tTLS handshake failed: %s\r\n", c->peer_ip, static_cast<int>(c->sock), reason);
        std::snprintf(line, sizeof line, "TLS handshake failed: %s", reason);
    }
    monitor_print(c, LEVEL_NOTICE, line);
}
