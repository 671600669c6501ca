// The directory table "~gopher.tab" and the expansion of its values.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/base.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "gopher/bounded.h"
#include "gopher/paths.h"
#include "gopher/site.h"
#include "gopher/table.h"
#include "gopher/target.h"
#include "gopher/temp_file.h"
#include "win/dosio.h"
#include "syslog.h"
#include "win/kernel.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

constexpr int kCommandCapacity = 600;
constexpr std::size_t kCommandLimit = 590;
constexpr std::size_t kValueLimit = 380;

// Makes a new temporary file for an O or T letter, records it and names it
// in temp_file: ok; failed when the value asks for too many;
// server_failed when the system gives none (a full disk: the server's
// failure, answered as an error).
resolve_status make_temp_file(target* t) {
    switch (new_temp_file(t)) {
    case TempFile::made:
        return resolve_status::ok;
    case TempFile::too_many:
        trace(" expand_value", "%s", "too many temporary files in one value");
        return resolve_status::failed;
    case TempFile::none:
        break;
    }
    trace(" expand_value", "%s", "no temporary file");
    return resolve_status::server_failed;
}

// Appends a text that a client chose and notes where it went and whether it
// could lead out of the data directory.
void append_client_text(target* t, const char* text) {
    std::size_t before = std::strlen(t->command);
    append_bounded(t->command, text, kCommandCapacity);
    std::size_t after = std::strlen(t->command);
    if (after == before) return;
    if (t->has_client_text == 0) {
        t->has_client_text = 1;
        t->client_text_start = static_cast<std::uint16_t>(before);
    }
    if (client_text_leaves(t->command + before) != 0) t->client_text_unsafe = 1;
    if (std::strpbrk(t->command + before, " \t\"") != nullptr) t->client_text_splits = 1;
}

// Notes that the value's own text went into command after position
// `before`: when it holds more than blanks and comes after client text that
// splits, that client text would move the value's own arguments.
void note_own_text(target* t, std::size_t before) {
    if (t->client_text_splits == 0) return;
    for (const char* p = t->command + before; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t') {
            t->client_text_moves = 1;
            return;
        }
    }
}

// Reads a table's lines from f (text mode) up to kMaxListFileBytes and
// hands each line that makes an entry to each(name, value, type): the
// value cut as an entry's is, the type its first character ('\0' for an
// empty type field, '9' without one). each returns false to stop the
// reading. line (size bytes) is the line buffer. True when the table was
// longer than the bound (and read to it).
template <typename Each>
bool read_entries(std::FILE* f, char* line, int size, Each each) {
    long left = kMaxListFileBytes;
    int got = 0;
    while ((got = read_line(f, line, size, &left)) > 0) {
        trim_right(line);
        if (line[0] != '\t') continue;
        char* fields[8];
        int count = split_fields(line, fields, '\t', 8);
        if (count < 3) continue;
        if (std::strlen(fields[2]) > kValueLimit) fields[2][kValueLimit] = '\0';
        const char* type = count == 3 ? "9" : fields[3];
        if (!each(fields[1], fields[2], type[0])) return false;
    }
    return got < 0;
}

// Takes one entry of the request's folder: the request's own (the last one
// counts), or the default "*.*".
void take_entry(target* t, const char* name, const char* value, char type) {
    if (std::strcmp(name, t->name) == 0) {
        copy_fits(t->value, sizeof t->value, value);
        t->item_type = static_cast<std::int16_t>(static_cast<signed char>(type));
    } else if (std::strcmp(name, "*.*") == 0) {
        copy_fits(t->default_value, sizeof t->default_value, value);
    }
}

// The entries of a directory's table as the layer keeps them while the
// table is unchanged (dos_fopen_made): one line for each line of the table
// that makes an entry, in the table's order, "\t<name>\t<value>\t<type>\n"
// (the type character left out when it is '\0'); then "cut\n" when the
// table is longer than kMaxListFileBytes. The names and values hold no TAB
// and no line end, since the table's own TABs and line ends divide them.
constexpr char kTableKey[] = "directory table ";
constexpr char kTableCut[] = "cut";

// A made entry line holds at most a table line (a name) and a value.
constexpr std::size_t kEntryLineSize = sizeof(target::tab_line) + kValueLimit + 8;

// The most bytes of entries that are made for the layer to keep (what it
// keeps of a made text at most); a table with more is read for each
// request, as any larger file is, rather than through a temporary copy.
constexpr std::size_t kKeptEntriesMax = 64 * 1024;

// Reads the directory's table (t->tab_path) and writes its entries as
// above: 1 (the table is the one source), or -1 when it cannot be opened
// (errno as the open left it) or has more entries than are kept (EFBIG).
int make_table_entries(void* context, std::FILE* out) {
    target* t = static_cast<target*>(context);
    // The layer keeps the entries: the table's own bytes are read, not kept.
    std::FILE* f = dos_fopen_inside_once(t->tab_path, "r");
    if (f == nullptr) return -1;
    std::size_t written = 0;
    bool fits = true;
    bool cut = read_entries(f, t->tab_line, sizeof t->tab_line, [&](const char* name, const char* value, char type) {
        written += std::strlen(name) + std::strlen(value) + 5;
        if (written > kKeptEntriesMax) {
            fits = false;
            return false;
        }
        std::fputc('\t', out);
        std::fputs(name, out);
        std::fputc('\t', out);
        std::fputs(value, out);
        std::fputc('\t', out);
        if (type != '\0') std::fputc(type, out);
        std::fputc('\n', out);
        return true;
    });
    std::fclose(f);
    if (!fits) {
        errno = EFBIG;
        return -1;
    }
    if (cut) {
        std::fputs(kTableCut, out);
        std::fputc('\n', out);
    }
    return 1;
}

// Opens the entries of the request's table (as above), the kept ones while
// the table is unchanged; null with errno as the table's open left it, or
// EFBIG for a table with more entries than are kept.
std::FILE* open_table_entries(target* t) {
    char key[sizeof kTableKey + sizeof t->tab_path];
    std::memcpy(key, kTableKey, sizeof kTableKey - 1);
    copy_fits(key + sizeof kTableKey - 1, sizeof t->tab_path, t->tab_path);
    made_source table{t->tab_path, 1};
    return dos_fopen_made(key, &table, 1, make_table_entries, t);
}

// Finds the request's entry in the kept entries of its table (f, as
// above); true when the table was cut.
bool take_kept_entries(target* t, std::FILE* f) {
    char line[kEntryLineSize];
    while (fgets_unlocked(line, sizeof line, f) != nullptr) {
        if (line[0] != '\t') return true;
        char* name = line + 1;
        char* value = std::strchr(name, '\t');
        char* type = value != nullptr ? std::strchr(value + 1, '\t') : nullptr;
        if (type == nullptr) break;
        *value++ = '\0';
        *type++ = '\0';
        take_entry(t, name, value, *type != '\n' ? *type : '\0');
    }
    return false;
}

}  // namespace

// Logs a table or menu file that was read only up to the bound.
void report_cut_file(const char* path) {
    trace(" read_list", "%s longer than %ld bytes, the rest is not read", path, kMaxListFileBytes);
    SYSLOG("- vardeln.exe: %s is longer than %ld bytes, the rest is not read\r\n", path,
           kMaxListFileBytes);
}

// Reads the directory's table and finds the entry for the request.
resolve_status lookup_tab(target* t) {
    t->value[0] = '\0';
    t->command[0] = '\0';

    if (join3(t->tab_path, sizeof t->tab_path, t->dir, "\\", "~gopher.tab") == nullptr) {
        t->tab_path[0] = '\0';
        return resolve_status::failed;
    }
    // The directory is the client's choice: its table is read only from
    // inside the data directory.
    std::FILE* f = open_table_entries(t);
    bool made = f != nullptr;
    // A table with more entries than are kept is read itself.
    if (f == nullptr && errno == EFBIG) f = dos_fopen_inside(t->tab_path, "r");
    if (f == nullptr) {
        // Without a descriptor or memory the table may well exist: that is
        // the host's shortage, not a directory without a table.
        if (lacks_resources(errno) != 0) return resolve_status::no_resources;
        // A folder in the common form has no table at all.
        return site_fallback(t, false).value_or(resolve_status::failed);
    }
    bool cut = made ? take_kept_entries(t, f)
                    : read_entries(f, t->tab_line, sizeof t->tab_line, [t](const char* name, const char* value, char type) {
                          take_entry(t, name, value, type);
                          return true;
                      });
    std::fclose(f);
    if (cut) report_cut_file(t->tab_path);

    if (t->value[0] == '\0' && t->default_value[0] != '\0') {
        copy_fits(t->value, sizeof t->value, t->default_value);
        t->item_type = '9';
    }
    if (t->value[0] == '\0') {
        if (std::optional<resolve_status> fallen = site_fallback(t, true)) return *fallen;
    } else {
        note_table_gophermap(t);
    }
    if (t->value[0] != '\0' || t->name[0] != '\0') return resolve_status::ok;

    std::strcpy(t->name, "menu.gm");
    t->item_type = '1';
    t->dir_text = 1;
    std::snprintf(t->value, sizeof t->value, "%s\\%s", t->dir, "menu.gm");
    return resolve_status::ok;
}

// Expands the "$" letters of the entry's value into command.
resolve_status expand_value(target* t) {
    t->temp_file[0] = '\0';
    t->command[0] = '\0';

    if (t->value[0] == '#') {
        t->dir_text = 1;
        append_bounded(t->command, t->dir, kCommandCapacity);
        append_bounded(t->command, "\\", kCommandCapacity);
        append_bounded(t->command, t->value + 1, kCommandCapacity);
        return resolve_status::ok;
    }

    std::size_t len = 0;
    const char* p = t->value;
    while (*p != '\0' && len < kCommandLimit) {
        std::size_t before = len;
        if (*p != '$') {
            t->command[len++] = *p++;
            t->command[len] = '\0';
            note_own_text(t, before);
            continue;
        }
        if (p[1] == '\0') break;
        if (p[1] == '$') {
            t->command[len++] = '$';
            t->command[len] = '\0';
            p += 2;
            note_own_text(t, before);
            continue;
        }
        char letter = lower_char(p[1]);
        p += 2;
        switch (letter) {
        case 'c':
            append_bounded(t->command, t->client_addr, kCommandCapacity);
            break;
        case 'h':
            append_bounded(t->command, host_name, kCommandCapacity);
            break;
        case 'b':
            t->dir_text = 1;
            append_bounded(t->command, t->dir, kCommandCapacity);
            break;
        case 'd': {
            t->dir_text = 1;
            char full[sizeof data_dir + sizeof t->dir + 2];
            std::snprintf(full, sizeof full, "%s\\%s", data_dir, t->dir);
            append_bounded(t->command, full, kCommandCapacity);
            break;
        }
        case 'f':
        case 'k':
            append_client_text(t, t->name);
            break;
        case 'o':
        case 't': {
            // The program must get the whole name of its temporary file or
            // not run at all: a missing name would shift its arguments and a
            // cut one would name another file, so it would write elsewhere.
            std::size_t before = std::strlen(t->command);
            if (resolve_status made = make_temp_file(t); made != resolve_status::ok) return made;
            append_bounded(t->command, t->temp_file, kCommandCapacity);
            if (std::strlen(t->command) != before + std::strlen(t->temp_file)) {
                trace(" expand_value", "%s", "temporary file name does not fit the command");
                return resolve_status::failed;
            }
            break;
        }
        case 'p':
            append_client_text(t, t->params);
            break;
        case 'u':
            append_client_text(t, t->words);
            break;
        default:
            break;
        }
        // The client's address, the request's directory (which normalize_dir
        // has reduced to words, so it holds no blank or quote) and the
        // temporary file are arguments of the value's own.
        if (letter == 'c' || letter == 'h' || letter == 'b' || letter == 'd' || letter == 'o' || letter == 't')
            note_own_text(t, before);
        len = std::strlen(t->command);
    }
    return resolve_status::ok;
}

// Appends what fits of text while dest stays at capacity - 10 characters.
char* append_bounded(char* dest, const char* text, int capacity) {
    std::size_t limit = capacity > 10 ? static_cast<std::size_t>(capacity - 10) : 0;
    std::size_t len = std::strlen(dest);
    if (len >= limit) return dest;
    std::size_t n = std::strlen(text);
    if (n > limit - len) n = limit - len;
    std::memcpy(dest + len, text, n);
    dest[len + n] = '\0';
    return dest;
}
