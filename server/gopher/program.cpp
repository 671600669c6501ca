// Value interpretation: a plain path is sent, a command line starts its
// program and waits for it, a search entry runs the full-text search.
#include "gopher/program.h"

#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "gopher/bounded.h"
#include "gopher/paths.h"
#include "gopher/search.h"
#include "gopher/site.h"
#include "gopher/target.h"
#include "gopher/temp_file.h"
#include "syslog.h"
#include "win/kernel.h"
#include "win/shell.h"
#include "win/toolhelp.h"
#include "win/user.h"

using namespace win;
using gopher_text::copy_fits;

namespace {

// The programs that run now (set_programs_running).
int running_now = 0;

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
resolve_status start_search(target* t) {
    TempFile made = new_temp_file(t);
    if (made == TempFile::too_many) return resolve_status::failed;
    if (made == TempFile::none) {
        trace(" interpret_value", "%s", "no temporary file for the search");
        return resolve_status::failed;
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
            return resolve_status::refused;
        }
    }
    resolve_status begun = begin_search(t->dir, line, t->client_addr, t->temp_file, &t->work);
    if (begun != resolve_status::ok) return begun;
    t->waiting_for = wait_kind::search;
    return resolve_status::waiting;
}

// The status of a program entry whose program has ended: entry_status's;
// but an answer file that it left empty and that cannot take a byte (a full
// disk) is the server's failure, and goes with the request.
resolve_status ended_program_status(target* t, program_status result) {
    resolve_status status = entry_status(result);
    if (status == resolve_status::ok && !program_answer_usable(t->temp_file)) {
        status = resolve_status::server_failed;
        t->program_started = 0;
    }
    return status;
}

// The end of every interpretation: a temporary file made for this request
// (a search's result, a program's file named by O or T) is the answer.
resolve_status use_temp_result(target* t, resolve_status status) {
    if (t->temp_file[0] != '\0') {
        copy_fits(t->result_path, sizeof t->result_path, t->temp_file);
        t->result_confined = 0;
    }
    return status;
}

}  // namespace

// Decides what the expanded value means and sets the result path.
resolve_status interpret_value(target* t) {
    trace(" interpret_value", "%s", t->command);

    // What the folder's table left open and the site's form answers.
    if (t->site_kind != site_none) return site_answer(t);

    bool has_space = std::strchr(t->command, ' ') != nullptr;
    if (t->search_mode == 1 && (has_space || t->item_type == 's')) return resolve_status::refused;

    resolve_status status = resolve_status::ok;
    if (t->item_type == 's') {
        status = start_search(t);
        if (status == resolve_status::waiting) return status;
    } else if (has_space) {
        // Confinement: text that a client chose reaches a program only as
        // its parameters, never as the program or its working directory.
        if (client_text_in_head(t)) {
            trace(" interpret_value", "%s", "client text in the program part refused");
            status = resolve_status::refused;
        } else if (t->client_text_moves != 0) {
            // A blank or a quote of the client's, followed by an argument of
            // the value's own, would shift or swallow that argument (the
            // program's file name among them).
            trace(" interpret_value", "%s", "client text that would move the program's arguments refused");
            status = resolve_status::refused;
        } else {
            program_status result = run_program(t, t->command);
            if (result == program_status::running) return resolve_status::waiting;
            status = ended_program_status(t, result);
        }
    } else {
        // Confinement: where the value puts text that a client chose into a
        // plain path, the path must not lead out of the data directory
        // (absolute, a drive, or ".."); files that the table names by itself
        // and the request's own temporary file are the only exceptions.
        if (t->has_client_text != 0 &&
            (t->client_text_unsafe != 0 || path_stays_inside(t->command) == 0)) {
            trace(" interpret_value", "%s", "path outside the data directory refused");
            status = resolve_status::refused;
        } else if (!copy_fits(t->result_path, sizeof t->result_path, t->command)) {
            // A path that does not fit is refused, not cut into another.
            t->result_path[0] = '\0';
            status = resolve_status::refused;
        } else {
            // A path made of the client's text or directory is opened only
            // inside the data directory (the caller's business); one that the
            // table names by itself is used as written.
            t->result_confined = static_cast<std::uint16_t>(t->has_client_text != 0 || t->dir_text != 0);
        }
    }

    return use_temp_result(t, status);
}

// Ends the interpretation of a search that waited, with the status of its
// end.
resolve_status end_search_wait(target* t, resolve_status searched) {
    t->waiting_for = wait_kind::none;
    return use_temp_result(t, searched);
}

// Ends the interpretation of a program that waited, by how it ended.
resolve_status end_program_wait(target* t) {
    t->waiting_for = wait_kind::none;
    program_status ended = t->ended_for;
    // An ended program's files are not its answer: they go with the request.
    if (ended != program_status::ended) t->program_started = 0;
    if (t->script_output[0] != '\0') return end_script(t, ended);
    return use_temp_result(t, ended_program_status(t, ended));
}

// Starts the program of a command line through the shell.
program_status run_program(target* t, const char* command_line) {
    char work_dir[kWorkDirSize];
    char program[kProgramSize];
    char params[kParamsSize];
    if (split_command(work_dir, program, params, command_line, t->dir) != 0) {
        trace(" run_program", "%s", "command line does not fit");
        return program_status::not_started;
    }
    if (programs_full()) return program_status::too_many;
    HINSTANCE instance = ShellExecute(main_window, "open", program, params, work_dir, SW_SHOWMINNOACTIVE);
    if (instance < 32) return program_status::not_started;
    return wait_for_program(t, instance);
}

// Tells (and reports) whether as many programs run as the limit allows.
int programs_running() { return running_now; }

void set_programs_running(int count) { running_now = count; }

bool programs_full() {
    if (max_programs > 0 && programs_running() >= max_programs) {
        monitor_print(nullptr, LEVEL_SUMMARY, "too many programs running, request refused");
        trace(" run_program", "%s", "too many programs running");
        return true;
    }
    return false;
}

// Notes a program that was just started for a request; the resolution
// waits for its end.
program_status wait_for_program(target* t, HINSTANCE instance) {
    t->program_started = 1;

    // A program that has ended already (or whose task is not found) is not
    // waited for: its file is answered as it stands.
    t->task = task_of_instance(instance);
    if (t->task == 0) return program_status::ended;
    t->started = GetTickCount();
    t->ended_for = program_status::ended;
    t->waiting_for = wait_kind::program;
    return program_status::running;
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

// Waits until the task has ended or the main window is gone, serving no
// message: each empty look yields to the host until an event comes.
int wait_for_task(HTASK task) {
    if (task_alive(task) == 0) return 1;
    MSG msg;
    while (IsWindow(main_window) && task_alive(task) != 0) PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE);
    return 0;
}
