// A connection's request line handed to the request stage, and the answer
// it gives put into the connection's record to be sent.
#include <cstdio>
#include <cstring>

#include "base/helpers.h"
#include "base/monitor.h"
#include "gopher/bounded.h"
#include "gopher/request.h"
#include "net/client.h"
#include "net/net.h"
#include "net/reports.h"
#include "net/secure.h"

using gopher_text::copy_fits;

namespace {

// What the request came by: the server's port that the connection
// reached, the client's port, and TLS.
request_origin origin_of(const client* c) {
    request_origin origin{};
    origin.server_port = c->server_port != 0 ? c->server_port : port_of(c->sock);
    origin.client_port = c->client_port;
    char marker[40];
    tls_marker(c, marker, sizeof marker);
    origin.tls = marker[0] != '\0' ? 1 : 0;
    return origin;
}

// Puts the request stage's answer into the record, ready to be sent, and
// logs "sending": the end of process_input.
void take_answer(client* c) {
    const answer_record& a = c->text->answered;
    c->outcome = a.outcome;
    c->kind = a.kind;
    c->file = a.file;
    c->temp_answer = static_cast<std::uint16_t>(a.temp && a.file != nullptr);
    if (a.file != nullptr) {
        copy_fits(c->text->send_name, sizeof c->text->send_name, c->text->answer_path);
        lower_ascii(c->text->send_name);
        c->sending = 1;
        c->bytes_sent = 0;
        c->file_read = 0;
        std::memset(c->file_tail, 0, sizeof c->file_tail);
        c->file_way = 0;
        c->text_file = a.text ? 1 : 0;
    }

    c->rx_len = 0;
    c->read_pending = 0;
    c->request_ready = 0;
    log_sending(c);
    trace("-process_input", "%d", 0);
}

// The answer of a request that waited for its search or its program.
void answered_after_wait(request_record* r) {
    auto* c = static_cast<client*>(r->owner);
    take_answer(c);
    answer_after_wait(c);
}

}  // namespace

resolve_status process_input(client* c) {
    client_text* t = c->text;
    trace("+process_input", "%s", t->answer_path);

    t->request[sizeof t->request - 1] = '\0';
    trim_right(t->request);
    copy_fits(t->selector, sizeof t->selector, t->request);

    char line[304];
    copy_fits(line, sizeof line, "requesting ");
    gopher_text::append_fits(line, sizeof line, t->selector);  // cut to the line
    monitor_print(c, LEVEL_NOTICE, line);
    log_received(c);

    // Until the answer is there (while the request waits), the request
    // counts as answered, of no kind yet.
    c->outcome = OUTCOME_ANSWERED;
    c->kind = KIND_NONE;
    t->answered = answer_record{};
    t->answered.path = t->answer_path;
    t->answered.path_size = sizeof t->answer_path;
    t->asked = request_record{};
    t->asked.selector = t->selector;
    t->asked.client_addr = c->peer_ip;
    t->asked.out = &t->answered;
    t->asked.answered = answered_after_wait;
    t->asked.owner = c;
    t->asked.waiting = &c->waiting;
    t->asked.origin = origin_of(c);
    if (answer_request(&t->asked) == resolve_status::waiting) return resolve_status::waiting;
    take_answer(c);
    return resolve_status::ok;
}
