// What the server has done since it started: connections, requests by
// outcome and by kind, bytes, programs and the loop's longest pass. The
// operator reads them through the control socket's "status" and the
// metrics endpoint; every finished request also gets its access-log line
// from here.
#pragma once

#include <cstdint>
#include <string>

struct client;

// How a request ended. A connection that never brought a request line has
// none (unless it timed out).
enum request_outcome : std::uint16_t {
    OUTCOME_NONE = 0,
    OUTCOME_ANSWERED,   // the file that the selector names
    OUTCOME_INVALID,    // invalid.txt
    OUTCOME_ERROR,      // error.txt
    OUTCOME_LOCKED,     // locked.txt
    OUTCOME_TIMED_OUT,  // no request line in time, or idle too long
    OUTCOME_COUNT
};

// What the selector asked for, as its resolution found it; none when no
// resolution ran (a locked server, a time-out).
enum request_kind : std::uint16_t {
    KIND_NONE = 0,
    KIND_MENU,
    KIND_FILE,
    KIND_PROGRAM,
    KIND_SEARCH,
    KIND_COUNT
};

// The names the status, the metrics and the access log use.
const char* outcome_name(unsigned outcome);
const char* kind_name(unsigned kind);

struct server_counters {
    std::uint64_t accepted;          // connections accepted
    std::uint64_t refused_per_ip;    // of them closed for per_ip
    std::uint64_t without_a_byte;    // ended without sending a byte
    std::uint64_t open_now;          // connections open now
    std::uint64_t most_at_once;      // the most open at once
    std::uint64_t outcomes[OUTCOME_COUNT];
    std::uint64_t kinds[KIND_COUNT];
    std::uint64_t over_tls;          // requests that came over TLS
    std::uint64_t proxied;           // requests whose client a PROXY header named
    std::uint64_t bytes_sent;        // answer bytes accepted by the sockets
    std::uint64_t programs_timed_out;  // programs ended for program_timeout
};
extern server_counters counters;

// The kind of the selector resolution that ended last (resolve_selector
// sets it as it returns).
extern request_kind last_resolution_kind;

// Stamps the start (for the uptime) and opens the access log.
void start_counters();

// A connection was accepted: counted, and its start stamped.
void count_accepted(client* c);
// A connection was closed for per_ip.
void count_refused_per_ip();
// Whether the client of a connection has sent anything of its own: a
// byte of its request, or a TLS handshake (a proxy's valid PROXY header
// alone does not count; an invalid one does).
bool sent_a_byte(const client* c);
// The one call at a connection's end, before its record is freed: counts
// the connection and its request and writes the request's access-log line.
void note_connection_end(client* c);

// The monotonic clock in nanoseconds, for timing a pass.
std::uint64_t monotonic_ns();
// One pass of the message loop took this many nanoseconds.
void note_loop_pass(std::uint64_t nanoseconds);
// The longest pass of the last minute, in nanoseconds.
std::uint64_t longest_loop_pass();

// The counters as the operator's "status" shows them, and in Prometheus's
// text exposition format.
void format_status(std::string* out);
void format_metrics(std::string* out);

// Reads [config] access_log and opens the log ("-": standard output; empty
// or absent: none). Returns 0, or 1 when the file cannot be opened (the
// reason is logged; the server runs without).
int open_access_log();
// Formats one access-log line (without its line end) for a finished
// request that took elapsed_ns from its accept.
void format_access_line(const client* c, std::int64_t elapsed_ns, std::string* out);
