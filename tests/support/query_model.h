// A model of the full-text search's query language, written from its rules
// and sharing no code with the server's search: the tests and the fuzz
// targets hold the server's parse_query, match_text and evaluate_query
// against it.
//
// The rules it follows:
// - the query is lower-cased (A-Z only) and split into words at spaces and
//   TABs; "and" and "or" set how the next word joins the words before it
//   (or by default), "not" negates the next word; "*" and "**" standing
//   alone are ignored; any other word, with one leading and one trailing
//   "*" dropped and cut to 39 characters, is a term; at most ten terms count
//   and the rest of the query is ignored;
// - the terms form groups: each term not joined by "and" opens a group; the
//   query is true when some group is true; a group is true when its first
//   term's value is, and every further term of it has been seen and is true;
// - a term's value is its negation until its word is seen, then the
//   opposite;
// - a text (up to its first NUL) is walked from its first byte that is no
//   blank, one byte at a time, lower-casing each; at each byte every term
//   not yet seen whose word begins there (without regard to case) is seen,
//   in the terms' order, and the query is decided anew; the walk stops once
//   it is true or every term has been seen; then every term counts as seen
//   and, unless the query was already true, it is decided once more;
// - no terms: every text matches; a text of blanks only matches no query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gopher/search.h"

namespace query_model {

// One term of a query, and where the walk left it.
struct Term {
    std::string word;
    bool negate = false;
    bool joined_by_and = false;
    bool found = false;
    bool value = false;
};

// A to Z as a to z; every other byte as it is.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether the word occurs in the text at the position, without regard to case.
inline bool occurs_at(std::string_view text, std::size_t position, std::string_view word) {
    if (word.empty() || position > text.size() || text.size() - position < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (lower(text[position + k]) != lower(word[k])) return false;
    }
    return true;
}

// The terms of a query.
inline std::vector<Term> parse(std::string_view query) {
    std::vector<Term> terms;
    Term next;
    std::size_t p = 0;
    while (terms.size() < static_cast<std::size_t>(kMaxTerms)) {
        while (p < query.size() && blank(query[p])) ++p;
        if (p == query.size()) break;
        std::string word;
        while (p < query.size() && !blank(query[p])) word += lower(query[p++]);
        if (word == "*" || word == "**") continue;
        if (word == "and" || word == "or") {
            next.joined_by_and = word == "and";
        } else if (word == "not") {
            next.negate = true;
        } else {
            if (word.front() == '*') word.erase(word.begin());
            if (!word.empty() && word.back() == '*') word.pop_back();
            next.word = word.substr(0, 39);
            terms.push_back(next);
            next = Term{};
        }
    }
    return terms;
}

// Whether the query is true with its terms as they stand.
inline bool is_true(const std::vector<Term>& terms) {
    std::size_t first = 0;
    while (first < terms.size()) {
        std::size_t end = first + 1;
        while (end < terms.size() && terms[end].joined_by_and) ++end;
        bool group = terms[first].value;
        for (std::size_t i = first + 1; i < end; ++i) group = group && terms[i].found && terms[i].value;
        if (group) return true;
        first = end;
    }
    return false;
}

// What matching one text gives: the answer (0 match, 1 no match, as the
// server's match_text), how many of the text's first bytes the walk
// lower-cased, and the terms as it left them.
struct Walk {
    int answer = 1;
    std::size_t lowered = 0;
    std::vector<Term> terms;
};

// Matches a text (up to its first NUL).
inline Walk match(std::vector<Term> terms, std::string_view text) {
    Walk walk;
    walk.terms = std::move(terms);
    std::vector<Term>& t = walk.terms;
    if (t.empty()) {
        walk.answer = 0;
        return walk;
    }
    text = text.substr(0, text.find('\0'));
    for (Term& each : t) {
        each.found = false;
        each.value = each.negate;
    }
    std::size_t p = 0;
    while (p < text.size() && blank(text[p])) ++p;
    if (p == text.size()) return walk;

    std::size_t unseen = t.size();
    bool decided = false;
    for (; p < text.size() && !decided; ++p) {
        for (std::size_t i = 0; i < t.size() && !decided; ++i) {
            if (t[i].found || !occurs_at(text, p, t[i].word)) continue;
            t[i].found = true;
            t[i].value = !t[i].negate;
            --unseen;
            walk.answer = is_true(t) ? 0 : 1;
            decided = walk.answer == 0 || unseen == 0;
        }
    }
    walk.lowered = p;
    for (Term& each : t) each.found = true;
    if (walk.answer != 0) walk.answer = is_true(t) ? 0 : 1;
    return walk;
}

// A text as the walk leaves it: its first `lowered` bytes lower-cased.
inline std::string lowered_text(std::string text, std::size_t lowered) {
    for (std::size_t i = 0; i < lowered && i < text.size(); ++i) text[i] = lower(text[i]);
    return text;
}

// The server's parsed terms as the model's.
inline std::vector<Term> from(const query_terms& parsed) {
    std::vector<Term> terms;
    for (int i = 0; i < parsed.count && i < kMaxTerms; ++i) {
        const term& e = parsed.entries[i];
        Term t;
        t.word.assign(e.word, e.length);
        t.negate = e.negate != 0;
        t.joined_by_and = e.connector == 2;
        t.found = e.found != 0;
        t.value = e.value != 0;
        terms.push_back(t);
    }
    return terms;
}

}  // namespace query_model
