// The listener: the hidden network window that receives every socket event
// and the listening socket on the configured port.
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "base/config.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/notice.h"
#include "base/address.h"
#include "net/client.h"
#include "net/net.h"
#include "net/secure.h"
#include "net/proxy.h"
#include "syslog.h"
#include "win/kernel.h"
#include "win/user.h"
#include "win/winsock.h"

using namespace win;

SOCKET listen_sock = INVALID_SOCKET;
int listeners_inherited = 0;
bool host_key_written = false;

namespace {

net_failure failure;

// Child identifier of the network window.
constexpr HMENU kNetWindowId = 70;

// How much of an entry that names no address the report shows.
constexpr std::size_t kBadEntryShown = 80;

// Notes a key's entry that names no address.
void note_bad_entry(int kind, const char* entry) {
    char shown[kBadEntryShown];
    copy_cut(shown, sizeof shown, entry);
    note_net_failure(kind, shown);
}

// Notes the error of a failed network step, reports it and gives up the
// listening sockets made so far.
int network_step_failed(const SOCKET* made, int count) {
    note_net_failure(WSAGetLastError());
    report_net_error();
    for (int i = 0; i < count; ++i) closesocket(made[i]);
    return 1;
}

// Reads the addresses of [config] listen (absent or empty: 0.0.0.0, every
// IPv4 address); -1 (the start fails) when an entry is no address.
int read_listen_key(net_address* wanted) {
    char value[200];
    config_text("listen", value, sizeof value);
    char entries[kListEntries][kListEntrySize];
    int count = split_list(value, entries, kListEntries);
    if (count < 0) {
        note_bad_entry(kBadListen, value);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (!parse_address(entries[i], &wanted[i])) {
            note_bad_entry(kBadListen, entries[i]);
            return -1;
        }
    }
    if (count == 0) {
        std::memset(&wanted[0], 0, sizeof wanted[0]);
        wanted[0].family = AF_INET;
        count = 1;
    }
    return count;
}

// Tells whether an IPv6 address is ::, every address.
bool is_any_ipv6(const net_address& a) {
    static const unsigned char zero[16] = {};
    return a.family == AF_INET6 && std::memcmp(a.bytes, zero, 16) == 0;
}

// Makes one listening socket on an address and the configured port, with
// its events selected. :: takes both families (IPV6_V6ONLY off); another
// IPv6 address takes IPv6 alone. False on failure (the socket is gone, the
// error is WSAGetLastError's), with no_ipv6 set when the host has no IPv6.
bool open_listener(const net_address& where, int backlog, HWND window, SOCKET* out, bool* no_ipv6) {
    *no_ipv6 = false;
    SOCKET s = socket(where.family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *no_ipv6 = where.family == AF_INET6 && WSAGetLastError() == WSAEAFNOSUPPORT;
        return false;
    }
    bool ok = true;
    if (is_any_ipv6(where)) {
        int off = 0;
        ok = setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) == 0;
    }
    net_address bound = where;
    bound.port = server_port;
    unsigned char record[28] = {};
    address_to_record(bound, record);
    int length = where.family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : 16;
    if (ok && bind(s, reinterpret_cast<const sockaddr*>(record), length) == SOCKET_ERROR) {
        ok = false;
        *no_ipv6 = is_any_ipv6(where) && WSAGetLastError() == WSAEADDRNOTAVAIL;
    }
    if (ok && listen(s, backlog) == SOCKET_ERROR) ok = false;
    if (ok && WSAAsyncSelect(s, window, WM_NET_EVENT, FD_ACCEPT | FD_CLOSE) == SOCKET_ERROR) ok = false;
    if (!ok) {
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return false;
    }
    *out = s;
    return true;
}

// Tells the operator that an IPv6 address is left out for want of IPv6,
// and when nothing is left, that the server listens on 0.0.0.0 instead.
void warn_no_ipv6(const net_address& where, bool fallback) {
    char text[160];
    char shown[80];
    address_text(where, shown, sizeof shown);
    if (fallback) {
        std::snprintf(text, sizeof text, "warning: no IPv6 on this host: listening on %s instead", shown);
        SYSLOG("vardeln.exe: no IPv6 on this host: listening on %s instead\r\n", shown);
    } else {
        std::snprintf(text, sizeof text, "warning: no IPv6 on this host: not listening on %s", shown);
        SYSLOG("vardeln.exe: no IPv6 on this host: not listening on %s\r\n", shown);
    }
    monitor_print(nullptr, LEVEL_SYSTEM, text);
}

// The public name that the options or [config] hostname give, into name;
// false when neither names one (or the key's value is no host name).
bool public_host_name(char* name, std::size_t size) {
    char value[sizeof host_name];
    config_text("hostname", value, sizeof value);
    if (value[0] == '\0') return false;
    if (!valid_host_name(value)) {
        report_finding("hostname=%s is no host name; the machine's name is used", value);
        return false;
    }
    std::snprintf(name, size, "%s", value);
    return true;
}

}  // namespace

// The port a socket is bound to.
namespace {

// Notes which families of peers a listening socket takes: an IPv4 socket
// IPv4 ones, an IPv6 socket IPv6 ones, and IPv4 ones too when it listens
// on :: with IPV6_V6ONLY off or on a v4-mapped address.
void note_peer_families(SOCKET s, bool* ipv4, bool* ipv6) {
    sockaddr_storage local{};
    int length = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
    if (local.ss_family == AF_INET) {
        *ipv4 = true;
        return;
    }
    if (local.ss_family != AF_INET6) return;
    net_address bound{};
    bound.family = AF_INET6;
    std::memcpy(bound.bytes, reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr.s6_addr, 16);
    if (is_v4_mapped(bound)) {
        *ipv4 = true;
        return;
    }
    *ipv6 = true;
    int v6only = 1;
    int size = sizeof v6only;
    if (is_any_ipv6(bound) &&
        getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6only), &size) == 0 && v6only == 0) {
        *ipv4 = true;
    }
}

// Warns of the entries of proxy_from that no peer of these listening
// sockets can match: they would never ask for a header.
void warn_unmatchable_proxy_from(const SOCKET* listeners, int count) {
    bool ipv4 = false;
    bool ipv6 = false;
    for (int i = 0; i < count; ++i) note_peer_families(listeners[i], &ipv4, &ipv6);
    for (int i = 0; i < proxy_range_count; ++i) {
        if (const char* why = why_range_matches_nothing(proxy_ranges[i], ipv4, ipv6); why != nullptr) {
            report_finding("the proxy_from entry %s can match no peer: %s", proxy_range_text[i], why);
        }
    }
}

}  // namespace

const net_failure& last_net_failure() { return failure; }

void note_net_failure(int code, const char* text) {
    failure.code = code;
    copy_cut(failure.text, sizeof failure.text, text != nullptr ? text : "");
}

// Makes the network window and the listening sockets: 0 when the server
// listens, 1 on any failure.
int init_server(HWND main) {
    note_net_failure(0);
    listeners_inherited = 0;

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

    char value[200];
    config_text("proxy_from", value, sizeof value);
    char bad[sizeof value];
    if (!set_proxy_from(value, bad, sizeof bad)) {
        note_bad_entry(kBadProxyFrom, bad);
        return 1;
    }
    net_address wanted[kListEntries];
    int wanted_count = read_listen_key(wanted);
    if (wanted_count < 0) return 1;

    // Sockets that the service manager made for us come first: then
    // nothing is bound here (and port 70 needs no privilege).
    SOCKET made[kListEntries];
    int count = GetInheritedSockets(made, kListEntries);
    if (count < 0) count = 0;
    listeners_inherited = count;

    // The public name, when the command line or [config] hostname gives
    // one, is the name; else the machine's, which is written into host.
    host_name[0] = '\0';
    if (public_host_name(host_name, sizeof host_name)) {
        host_key_written = true;
    } else {
        gethostname(host_name, sizeof host_name);
        host_name[sizeof host_name - 1] = '\0';
        host_key_written = config_write("host", host_name);
    }

    server_port = config_port("port");
    int backlog = static_cast<int>(config_number("backlog"));

    if (listeners_inherited > 0) {
        for (int i = 0; i < count; ++i) {
            if (WSAAsyncSelect(made[i], net_window, WM_NET_EVENT, FD_ACCEPT | FD_CLOSE) == SOCKET_ERROR) {
                return network_step_failed(made, count);
            }
        }
        server_port = port_of(made[0]);
    } else {
        bool left_out = false;
        for (int i = 0; i < wanted_count; ++i) {
            bool no_ipv6 = false;
            if (open_listener(wanted[i], backlog, net_window, &made[count], &no_ipv6)) {
                ++count;
            } else if (no_ipv6) {
                warn_no_ipv6(wanted[i], false);
                left_out = true;
            } else {
                return network_step_failed(made, count);
            }
        }
        if (count == 0 && left_out) {
            net_address any{};
            any.family = AF_INET;
            warn_no_ipv6(any, true);
            bool no_ipv6 = false;
            if (!open_listener(any, backlog, net_window, &made[0], &no_ipv6)) return network_step_failed(made, 0);
            count = 1;
        }
    }

    // Without these records no accept event would find its socket and no
    // client would ever be served, so a server that cannot make them does
    // not claim to be listening.
    listen_sock = made[0];
    warn_unmatchable_proxy_from(made, count);
    // TLS (tls_cert, tls_key) is served on every listening socket.
    if (start_tls(made, count) != 0) {
        SYSLOG("vardeln.exe: can't start TLS: %s\r\n", last_net_failure().text);
        for (int i = 0; i < count; ++i) closesocket(made[i]);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        client* record = add_client(net_window, made[i], 0);
        if (record == nullptr) {
            note_net_failure(kNoListenerRecord);
            for (int j = i; j < count; ++j) closesocket(made[j]);
            return 1;
        }
        record->listener = 1;
    }
    return 0;
}

// Describes where the server listens.
void describe_listeners(char* out, std::size_t size) {
    int n = std::snprintf(out, size, "%s", "listening on");
    bool first = true;
    for (client* c = client_list; c != nullptr && n >= 0 && static_cast<std::size_t>(n) < size; c = c->next) {
        if (client_state(*c) != client_phase::listening) continue;
        sockaddr_storage local{};
        int length = sizeof local;
        net_address a{};
        if (getsockname(c->sock, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            !address_from_record(reinterpret_cast<const unsigned char*>(&local), &a)) {
            continue;
        }
        // A dual-stack socket's :: stays ::, though v4-mapped peers show as IPv4.
        char text[80];
        if (local.ss_family == AF_INET6) {
            if (inet_ntop(AF_INET6, reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr.s6_addr, text,
                          sizeof text) == nullptr) {
                text[0] = '\0';
            }
        } else {
            address_text(a, text, sizeof text);
        }
        n += std::snprintf(out + n, size - static_cast<std::size_t>(n), "%s %s port %u", first ? "" : ",",
                           text, static_cast<unsigned>(a.port));
        first = false;
    }
    if (first) std::snprintf(out, size, "listening on port %u", static_cast<unsigned>(server_port));
    else if (listeners_inherited > 0 && n >= 0 && static_cast<std::size_t>(n) < size)
        std::snprintf(out + n, size - static_cast<std::size_t>(n), "%s", " (sockets from the service manager)");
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
