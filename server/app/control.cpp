// The control socket and the metrics endpoint: a hidden window gets their
// socket events; each connection brings one request (a command line, or an
// HTTP request), gets one answer and is closed.
#include "app/control.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "base/base.h"
#include "base/config.h"
#include "app/control_host.h"
#include "base/counters.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/notice.h"
#include "app/options.h"
#include "base/address.h"
#include "gopher/program.h"
#include "net/secure.h"
#include "syslog.h"
#include "win/kernel.h"
#include "win/user.h"
#include "win/winsock.h"

using namespace win;

namespace {

// The hidden window's socket message and its sweep timer.
constexpr UINT WM_CONTROL_EVENT = WM_USER + 50;
constexpr UINT kSweepTimer = 1;
constexpr UINT kSweepMs = 5000;
constexpr HMENU kControlWindowId = 72;

// A connection that has not brought its request within this time is closed.
constexpr DWORD kRequestLimitMs = 10000;

// At most this many connections at once; one more is closed at once.
constexpr int kSlots = 16;

// The most bytes a request may have (a command line; an HTTP request's
// line and headers).
constexpr std::size_t kRequestMax = 4096;

enum class side { control, metrics };

struct connection {
    bool used;
    side kind;
    SOCKET sock;
    DWORD started;
    long user;           // the control peer's user id
    bool answered;       // the answer is made; what is left of it goes out
    std::string in;
    std::string out;
    std::size_t sent;
};

connection slots[kSlots];
HWND control_window = 0;
SOCKET control_listener = INVALID_SOCKET;
SOCKET metrics_listener = INVALID_SOCKET;
char control_path[kSocketPathMax + 1];
unsigned long long control_id = 0;

// Reports a part that cannot be opened: a monitor line and a log record.
void report_unavailable(const char* what, const char* why) {
    report_finding("%s: %s; the server runs without it", what, why);
}

// The name of a user id, or the number.
void user_name(long uid, char* out, std::size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (uid >= 0 && getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr) {
        std::snprintf(out, size, "%s", found->pw_name);
    } else {
        std::snprintf(out, size, "%ld", uid);
    }
}

connection* slot_of(SOCKET s) {
    for (connection& c : slots) {
        if (c.used && c.sock == s) return &c;
    }
    return nullptr;
}

void drop(connection* c) {
    closesocket(c->sock);
    c->used = false;
    c->in.clear();
    c->in.shrink_to_fit();
    c->out.clear();
    c->out.shrink_to_fit();
}

// Sends what is left of the answer; the connection is closed once it is
// out (the close still delivers it) or the peer is gone.
void send_rest(connection* c) {
    while (c->sent < c->out.size()) {
        int n = send(c->sock, c->out.data() + c->sent, static_cast<int>(c->out.size() - c->sent), 0);
        if (n > 0) {
            c->sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;  // FD_WRITE comes
        break;
    }
    drop(c);
}

void answer(connection* c, std::string text) {
    c->answered = true;
    c->out = std::move(text);
    c->sent = 0;
    WSAAsyncSelect(c->sock, control_window, WM_CONTROL_EVENT, FD_WRITE | FD_CLOSE);
    send_rest(c);
}

// Whether a line holds a byte that no typed line can hold.
bool has_control_byte(const std::string& line) {
    for (unsigned char ch : line) {
        if (ch < 0x20 && ch != '\t') return true;
        if (ch == 0x7F) return true;
    }
    return false;
}

// A command line of the control socket has come.
void take_command(connection* c, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    char name[64];
    user_name(c->user, name, sizeof name);
    if (line.size() >= 200 || has_control_byte(line)) {
        SYSLOG("vardeln.exe: control: a command of user %s refused: too long or holding control "
               "characters\r\n",
               name);
        answer(c, "vardeln error: the command is longer than 199 characters or holds control "
                  "characters\n");
        return;
    }
    SYSLOG("vardeln.exe: control: user %s: %s\r\n", name, line.c_str());
    char note[300];
    std::snprintf(note, sizeof note, "control socket, user %s: %s", name, line.c_str());
    monitor_print(nullptr, LEVEL_SYSTEM, note);
    std::string reply;
    control_answer(line.c_str(), &reply);
    answer(c, std::move(reply));
}

// An HTTP request to the metrics endpoint has come (its line and headers).
void take_http_request(connection* c) {
    std::size_t end = c->in.find_first_of("\r\n");
    std::string line = c->in.substr(0, end);
    bool metrics = line.rfind("GET /metrics ", 0) == 0 || line == "GET /metrics" ||
                   line.rfind("GET /metrics?", 0) == 0;
    std::string body;
    std::string head;
    if (metrics) {
        format_metrics(&body, programs_running());
        head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
    } else {
        body = "not found: the counters are at /metrics\n";
        head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    answer(c, head + body);
}

// Takes in what a connection sent; answers once its request is whole.
void on_read(connection* c) {
    char piece[1024];
    for (;;) {
        int n = recv(c->sock, piece, sizeof piece, 0);
        if (n == 0) {
            // The peer closed without a whole request: a command line
            // without its line end still counts.
            if (c->kind == side::control && !c->in.empty() && !c->answered) {
                take_command(c, c->in);
            } else {
                drop(c);
            }
            return;
        }
        if (n < 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) drop(c);
            return;
        }
        if (c->answered) continue;  // what comes after the request is not read
        c->in.append(piece, static_cast<std::size_t>(n));
        if (c->kind == side::control) {
            std::size_t end = c->in.find('\n');
            if (end != std::string::npos) return take_command(c, c->in.substr(0, end));
        } else if (c->in.find("\r\n\r\n") != std::string::npos || c->in.find("\n\n") != std::string::npos) {
            return take_http_request(c);
        }
        if (c->in.size() > kRequestMax) {
            if (c->kind == side::control) return take_command(c, c->in);
            return take_http_request(c);
        }
    }
}

void on_accept(SOCKET listener) {
    side kind = listener == control_listener ? side::control : side::metrics;
    SOCKET s = accept(listener, nullptr, nullptr);  // neither side's answer depends on the peer's address
    if (s == INVALID_SOCKET) return;
    connection* c = nullptr;
    for (connection& slot : slots) {
        if (!slot.used) {
            c = &slot;
            break;
        }
    }
    if (c == nullptr) {
        closesocket(s);  // as many as the table holds are being answered
        return;
    }
    c->used = true;
    c->kind = kind;
    c->sock = s;
    c->started = GetTickCount();
    c->answered = false;
    c->in.clear();
    c->out.clear();
    c->sent = 0;
    c->user = -1;
    if (kind == side::control) {
        // Only the server's own user and root may steer it.
        c->user = SocketPeerUser(s);
        if (c->user < 0 || (c->user != 0 && static_cast<uid_t>(c->user) != geteuid())) {
            char name[64];
            user_name(c->user, name, sizeof name);
            SYSLOG("vardeln.exe: control: user %s refused: neither the server's user nor root\r\n", name);
            answer(c, "vardeln refused: user " + std::string(name) +
                          " is neither the server's user nor root\n");
            return;
        }
    }
    if (WSAAsyncSelect(s, control_window, WM_CONTROL_EVENT, FD_READ | FD_CLOSE) == SOCKET_ERROR) drop(c);
}

// Closes the connections that have not brought their request in time.
void sweep() {
    DWORD now = GetTickCount();
    for (connection& c : slots) {
        if (c.used && now - c.started > kRequestLimitMs) drop(&c);
    }
}

LRESULT control_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        if (message == WM_TIMER && wparam == kSweepTimer) {
            sweep();
            return 0;
        }
        if (message != WM_CONTROL_EVENT) return DefWindowProc(window, message, wparam, lparam);
        SOCKET s = static_cast<SOCKET>(wparam);
        WORD event = LOWORD(lparam);
        if (event == FD_ACCEPT) {
            if (s == control_listener || s == metrics_listener) on_accept(s);
            return 0;
        }
        connection* c = slot_of(s);
        if (c == nullptr) return 0;
        if (event == FD_READ) {
            on_read(c);
        } else if (event == FD_WRITE) {
            if (c->answered) send_rest(c);
        } else if (event == FD_CLOSE) {
            if (!c->answered) on_read(c);  // what came before the close
            else drop(c);
        }
    } catch (...) {
        // No memory for a request or its answer: that connection ends.
        connection* c = slot_of(static_cast<SOCKET>(wparam));
        if (c != nullptr) drop(c);
        SYSLOG("vardeln.exe: control: a request dropped: no memory left\r\n");
    }
    return 0;
}

// Makes the control socket at control_path; false with the reason.
bool open_control_socket(char* why, std::size_t size) {
    int fd = make_control_socket(control_path, &control_id, why, size);
    if (fd < 0) return false;
    control_listener = AdoptSocket(fd);
    if (control_listener == INVALID_SOCKET ||
        WSAAsyncSelect(control_listener, control_window, WM_CONTROL_EVENT, FD_ACCEPT) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (control_listener == INVALID_SOCKET) ::close(fd);
        else closesocket(control_listener);
        control_listener = INVALID_SOCKET;
        remove_control_file(control_path, control_id);
        std::snprintf(why, size, "can't watch %s (net-error #%d)", control_path, error);
        return false;
    }
    return true;
}

// Opens the metrics endpoint; false with the reason.
bool open_metrics(const char* value, char* why, std::size_t size) {
    net_address where{};
    if (!parse_endpoint(value, &where)) {
        check_metrics(value, why, size);
        return false;
    }
    SOCKET s = socket(where.family, SOCK_STREAM, 0);
    unsigned char record[28] = {};
    address_to_record(where, record);
    int length = where.family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : 16;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<const sockaddr*>(record), length) == SOCKET_ERROR ||
        listen(s, 16) == SOCKET_ERROR ||
        WSAAsyncSelect(s, control_window, WM_CONTROL_EVENT, FD_ACCEPT) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (s != INVALID_SOCKET) closesocket(s);
        std::snprintf(why, size, "%s: net-error #%d%s", value, error,
                      error == WSAEADDRINUSE ? " (the port is in use)" : "");
        return false;
    }
    metrics_listener = s;
    return true;
}

}  // namespace

bool control_socket_path(char* out, std::size_t size) {
    char value[400];
    config_text("control", value, sizeof value);
    if (value[0] == '\0') return false;
    int n = 0;
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    if (value[0] == '/' || value[0] == '\\') {
        n = std::snprintf(out, size, "%s", value);
    } else if (runtime != nullptr && runtime[0] != '\0') {
        // The service manager may name several directories: the first.
        std::size_t first = std::strcspn(runtime, ":");
        n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(first), runtime, value);
    } else {
        n = std::snprintf(out, size, "%s/%s", home_dir, value);
    }
    if (n < 0 || static_cast<std::size_t>(n) >= size) return false;
    for (char* p = out; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
    return true;
}

int start_control(HWND main) {
    WNDCLASS wc{};
    wc.lpfnWndProc = control_window_proc;
    wc.hInstance = app_instance;
    wc.lpszClassName = "vardeln-control";
    if (control_window == 0) {
        if (!RegisterClass(&wc)) {
            report_unavailable("control socket and metrics", "can't register their window class");
            return 0;
        }
        control_window = CreateWindow("vardeln-control", "", WS_CHILD, CW_USEDEFAULT, CW_USEDEFAULT,
                                      CW_USEDEFAULT, CW_USEDEFAULT, main, kControlWindowId, app_instance,
                                      nullptr);
        if (control_window == 0) {
            report_unavailable("control socket and metrics", "can't create their window");
            return 0;
        }
        SetTimer(control_window, kSweepTimer, kSweepMs, nullptr);
    }

    char why[600];
    char path[400];
    if (!control_socket_path(path, sizeof path) || std::strlen(path) > kSocketPathMax) {
        char value[8];
        config_text("control", value, sizeof value);
        if (value[0] != '\0') report_unavailable("control socket", "its path is too long for a socket");
    } else {
        std::memcpy(control_path, path, std::strlen(path) + 1);  // it fits: measured above
        if (open_control_socket(why, sizeof why)) {
            SYSLOG("vardeln.exe: control socket %s\r\n", control_path);
        } else {
            control_path[0] = '\0';
            report_unavailable("control socket", why);
        }
    }

    char value[200];
    if (config_text("metrics", value, sizeof value) > 0) {
        if (open_metrics(value, why, sizeof why)) {
            SYSLOG("vardeln.exe: metrics at http://%s/metrics\r\n", value);
        } else {
            report_unavailable("metrics endpoint", why);
        }
    }
    return 0;
}

void stop_control() {
    if (control_listener == INVALID_SOCKET) return;
    closesocket(control_listener);
    control_listener = INVALID_SOCKET;
    remove_control_file(control_path, control_id);  // only the socket this run made
}

void control_answer(const char* line, std::string* reply) {
    reply->assign("vardeln ok\n");
    if (std::strcmp(line, "status") == 0) {
        format_status(reply, programs_running());
        return;
    }
    std::string* outer = monitor_capture;
    monitor_capture = reply;
    if (std::strcmp(line, "reload") == 0) {
        // The lines of the reload's records, as SIGHUP writes them.
        monitor_capture = outer;
        std::string result = reload_configuration();
        reply->append("* reading the configuration again\n").append(result).append("\n\n");
    } else {
        char command[200];
        std::snprintf(command, sizeof command, "%s", line);
        operator_line(command);
    }
    monitor_capture = outer;
}

int run_ctl(const char* command) {
    char program[200];
    int length = GetModuleFileName(app_instance, program, sizeof program);
    if (length <= 0 || length >= static_cast<int>(sizeof program)) {
        std::fprintf(stderr, "vardeln ctl: the program's directory is unknown\n");
        return 1;
    }
    if (!find_settings_file(program)) {
        std::fprintf(stderr, "vardeln ctl: the program's directory is unknown (its path is too long)\n");
        return 1;
    }
    char path[400];
    if (!control_socket_path(path, sizeof path)) {
        char shown[sizeof ini_path];
        std::fprintf(stderr, "vardeln ctl: no control socket: the key control of [config] in %s "
                     "is empty or names a path too long\n",
                     shown_path(shown, sizeof shown, ini_path));
        return 1;
    }
    std::string reply;
    char why[600];
    if (!control_exchange(path, command, &reply, why, sizeof why)) {
        std::fprintf(stderr, "vardeln ctl: %s\n", why);
        return 1;
    }
    std::size_t first = reply.find('\n');
    std::string status = reply.substr(0, first);
    if (first == std::string::npos || status != "vardeln ok") {
        const char* reason = status.rfind("vardeln ", 0) == 0 ? status.c_str() + 8 : "no answer";
        std::fprintf(stderr, "vardeln ctl: the server at %s: %s\n", path, reason);
        return 1;
    }
    std::fwrite(reply.data() + first + 1, 1, reply.size() - first - 1, stdout);
    return 0;
}
