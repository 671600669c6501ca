// The host's side of the control socket: the UNIX stream socket itself
// (which the sockets service does not make) and the client's exchange.
#pragma once

#include <cstddef>
#include <string>

// The longest path a UNIX socket can have.
constexpr std::size_t kSocketPathMax = 107;

// Makes a listening UNIX stream socket at path with mode 0600 (a socket
// left there by a run that has ended is replaced; a live one, or a file
// that is no socket, is left alone). Gives the descriptor, or -1 with the
// reason in why; *id receives the file's identity for remove_control_file.
int make_control_socket(const char* path, unsigned long long* id, char* why, std::size_t size);

// Removes the socket file at path when it is still the one made (same id).
void remove_control_file(const char* path, unsigned long long id);

// Connects to the control socket at path, sends one line and reads the
// whole answer (bounded by a wait of 30 s); false with the reason.
bool control_exchange(const char* path, const std::string& line, std::string* answer, char* why,
                      std::size_t size);
