// The server's counters, the longest loop pass of the last minute, and the
// access log: one line for every finished request.
#include "base/counters.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/access_file.h"
#include "base/config.h"
#include "base/text_line.h"
#include "syslog.h"
#include "win/kernel.h"

// Keeps running totals in one global struct and turns them into three texts: an access-log line,
// the status and the metrics. A connection passes through count_connection_opened and later
// count_connection_closed, which adds its result to the totals and, when the log is open, writes
// its line. The loop's pass times go into a separate ring of 60 one-second slots. start_counters
// must run before the rest, because both reports subtract the start time it stamps. Counters and
// static buffers have no lock, so calls must not run at the same time.
server_counters counters{};
request_kind last_resolution_kind = KIND_NONE;

namespace {

// When the server started (real and monotonic time, ns).
std::int64_t started_real = 0;
// Uptime is measured from this one, so setting the system clock does not change it; the real-time
// stamp only feeds the start-time metric.
std::int64_t started_mono = 0;

std::int64_t clock_ns(clockid_t which) {
    timespec now{};
    clock_gettime(which, &now);
    // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
    // type.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The longest pass of each of the last 60 seconds, by second.
struct second_max {
    // The full monotonic second the slot was last filled for, not its index; it tells a fresh slot
    // from one left over from an earlier minute.
    std::int64_t second;
    std::uint64_t longest;
};
// Indexed by second % 60, so seconds 65 and 125 share slot 5 and the later one replaces the
// earlier.
second_max pass_seconds[60];

// Appends a selector in double quotes: the quote and the backslash get a
// backslash, every control byte, DEL and every byte from 128 up is written
// as \xNN, so a line is always one line of plain ASCII.
void append_quoted(std::string* out, const char* text) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    // Read as unsigned bytes: as plain char, values from 128 up could be negative and would fail
    // the range test and the table lookup below.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // Escaping the backslash too keeps the line unambiguous: a client that sends the four
        // characters \x41 is logged as \\x41, which cannot be taken for an escaped byte.
        if (*p == '"' || *p == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(*p));
        } else if (*p < 0x20 || *p >= 0x7F) {
            out->append("\\x");
            // High half first, then low: byte 0xE9 gives 14 and 9, written as \xe9.
            out->push_back(kHex[*p >> 4]);
            out->push_back(kHex[*p & 15]);
        } else {
            out->push_back(static_cast<char>(*p));
        }
    }
    out->push_back('"');
}

// The local time of a real-time reading in ISO 8601 with its zone:
// 2027-01-02T23:59:01.123+01:00. The local time (localtime_r) is worked
// out again only when the second changes.
void append_time(std::string* out, std::int64_t ns) {
    static time_t last_second = -1;
    static char date[24];  // 2027-01-02T23:59:01
    static char zone[8];   // +01:00
    time_t seconds = static_cast<time_t>(ns / 1000000000);
    // Only equality matters here. Lines carry the accept time but are written at the close, so
    // seconds may go backwards, and an earlier one is simply worked out again.
    if (seconds != last_second) {
        tm local{};
        localtime_r(&seconds, &local);
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        char offset[8];
        std::strftime(offset, sizeof offset, "%z", &local);  // +0100
        // Takes "+01" from the front and "00" from position 3 of "+0100", giving "+01:00".
        std::snprintf(zone, sizeof zone, "%.3s:%.2s", offset, offset + 3);
        last_second = seconds;
    }
    // Cut, not rounded: 1234567890 ns is second 1 and 234 ms. The reading must not be negative, or
    // the digits below would not be digits.
    int millis = static_cast<int>(ns / 1000000 % 1000);
    char fraction[5] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                        static_cast<char>('0' + millis % 10), '\0'};
    out->append(date).append(fraction).append(zone);
}

void append_number(std::string* out, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so 24 bytes hold any number with its end.
    text_line<24> text;  // "%" PRIu64
    text.add_unsigned(n);
    out->append(text.text, text.length());
}

// One "name value" line of the metrics, with an optional label.
void metric(std::string* out, const char* name, const char* label, std::uint64_t value) {
    out->append(name);
    // The label brings its own braces and quotes and follows the name without a space, as in
    // vardeln_requests_total{outcome="answered"} 12.
    if (label != nullptr) out->append(label);
    out->push_back(' ');
    append_number(out, value);
    out->push_back('\n');
}

// The HELP and TYPE lines of a metric.
void describe(std::string* out, const char* name, const char* type, const char* help) {
    // The help text goes out unescaped, so it must not contain a backslash or a line feed. A
    // metric with several labels calls this once, before its first sample.
    out->append("# HELP ").append(name).append(" ").append(help).append("\n");
    out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

const char* outcome_name(unsigned outcome) {
    // In the order of request_outcome. A new outcome needs its name here: the array takes its size
    // from the enum, so a forgotten entry is null and the log line would append a null pointer.
    static const char* const names[OUTCOME_COUNT] = {"-", "answered", "invalid", "error", "locked",
                                                     "timed-out"};
    return outcome < OUTCOME_COUNT ? names[outcome] : "-";
}

const char* kind_name(unsigned kind) {
    static const char* const names[KIND_COUNT] = {"-", "menu", "file", "program", "search"};
    return kind < KIND_COUNT ? names[kind] : "-";
}

void start_counters() {
    // Clears open_now as well, so this belongs before the first connection is counted.
    counters = server_counters{};
    started_real = clock_ns(CLOCK_REALTIME);
    started_mono = clock_ns(CLOCK_MONOTONIC);
    std::memset(pass_seconds, 0, sizeof pass_seconds);
    // The result is ignored because the server runs without a log; count_connection_closed asks
    // whether it is open before each line.
    open_access_log();
}

void count_connection_opened() {
    ++counters.accepted;
    ++counters.open_now;
    // open_now rises nowhere else, so this is the one place where the peak can change.
    if (counters.open_now > counters.most_at_once) counters.most_at_once = counters.open_now;
}

void count_refused_per_ip() { ++counters.refused_per_ip; }

void count_connection_closed(const finished_connection& f) {
    // The count is unsigned; without the test, a close too many would wrap it to a huge number.
    if (counters.open_now > 0) --counters.open_now;
    // Added before the outcome is looked at, so bytes sent on a connection without a request count
    // too.
    if (f.bytes_sent > 0) counters.bytes_sent += static_cast<std::uint64_t>(f.bytes_sent);
    if (f.outcome == OUTCOME_NONE) {
        if (!f.sent_a_byte) ++counters.without_a_byte;
        return;  // no request: no line
    }
    // An unknown outcome lands in slot 0, which the reports leave out, since their loops start at
    // 1.
    ++counters.outcomes[f.outcome < OUTCOME_COUNT ? f.outcome : 0];
    // Requests without a kind, such as a time-out, are not counted here, so the kinds can add up
    // to less than the requests.
    if (f.kind != KIND_NONE && f.kind < KIND_COUNT) ++counters.kinds[f.kind];
    if (f.tls) ++counters.over_tls;
    if (f.proxy != nullptr) ++counters.proxied;

    if (!access_file_is_open()) return;
    // One buffer for every line: it keeps its room from one close to the next.
    static std::string line;
    format_access_line(f, &line);
    // The line feed joins the buffer first, so the whole line goes out in one write.
    line.push_back('\n');
    access_file_write(line.data(), line.size());
}

void format_access_line(const finished_connection& f, std::string* out) {
    // Builds, for example: - [2027-01-02T23:59:01.123+01:00] "/docs" file answered 5120 12 plain.
    // The last number is milliseconds, cut down, so 1999999 ns shows as 1.
    out->clear();
    out->append(f.client);
    out->append(" [");
    append_time(out, f.accepted_ns);
    out->append("] ");
    append_quoted(out, f.selector);
    out->push_back(' ');
    out->append(kind_name(f.kind));
    out->push_back(' ');
    out->append(outcome_name(f.outcome));
    out->push_back(' ');
    append_number(out, f.bytes_sent > 0 ? static_cast<std::uint64_t>(f.bytes_sent) : 0);
    out->push_back(' ');
    append_number(out, f.elapsed_ns > 0 ? static_cast<std::uint64_t>(f.elapsed_ns / 1000000) : 0);
    out->push_back(' ');
    out->append(f.tls ? "tls" : "plain");
    // Comes last, so the fields before it keep their places whether or not there is a proxy.
    if (f.proxy != nullptr) {
        out->append(" via ");
        out->append(f.proxy);
    }
}

std::int64_t real_time_ns() { return clock_ns(CLOCK_REALTIME); }

std::uint64_t monotonic_ns() { return static_cast<std::uint64_t>(clock_ns(CLOCK_MONOTONIC)); }

void note_loop_pass(std::uint64_t nanoseconds) {
    std::int64_t second = clock_ns(CLOCK_MONOTONIC) / 1000000000;
    second_max& slot = pass_seconds[second % 60];
    // The slot still holds a second at least a minute old, so its maximum is dropped before this
    // pass is compared.
    if (slot.second != second) {
        slot.second = second;
        slot.longest = 0;
    }
    if (nanoseconds > slot.longest) slot.longest = nanoseconds;
}

std::uint64_t longest_loop_pass() {
    std::int64_t second = clock_ns(CLOCK_MONOTONIC) / 1000000000;
    std::uint64_t longest = 0;
    for (const second_max& slot : pass_seconds) {
        // Slots are not cleared as time passes, so old ones are skipped by age: second 65 still
        // counts at 124 (59 back) but not at 125 (60 back).
        if (second - slot.second < 60 && slot.longest > longest) longest = slot.longest;
    }
    return longest;
}

void format_status(std::string* out, int programs_now) {
    std::int64_t up = (clock_ns(CLOCK_MONOTONIC) - started_mono) / 1000000000;
    char text[1600];
    std::uint64_t requests = 0;
    // The total is summed from the outcomes, so it matches the parts printed after it.
    for (unsigned i = 1; i < OUTCOME_COUNT; ++i) requests += counters.outcomes[i];
    std::uint64_t pass = longest_loop_pass();
    // The arguments must keep the order of the placeholders. The pass is split into whole and
    // thousandth milliseconds: 12345678 ns gives 12 and 345, shown as 12.345 ms.
    std::snprintf(
        text, sizeof text,
        "uptime: %" PRId64 " s\n"
        "connections: %" PRIu64 " now, %" PRIu64 " most at once, %" PRIu64 " accepted, %" PRIu64
        " refused by per_ip, %" PRIu64 " without a byte\n"
        "requests: %" PRIu64 ": %" PRIu64 " answered, %" PRIu64 " invalid, %" PRIu64 " error, %" PRIu64
        " locked, %" PRIu64 " timed out\n"
        "by kind: %" PRIu64 " menu, %" PRIu64 " file, %" PRIu64 " program, %" PRIu64 " search, %" PRIu64
        " TLS, %" PRIu64 " PROXY\n"
        "bytes sent: %" PRIu64 "\n"
        "programs: %d running, %" PRIu64 " ended by time-out\n"
        "longest loop pass in the last minute: %" PRIu64 ".%03" PRIu64 " ms\n"
        "system-log records lost: %llu\n",
        up, counters.open_now, counters.most_at_once, counters.accepted, counters.refused_per_ip,
        counters.without_a_byte, requests, counters.outcomes[OUTCOME_ANSWERED],
        counters.outcomes[OUTCOME_INVALID], counters.outcomes[OUTCOME_ERROR],
        counters.outcomes[OUTCOME_LOCKED], counters.outcomes[OUTCOME_TIMED_OUT],
        counters.kinds[KIND_MENU], counters.kinds[KIND_FILE], counters.kinds[KIND_PROGRAM],
        counters.kinds[KIND_SEARCH], counters.over_tls, counters.proxied, counters.bytes_sent,
        programs_now, counters.programs_timed_out, pass / 1000000, pass / 1000 % 1000,
        SYSLOG_LOST());
    out->append(text);
}

void format_metrics(std::string* out, int programs_now) {
    std::int64_t up = (clock_ns(CLOCK_MONOTONIC) - started_mono) / 1000000000;
    describe(out, "vardeln_start_time_seconds", "gauge", "When the server started, in seconds since 1970.");
    metric(out, "vardeln_start_time_seconds", nullptr, static_cast<std::uint64_t>(started_real / 1000000000));
    describe(out, "vardeln_uptime_seconds", "gauge", "Seconds since the server started.");
    metric(out, "vardeln_uptime_seconds", nullptr, static_cast<std::uint64_t>(up));
    describe(out, "vardeln_connections", "gauge", "Connections open now.");
    metric(out, "vardeln_connections", nullptr, counters.open_now);
    describe(out, "vardeln_connections_max", "gauge", "The most connections open at once.");
    metric(out, "vardeln_connections_max", nullptr, counters.most_at_once);
    describe(out, "vardeln_connections_accepted_total", "counter", "Connections accepted.");
    metric(out, "vardeln_connections_accepted_total", nullptr, counters.accepted);
    describe(out, "vardeln_connections_refused_per_ip_total", "counter",
             "Connections closed because their address held per_ip connections already.");
    metric(out, "vardeln_connections_refused_per_ip_total", nullptr, counters.refused_per_ip);
    describe(out, "vardeln_connections_without_a_byte_total", "counter",
             "Connections that ended without sending a byte (health checks).");
    metric(out, "vardeln_connections_without_a_byte_total", nullptr, counters.without_a_byte);
    describe(out, "vardeln_requests_total", "counter", "Requests by how they ended.");
    // Slot 0 is null because the loop starts at 1; the rest must follow the enum's order. The
    // label says timed_out where the access log says timed-out.
    static const char* const outcome_labels[OUTCOME_COUNT] = {
        nullptr, "{outcome=\"answered\"}", "{outcome=\"invalid\"}", "{outcome=\"error\"}",
        "{outcome=\"locked\"}", "{outcome=\"timed_out\"}"};
    for (unsigned i = 1; i < OUTCOME_COUNT; ++i)
        metric(out, "vardeln_requests_total", outcome_labels[i], counters.outcomes[i]);
    describe(out, "vardeln_requests_by_kind_total", "counter",
             "Requests by what their selector asked for.");
    static const char* const kind_labels[KIND_COUNT] = {nullptr, "{kind=\"menu\"}", "{kind=\"file\"}",
                                                         "{kind=\"program\"}", "{kind=\"search\"}"};
    for (unsigned i = 1; i < KIND_COUNT; ++i)
        metric(out, "vardeln_requests_by_kind_total", kind_labels[i], counters.kinds[i]);
    describe(out, "vardeln_requests_tls_total", "counter", "Requests that came over TLS.");
    metric(out, "vardeln_requests_tls_total", nullptr, counters.over_tls);
    describe(out, "vardeln_requests_proxied_total", "counter",
             "Requests whose client a PROXY header named.");
    metric(out, "vardeln_requests_proxied_total", nullptr, counters.proxied);
    describe(out, "vardeln_sent_bytes_total", "counter", "Answer bytes sent.");
    metric(out, "vardeln_sent_bytes_total", nullptr, counters.bytes_sent);
    describe(out, "vardeln_programs_running", "gauge", "Programs of program entries running now.");
    // programs_now must not be negative, as the cast would turn it into a huge number.
    metric(out, "vardeln_programs_running", nullptr, static_cast<std::uint64_t>(programs_now));
    describe(out, "vardeln_programs_timed_out_total", "counter",
             "Programs ended for running longer than program_timeout.");
    metric(out, "vardeln_programs_timed_out_total", nullptr, counters.programs_timed_out);
    describe(out, "vardeln_syslog_records_lost_total", "counter",
             "System-log records lost because the log could not take them.");
    metric(out, "vardeln_syslog_records_lost_total", nullptr, SYSLOG_LOST());
    describe(out, "vardeln_loop_pass_longest_seconds", "gauge",
             "The longest pass of the message loop in the last minute.");
    std::uint64_t pass = longest_loop_pass();
    char value[64];
    // Written by hand because metric takes whole numbers only. The nine padded digits keep the
    // leading zeros: 12345678 ns gives 0.012345678.
    std::snprintf(value, sizeof value, "vardeln_loop_pass_longest_seconds %" PRIu64 ".%09" PRIu64 "\n",
                  pass / 1000000000, pass % 1000000000);
    out->append(value);
}
