// KEYBOARD: the OEM character set (code page 437), the ANSI character set
// (Windows-1252) and UTF-8.
//
// Both code pages are given as the Unicode code point of each byte from
// 0x80 up; bytes below 0x80 are ASCII in both and convert to themselves. A
// conversion between the two pages goes through Unicode: the byte's code
// point is looked up in the other page. When the other page lacks it, the
// look-alike rule below picks a substitute; when there is none, the result
// is '?'.
//
// Look-alike rule (one character for one, so that a text keeps its length):
//  - box drawing: horizontal lines become '-', vertical lines '|', corners,
//    tees and crossings '+';
//  - shades, blocks and the black square become '#';
//  - letters with a diacritic become the letter without it (A grave -> A,
//    Y acute -> y), ligatures their first letter (OE -> O);
//  - Greek letters become the first letter of their Latin transliteration
//    (alpha -> a, Sigma -> S, Theta -> T);
//  - typographic quotes, dashes, guillemets and signs become the nearest
//    ASCII sign (left/right single quote -> ', dagger -> +, ellipsis -> .,
//    greater-or-equal -> >, identical-to -> =, bullet -> the middle dot
//    where the page has one);
//  - everything else (infinity, integral halves, the square root, currency
//    signs without a match, ...) becomes '?'.
//
// Windows-1252 leaves five bytes undefined: 0x81, 0x8D, 0x8F, 0x90 and 0x9D.
// They stand for U+FFFD (the replacement character) in UTF-8, and so become
// '?' in any conversion; a UTF-8 text never produces them.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "win/keyboard.h"

namespace plat::codepage {

namespace {

constexpr char32_t kNone = 0xFFFD;

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char32_t, 128> kOem = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Windows-1252, bytes 0x80 to 0x9F (0xA0 to 0xFF are U+00A0 to U+00FF).
constexpr std::array<char32_t, 32> kAnsiHigh = {
    0x20AC, kNone,  0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, kNone,  0x017D, kNone,   // 88
    kNone,  0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kNone,  0x017E, 0x0178,  // 98
};

// Substitutes for characters that one of the pages lacks: a code point and
// the code point to try instead (which is looked up in the target page).
struct LookAlike {
    char32_t from;
    char32_t to;
};

constexpr LookAlike kLookAlikes[] = {
    // Signs of code page 437 that Windows-1252 lacks.
    {0x20A7, 'P'}, {0x2310, 0x00AC}, {0x2261, '='}, {0x2265, '>'}, {0x2264, '<'},
    {0x2248, '~'}, {0x2219, 0x00B7}, {0x207F, 'n'},
    // Greek letters of code page 437.
    {0x03B1, 'a'}, {0x0393, 'G'}, {0x03C0, 'p'}, {0x03A3, 'S'}, {0x03C3, 's'},
    {0x03C4, 't'}, {0x03A6, 'F'}, {0x0398, 'T'}, {0x03A9, 'O'}, {0x03B4, 'd'},
    {0x03C6, 'f'}, {0x03B5, 'e'},
    // Signs of Windows-1252 that code page 437 lacks.
    {0x20AC, 'E'}, {0x201A, ','}, {0x201E, '"'}, {0x2026, '.'}, {0x2020, '+'},
    {0x2021, '+'}, {0x02C6, '^'}, {0x2030, '%'}, {0x2039, '<'}, {0x2018, '\''},
    {0x2019, '\''}, {0x201C, '"'}, {0x201D, '"'}, {0x2022, 0x2219}, {0x2013, '-'},
    {0x2014, '-'}, {0x02DC, '~'}, {0x2122, 'T'}, {0x203A, '>'}, {0x00A6, '|'},
    {0x00A8, '"'}, {0x00A9, 'c'}, {0x00AD, '-'}, {0x00AE, 'r'}, {0x00AF, '-'},
    {0x00B3, '3'}, {0x00B4, '\''}, {0x00B8, ','}, {0x00B9, '1'}, {0x00D7, 'x'},
    // Letters of Windows-1252 that code page 437 lacks: without the diacritic.
    {0x0160, 'S'}, {0x0152, 'O'}, {0x017D, 'Z'}, {0x0161, 's'}, {0x0153, 'o'},
    {0x017E, 'z'}, {0x0178, 'Y'}, {0x00C0, 'A'}, {0x00C1, 'A'}, {0x00C2, 'A'},
    {0x00C3, 'A'}, {0x00C8, 'E'}, {0x00CA, 'E'}, {0x00CB, 'E'}, {0x00CC, 'I'},
    {0x00CD, 'I'}, {0x00CE, 'I'}, {0x00CF, 'I'}, {0x00D0, 'D'}, {0x00D2, 'O'},
    {0x00D3, 'O'}, {0x00D4, 'O'}, {0x00D5, 'O'}, {0x00D8, 'O'}, {0x00D9, 'U'},
    {0x00DA, 'U'}, {0x00DB, 'U'}, {0x00DD, 'Y'}, {0x00E3, 'a'}, {0x00F0, 'd'},
    {0x00F5, 'o'}, {0x00F8, 'o'}, {0x00FD, 'y'},
};

// The code point of an OEM byte.
constexpr char32_t oem_code_point(unsigned char b) { return b < 0x80 ? b : kOem[b - 0x80]; }

// The code point of an ANSI byte (U+FFFD for the five undefined bytes).
constexpr char32_t ansi_code_point(unsigned char b) {
    if (b < 0x80) return b;
    if (b < 0xA0) return kAnsiHigh[b - 0x80];
    return b;
}

// The byte of a page whose code point is cp; -1 when the page lacks it.
template <typename CodePointOf>
constexpr int byte_of(char32_t cp, CodePointOf code_point_of) {
    if (cp == kNone) return -1;
    for (int b = 0; b < 256; ++b)
        if (code_point_of(static_cast<unsigned char>(b)) == cp) return b;
    return -1;
}

// The byte of a page that stands for cp: the exact one, else a look-alike's
// (followed through at most a few steps), else '?'.
template <typename CodePointOf>
constexpr unsigned char convert(char32_t cp, CodePointOf code_point_of) {
    if (int b = byte_of(cp, code_point_of); b >= 0) return static_cast<unsigned char>(b);
    if (cp >= 0x2500 && cp <= 0x257F) {
        switch (cp) {
        case 0x2500: case 0x2501: case 0x2504: case 0x2505: case 0x2508: case 0x2509:
        case 0x254C: case 0x254D: case 0x2550:
            return '-';
        case 0x2502: case 0x2503: case 0x2506: case 0x2507: case 0x250A: case 0x250B:
        case 0x254E: case 0x254F: case 0x2551:
            return '|';
        default:
            return '+';
        }
    }
    if ((cp >= 0x2580 && cp <= 0x259F) || cp == 0x25A0) return '#';
    for (int step = 0; step < 3; ++step) {
        bool found = false;
        for (const LookAlike& l : kLookAlikes) {
            if (l.from != cp) continue;
            cp = l.to;
            found = true;
            break;
        }
        if (!found) break;
        if (int b = byte_of(cp, code_point_of); b >= 0) return static_cast<unsigned char>(b);
    }
    return '?';
}

struct Tables {
    std::array<unsigned char, 256> oem_to_ansi{};
    std::array<unsigned char, 256> ansi_to_oem{};
};

// Builds both byte tables from the code pages.
constexpr Tables make_tables() {
    Tables t;
    for (int b = 0; b < 256; ++b) {
        auto c = static_cast<unsigned char>(b);
        t.oem_to_ansi[static_cast<std::size_t>(b)] = convert(oem_code_point(c), ansi_code_point);
        t.ansi_to_oem[static_cast<std::size_t>(b)] = convert(ansi_code_point(c), oem_code_point);
    }
    return t;
}

constexpr Tables kTables = make_tables();

static_assert(kTables.oem_to_ansi[0x82] == 0xE9, "OEM e acute is ANSI 0xE9");
static_assert(kTables.oem_to_ansi[0x9C] == 0xA3, "OEM pound sign is ANSI 0xA3");
static_assert(kTables.ansi_to_oem[0xE9] == 0x82, "ANSI e acute is OEM 0x82");

// Appends the UTF-8 form of a code point.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at text[*pos] and moves past it. A malformed
// sequence (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a value above U+10FFFF) gives U+FFFD and skips one byte only,
// so that the next character is read again from its own first byte.
char32_t next_utf8(std::string_view text, std::size_t* pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = *pos;
    unsigned char b = byte(i);
    *pos = i + 1;
    if (b < 0x80) return b;
    int length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return kNone;
    }
    if (i + static_cast<std::size_t>(length) > text.size()) return kNone;
    for (int k = 1; k < length; ++k) {
        unsigned char c = byte(i + static_cast<std::size_t>(k));
        if ((c & 0xC0) != 0x80) return kNone;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kNone;
    *pos = i + static_cast<std::size_t>(length);
    return cp;
}

}  // namespace

// The ANSI byte for an OEM byte.
unsigned char oem_to_ansi(unsigned char b) { return kTables.oem_to_ansi[b]; }

// The OEM byte for an ANSI byte.
unsigned char ansi_to_oem(unsigned char b) { return kTables.ansi_to_oem[b]; }

// The Unicode code point of an ANSI byte (U+FFFD for an undefined byte).
char32_t ansi_to_unicode(unsigned char b) { return ansi_code_point(b); }

// The ANSI byte of a code point; '?' when Windows-1252 lacks it.
unsigned char unicode_to_ansi(char32_t cp) {
    if (cp < 0x80) return static_cast<unsigned char>(cp);
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<unsigned char>(cp);
    for (int i = 0; i < 32; ++i)
        if (kAnsiHigh[static_cast<std::size_t>(i)] == cp && cp != kNone) return static_cast<unsigned char>(0x80 + i);
    return '?';
}

}  // namespace plat::codepage

namespace win {

// Converts a terminated OEM text to ANSI; the buffers may be the same.
void OemToAnsi(const char* oem, char* ansi) {
    if (oem == nullptr || ansi == nullptr) return;
    for (;; ++oem, ++ansi) {
        auto b = static_cast<unsigned char>(*oem);
        *ansi = static_cast<char>(plat::codepage::oem_to_ansi(b));
        if (b == 0) break;
    }
}

// Converts a terminated ANSI text to OEM; the buffers may be the same.
void AnsiToOem(const char* ansi, char* oem) {
    if (ansi == nullptr || oem == nullptr) return;
    for (;; ++ansi, ++oem) {
        auto b = static_cast<unsigned char>(*ansi);
        *oem = static_cast<char>(plat::codepage::ansi_to_oem(b));
        if (b == 0) break;
    }
}

// Converts `length` OEM bytes to ANSI (a zero byte is converted like any other).
void OemToAnsiBuff(const char* oem, char* ansi, UINT length) {
    if (oem == nullptr || ansi == nullptr) return;
    for (UINT i = 0; i < length; ++i)
        ansi[i] = static_cast<char>(plat::codepage::oem_to_ansi(static_cast<unsigned char>(oem[i])));
}

// Converts `length` ANSI bytes to OEM.
void AnsiToOemBuff(const char* ansi, char* oem, UINT length) {
    if (ansi == nullptr || oem == nullptr) return;
    for (UINT i = 0; i < length; ++i)
        oem[i] = static_cast<char>(plat::codepage::ansi_to_oem(static_cast<unsigned char>(ansi[i])));
}

// The UTF-8 form of an ANSI text; an undefined byte becomes U+FFFD.
std::string AnsiToUtf8(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size());
    for (char c : ansi) plat::codepage::put_utf8(out, plat::codepage::ansi_to_unicode(static_cast<unsigned char>(c)));
    return out;
}

// The UTF-8 form of ANSI bytes into a buffer: whole characters only, as
// many as fit; the number of bytes written.
std::size_t AnsiToUtf8Buff(const char* ansi, std::size_t length, char* out, std::size_t size) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char32_t cp = plat::codepage::ansi_to_unicode(static_cast<unsigned char>(ansi[i]));
        char bytes[4];
        std::size_t k = 0;
        if (cp < 0x80) {
            bytes[k++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            bytes[k++] = static_cast<char>(0xC0 | (cp >> 6));
            bytes[k++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            bytes[k++] = static_cast<char>(0xE0 | (cp >> 12));
            bytes[k++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[k++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        if (n + k > size) break;
        std::memcpy(out + n, bytes, k);
        n += k;
    }
    return n;
}

// The ANSI form of a UTF-8 text: a character that Windows-1252 lacks, and
// each malformed byte, becomes '?'.
std::string Utf8ToAnsi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size())
        out += static_cast<char>(plat::codepage::unicode_to_ansi(plat::codepage::next_utf8(utf8, &pos)));
    return out;
}

}  // namespace win
