// The configuration table and the reading of keys through it.
#include "base/config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/base.h"
#include "base/access_file.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/notice.h"
#include "base/address.h"
#include "base/switches.h"
#include "syslog.h"
#include "win/kernel.h"
#include "win/tls.h"

using namespace win;

// Reads configuration keys through one table, whose rows give a key's section, kind, default,
// limits, file and the moment a change takes effect. A parallel array remembers what this run has
// read for each row. config_text and config_number take the command line's value, a pinned value
// or the file's text, in that order, and compare it with what was remembered. reload_keys switches
// the mode, calls the readers again and reports what they gathered in two shared lists. A row must
// have been read before a reload can tell that it changed.
char state_path[200];

namespace {

constexpr long kDay = 86400;
constexpr long kMostAtOnce = 100000;

// Whether a list of addresses ("listen") names only addresses.
bool check_listen(const char* value, char* why, std::size_t size) {
    char entries[kListEntries][kListEntrySize];
    int count = split_list(value, entries, kListEntries);
    if (count < 0) {
        std::snprintf(why, size, "%s", "an entry is too long or there are too many");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        net_address a{};
        if (!parse_address(entries[i], &a)) {
            std::snprintf(why, size, "\"%s\" is no address", entries[i]);
            return false;
        }
    }
    return true;
}

// Whether a list of addresses and ranges ("proxy_from") can be used.
bool check_proxy_from(const char* value, char* why, std::size_t size) {
    address_range ranges[kListEntries];
    char entries[kListEntries][kListEntrySize];
    // A single entry of up to 63 characters fits whole, but a list with too many entries is quoted
    // only up to 79 characters.
    char bad[80] = "";
    bool ok = parse_range_list(value, ranges, entries, bad, sizeof bad) >= 0;
    if (!ok) std::snprintf(why, size, "\"%s\" is no address or range", bad);
    return ok;
}

// Whether a public name ("hostname") is a host name or an address.
bool check_hostname(const char* value, char* why, std::size_t size) {
    // An empty value passes, as the key's default is empty.
    if (value[0] == '\0' || valid_host_name(value)) return true;
    std::snprintf(why, size, "%s", "only letters, digits, '.', '-', '_' and ':' make a host name");
    return false;
}

// Whether a TLS list names suites: "tls_ciphers" (TLS 1.2) and
// "tls_ciphersuites" (TLS 1.3). A good list is given to the sockets
// service at once (credentials loaded later offer it); a bad one leaves
// the list in use.
bool check_tls_with(int (*set)(const char*, char*, int), const char* value, char* why, std::size_t size) {
    char reason[300];
    // Passing this check already puts the list to use, which is why the two TLS list rows name no
    // apply function.
    if (set(value, reason, sizeof reason) == 0) return true;
    std::snprintf(why, size, "%s", reason);
    return false;
}
bool check_tls_ciphers(const char* value, char* why, std::size_t size) {
    return check_tls_with(TlsCiphers, value, why, size);
}
bool check_tls_ciphersuites(const char* value, char* why, std::size_t size) {
    return check_tls_with(TlsCipherSuites, value, why, size);
}

}  // namespace

bool check_metrics(const char* value, char* why, std::size_t size) {
    // Parsed only for the verdict; the address itself is dropped.
    net_address where{};
    if (value[0] == '\0' || parse_endpoint(value, &where)) return true;
    std::snprintf(why, size, "\"%s\" is no ADDRESS:PORT (write 127.0.0.1:7171 or [::1]:7171)", value);
    return false;
}

namespace {

// The switches' rows share one reader, so that a reload reads them once.
void apply_switches() { read_switches(); }

// The table. Keep README.md's key table in step with it.
const config_key kTable[] = {
    // section, name, kind, default, low, high, under, file, when, check, apply
    {"config", "data", config_kind::text, "..\\data", 0, 0, 0, config_file::settings,
     config_when::start, nullptr, nullptr},
    {"config", "port", config_kind::port, "70", 1, 65535, 0, config_file::settings,
     config_when::start, nullptr, nullptr},
    {"config", "listen", config_kind::text, "", 0, 0, 0, config_file::settings, config_when::start,
     check_listen, nullptr},
    {"config", "proxy_from", config_kind::text, "", 0, 0, 0, config_file::settings,
     config_when::start, check_proxy_from, nullptr},
    {"config", "backlog", config_kind::number, "3", 1, INT_MAX, 3, config_file::settings,
     config_when::start, nullptr, nullptr},
    {"config", "program_timeout", config_kind::seconds, "0", 0, kDay, 0, config_file::settings,
     config_when::hangup, nullptr, read_limits},
    {"config", "programs", config_kind::number, "0", 0, kMostAtOnce, 0, config_file::settings,
     config_when::hangup, nullptr, read_limits},
    {"config", "request_timeout", config_kind::seconds, "120", 0, kDay, 0, config_file::settings,
     config_when::hangup, nullptr, read_limits},
    {"config", "per_ip", config_kind::number, "0", 0, kMostAtOnce, 0, config_file::settings,
     config_when::hangup, nullptr, read_limits},
    {"config", "follow_links", config_kind::flag, "0", 0, 1, 0, config_file::settings,
     config_when::start, nullptr, nullptr},
    {"config", "tls_cert", config_kind::text, "", 0, 0, 0, config_file::settings,
     config_when::hangup, nullptr, nullptr},
    {"config", "tls_key", config_kind::text, "", 0, 0, 0, config_file::settings,
     config_when::hangup, nullptr, nullptr},
    {"config", "tls_ciphers", config_kind::text, "", 0, 0, 0, config_file::settings,
     config_when::hangup, check_tls_ciphers, nullptr},
    {"config", "tls_ciphersuites", config_kind::text, "", 0, 0, 0, config_file::settings,
     config_when::hangup, check_tls_ciphersuites, nullptr},
    {"config", "lf_ends_line", config_kind::flag, "0", 0, 1, 1, config_file::settings,
     config_when::hangup, nullptr, apply_switches},
    {"config", "gopher_plus", config_kind::flag, "0", 0, 1, 1, config_file::settings,
     config_when::hangup, nullptr, apply_switches},
    {"config", "unix_selectors", config_kind::flag, "0", 0, 1, 1, config_file::settings,
     config_when::hangup, nullptr, apply_switches},
    {"config", "gophermap", config_kind::flag, "0", 0, 1, 1, config_file::settings,
     config_when::hangup, nullptr, apply_switches},
    {"config", "listing", config_kind::flag, "0", 0, 1, 1, config_file::settings,
     config_when::hangup, nullptr, apply_switches},
    {"config", "scripts", config_kind::flag, "0", 0, 1, 1, config_file::settings,
     config_when::hangup, nullptr, apply_switches},
    {"config", "caps", config_kind::flag, "0", 0, 1, 1, config_file::settings,
     config_when::hangup, nullptr, apply_switches},
    {"config", "hostname", config_kind::text, "", 0, 0, 0, config_file::settings, config_when::start,
     check_hostname, nullptr},
    {"config", "control", config_kind::text, "vardeln.sock", 0, 0, 0, config_file::settings,
     config_when::start, nullptr, nullptr},
    {"config", "metrics", config_kind::text, "", 0, 0, 0, config_file::settings, config_when::start,
     check_metrics, nullptr},
    {"config", "access_log", config_kind::text, "", 0, 0, 0, config_file::settings,
     config_when::hangup, nullptr, [] { open_access_log(); }},
    {"config", "state", config_kind::text, "", 0, 0, 0, config_file::settings, config_when::start,
     nullptr, nullptr},
    {"config", "host", config_kind::written, "", 0, 0, 0, config_file::state, config_when::start,
     nullptr, nullptr},
    {"TYPES", "ext", config_kind::section, "", 0, 0, 0, config_file::settings, config_when::request,
     nullptr, nullptr},
    {"TEXT-FILES", "*.ext", config_kind::section, "", 0, 0, 0, config_file::settings,
     config_when::request, nullptr, nullptr},
};
// Taken from the table, so a new row gets its place in rows without another change.
constexpr int kRows = static_cast<int>(sizeof kTable / sizeof kTable[0]);

// What this run knows of each row: the text in use (and whether one was
// noted), the number it gave, the command line's value.
struct row_state {
    // Set by the first config_text or config_number call for the row. Until then there is no old
    // value that a reload could keep or compare with.
    bool noted = false;
    std::string taken;
    // Set by config_number alone. config_text leaves it as it is, so a row read as text has no
    // number here.
    long number = 0;
    bool overridden = false;
    std::string option;
    // A key that needs a restart and was changed in the file: the value in
    // use is kept for the rest of the run, whoever reads it.
    bool pinned = false;
};
// rows[i] belongs to kTable[i], and the two are joined through index_of.
row_state rows[kRows];

// At the start an unsound number is reported and replaced by a lenient reading; during a reload it
// is refused and the old one stays.
config_mode mode = config_mode::start;

// What a reload found, for its records.
std::vector<std::string> reload_applied;
// Filled by config_text and config_number while the mode is reload, and written out by reload_keys
// once all readers have run.
std::vector<std::string> reload_refused;

// The pointer must point into kTable itself; a copy of a row would give a meaningless index.
int index_of(const config_key* key) { return static_cast<int>(key - kTable); }

bool same_name(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lower_char(*a) != lower_char(*b)) return false;
    // The loop stops at the end of the shorter name, so this is true only when both have ended:
    // "port" and "ports" differ here.
    return *a == *b;
}

// The file a row lives in.
const char* file_of(const config_key& key) {
    return key.file == config_file::state ? state_file() : ini_path;
}

// Reads a row's text from its file.
std::string file_text(const config_key& key) {
    // Bounds a value at 1023 characters. A key missing from the file reads as the row's default.
    char value[1024];
    GetPrivateProfileString(key.section, key.name, key.fallback, value, sizeof value, file_of(key));
    return value;
}

// The text a row reads as: the command line's value, the value kept for
// the run, else the file's.
std::string raw_text(const config_key& key) {
    // A pinned row answers with the text noted earlier, so late readers in the same run agree with
    // those that read it before the file changed.
    const row_state& r = rows[index_of(&key)];
    if (r.overridden) return r.option;
    if (r.pinned) return r.taken;
    return file_text(key);
}

// A sound value's description, for the warnings.
std::string sound_form(const config_key& key) {
    // Only config_number asks for this, so the default case has number rows in mind and text rows
    // have no wording of their own.
    char text[120];
    switch (key.kind) {
    case config_kind::flag:
        return "0 or 1";
    case config_kind::port:
        return "a number from 1 to 65535";
    case config_kind::seconds:
        std::snprintf(text, sizeof text, "a number of seconds from %ld to %ld", key.low, key.high);
        return text;
    default:
        std::snprintf(text, sizeof text, "a number from %ld to %ld", key.low, key.high);
        return text;
    }
}

}  // namespace

// Always gives a usable number, however odd the text. A result above the range becomes the highest
// value, so programs=200000 gives 100000; one below it becomes the row's under value, so backlog=0
// gives 3. Ports follow their own rule in port_from_text.
long config_lenient(const config_key& key, const char* text) {
    if (key.kind == config_kind::port) return port_from_text(text);
    long n = scan_decimal(text);
    if (n < key.low) return key.under;
    if (n > key.high) return key.high;
    return n;
}

namespace {

// The value in words, for the warnings ("port 34463", "0 (off)").
std::string used_text(const config_key& key, long value) {
    char text[80];
    if (key.kind == config_kind::port) std::snprintf(text, sizeof text, "port %ld", value);
    else if (key.kind == config_kind::flag) std::snprintf(text, sizeof text, "%ld (%s)", value, value ? "on" : "off");
    else std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

// "name=value in FILE", as warnings begin.
std::string where(const config_key& key, const std::string& value) {
    char shown[sizeof ini_path];
    const row_state& r = rows[index_of(&key)];
    if (r.overridden) return std::string(key.name) + "=" + value + " of the command line";
    return std::string(key.name) + "=" + value + " in " + shown_path(shown, sizeof shown, file_of(key));
}

// Writes one record of a reload: the system log and the monitor.
void reload_record(const std::string& line, std::string* out) {
    monitor_print(nullptr, LEVEL_SYSTEM, line.c_str());
    check_system_log(SYSLOG("vardeln.exe: %s\r\n", line.c_str()));
    // The lines collected for the caller are parted by line breaks, with none after the last. A
    // null out skips the collecting, but the record is still written to the log and the monitor.
    if (out != nullptr) {
        if (!out->empty()) out->push_back('\n');
        *out += line;
    }
}

// Notes a changed value that a reload takes.
void note_applied(const config_key& key, const std::string& text) {
    reload_applied.push_back(std::string(key.name) + "=" + text);
}

}  // namespace

// Without a state path, the keys the server writes itself go into the settings file.
const char* state_file() { return state_path[0] != '\0' ? state_path : ini_path; }

const config_key* config_keys() { return kTable; }
int config_key_count() { return kRows; }

// Names and sections are compared without regard to case. A null section means [config], so the
// rows of TYPES and TEXT-FILES are found only when their section is given.
const config_key* config_find(const char* name, const char* section) {
    const char* wanted = section != nullptr ? section : "config";
    for (const config_key& key : kTable)
        if (same_name(key.name, name) && same_name(key.section, wanted)) return &key;
    return nullptr;
}

void set_config_mode(config_mode m) { mode = m; }
config_mode current_config_mode() { return mode; }

// Stricter than config_lenient: only digits count, so an empty text, a sign or a blank is unsound.
bool config_sound(const config_key& key, const char* text) {
    if (text[0] == '\0') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Refuses an eleventh character before it is added to value. Leading zeros count too, so
        // 00000000070 is unsound although it is worth 70.
        if (*p < '0' || *p > '9' || p - text >= 10) return false;
        value = value * 10 + (*p - '0');
    }
    return value >= key.low && value <= key.high;
}

// Returns the length of what was written to out. An unknown name gives an empty text and 0, and a
// size of 0 or less writes nothing.
int config_text(const char* name, char* out, int size) {
    const config_key* key = config_find(name);
    if (key == nullptr || size <= 0) {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    row_state& r = rows[index_of(key)];
    std::string text = raw_text(*key);
    // The row's check runs only here, for a text that changed in a reload. At the start the text
    // is taken unchecked.
    if (mode == config_mode::reload && r.noted && text != r.taken) {
        char why[200] = "";
        if (key->check != nullptr && !key->check(text.c_str(), why, sizeof why)) {
            reload_refused.push_back(where(*key, text) + " can't be used (" + why + "); the old value stays in use");
            // Going back to the old text makes the lines below store and return it, as if the file
            // had not changed.
            text = r.taken;
        } else {
            note_applied(*key, text);
        }
    }
    r.noted = true;
    // The whole text is kept, not the part that fits out, so a caller with a small buffer doesn't
    // make the next comparison see a change.
    r.taken = text;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text.c_str());
    // Matches the cut made by snprintf: ten characters with a size of 5 give 4.
    return static_cast<int>(text.size() < static_cast<std::size_t>(size) ? text.size() : static_cast<std::size_t>(size) - 1);
}

long config_number(const char* name) {
    const config_key* key = config_find(name);
    if (key == nullptr) return 0;
    row_state& r = rows[index_of(key)];
    std::string text = raw_text(*key);
    // An unchanged text returns the stored number. This also keeps an unsound value from being
    // reported again at each call.
    if (r.noted && text == r.taken) return r.number;
    bool sound = config_sound(*key, text.c_str());
    // Soundness decides whether to complain, the lenient reading what to use. At the start
    // backlog=0 is therefore reported as unsound and 3 is used.
    long value = config_lenient(*key, text.c_str());
    if (mode == config_mode::reload && r.noted) {
        if (!sound) {
            reload_refused.push_back(where(*key, text) + " is not " + sound_form(*key) + "; " +
                                     used_text(*key, r.number) + " stays in use");
            // Leaves before the row is updated, so it goes on describing the last value that was
            // accepted.
            return r.number;
        }
        // The comparison is of texts, so changing 0 to 00 is listed as applied although the number
        // is the same.
        note_applied(*key, text);
    } else if (!sound) {
        report_finding("%s is not %s; %s is used", where(*key, text).c_str(), sound_form(*key).c_str(),
                       used_text(*key, value).c_str());
    }
    r.noted = true;
    r.taken = text;
    r.number = value;
    return value;
}

bool config_flag(const char* name) { return config_number(name) != 0; }

bool config_is_set(const char* name) {
    const config_key* key = config_find(name);
    if (key == nullptr) return false;
    if (rows[index_of(key)].overridden) return true;
    // Two bytes are enough, since only the first character tells the marker from a real value.
    char value[2];
    // The marker takes the place of the row's default, which would look the same as a value from
    // the file. A key that is present but empty counts as set.
    GetPrivateProfileString(key->section, key->name, "\x1a", value, sizeof value, file_of(*key));
    return value[0] != '\x1a';
}

std::uint16_t config_port(const char* name) { return static_cast<std::uint16_t>(config_number(name)); }

// The value is not judged here but by the reader that next asks for the key. An unknown name is
// ignored.
void config_override(const char* name, const char* value) {
    const config_key* key = config_find(name);
    if (key == nullptr) return;
    row_state& r = rows[index_of(key)];
    // A null or empty value takes the override away, and the key reads from its file again.
    r.overridden = value != nullptr && value[0] != '\0';
    r.option = r.overridden ? value : "";
}

void config_forget() {
    // This drops command line values and pins as well, so overrides must be given again before the
    // keys are next read.
    for (row_state& r : rows) r = row_state{};
    mode = config_mode::start;
}

// Looks up a free key in one of the sections that the table marks as such. The value is read from
// the file at each call and not remembered in rows, so an edit needs no reload.
int config_section_key(const char* section, const char* key, const char* absent, char* out, int size) {
    // The row found is kept between calls, so repeated questions about one section skip the
    // search.
    static const config_key* row = nullptr;
    if (row == nullptr || !same_name(row->section, section)) {
        // Cleared before the search, so an unknown section isn't answered from the section asked
        // for before.
        row = nullptr;
        for (const config_key& k : kTable)
            if (k.kind == config_kind::section && same_name(k.section, section)) row = &k;
    }
    if (row == nullptr) {
        // For a section outside the table the caller gets the absent text, but the return value is
        // 0 and not its length.
        std::snprintf(out, static_cast<std::size_t>(size), "%s", absent);
        return 0;
    }
    return GetPrivateProfileString(row->section, key, absent, out, size, file_of(*row));
}

bool config_write(const char* name, const char* value) {
    const config_key* key = config_find(name);
    if (key == nullptr) return false;
    // Only the file changes. What rows remembers stays as it was, so the next reader finds a text
    // that differs from the noted one.
    return WritePrivateProfileString(key->section, key->name, value, file_of(*key)) != 0;
}

bool reload_keys(std::string* lines, int* problems) {
    std::string& out = *lines;
    // Both lists outlive the call and would otherwise repeat the findings of the previous reload.
    reload_applied.clear();
    reload_refused.clear();
    // The file is read anew, whatever the cache holds.
    WritePrivateProfileString(nullptr, nullptr, nullptr, ini_path);
    // A settings file that is gone (or being replaced) would read as the
    // defaults: no limits, no TLS. Nothing changes then.
    if (is_plain_file(ini_path) != 0) {
        char shown[sizeof ini_path];
        reload_record(std::string("reload: the settings file ") + shown_path(shown, sizeof shown, ini_path) +
                          " can't be read; every value in use stays",
                      &out);
        *problems = 1;
        // The mode has not been switched yet, so there is nothing to set back.
        return false;
    }
    // Must come before any reader runs; in start mode they would replace a good value in use by a
    // lenient reading of a bad one.
    set_config_mode(config_mode::reload);

    std::string restart;
    std::vector<void (*)()> hooks;
    for (const config_key& key : kTable) {
        // Rows of other sections are read at each request, and written rows hold the server's own
        // values, so neither has anything to reload.
        if (!same_name(key.section, "config") || key.kind == config_kind::written) continue;
        row_state& r = rows[index_of(&key)];
        // The command line's value wins over the file, so an edit to the file changes nothing for
        // this key.
        if (r.overridden) continue;
        if (key.when == config_when::start) {
            // The file is asked directly, because raw_text would give a pinned row its old value.
            // The change is thus reported at each reload until the restart, or until the file
            // again has the value in use.
            if (r.noted && file_text(key) != r.taken) {
                restart += (restart.empty() ? "" : ", ") + std::string(key.name);
                r.pinned = true;
            }
            continue;
        }
        // With no function to call, config_text is run for its effects: it checks the new text,
        // notes it or refuses it. The copy in value is not used.
        if (key.apply == nullptr) {
            char value[1024];
            config_text(key.name, value, sizeof value);
            continue;
        }
        bool known = false;
        // Several rows share a function, and it must run only once. If read_limits ran for each of
        // its four rows, program_timeout=abc would be listed as refused four times.
        for (auto* h : hooks) known = known || h == key.apply;
        if (!known) hooks.push_back(key.apply);
    }
    for (auto* hook : hooks) hook();
    // Set back before the records are written, as from here on a reader should treat what it finds
    // as at the start.
    set_config_mode(config_mode::start);

    for (const std::string& line : reload_refused) reload_record("reload: " + line, &out);
    if (!restart.empty())
        reload_record("reload: " + restart + " changed and needs a restart; the value in use stays", &out);
    std::string applied;
    for (const std::string& a : reload_applied) applied += (applied.empty() ? "" : ", ") + a;
    // Refused and restart-bound keys have had their own records by now, so this one names only the
    // values taken.
    if (!applied.empty()) reload_record("reload: " + applied + " applies from the next request", &out);
    else if (reload_refused.empty() && restart.empty()) reload_record("reload: no key changed", &out);

    *problems = static_cast<int>(reload_refused.size()) + (restart.empty() ? 0 : 1);
    // True says that the file was read, not that all of it was accepted; problems tells that. Keys
    // that need a restart count as one problem together, so two refused keys and three such keys
    // give 3.
    return true;
}

// The readers of keys into the modules' variables, which the rows that
// apply at SIGHUP name and the start calls.

namespace {

// Seconds as milliseconds (the table keeps them within a day).
std::uint32_t seconds_to_ms(long seconds) { return static_cast<std::uint32_t>(seconds * 1000); }

}  // namespace

// Reads the limits of [config].
void read_limits() {
    // The longest time, one day, is 86400000 ms, which fits 32 bits.
    program_timeout_ms = seconds_to_ms(config_number("program_timeout"));
    max_programs = static_cast<int>(config_number("programs"));
    request_timeout_ms = seconds_to_ms(config_number("request_timeout"));
    max_per_ip = static_cast<int>(config_number("per_ip"));
}

// A switch set to 2 is unsound but reads as 1, so at the start it is on with a warning, while a
// reload keeps the earlier setting. The result is always 0.
int read_switches() {
    lf_ends_line = config_flag("lf_ends_line") ? 1 : 0;
    gopher_plus = config_flag("gopher_plus") ? 1 : 0;
    unix_selectors = config_flag("unix_selectors") ? 1 : 0;
    gophermap_on = config_flag("gophermap") ? 1 : 0;
    listing_on = config_flag("listing") ? 1 : 0;
    scripts_on = config_flag("scripts") ? 1 : 0;
    caps_on = config_flag("caps") ? 1 : 0;
    return 0;
}

int open_access_log() {
    char value[200];
    config_text("access_log", value, sizeof value);
    // An empty value is passed on as a null pointer and "-" as it stands, so neither is turned
    // into a path below.
    if (value[0] == '\0' || std::strcmp(value, "-") == 0) {
        access_file_open(value[0] == '\0' ? nullptr : value);
        return 0;
    }
    // A relative path is taken from the program's folder.
    char path[sizeof home_dir + sizeof value + 2];
    // A leading backslash counts as well, since backslashes become slashes further down.
    bool absolute = value[0] == '/' || value[0] == '\\';
    // For a value of logs\a.log this gives the program's folder, a slash and logs\a.log, and the
    // loop then makes it logs/a.log.
    std::snprintf(path, sizeof path, "%s%s%s", absolute ? "" : home_dir, absolute ? "" : "/", value);
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
    if (access_file_open(path)) return 0;
    // Saved at once, because the log call may change errno before the monitor's line is made from
    // the same error.
    int error = errno;
    SYSLOG("vardeln.exe: can't open the access log %s: %s\r\n", path, std::strerror(error));
    char line[sizeof path + 100];
    std::snprintf(line, sizeof line, "can't open the access log %s: %s", path, std::strerror(error));
    monitor_print(nullptr, LEVEL_SYSTEM, line);
    // Tells a direct caller that the log could not be opened; the table's apply function drops
    // this result.
    return 1;
}
