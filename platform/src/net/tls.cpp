// TLS under the sockets service, with OpenSSL: the listener's credentials,
// the first-byte decision, the handshake in the event wait, application
// data through recv and send, and close_notify at the close (see tls.h).
// The socket reaches all of it through its transport (transport.h): a TLS
// listener's, a connection's and a held connection's tables are here.
#include "net/tls.h"

#include "win/tls.h"
#include "net/net_internal.h"
#include "core/loop.h"
#include "files/open_file.h"
#include "files/path.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace plat::net::tls {

namespace {

// The first byte of a TLS record that carries a handshake message: a
// client's first record always is one.
constexpr unsigned char kHandshakeRecord = 0x16;

// The most plaintext one send encrypts: the backlog it can leave stays
// below this and the records' overhead.
constexpr int kMostPerSend = 65536;

// A listener's credentials, shared by the connections it accepts.
struct Context {
    SSL_CTX* ctx = nullptr;
    explicit Context(SSL_CTX* c) : ctx(c) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { SSL_CTX_free(ctx); }
};

// The state of a TLS listener, and of a connection whose first bytes the
// program reads itself (TlsHold): the credentials its TLS is to use.
struct Credentials : TransportState {
    std::shared_ptr<Context> context;
    explicit Credentials(std::shared_ptr<Context> c) : context(std::move(c)) {}
};

enum class State { undecided, handshake, established, failed };

// The state of a connection of a TLS listener, from its accept until it
// turns out plain.
struct Conn : TransportState {
    State state = State::undecided;
    std::shared_ptr<Context> context;  // the listener's, until the connection is decided
    SSL* ssl = nullptr;
    BIO* out = nullptr;                // the memory the library writes its records into
    std::string backlog;               // records written and not yet taken by the host
    std::string detail;                // the version once established, the reason once failed
    bool notify_sent = false;          // close_notify is on its way
    bool starved = false;              // the last read wanted bytes from the host: what the
                                       // library holds is the start of a record, no data

    explicit Conn(std::shared_ptr<Context> c) : context(std::move(c)) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() override { SSL_free(ssl); }  // frees both BIOs
};

extern const Transport kListener;
extern const Transport kConnection;
extern const Transport kHeld;

// The TLS state of a socket of kConnection.
Conn& conn(const Socket& s) { return static_cast<Conn&>(*s.transport_state); }

// A connection that turned out plain is the plain socket from now on.
void become_plain(Socket& s) { use_transport(s, kPlain); }

// What the first byte of an undecided connection says.
enum class Kind { tls, plain, unknown };

Kind decide(int fd) {
    unsigned char byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return byte == kHandshakeRecord ? Kind::tls : Kind::plain;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Kind::unknown;
    return Kind::plain;  // the end, or an error: the plain socket tells the program
}

// Empties the library's error queue, so that the next call's result is its
// own; an empty queue is only looked at (emptying walks every slot).
void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// The newest error of the library's queue as a short text ("wrong version
// number"), or `otherwise`.
std::string library_reason(const char* otherwise) {
    unsigned long code = ERR_peek_last_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return text != nullptr ? text : otherwise;
}

// Sends what the host takes of `size` bytes without waiting; *sent is how
// many it took. 0, or the old error number of a send that failed otherwise
// than by blocking.
int send_now(int fd, const char* data, std::size_t size, std::size_t* sent) {
    *sent = 0;
    while (*sent < size) {
        ssize_t k = ::send(fd, data + *sent, size - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            *sent += static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return wsa_error(k < 0 ? errno : EPIPE);
    }
    return 0;
}

// Sends the backlog and then what the library wrote, as far as the host
// takes them; the rest waits in the backlog. With no backlog the records go
// out from the library's memory, and only what the host leaves is copied.
// 0, or the old error number of a send that failed otherwise than by
// blocking.
int flush(Socket& s, Conn& c) {
    char* data = nullptr;
    long n = BIO_get_mem_data(c.out, &data);
    std::size_t sent = 0;
    int error = 0;
    if (!c.backlog.empty()) {
        if (n > 0) c.backlog.append(data, static_cast<std::size_t>(n));
        error = send_now(s.fd, c.backlog.data(), c.backlog.size(), &sent);
        c.backlog.erase(0, sent);
    } else if (n > 0) {
        error = send_now(s.fd, data, static_cast<std::size_t>(n), &sent);
        c.backlog.assign(data + sent, static_cast<std::size_t>(n) - sent);
    }
    if (n > 0) (void)BIO_reset(c.out);
    return error;
}

// Ends a connection whose handshake failed: the program hears of it as of
// a broken connection, and TlsDetail tells the reason.
void fail(Socket& s, Conn& c, std::string reason) {
    c.state = State::failed;
    c.detail = std::move(reason);
    (void)flush(s, c);  // the alert that tells the peer, when the host takes it now
    post_broken(s, win::WSAECONNABORTED);
}

// Makes the library's connection for a connection whose first byte asked
// for TLS; false when it failed (the connection then has failed too).
bool begin(Socket& s, Conn& c) {
    c.state = State::handshake;
    SSL* ssl = SSL_new(c.context->ctx);
    BIO* in = BIO_new_socket(s.fd, BIO_NOCLOSE);
    BIO* out = BIO_new(BIO_s_mem());
    c.context.reset();  // the library's connection holds the credentials now
    if (ssl == nullptr || in == nullptr || out == nullptr) {
        SSL_free(ssl);
        BIO_free(in);
        BIO_free(out);
        fail(s, c, "no memory for the TLS connection");
        return false;
    }
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    c.ssl = ssl;
    c.out = out;
    return true;
}

// Looks at the reading side without taking any application data (the
// library reads what records the host holds).
Reading look(Socket& s, Conn& c, int* error) {
    clear_errors();
    char byte;
    int n = SSL_peek(c.ssl, &byte, 1);
    int kind = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, n);
    int saved = errno;
    c.starved = kind == SSL_ERROR_WANT_READ;
    int sent = flush(s, c);  // a look may make the library answer (an alert, a key update)
    if (n > 0) return Reading::data;
    switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        if (sent != 0) {
            *error = sent;
            return Reading::broken;
        }
        return Reading::nothing;
    case SSL_ERROR_ZERO_RETURN:
        return Reading::end;  // close_notify, or the end of the stream without it
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (saved == 0) return Reading::end;
        *error = wsa_error(saved);
        return Reading::broken;
    default:
        ERR_clear_error();
        *error = win::WSAECONNABORTED;
        return Reading::broken;
    }
}

// The host's readiness of an established connection (or a look of the
// next turn, `events` EPOLLIN then) made into event messages, by the rules
// of a plain connection: FD_WRITE, then what post_reading makes of a look
// at the application data.
void established_event(Socket& s, Conn& c, std::uint32_t events) {
    int error = 0;
    if ((events & EPOLLERR) != 0) error = take_socket_error(s.fd);
    if ((events & EPOLLHUP) != 0) s.hup = true;
    if (error == 0 && (events & EPOLLOUT) != 0) error = flush(s, c);
    if (error == 0 && (events & EPOLLOUT) != 0 && c.backlog.empty() && !s.hup &&
        (s.mask & win::FD_WRITE) != 0 && s.want_write) {
        s.want_write = false;
        post_event(s, win::FD_WRITE, 0);
    }
    if (error == 0 && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) == 0) return;

    post_reading(s, error != 0 ? Reading::broken : look(s, c, &error), error);
}

// One step of the handshake; on its end the connection is established and
// the application data already there is looked at at once.
void handshake_step(Socket& s, Conn& c) {
    clear_errors();
    int r = SSL_do_handshake(c.ssl);
    int kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, r);
    int saved = errno;
    int sent = flush(s, c);
    if (r == 1) {
        c.state = State::established;
        c.detail = SSL_get_version(c.ssl);
        established_event(s, c, EPOLLIN | (sent != 0 ? EPOLLERR : 0u));
        return;
    }
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && sent == 0) return;
    std::string reason;
    if (kind == SSL_ERROR_SSL) {
        reason = library_reason("protocol error");
    } else if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && saved == 0)) {
        ERR_clear_error();
        reason = "the client closed the connection";
    } else if (kind == SSL_ERROR_SYSCALL && saved == ECONNRESET) {
        // As when the reset is reported by the socket's error.
        ERR_clear_error();
        reason = "the client reset the connection";
    } else if (kind == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        reason = std::strerror(saved);
    } else if (sent != 0) {
        reason = "the connection broke";
    } else {
        reason = library_reason("handshake error");
    }
    fail(s, c, std::move(reason));
}

// Connections whose library holds application data that the descriptor
// will not report, by descriptor and serial: looked at by a loop timer of
// the next turn, after the handler that read has returned.
struct Later {
    std::set<std::pair<int, std::uint64_t>> sockets;
    loop::Id timer = 0;
};

Later& later() {
    static Later l;
    return l;
}

// Runs in the event loop: the looks asked for since the last turn.
void look_again() {
    Later& l = later();
    l.timer = 0;
    const auto due = std::exchange(l.sockets, {});
    for (const auto& [fd, serial] : due) {
        Socket* s = find(static_cast<win::SOCKET>(fd));
        if (s == nullptr || s->serial != serial || s->transport != &kConnection || s->dead || s->hwnd == 0) continue;
        if (conn(*s).state != State::established) continue;
        established_event(*s, conn(*s), EPOLLIN);
        update_interest(*s);
    }
}

// Asks for a look at a connection in the next turn.
void look_later(const Socket& s) {
    Later& l = later();
    l.sockets.insert({s.fd, s.serial});
    if (l.timer == 0) l.timer = loop::after(0, look_again, "TLS look again");
}

// Sets the error of a call that failed and gives its result.
int failed_call(int error) {
    set_error(error);
    return win::SOCKET_ERROR;
}

// Answers a library that asks for a pass phrase: there is none, so an
// encrypted key fails to load instead of a prompt on the terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// The largest certificate or key file read: a chain of a few certificates
// is some kilobytes.
constexpr long kMostPairFileBytes = 1L << 20;

// What a path that is no regular file names, for the reason of a refusal.
const char* kind_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "not a regular file";
    if (S_ISFIFO(st.st_mode)) return "not a regular file (a FIFO)";
    if (S_ISCHR(st.st_mode)) return "not a regular file (a character device)";
    if (S_ISBLK(st.st_mode)) return "not a regular file (a block device)";
    if (S_ISSOCK(st.st_mode)) return "not a regular file (a socket)";
    if (S_ISDIR(st.st_mode)) return "not a regular file (a directory)";
    return "not a regular file";
}

// Reads a file of the pair whole, opened as the file services open every
// file (without blocking, regular files only), with its status; false with
// *why when it cannot be had.
bool read_pair_file(const std::string& path, std::string* bytes, struct stat* st, std::string* why) {
    int fd = files::open_regular_to_read(path.c_str(), st);
    if (fd < 0) {
        *why = errno == EINVAL ? kind_of(path) : std::strerror(errno);
        return false;
    }
    bool ok = true;
    if (st->st_size > kMostPairFileBytes) {
        *why = "larger than 1 MiB";
        ok = false;
    }
    bytes->clear();
    char piece[4096];
    while (ok) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (bytes->size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMostPairFileBytes)) {
            *why = "larger than 1 MiB";
            ok = false;
        } else {
            bytes->append(piece, static_cast<std::size_t>(n));
        }
    }
    OPENSSL_cleanse(piece, sizeof piece);
    ::close(fd);
    return ok;
}

// Wipes the bytes of a key before they are given back.
void wipe(std::string* bytes) {
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
}

// New credentials without a certificate: the protocol versions and
// options every listener gets. Null with *why when the library has none.
SSL_CTX* new_context(std::string* why) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *why = "no TLS context: " + library_reason("out of memory");
        return nullptr;
    }
    if (!apply_policy(ctx)) {
        *why = "no TLS context: " + library_reason("the TLS policy cannot be set");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(ctx, no_pass_phrase);
    // The library takes what the host holds in one read, not each record's
    // header and body in reads of their own.
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
}

// Puts a PEM certificate chain (the server's certificate first) into the
// credentials; false when it holds none or a broken one.
bool use_chain(SSL_CTX* ctx, const std::string& pem) {
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return false;
    X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, no_pass_phrase, nullptr);
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    if (ok) ok = SSL_CTX_clear_chain_certs(ctx) == 1;
    while (ok) {
        X509* ca = PEM_read_bio_X509(bio, nullptr, no_pass_phrase, nullptr);
        if (ca == nullptr) {
            // The end of the chain shows as a missing start line.
            unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
            } else {
                ok = false;
            }
            break;
        }
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            ok = false;
        }
    }
    BIO_free(bio);
    return ok;
}

// Reads a PEM private key (never asking for a pass phrase); null when there
// is none.
EVP_PKEY* read_key(const std::string& pem) {
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr);
    BIO_free(bio);
    return key;
}

// Who besides the owner may read a file of this mode, or null.
const char* other_readers(mode_t mode) {
    if ((mode & S_IRGRP) != 0 && (mode & S_IROTH) != 0) return "group and others";
    if ((mode & S_IRGRP) != 0) return "group";
    if ((mode & S_IROTH) != 0) return "others";
    return nullptr;
}

// Loads a certificate chain and its key into new credentials; null with
// *why when they cannot be had. *warning tells of a key that others than
// the owner may read (empty otherwise).
SSL_CTX* load(const char* cert_path, const char* key_path, std::string* why, std::string* warning) {
    warning->clear();
    if (cert_path == nullptr || cert_path[0] == '\0') {
        *why = "no certificate file named";
        return nullptr;
    }
    if (key_path == nullptr || key_path[0] == '\0') {
        *why = "no key file named";
        return nullptr;
    }
    std::string chain;
    std::string key_bytes;
    struct stat cert_st;
    struct stat key_st;
    std::string reason;
    if (!read_pair_file(path::resolve(cert_path), &chain, &cert_st, &reason)) {
        *why = "certificate file " + std::string(cert_path) + ": " + reason;
        return nullptr;
    }
    if (!read_pair_file(path::resolve(key_path), &key_bytes, &key_st, &reason)) {
        wipe(&key_bytes);
        *why = "key file " + std::string(key_path) + ": " + reason;
        return nullptr;
    }
    if (const char* readers = other_readers(key_st.st_mode); readers != nullptr) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key_st.st_mode & 07777));
        *warning = "key file " + std::string(key_path) + " is readable by " + readers + " (mode " + mode + ")";
    }
    SSL_CTX* ctx = new_context(why);
    if (ctx == nullptr) {
        wipe(&key_bytes);
        return nullptr;
    }
    if (!use_chain(ctx, chain)) {
        wipe(&key_bytes);
        *why = "certificate file " + std::string(cert_path) + ": " + library_reason("not a PEM certificate");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    EVP_PKEY* key = read_key(key_bytes);
    wipe(&key_bytes);
    if (key == nullptr) {
        *why = "key file " + std::string(key_path) + ": " + library_reason("not a PEM private key");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    ERR_clear_error();
    bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!used && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
        *why = "key file " + std::string(key_path) + ": " + library_reason("a key the library cannot use");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (!used || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        *why = "the key in " + std::string(key_path) + " does not belong to the certificate in " +
               std::string(cert_path);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The transports' operations (transport.h).

void listener_accepted(const Socket& listener, Socket& accepted) {
    const auto& credentials = static_cast<const Credentials&>(*listener.transport_state);
    use_transport(accepted, kConnection, std::make_unique<Conn>(credentials.context));
}

// Whether the library holds bytes that a look turns into data or an end
// without the host: not the start of a record that waits for the rest,
// which only the descriptor can tell of.
bool holds_input(const Conn& c) { return SSL_has_pending(c.ssl) != 0 && !c.starved; }

// Whether the program waits to hear of the application data or its end.
bool reading(const Socket& s) {
    return ((s.mask & win::FD_READ) != 0 && s.want_read) ||
           ((s.mask & win::FD_CLOSE) != 0 && !s.close_posted && s.want_close_check);
}

std::uint32_t wanted(const Socket& s) {
    const Conn& c = conn(s);
    switch (c.state) {
    case State::undecided:
        return EPOLLIN | EPOLLRDHUP;
    case State::handshake:
        // With its records written into memory the library only ever waits
        // to read; the host may still have to take what it wrote.
        return EPOLLIN | EPOLLRDHUP | (c.backlog.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    case State::established: {
        std::uint32_t ev = 0;
        // Data the library holds already is looked at by look_later.
        if (reading(s) && !holds_input(c)) ev |= EPOLLIN | EPOLLRDHUP;
        if (s.hup) return ev;
        if (!c.backlog.empty() || ((s.mask & win::FD_WRITE) != 0 && s.want_write)) ev |= EPOLLOUT;
        return ev;
    }
    case State::failed:
        return 0;
    }
    return 0;
}

// Decides an undecided connection by its first byte, when it is there;
// false when the connection turned out plain (it is the plain socket now).
bool decided_tls(Socket& s) {
    Conn& c = conn(s);
    if (c.state != State::undecided) return true;
    switch (decide(s.fd)) {
    case Kind::plain:
        become_plain(s);
        return false;
    case Kind::unknown:
        return true;
    case Kind::tls:
        if (begin(s, c)) handshake_step(s, c);
        return true;
    }
    return true;
}

void ready(Socket& s, std::uint32_t events) {
    Conn& c = conn(s);
    switch (c.state) {
    case State::undecided:
        if (!decided_tls(s)) plain::ready(s, events);
        return;
    case State::handshake:
        if ((events & EPOLLERR) != 0) {
            int error = take_socket_error(s.fd);
            fail(s, c, error == win::WSAECONNRESET ? "the client reset the connection"
                                                    : "the connection broke");
            return;
        }
        if ((events & EPOLLOUT) != 0 && flush(s, c) != 0) {
            fail(s, c, "the connection broke");
            return;
        }
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) handshake_step(s, c);
        return;
    case State::established:
        established_event(s, c, events);
        return;
    case State::failed:
        return;
    }
}

void pending(Socket& s) {
    const Conn& c = conn(s);
    if (c.state != State::established || s.dead || s.hwnd == 0) return;
    if (reading(s) && holds_input(c)) look_later(s);
}

int recv(Socket& s, char* buffer, int length, int flags) {
    if (!decided_tls(s)) return plain::recv(s, buffer, length, flags);
    Conn& c = conn(s);
    s.want_read = true;
    s.want_close_check = true;
    int result = 0;
    if ((flags & 1) != 0) {  // no urgent data in TLS
        result = failed_call(win::WSAEOPNOTSUPP);
    } else if (c.state == State::undecided || c.state == State::handshake) {
        result = failed_call(win::WSAEWOULDBLOCK);
    } else if (c.state == State::failed) {
        result = failed_call(win::WSAECONNABORTED);
    } else if (length > 0) {
        clear_errors();
        int n = (flags & MSG_PEEK) != 0 ? SSL_peek(c.ssl, buffer, length) : SSL_read(c.ssl, buffer, length);
        int kind = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, n);
        int saved = errno;
        c.starved = kind == SSL_ERROR_WANT_READ;
        (void)flush(s, c);
        if (n > 0) {
            result = n;
        } else if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && saved == 0)) {
            ERR_clear_error();
        } else if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            result = failed_call(win::WSAEWOULDBLOCK);
        } else if (kind == SSL_ERROR_SYSCALL) {
            ERR_clear_error();
            result = failed_call(wsa_error(saved));
        } else {
            ERR_clear_error();
            result = failed_call(win::WSAECONNABORTED);
        }
    }
    update_interest(s);
    return result;
}

// Decides an undecided connection for a program that speaks first: it
// speaks plain, unless the client's handshake is there already. False when
// the connection turned out plain.
bool stays_tls(Socket& s) {
    Conn& c = conn(s);
    if (c.state != State::undecided) return true;
    if (decide(s.fd) != Kind::tls) {
        become_plain(s);
        return false;
    }
    if (begin(s, c)) handshake_step(s, c);
    return true;
}

// The checks of a send before any of its bytes is taken: true when up to
// `length` bytes may be written now; else the call is over and *result set.
bool may_write(Socket& s, Conn& c, int flags, int length, int* result) {
    if ((flags & 1) != 0) {
        *result = failed_call(win::WSAEOPNOTSUPP);
        return false;
    }
    if (c.state == State::failed) {
        *result = failed_call(win::WSAECONNABORTED);
        return false;
    }
    if (c.state == State::handshake) {
        s.want_write = true;
        update_interest(s);
        *result = failed_call(win::WSAEWOULDBLOCK);
        return false;
    }
    if (length == 0) {
        *result = 0;
        return false;
    }
    if (c.notify_sent || s.send_shut) {
        *result = failed_call(win::WSAESHUTDOWN);
        return false;
    }
    int error = flush(s, c);
    if (error == 0 && !c.backlog.empty()) {
        s.want_write = true;
        update_interest(s);
        *result = failed_call(win::WSAEWOULDBLOCK);
        return false;
    }
    if (error != 0) {
        *result = failed_call(error);
        return false;
    }
    return true;
}

// Encrypts up to kMostPerSend bytes and sends what the host takes of the
// records; the bytes taken (all of them) or the failure.
int write_records(Socket& s, Conn& c, const char* buffer, int length) {
    clear_errors();
    int n = SSL_write(c.ssl, buffer, length < kMostPerSend ? length : kMostPerSend);
    if (n <= 0) {
        ERR_clear_error();
        return failed_call(win::WSAECONNABORTED);
    }
    int error = flush(s, c);
    if (error != 0) return failed_call(error);
    if (!c.backlog.empty()) update_interest(s);  // the wait sends the rest
    return n;
}

int send(Socket& s, const char* buffer, int length, int flags) {
    if (!stays_tls(s)) return plain::send(s, buffer, length, flags);
    Conn& c = conn(s);
    int result = 0;
    if (may_write(s, c, flags, length, &result)) result = write_records(s, c, buffer, length);
    return result;
}

int send_file(Socket& s, int fd, long long* offset, int count) {
    if (!stays_tls(s)) return plain::send_file(s, fd, offset, count);
    Conn& c = conn(s);
    if (int result = 0; !may_write(s, c, 0, count, &result)) return result;
    // The file is read only once the library may take its bytes, so that
    // nothing read waits anywhere but in the library's records.
    const int want = count < kMostPerSend ? count : kMostPerSend;
    static_assert(kMostPerSend <= kFilePieceSize);
    const long got = read_piece(fd, want, *offset);
    if (got < 0) return failed_call(win::WSAEBADF);
    if (got == 0) return 0;  // the end of the file
    const int result = write_records(s, c, file_piece(), static_cast<int>(got));
    if (result > 0) *offset += result;
    return result;
}

// Has the library write close_notify, once, on an established connection;
// false when it does not.
bool notify(const Socket& s, Conn& c) {
    if (c.state != State::established || c.notify_sent || s.dead) return false;
    clear_errors();
    SSL_shutdown(c.ssl);
    clear_errors();
    c.notify_sent = true;
    return true;
}

void shutdown_send(Socket& s) {
    Conn& c = conn(s);
    if (notify(s, c)) (void)flush(s, c);
}

std::string close(Socket& s) {
    Conn& c = conn(s);
    notify(s, c);
    if (c.out != nullptr) (void)flush(s, c);
    return std::move(c.backlog);
}

// A TLS listener: a plain socket whose connections start undecided.
const Transport kListener = {
    plain::recv,  plain::send,  plain::send_file, plain::shutdown_send, plain::close,
    plain::wanted, plain::ready, plain::pending,  listener_accepted,
};

// A connection of a TLS listener until it turns out plain.
const Transport kConnection = {
    recv, send, send_file, shutdown_send, close, wanted, ready, pending, plain::accepted,
};

// A connection that reads plain until TlsResume (its state the credentials).
const Transport kHeld = {
    plain::recv,  plain::send,  plain::send_file, plain::shutdown_send, plain::close,
    plain::wanted, plain::ready, plain::pending,  plain::accepted,
};

}  // namespace

}  // namespace plat::net::tls

namespace win {

int TlsListenAll(const SOCKET* listeners, int count, const char* cert_path, const char* key_path, char* reason,
                 int reason_size, char* warning, int warning_size) {
    using namespace plat::net;
    std::string why;
    std::string note;
    bool sockets = check_started() && listeners != nullptr && count > 0;
    for (int i = 0; sockets && i < count; ++i) sockets = find(listeners[i]) != nullptr;
    if (!sockets) {
        why = "no such socket";
        if (check_started()) set_error(WSAENOTSOCK);
    } else if (SSL_CTX* ctx = tls::load(cert_path, key_path, &why, &note); ctx != nullptr) {
        // One set of credentials for all: each connection holds on to them
        // while it needs them, whatever its listener gets later.
        auto shared = std::make_shared<tls::Context>(ctx);
        for (int i = 0; i < count; ++i) {
            // The credentials serve the connections a socket accepts: those
            // of a connection of a TLS listener stay its own.
            Socket& listener = *find(listeners[i]);
            if (listener.transport == &tls::kConnection || listener.transport == &tls::kHeld) continue;
            use_transport(listener, tls::kListener, std::make_unique<tls::Credentials>(shared));
        }
        if (reason != nullptr && reason_size > 0) reason[0] = '\0';
        if (warning != nullptr && warning_size > 0)
            std::snprintf(warning, static_cast<std::size_t>(warning_size), "%s", note.c_str());
        return 0;
    } else {
        set_error(WSAEINVAL);
    }
    if (reason != nullptr && reason_size > 0) std::snprintf(reason, static_cast<std::size_t>(reason_size), "%s", why.c_str());
    if (warning != nullptr && warning_size > 0) warning[0] = '\0';
    return SOCKET_ERROR;
}

int TlsListen(SOCKET listener, const char* cert_path, const char* key_path, char* reason, int reason_size) {
    return TlsListenAll(&listener, 1, cert_path, key_path, reason, reason_size, nullptr, 0);
}

int TlsHold(SOCKET s) {
    using namespace plat::net;
    Socket* sock = lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (sock->transport == &tls::kConnection && tls::conn(*sock).state == tls::State::undecided) {
        auto credentials = std::make_unique<tls::Credentials>(tls::conn(*sock).context);
        use_transport(*sock, tls::kHeld, std::move(credentials));
        update_interest(*sock);
    }
    return 0;
}

int TlsResume(SOCKET s) {
    using namespace plat::net;
    Socket* sock = lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (sock->transport == &tls::kHeld) {
        auto undecided = std::make_unique<tls::Conn>(static_cast<tls::Credentials&>(*sock->transport_state).context);
        use_transport(*sock, tls::kConnection, std::move(undecided));
        update_interest(*sock);
    }
    return 0;
}

int TlsState(SOCKET s) {
    using namespace plat::net;
    Socket* sock = find(s);
    if (sock != nullptr && sock->transport == &tls::kHeld) return TLS_HELD;
    if (sock == nullptr || sock->transport != &tls::kConnection) return TLS_NONE;
    switch (tls::conn(*sock).state) {
    case tls::State::undecided: return TLS_UNDECIDED;
    case tls::State::handshake: return TLS_HANDSHAKE;
    case tls::State::established: return TLS_ESTABLISHED;
    case tls::State::failed: return TLS_FAILED;
    }
    return TLS_NONE;
}

int TlsDetail(SOCKET s, char* text, int size) {
    using namespace plat::net;
    if (text == nullptr || size <= 0) return 0;
    text[0] = '\0';
    Socket* sock = find(s);
    if (sock == nullptr || sock->transport != &tls::kConnection) return 0;
    const tls::Conn& c = tls::conn(*sock);
    const char* detail = c.state == tls::State::handshake ? "unfinished" : c.detail.c_str();
    int n = std::snprintf(text, static_cast<std::size_t>(size), "%s", detail);
    return n < 0 ? 0 : n >= size ? size - 1 : n;
}

}  // namespace win
