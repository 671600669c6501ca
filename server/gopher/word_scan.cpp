// Scanning a document's text for the search's words.
//
// A word occurs at a position when every byte of the text there, with A-Z
// read as a-z, equals the word's byte. For a letter of the word (a-z) that
// is the text's byte with bit 5 set; for any other byte of the word it is
// the text's byte itself: so each byte of the word has a mask (0x20 for a
// letter, else 0) and matches the text's byte b when (b | mask) == byte.
//
// The scan takes two bytes of the word (the two that are rarest in text),
// compares them with the text 32 (or 16) bytes at a time, and checks the
// whole word only where both agree.
#include "gopher/word_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WORD_SCAN_X86 1
#endif

namespace word_scan {
namespace {

// A word prepared for the scan.
struct pattern {
    const unsigned char* bytes;
    std::size_t length;
    std::size_t first;   // offsets of the two compared bytes, first <= second
    std::size_t second;
};

unsigned char mask_of(unsigned char c) { return (c >= 'a' && c <= 'z') ? 0x20 : 0; }

// How often a byte turns up in text: higher is more common. Letters in
// their order of frequency in English, then blanks and line ends; digits
// and punctuation fall between.
int commonness(unsigned char c) {
    static const char kLetters[] = "zqjxkvbpygfwmucldrhsnioate";
    if (c == ' ') return 40;
    if (c >= 'a' && c <= 'z') return 10 + static_cast<int>(std::strchr(kLetters, c) - kLetters);
    if (c == '\r' || c == '\n' || c == '\t') return 8;
    if (c >= '0' && c <= '9') return 5;
    return c >= 128 ? 1 : 3;
}

pattern prepare(const char* word, std::size_t length) {
    pattern p{};
    p.bytes = reinterpret_cast<const unsigned char*>(word);
    p.length = length;
    // The rarest byte, then the rarest of the others.
    std::size_t a = 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (commonness(p.bytes[i]) < commonness(p.bytes[a])) a = i;
    }
    std::size_t b = a;
    for (std::size_t i = 0; i < length; ++i) {
        if (i != a && (b == a || commonness(p.bytes[i]) <= commonness(p.bytes[b]))) b = i;
    }
    p.first = a < b ? a : b;
    p.second = a < b ? b : a;
    return p;
}

// True when the word occurs whole at t.
inline bool occurs_at(const unsigned char* t, const pattern& p) {
    for (std::size_t k = 0; k < p.length; ++k) {
        if ((t[k] | mask_of(p.bytes[k])) != p.bytes[k]) return false;
    }
    return true;
}

// Byte by byte from position i: the rest of the text.
std::size_t find_from(const unsigned char* t, std::size_t size, std::size_t i, const pattern& p) {
    for (; i + p.length <= size; ++i) {
        if (occurs_at(t + i, p)) return i;
    }
    return size;
}

#ifdef WORD_SCAN_X86

__attribute__((target("avx2"))) std::size_t find_avx2(const unsigned char* t, std::size_t size,
                                                       const pattern& p) {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(p.bytes[p.first]));
    const __m256i first_mask = _mm256_set1_epi8(static_cast<char>(mask_of(p.bytes[p.first])));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(p.bytes[p.second]));
    const __m256i second_mask = _mm256_set1_epi8(static_cast<char>(mask_of(p.bytes[p.second])));
    std::size_t i = 0;
    // Two blocks a pass; every word that starts in them ends before size.
    for (; i + p.length - 1 + 64 <= size; i += 64) {
        const unsigned char* a = t + i + p.first;
        const unsigned char* b = t + i + p.second;
        __m256i a0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), first_mask);
        __m256i b0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), second_mask);
        __m256i a1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32)), first_mask);
        __m256i b1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32)), second_mask);
        __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, first), _mm256_cmpeq_epi8(b0, second));
        __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, first), _mm256_cmpeq_epi8(b1, second));
        if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
        std::uint64_t bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(m0)) |
                             static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m1))) << 32;
        while (bits != 0) {
            std::size_t k = static_cast<std::size_t>(__builtin_ctzll(bits));
            if (occurs_at(t + i + k, p)) return i + k;
            bits &= bits - 1;
        }
    }
    return find_from(t, size, i, p);
}

std::size_t find_sse2(const unsigned char* t, std::size_t size, const pattern& p) {
    const __m128i first = _mm_set1_epi8(static_cast<char>(p.bytes[p.first]));
    const __m128i first_mask = _mm_set1_epi8(static_cast<char>(mask_of(p.bytes[p.first])));
    const __m128i second = _mm_set1_epi8(static_cast<char>(p.bytes[p.second]));
    const __m128i second_mask = _mm_set1_epi8(static_cast<char>(mask_of(p.bytes[p.second])));
    std::size_t i = 0;
    for (; i + p.length - 1 + 16 <= size; i += 16) {
        __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + p.first)), first_mask);
        __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + p.second)), second_mask);
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
        while (bits != 0) {
            std::size_t k = static_cast<std::size_t>(__builtin_ctz(bits));
            if (occurs_at(t + i + k, p)) return i + k;
            bits &= bits - 1;
        }
    }
    return find_from(t, size, i, p);
}

// Lower-cases whole blocks from the start of t[0, size), writing a block
// back only where it holds a capital (most of a text is lower case
// already); gives where the blocks end. A byte c is a capital when
// c - 'A' < 26 unsigned, that is when c + 0x80 - 'A' < -128 + 26 signed.
__attribute__((target("avx2"))) std::size_t lower_avx2(unsigned char* t, std::size_t size) {
    const __m256i shift = _mm256_set1_epi8(static_cast<char>(0x80 - 'A'));
    const __m256i below = _mm256_set1_epi8(-128 + 26);
    const __m256i bit = _mm256_set1_epi8(0x20);
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i + 32));
        __m256i c0 = _mm256_cmpgt_epi8(below, _mm256_add_epi8(v0, shift));
        __m256i c1 = _mm256_cmpgt_epi8(below, _mm256_add_epi8(v1, shift));
        __m256i any = _mm256_or_si256(c0, c1);
        if (_mm256_testz_si256(any, any)) continue;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i), _mm256_or_si256(v0, _mm256_and_si256(c0, bit)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i + 32), _mm256_or_si256(v1, _mm256_and_si256(c1, bit)));
    }
    return i;
}

std::size_t lower_sse2(unsigned char* t, std::size_t size) {
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
    const __m128i below = _mm_set1_epi8(-128 + 26);
    const __m128i bit = _mm_set1_epi8(0x20);
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        __m128i capital = _mm_cmplt_epi8(_mm_add_epi8(v, shift), below);
        if (_mm_movemask_epi8(capital) == 0) continue;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), _mm_or_si128(v, _mm_and_si128(capital, bit)));
    }
    return i;
}

bool have_avx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

}  // namespace

std::size_t find_word(const char* text, std::size_t size, const char* word, std::size_t length,
                      kernel use) {
    if (length == 0 || length > size) return size;
    pattern p = prepare(word, length);
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    if (use == kernel::bytes) return find_from(t, size, 0, p);
#ifdef WORD_SCAN_X86
    if (use == kernel::best && have_avx2()) return find_avx2(t, size, p);
    return find_sse2(t, size, p);
#else
    return find_from(t, size, 0, p);
#endif
}

void lower_span(char* text, std::size_t size, kernel use) {
    unsigned char* t = reinterpret_cast<unsigned char*>(text);
    std::size_t i = 0;
#ifdef WORD_SCAN_X86
    if (use == kernel::best && have_avx2()) {
        i = lower_avx2(t, size);
    } else if (use != kernel::bytes) {
        i = lower_sse2(t, size);
    }
#else
    (void)use;
#endif
    for (; i < size; ++i) {
        if (static_cast<unsigned char>(t[i] - 'A') < 26) t[i] = static_cast<unsigned char>(t[i] | 0x20);
    }
}

}  // namespace word_scan
