// SendFile: a file's bytes to a socket from the file's descriptor, by the
// rules of send (winsock.h), as the socket's transport sends them: the
// host's sendfile on a plain connection (plain.cpp), encrypted from the
// layer's piece buffer on a TLS one (tls.cpp).
#include "win/winsock.h"

#include "net/net_internal.h"

#include <unistd.h>

#include <cerrno>

namespace plat::net {

char* file_piece() {
    static char piece[kFilePieceSize];
    return piece;
}

long read_piece(int fd, int want, long long offset) {
    ssize_t got;
    do {
        got = ::pread(fd, file_piece(), static_cast<std::size_t>(want), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

}  // namespace plat::net

namespace win {

int SendFile(SOCKET s, int fd, long long* offset, int count) {
    using namespace plat::net;
    Socket* sock = lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (offset == nullptr) {
        set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (count < 0 || *offset < 0) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (fd < 0) {
        set_error(WSAEBADF);
        return SOCKET_ERROR;
    }
    refresh_connecting(*sock);
    return sock->transport->send_file(*sock, fd, offset, count);
}

}  // namespace win
