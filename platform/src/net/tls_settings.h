// The settings every TLS server context of this system takes, whatever the
// operator's lists: the protocol versions, the options, the key exchange
// groups in the server's order, and what is kept for resumption. Header
// only, so that the benchmark's TLS reference (bench/tlsref.cpp) serves with
// the very same settings.
#pragma once

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <cstddef>

namespace plat::net::tls {

// Mozilla's "intermediate" profile: TLS 1.2 only with an ephemeral
// elliptic-curve key exchange and an AEAD cipher, best first; TLS 1.3 with
// its three common suites.
inline constexpr const char* kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kDefaultSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The groups that every current client has, in the server's order: X25519,
// then P-256, then P-384, whose key exchange costs sixteen to twenty times
// theirs (`openssl speed ecdhx25519 ecdhp256 ecdhp384`). The host's configuration may list P-384
// first for every context; the context's own list replaces that.
struct Group {
    int code;  // the group's number in the supported_groups extension
    int nid;   // the library's name for it
};
inline constexpr Group kGroupOrder[] = {
    {29, NID_X25519},
    {23, NID_X9_62_prime256v1},
    {24, NID_secp384r1},
};
inline constexpr int kGroupCount = static_cast<int>(sizeof kGroupOrder / sizeof kGroupOrder[0]);

// TLS 1.3 tickets sent after a full handshake: one (the library's default
// is two, for a client that opens two connections at once). A Gopher client
// opens one connection a request, and each resumed handshake brings the
// next ticket; the second ticket cost 6 % of a full handshake's
// instructions. The session cache and the ticket keys are the library's
// defaults, the context's own.
inline constexpr int kTicketsPerHandshake = 1;

// The best group of the server's order that a ClientHello lists in its
// supported_groups, as an index of kGroupOrder; -1 when it lists none (or
// no such extension).
inline int best_group(const unsigned char* ext, std::size_t length) {
    if (length < 2) return -1;
    std::size_t listed = (static_cast<std::size_t>(ext[0]) << 8) | ext[1];
    if (listed > length - 2) listed = length - 2;
    int best = -1;
    for (std::size_t i = 2; i + 1 < 2 + listed; i += 2) {
        int code = (ext[i] << 8) | ext[i + 1];
        for (int g = 0; g < kGroupCount && (best < 0 || g < best); ++g)
            if (kGroupOrder[g].code == code) best = g;
    }
    return best;
}

// Holds the server's order of groups against the client's key share. In
// TLS 1.3 the library takes the first key share the client sent whose group
// it offers, so a client that sends P-384's share first would get P-384
// though it lists X25519 too. The connection offers only the best group
// the client lists: a share of another group then brings a
// HelloRetryRequest for that one (a round trip, against P-384's key
// exchange). TLS 1.2 picks by the server's order anyway.
inline int hold_group_order(SSL* ssl, int*, void*) {
    const unsigned char* ext = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &length) != 1)
        return SSL_CLIENT_HELLO_SUCCESS;
    int best = best_group(ext, length);
    if (best >= 0) {
        int nid = kGroupOrder[best].nid;
        (void)SSL_set1_groups(ssl, &nid, 1);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Sets what every server context takes besides the suites: false when the
// library refuses.
inline bool apply_settings(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The server's order of suites counts, not the client's. A client's end
    // of the stream without close_notify ends its data like a plain close
    // (a Gopher request needs nothing after it); renegotiation is refused.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                 SSL_OP_NO_RENEGOTIATION);
    int nids[kGroupCount];
    for (int g = 0; g < kGroupCount; ++g) nids[g] = kGroupOrder[g].nid;
    SSL_CTX_set_client_hello_cb(ctx, hold_group_order, nullptr);
    return SSL_CTX_set1_groups(ctx, nids, kGroupCount) == 1 && SSL_CTX_set_num_tickets(ctx, kTicketsPerHandshake) == 1;
}

}  // namespace plat::net::tls
