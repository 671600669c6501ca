// The far end of the sockets tests: plain host sockets on loopback, kept in
// a unit of their own because the host's socket headers and the layer's
// winsock.h use the same names. Every call returns a value or -errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

// Connects a blocking host socket to 127.0.0.1:port; the descriptor or -errno.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);
// Connects a blocking host socket to [::1]:port; the descriptor or -errno.
int connect_loopback6(std::uint16_t port);
// Sends all bytes (blocking); the count sent or -errno.
long send_all(int fd, const std::string& bytes);
// Sends one byte of urgent data.
long send_urgent(int fd, char byte);
// Reads what is there now without waiting; the count (0 at the end) or -errno.
long read_now(int fd, char* buffer, std::size_t size);
// Reads until the end of the stream or an error, waiting at most `guard_ms`
// for each piece so a broken test cannot hang; the total read, and in *last
// the final result (0 for a clean end, -errno otherwise).
long read_to_end(int fd, std::string* out, long* last, int guard_ms = 10000);
// Shuts the sending side.
int shutdown_write(int fd);
// Closes normally, or with a reset (SO_LINGER of 0).
void close_fd(int fd);
void close_with_reset(int fd);
// Whether a descriptor is open in this process.
bool is_open(int fd);
// A host listener on 127.0.0.1 with a free port; the descriptor or -errno.
int listen_loopback(std::uint16_t* port);
// A port on 127.0.0.1 that nothing listens on (bound once and released).
std::uint16_t unused_port();
// The local port of a host socket.
std::uint16_t local_port(int fd);
// Number of bytes waiting unread in a host socket.
int unread(int fd);
// Sets the host's send buffer of a socket (the layer's too: its number is
// the descriptor); the size the host then gives it, or -errno.
int set_send_buffer(int fd, int bytes);

}  // namespace peer
