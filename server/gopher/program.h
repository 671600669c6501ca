// Program entries: starting a table entry's program through the shell and
// waiting, with the message loop running, until its task has ended.
#pragma once

#include "win/types.h"

struct target;

// Decides what the expanded value means and sets result_path: 0 success, 1
// refused, 2 the program failed to start, 3 the program was refused for the
// limit on programs or ended before it finished.
int interpret_value(target* t);

// Sizes of the three parts of a program's command line.
constexpr int kWorkDirSize = 200;
constexpr int kProgramSize = 200;
constexpr int kParamsSize = 600;

// Starts the program of a command line and waits for it: 0 when it ran (or
// its task was not found), 20 when the shell did not start it, 30 when as
// many programs as the limit allows run already, 31 when it was ended for
// its time limit, 32 when it was ended because its client has gone.
int run_program(target* t, const char* command_line);

// Whether as many programs run already as the limit ("programs") allows;
// says so on the monitor when they do.
bool programs_full();

// Waits, with the loop running, for a program started for a request under
// the rules of program entries (the time limit, the client that has gone):
// 0 when it ended by itself (or its task was not found), 31 when it was
// ended for its time limit, 32 when its client has gone.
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

// Serves messages until the task has ended or the main window is gone: 1
// when the task was not running to begin with, else 0.
int wait_for_task(win::HTASK task);
