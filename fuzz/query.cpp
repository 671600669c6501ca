// Fuzz target: the search's query language. parse_query turns the client's
// words into at most ten terms with "and", "or" and "not"; match_text walks
// a document's text (in a buffer of the search's size, in guarded memory)
// and evaluate_query decides.
//
// Properties checked:
// - the terms are what the documented parsing gives: at most ten, each word
//   lower case, at most 39 characters, without blanks, with its length;
// - match_text's answer equals that of a plain model of the documented
//   walk (lower-case the text up to its first NUL, look for each word at
//   every position, stop once the query is true or every word was seen,
//   then decide with every term marked as seen), and it never reads or
//   writes past the text;
// - evaluate_query, on any term values, agrees with the documented groups:
//   a run of terms joined by "and" is true when each of its terms is.
//
// Input: the query (up to 499 bytes) up to a byte 0xFF, then the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gopher/search.h"

namespace {

struct ModelTerm {
    std::string word;
    bool negate = false;
    int connector = 1;
    bool found = false;
    bool value = false;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The documented parsing of a query.
std::vector<ModelTerm> model_parse(std::string query) {
    for (char& c : query) c = lower(c);
    std::vector<ModelTerm> terms(kMaxTerms);
    std::size_t count = 0;
    std::size_t p = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (count < static_cast<std::size_t>(kMaxTerms)) {
        while (p < query.size() && blank(query[p])) ++p;
        std::size_t start = p;
        while (p < query.size() && !blank(query[p])) ++p;
        std::string word = query.substr(start, p - start);
        if (word.empty()) break;
        if (word == "*" || word == "**") continue;
        if (word == "and") terms[count].connector = 2;
        else if (word == "or") terms[count].connector = 1;
        else if (word == "not") terms[count].negate = true;
        else {
            if (word[0] == '*') word.erase(0, 1);
            if (!word.empty() && word.back() == '*') word.pop_back();
            terms[count].word = word.substr(0, 39);
            ++count;
        }
    }
    terms.resize(count);
    return terms;
}

// The documented decision: true (0) when some group is true.
int model_evaluate(const std::vector<ModelTerm>& terms) {
    bool any = false;
    bool group = false;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const ModelTerm& t = terms[i];
        if (i == 0 || t.connector != 2) {
            if (i > 0 && group) any = true;
            group = t.value;
        } else if (!t.found) {
            group = false;
        } else {
            group = group && t.value;
        }
    }
    if (!terms.empty() && group) any = true;
    return any ? 0 : 1;
}

// The documented walk over a text.
int model_match(std::vector<ModelTerm> terms, std::string text) {
    if (terms.empty()) return 0;
    text = text.substr(0, text.find('\0'));
    for (ModelTerm& t : terms) {
        t.found = false;
        t.value = t.negate;
    }
    std::size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p == text.size()) return 1;
    for (char& c : text) c = lower(c);
    std::size_t missing = terms.size();
    int result = 1;
    bool stop = false;
    for (; p < text.size() && !stop; ++p) {
        for (ModelTerm& t : terms) {
            if (t.found || t.word.empty() || text.compare(p, t.word.size(), t.word) != 0) continue;
            t.found = true;
            t.value = !t.negate;
            --missing;
            result = model_evaluate(terms);
            if (result == 0 || missing == 0) {
                stop = true;
                break;
            }
        }
    }
    for (ModelTerm& t : terms) t.found = true;
    if (result != 0) result = model_evaluate(terms);
    return result;
}

}  // namespace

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

    std::vector<ModelTerm> want = model_parse(query);
    fuzz::require(count == static_cast<int>(want.size()) && terms.count == count,
                  "term count differs from the documented parsing");
    for (int i = 0; i < count; ++i) {
        const term& t = terms.entries[i];
        const ModelTerm& m = want[static_cast<std::size_t>(i)];
        fuzz::require(std::memchr(t.word, '\0', sizeof t.word) != nullptr, "term word not terminated");
        fuzz::require(t.length == std::strlen(t.word), "term length is not its word's");
        fuzz::require(m.word == t.word, "term word differs from the documented parsing");
        fuzz::require((t.negate != 0) == m.negate, "term negation differs from the documented parsing");
        fuzz::require(t.connector == m.connector, "term connector differs from the documented parsing");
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
    fuzz::require(result == model_match(want, text), "match_text differs from the documented walk");

    // evaluate_query on term values the walk would not reach: each term's
    // found and value bits from the text's first bytes.
    for (int i = 0; i < count; ++i) {
        unsigned bits = i < static_cast<int>(text.size()) ? static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) : 0;
        terms.entries[i].found = static_cast<std::uint16_t>(bits & 1);
        terms.entries[i].value = static_cast<std::uint16_t>((bits >> 1) & 1);
        want[static_cast<std::size_t>(i)].found = (bits & 1) != 0;
        want[static_cast<std::size_t>(i)].value = ((bits >> 1) & 1) != 0;
    }
    fuzz::require(evaluate_query(&terms) == model_evaluate(want), "evaluate_query differs from the documented groups");
    return 0;
}
