// Request processing: a complete request line becomes one open answer file,
// with the decision whether it goes out as text or as bytes.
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
#include "net/net.h"
#include "net/reports.h"
#include "net/secure.h"
#include "net/client.h"
#include "win/dosio.h"
#include "win/kernel.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

// Points answer_path at one of the operator's answer files in home_dir; a
// path that would not fit is left empty, so that it cannot name another file.
void use_answer_file(client* c, const char* name) {
    c->outcome = std::strcmp(name, "locked.txt") == 0  ? OUTCOME_LOCKED
                 : std::strcmp(name, "error.txt") == 0 ? OUTCOME_ERROR
                                                       : OUTCOME_INVALID;
    int n = std::snprintf(c->text->answer_path, sizeof c->text->answer_path, "%s\\%s", home_dir, name);
    if (n < 0 || n >= static_cast<int>(sizeof c->text->answer_path)) c->text->answer_path[0] = '\0';
    c->temp_answer = 0;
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
bool answer_gopher_plus(client* c, std::FILE** f, int* is_temp) {
    char name[sizeof c->text->answer_path];
    copy_fits(name, sizeof name, c->text->answer_path);
    if (is_text_file(lower_ascii(name)) == 0) return false;
    char plus_path[sizeof c->text->answer_path];
    std::FILE* plus = gopher_plus_menu(*f, plus_path, sizeof plus_path);
    if (plus == nullptr) {
        std::rewind(*f);
        return false;
    }
    std::fclose(*f);
    // A program's output that was the root answer has served its turn.
    if (*is_temp != 0 && is_plain_file(c->text->answer_path) == 0) dos_remove(c->text->answer_path);
    copy_fits(c->text->answer_path, sizeof c->text->answer_path, plus_path);
    *f = plus;
    *is_temp = 1;
    return true;
}

// Notes what the request came by for the resolution that follows: the
// server's port that the connection reached, the client's port, and TLS.
void note_origin(const client* c) {
    current_origin = request_origin{};
    current_origin.server_port = port_of(c->sock);
    current_origin.client_port = c->client_port;
    char marker[40];
    tls_marker(c, marker, sizeof marker);
    current_origin.tls = marker[0] != '\0' ? 1 : 0;
}

// Opens the answer that request processing chose (or takes the one held
// in memory), decides how it is sent, and logs "sending": the end of
// process_input.
void open_input_answer(client* c, int is_temp, int confined, std::FILE* held) {
    std::FILE* f = held != nullptr ? held : open_answer(c->text->answer_path, confined != 0);
    if (f == nullptr) {
        if (is_temp != 0 && is_plain_file(c->text->answer_path) == 0) dos_remove(c->text->answer_path);
        is_temp = 0;
        use_answer_file(c, "invalid.txt");
        f = open_answer(c->text->answer_path, false);
    }
    bool complete_answer = false;  // the file holds the whole answer, end line included
    if (f != nullptr && gopher_plus != 0 && is_gopher_plus_request(c->text->selector)) {
        complete_answer = answer_gopher_plus(c, &f, &is_temp);
    }
    c->file = f;
    c->temp_answer = static_cast<std::uint16_t>(is_temp != 0 && f != nullptr);
    if (f != nullptr) {
        copy_fits(c->text->send_name, sizeof c->text->send_name, c->text->answer_path);
        lower_ascii(c->text->send_name);
        c->sending = 1;
        c->bytes_sent = 0;
        c->file_read = 0;
        std::memset(c->file_tail, 0, sizeof c->file_tail);
        c->file_way = 0;
        c->text_file = complete_answer ? 0 : static_cast<std::uint16_t>(is_text_file(c->text->send_name));
    }

    c->rx_len = 0;
    c->read_pending = 0;
    c->request_ready = 0;
    log_sending(c);
    trace("-process_input", "%d", 0);
}

// The end of a request's resolution that waited for its search or its
// program: the answer is opened and sending begins.
void input_resolved(void* owner, resolve_status status, const char* result_path, int is_temp,
                    int confined) {
    auto* c = static_cast<client*>(owner);
    c->waiting = nullptr;
    copy_fits(c->text->answer_path, sizeof c->text->answer_path, result_path);
    trace(" parse_target", "%s", c->text->answer_path);
    end_input(c, status, is_temp, confined);
    answer_after_wait(c);
}

}  // namespace

// Turns the client's request line into the open answer file and its mode.
resolve_status process_input(client* c) {
    trace("+process_input", "%s", c->text->answer_path);

    c->text->request[sizeof c->text->request - 1] = '\0';
    trim_right(c->text->request);
    copy_fits(c->text->selector, sizeof c->text->selector, c->text->request);

    char line[304];
    copy_fits(line, sizeof line, "requesting ");
    gopher_text::append_fits(line, sizeof line, c->text->selector);  // cut to the line
    monitor_print(c, LEVEL_NOTICE, line);
    log_received(c);

    c->outcome = OUTCOME_ANSWERED;
    c->kind = KIND_NONE;
    if (system_locked != 0) {
        use_answer_file(c, "locked.txt");
        open_input_answer(c, 0, 0, nullptr);
        return resolve_status::ok;
    }
    trace(" process_input", "%s", "going to parse ...");
    note_origin(c);
    // The answer is a temporary file of this request only when resolution
    // says so and that very file is the one opened below.
    int is_temp = 0;
    int confined = 0;
    std::FILE* held = nullptr;
    resolve_status status = parse_target(c->text->selector, c->text->answer_path, 0, c->peer_ip, &is_temp,
                                         &confined, input_resolved, c, &c->waiting, &held);
    if (status == resolve_status::waiting) return status;
    return end_input(c, status, is_temp, confined, held);
}

// The rest of process_input once the resolution has given its result.
resolve_status end_input(client* c, resolve_status status, int is_temp, int confined, std::FILE* held) {
    trace(" process_input", "%s", c->text->answer_path);
    c->kind = last_resolution_kind;
    if (held != nullptr) {
        // Held in memory (a success's only answer): answer_path names it,
        // but no such file exists.
    } else if (const char* answer = answer_file_for(status); answer != nullptr) {
        is_temp = 0;
        confined = 0;
        use_answer_file(c, answer);
    } else if (c->text->answer_path[0] == '\0' ||
               (confined != 0 ? is_plain_file_inside(c->text->answer_path)
                              : is_plain_file(c->text->answer_path)) != 0) {
        // A temporary answer that its program removed or replaced is not
        // ours to delete any more.
        is_temp = 0;
        confined = 0;
        use_answer_file(c, "invalid.txt");
    }
    open_input_answer(c, is_temp, confined, held);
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

    char key[sizeof name + 2];
    const char* dot = std::strchr(name, '.');
    if (dot != nullptr) {
        std::snprintf(key, sizeof key, "*%s", dot);
    } else {
        std::snprintf(key, sizeof key, "%s", "*.");
    }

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
