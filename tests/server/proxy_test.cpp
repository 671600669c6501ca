// The PROXY protocol header and the address helpers behind "listen" and
// "proxy_from".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/address.h"
#include "net/proxy.h"
#include "win/winsock.h"

namespace {

// The 80 bytes leave room for the longest IPv6 text. The port is not part of the text, so tests
// that care about it compare it separately.
std::string text_of(const net_address& a) {
    char out[80];
    address_text(a, out, sizeof out);
    return out;
}

// A version 2 header: command (0 LOCAL, 1 PROXY), family byte, address block.
std::string v2(unsigned command, unsigned char family, const std::string& block) {
    // The signature holds a NUL as its fifth byte, so the length 12 must be given; built from the
    // bare literal, the string would end after four bytes.
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high half of this byte is the version, the low half the command: 0x20 | 1 gives 0x21 for
    // PROXY.
    h += static_cast<char>(0x20 | command);
    h += static_cast<char>(family);
    // The block's length goes high byte first and does not count the 16 bytes before the block. A
    // block of 520 bytes gives 0x02, 0x08.
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xFF);
    return h + block;
}

// Taking ints lets a list hold values above 127, such as 0xC3, which a braced list of signed chars
// would refuse as narrowing. The cast keeps the bit pattern.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

TEST(AddressText, IPv4IsTheDottedFormOfPrintfCutToTheBuffer) {
    // As "%u.%u.%u.%u" written with snprintf, over every count of digits
    // in each place and every buffer size up to the longest form.
    const unsigned char kBytes[][4] = {{0, 0, 0, 0},     {127, 0, 0, 1},   {255, 255, 255, 255}, {1, 22, 133, 9},
                                       {10, 100, 99, 200}, {192, 0, 2, 7}, {9, 10, 11, 250},    {100, 1, 0, 55}};
    for (const auto& b : kBytes) {
        net_address a{};
        a.family = win::AF_INET;
        std::memcpy(a.bytes, b, 4);
        for (std::size_t size = 1; size <= 17; ++size) {
            char expected[32];
            char got[32];
            std::snprintf(expected, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            // The fill makes a write past the given size visible. Size stays at 17 or below, so
            // got[size] is inside the 32 bytes.
            std::memset(got, 'z', sizeof got);
            address_text(a, got, size);
            EXPECT_STREQ(got, expected) << size;
            EXPECT_EQ(got[size], 'z');  // nothing written past the buffer
        }
    }
}

TEST(ProxyHeader, WholeHeadersOfBothVersions) {
    // Source address, destination address, source port, destination port, with the ports high byte
    // first: 0xC3 0x50 is 195 * 256 + 80 = 50000.
    const std::string v4_block = bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xC3, 0x50, 0, 70});
    // The same order with addresses of 16 bytes, 36 bytes in all: the source is 2001:db8::5 and
    // its port 0x04D2 is 1234.
    std::string v6_block = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    v6_block += std::string(16, '\0') + bytes({0x04, 0xD2, 0, 70});
    const std::string mapped_block = std::string(10, '\0') + bytes({0xFF, 0xFF, 127, 0, 0, 9}) +
                                     std::string(16, '\0') + bytes({0, 80, 0, 70});
    // The sizes at the limits add up as 14 + 91 + 2 = 107 for the v1 line, and 16 + 12 + 3 + 505 =
    // 536 for the v2 header, where the extension's own length 0x01F9 is 505. The source and port
    // columns are read only where has_source is true.
    static const struct {
        const char* name;
        std::string header;
        bool has_source;
        const char* source;
        unsigned port;
    } kCases[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 50000 70\r\n", true, "192.0.2.7", 50000},
        {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 1234 70\r\n", true, "2001:db8::5", 1234},
        {"v1 TCP6 v4-mapped", "PROXY TCP6 ::ffff:192.0.2.8 ::1 1235 70\r\n", true, "192.0.2.8", 1235},
        {"v1 TCP6 v4-mapped in hexadecimal", "PROXY TCP6 ::ffff:c000:209 ::1 1236 70\r\n", true, "192.0.2.9", 1236},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", false, "", 0},
        {"v1 UNKNOWN with more", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", false, "", 0},
        {"v2 TCP4", v2(1, 0x11, v4_block), true, "192.0.2.7", 50000},
        {"v2 TCP6", v2(1, 0x21, v6_block), true, "2001:db8::5", 1234},
        {"v2 v4-mapped", v2(1, 0x21, mapped_block), true, "127.0.0.9", 80},
        {"v2 with an extension after the addresses", v2(1, 0x11, v4_block + bytes({0x04, 0, 1, 0})), true,
         "192.0.2.7", 50000},
        {"v2 LOCAL", v2(0, 0x00, ""), false, "", 0},
        {"v2 LOCAL with addresses", v2(0, 0x11, v4_block), false, "", 0},
        {"v2 unspecified family", v2(1, 0x00, ""), false, "", 0},
        {"v2 UNIX", v2(1, 0x31, std::string(216, 'u')), false, "", 0},
        // The longest headers read: a v1 line of 107 bytes with its CR LF,
        // a v2 header of 536 bytes; ports of five digits.
        {"v1 of exactly 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", false, "", 0},
        {"v1 TCP6 of exactly 107 bytes",
         "PROXY TCP6 0000:0000:0000:0000:0000:ffff:192.0.2.77 0000:0000:0000:0000:0000:ffff:10.200.30.4 65535 65535\r\n",
         true, "192.0.2.77", 65535},
        {"v1 ports of five digits, one a leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 01234 65535\r\n", true,
         "192.0.2.7", 1234},
        {"v2 of exactly 536 bytes", v2(1, 0x11, v4_block + bytes({0x04, 0x01, 0xF9}) + std::string(505, 'e')), true,
         "192.0.2.7", 50000},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // The client's first bytes may follow in the same read.
        std::string data = k.header + "selector\r\n";
        proxy_header h;
        ASSERT_EQ(parse_proxy_header(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &h),
                  proxy_result::done);
        // The length must stop at the header's end although more bytes were passed in. For "PROXY
        // UNKNOWN" with its CR LF it is 15 of the 25 bytes given, so the request starts at offset
        // 15.
        EXPECT_EQ(h.length, k.header.size());
        EXPECT_EQ(h.has_source, k.has_source);
        if (k.has_source) {
            EXPECT_EQ(text_of(h.source), k.source);
            EXPECT_EQ(h.source.port, k.port);
        }
        // Every shorter start of it waits for more.
        for (std::size_t n = 1; n < k.header.size(); ++n) {
            // This includes a v1 line that has its CR but not yet its LF. The loop starts at one
            // byte, so it says nothing about empty input.
            ASSERT_EQ(parse_proxy_header(reinterpret_cast<const unsigned char*>(k.header.data()), n, &h),
                      proxy_result::incomplete)
                << n;
        }
    }
}

TEST(ProxyHeader, WhatIsNoHeader) {
    const std::string v4_block = bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xC3, 0x50, 0, 70});
    // Each entry must be refused outright, not reported as incomplete, because no further bytes
    // could make it a header. That holds even for 107 bytes without a line end (14 + 93), since
    // the limit is used up. The v2 blocks fall one byte short of the 12 and 36 their families
    // need, and 16 + 12 + 509 = 537 is one byte over the limit. The two headers spelled out by
    // hand contain NULs, hence their explicit length of 16.
    static const struct {
        const char* name;
        std::string data;
    } kCases[] = {
        {"a plain request", "docs\r\n"},
        {"an empty request and more", "\r\nx"},
        {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"another protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"a missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
        {"one field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
        {"a double blank", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
        {"a trailing blank", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"},
        {"a port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
        {"a port with a sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"},
        {"an IPv6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
        {"an IPv4 address as TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"a short address", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"},
        {"a lone LF and more", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\nx\r\n"},
        {"a line longer than 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"},
        {"a line of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
        {"107 bytes without CR LF", "PROXY UNKNOWN " + std::string(93, 'x')},
        {"107 bytes, then CR LF", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n"},
        {"a six-digit port", "PROXY TCP4 1.2.3.4 5.6.7.8 012345 2\r\n"},
        {"a six-digit second port", "PROXY TCP4 1.2.3.4 5.6.7.8 1 000070\r\n"},
        {"v2 version 1", std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11\0\x0c", 16) + v4_block},
        {"v2 command 2", std::string("\r\n\r\n\0\r\nQUIT\n\x22\x11\0\x0c", 16) + v4_block},
        {"v2 TCP4 block too short", v2(1, 0x11, v4_block.substr(0, 11))},
        {"v2 TCP6 block too short", v2(1, 0x21, std::string(35, '\0'))},
        {"v2 longer than the server reads", v2(1, 0x11, v4_block + std::string(600, '\0'))},
        {"v2 of 537 bytes", v2(1, 0x11, v4_block + std::string(509, '\0'))},
        {"a broken v2 signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12) + "xxxx"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        proxy_header h;
        EXPECT_EQ(parse_proxy_header(reinterpret_cast<const unsigned char*>(k.data.data()), k.data.size(), &h),
                  proxy_result::invalid);
    }
}

TEST(Addresses, TextAndRecordsOfBothFamilies) {
    // Blanks around an address are dropped, and brackets are accepted around IPv6 but not around
    // IPv4. A name is refused, not looked up.
    static const struct {
        const char* text;
        bool valid;
        const char* shown;
    } kCases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"0.0.0.0", true, "0.0.0.0"},
        {" 10.1.2.3 ", true, "10.1.2.3"},
        {"::", true, "::"},
        {"::1", true, "::1"},
        {"[::1]", true, "::1"},
        {"2001:0db8:0:0:0:0:0:5", true, "2001:db8::5"},
        {"1.2.3", false, ""},
        {"256.1.1.1", false, ""},
        {"[1.2.3.4]", false, ""},
        {"host.example", false, ""},
        {"", false, ""},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        net_address a;
        ASSERT_EQ(parse_address(k.text, &a), k.valid);
        // After a refusal the address is not looked at, so the cases make no promise about what it
        // then holds.
        if (!k.valid) continue;
        EXPECT_EQ(text_of(a), k.shown);
        // Through the record that accept fills and back.
        unsigned char record[28] = {};
        // The parsed text carries no port, so one is set here to show that the record keeps it
        // along with the address.
        a.port = 7070;
        address_to_record(a, record);
        net_address back;
        ASSERT_TRUE(address_from_record(record, &back));
        EXPECT_EQ(text_of(back), k.shown);
        EXPECT_EQ(back.port, 7070);
    }
}

TEST(Addresses, AV4MappedPeerIsItsIPv4Address) {
    // The record is built from the system's own structure and inet_pton, not with
    // address_to_record, so this checks the reading side on its own.
    win::sockaddr_in6 in{};
    in.sin6_family = win::AF_INET6;
    in.sin6_port = win::htons(4000);
    ASSERT_EQ(win::inet_pton(win::AF_INET6, "::ffff:127.0.0.1", in.sin6_addr.s6_addr), 1);
    unsigned char record[28];
    // sockaddr_in6 is 28 bytes, just the size of the record. Copying the bytes avoids reading the
    // array through a pointer of another type.
    std::memcpy(record, &in, sizeof in);
    net_address a;
    ASSERT_TRUE(address_from_record(record, &a));
    EXPECT_EQ(a.family, win::AF_INET);
    EXPECT_EQ(text_of(a), "127.0.0.1");
    EXPECT_EQ(a.port, 4000);
}

TEST(Addresses, RangesAndLists) {
    static const struct {
        const char* range;
        const char* address;
        bool inside;
    } kCases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // families never mix
        {"::1", "::1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::/0", "2001:db8::1", true},
        // A v4-mapped entry is the IPv4 range it covers, as peers are taken.
        {"::ffff:127.0.0.20", "127.0.0.20", true},
        {"::ffff:127.0.0.20", "127.0.0.21", false},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        {"[::ffff:10.0.0.0]/104", "10.1.2.3", true},
        {"::ffff:0:0/96", "198.51.100.1", true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::string(k.range) + " " + k.address);
        address_range r;
        net_address a;
        ASSERT_TRUE(parse_range(k.range, &r));
        ASSERT_TRUE(parse_address(k.address, &a));
        EXPECT_EQ(in_range(a, r), k.inside);
    }
    // A prefix may not exceed the family's 32 or 128 bits, be empty or hold a non-digit. The
    // address before the slash is required, and a second slash is an error.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "/8", "10.0.0.0/8/8"}) {
        address_range r;
        EXPECT_FALSE(parse_range(bad, &r)) << bad;
    }

    char entries[kListEntries][kListEntrySize];
    // Four pieces lie between the commas; the two empty ones are dropped and the blanks around the
    // others trimmed, which leaves two.
    EXPECT_EQ(split_list(" ::, 127.0.0.1 ,,", entries, kListEntries), 2);
    EXPECT_STREQ(entries[0], "::");
    EXPECT_STREQ(entries[1], "127.0.0.1");
    EXPECT_EQ(split_list("", entries, kListEntries), 0);
    // An entry of kListEntrySize characters leaves no room for its NUL, so the whole list fails
    // with -1 instead of the entry being cut.
    EXPECT_EQ(split_list(std::string(kListEntrySize, 'x').c_str(), entries, kListEntries), -1);
    // Too many entries also fail the list. -1 keeps this apart from 0, which means an empty list.
    EXPECT_EQ(split_list("1,2,3", entries, 2), -1);
}

TEST(ProxyFrom, EntriesThatCanMatchNoPeerAreNamed) {
    static const struct {
        const char* entry;
        bool ipv4_peers, ipv6_peers;
        const char* why;  // null: it can match
    } kCases[] = {
        {"127.0.0.1", true, false, nullptr},
        {"::ffff:127.0.0.20", true, false, nullptr},
        {"0.0.0.0/0", true, false, nullptr},
        {"::/0", false, true, nullptr},
        {"::1", true, false, "no listening socket takes IPv6 peers"},
        {"10.0.0.0/8", false, true, "no listening socket takes IPv4 peers"},
        {"::ffff:10.0.0.1", false, true, "no listening socket takes IPv4 peers"},
        {"0.0.0.0", true, true, "0.0.0.0 is no peer's address (every address is 0.0.0.0/0)"},
        {"::", true, true, ":: is no peer's address (every address is ::/0)"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.entry);
        address_range r;
        ASSERT_TRUE(parse_range(k.entry, &r));
        const char* why = why_range_matches_nothing(r, k.ipv4_peers, k.ipv6_peers);
        if (k.why == nullptr) {
            // The message is evaluated only when the check fails, and then why is not null, so a
            // null pointer is never streamed.
            EXPECT_EQ(why, nullptr) << why;
        } else {
            ASSERT_NE(why, nullptr);
            EXPECT_STREQ(why, k.why);
        }
    }
}

TEST(ProxyFrom, ListsChooseWhichPeersMustSendAHeader) {
    char bad[80] = "";
    // set_proxy_from replaces the list that needs_proxy_header consults, so the checks below
    // depend on the order of these calls.
    ASSERT_TRUE(set_proxy_from("127.0.0.1, 10.0.0.0/8, ::1", bad, sizeof bad));
    net_address a;
    for (const char* yes : {"127.0.0.1", "10.9.8.7", "::1"}) {
        ASSERT_TRUE(parse_address(yes, &a));
        EXPECT_TRUE(needs_proxy_header(a)) << yes;
    }
    for (const char* no : {"127.0.0.2", "::2", "192.0.2.1"}) {
        ASSERT_TRUE(parse_address(no, &a));
        EXPECT_FALSE(needs_proxy_header(a)) << no;
    }
    // The first entry is valid and the second is a host name. The call fails as a whole and copies
    // the offending entry, without its leading blank, into bad.
    EXPECT_FALSE(set_proxy_from("127.0.0.1, haproxy.example", bad, sizeof bad));
    EXPECT_STREQ(bad, "haproxy.example");
    // The loop above left an unlisted address in a. It must be one that the earlier list matched,
    // or the false below would prove nothing.
    ASSERT_TRUE(parse_address("127.0.0.1", &a));
    EXPECT_FALSE(needs_proxy_header(a));  // a refused list leaves none
    // An empty list is accepted, not refused: it means that no peer has to send a header. It also
    // leaves no entries behind for tests that run later in this process.
    ASSERT_TRUE(set_proxy_from("", bad, sizeof bad));
    EXPECT_FALSE(needs_proxy_header(a));
}

}  // namespace
