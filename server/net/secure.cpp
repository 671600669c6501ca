// TLS on the listening sockets, and what reports say about TLS connections.
#include "net/secure.h"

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
#include "syslog.h"
#include "win/kernel.h"
#include "win/tls.h"

using namespace win;

namespace {

// Reads the paths of the pair; false when neither key is set. A path that
// is not absolute (no leading separator, no drive) is taken relative to
// the program's directory, like the data directory.
bool read_pair(char* cert, char* key, std::size_t size) {
    char value[200];
    char* out[2] = {cert, key};
    const char* names[2] = {"tls_cert", "tls_key"};
    for (int i = 0; i < 2; ++i) {
        config_text(names[i], value, sizeof value);
        if (value[0] == '\0' || is_absolute_path(value)) {
            std::snprintf(out[i], size, "%s", value);
        } else {
            std::snprintf(out[i], size, "%s\\%s", home_dir, value);
        }
    }
    return cert[0] != '\0' || key[0] != '\0';
}

// Which of the two keys is missing, for a pair set by halves.
const char* missing_half(const char* cert, const char* key) {
    if (cert[0] == '\0') return "tls_key is set but tls_cert is not";
    if (key[0] == '\0') return "tls_cert is set but tls_key is not";
    return nullptr;
}

// The keys of the TLS policy: "tls_ciphers" (TLS 1.2) and
// "tls_ciphersuites" (TLS 1.3), and the sockets service's call that sets
// each; an empty value means the default list.
struct policy_key {
    const char* name;
    int (*set)(const char*, char*, int);
};
constexpr policy_key kPolicyKeys[] = {{"tls_ciphers", TlsCiphers}, {"tls_ciphersuites", TlsCipherSuites}};

// Gives the sockets service the lists the keys name. A list that names no
// suite is not used: at a start the default stays, with a warning that
// says why (--check has reported it through the key's check, a reload has
// kept the list in use).
void set_tls_policy() {
    for (const policy_key& k : kPolicyKeys) {
        char value[1024];
        char reason[300];
        config_text(k.name, value, sizeof value);
        if (k.set(value, reason, sizeof reason) != 0 && current_config_mode() == config_mode::start)
            report_finding("%s=%s is not used (%s); the default list is used", k.name, value, reason);
    }
}

// Loads the pair into every listening socket at once; 0 when they all use
// it (a key that others may read is reported), else 1 with the reason.
int load_pair(const SOCKET* listeners, int count, const char* cert, const char* key, char* reason,
              std::size_t reason_size) {
    char warning[300];
    if (TlsListenAll(listeners, count, cert, key, reason, static_cast<int>(reason_size), warning,
                     sizeof warning) != 0) {
        return 1;
    }
    if (warning[0] != '\0') report_finding("%s; only the server's user should read it", warning);
    return 0;
}

// The listening sockets, from their records.
int listening_sockets(SOCKET* out, int max) {
    int count = 0;
    for (client* c = client_list; c != nullptr && count < max; c = c->next) {
        if (client_state(*c) == client_phase::listening) out[count++] = c->sock;
    }
    return count;
}

}  // namespace

int start_tls(const SOCKET* listeners, int count) {
    char cert[420];
    char key[420];
    if (!read_pair(cert, key, sizeof cert)) return 0;
    if (const char* half = missing_half(cert, key); half != nullptr) {
        note_net_failure(kTlsUnavailable, half);
        return 1;
    }
    set_tls_policy();
    char reason[300];
    if (load_pair(listeners, count, cert, key, reason, sizeof reason) != 0) {
        note_net_failure(kTlsUnavailable, reason);
        return 1;
    }
    if (current_config_mode() != config_mode::check)
        SYSLOG("vardeln.exe: TLS on port %u with %s\r\n", static_cast<unsigned>(server_port), cert);
    return 0;
}

int reload_tls() {
    char cert[420];
    char key[420];
    char reason[300];
    char line[520];
    if (!read_pair(cert, key, sizeof cert)) {
        SYSLOG("vardeln.exe: SIGHUP: no TLS pair to load\r\n");
        return 1;
    }
    SOCKET listeners[kListEntries];
    int count = listening_sockets(listeners, kListEntries);
    const char* half = missing_half(cert, key);
    if (half == nullptr) set_tls_policy();
    if (half != nullptr) {
        std::snprintf(reason, sizeof reason, "%s", half);
    } else if (load_pair(listeners, count, cert, key, reason, sizeof reason) == 0) {
        SYSLOG("vardeln.exe: TLS certificate reloaded from %s\r\n", cert);
        std::snprintf(line, sizeof line, "TLS certificate reloaded from %s", cert);
        monitor_print(nullptr, LEVEL_SYSTEM, line);
        return 0;
    }
    SYSLOG("vardeln.exe: TLS reload failed, the pair in use stays: %s\r\n", reason);
    std::snprintf(line, sizeof line, "TLS reload failed, the pair in use stays: %s", reason);
    monitor_print(nullptr, LEVEL_SYSTEM, line);
    return 1;
}
