// TOOLHELP: the task list. It holds the program itself and every program
// that it started and that still runs; ended children are reaped.
//
// Asking after a running task (IsTask, TaskFirst, TaskNext) also tells the
// message wait that the program polls for another task: the next
// PeekMessage that finds nothing then yields, waiting briefly for any
// event (a message, a socket, a timer, a child's end) instead of returning
// at once, as the old system yielded to other tasks there.
#pragma once

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

constexpr int MAX_MODULE_NAME = 8;

#pragma pack(push, 1)
struct TASKENTRY {
    DWORD dwSize;  // set to sizeof(TASKENTRY), 40, before TaskFirst
    HTASK hTask;
    HTASK hTaskParent;
    HINSTANCE hInst;
    HMODULE hModule;
    WORD wSS;
    WORD wSP;
    WORD wStackTop;
    WORD wStackMinimum;
    WORD wStackBottom;
    WORD wcEvents;
    HGLOBAL hQueue;
    char szModule[MAX_MODULE_NAME + 1];
    BYTE reserved;
    WORD wPSPOffset;
    HANDLE hNext;
};
#pragma pack(pop)
static_assert(sizeof(TASKENTRY) == 40);

BOOL TaskFirst(TASKENTRY* entry);
BOOL TaskNext(TASKENTRY* entry);
BOOL IsTask(HTASK task);
HTASK GetCurrentTask();

// TerminateApp's flags (no box is ever shown; both act alike).
constexpr WORD UAE_BOX = 0;
constexpr WORD NO_UAE_BOX = 1;
// How long an ended program's process group has for SIGTERM, on the layer's
// clock, before it gets SIGKILL.
constexpr UINT TERMINATE_GRACE_MS = 2000;

// Ends a task that the program started: its process group gets SIGTERM at
// once and SIGKILL TERMINATE_GRACE_MS later when any of it still runs (the
// message loop must run meanwhile). The task leaves the list once its
// program has ended and been reaped. The program's own task, and a handle
// that is no started task, are left alone.
void TerminateApp(HTASK task, WORD flags);

// Asks to hear of a started task's end: once its program has ended and
// been reaped, message is posted to window with wParam the task handle
// (lParam 0), so that a program can wait for the end without asking after
// the task again and again. One notice a task; a later call replaces the
// earlier. FALSE, and nothing is ever posted, for a handle that names no
// started task that still runs (it may have ended already).
BOOL NotifyTaskEnd(HTASK task, HWND window, UINT message);

}  // namespace win
#pragma GCC visibility pop
