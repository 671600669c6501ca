// WINSOCK 1.1 on the host's sockets: start-up and clean-up, the error
// number, the socket table and the calls that make, connect, read, write
// and close sockets, and the address helpers.
//
// Every socket is an IPv4 or IPv6 TCP socket of the host, non-blocking and
// closed on exec. The SOCKET number is the host descriptor; one that does not fit
// 16 bits (0xFFFF and up, since 0xFFFF was the old stack's invalid socket)
// is refused. Errors are the old stack's numbers, translated from errno in
// wsa_error alone.
#include "win/winsock.h"

#include "net/net_internal.h"
#include "core/loop.h"
#include "core/windows_internal.h"
#include "win/testing.h"
#include "win/user.h"

// The few constants that the old interface and the host share have the same
// values; from here on the host's names are the host's macros.
static_assert(win::AF_INET == 2 && win::SOCK_STREAM == 1 && win::IPPROTO_TCP == 6);
// Those that differ are kept under names of their own before the host's
// macros hide them.
namespace {
constexpr int kOldInet6 = win::AF_INET6;
constexpr int kOldIpv6Level = win::IPPROTO_IPV6;
constexpr int kOldV6Only = win::IPV6_V6ONLY;
}  // namespace

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The host's flags have the old numbers: 1 out-of-band, 2 peek, 4 do not route.
static_assert(MSG_OOB == 1 && MSG_PEEK == 2 && MSG_DONTROUTE == 4);
// MSG_PARTIAL is the host's MSG_MORE.
static_assert(win::MSG_PARTIAL == MSG_MORE);

namespace plat::net {

namespace {

// Descriptors from this number on do not fit the old 16-bit socket handle.
constexpr int kFirstRefusedDescriptor = 0xFFFF;

// The host's queue of connections not yet accepted holds what the program
// asks for, at least 1 and at most the host's own limit.
constexpr int kMaximumBacklog = SOMAXCONN;

int last_error = 0;
int startup_count = 0;
std::uint64_t next_serial = 1;
bool ipv6_refused = false;  // a test's stand-in for a host without IPv6

// Makes a record for a descriptor, or refuses one that does not fit 16
// bits (WSAEMFILE) or finds no memory for its record (WSAENOBUFS); the
// descriptor stays open either way.
win::SOCKET enter(int fd, Phase phase, int family) {
    if (fd >= kFirstRefusedDescriptor) {
        set_error(win::WSAEMFILE);
        return win::INVALID_SOCKET;
    }
    try {
        auto sock = std::make_unique<Socket>();
        sock->fd = fd;
        sock->serial = next_serial++;
        sock->phase = phase;
        sock->family = family;
        table()[fd] = std::move(sock);
    } catch (...) {
        set_error(win::WSAENOBUFS);
        return win::INVALID_SOCKET;
    }
    return static_cast<win::SOCKET>(fd);
}

// Makes a record for a descriptor the host just gave, as enter() does; a
// descriptor refused goes back to the host at once.
win::SOCKET admit(int fd, Phase phase, int family) {
    win::SOCKET s = enter(fd, phase, family);
    if (s == win::INVALID_SOCKET) close(fd);
    return s;
}

// The size of the old address record of a host family.
int record_size(int host_family) {
    return host_family == AF_INET6 ? static_cast<int>(sizeof(win::sockaddr_in6))
                                   : static_cast<int>(sizeof(win::sockaddr_in));
}

// Copies an old address record of `length` bytes into the record of its
// family; false (WSAEFAULT) when it is too short for that record.
template <typename Record>
bool copy_record(const win::sockaddr* address, int length, Record* out) {
    if (length < static_cast<int>(sizeof(Record))) {
        set_error(win::WSAEFAULT);
        return false;
    }
    std::memcpy(out, address, sizeof *out);
    return true;
}

// Converts the old address record to the host's; false (WSAEFAULT or
// WSAEAFNOSUPPORT set) when it is too short or of another family.
bool to_host(const win::sockaddr* address, int length, sockaddr_storage* out, socklen_t* out_length) {
    if (address == nullptr || length < static_cast<int>(sizeof(short))) {
        set_error(win::WSAEFAULT);
        return false;
    }
    short family;
    std::memcpy(&family, address, sizeof family);
    std::memset(out, 0, sizeof *out);
    if (family == 2) {
        win::sockaddr_in in;
        if (!copy_record(address, length, &in)) return false;
        auto* host = reinterpret_cast<sockaddr_in*>(out);
        host->sin_family = AF_INET;
        host->sin_port = in.sin_port;
        host->sin_addr.s_addr = in.sin_addr.s_addr;
        *out_length = sizeof *host;
        return true;
    }
    if (family == kOldInet6) {
        win::sockaddr_in6 in;
        if (!copy_record(address, length, &in)) return false;
        auto* host = reinterpret_cast<sockaddr_in6*>(out);
        host->sin6_family = AF_INET6;
        host->sin6_port = in.sin6_port;
        host->sin6_flowinfo = in.sin6_flowinfo;
        std::memcpy(&host->sin6_addr, &in.sin6_addr, 16);
        host->sin6_scope_id = in.sin6_scope_id;
        *out_length = sizeof *host;
        return true;
    }
    set_error(win::WSAEAFNOSUPPORT);
    return false;
}

// Fills the old address record (16 bytes for IPv4, 28 for IPv6) from the
// host's.
void from_host(const sockaddr_storage& storage, win::sockaddr* address, int* length) {
    if (storage.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(storage);
        win::sockaddr_in6 out{};
        out.sin6_family = kOldInet6;
        out.sin6_port = in.sin6_port;
        out.sin6_flowinfo = in.sin6_flowinfo;
        std::memcpy(&out.sin6_addr, &in.sin6_addr, 16);
        out.sin6_scope_id = in.sin6_scope_id;
        std::memcpy(address, &out, sizeof out);
        *length = static_cast<int>(sizeof out);
        return;
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    win::sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    std::memcpy(address, &out, sizeof out);
    *length = static_cast<int>(sizeof out);
}

// Checks an address output pair for a socket of the host family;
// WSAEFAULT when the buffer is too small for its addresses.
bool output_fits(const win::sockaddr* address, const int* length, int host_family) {
    if (address == nullptr) return true;
    if (length != nullptr && *length >= record_size(host_family)) return true;
    set_error(win::WSAEFAULT);
    return false;
}

// Tells whether a descriptor is a listening TCP socket of either family.
bool is_listening_tcp(int fd, int* family) {
    int type = 0, accepting = 0;
    socklen_t n = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) return false;
    n = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &n) != 0 || accepting == 0) return false;
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&local), &local_length) != 0) return false;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return false;
    *family = local.ss_family;
    return true;
}

// Reads a whole decimal number of an environment variable; false when it
// is absent or anything else.
bool environment_number(const char* name, long* value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

// Finds out whether the program may hold more descriptors than the old
// handle can name, for WSADATA's iMaxSockets.
unsigned short max_sockets() {
    rlimit limit{};
    rlim_t most = 32767;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < most)
        most = limit.rlim_cur;
    return static_cast<unsigned short>(most);
}

// Closes every socket of the table and every lingering one (the last
// WSACleanup). The table goes first, so that nothing delivers any more.
void close_everything() {
    std::vector<int> fds;
    for (auto& [fd, sock] : table()) {
        release_watch(*sock);
        fds.push_back(fd);
    }
    table().clear();
    for (int fd : fds) linger::flush_close(fd);
    linger::close_all();
}

}  // namespace

Socket* lookup(win::SOCKET s) {
    if (!check_started()) return nullptr;
    Socket* sock = find(s);
    if (sock == nullptr) set_error(win::WSAENOTSOCK);
    return sock;
}

std::unordered_map<int, std::unique_ptr<Socket>>& table() {
    static std::unordered_map<int, std::unique_ptr<Socket>> sockets;
    return sockets;
}

Socket* find(win::SOCKET s) {
    if (s >= static_cast<win::SOCKET>(kFirstRefusedDescriptor)) return nullptr;
    auto it = table().find(static_cast<int>(s));
    return it == table().end() ? nullptr : it->second.get();
}

// One table for all socket calls: the old numbers for the host's errors.
int wsa_error(int host_errno) {
    switch (host_errno) {
    case 0: return 0;
    case EAGAIN: return win::WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return win::WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return win::WSAEINPROGRESS;
    case EALREADY: return win::WSAEALREADY;
    case EINTR: return win::WSAEINTR;
    case EBADF: return win::WSAENOTSOCK;
    case ENOTSOCK: return win::WSAENOTSOCK;
    case EACCES: return win::WSAEACCES;
    case EPERM: return win::WSAEACCES;
    case EFAULT: return win::WSAEFAULT;
    case EINVAL: return win::WSAEINVAL;
    case EMFILE: return win::WSAEMFILE;
    case ENFILE: return win::WSAEMFILE;
    case EDESTADDRREQ: return win::WSAEDESTADDRREQ;
    case EMSGSIZE: return win::WSAEMSGSIZE;
    case EPROTOTYPE: return win::WSAEPROTOTYPE;
    case ENOPROTOOPT: return win::WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return win::WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return win::WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return win::WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return win::WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return win::WSAEAFNOSUPPORT;
    case EADDRINUSE: return win::WSAEADDRINUSE;
    case EADDRNOTAVAIL: return win::WSAEADDRNOTAVAIL;
    case ENETDOWN: return win::WSAENETDOWN;
    case ENETUNREACH: return win::WSAENETUNREACH;
    case ENETRESET: return win::WSAENETRESET;
    case ECONNABORTED: return win::WSAECONNABORTED;
    case ECONNRESET: return win::WSAECONNRESET;
    case EPIPE: return win::WSAECONNRESET;
    case ENOBUFS: return win::WSAENOBUFS;
    case ENOMEM: return win::WSAENOBUFS;
    case EISCONN: return win::WSAEISCONN;
    case ENOTCONN: return win::WSAENOTCONN;
    case ESHUTDOWN: return win::WSAESHUTDOWN;
    case ETIMEDOUT: return win::WSAETIMEDOUT;
    case ECONNREFUSED: return win::WSAECONNREFUSED;
    case EHOSTDOWN: return win::WSAEHOSTUNREACH;
    case EHOSTUNREACH: return win::WSAEHOSTUNREACH;
    default: return win::WSAEINVAL;
    }
}

void set_error(int wsa) { last_error = wsa; }

namespace {
// Test switch: the next `recv_fail_count` receives fail with recv_fail_errno.
int recv_fail_count = 0;
int recv_fail_errno = 0;
}  // namespace

bool injected_recv_failure(int* host_errno) {
    if (recv_fail_count <= 0) return false;
    --recv_fail_count;
    *host_errno = recv_fail_errno;
    return true;
}

void inject_recv_failures(int count, int host_errno) {
    recv_fail_count = count;
    recv_fail_errno = host_errno;
}

namespace {
int watch_fail_count = 0;
int watch_fail_skip = 0;
}  // namespace

bool injected_watch_failure() {
    if (watch_fail_count <= 0) return false;
    if (watch_fail_skip > 0) {
        --watch_fail_skip;
        return false;
    }
    --watch_fail_count;
    return true;
}

void inject_watch_failures(int count, int skip) {
    watch_fail_count = count;
    watch_fail_skip = skip;
}

bool check_started() {
    if (startup_count > 0) return true;
    set_error(win::WSANOTINITIALISED);
    return false;
}

}  // namespace plat::net

namespace win {

using plat::net::Phase;
using plat::net::Socket;

// Starts the sockets service for a program that asks for version 1.1 or
// later; every call counts and needs a WSACleanup of its own.
int WSAStartup(WORD version, WSADATA* data) {
    const unsigned major = version & 0xFF;
    const unsigned minor = (version >> 8) & 0xFF;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (data == nullptr) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    std::snprintf(data->szDescription, sizeof data->szDescription, "%s",
                  "vardeln platform sockets 1.1 (host TCP/IPv4 and IPv6)");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", "Running");
    data->iMaxSockets = plat::net::max_sockets();
    data->iMaxUdpDg = 0;  // stream sockets only
    data->lpVendorInfo = nullptr;
    static bool listening_for_windows = false;
    if (!listening_for_windows) {
        listening_for_windows = true;
        plat::windows::on_destroy(plat::net::on_window_gone);
    }
    ++plat::net::startup_count;
    return 0;
}

// Ends one WSAStartup; the last one closes every socket the layer holds.
int WSACleanup() {
    if (!plat::net::check_started()) return SOCKET_ERROR;
    if (--plat::net::startup_count == 0) plat::net::close_everything();
    return 0;
}

int WSAGetLastError() { return plat::net::last_error; }

void WSASetLastError(int error) { plat::net::last_error = error; }

// Makes an IPv4 or IPv6 stream socket (the only kinds this stack offers),
// with SO_REUSEADDR so that a restarted server can bind its port at once;
// an IPv6 socket starts with IPV6_V6ONLY on, whatever the host's default.
SOCKET socket(int family, int type, int protocol) {
    if (!plat::net::check_started()) return INVALID_SOCKET;
    if ((family != AF_INET && family != kOldInet6) || (family == kOldInet6 && plat::net::ipv6_refused)) {
        plat::net::set_error(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM) {
        plat::net::set_error(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP) {
        plat::net::set_error(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    plat::net::linger::sweep();
    const int host_family = family == kOldInet6 ? AF_INET6 : AF_INET;
    int fd = ::socket(host_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        plat::net::set_error(plat::net::wsa_error(errno));
        return INVALID_SOCKET;
    }
    if (host_family == AF_INET6) {
        int v6only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    // Only TIME_WAIT remnants of an earlier run are passed over: a live
    // listener on the port still makes bind or listen fail (no SO_REUSEPORT).
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return plat::net::admit(fd, Phase::fresh, host_family);
}

// Binds a socket to a local address and port of its family.
int bind(SOCKET s, const sockaddr* address, int length) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    ::sockaddr_storage host{};
    socklen_t host_length = 0;
    if (!plat::net::to_host(address, length, &host, &host_length)) return SOCKET_ERROR;
    if (::bind(sock->fd, reinterpret_cast<::sockaddr*>(&host), host_length) != 0) {
        plat::net::set_error(plat::net::wsa_error(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

// Starts listening with the backlog the program asks for (a program that
// serves bursts of clients asks for a larger one: the server's is set in its
// configuration).
int listen(SOCKET s, int backlog) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (sock->phase != Phase::fresh && sock->phase != Phase::listening) {
        plat::net::set_error(sock->phase == Phase::failed ? WSAEINVAL : WSAEISCONN);
        return SOCKET_ERROR;
    }
    int queue = backlog < 1 ? 1 : backlog > plat::net::kMaximumBacklog ? plat::net::kMaximumBacklog : backlog;
    if (::listen(sock->fd, queue) != 0) {
        plat::net::set_error(plat::net::wsa_error(errno));
        return SOCKET_ERROR;
    }
    sock->phase = Phase::listening;
    plat::net::update_interest(*sock);
    return 0;
}

// Takes a waiting connection. The new socket is non-blocking and selects
// nothing; every call re-enables FD_ACCEPT, except one that fails for want
// of descriptors or memory: the connection is still waiting, so FD_ACCEPT
// comes again only once a descriptor has been freed (or a moment later),
// instead of at once and for ever.
SOCKET accept(SOCKET s, sockaddr* address, int* length) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return INVALID_SOCKET;
    if (sock->phase != Phase::listening) {
        plat::net::set_error(WSAEINVAL);
        return INVALID_SOCKET;
    }
    if (!plat::net::output_fits(address, length, sock->family)) return INVALID_SOCKET;
    try {
        plat::net::linger::sweep();
    } catch (...) {
        // No memory to set the sweep's timer: what it did not close waits
        // for the next sweep. The accept goes on, so that FD_ACCEPT is
        // enabled again whatever memory is left.
    }
    ::sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = ::accept4(sock->fd, reinterpret_cast<::sockaddr*>(&peer), &peer_length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    int saved = errno;
    if (fd < 0 && (saved == EMFILE || saved == ENFILE || saved == ENOBUFS || saved == ENOMEM)) {
        plat::net::accept_starved(*sock);
    } else {
        sock->want_read = true;
        plat::net::update_interest(*sock);
    }
    if (fd < 0) {
        plat::net::set_error(plat::net::wsa_error(saved));
        return INVALID_SOCKET;
    }
    SOCKET result = plat::net::admit(fd, Phase::connected, sock->family);
    if (result != INVALID_SOCKET) sock->transport->accepted(*sock, *plat::net::find(result));
    if (result != INVALID_SOCKET && address != nullptr) plat::net::from_host(peer, address, length);
    return result;
}

// Connects (for clients and tests). A connect that cannot finish at once
// fails with WSAEWOULDBLOCK and completes in the background; FD_CONNECT and
// FD_WRITE tell when.
int connect(SOCKET s, const sockaddr* address, int length) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    ::sockaddr_storage host{};
    socklen_t host_length = 0;
    if (!plat::net::to_host(address, length, &host, &host_length)) return SOCKET_ERROR;
    plat::net::refresh_connecting(*sock);
    if (sock->phase == Phase::listening) {
        plat::net::set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (::connect(sock->fd, reinterpret_cast<::sockaddr*>(&host), host_length) == 0) {
        sock->phase = Phase::connected;
        plat::net::update_interest(*sock);
        return 0;
    }
    int e = errno;
    if (e == EINPROGRESS) {
        sock->phase = Phase::connecting;
        plat::net::update_interest(*sock);
        plat::net::set_error(WSAEWOULDBLOCK);
    } else if (e == EISCONN) {
        sock->phase = Phase::connected;
        plat::net::set_error(WSAEISCONN);
    } else {
        plat::net::set_error(plat::net::wsa_error(e));
    }
    return SOCKET_ERROR;
}

namespace {

// Checks the buffer, length and flags of recv and send (flags outside
// `allowed` are not supported); sets the error and gives false when they
// are not valid.
bool io_arguments_valid(const char* buffer, int length, int flags, int allowed) {
    if (length < 0) {
        plat::net::set_error(WSAEINVAL);
        return false;
    }
    if (buffer == nullptr && length > 0) {
        plat::net::set_error(WSAEFAULT);
        return false;
    }
    if ((flags & ~allowed) != 0) {
        plat::net::set_error(WSAEOPNOTSUPP);
        return false;
    }
    return true;
}

}  // namespace

// Reads what the socket holds. Every call re-enables FD_READ (and the
// look-out for the peer's close), so that bytes left behind bring a new
// FD_READ and the end of the peer's data brings FD_CLOSE.
int recv(SOCKET s, char* buffer, int length, int flags) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (!io_arguments_valid(buffer, length, flags, MSG_OOB | MSG_PEEK)) return SOCKET_ERROR;
    plat::net::refresh_connecting(*sock);
    return sock->transport->recv(*sock, buffer, length, flags);
}

// Writes what the socket takes, never raising SIGPIPE. A send that would
// block re-enables FD_WRITE: it comes when the socket takes data again.
int send(SOCKET s, const char* buffer, int length, int flags) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (!io_arguments_valid(buffer, length, flags, MSG_OOB | MSG_DONTROUTE | MSG_PARTIAL)) return SOCKET_ERROR;
    plat::net::refresh_connecting(*sock);
    return sock->transport->send(*sock, buffer, length, flags);
}

// Shuts one or both directions (0 receiving, 1 sending, 2 both).
int shutdown(SOCKET s, int how) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (how < 0 || how > 2) {
        plat::net::set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    plat::net::refresh_connecting(*sock);
    if (how != 0) sock->transport->shutdown_send(*sock);
    if (::shutdown(sock->fd, kHow[how]) != 0) {
        plat::net::set_error(plat::net::wsa_error(errno));
        return SOCKET_ERROR;
    }
    if (how != 0) sock->send_shut = true;
    return 0;
}

// Closes a socket: no message about it is posted any more, the number is
// no socket of the program from now on, and the descriptor lingers until
// what was sent has reached the peer (linger.cpp). Never blocks.
int closesocket(SOCKET s) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    plat::net::refresh_connecting(*sock);
    const std::uint32_t watched_events = plat::net::release_watch(*sock);
    const int fd = sock->fd;
    const bool connected = sock->phase == Phase::connected && !sock->dead;
    const bool posted = sock->posted_any;
    const bool input_may_wait = sock->input_may_wait;
    std::string tail;
    try {
        tail = sock->transport->close(*sock);
    } catch (...) {
        // No memory for the TLS close: the connection ends without it.
    }
    plat::net::table().erase(fd);  // sock is gone from here on
    try {
        plat::net::linger::hand_over(fd, connected, posted, std::move(tail), watched_events, input_may_wait);
    } catch (...) {
        // No memory to linger: the descriptor is closed at once instead.
        plat::loop::forget(fd);
        ::close(fd);
        plat::net::descriptors_freed();
    }
    return 0;
}

namespace {

// The address of one end of a socket, the local one or the peer's, in the
// caller's record: WSAEFAULT where the record does not fit the family.
int end_address(SOCKET s, sockaddr* address, int* length, bool peer) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (address == nullptr || !plat::net::output_fits(address, length, sock->family)) {
        plat::net::set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (peer) plat::net::refresh_connecting(*sock);
    ::sockaddr_storage host{};
    socklen_t host_length = sizeof host;
    auto* host_address = reinterpret_cast<::sockaddr*>(&host);
    int got = peer ? ::getpeername(sock->fd, host_address, &host_length)
                   : ::getsockname(sock->fd, host_address, &host_length);
    if (got != 0) {
        plat::net::set_error(plat::net::wsa_error(errno));
        return SOCKET_ERROR;
    }
    plat::net::from_host(host, address, length);
    return 0;
}

}  // namespace

// The local address of a socket.
int getsockname(SOCKET s, sockaddr* address, int* length) { return end_address(s, address, length, false); }

// The peer's address of a connected socket.
int getpeername(SOCKET s, sockaddr* address, int* length) { return end_address(s, address, length, true); }

// The host's name; WSAEFAULT when it does not fit the buffer with its NUL.
int gethostname(char* name, int length) {
    if (!plat::net::check_started()) return SOCKET_ERROR;
    if (name == nullptr || length <= 0) {
        plat::net::set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        plat::net::set_error(WSASYSNOTREADY);
        return SOCKET_ERROR;
    }
    std::size_t n = std::strlen(host);
    if (n + 1 > static_cast<std::size_t>(length)) {
        plat::net::set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::memcpy(name, host, n + 1);
    return 0;
}

// Sets IPV6_V6ONLY of an IPv6 socket.
int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (level != kOldIpv6Level) {
        plat::net::set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (name != kOldV6Only || sock->family != AF_INET6) {
        plat::net::set_error(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    if (value == nullptr || length < static_cast<int>(sizeof(int))) {
        plat::net::set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int on;
    std::memcpy(&on, value, sizeof on);
    on = on != 0 ? 1 : 0;
    if (::setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        plat::net::set_error(plat::net::wsa_error(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

// Reads IPV6_V6ONLY of an IPv6 socket.
int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    Socket* sock = plat::net::lookup(s);
    if (sock == nullptr) return SOCKET_ERROR;
    if (level != kOldIpv6Level) {
        plat::net::set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (name != kOldV6Only || sock->family != AF_INET6) {
        plat::net::set_error(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(int))) {
        plat::net::set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int on = 0;
    socklen_t n = sizeof on;
    if (::getsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &n) != 0) {
        plat::net::set_error(plat::net::wsa_error(errno));
        return SOCKET_ERROR;
    }
    std::memcpy(value, &on, sizeof on);
    *length = static_cast<int>(sizeof on);
    return 0;
}

const char* inet_ntop(int family, const void* address, char* text, std::size_t size) {
    if (family != AF_INET && family != kOldInet6) {
        plat::net::set_error(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (address == nullptr || text == nullptr) {
        plat::net::set_error(WSAEFAULT);
        return nullptr;
    }
    const int host_family = family == kOldInet6 ? AF_INET6 : AF_INET;
    if (::inet_ntop(host_family, address, text, static_cast<socklen_t>(size)) == nullptr) {
        plat::net::set_error(WSAEFAULT);  // the only failure left: no room
        return nullptr;
    }
    return text;
}

int inet_pton(int family, const char* text, void* address) {
    if (family != AF_INET && family != kOldInet6) {
        plat::net::set_error(WSAEAFNOSUPPORT);
        return -1;
    }
    if (text == nullptr || address == nullptr) {
        plat::net::set_error(WSAEFAULT);
        return -1;
    }
    return ::inet_pton(family == kOldInet6 ? AF_INET6 : AF_INET, text, address) == 1 ? 1 : 0;
}

// Takes over the listening sockets of socket activation ($LISTEN_PID is
// this process, $LISTEN_FDS descriptors from 3 on).
int GetInheritedSockets(SOCKET* sockets, int count) {
    if (!plat::net::check_started()) return SOCKET_ERROR;
    long pid = 0, fds = 0;
    bool ours = plat::net::environment_number("LISTEN_PID", &pid) && pid == static_cast<long>(::getpid()) &&
                plat::net::environment_number("LISTEN_FDS", &fds);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours) return 0;
    constexpr int kFirst = 3;  // after standard input, output and error
    int taken = 0;
    for (long i = 0; i < fds && i < 0x10000; ++i) {
        const int fd = kFirst + static_cast<int>(i);
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        int family = 0;
        if (taken >= count || sockets == nullptr || !plat::net::is_listening_tcp(fd, &family)) continue;
        if (plat::net::find(static_cast<SOCKET>(fd)) != nullptr) continue;  // already ours
        int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) continue;
        SOCKET s = plat::net::admit(fd, Phase::listening, family);
        if (s == INVALID_SOCKET) continue;
        plat::net::update_interest(*plat::net::find(s));
        sockets[taken++] = s;
    }
    return taken;
}

// Takes over a stream socket the program made itself.
SOCKET AdoptSocket(int fd) {
    if (!plat::net::check_started()) return INVALID_SOCKET;
    int type = 0;
    socklen_t n = sizeof type;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) {
        plat::net::set_error(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    if (fd >= plat::net::kFirstRefusedDescriptor) {
        plat::net::set_error(WSAEMFILE);
        return INVALID_SOCKET;
    }
    if (plat::net::find(static_cast<SOCKET>(fd)) != nullptr) return static_cast<SOCKET>(fd);
    int accepting = 0;
    n = sizeof accepting;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &n);
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    ::getsockname(fd, reinterpret_cast<::sockaddr*>(&local), &local_length);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status | O_NONBLOCK);
    SOCKET s = plat::net::enter(fd, accepting != 0 ? Phase::listening : Phase::connected, local.ss_family);
    if (s != INVALID_SOCKET && accepting != 0) plat::net::update_interest(*plat::net::find(s));
    return s;
}

// The user at the other end of a UNIX-domain connection.
long SocketPeerUser(SOCKET s) {
    plat::net::Socket* sock = plat::net::lookup(s);
    if (sock == nullptr || sock->family != AF_UNIX) return -1;
    ucred credentials{};
    socklen_t n = sizeof credentials;
    if (::getsockopt(sock->fd, SOL_SOCKET, SO_PEERCRED, &credentials, &n) != 0) return -1;
    return static_cast<long>(credentials.uid);
}

// Dotted text of an address, in a buffer of the layer that the next call
// overwrites.
char* inet_ntoa(in_addr address) {
    static char text[16];
    unsigned char b[4];
    std::memcpy(b, &address.s_addr, 4);  // network order: first byte first
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

namespace {

// Reads one number of an address text: decimal, octal with a leading 0,
// or hexadecimal with 0x; false when no digit follows or it overflows.
bool address_part(const char*& p, unsigned long& value) {
    unsigned base = 10;
    if (*p == '0') {
        base = 8;
        if (p[1] == 'x' || p[1] == 'X') {
            base = 16;
            p += 2;
            if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
        }
    }
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    value = 0;
    for (;; ++p) {
        int c = static_cast<unsigned char>(*p);
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else break;
        if (digit >= base) return false;
        value = value * base + digit;
        if (value > 0xFFFFFFFFul) return false;
    }
    return true;
}

}  // namespace

// Parses the dotted forms a.b.c.d, a.b.c, a.b and a (each part decimal,
// octal or hexadecimal, the last filling the remaining bytes); anything
// else gives INADDR_NONE, 0xFFFFFFFF. The result is in network order.
DWORD inet_addr(const char* text) {
    constexpr DWORD kNone = 0xFFFFFFFFu;
    if (text == nullptr) return kNone;
    const char* p = text;
    unsigned long parts[4];
    int count = 0;
    for (;;) {
        if (count == 4 || !address_part(p, parts[count])) return kNone;
        ++count;
        if (*p == '.') {
            ++p;
            continue;
        }
        if (*p != '\0') return kNone;
        break;
    }
    unsigned long host = 0;
    switch (count) {
    case 1: host = parts[0]; break;
    case 2:
        if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return kNone;
        host = parts[0] << 24 | parts[1];
        break;
    case 3:
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return kNone;
        host = parts[0] << 24 | parts[1] << 16 | parts[2];
        break;
    default:
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFF || parts[3] > 0xFF) return kNone;
        host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
        break;
    }
    const unsigned char bytes[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                                    static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    DWORD result = 0;
    std::memcpy(&result, bytes, 4);  // network order: first part first
    return result;
}

}  // namespace win

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// Makes the next receives fail with a host errno, their bytes left waiting.
void fail_recv(int count, int host_errno) { plat::net::inject_recv_failures(count, host_errno); }
void refuse_ipv6(bool on) { plat::net::ipv6_refused = on; }

void fail_watch_change(int count, int skip) { plat::net::inject_watch_failures(count, skip); }

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
