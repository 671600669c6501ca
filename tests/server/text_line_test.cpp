// The line builder of the monitor and the log records, held to snprintf of
// the same parts into a buffer of the same size.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/text_line.h"

namespace {

// One line's parts as the builder takes them and as a format writes them.
struct Part {
    enum Kind { text, right20, decimal, unsigned_number } kind;
    std::string s;
    long long d = 0;
    unsigned long long u = 0;
};

Part text(std::string s) { return {Part::text, std::move(s)}; }
Part right20(std::string s) { return {Part::right20, std::move(s)}; }
Part decimal(long long d) { return {Part::decimal, "", d}; }
Part unsigned_number(unsigned long long u) { return {Part::unsigned_number, "", 0, u}; }

// The parts through the builder, in a buffer of Size bytes.
template <std::size_t Size>
std::string built(const std::vector<Part>& parts) {
    text_line<Size> line;
    for (const Part& p : parts) {
        switch (p.kind) {
        case Part::text: line.add(p.s.c_str()); break;
        case Part::right20: line.add_right(p.s.c_str(), 20); break;
        case Part::decimal: line.add_decimal(p.d); break;
        case Part::unsigned_number: line.add_unsigned(p.u); break;
        }
    }
    std::string out = line.finish();
    EXPECT_EQ(out.size(), line.length());
    return out;
}

// The parts through one snprintf of their formats.
std::string formatted(std::size_t size, const std::vector<Part>& parts) {
    std::string all;
    for (const Part& p : parts) {
        char piece[4096];
        switch (p.kind) {
        case Part::text: std::snprintf(piece, sizeof piece, "%s", p.s.c_str()); break;
        case Part::right20: std::snprintf(piece, sizeof piece, "%20s", p.s.c_str()); break;
        case Part::decimal: std::snprintf(piece, sizeof piece, "%lld", p.d); break;
        case Part::unsigned_number: std::snprintf(piece, sizeof piece, "%llu", p.u); break;
        }
        all += piece;
    }
    std::string buffer(size, '\0');
    std::snprintf(buffer.data(), size, "%s", all.c_str());
    return buffer.c_str();
}

TEST(TextLine, GivesTheBytesOfSnprintf) {
    const std::string long_name(600, 'n');
    const std::vector<std::vector<Part>> cases = {
        {},
        {text("")},
        {text("connected ...")},
        {right20(""), text(" ("), decimal(9), text(")\t"), text("received "), text(""), text(" ...")},
        {right20("127.0.0.1"), text(" ("), decimal(INT_MIN), text(")\t"), decimal(LLONG_MIN), text(" bytes")},
        {right20("2001:db8::1:2:3:4:5"), text(" ("), decimal(INT_MAX), text(")\t"), decimal(LLONG_MAX)},
        {right20("12345678901234567890"), text(" ("), decimal(-1), text(")")},
        {right20("123456789012345678901"), decimal(0)},  // wider than 20: never cut to it
        {right20(long_name), text(" ("), decimal(5), text(")\tsending "), text(long_name)},
        {text("sending "), decimal(0), text(" bytes")},
        {text("c:\\x\\a.txt"), text(", "), decimal(4294967301LL), text(" bytes")},
        {unsigned_number(0), text("."), unsigned_number(255), text("."), unsigned_number(ULLONG_MAX)},
        {text(" port "), unsigned_number(65535), text(" through "), text(long_name)},
    };
    for (const auto& parts : cases) {
        std::string whole = formatted(4096, parts);
        SCOPED_TRACE(whole);
        EXPECT_EQ(built<4096>(parts), whole);
        // Cut where snprintf cuts: in a padding, a number, a name, at 0.
        EXPECT_EQ(built<1>(parts), formatted(1, parts));
        EXPECT_EQ(built<2>(parts), formatted(2, parts));
        EXPECT_EQ(built<12>(parts), formatted(12, parts));
        EXPECT_EQ(built<25>(parts), formatted(25, parts));
        EXPECT_EQ(built<40>(parts), formatted(40, parts));
        EXPECT_EQ(built<300>(parts), formatted(300, parts));
    }
}

}  // namespace
