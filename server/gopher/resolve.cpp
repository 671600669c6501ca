// Selector resolution: the selector is cut into its parts, the directory
// part is confined to the data directory, and the resolver chain runs on a
// work record of its own.
#include "gopher/resolve.h"

#include <cstring>

#include "base/base.h"
#include "base/counters.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/switches.h"
#include "gopher/bounded.h"
#include "gopher/paths.h"
#include "gopher/program.h"
#include "gopher/site.h"
#include "gopher/table.h"
#include "gopher/waits.h"
#include "win/dosio.h"
#include "win/kernel.h"

using namespace win;
using gopher_text::copy_fits;
using gopher_text::is_sep;

namespace {

// Removes the temporary files of a resolution that neither became the
// caller's answer nor were handed to a started program; true when the file
// at result_path was one of the removed.
bool remove_unused_temp_files(target* t, bool keep_result) {
    bool removed_result = false;
    for (int i = 0; i < t->temp_count; ++i) {
        const char* path = t->temp_made[i];
        bool is_result = std::strcmp(path, t->result_path) == 0;
        if (keep_result && is_result) continue;
        if (t->program_started != 0) continue;
        dos_remove_plain(path);
        if (is_result) removed_result = true;
    }
    return removed_result;
}

// What a resolution's entry asks for: a search, a program (a value with
// a blank, or a script), a menu (also a gophermap or a listing), or a
// file; none when no entry was found.
request_kind kind_of(const target* t) {
    if (t->site_kind == site_script || t->site_kind == site_dcgi) return KIND_PROGRAM;
    if (t->site_kind == site_gophermap || t->site_kind == site_listing) return KIND_MENU;
    if (t->site_kind == site_caps) return KIND_FILE;
    if (t->value[0] == '\0') return KIND_NONE;
    if (t->item_type == 's') return KIND_SEARCH;
    if (std::strchr(t->command, ' ') != nullptr) return KIND_PROGRAM;
    if (t->item_type == '1') return KIND_MENU;
    return KIND_FILE;
}

// The block of the last record released, kept for the next resolution:
// the record is nearly 8 KiB, and a fresh block of global memory is filled
// with zeros from end to end.
HGLOBAL spare_record = 0;

// A field added to the record is cleared below as well: this size is the
// record's with the fields cleared there (on a host of 64-bit pointers).
static_assert(sizeof(void*) != 8 || sizeof(target) == 7848, "clear_record clears every field of target");

// Sets every field of a record taken again to the value a zero-filled
// block gives it as far as it is read: a text is read only up to its end,
// so its first byte is enough, and only the temporary files counted are.
void clear_record(target* t) {
    t->selector[0] = '\0';
    t->client_addr[0] = '\0';
    t->search_mode = 0;
    t->dir[0] = '\0';
    t->name[0] = '\0';
    t->params[0] = '\0';
    t->words[0] = '\0';
    t->tab_path[0] = '\0';
    t->tab_line[0] = '\0';
    t->default_value[0] = '\0';
    t->item_type = 0;
    t->value[0] = '\0';
    t->command[0] = '\0';
    t->temp_file[0] = '\0';
    t->result_path[0] = '\0';
    t->result_stream = nullptr;
    t->takes_stream = 0;
    t->has_client_text = 0;
    t->client_text_start = 0;
    t->client_text_unsafe = 0;
    t->client_text_splits = 0;
    t->client_text_moves = 0;
    t->dir_text = 0;
    t->result_confined = 0;
    t->program_started = 0;
    t->site_kind = 0;
    t->server_port = 0;
    t->client_port = 0;
    t->tls = 0;
    t->temp_count = 0;
    for (char* made : t->temp_made) made[0] = '\0';
    t->mem_handle = 0;
    t->done = nullptr;
    t->owner = nullptr;
    t->end = nullptr;
    t->wants_temp = 0;
    t->waiting_for = wait_kind::none;
    t->work = nullptr;
    t->task = 0;
    t->started = 0;
    t->ended_for = program_status::ended;
    t->script_output[0] = '\0';
    t->script_errors[0] = '\0';
    t->prev_wait = nullptr;
    t->next_wait = nullptr;
}

// A work record: the spare one, cleared, or a new zero-filled block; null
// without memory.
target* take_record() {
    HGLOBAL mem = spare_record;
    spare_record = 0;
    bool reused = mem != 0;
    if (!reused) mem = GlobalAlloc(GHND, sizeof(target));
    target* t = mem != 0 ? static_cast<target*>(GlobalLock(mem)) : nullptr;
    if (t == nullptr) {
        if (mem != 0) GlobalFree(mem);
        return nullptr;
    }
    if (reused) clear_record(t);
    t->mem_handle = mem;
    return t;
}

// Releases a work record: kept as the spare when there is none.
void release_record(target* t) {
    HGLOBAL mem = t->mem_handle;
    GlobalUnlock(mem);
    if (spare_record == 0) {
        spare_record = mem;
    } else {
        GlobalFree(mem);
    }
}

}  // namespace

void drop_spare_record() {
    if (spare_record != 0) GlobalFree(spare_record);
    spare_record = 0;
}

// Resolves a selector into the path of one file to send.
resolve_status resolve_selector(const char* selector, char* result_path, int search_mode,
                                const char* client_addr, int* result_is_temp, int* result_confined,
                                resolution_done done, void* owner, target** waiting,
                                std::FILE** result_stream) {
    if (result_is_temp != nullptr) *result_is_temp = 0;
    if (result_confined != nullptr) *result_confined = 0;
    if (waiting != nullptr) *waiting = nullptr;
    result_path[0] = '\0';

    target* t = take_record();
    if (t == nullptr) {
        trace(" resolve_selector", "%s", "no memory for the work record");
        return resolve_status::no_resources;
    }

    copy_fits(t->selector, sizeof t->selector, selector);
    copy_fits(t->client_addr, sizeof t->client_addr, client_addr);
    t->search_mode = static_cast<std::uint16_t>(search_mode);
    t->takes_stream = static_cast<std::uint16_t>(result_stream != nullptr);

    resolve_status status = split_selector(t);
    if (status == resolve_status::ok) {
        normalize_dir(t->dir);
        status = lookup_tab(t);
        if (status == resolve_status::ok) status = expand_value(t);
        if (status == resolve_status::ok) status = interpret_value(t);
    }
    if (status == resolve_status::waiting) {
        t->done = done;
        t->owner = owner;
        t->end = end_resolution;
        t->wants_temp = static_cast<std::uint16_t>(result_is_temp != nullptr);
        if (done != nullptr && add_wait(t)) {
            if (waiting != nullptr) *waiting = t;
            return resolve_status::waiting;
        }
        t->done = nullptr;
        t->owner = nullptr;
        status = wait_in_place(t);
    }
    return end_resolution(t, status, result_path, result_is_temp, result_confined, result_stream);
}

// Hands the result of a resolution to its caller and releases the record.
resolve_status end_resolution(target* t, resolve_status status, char* result_path,
                              int* result_is_temp, int* result_confined, std::FILE** result_stream) {
    // An answer held in memory is the caller's after a success, and the
    // only answer then; else it goes.
    if (result_stream != nullptr) *result_stream = nullptr;
    if (t->result_stream != nullptr) {
        if (status == resolve_status::ok && result_stream != nullptr) {
            *result_stream = t->result_stream;
            t->result_confined = 0;
        } else {
            std::fclose(t->result_stream);
        }
        t->result_stream = nullptr;
    }
    // The result is the caller's temporary file only after a success and
    // only when the caller takes such files; any other temporary file that
    // no started program was given is removed here, so that none is left
    // behind by a refused or failed request.
    bool keep_result = status == resolve_status::ok && result_is_temp != nullptr &&
                       t->temp_file[0] != '\0' && std::strcmp(t->result_path, t->temp_file) == 0;
    bool removed_result = remove_unused_temp_files(t, keep_result);
    if (removed_result) t->result_path[0] = '\0';
    if (result_is_temp != nullptr) *result_is_temp = keep_result ? 1 : 0;
    if (result_confined != nullptr) *result_confined = t->result_confined != 0 ? 1 : 0;

    copy_fits(result_path, sizeof t->result_path, t->result_path);
    if (t->search_mode == 0) last_resolution_kind = kind_of(t);
    release_record(t);
    return status;
}

// Cuts the selector into path, parameters and search words, and the path
// into directory and name.
resolve_status split_selector(target* t) {
    char work[500];
    copy_fits(work, sizeof work, t->selector);

    char* tab = std::strchr(work, '\t');
    if (tab != nullptr) {
        copy_fits(t->words, sizeof t->words, tab + 1);
        *tab = '\0';
    }
    char* space = std::strchr(work, ' ');
    if (space != nullptr) {
        copy_fits(t->params, sizeof t->params, space + 1);
        *space = '\0';
    }

    // With "/" selectors, "/" separates folders as "\" does (up to a "?",
    // after which a script's query begins), and a leading one names the
    // data directory's root, which the cleaning of the folder part gives.
    if (unix_selectors != 0) {
        for (char* p = work; *p != '\0' && *p != '?'; ++p) {
            if (*p == '/') *p = '\\';
        }
    }

    const char* path = work[0] != '\0' ? work : ".";

    // A path part that does not fit is refused, never cut into a path that
    // names something else. The raw path is the client's: whether it names
    // a directory is asked of the data directory alone, taken as the root
    // of the tree (so ".." names the root menu and "/docs" the folder docs).
    char rooted[sizeof work];
    path_from_data_root(path, rooted, sizeof rooted);
    if (is_directory_inside(rooted) == 0) {
        t->name[0] = '\0';
        return copy_fits(t->dir, sizeof t->dir, path) ? resolve_status::ok : resolve_status::refused;
    }

    // With "/" selectors the path ends at a "?": the query after it is
    // part of the name, whatever it holds.
    const char* end = unix_selectors != 0 ? std::strchr(path, '?') : nullptr;
    if (end == nullptr) end = path + std::strlen(path);
    const char* base = path;
    if (base[0] != '\0' && base[1] == ':') base += 2;
    const char* last_backslash = nullptr;
    for (const char* p = base; p < end; ++p) {
        if (is_sep(*p)) base = p + 1;
        if (*p == '\\') last_backslash = p;
    }
    if (!copy_fits(t->name, sizeof t->name, base)) return resolve_status::refused;

    if (last_backslash == nullptr) {
        t->dir[0] = '\0';
        return resolve_status::ok;
    }
    std::size_t n = static_cast<std::size_t>(last_backslash - path);
    if (n >= sizeof t->dir) return resolve_status::refused;
    std::memcpy(t->dir, path, n);
    t->dir[n] = '\0';
    return resolve_status::ok;
}
