// Tests of the text and path routines.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "server_support.h"

using server_test::KeepCwd;
using server_test::ScratchDir;

namespace {

// The text is trimmed in place and the same pointer comes back, null included. The case with code
// 200 matters where char is signed: compared as a negative number it would count as below 32 and
// be removed.
TEST(TrimRight, RemovesCodesUpTo32AndKeepsHighCharacters) {
    static const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {"abc\r\n", "abc"},
        {"abc \t\x01", "abc"},
        {" \t \r\n", ""},
        {"", ""},
        {"a b", "a b"},
        {"abc\xC8", "abc\xC8"},  // code 200 stays
        {"  lead", "  lead"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.in);
        // A writable copy, since trimming changes the text and the cases are literals.
        char buf[32];
        std::strcpy(buf, k.in);
        EXPECT_EQ(trim_right(buf), buf);
        EXPECT_STREQ(buf, k.out);
    }
    EXPECT_EQ(trim_right(nullptr), nullptr);
}

TEST(SkipBlanksAndNextWord, StopAtSpaceAndTabOnly) {
    const char* text = " \t\rx";
    EXPECT_EQ(skip_blanks(text), text + 2);  // CR is no blank

    // Each call skips the blanks before its word and leaves the cursor on the character that ended
    // it. The third call therefore passes the last two blanks, finds no word, gives an empty
    // string and rests on the terminator.
    const char* cursor = "  one\ttwo  ";
    char word[16];
    EXPECT_STREQ(next_word(&cursor, word, sizeof word), "one");
    EXPECT_EQ(*cursor, '\t');  // the ending blank is not consumed
    EXPECT_STREQ(next_word(&cursor, word, sizeof word), "two");
    EXPECT_STREQ(next_word(&cursor, word, sizeof word), "");
    EXPECT_EQ(*cursor, '\0');
}

// With 8 bytes given, 7 characters and the terminator are stored, but the cursor still passes the
// "h". Otherwise the next call would return the rest of this word in place of "next".
TEST(SkipBlanksAndNextWord, AWordLongerThanTheBufferIsCutAndPassedWhole) {
    const char* cursor = "abcdefgh next";
    char word[16];
    std::memset(word, 'G', sizeof word);
    EXPECT_STREQ(next_word(&cursor, word, 8), "abcdefg");
    EXPECT_EQ(word[8], 'G');  // nothing written past the 8 bytes given
    EXPECT_EQ(*cursor, ' ');
    EXPECT_STREQ(next_word(&cursor, word, 8), "next");
}

// A blank as separator takes spaces and tabs alike, skips those in front of a field and joins a
// run of them into one gap. Other separators count one by one, so two tabs enclose an empty field.
// A single separator at the end opens no further field: "x|y|" gives two.
TEST(SplitFields, SeparatorsAndMaximumCount) {
    static const struct {
        const char* text;
        char separator;
        int max;
        std::vector<std::string> fields;
    } kCases[] = {
        {"a\t\tb", '\t', 10, {"a", "", "b"}},
        {"one two three four five six", ' ', 4, {"one", "two", "three", "four"}},
        {"  a \t b", ' ', 10, {"a", "b"}},
        {"a  ", ' ', 10, {"a", ""}},  // two trailing blanks give an empty field
        {"a ", ' ', 10, {"a"}},
        {"x|y|", '|', 10, {"x", "y"}},
        {"", '\t', 10, {}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        // The split writes terminators into the text and returns pointers into it, so it needs a
        // writable buffer that lives as long as the fields are used.
        char buf[64];
        std::strcpy(buf, k.text);
        char* fields[10] = {};
        int n = split_fields(buf, fields, k.separator, k.max);
        // Fatal on a mismatch, because the loop below indexes both lists up to n.
        ASSERT_EQ(n, static_cast<int>(k.fields.size()));
        for (int i = 0; i < n; ++i) EXPECT_EQ(fields[i], k.fields[i]);
        // Even with a count of 0 the first pointer is set to the text, so it can be read as an
        // empty string.
        if (n == 0) {
            EXPECT_EQ(fields[0], buf);
        }
    }
}

TEST(SplitFields, FieldAfterTheLastAllowedIsCutOff) {
    // Field "b" ends at the blank before "c". Were that blank left in place, the last field would
    // read "b c".
    char buf[] = "a b c";
    char* fields[2] = {};
    ASSERT_EQ(split_fields(buf, fields, ' ', 2), 2);
    EXPECT_STREQ(fields[1], "b");  // its ending blank became NUL
}

TEST(Join3, SkipsNullParts) {
    char out[32];
    EXPECT_STREQ(join3(out, sizeof out, "a", "\\", "b"), "a\\b");
    EXPECT_STREQ(join3(out, sizeof out, "a", nullptr, "c"), "ac");
    EXPECT_STREQ(join3(out, sizeof out, "a", nullptr, nullptr), "a");
}

// "ab\cd" is 5 characters, so it needs 6 bytes. A refusal returns null and leaves an empty string
// in the buffer, so a caller that goes on to read it gets no half path.
TEST(Join3, WhatDoesNotFitIsRefusedNotCut) {
    static const struct {
        std::size_t size;
        const char* expected;  // null: refused
    } kCases[] = {
        {6, "ab\\cd"},  // exactly fits with its terminator
        {5, nullptr},
        {1, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.size);
        char out[8];
        std::memset(out, 'x', sizeof out);
        char* got = join3(out, c.size, "ab", "\\", "cd");
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(out[0], '\0');
            EXPECT_EQ(out[1], 'x');  // nothing written past the first byte
        } else {
            EXPECT_STREQ(got, c.expected);
        }
        // No size in the table reaches this byte, so it must be untouched whether the join fits or
        // not.
        EXPECT_EQ(out[7], 'x');
    }
    // The first part may be out itself.
    char grow[8] = "ab";
    // This lets a caller extend a path in its own buffer; it works only if the first part is not
    // overwritten before it has been read.
    EXPECT_STREQ(join3(grow, sizeof grow, grow, "/", "c"), "ab/c");
}

// The separator is dropped from the directory except at a root, where "C:" or an empty string
// would name something else than "C:\" or "/". A bare file name has no directory and gives an
// empty string.
TEST(DirOfPath, DosAndHostPaths) {
    static const struct {
        const char* path;
        const char* dir;
    } kCases[] = {
        {"C:\\VARDELN.EXE", "C:\\"},
        {"C:\\GOPHER\\VARDELN.EXE", "C:\\GOPHER"},
        {"VARDELN.EXE", ""},
        {"/opt/x/bin/vardeln", "/opt/x/bin"},
        {"/vardeln", "/"},
        {"c:/gopher/vardeln.exe", "c:/gopher"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.path);
        char out[200];
        EXPECT_STREQ(dir_of_path(out, k.path), k.dir);
    }
}

// The directory part is 251 characters long, more than the 200 bytes of the buffer. The function
// takes no size, and it answers with an empty string rather than a shortened path that could name
// another directory.
TEST(DirOfPath, PathTooLongForTheBufferIsRefused) {
    std::string path = "/" + std::string(250, 'd') + "/vardeln";
    char out[200];
    EXPECT_STREQ(dir_of_path(out, path.c_str()), "");
}

// Only the last separator of either kind matters; dots do not divide the name, so "x.tar.gz" stays
// whole.
TEST(NameOfPath, NameAndExtension) {
    char out[200];
    EXPECT_STREQ(name_of_path(out, "C:\\GOPHER\\DOCS\\README.TXT"), "README.TXT");
    EXPECT_STREQ(name_of_path(out, "/a/b/file"), "file");
    EXPECT_STREQ(name_of_path(out, "x.tar.gz"), "x.tar.gz");
}

TEST(ChangeDir, SavesTheCurrentDirectoryInLowerCase) {
    KeepCwd keep;
    ScratchDir tree;
    std::string dir = tree.dir("GOPHER/DATA");
    // Entered with the plain system call, so that the current directory has capitals for
    // change_dir to lower.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    // The old content shows that the buffer is really written. A null directory means save only,
    // and a null buffer further down means change only.
    char save[200] = "junk";
    EXPECT_EQ(change_dir(save, nullptr), 0);
    std::string expected = std::filesystem::current_path().string();
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(save, expected);

    // Going back by the lower-case path works: names resolve without case.
    ASSERT_EQ(change_dir(nullptr, tree.path().c_str()), 0);
    EXPECT_EQ(change_dir(nullptr, save), 0);
    // The current directory carries the capitals it has on disk, although the path given was lower
    // case.
    EXPECT_EQ(std::filesystem::current_path().string(), dir);
}

// A drive letter in front of a host path is passed over, and a drive alone means "/". A missing
// directory gives -1, whereas an empty path is accepted with 0.
TEST(ChangeDir, DriveLettersAndFailures) {
    KeepCwd keep;
    ScratchDir tree;
    tree.dir("sub");
    std::string with_drive = "C:" + (tree / "sub");
    EXPECT_EQ(change_dir(nullptr, with_drive.c_str()), 0);
    EXPECT_EQ(std::filesystem::current_path().string(), tree / "sub");
    EXPECT_EQ(change_dir(nullptr, "c:"), 0);  // the drive's root
    EXPECT_EQ(std::filesystem::current_path().string(), "/");
    EXPECT_EQ(change_dir(nullptr, (tree / "missing").c_str()), -1);
    EXPECT_EQ(change_dir(nullptr, ""), 0);
}

// Both tests answer 0 for a match, -1 for something that exists but is of another kind, and -2 for
// nothing there. A pipe is neither a directory nor a plain file, so it gives -1 twice. Hidden and
// read-only files count as plain.
TEST(PathTests, DirectoriesPlainFilesAndOtherKinds) {
    ScratchDir tree;
    std::string dir = tree.dir("d");
    std::string plain = tree.file("plain.txt");
    std::string hidden = tree.file(".hidden");
    std::string readonly = tree.file("ro.txt");
    chmod(readonly.c_str(), 0444);
    std::string fifo = tree / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string missing = tree / "nothing";

    static const struct {
        const char* name;
        int directory;
        int plain_file;
    } kCases[] = {
        {"d", 0, -1}, {"plain.txt", -1, 0}, {".hidden", -1, 0},
        {"ro.txt", -1, 0}, {"pipe", -1, -1}, {"nothing", -2, -2},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        std::string p = tree / k.name;
        EXPECT_EQ(is_directory(p.c_str()), k.directory);
        EXPECT_EQ(is_plain_file(p.c_str()), k.plain_file);
    }
    // DOS separators work on host paths too.
    std::string dos = tree.path() + "\\plain.txt";
    EXPECT_EQ(is_plain_file(dos.c_str()), 0);
}

// Reading stops at the first character that is no digit, so "+7x" is 7, and text without a number
// is 0. The digits must follow the sign directly, which makes "- 3" 0. A number too large for a
// long becomes LONG_MAX and does not wrap.
TEST(ScanDecimal, BlanksSignDigits) {
    static const struct {
        const char* text;
        long value;
    } kCases[] = {
        {"1", 1}, {" \t-5", -5}, {"+7x", 7}, {"", 0}, {"abc", 0},
        {"ger", 0}, {" 0", 0}, {"99999999999999999999999", LONG_MAX}, {"- 3", 0},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(scan_decimal(k.text), k.value);
    }
}

}  // namespace

namespace {

// The plain way of reading a line within an allowance, a byte at a time:
// what read_line must give, call by call.
int reference_read_line(std::FILE* file, char* line, int size, long* left) {
    // There is no room for a character and its terminator; the buffer is left untouched and
    // nothing is read.
    if (size < 2) return 0;
    int n = 0;
    while (n < size - 1) {
        int ch = std::getc(file);
        if (ch == EOF) break;
        // Tested after the byte is fetched, so that the end of the file wins over a used-up
        // allowance: 0 there, -1 only if more bytes wait. The byte goes back to the stream. A line
        // already begun is returned first with 1, and the next call reports -1.
        if (*left <= 0) {
            std::ungetc(ch, file);
            if (n > 0) break;
            line[0] = '\0';
            return -1;
        }
        --*left;
        line[n++] = static_cast<char>(ch);
        if (ch == '\n') break;
    }
    line[n] = '\0';
    return n > 0 ? 1 : 0;
}

// Every call's result, line and allowance left, then where the stream
// stands, for one way of reading.
std::string read_all(const std::string& bytes, int size, long allowance, bool reference) {
    std::FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (bytes.empty()) f = std::tmpfile();  // fmemopen refuses a size of 0
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "";
    std::string trace;
    // At least one byte even for size 0, and 8 spare ones behind the size handed to the reader.
    std::vector<char> line(static_cast<std::size_t>(size > 0 ? size : 1) + 8, 'x');
    long left = allowance;
    // The bound also ends runs that have more to give: with size 2 each call takes one byte, so
    // the 707-byte text stops after 200 calls. Both ways stop at the same call, so their traces
    // still compare.
    for (int i = 0; i < 200; ++i) {
        int got = reference ? reference_read_line(f, line.data(), size, &left)
                            : read_line(f, line.data(), size, &left);
        trace += std::to_string(got) + ":" + std::to_string(left);
        // Below size 2 the line may never have been written and would have no terminator to stop
        // at. A line with a NUL inside is shown only up to it; the allowance and the position
        // account for the rest.
        if (size >= 2) trace += ":[" + std::string(line.data()) + "]";
        trace += " ";
        if (got <= 0) break;
    }
    // The position reveals a reader that took more from the stream than it returned.
    trace += "at " + std::to_string(std::ftell(f));
    std::fclose(f);
    return trace;
}

}  // namespace

TEST(ReadLine, GivesWhatAByteByByteReadGivesForEveryAllowanceAndSize) {
    // The explicit length keeps the NUL bytes, at which a plain literal would end.
    const std::string nul_inside("ab\0cd\nef\0\n\0", 11);
    const std::string kTexts[] = {
        "",
        "\n",
        "one\n",
        "one\ntwo\nthree\n",
        "no line end",
        "crlf\r\nlines\r\n\r\n",
        std::string(700, 'L') + "\nshort\n",
        nul_inside,
        "a\n\nb\n\n\n",
    };
    for (const std::string& text : kTexts) {
        const long n = static_cast<long>(text.size());
        // Sizes 0 and 1 hold no character. Size 600 splits the line of 700 letters, while 2048
        // takes it whole. The allowances lie around zero and around the text's length n, where the
        // result changes between a line, the end and -1.
        for (int size : {0, 1, 2, 3, 5, 8, 600, 2048}) {
            for (long allowance : {-1L, 0L, 1L, 2L, 4L, n - 1, n, n + 1, 1L << 20}) {
                SCOPED_TRACE("text of " + std::to_string(n) + " bytes, size " + std::to_string(size) +
                             ", allowance " + std::to_string(allowance));
                EXPECT_EQ(read_all(text, size, allowance, false), read_all(text, size, allowance, true));
            }
        }
    }
}

TEST(KeyFieldTest, FieldsAreTheirLengthAColonAndThemselves) {
    // The key as the string formatting made it: std::to_string of the
    // length (or of the number), ':' and the field, one after the other.
    const std::string long_field(300, 'x');
    const std::string with_nul("a\0b", 3);
    const std::string kFields[] = {"", "/", "\\", "inside", "9:", "C:\\GOPHER\\DATA\\menu.gm", "host.example.org",
                                   long_field, with_nul};
    std::string key;
    std::string expected;
    for (const std::string& field : kFields) {
        // The key is never cleared between fields, so each comparison also shows that the earlier
        // ones were kept. The field "9:" becomes "2:9:", where the leading length tells its own
        // colon from the separator.
        add_key_field(&key, field);
        expected += std::to_string(field.size()) + ":" + field;
        EXPECT_EQ(key, expected) << field.size();
    }
    // The length counts the sign: 70 gives "2:70" and -70 gives "3:-70". The list covers steps in
    // the number of digits and both ends of a long.
    const long kNumbers[] = {0, 1, 7, 9, 10, 70, 99, 100, 65535, 4294967295L, -1, -70, LONG_MAX, LONG_MIN};
    for (long number : kNumbers) {
        add_key_number(&key, number);
        std::string text = std::to_string(number);
        expected += std::to_string(text.size()) + ":" + text;
        EXPECT_EQ(key, expected) << number;
    }
    // Two lists of fields that join to the same text give two keys.
    std::string one;
    std::string two;
    add_key_field(&one, "ab");
    add_key_field(&one, "c");
    add_key_field(&two, "a");
    add_key_field(&two, "bc");
    // The keys are "2:ab1:c" and "1:a2:bc"; without the lengths both would be "abc".
    EXPECT_NE(one, two);
}
