// Internals of the process services: starting programs without a shell
// (process_spawn.cpp), the task list of started programs (toolhelp.cpp),
// and the start calls ShellExecute and WinExec (shell.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace plat::proc {

// Splits a parameter text into arguments at runs of spaces and tabs. No
// argument is empty; double quotes group blanks into an argument and are
// removed; nothing else is special: no variable, wildcard, escape or
// command separator means anything.
std::vector<std::string> split_arguments(const char* text);

// Why a start failed: the host's errno, and whether it was the working
// directory (rather than the program) that failed.
struct StartError {
    int error = 0;
    bool directory = false;
};

// Starts the program file at a host path with the arguments (argv[0]
// first) in a working directory (empty: the current one). The child reads
// and writes /dev/null, runs in a process group of its own with default
// signal handling and no signal blocked, and inherits no descriptor beyond
// the three standard ones. Returns true and the child's pid, or false and
// what failed (an exec failure is seen by the parent through a pipe).
// With environment given, the child gets exactly those "NAME=value" texts
// instead of the program's own environment; out_fd and err_fd, when not
// -1, become its standard output and standard error instead of /dev/null.
bool start_program(const std::string& program, const std::vector<std::string>& args,
                   const std::string& directory, pid_t* pid, StartError* failure,
                   const std::vector<std::string>* environment = nullptr, int out_fd = -1,
                   int err_fd = -1);

// Makes sure ended children are noticed at once: SIGCHLD wakes the event
// wait, which reaps them (tasks::reap).
void watch_children();

// How many SIGCHLD have arrived since watch_children; the largest value
// while they are not watched (every look at the task list must then ask
// the host).
std::uint64_t child_signal_count();

}  // namespace plat::proc

namespace plat::tasks {

// Enters a started program into the task list; returns its task handle
// (0 when no handle is free: the caller must then give up the start).
win::HTASK add_started(pid_t pid, win::HINSTANCE instance, const std::string& module);
// Asks a started task's process group to end (SIGTERM) and forces it
// (SIGKILL) TERMINATE_GRACE_MS later on a loop timer; nothing for the
// program's own task or a handle that is no started task.
void terminate(win::HTASK task);
// Reaps every started program that has ended: it leaves the task list and
// its instance is released, and the notice its end was asked for is posted.
// Children the layer did not start are left alone.
void reap();
// Notes where a started task's end is to be posted; false when the handle
// names no started task that is listed.
bool notify_end(win::HTASK task, win::HWND window, win::UINT message);

}  // namespace plat::tasks
