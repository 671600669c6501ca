// The operator's way in besides the monitor: the control socket, a UNIX
// stream socket that takes the monitor's command lines (and "status" and
// "reload") from the server's own user or root, and the metrics endpoint,
// which answers GET /metrics with the counters in Prometheus's text format.
// Both run on the program's one thread, as socket events of a hidden
// window.
#pragma once

#include <cstddef>
#include <string>

#include "win/types.h"

// The control socket's path: [config] control (default "vardeln.sock"); a
// relative path is taken from $RUNTIME_DIRECTORY when the service manager
// set it, else from the program's directory. False when the key is set
// empty (no control socket) or the path does not fit.
bool control_socket_path(char* out, std::size_t size);

// Opens the control socket and the metrics endpoint ([config] metrics) as
// the configuration asks; what cannot be opened is reported, and the server
// runs without it. Returns 0.
int start_control(win::HWND main);
// Removes the control socket's file at the program's end.
void stop_control();

// The answer to one command line from the control socket: the operator's
// commands as the monitor runs them (with the reply the monitor shows),
// "status" and "reload". The first line is "vardeln ok", the reply
// follows.
void control_answer(const char* line, std::string* reply);

// `vardeln ctl COMMAND...`: sends one command line to the server's control
// socket and prints its reply; 0 when the server answered it, 1 (with the
// reason on standard error) when no server answers or it refused.
int run_ctl(const char* command);
