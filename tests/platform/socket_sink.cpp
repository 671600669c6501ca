// The recording window of the sockets tests (see socket_sink.h).
#include "socket_sink.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sink {

namespace {

// A window records the socket messages sent to it, and the tests count them afterwards. open()
// sets which messages to watch and empties the record, pump() dispatches what is queued, and
// record_proc turns each watched message into an Event, with the socket from wparam and the event
// and error from the two halves of lparam. The watch list and the record are shared by the whole
// program, so a second open() discards what an earlier window recorded.
std::vector<UINT>& watched() {
    static std::vector<UINT> w;
    return w;
}

LRESULT record_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (std::find(watched().begin(), watched().end(), msg) != watched().end()) {
        events().push_back({msg, static_cast<SOCKET>(wparam), LOWORD(lparam), HIWORD(lparam)});
        return 0;
    }
    return DefWindowProc(hwnd, msg, wparam, lparam);
}

}  // namespace

std::vector<Event>& events() {
    static std::vector<Event> e;
    return e;
}

HWND open(std::initializer_list<UINT> messages) {
    // The class has an instance of its own, so that no lock across copies
    // of the program is taken.
    static bool registered = false;
    // A failed registration leaves the flag false, so the next open() tries again.
    if (!registered) {
        WNDCLASS wc{};
        wc.lpfnWndProc = record_proc;
        wc.hInstance = 0x5E7;
        wc.lpszClassName = kClass;
        registered = RegisterClass(&wc) != 0;
    }
    // Both lists are set before CreateWindow, because messages can reach record_proc during
    // creation.
    watched().assign(messages);
    events().clear();
    return CreateWindow(kClass, "sink", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
}

void pump(int rounds) {
    MSG m{};
    for (int i = 0; i < rounds; ++i) {
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
}

int count(SOCKET s, WORD event) {
    return static_cast<int>(std::count_if(events().begin(), events().end(),
                                          [&](const Event& e) { return e.sock == s && e.event == event; }));
}

int count(SOCKET s, WORD event, UINT msg) {
    return static_cast<int>(std::count_if(events().begin(), events().end(), [&](const Event& e) {
        return e.sock == s && e.event == event && e.msg == msg;
    }));
}

int count_all(SOCKET s) {
    return static_cast<int>(
        std::count_if(events().begin(), events().end(), [&](const Event& e) { return e.sock == s; }));
}

WORD last_error(SOCKET s, WORD event) {
    WORD error = 0;
    // The latest match wins; 0 means either no error or no such event.
    for (const Event& e : events())
        if (e.sock == s && e.event == event) error = e.error;
    return error;
}

SOCKET loopback_listener(WORD* port, int backlog) {
    *port = 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    if (s == INVALID_SOCKET) return s;
    // The port stays 0, so the host picks a free one and getsockname reads it back. If a step
    // fails, *port remains 0, which callers can test.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    int length = sizeof a;
    const bool made = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, backlog) == 0 &&
                      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    EXPECT_TRUE(made) << "loopback listener: error " << WSAGetLastError();
    if (made) *port = ntohs(a.sin_port);
    return s;
}

}  // namespace sink
