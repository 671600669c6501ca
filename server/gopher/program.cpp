// Value interpretation: a plain path is sent, a command line starts its
// program and waits for it, a search entry runs the full-text search.
#include "gopher/program.h"

#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/helpers.h"
#include "app/monitor.h"
#include "gopher/bounded.h"
#include "gopher/resolve.h"
#include "gopher/search.h"
#include "gopher/site.h"
#include "gopher/temp_file.h"
#include "syslog.h"
#include "win/kernel.h"
#include "win/shell.h"
#include "win/toolhelp.h"
#include "win/user.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

// A program that runs, on the stack of the run_program that waits for it:
// the running programs are a list, newest first, that the watch walks.
struct running_program {
    HTASK task;
    DWORD started;                     // tick count of the start
    const std::uint16_t* client_gone;  // the client's close flag, or null
    int ended_for;                     // 0, or 31/32 once it was ended
    running_program* next;
};
running_program* running_list = nullptr;
int running_count = 0;
UINT watch_timer = 0;

// How often the running programs are looked at (layer clock).
constexpr UINT kWatchPeriodMs = 100;

// Ends the programs that are over their time or whose client has gone;
// runs on a timer, so that it also comes inside the waits of other
// requests nested within theirs.
void watch_programs(HWND, UINT, UINT, DWORD) {
    DWORD now = GetTickCount();
    for (running_program* p = running_list; p != nullptr; p = p->next) {
        // A program that has ended by itself (its wait may still be held by
        // one nested inside it) is left alone.
        if (p->ended_for != 0 || task_alive(p->task) == 0) continue;
        if (program_timeout_ms != 0 && now - p->started >= program_timeout_ms) {
            p->ended_for = 31;
            monitor_print(nullptr, LEVEL_SUMMARY, "program over its time limit, ended");
            SYSLOG("vardeln: program over its time limit of %u s, ended\r\n",
                   static_cast<unsigned>(program_timeout_ms / 1000));
        } else if (p->client_gone != nullptr && *p->client_gone != 0) {
            p->ended_for = 32;
            monitor_print(nullptr, LEVEL_SUMMARY, "program of a client that has gone, ended");
        } else {
            continue;
        }
        trace(" run_program", "ending task %u", static_cast<unsigned>(p->task));
        TerminateApp(p->task, NO_UAE_BOX);
    }
}

// Offset of the first space of a text, or its length when it has none.
std::size_t first_space(const char* text) {
    const char* space = std::strchr(text, ' ');
    return space != nullptr ? static_cast<std::size_t>(space - text) : std::strlen(text);
}

// True when client text went into the part of command before its first
// space: a program entry's working directory and program, a search
// entry's menu file.
bool client_text_in_head(const target* t) {
    return t->has_client_text != 0 && t->client_text_start < first_space(t->command);
}

// Makes the search's result file and runs the search into it.
int start_search(target* t) {
    TempFile made = new_temp_file(t);
    if (made == TempFile::too_many) return 1;
    if (made == TempFile::none) {
        trace(" interpret_value", "%s", "no temporary file for the search");
        return 1;
    }

    char line[500];
    // A longer command line is cut at 499 characters.
    copy_fits(line, sizeof line, t->command);
    gopher_text::append_fits(line, sizeof line, " ");
    gopher_text::append_fits(line, sizeof line, t->params);
    gopher_text::append_fits(line, sizeof line, " ");
    gopher_text::append_fits(line, sizeof line, t->words);

    // Confinement: a client may choose the words of a search, but never
    // the menu file that it scans, outside the data directory.
    if (client_text_in_head(t)) {
        char menu[400];
        if (search_menu_path(t->dir, line, menu, sizeof menu) != 0 ||
            path_stays_inside(menu) == 0 || is_plain_file_inside(menu) != 0) {
            trace(" interpret_value", "%s", "menu file outside the data directory refused");
            return 1;
        }
    }
    return run_search(t->dir, line, t->client_addr, t->temp_file);
}

}  // namespace

// Decides what the expanded value means and sets the result path.
int interpret_value(target* t) {
    trace(" interpret_value", "%s", t->command);

    // What the folder's table left open and the site's form answers.
    if (t->site_kind != site_none) return site_answer(t);

    bool has_space = std::strchr(t->command, ' ') != nullptr;
    if (t->search_mode == 1 && (has_space || t->item_type == 's')) return 1;

    int status = 0;
    if (t->item_type == 's') {
        status = start_search(t);
    } else if (has_space) {
        // Confinement: text that a client chose reaches a program only as
        // its parameters, never as the program or its working directory.
        if (client_text_in_head(t)) {
            trace(" interpret_value", "%s", "client text in the program part refused");
            status = 1;
        } else if (t->client_text_moves != 0) {
            // A blank or a quote of the client's, followed by an argument of
            // the value's own, would shift or swallow that argument (the
            // program's file name among them).
            trace(" interpret_value", "%s", "client text that would move the program's arguments refused");
            status = 1;
        } else {
            int result = run_program(t, t->command);
            status = result == 0 ? 0 : result >= 30 ? 3 : 2;
        }
    } else {
        // Confinement: where the value puts text that a client chose into a
        // plain path, the path must not lead out of the data directory
        // (absolute, a drive, or ".."); files that the table names by itself
        // and the request's own temporary file are the only exceptions.
        if (t->has_client_text != 0 &&
            (t->client_text_unsafe != 0 || path_stays_inside(t->command) == 0)) {
            trace(" interpret_value", "%s", "path outside the data directory refused");
            status = 1;
        } else if (!copy_fits(t->result_path, sizeof t->result_path, t->command)) {
            // A path that does not fit is refused, not cut into another.
            t->result_path[0] = '\0';
            status = 1;
        } else {
            // A path made of the client's text or directory is opened only
            // inside the data directory (the caller's business); one that the
            // table names by itself is used as written.
            t->result_confined = static_cast<std::uint16_t>(t->has_client_text != 0 || t->dir_text != 0);
        }
    }

    if (t->temp_file[0] != '\0') {
        copy_fits(t->result_path, sizeof t->result_path, t->temp_file);
        t->result_confined = 0;
    }
    return status;
}

// Starts the program of a command line through the shell and waits for it.
int run_program(target* t, const char* command_line) {
    char work_dir[kWorkDirSize];
    char program[kProgramSize];
    char params[kParamsSize];
    if (split_command(work_dir, program, params, command_line, t->dir) != 0) {
        trace(" run_program", "%s", "command line does not fit");
        return 20;
    }
    if (programs_full()) return 30;
    HINSTANCE instance = ShellExecute(main_window, "open", program, params, work_dir, SW_SHOWMINNOACTIVE);
    if (instance < 32) return 20;
    return wait_for_program(t, instance);
}

// Tells (and reports) whether as many programs run as the limit allows.
bool programs_full() {
    if (max_programs > 0 && running_count >= max_programs) {
        monitor_print(nullptr, LEVEL_SUMMARY, "too many programs running, request refused");
        trace(" run_program", "%s", "too many programs running");
        return true;
    }
    return false;
}

// Waits for a program that was just started for a request.
int wait_for_program(target* t, HINSTANCE instance) {
    t->program_started = 1;

    running_program me{task_of_instance(instance), GetTickCount(), t->client_gone, 0, running_list};
    running_list = &me;
    ++running_count;
    if (watch_timer == 0) watch_timer = SetTimer(0, 0, kWatchPeriodMs, watch_programs);
    wait_for_task(me.task);
    for (running_program** link = &running_list; *link != nullptr; link = &(*link)->next) {
        if (*link == &me) {
            *link = me.next;
            break;
        }
    }
    if (--running_count == 0 && watch_timer != 0) {
        KillTimer(0, watch_timer);
        watch_timer = 0;
    }
    // An ended program's files are not its answer: they go with the request.
    if (me.ended_for != 0) t->program_started = 0;
    return me.ended_for;
}

// Splits a command line into working directory, program and parameters.
int split_command(char* work_dir, char* program, char* params, const char* command_line,
                  const char* default_dir) {
    work_dir[0] = '\0';
    program[0] = '\0';
    params[0] = '\0';

    char work[600];
    copy_fits(work, sizeof work, command_line);
    char* space = std::strchr(work, ' ');
    if (space != nullptr) {
        copy_fits(params, kParamsSize, space + 1);
        *space = '\0';
    }

    bool fits = true;
    char* semicolon = std::strchr(work, ';');
    if (semicolon != nullptr) {
        *semicolon = '\0';
        fits = copy_fits(work_dir, kWorkDirSize, work) && copy_fits(program, kProgramSize, semicolon + 1);
    } else {
        fits = copy_fits(program, kProgramSize, work);
    }
    for (char* p = program; *p; ++p) {
        if (*p == '\'') *p = ' ';
    }
    if (fits && work_dir[0] == '\0') fits = copy_fits(work_dir, kWorkDirSize, default_dir);

    if (!fits) {
        work_dir[0] = '\0';
        program[0] = '\0';
        params[0] = '\0';
        return 1;
    }
    return 0;
}

// Finds the task that runs an instance.
HTASK task_of_instance(HINSTANCE instance) {
    if (instance < 32) return 0;
    TASKENTRY entry{};
    entry.dwSize = sizeof entry;
    if (!TaskFirst(&entry)) return 0;
    do {
        if (entry.hInst == instance) return entry.hTask;
    } while (TaskNext(&entry));
    return 0;
}

// Tells whether a task still exists.
HTASK task_alive(HTASK task) {
    if (task == 0 || !IsTask(task)) return 0;
    TASKENTRY entry{};
    entry.dwSize = sizeof entry;
    if (!TaskFirst(&entry)) return 0;
    do {
        if (entry.hTask == task) return task;
    } while (TaskNext(&entry));
    return 0;
}

// Serves the program's messages until the task has ended or the main
// window is gone.
int wait_for_task(HTASK task) {
    if (task_alive(task) == 0) return 1;
    // Each pass asks after the task first, so that the poll below yields
    // (waits briefly for any event) instead of spinning; messages of other
    // connections are dispatched here, and their waits nest inside this one.
    while (IsWindow(main_window) && task_alive(task) != 0) {
        // The program is ending: the quit message stays for the main loop.
        if (pump_one_message() == 0) break;
    }
    return 0;
}
