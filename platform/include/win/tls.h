// TLS on the server side of the sockets service, beside plain TCP on the
// same listening socket.
//
// A listener given a certificate and its key serves both kinds on its
// port: a connection whose first byte is 0x16 (the start of a TLS
// handshake, which no plain request begins with) is TLS, every other one is
// plain, exactly as without TLS. The handshake runs inside the layer; the
// program's recv and send carry the application data only, and its events
// follow the plain rules for that data (FD_READ once until recv, FD_WRITE
// after a blocked send, FD_CLOSE once). A handshake that fails ends the
// connection with FD_CLOSE (error WSAECONNABORTED). closesocket sends the
// close_notify alert before the connection's end.
//
// What is offered follows Mozilla's "intermediate" profile unless the
// program sets otherwise: TLS 1.2 with ECDHE key exchange and AEAD ciphers
// only (AES-GCM, ChaCha20-Poly1305), and TLS 1.3; the server's order of
// suites wins over the client's.
#pragma once

#include "win/winsock.h"

// The face of the platform library: exported, while the library is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

// What TlsState tells about a socket.
constexpr int TLS_NONE = 0;         // plain (or no TLS on its listener)
constexpr int TLS_UNDECIDED = 1;    // accepted on a TLS listener, no byte seen yet
constexpr int TLS_HANDSHAKE = 2;    // the handshake is under way
constexpr int TLS_ESTABLISHED = 3;  // application data flows over TLS
constexpr int TLS_FAILED = 4;       // the handshake failed; the connection is over
constexpr int TLS_HELD = 5;         // undecided, its first bytes read plain (TlsHold)

// Gives a listening socket its certificate chain and private key (PEM files;
// paths by the layer's path rules). Connections accepted from then on use
// them; those already open keep what they had. 0 when both could be loaded
// and belong together; else SOCKET_ERROR, the listener keeps what it had
// (nothing, or the earlier pair), and `reason` (when not null) receives why,
// naming the file.
int TlsListen(SOCKET listener, const char* cert_path, const char* key_path, char* reason,
              int reason_size);

// The same for several listening sockets at once, which then share one
// load of the pair: all get it, or none changes. Each file is opened as
// the file services open every file, without blocking and only when it is
// a regular file, so a FIFO or a device is refused with that reason
// instead of holding the program. `warning` (when not null) receives a
// note for a pair that loads but whose key file the group or others may
// read, else an empty text.
int TlsListenAll(const SOCKET* listeners, int count, const char* cert_path, const char* key_path,
                 char* reason, int reason_size, char* warning, int warning_size);

// For a connection whose first bytes are the program's own (a PROXY
// protocol header from a load balancer): TlsHold, right after accept,
// keeps the first-byte decision back, so that the connection reads plain;
// TlsResume, once the program has taken exactly its own bytes, lets the
// next byte decide as at the accept. Both do nothing for a connection that
// is not undecided (held, for TlsResume), and give SOCKET_ERROR only for a
// socket that is none.
int TlsHold(SOCKET s);
int TlsResume(SOCKET s);

// Sets the TLS 1.2 ciphers (OpenSSL's cipher list form,
// "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256") that
// credentials loaded from then on offer, in the server's order; null or
// empty: the default. 0, or SOCKET_ERROR when the list, or an entry of it
// that names ciphers, selects none: then the ciphers stay as they were and
// `reason` (when not null) says which entry.
int TlsCiphers(const char* list, char* reason, int reason_size);

// The same for the TLS 1.3 suites ("TLS_AES_128_GCM_SHA256:...").
int TlsCipherSuites(const char* list, char* reason, int reason_size);

// The TLS state of a socket (TLS_NONE for one that is no socket).
int TlsState(SOCKET s);

// The protocol version of an established connection ("TLSv1.3"), why the
// handshake failed or "unfinished" while it runs; empty otherwise. Returns
// the length written (the text is cut to fit `size` with its NUL).
int TlsDetail(SOCKET s, char* text, int size);

}  // namespace win

#pragma GCC visibility pop
