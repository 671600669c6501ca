// TLS under the sockets service (tls.cpp), with OpenSSL.
//
// A listener given credentials (TlsListen) serves TLS and plain connections
// on one port. Each connection it accepts starts undecided; its first byte
// decides: 0x16 (a TLS record of the handshake) makes it a TLS connection,
// anything else, or the peer's close before any byte, a plain one, which
// from then on is exactly the plain socket of winsock.cpp. The program
// never sees a byte before the decision.
//
// A TLS connection's handshake runs inside the layer, driven by the event
// wait; the program's selection is held meanwhile, so FD_READ, FD_WRITE and
// FD_CLOSE follow the plain rules for the application data alone. A failed
// handshake ends the connection: FD_CLOSE (or, without it, FD_READ, whose
// recv then fails) with WSAECONNABORTED, and TlsDetail tells why.
//
// OpenSSL reads the descriptor itself and writes into memory: the layer
// sends what it wrote, and what the host does not take at once waits in
// the connection's backlog. While there is a backlog send fails with
// WSAEWOULDBLOCK and FD_WRITE comes once it is out, so the backlog never
// holds more than one send's worth. closesocket sends close_notify and
// hands the backlog to the lingering close, which sends it before the FIN.
#pragma once

#include <string>

#include "net/net_internal.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace plat::net::tls {

// Sets a new context's protocol versions, suites, their order and groups
// as the process's TLS policy stands (tls_policy.cpp); false when the
// library refuses.
bool apply_policy(SSL_CTX* ctx);

// A connection was accepted on `listener`: it starts undecided when the
// listener serves TLS.
void accepted(const Socket& listener, Socket& conn);

// What the event wait watches for a connection that is not (yet) plain.
std::uint32_t wanted(const Socket& sock);

// The host's readiness of such a connection; false when the connection has
// just turned out plain and the plain handling is to take the event.
bool on_event(Socket& sock, std::uint32_t events);

// The selection or the re-enabling state changed (update_interest): data
// the library holds already is looked at from the next turn of the wait,
// since the descriptor will not report it.
void interest_changed(Socket& sock);

// recv and send of such a connection; false when it turned out plain and
// the plain call is to run. *result is the call's result (the error set).
bool recv(Socket& sock, char* buffer, int length, int flags, int* result);
bool send(Socket& sock, const char* buffer, int length, int flags, int* result);
// SendFile of such a connection: up to one send's worth of the file read
// at *offset and sent as send sends it; false when it turned out plain.
bool send_file(Socket& sock, int fd, long long* offset, int count, int* result);
// shutdown of the sending side sends close_notify first.
void shutdown_send(Socket& sock);

// closesocket: sends close_notify on an established connection and gives
// the bytes that still wait to go out (the lingering close sends them).
std::string closing(Socket& sock);

}  // namespace plat::net::tls
