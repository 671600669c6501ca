// The request line's deadline: a connection must send its whole request
// line within request_timeout_ms of the accept, however slowly the bytes
// trickle in (each of which renews the idle time that the sweep looks at).
// One timer of the network window falls due at the earliest deadline; the
// records are in the order of their accepts, so the first one still reading
// has it.
#include "base/base.h"
#include "base/counters.h"
#include "base/monitor.h"
#include "net/client.h"
#include "net/net.h"
#include "net/reports.h"
#include "net/secure.h"
#include "syslog.h"
#include "win/user.h"

using namespace win;

namespace {

// Whether the deadline timer is set.
bool deadline_armed = false;

// Whether a connection still waits for its request line.
bool reading(const client* c) {
    return client_state(*c) == client_phase::reading;
}

}  // namespace

// Sets the timer for a new connection when none is set: a connection
// accepted now has the latest deadline of all.
int arm_request_deadline(HWND window) {
    if (request_timeout_ms == 0 || deadline_armed) return 0;
    deadline_armed = SetTimer(window, kRequestTimer, request_timeout_ms, nullptr) != 0;
    return 0;
}

// Closes the connections past their deadline and sets the next one.
int check_request_deadlines(HWND window) {
    DWORD now = GetTickCount();
    DWORD next = 0;  // the time to the next deadline; 0: none
    client* c = client_list != nullptr ? client_list->next : nullptr;
    while (c != nullptr) {
        client* following = c->next;  // c may be freed below
        if (reading(c) && request_timeout_ms != 0) {
            DWORD elapsed = now - c->accepted_at;  // 32-bit: a wrapped counter does no harm
            if (elapsed < request_timeout_ms) {
                DWORD left = request_timeout_ms - elapsed;
                if (next == 0 || left < next) next = left;
            } else if (c->busy > 0) {
                // A handler works on it just now: looked at again shortly.
                if (next == 0 || next > 1000) next = 1000;
            } else {
                c->outcome = OUTCOME_TIMED_OUT;
                announce_connection(c);  // its first byte may never have come
                monitor_print(c, LEVEL_SUMMARY, "no request line in time, closed");
                SYSLOG("vardeln: REQUEST TIMEOUT (%d) from %s\r\n", static_cast<int>(c->sock),
                       c->peer_ip);
                close_socket(c);
            }
        }
        c = following;
    }
    if (next == 0) {
        KillTimer(window, kRequestTimer);
        deadline_armed = false;
    } else {
        deadline_armed = SetTimer(window, kRequestTimer, next, nullptr) != 0;
    }
    return 0;
}
