// The layer's side of the sockets tests: a window that records the socket
// messages selected to it, a bounded pump that delivers them, the counting
// of what it recorded, and a loopback listener of the layer.
#pragma once

#include <initializer_list>
#include <vector>

#include "win/user.h"
#include "win/winsock.h"

namespace sink {

using namespace win;

// One socket message as the window received it.
struct Event {
    UINT msg;
    SOCKET sock;
    WORD event;
    WORD error;
};

// The window class, for a test that opens a second window of it.
inline constexpr const char* kClass = "socket-test-sink";

// Every message recorded since the last open(), in order of arrival.
std::vector<Event>& events();

// Registers the class once and opens a window of it that records the
// messages numbered in `messages` (others go to DefWindowProc); forgets
// what was recorded before. 0 when the window cannot be made.
HWND open(std::initializer_list<UINT> messages);

// Dispatches what arrives, for a bounded number of rounds; loopback
// traffic is ready at once, so a few rounds see every event there is.
void pump(int rounds = 30);

// The events of one kind recorded for a socket, under any message number
// or under one.
int count(SOCKET s, WORD event);
int count(SOCKET s, WORD event, UINT msg);
// Every event recorded for a socket.
int count_all(SOCKET s);
// The error word of the last such event (0 if there was none).
WORD last_error(SOCKET s, WORD event);

// A listener of the layer on 127.0.0.1 with a free port, in *port (0 when
// a step failed; each failure is reported to the running test).
SOCKET loopback_listener(WORD* port, int backlog = 8);

}  // namespace sink
