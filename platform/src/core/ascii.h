// ASCII case for the whole layer: names (classes, registered messages,
// modules, profile keys, files, menu letters) match without regard to the
// case of A-Z only; every other byte, and the host's locale, play no part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat::ascii {

// The lower-case form of one character (A-Z only change).
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The lower-case form of a text.
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Whether two texts are equal without regard to case.
inline bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whether a text begins with a prefix, without regard to case.
inline bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace plat::ascii
