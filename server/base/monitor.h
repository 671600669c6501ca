// Reports: monitor lines filtered by the level mask, developer traces, and
// the system-log lines of connection events.
#pragma once

#include <cstdint>
#include <string>

struct client;

// Levels of monitor lines.
constexpr unsigned LEVEL_EVENT = 0x01;
constexpr unsigned LEVEL_NOTICE = 0x02;
constexpr unsigned LEVEL_SUMMARY = 0x07;
constexpr unsigned LEVEL_SYSTEM = 0x80;
constexpr unsigned LEVEL_SHUTDOWN = 0x100;
constexpr unsigned LEVEL_PLAIN = 0x200;

// Masks of the levels shown: the normal one, and the one after "debug" with
// a number (connection events too).
constexpr std::uint16_t DEBUG_MASK_NORMAL = 0x84;
constexpr std::uint16_t DEBUG_MASK_EVENTS = DEBUG_MASK_NORMAL | LEVEL_EVENT;

// Mask of the levels shown: DEBUG_MASK_NORMAL or DEBUG_MASK_EVENTS.
extern std::uint16_t debug_mask;

// The 200-byte buffer in which trace formats its text.
extern char trace_buffer[200];

int monitor_print(client* c, unsigned level, const char* text);
int trace(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

void fill_peer_ip(client* c);
int log_connected(client* c);
int log_no_proxy_header(client* c, const char* what);
int log_received(client* c);
int log_sending(client* c);
int log_bytes_sent(client* c);
int report_net_error();

// Hands one finished text to the monitor console (TTYprint converts it in
// place, so the text is copied into a buffer of our own first); a text
// longer than 299 characters is cut. Operator replies go this way too.
int monitor_write(const char* text);

// A test hook: when set, every text that monitor_write hands to the console
// is also given to it, so that tests can read the monitor without a
// console. Nothing in the program sets it.
using monitor_sink_fn = void (*)(const char* text);
extern monitor_sink_fn monitor_sink;

// While set, every text the monitor is given (operator replies, and the
// lines that the mask shows, also while the monitor is closed) is appended
// here too: the control socket answers with what the monitor shows.
extern std::string* monitor_capture;
