// SYSLOG: records one event text in the system log.
//
// The library module SYSLOG exports one function, _SYSLOG: a printf-style
// format and its arguments. It never blocks the caller. The text goes to
// the host's system log (/dev/log, the journal's syslog socket, or the
// journal's stream on standard error under systemd), or, when the
// environment variable SYSLOG_FILE names a file, one line is appended there
// (a time stamp, a space, the text, one line end). Control characters other
// than tab are escaped, so no text can forge a line. The conversions %d,
// %ld, %u, %s, %20s and %08lX are supported (and the rest of printf's).
// Returns 0 when the record was handed on, -1 when no log could be reached
// (the record is lost).
//
// No record is lost without a word: records that the log cannot take yet
// (its queue is full) are held, up to 8 MiB, and sent as the log takes them
// again; a record that finds the store full is lost and counted, and a
// record "N records lost" goes into the log in its place as soon as one
// fits there.
#pragma once

// The export table (the library is otherwise built with hidden visibility).
#pragma GCC visibility push(default)
extern "C" int SYSLOG(const char* format, ...) __asm__("_SYSLOG")
    __attribute__((format(printf, 1, 2)));

// The number of records lost since the program started: those that found
// the held store full, that the log refused, that a full log dropped while
// records are written at once (without the layer's event loop), or that
// found no log file to take them. Never decreases; the loss records
// themselves are not counted. For a status report.
extern "C" unsigned long long SYSLOG_LOST() __asm__("_SYSLOG_LOST");
#pragma GCC visibility pop
