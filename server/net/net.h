// The network side: the listener and its hidden window, the socket event
// dispatcher, reception, sending and the idle sweep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gopher/status.h"
#include "win/types.h"
#include "win/user.h"
#include "win/winsock.h"

struct client;

// Window message that carries every socket event: wParam the socket, the
// low word of lParam the event, the high word the error.
constexpr win::UINT WM_NET_EVENT = win::WM_USER + 40;

// Idle time after which a connection is closed (ms; equal to it is not
// idle), and the period of the sweep that looks for such connections.
constexpr win::DWORD kIdleLimit = 30000;
constexpr win::UINT kSweepPeriod = 30000;

extern win::SOCKET listen_sock;
// Whether the last start could write host_name into [config] host.
extern bool host_key_written;

// Why the network side's last start failed, for the start-up failure
// report and the check: every failure of init_server (and of start_tls)
// goes here, and init_server clears it first. code is the network error of
// the step that failed, or one of the kinds below (0 when the window class
// or the window failed); text says what goes with the kind (empty for the
// others).
struct net_failure {
    int code;
    char text[400];
};
const net_failure& last_net_failure();
// Notes a failure: its code, and its text (none when null).
void note_net_failure(int code, const char* text = nullptr);

// No memory was left for the listening socket's record.
constexpr int kNoListenerRecord = -1;
// The TLS pair of the configuration cannot be had: the text says why.
constexpr int kTlsUnavailable = -2;
// A key that names no address: the text is the entry (cut to 79
// characters).
constexpr int kBadListen = -3;     // "listen"
constexpr int kBadProxyFrom = -4;  // "proxy_from"

// The number of listening sockets the service manager passed (socket
// activation), 0 when the server bound its own.
extern int listeners_inherited;

// Describes where the server listens, as "listening on 0.0.0.0 port 7070",
// "listening on :: port 7070, 127.0.0.1 port 8070", with " (sockets from
// the service manager)" when they came from socket activation.
void describe_listeners(char* out, std::size_t size);

int init_server(win::HWND main);
win::LRESULT net_window_proc(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam);
win::LRESULT net_proc(win::HWND window, win::UINT message, win::WPARAM sock, win::LPARAM lparam);

int net_recv(client* c);
int has_line_end(client* c);
int take_line(client* c);

int net_send(client* c);

// Takes the record's request line to the request stage (gopher/request.h)
// and puts its answer into the record, ready to be sent: ok, or waiting
// when the request waits for its search or its program (c->waiting names
// the resolution); the answer is then taken when the wait ends, and
// answer_after_wait begins sending it.
resolve_status process_input(client* c);

// Begins sending the answer of a request that waited for its search or its
// program (process_input gave resolve_status::waiting), and ends the read handler's
// hold on the record; the record may be closed and gone afterwards.
void answer_after_wait(client* c);

int check_timeouts();

// The network window's timer for the request lines' deadlines.
constexpr win::UINT kRequestTimer = 71;
// Makes sure the deadline timer runs once a connection waits for its
// request line (called for each accepted connection).
int arm_request_deadline(win::HWND window);
// Closes the connections whose request line is not complete within
// request_timeout_ms of the accept, and sets the timer for the next
// deadline (or stops it when no connection is reading); returns 0.
int check_request_deadlines(win::HWND window);
