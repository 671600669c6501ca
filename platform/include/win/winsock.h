// WINSOCK 1.1: sockets with asynchronous notification by window messages.
//
// Sockets are the host's, always non-blocking. WSAAsyncSelect delivers one
// message per event until the matching call re-enables it: recv for
// FD_READ, accept for FD_ACCEPT, a send that would block for FD_WRITE;
// FD_CLOSE comes once. A new selection cancels the old one; FD_WRITE is
// posted at selection when the socket can be written. closesocket closes
// gracefully: what was sent reaches the peer, also when the peer's own
// bytes were never read; the layer lingers in the background for a bounded
// time and never blocks the caller. Writes never raise SIGPIPE. A socket
// whose descriptor does not fit 16 bits is refused.
//
// Beyond 1.1, as later stacks have them: IPv6 sockets (AF_INET6 with the
// 28-byte sockaddr_in6; IPV6_V6ONLY is on until setsockopt turns it off,
// and then an IPv4 peer shows as a v4-mapped address ::ffff:a.b.c.d),
// setsockopt/getsockopt for IPV6_V6ONLY, and inet_ntop/inet_pton. And two
// calls of this layer's own: GetInheritedSockets, which takes over the
// listening sockets a service manager handed the program, and SendFile,
// which sends a file's bytes from its descriptor without copying them
// through the program; AdoptSocket and SocketPeerUser for a UNIX-domain
// socket the program made itself.
#pragma once

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

using SOCKET = unsigned int;
constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~0u);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int AF_INET6 = 23;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_IPV6 = 41;
constexpr DWORD INADDR_ANY = 0;

// The option of level IPPROTO_IPV6: 1 (the default) when an IPv6 socket
// takes IPv6 alone, 0 when it takes IPv4 peers too.
constexpr int IPV6_V6ONLY = 27;

// Buffer sizes for the text of an address, its NUL included.
constexpr int INET_ADDRSTRLEN = 22;
constexpr int INET6_ADDRSTRLEN = 65;

// The flags of recv and send are the old numbers 1 (out-of-band data),
// 2 (peek, recv only) and 4 (do not route, send only). They are not named
// here: the host's socket header uses the same names for its own.

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

// Error numbers of the old stack.
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

struct in_addr {
    DWORD s_addr;  // network order
};

struct sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    unsigned short sin_port;  // network order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct in6_addr {
    unsigned char s6_addr[16];  // network order
};

struct sockaddr_in6 {
    short sin6_family;
    unsigned short sin6_port;  // network order
    DWORD sin6_flowinfo;
    in6_addr sin6_addr;
    DWORD sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

// Room for the address of either family.
struct alignas(8) sockaddr_storage {
    short ss_family;
    char ss_data[126];
};

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();  // the last one releases every socket
int WSAGetLastError();
void WSASetLastError(int error);
int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events);

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int connect(SOCKET s, const sockaddr* address, int length);
// Flag of recv: the bytes are looked at and stay in the socket, to be
// received again (the value of the old stack and of the host).
constexpr int MSG_PEEK = 0x2;
int recv(SOCKET s, char* buffer, int length, int flags);
// Flags of send besides the host's MSG_OOB and MSG_DONTROUTE:
// MSG_PARTIAL says that more of the stream follows at once, so the layer
// may hold a short piece back to go out with the next send (one segment
// instead of two); the next send without it, a shutdown or the close sends
// everything held. It changes no byte and no result of the call.
constexpr int MSG_PARTIAL = 0x8000;
int send(SOCKET s, const char* buffer, int length, int flags);
// Sends up to count bytes of an open file from *offset on, as send sends
// them: what the socket takes now, the same errors, a call that would block
// fails with WSAEWOULDBLOCK and re-enables FD_WRITE, never SIGPIPE; on a
// TLS connection the bytes go through TLS like those of send. *offset
// advances by the bytes sent (the descriptor's own position stays). Returns
// the bytes sent; 0 when count is 0 or the file holds no byte at *offset
// (its end); SOCKET_ERROR with WSAEBADF when the file cannot be read there
// (a bad descriptor, a read error), WSAEFAULT for a null offset, WSAEINVAL
// for a negative count or offset.
int SendFile(SOCKET s, int fd, long long* offset, int count);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int getsockname(SOCKET s, sockaddr* address, int* length);
int getpeername(SOCKET s, sockaddr* address, int* length);
int gethostname(char* name, int length);
char* inet_ntoa(in_addr address);  // a buffer of the layer, overwritten by the next call
DWORD inet_addr(const char* text);

// IPV6_V6ONLY of level IPPROTO_IPV6 (a 4-byte value, 0 or not) on an IPv6
// socket before it is bound; other levels give WSAEINVAL, other options
// WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);

// The standard text of an address of the family (an in_addr or in6_addr):
// 127.0.0.1, ::1, 2001:db8::5; null (WSAEAFNOSUPPORT, or WSAEFAULT when the
// buffer is too small) on failure.
const char* inet_ntop(int family, const void* address, char* text, std::size_t size);
// Reads such a text: 1, 0 when it is no address of the family, -1
// (WSAEAFNOSUPPORT) for another family.
int inet_pton(int family, const char* text, void* address);

// The listening stream sockets that the service manager passed to this
// process (LISTEN_PID names it, LISTEN_FDS counts the descriptors from 3
// on), taken over as sockets of the program: at most count of them go into
// sockets, in the order given; the number is returned (0 when there are
// none). The descriptors that are not listening TCP sockets are left alone
// (closed on exec). The variables are removed, so a second call and the
// programs the process starts see none.
int GetInheritedSockets(SOCKET* sockets, int count);

// Takes over a host stream socket that the program made with the host's
// own calls (a UNIX-domain socket, which socket() here does not make),
// listening or connected, as a socket of the program: it becomes
// non-blocking and closed on exec, and is selected, read, written,
// accepted on and closed like any other (accept gives no address for it:
// pass null). INVALID_SOCKET (the descriptor stays the caller's) when it is
// no stream socket (WSAENOTSOCK), does not fit 16 bits (WSAEMFILE) or no
// memory is left (WSAENOBUFS).
SOCKET AdoptSocket(int fd);

// The user id of the process at the other end of a connected UNIX-domain
// socket, as the host recorded it when the connection was made; -1 when
// the socket has no such peer.
long SocketPeerUser(SOCKET s);

constexpr WORD htons(WORD v) { return static_cast<WORD>((v >> 8) | (v << 8)); }
constexpr WORD ntohs(WORD v) { return htons(v); }
constexpr DWORD htonl(DWORD v) {
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}
constexpr DWORD ntohl(DWORD v) { return htonl(v); }

}  // namespace win
#pragma GCC visibility pop
