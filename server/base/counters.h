// What the server has done since it started: connections, requests by
// outcome and by kind, bytes, programs and the loop's longest pass. The
// operator reads them through the control socket's "status" and the
// metrics endpoint; every finished request also gets its access-log line
// from here.
#pragma once

#include <cstdint>
#include <string>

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

// What a finished connection adds to the counters and the access log.
struct finished_connection {
    const char* client;        // the client's address as text, "-" when unknown
    std::int64_t accepted_ns;  // the accept's real time (ns since 1970)
    const char* selector;      // its request ("" for a time-out before one)
    unsigned outcome;          // request_outcome
    unsigned kind;             // request_kind
    std::int64_t bytes_sent;   // answer bytes accepted by the socket
    std::int64_t elapsed_ns;   // from the accept to the end
    bool tls;                  // its TLS handshake was done
    const char* proxy;         // the proxy's address when a PROXY header
                               // named the client, else null
    bool sent_a_byte;          // the client sent anything of its own
};

// A connection was accepted (net/reports.h stamps its record).
void count_connection_opened();
// A connection was closed for per_ip.
void count_refused_per_ip();
// A counted connection has ended: counts it and its request and writes the
// request's access-log line.
void count_connection_closed(const finished_connection& f);

// The real-time clock in nanoseconds since 1970.
std::int64_t real_time_ns();
// The monotonic clock in nanoseconds, for timing a pass.
std::uint64_t monotonic_ns();
// One pass of the message loop took this many nanoseconds.
void note_loop_pass(std::uint64_t nanoseconds);
// The longest pass of the last minute, in nanoseconds.
std::uint64_t longest_loop_pass();

// The counters as the operator's "status" shows them, and in Prometheus's
// text exposition format, with the number of programs running now.
void format_status(std::string* out, int programs_now);
void format_metrics(std::string* out, int programs_now);

// Formats one access-log line (without its line end) for a finished request.
void format_access_line(const finished_connection& f, std::string* out);
