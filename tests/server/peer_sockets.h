// The tests' own client side: blocking host sockets on the loopback
// interface, kept in a unit of their own because the host's socket headers
// and the platform's winsock.h define the same names.
#pragma once

#include <cstddef>
#include <string>

namespace peer {

// Connects to 127.0.0.1:port; reads time out after 5 s. -1 on failure.
int connect_to(unsigned port);
// Sends all bytes; returns what send returned.
long send_bytes(int fd, const std::string& bytes);
// Reads until the peer closes (or a read times out).
std::string read_all(int fd);
// Reads one byte without waiting: 1 data, 0 end of stream, -1 nothing yet.
int poll_byte(int fd);
// Ends the sending direction.
void shutdown_write(int fd);
// Closes the socket.
void close_fd(int fd);
// Opens a host socket listening on a port the system chooses, on every
// interface; returns the descriptor and stores the port.
int listen_any(unsigned* port);

}  // namespace peer
