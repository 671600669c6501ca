// Fuzz target: the search's query language. parse_query turns the client's
// words into at most ten terms with "and", "or" and "not"; match_text walks
// a document's text (in a buffer of the search's size, in guarded memory)
// and evaluate_query decides.
//
// Properties checked:
// - the terms are what the documented parsing gives: at most ten, each word
//   lower case, at most 39 characters, without blanks, with its length;
// - match_text's answer equals that of the model of the query language
//   (tests/support/query_model.h), and it never reads or writes past the
//   text;
// - evaluate_query, on any term values, agrees with the model's groups:
//   a run of terms joined by "and" is true when each of its terms is.
//
// Input: the query (up to 499 bytes) up to a byte 0xFF, then the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gopher/search.h"
#include "query_model.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    std::string query = in.until_mark(499);
    query = query.substr(0, query.find('\0'));
    std::string text = in.rest();
    if (text.size() > static_cast<std::size_t>(kSearchWindow)) text.resize(kSearchWindow);

    // The query as the search record holds it: a 500-byte field.
    fuzz::Guarded query_memory(500);
    std::memcpy(query_memory.get(), query.c_str(), query.size() + 1);
    query_terms terms{};
    int count = parse_query(&terms, query_memory.get());

    std::vector<query_model::Term> want = query_model::parse(query);
    fuzz::require(count == static_cast<int>(want.size()) && terms.count == count,
                  "term count differs from the documented parsing");
    for (int i = 0; i < count; ++i) {
        const term& t = terms.entries[i];
        const query_model::Term& m = want[static_cast<std::size_t>(i)];
        fuzz::require(std::memchr(t.word, '\0', sizeof t.word) != nullptr, "term word not terminated");
        fuzz::require(t.length == std::strlen(t.word), "term length is not its word's");
        fuzz::require(m.word == t.word, "term word differs from the documented parsing");
        fuzz::require((t.negate != 0) == m.negate, "term negation differs from the documented parsing");
        fuzz::require(t.connector == (m.joined_by_and ? 2 : 1), "term connector differs from the documented parsing");
        for (const char* p = t.word; *p; ++p) {
            fuzz::require(!(*p >= 'A' && *p <= 'Z') && *p != ' ' && *p != '\t', "term word not lower case or blank-free");
        }
    }

    // The text in a buffer of the search's size whose end is guarded; the
    // document is followed by its NUL, as match_file leaves it.
    fuzz::Guarded text_memory(static_cast<std::size_t>(kTextBufferSize));
    char* buffer = text_memory.get();
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    int result = match_text(&terms, buffer);
    fuzz::require(result == 0 || result == 1, "match_text returned neither 0 nor 1");
    fuzz::require(result == query_model::match(want, text).answer, "match_text differs from the documented walk");

    // evaluate_query on term values the walk would not reach: each term's
    // found and value bits from the text's first bytes.
    for (int i = 0; i < count; ++i) {
        unsigned bits = i < static_cast<int>(text.size()) ? static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) : 0;
        terms.entries[i].found = static_cast<std::uint16_t>(bits & 1);
        terms.entries[i].value = static_cast<std::uint16_t>((bits >> 1) & 1);
        want[static_cast<std::size_t>(i)].found = (bits & 1) != 0;
        want[static_cast<std::size_t>(i)].value = ((bits >> 1) & 1) != 0;
    }
    fuzz::require(evaluate_query(&terms) == (query_model::is_true(want) ? 0 : 1), "evaluate_query differs from the documented groups");
    return 0;
}
