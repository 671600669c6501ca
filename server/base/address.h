// Peer addresses: the text a connection's client is shown and logged by,
// and the address lists of the configuration ("listen", "proxy_from").
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/winsock.h"

// An address of either family, in network order, with its port.
struct net_address {
    int family;                // win::AF_INET or win::AF_INET6
    unsigned char bytes[16];   // IPv4 uses the first four
    std::uint16_t port;        // host order
};

// Tells whether an IPv6 address is v4-mapped (::ffff:a.b.c.d), and makes
// such an address the IPv4 address it carries (others stay as they are):
// a client is always named and counted by one spelling of its address.
bool is_v4_mapped(const net_address& address);
void unmap_v4(net_address* address);

// Reads an address from the record that accept fills (16 bytes for IPv4,
// 28 for IPv6); a v4-mapped IPv6 address (::ffff:a.b.c.d) is taken as the
// IPv4 address it carries. False for another family.
bool address_from_record(const unsigned char* record, net_address* out);

// Writes the record that accept would fill for an address.
void address_to_record(const net_address& address, unsigned char* record);

// The standard text of an address: "%u.%u.%u.%u" for IPv4, the short IPv6
// form ("::1", "2001:db8::5") for IPv6.
void address_text(const net_address& address, char* out, std::size_t size);

// Reads an address text: dotted IPv4 (four decimal parts) or IPv6, the
// latter also in brackets ("[::1]"); blanks around it are ignored.
bool parse_address(const char* text, net_address* out);

// An address range: an address and how many of its leading bits count.
struct address_range {
    net_address base;
    int prefix;  // 0 to 32 for IPv4, 0 to 128 for IPv6
};

// Reads "address" (every bit counts) or "address/prefix". A range inside
// ::ffff:0:0/96 becomes the IPv4 range it covers (::ffff:10.0.0.0/104 is
// 10.0.0.0/8), as v4-mapped peers are taken as IPv4.
bool parse_range(const char* text, address_range* out);

// Tells whether an address lies in a range (of its own family).
bool in_range(const net_address& address, const address_range& range);

// Copies a text into a buffer of size bytes, cut to fit.
void copy_cut(char* out, std::size_t size, const char* text);

// The longest entry of an address list, and the most entries it may hold.
constexpr std::size_t kListEntrySize = 64;
constexpr int kListEntries = 16;

// Splits a comma-separated list into its entries, blanks around each
// removed and empty ones skipped; the number of entries, or -1 when one is
// too long or there are more than max.
int split_list(const char* list, char (*entries)[kListEntrySize], int max);

// Reads a list of addresses and ranges ("proxy_from") into ranges, each
// entry as written into texts: how many, or -1 when an entry is no address
// or range (the list is too long: the whole list), which bad receives.
int parse_range_list(const char* list, address_range* ranges, char (*texts)[kListEntrySize],
                     char* bad, std::size_t bad_size);

// Splits ADDRESS:PORT (an IPv6 address in brackets); false when it is no
// such text.
bool parse_endpoint(const char* text, net_address* out);

// The port a socket is bound to (0 when it cannot be told).
std::uint16_t port_of(win::SOCKET s);
