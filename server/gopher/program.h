// Program entries: starting a table entry's program through the shell; the
// resolution then waits for its task's end (waits.h).
#pragma once

#include "win/types.h"

struct target;

// Decides what the expanded value means and sets result_path: 0 success, 1
// refused, 2 the program failed to start, 3 the program was refused for the
// limit on programs or ended before it finished, kStatusNoResources when a
// search could not read what it needed; kStatusWaiting when a search was
// begun or a program started: end_interpret gives the status once the
// search has run or the program has ended.
int interpret_value(target* t);

// Ends the interpretation that waited: result is end_search's status for a
// search, for a program 0 when it ended by itself or 31/32 when it was
// ended (its time limit, its client gone). The status as interpret_value's.
int end_interpret(target* t, int result);

// Sizes of the three parts of a program's command line.
constexpr int kWorkDirSize = 200;
constexpr int kProgramSize = 200;
constexpr int kParamsSize = 600;

// Starts the program of a command line: kProgramRuns when it runs (its
// task is in t->task, the resolution waits for its end), 0 when it has
// ended already (or its task was not found), 20 when the shell did not
// start it, 30 when as many programs as the limit allows run already.
constexpr int kProgramRuns = 1;
int run_program(target* t, const char* command_line);

// Whether as many programs run already as the limit ("programs") allows;
// says so on the monitor when they do.
bool programs_full();

// Notes a program started for a request under the rules of program
// entries (the time limit, the client that has gone): kProgramRuns when
// the resolution waits for its end (interpret_value then gives
// kStatusWaiting, and end_interpret has the program's end: 0 when it ended
// by itself, 31 when it was ended for its time limit, 32 when its client
// has gone); 0 when it has ended already (or its task was not found).
int wait_for_program(target* t, win::HINSTANCE instance);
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
