// The query language of the full-text search: parsing, matching a text,
// and the evaluation of "and", "or" and "not".
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "gopher/search.h"
#include "gopher/word_scan.h"
#include "query_model.h"

namespace {

// Parses a query and matches a text, as the search does for one document.
int match(std::string query, std::string text) {
    query_terms terms{};
    parse_query(&terms, query.data());
    return match_text(&terms, text.data());
}

int match_both(const std::string& query, const std::string& text);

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
        EXPECT_EQ(match_both(c.query, c.text), c.result);
    }
}

// The matcher and the model of the query language, on the same query and
// text: the same answer, the text lower-cased as far, and each term left
// the same. Gives the matcher's answer.
int match_both(const std::string& query, const std::string& text) {
    std::string parsed = query;
    query_terms terms{};
    parse_query(&terms, parsed.data());
    std::vector<query_model::Term> model_terms = query_model::parse(query);
    EXPECT_EQ(terms.count, model_terms.size()) << "parsed other than the model";
    query_model::Walk want = query_model::match(model_terms, text);
    std::string new_text = text;
    int got = match_text(&terms, new_text.data());
    EXPECT_EQ(got, want.answer) << "the model says otherwise";
    EXPECT_EQ(new_text, query_model::lowered_text(text, want.lowered)) << "lower-cased other than the model";
    std::vector<query_model::Term> left = query_model::from(terms);
    for (std::size_t i = 0; i < left.size() && i < want.terms.size(); ++i) {
        EXPECT_EQ(left[i].word, want.terms[i].word) << "term " << i;
        EXPECT_EQ(left[i].found, want.terms[i].found) << "term " << i;
        EXPECT_EQ(left[i].value, want.terms[i].value) << "term " << i;
    }
    return got;
}

TEST(Query, MatcherAgreesWithTheModelOnTheHardCases) {
    const std::string filler(49990, 'x');
    static const struct {
        const char* what;
        std::string query;
        std::string text;
        int result;  // 0 match, 1 no match
    } kCases[] = {
        // "not" and the order of first occurrences: the walk stops where
        // the query first becomes true.
        {"and not: its word later", "pear and not apple", "a pear, then an apple", 1},
        {"and not: its word absent", "pear and not apple", "a pear", 0},
        {"and not: both at once", "pear and not apple", "pearapple", 1},
        {"not first, its word after", "not apple and pear", "pear apple", 0},
        {"not first, its word before", "not apple and pear", "apple pear", 1},
        {"not alone, word absent", "not apple or pear", "plum", 0},
        {"not alone, its word there", "not apple or pear", "an apple", 1},
        {"the same word twice", "cat and not cat", "a cat", 1},
        {"the same word twice, absent", "not cat and not cat", "a dog", 0},
        {"two words at one position", "catalog and not cat", "catalog", 1},
        {"two words at one position, the other order", "cat and not catalog", "catalog", 1},
        {"a later group decides", "a and b or c", "c then a", 0},
        {"a not that opens a group is true at the first word", "a and b or not c", "a c", 0},
        {"an and-term not yet seen", "a and b or c", "a", 1},
        // Stars.
        {"stars alone are no words", "* ** cat", "a cat", 0},
        {"three stars leave one", "***", "1 * 2", 0},
        {"a star inside stays", "c*t", "cat c*t", 0},
        {"a star inside, not there", "c*t", "cat", 1},
        {"stars at both ends", "*at*", "CATS", 0},
        // Capitals: only A-Z fold.
        {"capitals in the query", "GoPhEr", "the GOPHER hole", 0},
        {"capitals in the text", "gopher", "GOPHER", 0},
        {"bracket is not a capital", "[", "{", 1},
        {"at sign is not a capital", "`", "@", 1},
        // Bytes from 128 up: compared as they are.
        {"a high byte matches itself", "\xe4", "x\xe4y", 0},
        {"no case for high bytes", "\xe4", "\xc4", 1},
        {"high bytes around a word", "cat", "\xff\xfe" "CAT\x80", 0},
        {"a word of high bytes", "\xc3\xa4pfel", "\xc3\xa4PFEL", 0},
        {"only A-Z lower-cased, in long runs", "not x",
         "@AZ[\\]^_`az{|}~\x7f\x80\xc1\xda\xe1\xfa\xff ABCDEFGHIJKLMNOPQRSTUVWYZ @[`{ \xc0\xdb\xe0\xfb"
         "@AZ[\\]^_`az{|}~\x7f\x80\xc1\xda\xe1\xfa\xff ABCDEFGHIJKLMNOPQRSTUVWYZ @[`{ \xc0\xdb\xe0\xfb", 0},
        // The text ends at its first NUL.
        {"word after the NUL", "dog", std::string("cat\0dog", 7), 1},
        {"not: word after the NUL", "not dog", std::string("cat\0dog", 7), 0},
        {"word across the NUL", "catdog", std::string("cat\0dog", 7), 1},
        {"a NUL first", "cat", std::string("\0cat", 4), 1},
        // The 50000 bytes a document gives: the word at the very end, and
        // cut by the end.
        {"word ending at byte 50000", "needle", filler + "needle", 0},
        {"word cut by the end", "needle", filler + "needl", 1},
        {"not: word cut by the end", "not needle", filler + "needl", 0},
        // Leading blanks: a text of blanks never matches, not even "not".
        {"blanks only, not", "not x", " \t \t  ", 1},
        {"blanks before the word", "x", " \t x", 0},
        {"line ends are no blanks", "not x", "\r\n", 0},
        {"empty text, not", "not x", "", 1},
        // Words are cut at 39 bytes.
        {"long word cut, 39 there", std::string(45, 'w'), std::string(39, 'w'), 0},
        {"long word cut, 38 there", std::string(45, 'w'), std::string(38, 'w'), 1},
        // Ten words at most: the eleventh is ignored, also with "not".
        {"eleventh word ignored", "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 k", "k", 1},
        {"tenth word counts", "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 k", "a10", 0},
        {"not after the tenth ignored", "a b c d e f g h i j not k", "k", 1},
        {"ten words all found", "a b c d e f g h i j", "jihgfedcba", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match_both(c.query, c.text), c.result);
    }
}

TEST(Query, MatcherAgreesWithTheModelAtEveryPositionOfALongText) {
    // The scan takes the text in blocks; the word at every offset across
    // a few of them, in capitals or not, cut by the text's end or by a NUL.
    for (std::size_t at = 0; at < 200; ++at) {
        for (const char* word : {"q", "gopher", "GoPhEr", "zyxwvutsrqponmlkjihgfedcbazyxwvutsrqpo"}) {
            std::string text(200, 'g');
            text.replace(at, std::string::npos, std::string(word).substr(0, 200 - at));
            SCOPED_TRACE(std::string(word) + " at " + std::to_string(at));
            std::string lower = word;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            bool whole = at + lower.size() <= 200;
            EXPECT_EQ(match_both(lower, text), whole ? 0 : 1);
            // "and not" is false once its word is seen, true at the end if never.
            EXPECT_EQ(match_both("g and not " + lower, text), whole ? 1 : 0);
            for (word_scan::kernel k : {word_scan::kernel::best, word_scan::kernel::sse2, word_scan::kernel::bytes}) {
                EXPECT_EQ(word_scan::find_word(text.data(), text.size(), lower.data(), lower.size(), k),
                          whole ? at : text.size());
            }
            std::string cut = text;
            if (at + 1 < cut.size()) cut[at + 1] = '\0';
            EXPECT_EQ(match_both(lower, cut), lower.size() == 1 ? 0 : 1);
        }
    }
}

TEST(Query, EveryKernelFindsWordsUpToTheScannedLengthAndNoFurther) {
    // Each word in capitals at every position of texts around the blocks'
    // sizes; the text goes on in memory past the length scanned, so a word
    // that ends exactly there is found and one that runs past it is not.
    // The words' letters take each letter of the alphabet, a and z too,
    // through the byte compared first.
    std::vector<std::string> words = {"gopher", std::string(39, 'w')};
    for (char c = 'a'; c <= 'z'; ++c) words.push_back(std::string(2, c) + "q");
    for (const std::string& word : words) {
        std::string capitals = word;
        for (char& c : capitals) c = static_cast<char>(c - 'a' + 'A');
        for (std::size_t size : {3, 6, 16, 17, 39, 40, 63, 64, 65, 79, 80, 81, 102, 103, 104, 127, 128, 129}) {
            for (std::size_t at = 0; at < size; ++at) {
                std::string text(size + word.size(), '.');
                text.replace(at, word.size(), capitals);
                std::size_t want = at + word.size() <= size ? at : size;
                for (word_scan::kernel k : {word_scan::kernel::best, word_scan::kernel::sse2, word_scan::kernel::bytes}) {
                    ASSERT_EQ(word_scan::find_word(text.data(), size, word.data(), word.size(), k), want)
                        << word << " at " << at << " of " << size << ", kernel " << static_cast<int>(k);
                }
            }
        }
    }
}

TEST(Query, EveryKernelLowerCasesOnlyCapitals) {
    // Every byte value, at every offset from a block's start, in texts
    // of lengths around the blocks' sizes.
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200, 256 + 64}) {
        for (std::size_t start = 0; start < 64; start += 7) {
            std::string text;
            while (text.size() < length) text += bytes.substr((start + text.size()) % 256, 1);
            std::string want = text;
            for (char& c : want) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            for (word_scan::kernel k : {word_scan::kernel::best, word_scan::kernel::sse2, word_scan::kernel::bytes}) {
                std::string got = text;
                word_scan::lower_span(got.data(), got.size(), k);
                EXPECT_EQ(got, want) << "length " << length << " start " << start;
            }
        }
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
