// Reports: monitor lines filtered by the level mask, and developer traces.
// The lines about a connection, and its log records, are the network
// side's (net/reports.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The longest address that heads a connection's monitor line, with its NUL.
constexpr std::size_t kMonitorAddressSize = 80;

// Whether a line of this level is shown now (the mask, and a monitor or a
// capture to show it).
bool monitor_shows(unsigned level);

// Prints one time-stamped line when its level is shown: a line of the
// server itself ("system:") when who is null, else a connection's line
// headed by its client's address `who`. A LEVEL_PLAIN line is the text
// alone.
int monitor_print_for(const char* who, unsigned level, const char* text);
// A line of the server itself; net/reports.h gives the form that takes a
// connection's record.
inline int monitor_print(std::nullptr_t, unsigned level, const char* text) {
    return monitor_print_for(nullptr, level, text);
}

int trace(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs the last network error, except the codes that only mean "not now".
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
