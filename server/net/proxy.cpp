// The PROXY protocol header, versions 1 and 2.
#include "net/proxy.h"

#include <cstdio>
#include <cstring>

#include "win/winsock.h"

using namespace win;

// Parses the header a proxy sends ahead of the client's bytes, and holds the address ranges whose
// peers must send one. parse_proxy_header picks the version by its signature and hands over to
// parse_v1 or parse_v2, which start again from the first byte on each call; a caller told
// "incomplete" therefore gathers more bytes and passes the whole buffer again. set_proxy_from
// replaces the ranges, and needs_proxy_header tests a peer against them. The ranges, their texts
// and the count are shared globals without a lock here, and only the first proxy_range_count
// entries mean anything.
address_range proxy_ranges[kListEntries];
char proxy_range_text[kListEntries][kListEntrySize];
int proxy_range_count = 0;

namespace {

constexpr char kV1Signature[] = "PROXY ";
constexpr std::size_t kV1SignatureLength = 6;
constexpr std::size_t kV1Max = 107;  // the line with its CR LF

constexpr unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2Fixed = 16;

// Tells whether the bytes so far could still be the start of a signature.
bool begins(const unsigned char* data, std::size_t size, const void* signature, std::size_t length) {
    // Compares only as many bytes as both sides have, so "PRO" already matches "PROXY ". With size
    // 0 anything would match, which is why the caller deals with empty input first.
    return std::memcmp(data, signature, size < length ? size : length) == 0;
}

// Reads one field of a version 1 line up to the next space (or the end);
// false when it is empty or too long.
bool field(const char*& p, char* out, std::size_t size) {
    std::size_t n = 0;
    while (*p != '\0' && *p != ' ') {
        // Keeps one byte for the NUL: a 16-byte buffer takes at most 15 characters.
        if (n + 1 >= size) return false;
        out[n++] = *p++;
    }
    out[n] = '\0';
    // Skips a single space, so two in a row make the next field empty and the line invalid.
    if (*p == ' ') ++p;
    return n > 0;
}

// Reads a port: one to five digits, at most 65535.
bool port_field(const char* text, std::uint16_t* port) {
    std::size_t n = std::strlen(text);
    // Five digits give at most 99999, so the sum below cannot overflow before the range check.
    if (n == 0 || n > 5) return false;
    unsigned long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

proxy_result parse_v1(const unsigned char* data, std::size_t size, proxy_header* out) {
    const unsigned char* end = nullptr;
    // Finds the CR at index 105 at the latest, so the line and its NUL fit in line[kV1Max].
    for (std::size_t i = 0; i + 1 < size && i + 2 <= kV1Max; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            end = data + i;
            break;
        }
    }
    // With 107 bytes and no CR LF the line is already too long, and waiting for more could not
    // help.
    if (end == nullptr) return size >= kV1Max ? proxy_result::invalid : proxy_result::incomplete;
    char line[kV1Max];
    std::size_t n = static_cast<std::size_t>(end - data);
    std::memcpy(line, data, n);
    line[n] = '\0';
    // A NUL inside the line would end the string functions early and hide whatever follows it.
    if (std::memchr(line, '\0', n) != nullptr) return proxy_result::invalid;
    out->length = n + 2;
    out->has_source = false;

    const char* p = line + kV1SignatureLength;
    char protocol[16], source[64], destination[64], source_port[16], destination_port[16];
    if (!field(p, protocol, sizeof protocol)) return proxy_result::invalid;
    if (std::strcmp(protocol, "UNKNOWN") == 0) return proxy_result::done;  // the rest is ignored
    int family;
    if (std::strcmp(protocol, "TCP4") == 0) {
        family = AF_INET;
    } else if (std::strcmp(protocol, "TCP6") == 0) {
        family = AF_INET6;
    } else {
        return proxy_result::invalid;
    }
    // field() swallows the space after a field, so a trailing space after the last port shows only
    // in p[-1]; *p catches a sixth field.
    if (!field(p, source, sizeof source) || !field(p, destination, sizeof destination) ||
        !field(p, source_port, sizeof source_port) || !field(p, destination_port, sizeof destination_port) ||
        *p != '\0' || p[-1] == ' ') {
        return proxy_result::invalid;
    }
    unsigned char bytes[16];
    std::uint16_t port, other_port;
    // The destination address and port must be valid but are then dropped. The source is written
    // straight into out, and counts only once has_source is set.
    if (inet_pton(family, source, out->source.bytes) != 1 || inet_pton(family, destination, bytes) != 1 ||
        !port_field(source_port, &port) || !port_field(destination_port, &other_port)) {
        return proxy_result::invalid;
    }
    out->source.family = family;
    out->source.port = port;
    out->has_source = true;
    unmap_v4(&out->source);
    return proxy_result::done;
}

proxy_result parse_v2(const unsigned char* data, std::size_t size, proxy_header* out) {
    if (size < kV2Fixed) return proxy_result::incomplete;
    // The high four bits are the version and the low four the command: 0x21 is version 2, command
    // 1.
    unsigned version = data[12] >> 4;
    unsigned command = data[12] & 0x0F;
    if (version != 2 || command > 1) return proxy_result::invalid;
    // The length is big-endian and leaves out the 16 fixed bytes: 0x00 0x0C means 12 more.
    std::size_t length = static_cast<std::size_t>(data[14]) << 8 | data[15];
    // Tested before the wait for more bytes, so a header that could never fit the caller's buffer
    // is refused as soon as its fixed part is there.
    if (kV2Fixed + length > kProxyHeaderMax) return proxy_result::invalid;
    if (size < kV2Fixed + length) return proxy_result::incomplete;
    // Counts everything announced, so extensions after the addresses are skipped along with the
    // header.
    out->length = kV2Fixed + length;
    out->has_source = false;
    if (command == 0) return proxy_result::done;  // LOCAL: the proxy's own connection
    const unsigned char* a = data + kV2Fixed;
    switch (data[13]) {
    case 0x11:  // TCP over IPv4: source, destination, source port, destination port
        // Two addresses of 4 bytes and two ports of 2 make 12, with the source port at offset 8.
        // More is allowed, less is not.
        if (length < 12) return proxy_result::invalid;
        out->source.family = AF_INET;
        std::memcpy(out->source.bytes, a, 4);
        out->source.port = static_cast<std::uint16_t>(a[8] << 8 | a[9]);
        out->has_source = true;
        return proxy_result::done;
    case 0x21:  // TCP over IPv6
        // Here 16 + 16 + 2 + 2 make 36, with the source port at offset 32.
        if (length < 36) return proxy_result::invalid;
        out->source.family = AF_INET6;
        std::memcpy(out->source.bytes, a, 16);
        out->source.port = static_cast<std::uint16_t>(a[32] << 8 | a[33]);
        out->has_source = true;
        unmap_v4(&out->source);  // a v4-mapped source is the IPv4 client it carries
        return proxy_result::done;
    default:
        // Unspecified, UNIX or datagram: no client address the server can
        // use; the connection counts as the proxy's own.
        return proxy_result::done;
    }
}

}  // namespace

proxy_result parse_proxy_header(const unsigned char* data, std::size_t size, proxy_header* out) {
    // Only a "done" result makes out meaningful; an invalid header can leave it partly filled.
    std::memset(out, 0, sizeof *out);
    if (size == 0) return proxy_result::incomplete;
    if (begins(data, size, kV2Signature, sizeof kV2Signature)) {
        return size < sizeof kV2Signature ? proxy_result::incomplete : parse_v2(data, size, out);
    }
    if (begins(data, size, kV1Signature, kV1SignatureLength)) {
        return size < kV1SignatureLength ? proxy_result::incomplete : parse_v1(data, size, out);
    }
    return proxy_result::invalid;
}

bool set_proxy_from(const char* list, char* bad, std::size_t bad_size) {
    // Cleared first, so a list that fails to parse leaves no ranges in force, not the previous
    // ones.
    proxy_range_count = 0;
    char entries[kListEntries][kListEntrySize];
    address_range ranges[kListEntries];
    int count = parse_range_list(list, ranges, entries, bad, bad_size);
    if (count < 0) return false;
    std::memcpy(proxy_ranges, ranges, sizeof(address_range) * static_cast<std::size_t>(count));
    std::memcpy(proxy_range_text, entries, sizeof entries[0] * static_cast<std::size_t>(count));
    proxy_range_count = count;
    return true;
}

const char* why_range_matches_nothing(const address_range& range, bool ipv4_peers, bool ipv6_peers) {
    bool ipv6 = range.base.family == AF_INET6;
    int bits = ipv6 ? 128 : 32;
    static const unsigned char zero[16] = {};
    if (range.prefix == bits && std::memcmp(range.base.bytes, zero, static_cast<std::size_t>(bits / 8)) == 0) {
        return ipv6 ? ":: is no peer's address (every address is ::/0)"
                    : "0.0.0.0 is no peer's address (every address is 0.0.0.0/0)";
    }
    if (ipv6 && !ipv6_peers) return "no listening socket takes IPv6 peers";
    if (!ipv6 && !ipv4_peers) return "no listening socket takes IPv4 peers";
    return nullptr;
}

bool needs_proxy_header(const net_address& peer) {
    // With no ranges set the loop does not run, and no peer needs a header.
    for (int i = 0; i < proxy_range_count; ++i) {
        if (in_range(peer, proxy_ranges[i])) return true;
    }
    return false;
}
