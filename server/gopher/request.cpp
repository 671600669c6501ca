// The request stage: a request becomes one open answer file, with the
// decision whether it goes out as text or as bytes.
#include "gopher/request.h"

#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "base/config.h"
#include "base/counters.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/switches.h"
#include "gopher/bounded.h"
#include "gopher/gopher_plus.h"
#include "gopher/resolve.h"
#include "gopher/site.h"
#include "win/dosio.h"
#include "win/kernel.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

// Points the answer at one of the operator's answer files in home_dir; a
// path that would not fit is left empty, so that it cannot name another file.
void use_answer_file(answer_record* a, const char* name) {
    a->outcome = std::strcmp(name, "locked.txt") == 0  ? OUTCOME_LOCKED
                 : std::strcmp(name, "error.txt") == 0 ? OUTCOME_ERROR
                                                       : OUTCOME_INVALID;
    int n = std::snprintf(a->path, a->path_size, "%s\\%s", home_dir, name);
    if (n < 0 || static_cast<std::size_t>(n) >= a->path_size) a->path[0] = '\0';
    a->temp = false;
}

// Opens a path for binary reading, only inside the data directory when the
// client chose it; an empty path opens nothing.
std::FILE* open_answer(const char* path, bool confined) {
    if (path[0] == '\0') return nullptr;
    return confined ? dos_fopen_inside(path, "rb") : dos_fopen(path, "rb");
}

// Replaces the open text answer of a Gopher+ client's first request by its
// Gopher+ form, a temporary file of this request; true when it did. A
// binary answer, or one whose form cannot be written, stays as it was.
bool answer_gopher_plus(answer_record* a, std::FILE** f, int* is_temp) {
    char name[kAnswerPathSize];
    if (!copy_fits(name, sizeof name, a->path)) return false;
    if (is_text_file(lower_ascii(name)) == 0) return false;
    char plus_path[kAnswerPathSize];
    std::FILE* plus = gopher_plus_menu(*f, plus_path, sizeof plus_path);
    if (plus == nullptr) {
        std::rewind(*f);
        return false;
    }
    std::fclose(*f);
    // A program's output that was the root answer has served its turn.
    if (*is_temp != 0) dos_remove_plain(a->path);
    copy_fits(a->path, a->path_size, plus_path);
    *f = plus;
    *is_temp = 1;
    return true;
}

// Opens the answer that request processing chose (or takes the one held
// in memory; or opens what `looked` found of it, when its check looked
// already) and decides how it is sent: the end of answer_request.
void open_request_answer(request_record* r, int is_temp, int confined, std::FILE* held,
                         const DosLook* looked = nullptr) {
    answer_record* a = r->out;
    std::FILE* f = held != nullptr      ? held
                   : looked != nullptr ? dos_fopen_look(*looked, "rb")
                                       : open_answer(a->path, confined != 0);
    if (f == nullptr) {
        if (is_temp != 0) {
            if (looked == nullptr) {
                dos_remove_plain(a->path);
            } else if (dos_look_is_plain(*looked) == 0) {
                dos_remove_look(*looked);
            }
        }
        is_temp = 0;
        use_answer_file(a, "invalid.txt");
        f = open_answer(a->path, false);
    }
    bool complete_answer = false;  // the file holds the whole answer, end line included
    if (f != nullptr && gopher_plus != 0 && is_gopher_plus_request(r->selector)) {
        complete_answer = answer_gopher_plus(a, &f, &is_temp);
    }
    a->file = f;
    a->temp = is_temp != 0 && f != nullptr;
    a->text = false;
    if (f != nullptr && !complete_answer) {
        char name[kAnswerPathSize];
        a->text = copy_fits(name, sizeof name, a->path) && is_text_file(lower_ascii(name)) != 0;
    }
}

// The end of a request's resolution that waited for its search or its
// program: the answer is opened and the caller hears of it.
void request_resolved(void* owner, resolve_status status, const char* result_path, int is_temp,
                      int confined) {
    auto* r = static_cast<request_record*>(owner);
    if (r->waiting != nullptr) *r->waiting = nullptr;
    copy_fits(r->out->path, r->out->path_size, result_path);
    trace(" parse_target", "%s", r->out->path);
    end_request(r, status, is_temp, confined);
    r->answered(r);
}

}  // namespace

// Turns a request into its open answer file and its mode.
resolve_status answer_request(request_record* r) {
    answer_record* a = r->out;
    a->file = nullptr;
    a->temp = false;
    a->text = false;
    a->outcome = OUTCOME_ANSWERED;
    a->kind = KIND_NONE;
    if (system_locked != 0) {
        use_answer_file(a, "locked.txt");
        open_request_answer(r, 0, 0, nullptr);
        return resolve_status::ok;
    }
    trace(" process_input", "%s", "going to parse ...");
    current_origin = r->origin;
    // The answer is a temporary file of this request only when resolution
    // says so and that very file is the one opened below.
    int is_temp = 0;
    int confined = 0;
    std::FILE* held = nullptr;
    resolve_status status =
        parse_target(r->selector, a->path, 0, r->client_addr, &is_temp, &confined,
                     r->answered != nullptr ? request_resolved : nullptr, r, r->waiting, &held);
    if (status == resolve_status::waiting) return status;
    return end_request(r, status, is_temp, confined, held);
}

// The rest of answer_request once the resolution has given its result.
resolve_status end_request(request_record* r, resolve_status status, int is_temp, int confined, std::FILE* held) {
    answer_record* a = r->out;
    trace(" process_input", "%s", a->path);
    a->kind = last_resolution_kind;
    DosLook look;  // the answer's, looked at once for the check and the open
    bool looked = false;
    if (held != nullptr) {
        // Held in memory (a success's only answer): the path names it,
        // but no such file exists.
    } else if (const char* answer_file = answer_file_for(status); answer_file != nullptr) {
        is_temp = 0;
        confined = 0;
        use_answer_file(a, answer_file);
    } else if (a->path[0] == '\0' ||
               ((confined != 0 ? dos_look_inside(a->path, &look) : dos_look(a->path, &look)),
                dos_look_is_plain(look) != 0)) {
        // A temporary answer that its program removed or replaced is not
        // ours to delete any more.
        is_temp = 0;
        confined = 0;
        use_answer_file(a, "invalid.txt");
    } else {
        looked = true;
    }
    open_request_answer(r, is_temp, confined, held, looked ? &look : nullptr);
    return resolve_status::ok;
}

const char* answer_file_for(resolve_status status) {
    switch (status) {
    case resolve_status::ok:
    case resolve_status::waiting:
        return nullptr;
    case resolve_status::server_failed:
        // A program refused for the limit, or ended before it was done, is
        // the server's failure, not the selector's.
        return "error.txt";
    case resolve_status::refused:
    case resolve_status::failed:
    case resolve_status::no_resources:
        break;
    }
    return "invalid.txt";
}

// Tells from the TEXT-FILES section whether a file goes out as text (1) or
// as bytes (0).
int is_text_file(const char* path) {
    // The file-name part: after the last separator, or after a drive.
    const char* base = path;
    if (base[0] != '\0' && base[1] == ':') base += 2;
    for (const char* p = base; *p; ++p) {
        if (gopher_text::is_sep(*p)) base = p + 1;
    }

    // A name of the sizes a resolution holds; anything longer is sent as
    // bytes rather than looked up under a cut, different extension.
    char name[280];
    if (!copy_fits(name, sizeof name, base)) return 0;

    // "*" and the extension from the first dot ("*." without one).
    char key[sizeof name + 2];
    const char* dot = std::strchr(name, '.');
    key[0] = '*';
    copy_fits(key + 1, sizeof key - 1, dot != nullptr ? dot : ".");

    char value[10];
    config_section_key("TEXT-FILES", key, "\x1a", value, sizeof value);
    return value[0] == '\x1a' ? 0 : 1;
}

// Resolves a selector and reports the path it gave (once it is known).
resolve_status parse_target(const char* selector, char* result_path, int search_mode,
                            const char* client_addr, int* result_is_temp, int* result_confined,
                            resolution_done done, void* owner, target** waiting,
                            std::FILE** result_stream) {
    resolve_status status = resolve_selector(selector, result_path, search_mode, client_addr,
                                             result_is_temp, result_confined, done, owner, waiting,
                                             result_stream);
    if (status != resolve_status::waiting) trace(" parse_target", "%s", result_path);
    return status;
}
