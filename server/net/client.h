// The list of all per-socket records (net/record.h) and its operations.
#pragma once

#include "net/record.h"
#include "win/types.h"
#include "win/winsock.h"

// The first record (the listening socket's), null until the listener exists.
// Further listening sockets (key "listen" of [config], or those of socket
// activation) follow it; their records have listener set.
extern client* client_list;

// The client's address as text ("127.0.0.1", "2001:db8::5"): the peer's,
// or for a connection from an address of "proxy_from" the client that its
// PROXY header names. Everything that is about the client (the log lines,
// the monitor, "who", $C, limits per address) takes this one. It is known
// from "connected" on: at accept for a direct connection, once the header
// has been read for one through a proxy (client_address_known).
const char* client_address(const client* c);
bool client_address_known(const client* c);

client* add_client(win::HWND window, win::SOCKET sock, int flag);
client* get_client(win::SOCKET sock);
int close_socket(client* c);
int if_close(client* c);
int select_events(win::HWND window, client* c, long mask);
int remove_temp_file(client* c);

// Gives the record its texts and receive buffer (its send buffer) unless it
// has them; new texts are empty and an empty receive buffer holds the empty
// text. False when no memory is available.
bool ensure_rx_buf(client* c);
bool ensure_tx_buf(client* c);

// Frees the record's buffers (close_socket does it for records of the list).
void free_buffers(client* c);

// How many connections (the listeners not counted) come from an address;
// those whose client has gone (closed, reset, or being closed) do not count.
int connections_from(const char* address);

// Tells (and logs) whether a connection's client holds more connections
// than per_ip allows, this one counted; the caller closes it then.
bool over_address_limit(client* c);

// At program end, deletes the temporary answers of the connections still
// open (their records are not closed or freed); returns 0.
int remove_open_temp_files();
