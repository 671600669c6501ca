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
// Drives the handshake to its end; false when it failed or did not end.
bool handshake(Client* c, const std::function<void()>& pump);
// Sends all bytes as application data; false on a failure.
bool send(Client* c, const std::string& bytes, const std::function<void()>& pump);
// Reads application data until the server's close; *notify tells whether it
// came with close_notify.
std::string read_to_end(Client* c, const std::function<void()>& pump, bool* notify);
// Sends close_notify and shuts the sending side, keeping the descriptor.
void close_notify(Client* c);
// The protocol version once established ("TLSv1.3").
std::string version(Client* c);
// Closes the descriptor and frees the client.
void destroy(Client* c);

}  // namespace tls_peer
