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
#pragma once

// The export table (the library is otherwise built with hidden visibility).
#pragma GCC visibility push(default)
extern "C" int SYSLOG(const char* format, ...) __asm__("_SYSLOG")
    __attribute__((format(printf, 1, 2)));
#pragma GCC visibility pop
