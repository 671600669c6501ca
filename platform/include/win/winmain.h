// The program's entry point. The layer's main sets the layer up, makes the
// program's instance handle, calls WinMain and returns its result as the
// process's exit code. SIGTERM and SIGINT post WM_CLOSE to the program's
// top-level windows, so the program ends through its own shutdown path;
// SIGHUP runs the handler that SetHangupHandler set; SIGHUP, SIGUSR1, SIGUSR2
// and SIGALRM are told to the handler that SetSignalHandler set. A start that
// cannot set up the signal handling ends with status 1 and the reason on
// standard error.
#pragma once

#include "win/types.h"

// Defined by the program.
int WinMain(win::HINSTANCE instance, win::HINSTANCE previous, char* command_line, int show);

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

// Sets the program's answer to SIGHUP (the operator's "load your files
// anew"): it runs on the program's thread from the message wait, once for
// any number of signals that came meanwhile. Without one (null, the start)
// SIGHUP is ignored.
void SetHangupHandler(void (*handler)());

// Sets the program's note of a signal that would otherwise end it without a
// word: SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM (the name, as "SIGUSR1"). It
// runs on the program's thread from the message wait, once for any number
// of the same signal that came meanwhile, before the hang-up handler for
// SIGHUP. Those signals are otherwise ignored.
void SetSignalHandler(void (*handler)(const char* name));

}  // namespace win

#pragma GCC visibility pop
