// Fuzz target: request reception through the first-byte decision of a TLS
// port. A real loopback client sends the input and closes; the layer
// accepts it on a listener that has a certificate, and the server's own
// net_recv reads the accepted socket through the layer's recv.
//
// What this covers: the decision (0x16 first: TLS, anything else: plain),
// the start of the handshake on whatever follows 0x16 (the library's
// parsing of a client's first records, under the sanitizers), and the plain
// branch, byte for byte: a connection that is not TLS must reach net_recv
// exactly as from a port without TLS, which the reception model checks.
// A TLS connection must deliver no byte to the server before its handshake
// has ended, which garbage never ends.
//
// Input: the bytes the client sends (at most 8192), then its close.
#include <poll.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "fuzz_support.h"
#include "reception_model.h"
#include "net/client.h"
#include "net/net.h"
#include "win/tls.h"
#include "win/winsock.h"

namespace {

constexpr std::size_t kMostBytes = 8192;
constexpr std::size_t kPiece = 200;  // what net_recv asks for at a time

struct Port {
    win::SOCKET listener = win::INVALID_SOCKET;
    std::uint16_t port = 0;
};

// A listener with a fresh certificate (made once, in the scratch directory).
const Port& port() {
    static Port p = [] {
        Port made;
        win::WSADATA data;
        fuzz::require(win::WSAStartup(0x0101, &data) == 0, "WSAStartup failed");
        const std::string cert = fuzz::scratch_dir() + "/fuzz.crt";
        const std::string key = fuzz::scratch_dir() + "/fuzz.key";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=localhost -keyout '" + key + "' -out '" + cert + "' > /dev/null 2>&1";
        fuzz::require(std::system(command.c_str()) == 0, "openssl req failed");
        made.listener = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        win::sockaddr_in address{};
        address.sin_family = win::AF_INET;
        address.sin_addr.s_addr = win::inet_addr("127.0.0.1");
        fuzz::require(win::bind(made.listener, reinterpret_cast<win::sockaddr*>(&address), sizeof address) == 0,
                      "bind failed");
        fuzz::require(win::listen(made.listener, 16) == 0, "listen failed");
        int length = sizeof address;
        win::getsockname(made.listener, reinterpret_cast<win::sockaddr*>(&address), &length);
        made.port = win::ntohs(address.sin_port);
        char reason[200];
        fuzz::require(win::TlsListen(made.listener, cert.c_str(), key.c_str(), reason, sizeof reason) == 0,
                      "TlsListen failed");
        return made;
    }();
    return p;
}

// Connects a client (a socket of the layer too: the host's socket header
// and the layer's cannot meet in one unit), sends the bytes and shuts its
// sending side.
win::SOCKET send_from_client(const std::string& bytes) {
    win::SOCKET fd = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    fuzz::require(fd != win::INVALID_SOCKET, "no client socket");
    win::sockaddr_in to{};
    to.sin_family = win::AF_INET;
    to.sin_port = win::htons(port().port);
    to.sin_addr.s_addr = win::inet_addr("127.0.0.1");
    if (win::connect(fd, reinterpret_cast<win::sockaddr*>(&to), sizeof to) != 0) {
        fuzz::require(win::WSAGetLastError() == win::WSAEWOULDBLOCK, "connect failed");
        pollfd p{static_cast<int>(fd), POLLOUT, 0};
        fuzz::require(::poll(&p, 1, 5000) == 1, "connect did not finish");
    }
    std::size_t sent = 0;
    for (int tries = 0; sent < bytes.size() && tries < 500; ++tries) {
        int n = win::send(fd, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        fuzz::require(win::WSAGetLastError() == win::WSAEWOULDBLOCK, "client send failed");
        pollfd p{static_cast<int>(fd), POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    fuzz::require(sent == bytes.size(), "client could not send");
    win::shutdown(fd, 1);
    return fd;
}

// Accepts the client's connection through the layer (bounded wait).
win::SOCKET accept_client() {
    for (int tries = 0; tries < 500; ++tries) {
        win::SOCKET s = win::accept(port().listener, nullptr, nullptr);
        if (s != win::INVALID_SOCKET) return s;
        pollfd p{static_cast<int>(port().listener), POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    fuzz::fail("no connection to accept");
}

// Waits (bounded) until every byte the client sent waits in the socket, so
// that the receives hand out full pieces as the model assumes.
void wait_for_bytes(win::SOCKET s, std::size_t count) {
    for (int tries = 0; tries < 500; ++tries) {
        int waiting = 0;
        if (::ioctl(static_cast<int>(s), FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) >= count)
            return;
        pollfd p{static_cast<int>(s), POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    fuzz::fail("the client's bytes did not arrive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMostBytes) size = kMostBytes;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    port();  // the layer and the listener, made at the first input
    win::SOCKET client_socket = send_from_client(bytes);
    win::SOCKET s = accept_client();
    fuzz::require(win::TlsState(s) == win::TLS_UNDECIDED, "an accepted connection is decided too early");
    wait_for_bytes(s, bytes.size());

    fuzz::Guarded memory(sizeof(client));
    auto* c = reinterpret_cast<client*>(memory.get());
    c->sock = s;
    c->conn_state = 0;
    int taken = net_recv(c);
    int state = win::TlsState(s);

    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x16) {
        fuzz::require(state == win::TLS_HANDSHAKE || state == win::TLS_FAILED,
                      "a connection that began with 0x16 is not TLS");
        fuzz::require(taken == 0 && c->rx_len == 0 && c->request_ready == 0,
                      "bytes of an unfinished handshake reached the server");
    } else {
        fuzz::require(state == win::TLS_NONE, "a connection that did not begin with 0x16 is not plain");
        std::deque<std::string> pieces;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) pieces.push_back(bytes.substr(at, kPiece));
        pieces.push_back(std::string());  // the client's close
        fuzz::ReceptionModel model;
        bool closed = false;
        int expected = model.receive(pieces, closed);
        fuzz::require(taken == expected, "bytes taken in differ from the model");
        fuzz::require(c->rx_len == model.rx.size(), "receive buffer length differs from the model");
        fuzz::require(std::memcmp(c->rx_buf, model.rx.data(), model.rx.size()) == 0,
                      "receive buffer bytes differ from the model");
        fuzz::require((c->request_ready != 0) == model.ready, "request_ready differs from the model");
        if (model.ready) fuzz::require(model.request == c->text->request, "request differs from the model");
    }

    free_buffers(c);
    win::closesocket(client_socket);
    win::closesocket(s);
    return 0;
}
