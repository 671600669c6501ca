// The query language of the full-text search: parsing, matching a text,
// and the evaluation of "and", "or" and "not".
#include <gtest/gtest.h>

#include <string>

#include "gopher/search.h"

namespace {

// Parses a query and matches a text, as the search does for one document.
int match(std::string query, std::string text) {
    query_terms terms{};
    parse_query(&terms, query.data());
    return match_text(&terms, text.data());
}

TEST(Query, MatchesTextsAsTheLanguageSays) {
    static const struct {
        const char* query;
        const char* text;
        int result;  // 0 match, 1 no match
    } kCases[] = {
        {"", "anything at all", 0},
        {"", "", 0},
        {"   \t ", "x", 0},
        {"gopher", "", 1},
        {"gopher", " \t  \t", 1},
        {"gopher", "The Gopher protocol", 0},
        {"GOPHER", "the gopher protocol", 0},
        {"Gopher", "GOPHER", 0},
        {"pher", "a gopher hole", 0},
        {"gopher", "go pher", 1},
        {"cat dog", "a dog", 0},
        {"cat dog", "a bird", 1},
        {"cat or dog", "a cat", 0},
        {"cat and dog", "a cat", 1},
        {"cat and dog", "a dog and a cat", 0},
        {"cat AND dog", "a dog and a cat", 0},
        {"not cat", "a dog", 0},
        {"not cat", "a dog and later a cat", 1},
        {"NOT cat", "a cat", 1},
        {"cat and not dog", "a cat", 0},
        {"cat and not dog", "a cat and a dog", 1},
        {"cat and dog or bird", "a bird", 0},
        {"cat and dog or bird", "a cat", 1},
        {"cat or dog and bird", "a cat", 0},
        {"cat or dog and bird", "a dog", 1},
        {"cat or dog and bird", "a bird and a dog", 0},
        {"*", "x", 0},
        {"** cat", "a dog", 1},
        {"* cat **", "a cat", 0},
        {"*cat*", "concatenate", 0},
        {"*cat", "cat", 0},
        {"cat*", "cats", 0},
        {"***", "a * star", 0},
        {"***", "no star", 1},
        {"and cat", "a cat", 0},
        {"cat and or dog", "a dog", 0},
        {"cat or and dog", "a dog", 1},
        {"not", "x", 0},
        {"a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 k", "only k here", 1},
        {"b1 b2 b3 b4 b5 b6 b7 b8 b9 b10 k", "has b10", 0},
        {"cat and dog", "", 1},
        {"x", "\xe4x", 0},
        {"\xc4", "\xc4", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("query \"") + c.query + "\" text \"" + c.text + "\"");
        EXPECT_EQ(match(c.query, c.text), c.result);
    }
}

TEST(Query, WordsLongerThanThirtyNineCharactersAreCut) {
    std::string long_word(45, 'w');
    query_terms terms{};
    std::string query = long_word;
    EXPECT_EQ(parse_query(&terms, query.data()), 1);
    EXPECT_EQ(terms.entries[0].length, 39);
    EXPECT_EQ(std::string(terms.entries[0].word), std::string(39, 'w'));
    EXPECT_EQ(match(long_word, std::string(39, 'w')), 0);
    EXPECT_EQ(match(long_word, std::string(38, 'w')), 1);
}

TEST(Query, ParseRecordsOperatorsOnTheNextTerm) {
    query_terms terms{};
    std::string query = "Alpha and not *Beta* or Gamma not";
    ASSERT_EQ(parse_query(&terms, query.data()), 3);
    EXPECT_EQ(query, "alpha and not *beta* or gamma not");  // lower-cased in place
    EXPECT_STREQ(terms.entries[0].word, "alpha");
    EXPECT_EQ(terms.entries[0].connector, 1);
    EXPECT_EQ(terms.entries[0].negate, 0);
    EXPECT_STREQ(terms.entries[1].word, "beta");
    EXPECT_EQ(terms.entries[1].length, 4);
    EXPECT_EQ(terms.entries[1].connector, 2);
    EXPECT_EQ(terms.entries[1].negate, 1);
    EXPECT_STREQ(terms.entries[2].word, "gamma");
    EXPECT_EQ(terms.entries[2].connector, 1);
    EXPECT_EQ(terms.entries[2].negate, 0);
    // The trailing "not" belongs to a fourth term that never comes.
    EXPECT_EQ(terms.entries[3].negate, 1);
    EXPECT_EQ(terms.count, 3);
}

TEST(Query, AtMostTenTermsAndTheRestIsIgnored) {
    query_terms terms{};
    std::string query = "a b c d e f g h i j k l";
    EXPECT_EQ(parse_query(&terms, query.data()), 10);
    EXPECT_STREQ(terms.entries[9].word, "j");
}

TEST(Query, WalkStopsAsSoonAsTheQueryIsTrue) {
    // The walk lower-cases the text as it goes, so the part after the point
    // where it stopped keeps its case.
    query_terms terms{};
    std::string query = "cat";
    parse_query(&terms, query.data());
    std::string text = "A CAT AND A DOG";
    EXPECT_EQ(match_text(&terms, text.data()), 0);
    EXPECT_EQ(text, "a cAT AND A DOG");
}

TEST(Query, WalkStopsWhenEveryWordIsFound) {
    query_terms terms{};
    std::string query = "not cat";
    parse_query(&terms, query.data());
    std::string text = "CAT DOG";
    EXPECT_EQ(match_text(&terms, text.data()), 1);
    EXPECT_EQ(text, "cAT DOG");
}

TEST(Query, TextEndsAtItsFirstNul) {
    query_terms terms{};
    std::string query = "dog";
    parse_query(&terms, query.data());
    char text[] = "cat\0dog";
    EXPECT_EQ(match_text(&terms, text), 1);
}

TEST(Query, EvaluateGroupsAndTerms) {
    // "a and b or c": groups {a, b} and {c}.
    query_terms terms{};
    std::string query = "a and b or c";
    parse_query(&terms, query.data());
    auto set = [&](int i, int found, int value) {
        terms.entries[i].found = static_cast<std::uint16_t>(found);
        terms.entries[i].value = static_cast<std::uint16_t>(value);
    };
    set(0, 1, 1);
    set(1, 0, 0);
    set(2, 0, 0);
    EXPECT_EQ(evaluate_query(&terms), 1);  // b not yet seen: the group is false
    set(1, 1, 1);
    EXPECT_EQ(evaluate_query(&terms), 0);
    set(0, 0, 0);
    set(1, 1, 1);
    EXPECT_EQ(evaluate_query(&terms), 1);  // a group is as true as its first term
    set(2, 1, 1);
    EXPECT_EQ(evaluate_query(&terms), 0);

    query_terms none{};
    EXPECT_EQ(evaluate_query(&none), 1);
}

}  // namespace
