// The network side: the listener and its hidden window, the socket event
// dispatcher, reception, sending and the idle sweep.
#pragma once

#include <cstdint>

#include "win/types.h"
#include "win/winsock.h"

struct client;

// Window message that carries every socket event: wParam the socket, the
// low word of lParam the event, the high word the error.
constexpr win::UINT WM_NET_EVENT = 0x0400 + 40;

extern win::SOCKET listen_sock;
extern std::uint16_t server_port;
extern char host_name[200];

int init_server(win::HWND main);
win::LRESULT net_window_proc(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam);
win::LRESULT net_proc(win::HWND window, win::UINT message, win::WPARAM sock, win::LPARAM lparam);

int net_recv(client* c);
int has_line_end(client* c);
int take_line(client* c);

int net_send(client* c);

int check_timeouts();
