// Fuzz target: the search's fast matcher against its first one. match_text
// finds each word's first occurrence with one scan and replays those
// positions; the first matcher (tests/support/search_reference.h) walked
// the text a byte at a time. Both must agree on every query and text.
//
// Properties checked:
// - match_text gives the first matcher's answer, leaves the text lower-cased
//   exactly as far as the first matcher did (up to where its walk stopped),
//   and leaves every term's found and value as it did;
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
#include "search_reference.h"

namespace {

// The first position where the word occurs, A-Z of the text read as a-z,
// by the first matcher's comparison; size when none.
std::size_t plain_find(const std::string& text, const char* word, std::size_t length) {
    if (length == 0) return text.size();
    for (std::size_t i = 0; i + length <= text.size(); ++i) {
        if (reference::starts_with_word(text.c_str() + i, word, length)) return i;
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

    // Both matchers on the same text, each in a buffer of the search's size
    // whose end is guarded, the document followed by its NUL.
    fuzz::Guarded old_memory(static_cast<std::size_t>(kTextBufferSize));
    fuzz::Guarded new_memory(static_cast<std::size_t>(kTextBufferSize));
    std::memcpy(old_memory.get(), text.data(), text.size());
    std::memcpy(new_memory.get(), text.data(), text.size());
    old_memory.get()[text.size()] = '\0';
    new_memory.get()[text.size()] = '\0';
    query_terms old_terms = terms;
    query_terms new_terms = terms;
    int want = reference::match_text(&old_terms, old_memory.get());
    int got = match_text(&new_terms, new_memory.get());
    fuzz::require(got == want, "match_text differs from the first matcher");
    fuzz::require(std::memcmp(old_memory.get(), new_memory.get(), text.size() + 1) == 0,
                  "match_text lower-cases the text other than the first matcher");
    for (int i = 0; i < count; ++i) {
        fuzz::require(old_terms.entries[i].found == new_terms.entries[i].found &&
                          old_terms.entries[i].value == new_terms.entries[i].value,
                      "match_text leaves a term other than the first matcher");
    }

    // Every kernel of the scan, on the text up to its first NUL lying right
    // before an unmapped page.
    std::string document = text.substr(0, text.find('\0'));
    fuzz::Guarded exact(document.size());
    std::memcpy(exact.get(), document.data(), document.size());
    std::string lowered = document;
    for (char& c : lowered) c = reference::lower_char(c);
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
