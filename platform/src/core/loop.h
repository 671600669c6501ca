// The layer's event wait: one epoll set that holds every descriptor the layer
// watches (sockets, display input, the child-exit signal), woken together
// with the timers inside GetMessage and PeekMessage.
//
// Services register a descriptor with a callback; the callback runs on the
// program's thread from inside the wait, and typically posts a message
// (socket events) or feeds the display. Callbacks must not pump messages.
#pragma once

#include <cstdint>
#include <functional>

namespace plat::loop {

using FdCallback = std::function<void(std::uint32_t epoll_events)>;

// Starts watching fd for the epoll events given (EPOLLIN, EPOLLOUT, ...,
// level-triggered unless EPOLLET is in the mask). Returns false when the
// descriptor cannot be watched (a regular file, say).
bool watch(int fd, std::uint32_t events, FdCallback callback);
// Changes the events watched for fd.
bool modify(int fd, std::uint32_t events);
// Stops watching fd. Safe to call from inside fd's own callback.
void unwatch(int fd);

// Waits at most timeout_ms (0 polls, -1 waits without limit) for watched
// descriptors and runs their callbacks. Returns the number of callbacks run.
// EINTR counts as a wake-up with nothing to do.
int wait(int timeout_ms);

// Wakes a wait from a signal handler or another thread.
void wake();

// Sets a function that runs at the start of every wait that may block
// (a time-out other than 0), before the epoll set is asked: a service that
// leaves descriptors in the set for a while after it lost interest takes
// them out there, so that they cannot wake the wait. One such function at
// most; null removes it.
void set_before_wait(void (*fn)());

}  // namespace plat::loop
