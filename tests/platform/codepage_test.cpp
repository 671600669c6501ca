// The OEM (code page 437) and ANSI (Windows-1252) character sets, and UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "win/keyboard.h"

namespace {

// The ANSI byte of one OEM byte.
unsigned char to_ansi(unsigned char oem) {
    // The counted form is needed because the byte may be 0 and the array has no room for a
    // terminator. The conversion is done in place.
    char buffer[1] = {static_cast<char>(oem)};
    win::OemToAnsiBuff(buffer, buffer, 1);
    // Where char is signed, 0xE9 would come back as -23 and not equal the 233 in the tables; the
    // cast prevents that.
    return static_cast<unsigned char>(buffer[0]);
}

// The OEM byte of one ANSI byte.
unsigned char to_oem(unsigned char ansi) {
    char buffer[1] = {static_cast<char>(ansi)};
    win::AnsiToOemBuff(buffer, buffer, 1);
    return static_cast<unsigned char>(buffer[0]);
}

TEST(CodePage, KnownCharactersConvertBothWays) {
    // Each row is checked in both directions, so it may only hold a character that both pages
    // have: 0x82 must give 0xE9, and 0xE9 must give 0x82.
    static const struct {
        unsigned char oem;
        unsigned char ansi;
        const char* what;
    } kCases[] = {
        {0x82, 0xE9, "e acute"},     {0x9C, 0xA3, "pound sign"},  {0x80, 0xC7, "C cedilla"},
        {0x81, 0xFC, "u diaeresis"}, {0x8E, 0xC4, "A diaeresis"}, {0xA4, 0xF1, "n tilde"},
        {0xE1, 0xDF, "sharp s"},     {0xE6, 0xB5, "micro sign"},  {0xF8, 0xB0, "degree"},
        {0x9F, 0x83, "f hook"},      {0xFF, 0xA0, "no-break space"}, {0xAB, 0xBD, "one half"},
        {0xFA, 0xB7, "middle dot"},  {0x41, 0x41, "ASCII A"},     {0x7E, 0x7E, "tilde"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_ansi(c.oem), c.ansi);
        EXPECT_EQ(to_oem(c.ansi), c.oem);
    }
}

TEST(CodePage, CharactersWithoutEquivalentBecomeLookAlikes) {
    // These rows go one way only, and oem_to_ansi says which page the first byte belongs to. 0xA4
    // is the n tilde as an OEM byte in the test above, but the currency sign here as an ANSI byte.
    // A look-alike need not be ASCII: the OEM bullet operator 0xF9 becomes the ANSI middle dot
    // 0xB7.
    static const struct {
        unsigned char from;
        bool oem_to_ansi;
        unsigned char want;
        const char* what;
    } kCases[] = {
        {0xC4, true, '-', "box horizontal"},   {0xCD, true, '-', "box double horizontal"},
        {0xB3, true, '|', "box vertical"},     {0xBA, true, '|', "box double vertical"},
        {0xDA, true, '+', "box corner"},       {0xC5, true, '+', "box cross"},
        {0xB0, true, '#', "light shade"},      {0xDB, true, '#', "full block"},
        {0xFE, true, '#', "black square"},     {0xF2, true, '>', "greater or equal"},
        {0xE4, true, 'S', "capital sigma"},    {0xF9, true, 0xB7, "bullet operator"},
        {0xEC, true, '?', "infinity"},         {0xFB, true, '?', "square root"},
        {0x80, false, 'E', "euro sign"},       {0x81, false, '?', "undefined byte"},
        {0x93, false, '"', "left double quote"}, {0x96, false, '-', "en dash"},
        {0xC0, false, 'A', "A grave"},         {0x95, false, 0xF9, "bullet"},
        {0x8C, false, 'O', "OE ligature"},     {0xA4, false, '?', "currency sign"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.oem_to_ansi ? to_ansi(c.from) : to_oem(c.from), c.want);
    }
}

TEST(CodePage, RoundTripsKeepEveryCharacterBothPagesHave) {
    // 54 characters above ASCII are in both pages.
    std::set<unsigned char> oem_kept, ansi_kept;
    for (int b = 0; b < 256; ++b) {
        auto c = static_cast<unsigned char>(b);
        // A byte is kept if it comes back as itself. 0xF9 is not: it goes to 0xB7, which returns
        // as 0xFA.
        if (to_oem(to_ansi(c)) == c) oem_kept.insert(c);
        if (to_ansi(to_oem(c)) == c) ansi_kept.insert(c);
        if (b < 128) {
            EXPECT_EQ(to_ansi(c), c);
            EXPECT_EQ(to_oem(c), c);
        } else {
            SCOPED_TRACE(b);
            // Checked for the upper half only, since the bytes below 128, controls included, must
            // stay as they are.
            EXPECT_GE(to_ansi(c), 32) << "no OEM character becomes an ANSI control";
            EXPECT_GE(to_oem(c), 32) << "no ANSI character becomes an OEM control";
        }
    }
    EXPECT_EQ(oem_kept.size(), 128u + 54u);
    EXPECT_EQ(ansi_kept.size(), 128u + 54u);
    std::set<unsigned char> images;
    // A set drops duplicates, so if two kept OEM bytes shared one ANSI byte, the images would
    // number fewer than 182 and the comparison would fail.
    for (unsigned char c : oem_kept) images.insert(to_ansi(c));
    EXPECT_EQ(images, ansi_kept) << "the kept characters pair off one to one";
}

TEST(CodePage, TerminatedTextsConvertInPlace) {
    // The literal is split before the 5 because a hex escape takes every hex digit that follows;
    // unsplit, \x9C5 would be read as one escape.
    char text[] = "caf\x82 \x9C" "5";
    win::OemToAnsi(text, text);
    EXPECT_STREQ(text, "caf\xE9 \xA3" "5");
    win::AnsiToOem(text, text);
    EXPECT_STREQ(text, "caf\x82 \x9C" "5");

    char out[8];
    // The filler makes visible how far the call writes: a character and its terminator take two
    // bytes, and the third must still be z.
    std::memset(out, 'z', sizeof out);
    win::OemToAnsi("\x82", out);
    EXPECT_EQ(out[0], '\xE9');
    EXPECT_EQ(out[1], '\0') << "the terminator is copied";
    EXPECT_EQ(out[2], 'z') << "nothing after it";
    // A null on either side must be tolerated; the test only has to get past these two calls.
    win::OemToAnsi(nullptr, out);
    win::AnsiToOem("x", nullptr);
}

TEST(CodePage, BufferFormsConvertExactlyTheirLength) {
    char buffer[] = {'\x82', '\0', '\x9C', 'q'};
    // Three of the four bytes are converted, across the zero in the middle. The fourth would show
    // a terminator written behind the counted bytes.
    win::OemToAnsiBuff(buffer, buffer, 3);
    EXPECT_EQ(buffer[0], '\xE9');
    EXPECT_EQ(buffer[1], '\0');
    EXPECT_EQ(buffer[2], '\xA3') << "a zero byte does not end the buffer";
    EXPECT_EQ(buffer[3], 'q');
    win::AnsiToOemBuff(buffer, buffer, 3);
    EXPECT_EQ(buffer[0], '\x82');
    EXPECT_EQ(buffer[2], '\x9C');
}

TEST(CodePage, AnsiToUtf8) {
    static const struct {
        // A std::string carries its length, so the row with a zero byte in the middle is compared
        // whole.
        std::string ansi;
        std::string utf8;
    } kCases[] = {
        {"plain", "plain"},
        {"\x80", "\xE2\x82\xAC"},        // euro sign
        {"\xE9", "\xC3\xA9"},            // e acute
        {"\xA3", "\xC2\xA3"},            // pound sign
        {"\x99", "\xE2\x84\xA2"},        // trade mark
        {"\x81\x8D\x8F\x90\x9D", std::string(5, '\0')},  // filled in below
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.ansi);
        std::string want = c.utf8;
        if (c.ansi == "\x81\x8D\x8F\x90\x9D") {
            want.clear();
            // Each replacement character takes three bytes, so the five undefined bytes become
            // fifteen.
            for (int i = 0; i < 5; ++i) want += "\xEF\xBF\xBD";  // U+FFFD for each undefined byte
        }
        EXPECT_EQ(win::AnsiToUtf8(c.ansi), want);
    }
}

TEST(CodePage, Utf8ToAnsi) {
    // A well-formed character that the page lacks gives a single question mark, whatever its
    // length: the four bytes F0 9F 98 80 become one. In the overlong, surrogate and out-of-range
    // rows each byte gives its own, so ED A0 80 becomes three. A sequence broken by an ordinary
    // character does not swallow it, which is why the parenthesis after C3 is kept.
    static const struct {
        std::string utf8;
        std::string ansi;
        const char* what;
    } kCases[] = {
        {"plain", "plain", "ASCII"},
        {"\xE2\x82\xAC", "\x80", "euro sign"},
        {"caf\xC3\xA9", "caf\xE9", "e acute"},
        {"\xC5\x93", "\x9C", "oe ligature"},
        {"\xE2\x94\x80", "?", "box drawing has no ANSI byte"},
        {"\xF0\x9F\x98\x80", "?", "one character outside the page"},
        {"\xEF\xBF\xBD", "?", "replacement character"},
        {"\xC2\x81", "?", "a C1 control"},
        {"a\x80" "b", "a?b", "stray continuation byte"},
        {"\xC3", "?", "cut sequence"},
        {"\xC3(", "?(", "broken sequence resumes"},
        {"\xC0\xAF", "??", "overlong form"},
        {"\xED\xA0\x80", "???", "surrogate"},
        {"\xF4\x90\x80\x80", "????", "beyond U+10FFFF"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(win::Utf8ToAnsi(c.utf8), c.ansi);
    }
}

TEST(CodePage, EveryDefinedAnsiByteSurvivesUtf8) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // Built by count, so that byte 0 also gives a string of one character and not an empty
        // one.
        std::string one(1, static_cast<char>(b));
        bool undefined = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        // The five undefined bytes become U+FFFD on the way out, and that has no ANSI byte to
        // return to, so they end as question marks.
        EXPECT_EQ(win::Utf8ToAnsi(win::AnsiToUtf8(one)), undefined ? std::string("?") : one);
    }
}

}  // namespace
