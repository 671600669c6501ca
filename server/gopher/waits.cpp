// The waiting resolutions: searches in a round-robin queue, one slice at a
// time, and programs in the list of those that run, each until its end is
// posted. Both lists are linked through the resolutions' own records.
#include "gopher/waits.h"

#include "base/base.h"
#include "base/counters.h"
#include "base/monitor.h"
#include "gopher/program.h"
#include "gopher/search.h"
#include "gopher/target.h"
#include "syslog.h"
#include "win/kernel.h"
#include "win/toolhelp.h"

using namespace win;

namespace {

// A list of waiting resolutions, oldest first.
struct wait_list {
    target* first = nullptr;
    target* last = nullptr;
    int count = 0;

    void append(target* t) {
        t->prev_wait = last;
        t->next_wait = nullptr;
        if (last != nullptr) last->next_wait = t;
        else first = t;
        last = t;
        ++count;
    }

    void remove(target* t) {
        if (t->prev_wait != nullptr) t->prev_wait->next_wait = t->next_wait;
        else first = t->next_wait;
        if (t->next_wait != nullptr) t->next_wait->prev_wait = t->prev_wait;
        else last = t->prev_wait;
        t->prev_wait = nullptr;
        t->next_wait = nullptr;
        --count;
    }
};

wait_list searching;  // the next one's turn comes first
wait_list running;    // programs, in the order they were started
int running_in_place = 0;

// Tells the programs' limit how many run now.
void count_running() { set_programs_running(running.count + running_in_place); }
UINT watch_timer = 0;

// How often the running programs' times are looked at (layer clock).
constexpr UINT kWatchPeriodMs = 100;

// Asks a waiting program's process group to end, for the reason given.
void end_program(target* t, program_status reason) {
    t->ended_for = reason;
    trace(" run_program", "ending task %u", static_cast<unsigned>(t->task));
    TerminateApp(t->task, NO_UAE_BOX);
}

// Ends the programs that are over their time (a timer's procedure).
void watch_programs(HWND, UINT, UINT, DWORD) {
    if (program_timeout_ms == 0) return;
    DWORD now = GetTickCount();
    for (target* t = running.first; t != nullptr; t = t->next_wait) {
        // A program that is ending already is left to end.
        if (t->ended_for != program_status::ended || now - t->started < program_timeout_ms) continue;
        ++counters.programs_timed_out;
        monitor_print(nullptr, LEVEL_SUMMARY, "program over its time limit, ended");
        SYSLOG("vardeln: program over its time limit of %u s, ended\r\n",
               static_cast<unsigned>(program_timeout_ms / 1000));
        end_program(t, program_status::timed_out);
    }
}

// Keeps the watch running exactly while programs run.
void update_watch() {
    if (running.count > 0 && watch_timer == 0) {
        watch_timer = SetTimer(0, 0, kWatchPeriodMs, watch_programs);
    } else if (running.count == 0 && watch_timer != 0) {
        KillTimer(0, watch_timer);
        watch_timer = 0;
    }
}

// Ends a resolution that has waited, given its interpretation's status:
// the resolution ends, and its caller, when it is still there, gets the
// result.
void finish(target* t, resolve_status status) {
    resolution_done done = t->done;
    void* owner = t->owner;
    char path[sizeof t->result_path];
    int is_temp = 0;
    int confined = 0;
    status = t->end(t, status, path, t->wants_temp != 0 ? &is_temp : nullptr, &confined, nullptr);
    if (done != nullptr) done(owner, status, path, is_temp, confined);
}

// Releases a resolution that nobody waits for any more: its temporary files
// go, a started program's too (it is ending).
void discard(target* t) {
    t->program_started = 0;
    t->waiting_for = wait_kind::none;
    char path[sizeof t->result_path];
    t->end(t, resolve_status::refused, path, nullptr, nullptr, nullptr);
}

}  // namespace

bool add_wait(target* t) {
    if (t->waiting_for == wait_kind::search) {
        searching.append(t);
        return true;
    }
    if (t->waiting_for != wait_kind::program) return false;
    if (!NotifyTaskEnd(t->task, main_window, WM_PROGRAM_ENDED)) return false;
    running.append(t);
    count_running();
    update_watch();
    return true;
}

resolve_status wait_in_place(target* t) {
    if (t->waiting_for == wait_kind::search) {
        while (search_step(t->work) != 0) {
        }
        return end_search_wait(t, end_search(t->work));
    }
    ++running_in_place;
    count_running();
    wait_for_task(t->task);
    --running_in_place;
    count_running();
    return end_program_wait(t);
}

bool searches_waiting() { return searching.first != nullptr; }

int run_search_slice() {
    target* t = searching.first;
    if (t == nullptr) return 0;
    searching.remove(t);
    if (search_step(t->work) != 0) {
        searching.append(t);  // the others have their turn first
        return 0;
    }
    finish(t, end_search_wait(t, end_search(t->work)));
    return 0;
}

int program_ended(HTASK task) {
    for (target* t = running.first; t != nullptr; t = t->next_wait) {
        if (t->task != task) continue;
        running.remove(t);
        count_running();
        update_watch();
        if (t->done == nullptr) discard(t);
        else finish(t, end_program_wait(t));
        return 0;
    }
    return 0;
}

void cancel_wait(target* t) {
    t->done = nullptr;
    t->owner = nullptr;
    if (t->waiting_for == wait_kind::search) {
        searching.remove(t);
        drop_search(t->work);
        discard(t);
        return;
    }
    // The program stays among the running until its end is posted.
    if (t->ended_for == program_status::ended) {
        monitor_print(nullptr, LEVEL_SUMMARY, "program of a client that has gone, ended");
        end_program(t, program_status::client_gone);
    }
}

int end_all_waits() {
    while (searching.first != nullptr) cancel_wait(searching.first);
    while (running.first != nullptr) {
        target* t = running.first;
        running.remove(t);
        count_running();
        if (t->ended_for == program_status::ended) end_program(t, program_status::client_gone);
        discard(t);
    }
    update_watch();
    return 0;
}

int searches_running() { return searching.count; }
