// Program entries: starting a table entry's program through the shell; the
// resolution then waits for its task's end (waits.h).
#pragma once

#include "gopher/status.h"
#include "win/types.h"

struct target;

// Decides what the expanded value means and sets result_path: ok; refused;
// failed when the program failed to start; server_failed when it was
// refused for the limit on programs or ended before it finished;
// no_resources when a search could not read what it needed; waiting when a
// search was begun or a program started: end_search_wait or
// end_program_wait gives the status once the search has run or the program
// has ended.
resolve_status interpret_value(target* t);

// Ends the interpretation of a search that waited, given end_search's
// status. The status as interpret_value's.
resolve_status end_search_wait(target* t, resolve_status searched);

// Ends the interpretation of a program that waited, which has ended by
// itself or was ended (t->ended_for says why). The status as
// interpret_value's.
resolve_status end_program_wait(target* t);

// Sizes of the three parts of a program's command line.
constexpr int kWorkDirSize = 200;
constexpr int kProgramSize = 200;
constexpr int kParamsSize = 600;

// Starts the program of a command line: running when it runs (its task is
// in t->task, the resolution waits for its end), ended when it has ended
// already (or its task was not found), not_started when the shell did not
// start it, too_many when as many programs as the limit allows run already.
program_status run_program(target* t, const char* command_line);

// Whether as many programs run already as the limit ("programs") allows;
// says so on the monitor when they do.
bool programs_full();

// The programs that run for requests now (toward the limit "programs"):
// the waits (waits.h), which keep them, set it at each change.
int programs_running();
void set_programs_running(int count);

// Notes a program started for a request under the rules of program
// entries (the time limit, the client that has gone): running when the
// resolution waits for its end (interpret_value then gives waiting, and
// t->ended_for gets how the program ended: ended by itself, timed_out,
// client_gone); ended when it has ended already (or its task was not
// found).
program_status wait_for_program(target* t, win::HINSTANCE instance);
// Splits a command line into working directory (before a ";" that comes
// before the first space), program (apostrophes become spaces) and
// parameters (after the first space, unchanged). 0, or 1 when the working
// directory or the program does not fit its field (all outputs are then
// empty and nothing may be started).
int split_command(char* work_dir, char* program, char* params, const char* command_line,
                  const char* default_dir);

// The task that runs an instance, 0 when there is none.
win::HTASK task_of_instance(win::HINSTANCE instance);

// The task handle while that task exists, else 0.
win::HTASK task_alive(win::HTASK task);

// Waits, serving no message, until the task has ended or the main window
// is gone: 1 when the task was not running to begin with, else 0. For a
// caller that has no loop to return to (waits.h's wait_in_place).
int wait_for_task(win::HTASK task);
