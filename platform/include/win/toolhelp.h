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

}  // namespace win
