// What TLS listeners offer: the suites and their order, with the settings
// every context takes (tls_settings.h: the protocol versions, the key
// exchange groups, the tickets). One policy for the process; each new set
// of credentials (TlsListen) takes the policy of that moment.
#include "net/tls.h"
#include "net/tls_settings.h"

#include "win/tls.h"
#include "net/net_internal.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>

namespace plat::net::tls {

namespace {

struct Policy {
    std::string ciphers = kDefaultCiphers;  // TLS 1.2, OpenSSL's cipher list form
    std::string suites = kDefaultSuites;    // TLS 1.3
};

Policy& policy() {
    static Policy p;
    return p;
}

// Which list a check is for: the two take different forms.
enum class List { ciphers, suites };

// Whether `list` alone selects at least one suite of its kind.
bool selects(List kind, const std::string& list) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return false;
    bool ok = false;
    if (kind == List::ciphers) {
        // The TLS 1.3 suites are always in the context's list; only a
        // TLS 1.2 cipher counts.
        if (SSL_CTX_set_ciphersuites(ctx, "") == 1 && SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1) {
            STACK_OF(SSL_CIPHER)* got = SSL_CTX_get_ciphers(ctx);
            ok = got != nullptr && sk_SSL_CIPHER_num(got) > 0;
        }
    } else {
        ok = SSL_CTX_set_ciphersuites(ctx, list.c_str()) == 1;
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// Checks a list the operator gave: the whole list, and each of its entries
// that names suites (not a "!", "-" or "+" operator, nor an "@" command),
// must select at least one suite; the library alone skips an entry it does
// not know. "" when it is good, else why not.
std::string check(List kind, const std::string& list) {
    const char* separators = kind == List::ciphers ? ":, " : ":";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(separators, start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty() || entry[0] == '!' || entry[0] == '-' || entry[0] == '+' || entry[0] == '@') continue;
        if (!selects(kind, entry)) return "\"" + entry + "\" names no " + (kind == List::ciphers ? "TLS 1.2 cipher" : "TLS 1.3 suite");
    }
    if (!selects(kind, list)) return std::string("the list selects no ") + (kind == List::ciphers ? "TLS 1.2 cipher" : "TLS 1.3 suite");
    return "";
}

// Sets one list of the policy: empty (or null) for the default; a list that
// fails the check leaves the policy as it was.
int set_list(List kind, const char* list, char* reason, int reason_size) {
    if (reason != nullptr && reason_size > 0) reason[0] = '\0';
    std::string& slot = kind == List::ciphers ? policy().ciphers : policy().suites;
    if (list == nullptr || list[0] == '\0') {
        slot = kind == List::ciphers ? kDefaultCiphers : kDefaultSuites;
        return 0;
    }
    std::string why = check(kind, list);
    if (why.empty()) {
        slot = list;
        return 0;
    }
    set_error(win::WSAEINVAL);
    if (reason != nullptr && reason_size > 0) std::snprintf(reason, static_cast<std::size_t>(reason_size), "%s", why.c_str());
    return win::SOCKET_ERROR;
}

}  // namespace

bool apply_policy(SSL_CTX* ctx) {
    const Policy& p = policy();
    return apply_settings(ctx) && SSL_CTX_set_cipher_list(ctx, p.ciphers.c_str()) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, p.suites.c_str()) == 1;
}

}  // namespace plat::net::tls

namespace win {

int TlsCiphers(const char* list, char* reason, int reason_size) {
    return plat::net::tls::set_list(plat::net::tls::List::ciphers, list, reason, reason_size);
}

int TlsCipherSuites(const char* list, char* reason, int reason_size) {
    return plat::net::tls::set_list(plat::net::tls::List::suites, list, reason, reason_size);
}

}  // namespace win
