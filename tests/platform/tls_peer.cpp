// An OpenSSL client for the TLS tests (see tls_peer.h).
#include "tls_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tls_peer {

// make() fills all three and destroy() releases them; the SSL works on fd but does not own it.
struct Client {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

namespace {

// How many waits a step may take before it counts as stuck.
constexpr int kRounds = 4000;

// Whether a result of the library asks to wait and try again.
bool again(Client* c, int result) {
    // Valid only for the latest call on this SSL, so each caller asks right after the operation
    // that gave the result.
    int kind = SSL_get_error(c->ssl, result);
    return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
}

}  // namespace

Client* make(int fd) {
    auto* c = new Client;
    c->fd = fd;
    // A blocking call would stop the thread that also runs the server's side; non-blocking,
    // OpenSSL returns and the caller can pump.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Each record at once, not held back for the server's acknowledgement.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c->ctx = SSL_CTX_new(TLS_client_method());
    // The tests' certificate is self-signed, so verification would end the handshake.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
    c->ssl = SSL_new(c->ctx);
    SSL_set_fd(c->ssl, fd);
    SSL_set_connect_state(c->ssl);
    return c;
}

// The result is dropped because the handshake is normally unfinished here; handshake() later
// continues it on the same SSL.
void hello(Client* c) { (void)SSL_do_handshake(c->ssl); }

bool handshake(Client* c, const std::function<void()>& pump) {
    for (int i = 0; i < kRounds; ++i) {
        int r = SSL_do_handshake(c->ssl);
        if (r == 1) return true;
        if (!again(c, r)) return false;
        pump();
    }
    return false;
}

bool send(Client* c, const std::string& bytes, const std::function<void()>& pump) {
    std::size_t done = 0;
    for (int i = 0; i < kRounds && done < bytes.size(); ++i) {
        // After a wait, done is unchanged, so the retry passes the same pointer and length, as
        // OpenSSL requires of a repeated write.
        int n = SSL_write(c->ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (!again(c, n)) return false;
        pump();
    }
    return done == bytes.size();
}

std::string read_to_end(Client* c, const std::function<void()>& pump, bool* notify, int piece) {
    std::string out;
    char buffer[16384];
    // A piece of 1024 reads 1024 at a time; 0, a negative or one above 16384 uses the whole
    // buffer.
    const int most = piece > 0 && piece < static_cast<int>(sizeof buffer) ? piece : static_cast<int>(sizeof buffer);
    *notify = false;
    // Successful reads count as rounds too: pieces of 1024 reach at most 4000 * 1024 = 4096000
    // bytes.
    for (int i = 0; i < kRounds; ++i) {
        int n = SSL_read(c->ssl, buffer, most);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            if (most < static_cast<int>(sizeof buffer)) pump();
            continue;
        }
        if (again(c, n)) {
            pump();
            continue;
        }
        *notify = SSL_get_error(c->ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
    }
    return out;
}

int stream_end(Client* c, const std::function<void()>& pump) {
    for (int i = 0; i < kRounds; ++i) {
        char byte;
        // Reads the socket beneath OpenSSL, so call it only after read_to_end() has taken the
        // close_notify; earlier, TLS records would count as stray bytes.
        ssize_t n = ::recv(c->fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0) return 0;
        if (n > 0) return 1;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -errno;
        pump();
    }
    return -ETIMEDOUT;
}

int chain_length(Client* c) {
    // On the client side this chain includes the server's own certificate; it belongs to the SSL
    // and is not freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(c->ssl);
    return chain != nullptr ? sk_X509_num(chain) : 0;
}

void close_notify(Client* c) {
    SSL_shutdown(c->ssl);
    ::shutdown(c->fd, SHUT_WR);
}

std::string version(Client* c) { return SSL_get_version(c->ssl); }

bool make_certificate(const std::string& dir, std::string* cert, std::string* key) {
    *cert = dir + "/t.crt";
    *key = dir + "/t.key";
    // With -nodes the key is written unencrypted, so loading it needs no passphrase.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -keyout '" + *key + "' -out '" + *cert + "' > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void destroy(Client* c) {
    SSL_free(c->ssl);
    SSL_CTX_free(c->ctx);
    // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed here.
    close(c->fd);
    delete c;
}

}  // namespace tls_peer
