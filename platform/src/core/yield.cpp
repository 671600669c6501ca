#include "core/yield.h"

namespace plat::yield {

namespace {
bool task_polled = false;
}

// Notes that the program just asked after a running task.
void note_task_poll() { task_polled = true; }

// Returns whether a task poll was noted since the last call, and clears it.
bool take() {
    bool was = task_polled;
    task_polled = false;
    return was;
}

}  // namespace plat::yield
