// The configuration table: every key the server reads or writes, with its
// kind, its default, its bounds, the file it lives in and when a new value
// takes effect. Modules read their keys through the table (config_text,
// config_number, config_flag, config_port), never with the profile calls
// of their own, so that a key's rules stand in one place.
//
// Adding a key (see docs/configuration.md):
//   1. add one row to the table in config.cpp: section, name, kind,
//      default, bounds, file, when it applies, and, for a key that a reload
//      may change, the function that reads it into the module's variables;
//   2. read it where it is used with config_text/config_number/...;
//   3. add the row of README.md's key table (a test compares the two).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What kind of value a key holds, and so how its text is read.
enum class config_kind {
    text,     // any text (a path, a list); a row may name a check of its own
    flag,     // 0 or 1, read as a number from 0 to 1 (so 5 is on, and a
              // negative number gives `under`)
    number,   // a decimal number from low to high; below low gives `under`,
              // above high gives high; no digits give 0
    seconds,  // a number of seconds, read as a number
    port,     // a TCP port from 1 to 65535; the low 16 bits of the value count
    written,  // written by the server, never read (host)
    section,  // a whole section of keys read at each use (TEXT-FILES)
};

// When a changed value takes effect.
enum class config_when {
    start,    // read once at start: a change needs a restart
    hangup,   // read again at SIGHUP (and the control socket's reload):
              // the new value applies from the next request
    request,  // read at every request: an edit applies at once
};

// Which file a key lives in.
enum class config_file {
    settings,  // the operator's settings: vardeln.ini (or the -c file)
    state,     // what the server writes: the file that key "state" names,
               // else the settings file itself
};

struct config_key {
    const char* section;   // "config" or "TEXT-FILES"
    const char* name;      // the key, matched without regard to case
    config_kind kind;
    const char* fallback;  // the default as text ("" : none)
    long low;              // numbers: the bounds of a sound value
    long high;
    long under;            // numbers: the value that one below low gives
    config_file file;
    config_when when;
    // For text keys: false (with the reason in why) when a value cannot be
    // used; null: every text is usable. Such a value of a start key stops
    // the start; one of a SIGHUP key leaves the default (at a reload, the
    // value in use).
    bool (*check)(const char* value, char* why, std::size_t size);
    // For keys that apply at SIGHUP: reads the key (and its neighbours)
    // into the module's variables again. Rows may share one.
    void (*apply)();
};

// Whether [config] metrics is ADDRESS:PORT (the table's check of the key).
bool check_metrics(const char* value, char* why, std::size_t size);

// The readers of keys into the modules' variables, for the start and for
// the rows that apply at SIGHUP:
// the limits of base/base.h (program_timeout, programs, request_timeout,
// per_ip);
void read_limits();
// the switches of base/switches.h; returns 0;
int read_switches();
// key access_log, which opens the log ("-": standard output; empty or
// absent: none): 0, or 1 when the file cannot be opened (the reason is
// logged; the server runs without).
int open_access_log();

// The table's rows, and how many.
const config_key* config_keys();
int config_key_count();
// The row of a key (section "config" when section is null); null when the
// table has none, which is a fault of the caller.
const config_key* config_find(const char* name, const char* section = nullptr);

// How values that are not sound are treated.
enum class config_mode {
    start,   // as the server has always read them, with a warning that
             // names the key, the value and what is used
    check,   // the same, each warning an error of --check
    reload,  // a value that is not sound keeps the one in use, with a record
};
void set_config_mode(config_mode mode);
config_mode current_config_mode();

// The value of a key from its file (its default when absent), or the
// command line's value when one was given. Each read notes the text that
// is in use, which a reload compares with. Returns the length.
int config_text(const char* name, char* out, int size);
long config_number(const char* name);
bool config_flag(const char* name);
std::uint16_t config_port(const char* name);
// Whether the key is written in its file at all (an empty value counts),
// or given on the command line: for a key whose absence means something
// other than its empty value.
bool config_is_set(const char* name);
// Whether a number key's text is a sound value (digits within the bounds,
// nothing else); for a flag 0 or 1, for a port 1 to 65535.
bool config_sound(const config_key& key, const char* text);
// What a number key's text gives, sound or not, as the server has always
// read it: the leading decimal number (blanks, an optional sign, digits;
// none give 0), for a port its low 16 bits, else kept within the bounds.
long config_lenient(const config_key& key, const char* text);

// Gives a key the command line's value for this run (-p, -d): it is used
// instead of the file's, and a reload leaves the key alone.
void config_override(const char* name, const char* value);
// Forgets every override and every noted value (a new start, in tests).
void config_forget();

// Reads one key of a section that the table declares whole (TEXT-FILES),
// from that section's file, at each use; absent when the key is not there
// (or the table has no such section). Returns the length.
int config_section_key(const char* section, const char* key, const char* absent, char* out, int size);

// Writes a key of the state file; false when it cannot be written.
bool config_write(const char* name, const char* value);

// The path of the state file that key "state" of the settings names (a
// relative path is taken from the program's directory); empty when the key
// is not set. Filled by the environment check.
extern char state_path[200];
// The file the server writes to: state_path, else the settings file.
const char* state_file();

// Reads the keys of [config] again (the first step of reload_configuration,
// app/app.h): keys that apply at SIGHUP take their new values, a changed
// key that needs a restart is named in one "needs a restart" record and
// keeps its value, a value that is not sound keeps the one in use with a
// record. Every record goes to the system log and the monitor; the same
// lines, joined by line feeds, are appended to *lines, and *problems is
// set to the number of refused values and restart records. False (with one
// problem) when the settings file cannot be read: then every value in use
// stays.
bool reload_keys(std::string* lines, int* problems);
