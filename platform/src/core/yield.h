// The yield of an empty poll. A program that polls for another task's end
// (IsTask, TaskFirst, TaskNext while a started program runs) marks it here;
// the next PeekMessage that finds no message then waits briefly for any
// event instead of returning at once, so that the poll loop does not keep a
// processor busy and still sees every socket event, timer and child's end
// at once.
#pragma once

namespace plat::yield {

// Notes that the program just asked after a running task.
void note_task_poll();
// Returns whether a task poll was noted since the last call, and clears it.
bool take();

}  // namespace plat::yield
