// Full-text search over the text documents that a Gopher menu lists.
#include "gopher/search.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/switches.h"
#include "gopher/bounded.h"
#include "gopher/resolve.h"
#include "gopher/site.h"
#include "gopher/table.h"
#include "gopher/temp_file.h"
#include "gopher/word_scan.h"
#include "win/dosio.h"
#include "win/kernel.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

// True when a term's word can occur in a text: 1 to 39 bytes, none of
// them NUL or A-Z (the query is lower-cased before it is parsed).
bool usable_word(const term& t) {
    if (t.length == 0 || t.length >= sizeof t.word) return false;
    for (std::size_t i = 0; i < t.length; ++i) {
        char c = t.word[i];
        if (c == '\0' || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

// Releases a search record and its text buffer.
void release_search(search* s) {
    HGLOBAL record = s->mem_handle;
    if (s->text_handle != 0) {
        GlobalUnlock(s->text_handle);
        GlobalFree(s->text_handle);
    }
    GlobalUnlock(record);
    GlobalFree(record);
}

// Closes the menu file of a search whose scan is over.
void close_menu(search* s) {
    if (s->menu != nullptr) std::fclose(s->menu);
    s->menu = nullptr;
}

// With gophermap=1, a menu file named "gophermap" is read as the filled-in
// menu that its folder is answered with: a stream of that menu in place of
// the file (which is closed), or null when none can be had. Any other menu
// file comes back as it is.
std::FILE* filled_gophermap(const char* menu_path, std::FILE* menu) {
    if (gophermap_on == 0 || std::strcmp(name_in_path(menu_path), "gophermap") != 0) return menu;
    char folder[400];
    folder_of(folder, sizeof folder, menu_path);
    std::FILE* filled = std::tmpfile();
    if (filled != nullptr) {
        write_gophermap(menu, filled, folder, host_name, server_port);
        std::rewind(filled);
    }
    std::fclose(menu);
    return filled;
}

// Opens the menu that the search scans; false when the scan is over before
// it began (no menu named, or none to open).
bool open_menu(search* s) {
    if (search_menu_path(s->dir, s->menu_spec, s->menu_path, sizeof s->menu_path) != 0 ||
        s->menu_path[0] == '\0') {
        return false;
    }
    // A "#" menu lies in the request's directory, the client's choice.
    s->menu = s->menu_spec[0] == '#' ? dos_fopen_inside(s->menu_path, "r")
                                     : dos_fopen(s->menu_path, "r");
    if (s->menu == nullptr) {
        // A menu that exists but cannot be opened for want of descriptors
        // or memory must not look like a menu without matches.
        if (lacks_resources(errno) != 0) s->status = resolve_status::no_resources;
        return false;
    }
    // A gophermap is searched as the menu it answers with.
    s->menu = filled_gophermap(s->menu_path, s->menu);
    if (s->menu == nullptr) {
        s->status = resolve_status::no_resources;
        return false;
    }
    s->menu_left = kMaxListFileBytes;
    return true;
}

// Looks at one menu line: writes it to the result when it lists a text
// document of this server that matches. 0 when it was skipped without
// reading a document, 1 when a document was read (matched or not), -1 when
// the scan must stop for want of descriptors or memory.
int scan_line(search* s) {
    trim_right(s->line);
    if (s->line[0] != '0') return 0;
    if (split_fields(s->line, s->fields, '\t', 4) < 4) return 0;
    if (std::strcmp(s->fields[2], s->host) != 0) return 0;
    // The item's selector and its document are looked at once a search.
    DosLookingOnce once;
    int confined = 0;
    resolve_status resolved =
        resolve_selector(s->fields[1], s->doc_path, 1, s->client_addr, nullptr, &confined);
    if (resolved == resolve_status::no_resources) return -1;
    if (resolved != resolve_status::ok) return 0;
    int matched = match_file(s, confined != 0);
    if (matched == 3) return -1;
    if (matched == 0) {
        std::fprintf(s->out, "%s\t%s\t%s\t%s\n", s->fields[0], s->fields[1], s->fields[2],
                     s->fields[3]);
    }
    return 1;
}

}  // namespace

// Runs one search into its result file, slice after slice.
resolve_status run_search(const char* dir, char* command_line, const char* client_addr,
                          const char* result_file) {
    search* s = nullptr;
    resolve_status begun = begin_search(dir, command_line, client_addr, result_file, &s);
    if (begun != resolve_status::ok) return begun;
    while (search_step(s) != 0) {
    }
    return end_search(s);
}

// Takes the record and the text buffer, reads the command line, opens the
// result menu and the menu to scan.
resolve_status begin_search(const char* dir, char* command_line, const char* client_addr,
                            const char* result_file, search** out) {
    *out = nullptr;
    HGLOBAL record = GlobalAlloc(GHND, sizeof(search));
    search* s = record != 0 ? static_cast<search*>(GlobalLock(record)) : nullptr;
    if (s == nullptr) {
        if (record != 0) GlobalFree(record);
        trace(" run_search", "%s", "no memory for the search");
        return resolve_status::failed;
    }
    s->mem_handle = record;
    s->text_handle = GlobalAlloc(GHND, kTextBufferSize);
    s->text = s->text_handle != 0 ? static_cast<char*>(GlobalLock(s->text_handle)) : nullptr;
    if (s->text == nullptr) {
        if (s->text_handle != 0) GlobalFree(s->text_handle);
        s->text_handle = 0;
        release_search(s);
        trace(" run_search", "%s", "no memory for the text buffer");
        return resolve_status::failed;
    }

    // The host name this start determined (and wrote as [config] host):
    // the value in the file may be stale when writing it failed.
    copy_fits(s->host, sizeof s->host, host_name);
    copy_fits(s->client_addr, sizeof s->client_addr, client_addr);

    char* space = std::strchr(command_line, ' ');
    if (space != nullptr) {
        *space = '\0';
        copy_fits(s->query, sizeof s->query, skip_blanks(space + 1));
    }
    // A menu name that does not fit is refused rather than cut into the
    // name of another file.
    bool fits = copy_fits(s->menu_spec, sizeof s->menu_spec, command_line);
    copy_fits(s->dir, sizeof s->dir, dir);
    copy_fits(s->result_file, sizeof s->result_file, result_file);
    if (!fits) {
        release_search(s);
        return resolve_status::failed;
    }

    s->out = dos_fopen(s->result_file, "w");
    if (s->out == nullptr) {
        report_unwritable("search's result file", s->result_file, errno);
        release_search(s);
        return resolve_status::failed;
    }
    parse_query(&s->terms, s->query);
    open_menu(s);
    *out = s;
    return resolve_status::ok;
}

// Reads the next slice of menu lines and copies the lines of matching text
// documents into the result menu.
int search_step(search* s) {
    if (s->menu == nullptr) return 0;
    int documents = 0;
    for (int lines = 0; lines < kSliceLines && documents < kSliceDocuments; ++lines) {
        int got = read_line(s->menu, s->line, sizeof s->line, &s->menu_left);
        if (got < 0) report_cut_file(s->menu_path);
        if (got <= 0) {
            close_menu(s);
            return 0;
        }
        int looked = scan_line(s);
        if (looked < 0) {
            s->status = resolve_status::no_resources;
            close_menu(s);
            return 0;
        }
        documents += looked;
    }
    return 1;
}

// Ends the result menu with its "." line and releases the search.
resolve_status end_search(search* s) {
    close_menu(s);
    std::fputs(".\n", s->out);
    int error = errno;
    bool failed = std::ferror(s->out) != 0;
    if (std::fclose(s->out) != 0) {
        failed = true;
        error = errno;
    }
    if (s->status == resolve_status::ok && failed)
        report_unwritable("search's result file", s->result_file, error);
    resolve_status status = s->status != resolve_status::ok ? s->status
                            : failed                        ? resolve_status::failed
                                                            : resolve_status::ok;
    release_search(s);
    return status;
}

// Gives up a search: closes its files and releases it.
void drop_search(search* s) {
    close_menu(s);
    std::fclose(s->out);
    release_search(s);
}

// Reads the first 50000 bytes of the document and matches the query.
int match_file(search* s, bool confined) {
    // Only plain files are documents; a directory is not read as one.
    if (s->doc_path[0] == '\0') return 2;
    // Documents are read once a search: their bytes are not kept (nor,
    // scan_line sees to it, their lookups), and so they never push out the
    // menus and tables that every request reads. One look serves the check
    // and the open.
    DosLook look;
    if (confined) {
        dos_look_inside(s->doc_path, &look);
    } else {
        dos_look(s->doc_path, &look);
    }
    if (dos_look_is_plain(look) != 0) return 2;
    std::FILE* doc = dos_fopen_look_once(look, "rb");
    if (doc == nullptr) return lacks_resources(errno) != 0 ? 3 : 2;
    std::size_t got = std::fread(s->text, 1, static_cast<std::size_t>(kSearchWindow), doc);
    if (std::ferror(doc) != 0) got = 0;  // a read error
    std::fclose(doc);
    s->text[got] = '\0';
    return match_text(&s->terms, s->text);
}

// Parses the query into at most ten terms with their operators.
int parse_query(query_terms* terms, char* query) {
    lower_ascii(query);
    for (term& t : terms->entries) t = term{};
    for (term& t : terms->entries) t.connector = 1;

    int count = 0;
    const char* cursor = query;
    char word[500];
    while (count < kMaxTerms) {
        next_word(&cursor, word, sizeof word);
        if (word[0] == '\0') break;
        if (std::strcmp(word, "*") == 0 || std::strcmp(word, "**") == 0) continue;
        term& t = terms->entries[count];
        if (std::strcmp(word, "and") == 0) {
            t.connector = 2;
        } else if (std::strcmp(word, "or") == 0) {
            t.connector = 1;
        } else if (std::strcmp(word, "not") == 0) {
            t.negate = 1;
        } else {
            char* w = word;
            if (*w == '*') ++w;
            std::size_t n = std::strlen(w);
            if (n > 0 && w[n - 1] == '*') w[--n] = '\0';
            copy_fits(t.word, sizeof t.word, w);
            t.length = static_cast<std::uint16_t>(std::strlen(t.word));
            ++count;
        }
    }
    terms->count = static_cast<std::uint16_t>(count);
    return count;
}

// Matches the query on a text as one walk through it would: the walk stops
// at the first position where the query becomes true or where the last
// missing word is seen, so the answer is the query evaluated, word by word
// in the order of their first occurrences, up to that point. Each word's
// first occurrence is found by one scan of the whole text; then those at
// most ten positions are replayed in order (words at the same position in
// the order of the query). The text is lower-cased in place up to the
// point where the walk stops.
int match_text(query_terms* terms, char* text) {
    int count = terms->count;
    if (count == 0) return 0;
    for (int i = 0; i < count; ++i) {
        terms->entries[i].found = 0;
        terms->entries[i].value = terms->entries[i].negate;
    }

    char* p = skip_blanks(text);
    if (*p == '\0') return 1;
    std::size_t size = std::strlen(p);

    // Where each word first occurs, and the words that occur, by position.
    std::size_t first[kMaxTerms];
    int order[kMaxTerms];
    int occurring = 0;
    for (int i = 0; i < count; ++i) {
        const term& t = terms->entries[i];
        first[i] = usable_word(t) ? word_scan::find_word(p, size, t.word, t.length) : size;
        if (first[i] == size) continue;
        int j = occurring++;
        for (; j > 0 && first[order[j - 1]] > first[i]; --j) order[j] = order[j - 1];
        order[j] = i;
    }

    int missing = count;
    int result = 1;
    std::size_t end = size;  // where the walk stops (its last position + 1)
    for (int j = 0; j < occurring; ++j) {
        term& t = terms->entries[order[j]];
        t.found = 1;
        t.value = static_cast<std::uint16_t>(1 - t.negate);
        --missing;
        result = evaluate_query(terms);
        if (result == 0 || missing == 0) {
            end = first[order[j]] + 1;
            break;
        }
    }
    word_scan::lower_span(p, end);

    for (int i = 0; i < count; ++i) terms->entries[i].found = 1;
    if (result != 0) result = evaluate_query(terms);
    return result;
}

// Evaluates the query: runs of terms joined by "and" form groups, and the
// query is true when one group is true.
int evaluate_query(query_terms* terms) {
    bool any = false;
    bool group = false;
    for (int i = 0; i < terms->count; ++i) {
        const term& t = terms->entries[i];
        if (i == 0 || t.connector != 2) {
            if (i > 0 && group) any = true;
            group = t.value != 0;
        } else if (t.found == 0) {
            group = false;
        } else {
            group = group && t.value == 1;
        }
    }
    if (terms->count > 0 && group) any = true;
    return any ? 0 : 1;
}

// Gives the path of the menu file that a search command line names.
int search_menu_path(const char* dir, const char* command_line, char* out, int size) {
    out[0] = '\0';
    const char* cursor = command_line;
    // The menu is the first word of the text before the first space.
    char menu_part[600];
    copy_fits(menu_part, sizeof menu_part, cursor);
    char* space = std::strchr(menu_part, ' ');
    if (space != nullptr) *space = '\0';
    const char* word_cursor = menu_part;
    char word[600];
    next_word(&word_cursor, word, sizeof word);
    if (word[0] == '\0') return 0;
    int n = word[0] == '#' ? std::snprintf(out, static_cast<std::size_t>(size), "%s\\%s", dir, word + 1)
                           : std::snprintf(out, static_cast<std::size_t>(size), "%s", word);
    if (n < 0 || n >= size) {
        out[0] = '\0';
        return 1;
    }
    return 0;
}
