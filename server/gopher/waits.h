// Resolutions that wait: a search goes on slice by slice between the main
// loop's messages, round robin with the other searches, and a started
// program's end arrives as a message. Nothing here serves messages, so a
// request never runs on the stack of another, and no request waits behind
// one that came after it.
#pragma once

#include "gopher/status.h"
#include "win/types.h"
#include "win/user.h"

struct target;

// Posted to main_window when a started program has ended (wParam its task).
constexpr win::UINT WM_PROGRAM_ENDED = win::WM_USER + 43;

// Puts a resolution whose interpret_value gave waiting among the
// waiting: a search behind the others, a program among the running. False
// when it cannot wait here (a program whose end cannot be posted: it has
// ended already, or there is no main window); the caller then runs
// wait_in_place.
bool add_wait(target* t);

// Runs the wait of a resolution to its end inside the call, serving no
// message: the search slice after slice, the program until its task has
// ended. Returns the status as end_search_wait or end_program_wait gives it.
resolve_status wait_in_place(target* t);

// True while a search waits for its next slice: the main loop then looks
// for messages without sleeping.
bool searches_waiting();

// Runs one slice of the search whose turn it is; a search that has read
// its whole menu ends, and its resolution's done is called. Returns 0.
int run_search_slice();

// A started program has ended (WM_PROGRAM_ENDED): its resolution ends, and
// done is called unless its caller has gone. Returns 0.
int program_ended(win::HTASK task);

// Gives up a waiting resolution whose caller has gone: a search stops at
// once, a program's process group is asked to end; their temporary files
// are removed (a program's once it has ended). done is never called.
void cancel_wait(target* t);

// Ends every wait at once, when the server ends: searches stop, programs
// are asked to end, and the temporary files of both are removed. Returns 0.
int end_all_waits();

// The searches that wait for their next slice.
int searches_running();
