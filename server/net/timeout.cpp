// The idle sweep: connections without a socket event for more than 30000 ms
// get a close event posted, unless a handler still works on them.
#include "base/counters.h"
#include "base/monitor.h"
#include "net/client.h"
#include "net/net.h"
#include "net/reports.h"
#include "syslog.h"
#include "win/user.h"
#include "win/winsock.h"

using namespace win;

// Looks at every connection (never the listener) and posts a close event for
// each one idle for longer than the limit and not busy; returns 0.
int check_timeouts() {
    monitor_print(nullptr, LEVEL_SYSTEM, "running timeout ...");
    if (client_list == nullptr) return 0;
    DWORD now = GetTickCount();

    // Nothing here closes or frees a record, so the walk stays sound.
    for (client* c = client_list->next; c != nullptr; c = c->next) {
        if (c->last_active == 0 || client_state(*c) == client_phase::listening) continue;
        DWORD elapsed = now - c->last_active;  // 32-bit: a wrapped counter does no harm
        if (elapsed <= kIdleLimit) continue;

        monitor_print(c, LEVEL_PLAIN, "timeout");
        trace(" TIMEOUT", "%d %08lX", static_cast<int>(c->sock),
              address_of(c));
        SYSLOG("vardeln: TIMEOUT (%d) from %s\r\n", static_cast<int>(c->sock), c->peer_ip);
        if (c->busy > 0) {
            trace(" TIMEOUT", "%d in use, not closed.", static_cast<int>(c->sock));
            SYSLOG("vardeln: (%d) in use, not closed\r\n", static_cast<int>(c->sock));
            continue;
        }
        c->outcome = OUTCOME_TIMED_OUT;
        PostMessage(c->window, WM_NET_EVENT, static_cast<WPARAM>(c->sock),
                    MAKELPARAM(static_cast<WORD>(FD_CLOSE), 0));
    }
    return 0;
}
