// The listener: the hidden network window that receives every socket event
// and the listening socket on the configured port.
#include <climits>
#include <cstring>

#include "app/app.h"
#include "app/helpers.h"
#include "app/monitor.h"
#include "net/client.h"
#include "net/net.h"
#include "net/secure.h"
#include "win/kernel.h"
#include "syslog.h"
#include "win/user.h"
#include "win/winsock.h"

using namespace win;

SOCKET listen_sock = INVALID_SOCKET;
std::uint16_t server_port = 0;
char host_name[200];
int init_server_error = 0;
bool host_key_written = false;

namespace {

// Child identifier of the network window.
constexpr HMENU kNetWindowId = 70;

// Backlog when the configuration names none.
constexpr int kDefaultBacklog = 3;

// Notes the error of a failed network step, reports it and gives up the
// listening socket when there is one.
int network_step_failed(bool close_listener) {
    init_server_error = WSAGetLastError();
    report_net_error();
    if (close_listener) closesocket(listen_sock);
    return 1;
}

}  // namespace

// Reads a port number; keeps the low 16 bits of the value.
std::uint16_t port_from_text(const char* text) {
    const char* p = skip_blanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Unsigned arithmetic wraps, so its low 16 bits are those of the value.
    unsigned long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (negative) value = 0UL - value;
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

// Reads the listen backlog: a positive number, else the default.
int backlog_from_text(const char* text) {
    long value = scan_decimal(text);
    if (value <= 0) return kDefaultBacklog;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Makes the network window and the listening socket: 0 when the server
// listens, 1 on any failure.
int init_server(HWND main) {
    init_server_error = 0;

    WNDCLASS wc{};
    wc.style = 0;
    wc.lpfnWndProc = net_window_proc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = app_instance;
    wc.hIcon = 0;
    wc.hCursor = 0;
    wc.hbrBackground = 0;
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = "gopher-win";
    if (!RegisterClass(&wc)) return 1;

    HWND net_window = CreateWindow("gopher-win", "", WS_CHILD, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, main, kNetWindowId, app_instance,
                                   nullptr);
    if (net_window == 0) return 1;

    listen_sock = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_sock == INVALID_SOCKET) return network_step_failed(false);

    host_name[0] = '\0';
    gethostname(host_name, sizeof host_name);
    host_name[sizeof host_name - 1] = '\0';
    host_key_written = WritePrivateProfileString("config", "host", host_name, ini_path) != 0;

    char value[200];
    port_setting(value, sizeof value);
    server_port = port_from_text(value);
    GetPrivateProfileString("config", "backlog", "3", value, sizeof value, ini_path);
    int backlog = backlog_from_text(value);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = INADDR_ANY;
    if (bind(listen_sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        return network_step_failed(true);
    }
    if (listen(listen_sock, backlog) == SOCKET_ERROR) return network_step_failed(true);
    if (WSAAsyncSelect(listen_sock, net_window, WM_NET_EVENT, FD_ACCEPT | FD_CLOSE) ==
        SOCKET_ERROR) {
        return network_step_failed(true);
    }

    if (start_tls() != 0) {
        init_server_error = kTlsUnavailable;
        closesocket(listen_sock);
        return 1;
    }

    // Without this record no accept event would find its socket and no
    // client would ever be served, so a server that cannot make it does
    // not claim to be listening.
    if (add_client(net_window, listen_sock, 0) == nullptr) {
        init_server_error = kNoListenerRecord;
        closesocket(listen_sock);
        return 1;
    }
    return 0;
}

// The network window's procedure: socket events go to the dispatcher.
LRESULT net_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Nothing a handler throws leaves the window procedure: the event is
    // dropped with one log record (made without memory), and the loop goes
    // on. The handlers themselves end the connection whose event failed.
    try {
        if (message == WM_NET_EVENT) return net_proc(window, message, wparam, lparam);
        if (message == WM_TIMER && wparam == kRequestTimer) return check_request_deadlines(window);
        return DefWindowProc(window, message, wparam, lparam);
    } catch (...) {
        SYSLOG("- vardeln.exe: message %u (event %u) of socket %d dropped: no memory left\r\n",
               static_cast<unsigned>(message), static_cast<unsigned>(LOWORD(lparam)),
               static_cast<int>(wparam));
        return 0;
    }
}
