// The PROXY protocol (versions 1 and 2), with which a load balancer in
// front of the server tells it the address of the client it connects for:
// a header before the client's own bytes. Connections from the addresses
// of "proxy_from" must begin with one; from any other address, bytes that
// look like one are an ordinary request line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/address.h"

// The longest header read: version 1 takes at most 107 bytes, version 2
// 16 and its addresses (216 for the longest kind) and extensions.
constexpr std::size_t kProxyHeaderMax = 536;

enum class proxy_result {
    incomplete,  // the bytes so far begin a header; more must come
    done,        // a whole header of header_length bytes
    invalid,     // no valid header
};

struct proxy_header {
    std::size_t length;  // bytes of the header
    bool has_source;     // false for a header that names no client (a
                         // health check's LOCAL, UNKNOWN, another family)
    net_address source;  // the client's address and port
};

// Reads a header from the start of the bytes received so far.
proxy_result parse_proxy_header(const unsigned char* data, std::size_t size, proxy_header* out);

// The ranges of "proxy_from" (and each entry as written); none by default.
// An entry inside ::ffff:0:0/96 is kept as the IPv4 range it covers.
extern address_range proxy_ranges[kListEntries];
extern char proxy_range_text[kListEntries][kListEntrySize];
extern int proxy_range_count;

// Reads a "proxy_from" list into proxy_ranges; false (and no range) when
// an entry is no address or range; bad receives that entry.
bool set_proxy_from(const char* list, char* bad, std::size_t bad_size);

// Why a range can match no peer of listening sockets that take IPv4
// peers, IPv6 peers or both: the unspecified address, or a family that no
// socket takes; null when it can match.
const char* why_range_matches_nothing(const address_range& range, bool ipv4_peers, bool ipv6_peers);

// Tells whether connections from an address must begin with a header.
bool needs_proxy_header(const net_address& peer);
