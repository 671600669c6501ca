// How a socket's bytes go: one table of operations that the socket calls
// for everything that depends on what carries its data. The host's socket
// as it is (plain.cpp) is one; TLS (tls.cpp) gives the others: a TLS
// listener's (plain, except for what its connections start with), a TLS
// connection's, and a connection whose first bytes the program reads
// itself before TLS may begin.
//
// The socket holds a pointer to its table and the table's own state of it
// (a TLS connection's library state, a listener's credentials). A
// transport may hand a socket on to another, as a connection that turns
// out plain does: it sets the socket's table and state and runs the new
// table's operation for the call it is in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat::net {

struct Socket;

// A transport's state of one socket; freed when the socket ends or takes
// another transport.
struct TransportState {
    virtual ~TransportState() = default;
};

struct Transport {
    // recv, send and SendFile after the arguments are checked, by their
    // rules: the result, or SOCKET_ERROR with the error set; each
    // re-enables what its call re-enables.
    int (*recv)(Socket& sock, char* buffer, int length, int flags);
    int (*send)(Socket& sock, const char* buffer, int length, int flags);
    int (*send_file)(Socket& sock, int fd, long long* offset, int count);
    // shutdown of the sending side, before the host's (TLS: close_notify).
    void (*shutdown_send)(Socket& sock);
    // closesocket: the bytes the program handed over that the host has not
    // taken yet, for the lingering close to send before the FIN.
    std::string (*close)(Socket& sock);
    // What the event wait is to watch for a connected socket that has a
    // selection, and the host's readiness of it made into event messages.
    std::uint32_t (*wanted)(const Socket& sock);
    void (*ready)(Socket& sock, std::uint32_t events);
    // The selection or the re-enabling state changed: input the transport
    // holds already, which the descriptor will not report, is looked at.
    void (*pending)(Socket& sock);
    // A connection was accepted on a listener of this transport: what it
    // starts with.
    void (*accepted)(const Socket& listener, Socket& conn);
};

// The host's socket as it is.
extern const Transport kPlain;

// The plain operations, for transports that share some of them.
namespace plain {
int recv(Socket& sock, char* buffer, int length, int flags);
int send(Socket& sock, const char* buffer, int length, int flags);
int send_file(Socket& sock, int fd, long long* offset, int count);
void shutdown_send(Socket& sock);
std::string close(Socket& sock);
std::uint32_t wanted(const Socket& sock);
void ready(Socket& sock, std::uint32_t events);
void pending(Socket& sock);
void accepted(const Socket& listener, Socket& conn);
}  // namespace plain

// Gives a socket another transport with its state (null for none); the
// old state is freed.
void use_transport(Socket& sock, const Transport& transport, std::unique_ptr<TransportState> state = nullptr);

}  // namespace plat::net
