// What the network side reports about a connection: its monitor lines,
// headed by its client's address, its system-log records, and what it adds
// to the counters and the access log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct client;

// Prints one line about a connection in the monitor when its level is
// shown: headed by peer_name when the record has one, else by the client's
// address (client_address's text); a null record gives a line of the
// server itself.
int monitor_print(client* c, unsigned level, const char* text);

// Writes the client's address into peer_ip, as every log line shows it.
void fill_peer_ip(client* c);
// Logs an accepted connection, filling peer_ip first; a TLS connection's
// record names its protocol, one through a proxy the client's port and
// the proxy.
int log_connected(client* c);
// Logs a connection from a proxy that sent no valid PROXY header.
int log_no_proxy_header(client* c, const char* what);
// Logs a client's request, its answer about to be sent, and the size of a
// finished answer.
int log_received(client* c);
int log_sending(client* c);
int log_bytes_sent(client* c);

// A connection was accepted: counted, and its start stamped.
void count_accepted(client* c);
// Whether the client of a connection has sent anything of its own: a
// byte of its request, or a TLS handshake (a proxy's valid PROXY header
// alone does not count; an invalid one does).
bool sent_a_byte(const client* c);
// The one call at a connection's end, before its record is freed: counts
// the connection and its request and writes the request's access-log line.
void note_connection_end(client* c);
// Formats the access-log line (without its line end) of a finished request
// that took elapsed_ns from its accept.
void format_access_line(const client* c, std::int64_t elapsed_ns, std::string* out);

// The marker of a connection in reports: "TLSv1.3" once its handshake is
// done, "TLS" while it runs or after it failed; empty for a plain one.
void tls_marker(const client* c, char* out, std::size_t size);

// Writes the connection's "connected" record and monitor line when they
// are pending (announce_pending): the accept sets it and announces at once
// unless the first byte has yet to tell whether the connection is TLS; then
// the first read event, or the close, announces.
void announce_connection(client* c);

// Logs a handshake that failed or never finished, naming the peer and the
// reason; nothing for any other connection.
void log_tls_failure(client* c);
