// Peer addresses as text, and the address lists of the configuration.
#include "base/address.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/winsock.h"

using namespace win;

namespace {

// The twelve bytes that put an IPv4 address into an IPv6 one.
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

// Copies at most size - 1 characters and then ends the text, so size 4 turns "abcdef" into "abc".
// A size of 0 has to leave first, as size - 1 would wrap round to a huge length.
void copy_cut(char* out, std::size_t size, const char* text) {
    if (size == 0) return;
    std::size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

bool is_v4_mapped(const net_address& address) {
    return address.family == AF_INET6 && std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

void unmap_v4(net_address* address) {
    if (!is_v4_mapped(*address)) return;
    address->family = AF_INET;
    std::memmove(address->bytes, address->bytes + 12, 4);
    // The unused bytes are zeroed, so the result has the same bytes as one that
    // address_from_record reads from an IPv4 record.
    std::memset(address->bytes + 4, 0, 12);
}

bool address_from_record(const unsigned char* record, net_address* out) {
    short family;
    // The fields are reached by copying, since record is a plain byte pointer and need not be
    // aligned for a socket structure.
    std::memcpy(&family, record, sizeof family);
    // Cleared before the family is judged, so an unknown family leaves family, bytes and port at
    // zero.
    std::memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, record, sizeof in);
        out->family = AF_INET;
        std::memcpy(out->bytes, &in.sin_addr.s_addr, 4);
        out->port = ntohs(in.sin_port);
        return true;
    }
    if (family == AF_INET6) {
        sockaddr_in6 in;
        std::memcpy(&in, record, sizeof in);
        out->port = ntohs(in.sin6_port);
        out->family = AF_INET6;
        std::memcpy(out->bytes, in.sin6_addr.s6_addr, 16);
        unmap_v4(out);
        return true;
    }
    return false;
}

// The caller provides room for 28 bytes for IPv6 and 16 for IPv4. A family other than AF_INET6 is
// written as IPv4, and an address that unmap_v4 has changed gives the shorter record.
void address_to_record(const net_address& address, unsigned char* record) {
    if (address.family == AF_INET6) {
        sockaddr_in6 out{};
        out.sin6_family = AF_INET6;
        out.sin6_port = htons(address.port);
        std::memcpy(out.sin6_addr.s6_addr, address.bytes, 16);
        std::memcpy(record, &out, sizeof out);
        return;
    }
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(address.port);
    std::memcpy(&out.sin_addr.s_addr, address.bytes, 4);
    std::memcpy(record, &out, sizeof out);
}

void address_text(const net_address& address, char* out, std::size_t size) {
    if (size == 0) return;
    if (address.family == AF_INET6) {
        // An IPv6 text that doesn't fit comes out empty, whereas an IPv4 text is cut.
        if (inet_ntop(AF_INET6, address.bytes, out, size) == nullptr) out[0] = '\0';
        return;
    }
    // "%u.%u.%u.%u", cut to size as snprintf would cut it; written digit
    // by digit, since every connection's address is written so.
    const unsigned char* a = address.bytes;
    char dotted[16];
    char* p = dotted;
    for (int i = 0; i < 4; ++i) {
        if (i != 0) *p++ = '.';
        unsigned v = a[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        // The tens digit is written from 10 upwards, so 205 keeps its middle zero (205 / 10 % 10
        // is 0) and 7 gives a single digit.
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    }
    std::size_t length = static_cast<std::size_t>(p - dotted);
    std::size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, dotted, n);
    out[n] = '\0';
}

bool parse_address(const char* text, net_address* out) {
    char buffer[kListEntrySize];
    while (is_blank(*text)) ++text;
    std::size_t n = std::strlen(text);
    while (n > 0 && is_blank(text[n - 1])) --n;
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        ++text;
        n -= 2;
        // The limit is 63 characters without the brackets. A text that is too long returns before
        // out is touched, while one that inet_pton refuses has already cleared it.
        if (n >= sizeof buffer) return false;
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
        std::memset(out, 0, sizeof *out);
        out->family = AF_INET6;
        return std::strchr(buffer, ':') != nullptr && inet_pton(AF_INET6, buffer, out->bytes) == 1;
    }
    if (n >= sizeof buffer) return false;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    // Clearing out also sets the port to 0, so a caller with a port must store it afterwards.
    std::memset(out, 0, sizeof *out);
    if (std::strchr(buffer, ':') != nullptr) {
        out->family = AF_INET6;
        return inet_pton(AF_INET6, buffer, out->bytes) == 1;
    }
    out->family = AF_INET;
    return inet_pton(AF_INET, buffer, out->bytes) == 1;
}

bool parse_range(const char* text, address_range* out) {
    char buffer[kListEntrySize];
    std::size_t n = std::strlen(text);
    if (n >= sizeof buffer) return false;
    std::memcpy(buffer, text, n + 1);
    char* slash = std::strchr(buffer, '/');
    // -1 stands for a text without a slash, which later becomes the full 32 or 128 bits.
    int prefix = -1;
    if (slash != nullptr) {
        *slash = '\0';
        const char* p = slash + 1;
        while (is_blank(*p)) ++p;
        if (*p < '0' || *p > '9') return false;
        prefix = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            prefix = prefix * 10 + (*p - '0');
            // Tested after each digit, so a long row of digits stops here before prefix can
            // overflow.
            if (prefix > 128) return false;
        }
        while (is_blank(*p)) ++p;
        if (*p != '\0') return false;
    }
    if (!parse_address(buffer, &out->base)) return false;
    int bits = out->base.family == AF_INET6 ? 128 : 32;
    if (prefix > bits) return false;
    out->prefix = prefix < 0 ? bits : prefix;
    // Peers are compared as IPv4 when they come v4-mapped, so a range
    // within ::ffff:0:0/96 is the IPv4 range it covers.
    if (is_v4_mapped(out->base) && out->prefix >= 96) {
        unmap_v4(&out->base);
        out->prefix -= 96;
    }
    return true;
}

bool in_range(const net_address& address, const address_range& range) {
    if (address.family != range.base.family) return false;
    int whole = range.prefix / 8;
    if (std::memcmp(address.bytes, range.base.bytes, static_cast<std::size_t>(whole)) != 0) return false;
    int rest = range.prefix % 8;
    // Leaving here also keeps a /128 range from reading bytes[16], which is past the end.
    if (rest == 0) return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (address.bytes[whole] & mask) == (range.base.bytes[whole] & mask);
}

int split_list(const char* list, char (*entries)[kListEntrySize], int max) {
    int count = 0;
    const char* p = list;
    for (;;) {
        const char* end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        const char* a = p;
        const char* b = end;
        while (a < b && is_blank(*a)) ++a;
        while (b > a && is_blank(b[-1])) --b;
        if (b > a) {
            std::size_t n = static_cast<std::size_t>(b - a);
            // Tested for entries with text only, so "a,, b" needs room for two. The entries before
            // a failure have already been written.
            if (count >= max || n >= kListEntrySize) return -1;
            std::memcpy(entries[count], a, n);
            entries[count][n] = '\0';
            ++count;
        }
        if (*end == '\0') return count;
        p = end + 1;
    }
}

// Both ranges and texts need room for kListEntries elements, and the same index in both belongs to
// the same entry. On failure the entries before the bad one are already filled in.
int parse_range_list(const char* list, address_range* ranges, char (*texts)[kListEntrySize],
                     char* bad, std::size_t bad_size) {
    int count = split_list(list, texts, kListEntries);
    if (count < 0) {
        copy_cut(bad, bad_size, list);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (!parse_range(texts[i], &ranges[i])) {
            copy_cut(bad, bad_size, texts[i]);
            return -1;
        }
    }
    return count;
}

bool parse_endpoint(const char* text, net_address* out) {
    // The last colon parts the port from the address, so "[::1]:7171" gives "[::1]" and 7171.
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text) return false;
    std::string host(text, static_cast<std::size_t>(colon - text));
    if (host.find(':') != std::string::npos && host.front() != '[') return false;  // IPv6 in brackets
    char* end = nullptr;
    long port = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || port < 1 || port > 65535) return false;
    if (!parse_address(host.c_str(), out)) return false;
    // Stored last, because parse_address clears the whole of out.
    out->port = static_cast<std::uint16_t>(port);
    return true;
}

std::uint16_t port_of(SOCKET s) {
    // Large enough for either family, so the same call serves IPv4 and IPv6 sockets.
    sockaddr_storage local{};
    int length = sizeof local;
    net_address a{};
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        !address_from_record(reinterpret_cast<const unsigned char*>(&local), &a)) {
        return 0;
    }
    return a.port;
}
