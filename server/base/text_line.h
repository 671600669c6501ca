// A line of a fixed form built from its parts, without a format to parse:
// the monitor's lines and the log records that every request writes. Each
// part is taken as far as it fits and the whole is cut at Size - 1
// characters, so the bytes are those of one snprintf of the same parts into
// a buffer of Size bytes ("%s", "%20s", "%d", "%lld", "%u").
#pragma once

#include <cstddef>
#include <cstring>

template <std::size_t Size>
struct text_line {
    static_assert(Size > 0);
    char text[Size];
    std::size_t n = 0;

    void add(const char* part, std::size_t length) {
        std::size_t room = Size - 1 - n;
        if (length > room) length = room;
        std::memcpy(text + n, part, length);
        n += length;
    }
    void add(const char* part) { add(part, std::strlen(part)); }
    void add(char c) {
        if (n < Size - 1) text[n++] = c;
    }
    // As "%<width>s": the part right-aligned in width characters, never cut
    // to them.
    void add_right(const char* part, std::size_t width) {
        std::size_t length = std::strlen(part);
        for (std::size_t i = length; i < width && n < Size - 1; ++i) text[n++] = ' ';
        add(part, length);
    }
    // As "%llu" and "%lld" (and "%u", "%d" of smaller types).
    void add_unsigned(unsigned long long value) {
        char digits[20];
        std::size_t d = sizeof digits;
        do {
            digits[--d] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        add(digits + d, sizeof digits - d);
    }
    void add_decimal(long long value) {
        if (value < 0) {
            add('-');
            // The negation in unsigned arithmetic holds the lowest value too.
            add_unsigned(0ULL - static_cast<unsigned long long>(value));
        } else {
            add_unsigned(static_cast<unsigned long long>(value));
        }
    }
    std::size_t length() const { return n; }
    char* finish() {
        text[n] = '\0';
        return text;
    }
};
