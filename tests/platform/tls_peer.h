// The far end of the TLS tests: an OpenSSL client on a host socket, driven
// step by step from the test's thread (each wait pumps the layer's messages
// through `pump`, since the server's handshake runs in the layer's event
// loop on the same thread). Kept apart from the tests for the same reason
// as winsock_peer.h.
#pragma once

#include <functional>
#include <string>

namespace tls_peer {

struct Client;

// Makes a self-signed certificate for localhost (P-256) and its key in
// `dir`, as t.crt and t.key, with the openssl command; their paths in *cert
// and *key. False when the command failed.
bool make_certificate(const std::string& dir, std::string* cert, std::string* key);
// A client on a connected host descriptor (made non-blocking here); the
// client owns it from now on.
Client* make(int fd);
// Sends the ClientHello and returns, without waiting for the answer.
void hello(Client* c);
// Drives the handshake to its end; false when it failed or did not end.
bool handshake(Client* c, const std::function<void()>& pump);
// Sends all bytes as application data; false on a failure.
bool send(Client* c, const std::string& bytes, const std::function<void()>& pump);
// Reads application data until the server's close; *notify tells whether it
// came with close_notify. `piece` bytes at most a read; a reader of small
// pieces also runs the pump after every read (a slow reader).
std::string read_to_end(Client* c, const std::function<void()>& pump, bool* notify, int piece = 16384);
// After the server's close_notify: how the stream ends, waiting (bounded,
// pumping) for it: 0 for the server's FIN, 1 for bytes after close_notify,
// -errno for an error (-ECONNRESET for a reset), -ETIMEDOUT for nothing.
int stream_end(Client* c, const std::function<void()>& pump);
// How many certificates the server sent (its own and the chain).
int chain_length(Client* c);
// Sends close_notify and shuts the sending side, keeping the descriptor.
void close_notify(Client* c);
// The protocol version once established ("TLSv1.3").
std::string version(Client* c);
// Closes the descriptor and frees the client.
void destroy(Client* c);

}  // namespace tls_peer
