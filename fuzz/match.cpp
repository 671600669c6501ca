// Fuzz target: the search's fast matcher against the model of the query
// language (tests/support/query_model.h). match_text finds each word's first
// occurrence with one scan and replays those positions; the model walks the
// text a byte at a time as the language's rules say. Both must agree on
// every query and text.
//
// Properties checked:
// - match_text gives the model's answer, leaves the text lower-cased
//   exactly as far as the model's walk did (up to where it stopped), and
//   leaves every term's found and value as the model does;
// - word_scan::find_word gives the same position with every kernel (the
//   best the processor has, 16 bytes at a time, byte by byte) and the
//   position of a plain search, and reads nothing past the text's end (the
//   text lies right before an unmapped page);
// - word_scan::lower_span lower-cases A-Z and nothing else with every
//   kernel, and writes nothing past the text's end.
//
// Input: the query (up to 499 bytes) up to a byte 0xFF; a control byte
// (bit 0: repeat the text, the next byte saying to what length, up to the
// 50000 bytes a document gives; bits 2 to 5: how many of the query's words
// to insert, each described by four more bytes: position (two bytes), which
// word, which letters in capitals, whole or cut by a byte at either end);
// then the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gopher/search.h"
#include "gopher/word_scan.h"
#include "query_model.h"

namespace {

// The first position where the word occurs, A-Z of the text read as a-z,
// by the model's comparison; size when none.
std::size_t plain_find(const std::string& text, const char* word, std::size_t length) {
    if (length == 0) return text.size();
    for (std::size_t i = 0; i + length <= text.size(); ++i) {
        if (query_model::occurs_at(text, i, std::string_view(word, length))) return i;
    }
    return text.size();
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    std::string query = in.until_mark(499);
    query = query.substr(0, query.find('\0'));
    std::uint8_t control = in.byte();
    std::size_t repeat_to = (control & 1) != 0 ? (static_cast<std::size_t>(in.byte()) + 1) * 200 : 0;
    unsigned inserts = (control >> 2) & 15;
    struct insert {
        unsigned position, which, capitals, cut;
    };
    std::vector<insert> planned;
    for (unsigned i = 0; i < inserts; ++i) {
        insert x{};
        x.position = in.below(65536);
        x.which = in.byte();
        x.capitals = in.byte();
        x.cut = in.byte();
        planned.push_back(x);
    }
    std::string text = in.rest();

    std::string parsed_query = query;
    query_terms terms{};
    int count = parse_query(&terms, parsed_query.data());

    // Long texts, and the query's words in them (in capitals here and
    // there, some cut short) so that words are found as well as missed.
    if (repeat_to > 0 && !text.empty()) {
        std::string base = text;
        while (text.size() < repeat_to) text += base;
    }
    for (const insert& x : planned) {
        if (count == 0) break;
        const term& t = terms.entries[x.which % static_cast<unsigned>(count)];
        std::string word(t.word, t.length);
        for (std::size_t k = 0; k < word.size(); ++k) {
            if ((x.capitals >> (k % 8)) & 1) word[k] = upper(word[k]);
        }
        if (x.cut % 4 == 2 && !word.empty()) word.pop_back();
        if (x.cut % 4 == 3 && !word.empty()) word.erase(0, 1);
        text.insert(x.position % (text.size() + 1), word);
    }
    if (text.size() > static_cast<std::size_t>(kSearchWindow)) text.resize(kSearchWindow);

    // The matcher on the text in a buffer of the search's size whose end is
    // guarded, the document followed by its NUL; the model on the same text.
    fuzz::Guarded memory(static_cast<std::size_t>(kTextBufferSize));
    std::memcpy(memory.get(), text.data(), text.size());
    memory.get()[text.size()] = '\0';
    query_terms new_terms = terms;
    query_model::Walk want = query_model::match(query_model::from(terms), text);
    int got = match_text(&new_terms, memory.get());
    fuzz::require(got == want.answer, "match_text differs from the model");
    std::string lowered_as_walked = query_model::lowered_text(text, want.lowered);
    fuzz::require(std::memcmp(memory.get(), lowered_as_walked.data(), text.size()) == 0 && memory.get()[text.size()] == '\0',
                  "match_text lower-cases the text other than the model");
    for (int i = 0; i < count; ++i) {
        const query_model::Term& m = want.terms[static_cast<std::size_t>(i)];
        fuzz::require((new_terms.entries[i].found != 0) == m.found && (new_terms.entries[i].value != 0) == m.value &&
                          new_terms.entries[i].value <= 1,
                      "match_text leaves a term other than the model");
    }

    // Every kernel of the scan, on the text up to its first NUL lying right
    // before an unmapped page.
    std::string document = text.substr(0, text.find('\0'));
    fuzz::Guarded exact(document.size());
    std::memcpy(exact.get(), document.data(), document.size());
    std::string lowered = document;
    for (char& c : lowered) c = query_model::lower(c);
    for (word_scan::kernel k : {word_scan::kernel::best, word_scan::kernel::sse2, word_scan::kernel::bytes}) {
        std::memcpy(exact.get(), document.data(), document.size());
        word_scan::lower_span(exact.get(), document.size(), k);
        fuzz::require(std::memcmp(exact.get(), lowered.data(), document.size()) == 0,
                      "lower_span differs from lower-casing byte by byte");
    }
    std::memcpy(exact.get(), document.data(), document.size());
    for (int i = 0; i < count; ++i) {
        const term& t = terms.entries[i];
        std::size_t plain = plain_find(document, t.word, t.length);
        for (word_scan::kernel k : {word_scan::kernel::best, word_scan::kernel::sse2, word_scan::kernel::bytes}) {
            fuzz::require(word_scan::find_word(exact.get(), document.size(), t.word, t.length, k) == plain,
                          "find_word differs from a plain search");
        }
    }
    return 0;
}
