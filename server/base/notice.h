// What the person who started the program must read: the reason of a
// failed start on standard error, once, after the display has given the
// terminal back; and the findings of the start-up checks, as monitor lines
// that the default mask shows and as system-log records.
#pragma once

#include <cstddef>

// Keeps a text (one line, without its line end) for standard error when
// the program ends; a text that is kept already is not kept twice.
void tell_at_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a text to standard error now when standard error is no terminal
// (a journal, a pipe, a file), else keeps it for the end, since the
// terminal desktop may be drawing on that terminal.
void tell_soon(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports one finding of the start-up checks: the monitor line
// "warning: <text>" at the system level, and the system-log record
// "vardeln.exe: warning: <text>".
void report_finding(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While on (the --check run), report_finding writes "vardeln: <text>" to
// standard error instead, and nothing else. Turning it on or off starts the
// count of findings anew.
void report_findings_on_stderr(bool on);
// How many findings report_finding has had since then.
int findings_reported();

// A path as the person would type it on this system: with "/" where the
// configuration's form has "\\". Returns out.
char* shown_path(char* out, std::size_t size, const char* path);

// Takes the result of a SYSLOG call: the first time the system log cannot
// be reached, the program says so (a monitor line, and standard error as
// tell_soon writes it), naming SYSLOG_FILE. Returns the result.
int check_system_log(int result);
