// Helpers of the process tests: scripts in a scratch directory, and the
// task-list walk and wait loop as the server writes them.
#pragma once

#include <sys/stat.h>

#include <string>

#include "scratch_dir.h"
#include "win/toolhelp.h"
#include "win/user.h"

namespace process_test {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Writes a file and gives it a mode (0755 makes a program of a "#!" script).
inline void write_script(const std::string& path, const std::string& text, mode_t mode = 0755) {
    write_file(path, text);
    chmod(path.c_str(), mode);
}

// The task that runs an instance, found by walking the task list; 0 when none.
inline win::HTASK task_of_instance(win::HINSTANCE instance) {
    win::TASKENTRY e{};
    e.dwSize = sizeof e;
    if (!win::TaskFirst(&e)) return 0;
    do {
        if (e.hInst == instance) return e.hTask;
    } while (win::TaskNext(&e));
    return 0;
}

// Serves messages, as the server's wait does, until the task has ended;
// each empty poll yields, so the bound is generous and is never reached
// by a program that ends.
inline bool wait_for_task(win::HTASK task, int rounds = 4000) {
    win::MSG m{};
    for (int i = 0; i < rounds; ++i) {
        if (!win::IsTask(task)) return true;
        if (win::PeekMessage(&m, 0, 0, 0, win::PM_REMOVE)) {
            win::TranslateMessage(&m);
            win::DispatchMessage(&m);
        }
    }
    return !win::IsTask(task);
}

// Waits for the program that an instance names, if it is still listed.
inline bool wait_for_instance(win::HINSTANCE instance) {
    win::HTASK task = task_of_instance(instance);
    return task == 0 || wait_for_task(task);
}

// A script that writes its working directory and then each argument in
// brackets, one a line, into the file named by its first argument.
inline const char* const kArgsScript =
    "#!/bin/sh\n"
    "out=\"$1\"; shift\n"
    "pwd -P > \"$out\"\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n";

}  // namespace process_test
