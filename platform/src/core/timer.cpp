// Timers. A timer falls due on the layer's clock; GetMessage and PeekMessage
// make one WM_TIMER for a due timer when the queue holds nothing else, and
// taking that message sets the next due time one period after now, so a
// timer that was late by several periods still makes one message.
#include <cstdint>
#include <vector>

#include "core/core_internal.h"
#include "core/windows_internal.h"
#include "win/user.h"

namespace plat::timers {

namespace {

struct Timer {
    win::HWND hwnd = 0;
    win::UINT id = 0;
    win::UINT period = 1;
    win::TIMERPROC proc = nullptr;
    std::uint64_t due = 0;
    std::uint64_t sequence = 0;  // orders timers due at the same time
};

struct Table {
    std::vector<Timer> timers;
    std::uint64_t next_sequence = 1;
    win::UINT next_free_id = 1;
};

// The process's timers.
Table& table() {
    static Table t;
    return t;
}

// Finds a timer by window and identifier; null when none.
Timer* find(win::HWND hwnd, win::UINT id) {
    for (Timer& t : table().timers)
        if (t.hwnd == hwnd && t.id == id) return &t;
    return nullptr;
}

// Picks an identifier that no timer of the window uses, counting up from
// where the last one was given (0 is never given).
win::UINT fresh_id(win::HWND hwnd) {
    Table& t = table();
    for (;;) {
        win::UINT id = t.next_free_id++;
        if (t.next_free_id == 0 || t.next_free_id > 0x7FFF) t.next_free_id = 1;
        if (id != 0 && find(hwnd, id) == nullptr) return id;
    }
}

}  // namespace

// Finds the earliest due timer that matches the window filter.
bool take_due(win::HWND filter, bool remove, Due* out) {
    std::uint64_t now = clock::now_ms();
    Timer* best = nullptr;
    for (Timer& t : table().timers) {
        if (t.due > now) continue;
        if (filter != 0 && t.hwnd != filter) continue;
        if (best == nullptr || t.due < best->due || (t.due == best->due && t.sequence < best->sequence))
            best = &t;
    }
    if (best == nullptr) return false;
    out->hwnd = best->hwnd;
    out->id = best->id;
    out->proc = best->proc;
    if (remove) {
        best->due = now + best->period;
        best->sequence = table().next_sequence++;
    }
    return true;
}

// Reports the earliest due time of the timers that match the window filter.
bool next_due(win::HWND filter, std::uint64_t* due_ms) {
    bool any = false;
    for (const Timer& t : table().timers) {
        if (filter != 0 && t.hwnd != filter) continue;
        if (!any || t.due < *due_ms) *due_ms = t.due;
        any = true;
    }
    return any;
}

// Tells whether the timer exists with this procedure.
bool has_timer(win::HWND hwnd, win::UINT id, win::TIMERPROC proc) {
    Timer* t = find(hwnd, id);
    return t != nullptr && t->proc == proc;
}

// Removes every timer of a window.
void kill_all(win::HWND hwnd) {
    auto& v = table().timers;
    for (std::size_t i = 0; i < v.size();) {
        if (v[i].hwnd == hwnd) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        else ++i;
    }
}

// Number of timers set.
int count() { return static_cast<int>(table().timers.size()); }

}  // namespace plat::timers

namespace win {

// Sets or resets a timer. With a window, the identifier is the caller's (0
// asks for a new one); without a window, an identifier that names no timer
// of the task is replaced by a new one. Returns the identifier, 0 on failure.
UINT SetTimer(HWND hwnd, UINT id, UINT elapse_ms, TIMERPROC proc) {
    using namespace plat::timers;
    if (hwnd != 0 && plat::windows::find(hwnd) == nullptr) return 0;
    if (elapse_ms == 0) elapse_ms = 1;
    if (id == 0 || (hwnd == 0 && find(hwnd, id) == nullptr)) id = fresh_id(hwnd);
    Table& t = table();
    Timer* timer = find(hwnd, id);
    if (timer == nullptr) {
        t.timers.push_back(Timer{});
        timer = &t.timers.back();
        timer->hwnd = hwnd;
        timer->id = id;
    }
    timer->period = elapse_ms;
    timer->proc = proc;
    timer->due = plat::clock::now_ms() + elapse_ms;
    timer->sequence = t.next_sequence++;
    return id;
}

// Removes a timer; FALSE when there was none.
BOOL KillTimer(HWND hwnd, UINT id) {
    auto& v = plat::timers::table().timers;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->hwnd == hwnd && it->id == id) {
            v.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace win
