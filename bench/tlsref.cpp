// tlsref: the TLS reference, the smallest Gopher-shaped server over TLS.
//
// One thread, one epoll loop, on the same OpenSSL as vardeln and with the
// same context settings (the platform's tls_settings.h: versions, options,
// suites, groups, tickets, the session cache): accept, the handshake, read
// until the request line ends, write one fixed answer (a file's bytes, read
// once at start) in one SSL_write, close_notify, close. The library reads
// and writes the descriptor itself. No parsing, no files per request, no
// logs.
//
//   tlsref PORT FILE CERT KEY [--backlog N]

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "listen.h"
#include "net/tls_settings.h"

namespace {

// Where a connection stands.
enum class Step { handshake, request, answer };

// One accepted connection.
struct Conn {
    SSL* ssl = nullptr;
    Step step = Step::handshake;
};

std::string answer;       // the fixed answer
std::vector<Conn> conns;  // indexed by descriptor

// Closes a connection and forgets it.
void drop(int fd) {
    SSL_free(conns[fd].ssl);
    conns[fd] = Conn{};
    close(fd);
}

// Whether a call that returned r only waits for the socket; else the
// connection is over.
bool waits(SSL* ssl, int r) {
    int kind = SSL_get_error(ssl, r);
    ERR_clear_error();
    return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
}

// Takes a connection as far as the socket lets it: the handshake, the
// request line (up to its LF), the answer, close_notify and the close.
void advance(int fd) {
    Conn& c = conns[fd];
    if (c.step == Step::handshake) {
        int r = SSL_do_handshake(c.ssl);
        if (r != 1) {
            if (!waits(c.ssl, r)) drop(fd);
            return;
        }
        c.step = Step::request;
    }
    if (c.step == Step::request) {
        char buf[1024];
        for (;;) {
            int r = SSL_read(c.ssl, buf, sizeof buf);
            if (r <= 0) {
                if (!waits(c.ssl, r)) drop(fd);
                return;
            }
            if (std::memchr(buf, '\n', static_cast<size_t>(r))) break;
        }
        c.step = Step::answer;
    }
    // The answer is written whole or not at all (the library keeps what the
    // socket did not take and sends it when the same call comes again).
    int r = SSL_write(c.ssl, answer.data(), static_cast<int>(answer.size()));
    if (r <= 0) {
        if (!waits(c.ssl, r)) drop(fd);
        return;
    }
    SSL_shutdown(c.ssl);
    ERR_clear_error();
    drop(fd);
}

// Accepts every connection that waits and watches it for input and output.
void accept_all(int lfd, int ep, SSL_CTX* ctx) {
    accept_each(lfd, [ep, ctx](int fd) {
        Conn& c = fresh_record(conns, fd);
        c.ssl = SSL_new(ctx);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
            drop(fd);
            return;
        }
        SSL_set_accept_state(c.ssl);
        watch(ep, fd, EPOLLIN | EPOLLOUT | EPOLLET);
    });
}

// The server's context: the pair and the platform's settings.
SSL_CTX* make_context(const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || !plat::net::tls::apply_settings(ctx) ||
        SSL_CTX_set_cipher_list(ctx, plat::net::tls::kDefaultCiphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, plat::net::tls::kDefaultSuites) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    return ctx;
}

}  // namespace

// Serves the fixed answer over TLS until killed.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: tlsref PORT FILE CERT KEY [--backlog N]\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int backlog = read_options(argc, argv, 5);
    if (!read_file(argv[2], answer)) {
        std::fprintf(stderr, "tlsref: cannot read %s\n", argv[2]);
        return 1;
    }
    SSL_CTX* ctx = make_context(argv[3], argv[4]);
    if (ctx == nullptr) {
        std::fprintf(stderr, "tlsref: cannot use the pair %s, %s\n", argv[3], argv[4]);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    conns.resize(1024);

    int lfd = listen_on(port, backlog, SOCK_NONBLOCK, "tlsref");
    int ep = watch_listener(lfd);

    serve(
        ep, lfd, [&] { accept_all(lfd, ep, ctx); },
        [](int fd) {
            if (conns[fd].ssl != nullptr) advance(fd);
        });
}
