// Internals of the sockets service, shared by its units: the socket table
// (winsock.cpp), the message notification (socket_events.cpp), the
// transports that carry a socket's bytes (transport.h: plain.cpp, tls.cpp)
// and the graceful close in the background (linger.cpp).
//
// A SOCKET is the host descriptor itself. Every socket the program holds has
// one record in the table; closesocket takes it out at once and hands the
// descriptor to the lingering set, which closes it for real later, so the
// number is not reused by the host while the program might still see
// messages about the old socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/transport.h"
#include "win/types.h"
#include "win/winsock.h"

namespace plat::net {

// Where a socket stands in its life.
enum class Phase {
    fresh,       // made, not connected, not listening
    connecting,  // a non-blocking connect is under way
    connected,   // accepted, or its connect completed
    listening,
    failed,      // its connect failed
};

struct Socket {
    int fd = -1;
    std::uint64_t serial = 0;  // tells a socket from a later one on the same descriptor
    Phase phase = Phase::fresh;
    int family = 0;            // the host's address family (AF_INET or AF_INET6)
    bool send_shut = false;    // shutdown of the sending side was asked for

    // The selection of WSAAsyncSelect: where messages go and which events.
    win::HWND hwnd = 0;
    win::UINT msg = 0;
    long mask = 0;

    // Re-enabling state: an event is posted only while its flag is set, and
    // posting clears it until the matching call sets it again.
    bool want_read = false;         // FD_READ and FD_ACCEPT: recv, accept
    bool want_write = false;        // FD_WRITE: a send that would block
    bool want_oob = false;          // FD_OOB: recv with MSG_OOB
    bool want_close_check = false;  // look for the end of the peer's data: recv
    bool close_posted = false;      // FD_CLOSE comes once in a socket's life
    bool connect_posted = false;    // FD_CONNECT likewise
    bool eof_read_posted = false;   // without FD_CLOSE, the end shows as one FD_READ
    bool hup = false;               // both directions are shut: nothing more to write
    bool dead = false;              // the connection failed: no more events
    bool posted_any = false;        // a message about this socket was ever posted
    // Input may wait unread: set from the start and by every wait that
    // reports input (or the peer's end, or an error); cleared by a receive
    // that emptied the socket (fewer bytes than asked for, or none waiting).
    bool input_may_wait = true;

    // What the event loop watches for this descriptor now, and whether a
    // change of what it wants waits to be applied before the next wait.
    std::uint32_t interest = 0;
    bool watched = false;
    bool dirty = false;

    // What carries the socket's bytes (transport.h), and its state of
    // this socket: plain unless a TLS listener's, or one of its
    // connections until that turns out plain.
    const Transport* transport = &kPlain;
    std::unique_ptr<TransportState> transport_state;
};

// The socket table, by descriptor.
std::unordered_map<int, std::unique_ptr<Socket>>& table();
// The record of a socket; null when the program holds no such socket.
Socket* find(win::SOCKET s);

// Translates a host errno into the old stack's error number.
int wsa_error(int host_errno);
// Sets the error that WSAGetLastError reports.
void set_error(int wsa);
// Whether WSAStartup has been called; sets WSANOTINITIALISED when not.
bool check_started();
// The record of a socket for a call of the program: null, with
// WSANOTINITIALISED or WSAENOTSOCK set, when there is none to use.
Socket* lookup(win::SOCKET s);
// The test hook of recv: whether this receive is to fail, and with which
// host errno; inject_recv_failures sets it up.
bool injected_recv_failure(int* host_errno);
void inject_recv_failures(int count, int host_errno);
// The test hook of WSAAsyncSelect: whether this selection's watch change is
// to fail as the host's epoll_ctl would (ENOMEM, ENOSPC);
// inject_watch_failures sets it up.
bool injected_watch_failure();
void inject_watch_failures(int count, int skip);
// The test hook of the changes applied before a wait: the next `count`
// that need the host fail as its epoll_ctl would.
void inject_apply_failures(int count);

// A buffer of the layer for file bytes on their way to a socket, where they
// cannot go straight from the descriptor (TLS, a file the host cannot send
// from): kFilePieceSize bytes, reused by every call (send_file.cpp).
constexpr int kFilePieceSize = 65536;
char* file_piece();
// Reads up to `want` bytes (at most kFilePieceSize) of the file at `offset`
// into the file piece, again when a signal broke the read off; the count,
// 0 at the end of the file, -1 with errno on a failure.
long read_piece(int fd, int want, long long offset);

// Notification (socket_events.cpp).
// Posts one event message for the socket to its selection's window;
// false when it could not be posted.
bool post_event(Socket& sock, long event, int error);
// What one look at a connection's reading side found: the host's bytes on
// a plain connection, the application data on a TLS one.
enum class Reading { data, end, nothing, broken };
// Turns what a look at a connected socket's reading side found into event
// messages, by the one rule of plain and TLS connections: data brings
// FD_READ (once until recv re-enables it) and leaves the end for a later
// look; the end brings FD_CLOSE once, or without FD_CLOSE selected one last
// FD_READ (recv then returns 0); an error ends the connection (post_broken).
void post_reading(Socket& sock, Reading seen, int error);
// Ends a broken connection: FD_CLOSE with the error once, or without
// FD_CLOSE selected one last FD_READ, whose recv reports the error.
void post_broken(Socket& sock, int error);
// Reads and clears the socket's pending error, as an old error number.
int take_socket_error(int fd);
// Notes that what the event loop is to watch for a socket may have
// changed; the change is made before the next wait (a failure then ends the
// connection as a broken one, with WSAENOBUFS).
void update_interest(Socket& sock);
// Ends a socket's selection; it leaves the event loop's set before the
// next wait that may block.
void stop_events(Socket& sock);
// Ends the selection of a socket that is being closed and gives up its
// watch as it stands: the events the event loop's set holds for the
// descriptor (0 when none), whose entry the lingering close then takes
// over (or forgets when it closes the descriptor).
std::uint32_t release_watch(Socket& sock);
// Notices the end of a non-blocking connect that nobody watched, so that
// the phase is right before a call uses it.
void refresh_connecting(Socket& sock);
// Drops the selections that deliver to a window that goes away.
void on_window_gone(win::HWND hwnd);
// A listener whose accept failed for want of descriptors (or memory):
// its FD_ACCEPT stays off, since the waiting connection would bring it
// back at once and the program would spin on accepts that fail. It is
// re-enabled by descriptors_freed, or by a retry 100 ms later on a loop
// timer (for descriptors that files, not sockets, gave back).
void accept_starved(Socket& listener);
// The layer closed a descriptor: listeners starved of descriptors may
// accept again.
void descriptors_freed();

// Closing (linger.cpp).
namespace linger {

// Takes over the descriptor of a socket the program closed. A connected
// socket's sending side is shut and what the peer still sends is read and
// discarded until the peer closes or the time is up; the descriptor is
// closed for real only when, in addition, no message about it can still
// wait in the queue (`posted` says whether any was ever posted).
// `tail` holds bytes the program already handed over that the host has
// not taken yet (a TLS connection's last records): they go out first.
// The event loop's entry for the descriptor, if the socket had one (for
// `watched_events`, 0 when none), is reused: no descriptor leaves the set
// before it is closed, unless it stays open only because a message about it
// still waits in the queue.
void hand_over(int fd, bool connected, bool posted, std::string tail = {}, std::uint32_t watched_events = 0,
               bool input_may_wait = true);
// Closes every lingering descriptor at once (the last WSACleanup).
void close_all();
// Closes the descriptors whose time has come; returns how many linger.
std::size_t sweep();
// Drains what can be read from a descriptor and closes it, so that the
// close sends no reset for unread bytes where that can be helped; the event
// loop forgets it first.
void flush_close(int fd);

}  // namespace linger

}  // namespace plat::net
