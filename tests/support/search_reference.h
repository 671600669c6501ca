// The search's first matcher, kept as the reference that the fast one must
// agree with: it walks the text a byte at a time, lower-casing each byte in
// place, tries every word not yet seen at that position, evaluates the
// query after each word found, and stops as soon as the query is true or
// every word has been seen; then every term counts as seen for a last
// evaluation. Used by the unit tests and the differential fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gopher/search.h"

namespace reference {

inline char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool starts_with_word(const char* p, const char* word, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (p[i] == '\0' || lower_char(p[i]) != word[i]) return false;
    }
    return true;
}

inline int evaluate_query(const query_terms* terms) {
    bool any = false;
    bool group = false;
    for (int i = 0; i < terms->count; ++i) {
        const term& t = terms->entries[i];
        if (i == 0 || t.connector != 2) {
            if (i > 0 && group) any = true;
            group = t.value != 0;
        } else if (t.found == 0) {
            group = false;
        } else {
            group = group && t.value == 1;
        }
    }
    if (terms->count > 0 && group) any = true;
    return any ? 0 : 1;
}

inline int match_text(query_terms* terms, char* text) {
    int count = terms->count;
    if (count == 0) return 0;
    for (int i = 0; i < count; ++i) {
        terms->entries[i].found = 0;
        terms->entries[i].value = terms->entries[i].negate;
    }
    int missing = count;

    char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return 1;

    int result = 1;
    bool stop = false;
    for (; *p != '\0' && !stop; ++p) {
        *p = lower_char(*p);
        for (int i = 0; i < count; ++i) {
            term& t = terms->entries[i];
            if (t.word[0] != *p || t.found != 0 || !starts_with_word(p, t.word, t.length)) continue;
            t.found = 1;
            t.value = static_cast<std::uint16_t>(1 - t.negate);
            --missing;
            result = evaluate_query(terms);
            if (result == 0 || missing == 0) {
                stop = true;
                break;
            }
        }
    }

    for (int i = 0; i < count; ++i) terms->entries[i].found = 1;
    if (result != 0) result = evaluate_query(terms);
    return result;
}

}  // namespace reference
