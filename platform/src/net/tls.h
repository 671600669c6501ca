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
//
// The sockets service knows none of this: a TLS listener and its
// connections have transports of tls.cpp (transport.h), which the socket
// calls. This header is what the TLS units share.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace plat::net::tls {

// Sets a new context's protocol versions, suites, their order and groups
// as the process's TLS policy stands (tls_policy.cpp); false when the
// library refuses.
bool apply_policy(SSL_CTX* ctx);

}  // namespace plat::net::tls
