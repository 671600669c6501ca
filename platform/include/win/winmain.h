// The program's entry point. The layer's main sets the layer up, makes the
// program's instance handle, calls WinMain and returns its result as the
// process's exit code. SIGTERM and SIGINT post WM_CLOSE to the program's
// top-level windows, so the program ends through its own shutdown path.
#pragma once

#include "win/types.h"

// Defined by the program.
int WinMain(win::HINSTANCE instance, win::HINSTANCE previous, char* command_line, int show);
