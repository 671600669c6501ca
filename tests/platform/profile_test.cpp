// Private profile files: lookups, defaults, listings, numbers, writes that
// keep every other line, deletions, line ends, damaged files, the cache and
// the atomic replacement.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "win/kernel.h"
#include "win/testing.h"

namespace {

using namespace win;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// One profile file in a scratch directory.
class ProfileTest : public ::testing::Test {
protected:
    std::string ini() const { return dir_ / "vardeln.ini"; }

    // The value of a key (as read with a 200-byte buffer).
    std::string get(const char* section, const char* key, const char* def = "<def>",
                    const std::string& file = "") {
        char buffer[200];
        std::memset(buffer, 'x', sizeof buffer);
        int n = GetPrivateProfileString(section, key, def, buffer, sizeof buffer,
                                        (file.empty() ? ini() : file).c_str());
        EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
        return buffer;
    }

    // A NUL-separated listing, as a vector of names.
    std::vector<std::string> list(const char* section, int size = 400) {
        std::vector<char> buffer(static_cast<std::size_t>(size), 'x');
        int n = GetPrivateProfileString(section, nullptr, "<def>", buffer.data(), size,
                                        ini().c_str());
        std::vector<std::string> names;
        EXPECT_LT(n, size);
        EXPECT_EQ(buffer[static_cast<std::size_t>(n)], '\0');
        // The list ends with two NULs: the last name's and one more.
        EXPECT_EQ(buffer[n > 0 ? static_cast<std::size_t>(n) - 1 : 1], '\0') << "double NUL";
        for (int pos = 0; pos < n;) {
            std::string name(buffer.data() + pos);
            names.push_back(name);
            pos += static_cast<int>(name.size()) + 1;
        }
        return names;
    }

    // The file's identity and modification time, to see whether it was touched.
    struct stat stat_of(const std::string& path) {
        struct stat st{};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st;
    }

    // Names in the scratch directory (to find left-over temporary files).
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    ScratchDir dir_;
};

const char kSample[] =
    "; the server's configuration\r\n"
    "[Config]\r\n"
    "  Port = 7070  \r\n"
    "data=..\\data\r\n"
    "empty=\r\n"
    "a line that means nothing\r\n"
    "=no key\r\n"
    "\r\n"
    "[broken\r\n"
    "x=1\r\n"
    "[TEXT-FILES]\r\n"
    "*.txt=1\r\n"
    "*.=\x1a\r\n"
    "[config]\r\n"
    "port=9999\r\n"
    "host=second\r\n";

TEST_F(ProfileTest, LookupsMatchWithoutCaseAndFallBackToTheDefault) {
    write_file(ini(), kSample);
    static const struct {
        const char* section;
        const char* key;
        const char* def;
        const char* expected;
    } kCases[] = {
        {"config", "port", "70", "7070"},  // blanks around the value removed
        {"CONFIG", "PORT", "70", "7070"},
        {"cOnFiG", "Data", "", "..\\data"},
        {"config", "empty", "dflt", ""},  // an empty value is a value
        {"config", "missing", "dflt", "dflt"},
        {"nosuch", "port", "dflt", "dflt"},
        {"config", "host", "dflt", "second"},  // a later section of the same name
        {"config", "a line that means nothing", "dflt", "dflt"},
        {"config", "", "dflt", "dflt"},
        {" config ", "\tport ", "70", "7070"},  // the names asked for lose their blanks too
        {"broken", "x", "dflt", "1"},  // a header without its closing bracket
        {"text-files", "*.TXT", "\x1a", "1"},
        {"TEXT-FILES", "*.", "", "\x1a"},
        {"TEXT-FILES", "*.htm", "\x1a", "\x1a"},
        {"config", "port", nullptr, "7070"},
        {"config", "missing", nullptr, ""},  // a null default reads as empty
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.section << "] " << c.key);
        EXPECT_EQ(get(c.section, c.key, c.def), c.expected);
    }

    // A key before any section is in none; a later section of the same
    // name adds its keys, the first line of a key counts.
    write_file(ini(), "top=1\n[a]\nk=1\n[b]\nk=2\n[A]\nk=3\ntop=4\n[]\ntop=5\n");
    win::testing::end_pass();
    EXPECT_EQ(get("a", "k"), "1");
    EXPECT_EQ(get("b", "K"), "2");
    EXPECT_EQ(get("a", "top"), "4");
    EXPECT_EQ(get("", "top"), "5");
    EXPECT_EQ(get("c", "top"), "<def>");
}

TEST_F(ProfileTest, MissingOrUnreadableFileGivesTheDefault) {
    EXPECT_EQ(get("config", "data", "..\\data"), "..\\data");
    EXPECT_EQ(get("config", "data", "d", dir_ / "no/such/dir/x.ini"), "d");
    ASSERT_EQ(mkdir(ini().c_str(), 0700), 0);  // a directory where the file should be
    EXPECT_EQ(get("config", "port", "70"), "70");
    EXPECT_EQ(GetPrivateProfileInt("config", "port", 70, ini().c_str()), 70u);
    EXPECT_FALSE(WritePrivateProfileString("config", "port", "1", ini().c_str()));
}

TEST_F(ProfileTest, ResultIsCutToTheBuffer) {
    write_file(ini(), "[config]\r\nport=7070\r\n");
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetPrivateProfileString("config", "port", "", buffer, 3, ini().c_str()), 2);
    EXPECT_STREQ(buffer, "70");
    EXPECT_EQ(buffer[3], 'x');  // nothing written beyond the size
    EXPECT_EQ(GetPrivateProfileString("config", "port", "", buffer, 1, ini().c_str()), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetPrivateProfileString("config", "nokey", "defaultvalue", buffer, 5, ini().c_str()),
              4);
    EXPECT_STREQ(buffer, "defa");
    EXPECT_EQ(GetPrivateProfileString("config", "port", "", buffer, 0, ini().c_str()), 0);
    EXPECT_EQ(GetPrivateProfileString("config", "port", "", nullptr, 10, ini().c_str()), 0);
}

TEST_F(ProfileTest, NullKeyListsKeysAndNullSectionListsSections) {
    write_file(ini(), kSample);
    EXPECT_EQ(list("CONFIG"), (std::vector<std::string>{"Port", "data", "empty", "host"}));
    EXPECT_EQ(list("text-files"), (std::vector<std::string>{"*.txt", "*."}));
    EXPECT_EQ(list("nosuch"), std::vector<std::string>{});
    EXPECT_EQ(list(nullptr),
              (std::vector<std::string>{"Config", "broken", "TEXT-FILES"}));

    // A listing that does not fit: the last name is cut and the buffer ends
    // with two NULs; the result is size - 2.
    char buffer[8];
    EXPECT_EQ(GetPrivateProfileString("config", nullptr, "", buffer, 8, ini().c_str()), 6);
    EXPECT_EQ(std::string(buffer, 8), std::string("Port\0d\0\0", 8));

    // Sections are listed once each, and an empty name (which would end the
    // list) not at all.
    write_file(ini(), "[a]\n[]\n[ b ]\n[A]\n");
    win::testing::end_pass();  // the layer learns of it in its next pass
    EXPECT_EQ(list(nullptr), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ProfileTest, NulBytesOfTheFileEndNamesAndValues) {
    // A NUL byte inside a name of the file: the name is listed up to it,
    // and a name that begins with one is left out, so that it cannot end
    // the list before the names after it. A value reads up to its NUL, and
    // the count is that of the text read (get checks it).
    write_file(ini(), std::string("[a\0x]\nk=0\n[\0b]\n[c]\nk\0z=1\n\0k=2\nm=3\nv=ab\0cd\n", 42));
    EXPECT_EQ(list(nullptr), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(list("c"), (std::vector<std::string>{"k", "m", "v"}));
    EXPECT_EQ(get("c", "m"), "3");
    EXPECT_EQ(get("c", "v"), "ab");
}

TEST_F(ProfileTest, ANameListedBeforeItsNulFindsItsLine) {
    // The name a list shows is the name that reads and writes the line,
    // also where blanks stand before the NUL ("k\t\0"): writing that key
    // replaces the line and keeps the others.
    write_file(ini(), std::string("[s \0x]\nk\t\0=1\nm=2\n", 17));
    EXPECT_EQ(list(nullptr), (std::vector<std::string>{"s"}));
    EXPECT_EQ(list("s"), (std::vector<std::string>{"k", "m"}));
    EXPECT_EQ(get("s", "k"), "1");
    ASSERT_TRUE(WritePrivateProfileString("s", "k", "3", ini().c_str()));
    EXPECT_EQ(list("s"), (std::vector<std::string>{"k", "m"}));
    EXPECT_EQ(get("s", "k"), "3");
    EXPECT_EQ(get("s", "m"), "2");
}

TEST_F(ProfileTest, NumbersReadTheirLeadingDigits) {
    write_file(ini(),
               "[n]\nplain=70\nblanks=  12abc \nnegative=-5\nword=abc\nempty=\n"
               "huge=99999999999999\nmax=4294967295\n");
    static const struct {
        const char* key;
        int def;
        UINT expected;
    } kCases[] = {
        {"plain", 1, 70},   {"blanks", 1, 12},  {"negative", 1, 0},
        {"word", 1, 0},     {"empty", 1, 0},    {"huge", 1, UINT_MAX},
        {"max", 1, 4294967295u}, {"missing", 42, 42}, {"missing", -1, static_cast<UINT>(-1)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(GetPrivateProfileInt("N", c.key, c.def, ini().c_str()), c.expected);
    }
}

TEST_F(ProfileTest, LineEndsAndDamagedFilesAreRead) {
    const std::string long_value(100000, 'v');
    static const struct {
        const char* name;
        std::string content;
    } kCases[] = {
        {"CR LF", "[s]\r\nkey=value\r\nnext=2\r\n"},
        {"LF", "[s]\nkey=value\nnext=2\n"},
        {"no final line end", "[s]\r\nkey=value\r\nnext=2"},
        {"mixed", "[s]\nkey=value\r\nnext=2\n"},
        {"garbage", std::string("[s]\r\n\x01\x02\xff garbage\r\n]\r\n[\r\n[s]\r\n"
                                "key=value\r\n=\r\n==\r\n") +
                        std::string("\0nul\r\n", 6) + "next=2\r\n"},
        {"very long line", "[s]\r\nkey=value\r\nlong=" + long_value + "\r\nnext=2\r\n"},
        {"very long garbage line", "[s]\r\nkey=value\r\n" + std::string(200000, 'g') + "\r\nnext=2"},
        {"marked UTF-8", "\xEF\xBB\xBF[s]\r\nkey=value\r\nnext=2\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        write_file(ini(), c.content);
        win::testing::end_pass();  // the layer learns of it in its next pass
        EXPECT_EQ(get("s", "key"), "value");
        EXPECT_EQ(GetPrivateProfileInt("s", "next", 0, ini().c_str()), 2u);
        if (c.content.find("long=") != std::string::npos) {
            EXPECT_EQ(get("s", "long"), std::string(199, 'v'));  // cut to the buffer
        }
    }
}

TEST_F(ProfileTest, WriteReplacesOnlyItsLine) {
    write_file(ini(), kSample);
    ASSERT_TRUE(WritePrivateProfileString("CONFIG", "PORT", "8080", ini().c_str()));
    std::string expected = kSample;
    expected.replace(expected.find("  Port = 7070  "), 15, "Port=8080");
    EXPECT_EQ(read_file(ini()), expected);
    EXPECT_EQ(get("config", "port"), "8080");
}

TEST_F(ProfileTest, NewKeyGoesAtTheEndOfItsSection) {
    write_file(ini(),
               "[config]\r\nport=70\r\n; about the next section\r\n\r\n"
               "; texts\r\n[TEXT-FILES]\r\n*.txt=1\r\n");
    ASSERT_TRUE(WritePrivateProfileString("config", "host", "gopher.example", ini().c_str()));
    EXPECT_EQ(read_file(ini()),
              "[config]\r\nport=70\r\nhost=gopher.example\r\n; about the next section\r\n\r\n"
              "; texts\r\n[TEXT-FILES]\r\n*.txt=1\r\n");

    write_file(ini(), "[empty]\n[other]\nx=1\n");
    win::testing::end_pass();  // the layer learns of it in its next pass
    ASSERT_TRUE(WritePrivateProfileString("EMPTY", "k", "v", ini().c_str()));
    EXPECT_EQ(read_file(ini()), "[empty]\nk=v\n[other]\nx=1\n");
}

TEST_F(ProfileTest, NewSectionGoesAtTheEndOfTheFile) {
    write_file(ini(), "; comment\n[a]\nx=1");  // LF and no final line end
    ASSERT_TRUE(WritePrivateProfileString("config", "host", "h", ini().c_str()));
    EXPECT_EQ(read_file(ini()), "; comment\n[a]\nx=1\n\n[config]\nhost=h\n");
    EXPECT_EQ(get("a", "x"), "1");
    EXPECT_EQ(get("config", "host"), "h");
}

TEST_F(ProfileTest, NewFileIsWrittenWithCrLf) {
    ASSERT_TRUE(WritePrivateProfileString("config", "host", "gopher", ini().c_str()));
    EXPECT_EQ(read_file(ini()), "[config]\r\nhost=gopher\r\n");
    // A file in a missing directory cannot be made.
    EXPECT_FALSE(WritePrivateProfileString("config", "host", "x", (dir_ / "no/dir.ini").c_str()));
}

TEST_F(ProfileTest, NullValueDeletesTheKeyAndNullKeyTheSection) {
    write_file(ini(), kSample);
    ASSERT_TRUE(WritePrivateProfileString("config", "port", nullptr, ini().c_str()));
    // Both lines of the key (in both sections of the name) are gone.
    EXPECT_EQ(get("config", "port", "70"), "70");
    std::string content = read_file(ini());
    EXPECT_EQ(content.find("Port = 7070"), std::string::npos);
    EXPECT_EQ(content.find("port=9999"), std::string::npos);
    EXPECT_NE(content.find("host=second"), std::string::npos);

    ASSERT_TRUE(WritePrivateProfileString("text-files", nullptr, nullptr, ini().c_str()));
    EXPECT_EQ(get("TEXT-FILES", "*.txt", "\x1a"), "\x1a");
    EXPECT_EQ(get("broken", "x"), "1");
    EXPECT_EQ(get("config", "data"), "..\\data");
    EXPECT_EQ(read_file(ini()).find("*.txt"), std::string::npos);

    // The per-connection sections go whole, comments and all; the section
    // before stays.
    write_file(ini(), "[config]\nport=70\n[12]\n; note\nx=1\n\n[13]\ny=2\n");
    win::testing::end_pass();  // the layer learns of it in its next pass
    ASSERT_TRUE(WritePrivateProfileString("12", nullptr, nullptr, ini().c_str()));
    EXPECT_EQ(read_file(ini()), "[config]\nport=70\n[13]\ny=2\n");
    // The file as written is the one the next deletions look at: the
    // section gone stays gone, the one left goes, and a name of another
    // case and blanks around it name the same section.
    ASSERT_TRUE(WritePrivateProfileString("12", nullptr, nullptr, ini().c_str()));
    EXPECT_EQ(read_file(ini()), "[config]\nport=70\n[13]\ny=2\n");
    ASSERT_TRUE(WritePrivateProfileString(" 13 ", nullptr, nullptr, ini().c_str()));
    EXPECT_EQ(read_file(ini()), "[config]\nport=70\n");
    ASSERT_TRUE(WritePrivateProfileString("Config", nullptr, nullptr, ini().c_str()));
    EXPECT_EQ(read_file(ini()), "");
}

TEST_F(ProfileTest, WriteThatChangesNothingLeavesTheFileAlone) {
    write_file(ini(), kSample);
    struct timespec old_time = {1000000000, 123456789};  // far in the past
    struct timespec times[2] = {old_time, old_time};
    ASSERT_EQ(utimensat(AT_FDCWD, ini().c_str(), times, 0), 0);
    struct stat before = stat_of(ini());

    static const struct {
        const char* section;
        const char* key;
        const char* value;
    } kCases[] = {
        {"config", "port", "7070"},    // the same value
        {"CONFIG", "Port", " 7070 "},  // the same once blanks are removed
        {"config", "missing", nullptr},  // deleting a missing key
        {"nosuch", "port", nullptr},
        {"nosuch", nullptr, nullptr},  // deleting a missing section
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.section << " " << (c.key ? c.key : "(null)"));
        EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, ini().c_str()));
        struct stat after = stat_of(ini());
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(read_file(ini()), kSample);
}

TEST_F(ProfileTest, UnsafeNamesAndValuesAreRefused) {
    write_file(ini(), kSample);
    static const struct {
        const char* section;
        const char* key;
        const char* value;
    } kCases[] = {
        {"config", "host", "evil\r\n[config]\r\nport=1"},  // a line break in the value
        {"config", "host", "a\nb"},
        {"config", "ho\nst", "x"},
        {"config", "a=b", "x"},   // would read back as key "a"
        {"config", "[x]", "x"},   // would read back as a section
        {"config", ";x", "x"},    // would read back as a comment
        {"config", "  ", "x"},    // no key at all
        {"con]fig", "k", "x"},
        {"con\nfig", "k", "x"},
        {"", "k", "x"},
        {nullptr, "k", "x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << (c.key ? c.key : "(null)"));
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, ini().c_str()));
    }
    EXPECT_EQ(read_file(ini()), kSample);
    EXPECT_FALSE(WritePrivateProfileString("config", "k", "v", nullptr));
    EXPECT_TRUE(WritePrivateProfileString(nullptr, nullptr, nullptr, ini().c_str()));
}

TEST_F(ProfileTest, CacheIsReadAgainAfterAnOutsideChange) {
    write_file(ini(), "[config]\nport=1111\n");
    EXPECT_EQ(get("config", "port"), "1111");

    // The same size, another content: only the modification time tells.
    struct stat before = stat_of(ini());
    write_file(ini(), "[config]\nport=2222\n");
    struct timespec later = before.st_mtim;
    later.tv_nsec = (later.tv_nsec + 1) % 1000000000;  // one nanosecond apart
    struct timespec times[2] = {later, later};
    ASSERT_EQ(utimensat(AT_FDCWD, ini().c_str(), times, 0), 0);
    win::testing::end_pass();  // the layer learns of it in its next pass
    EXPECT_EQ(get("config", "port"), "2222");

    // Another size.
    write_file(ini(), "[config]\nport=33333\n");
    win::testing::end_pass();  // the layer learns of it in its next pass
    EXPECT_EQ(get("config", "port"), "33333");

    // Gone: the defaults again.
    ASSERT_EQ(unlink(ini().c_str()), 0);
    win::testing::end_pass();  // the layer learns of it in its next pass
    EXPECT_EQ(get("config", "port", "70"), "70");

    // Back again, and a write starts from what is on the disk now.
    write_file(ini(), "[config]\nport=4444\n");
    win::testing::end_pass();  // the layer learns of it in its next pass
    ASSERT_TRUE(WritePrivateProfileString("config", "host", "h", ini().c_str()));
    EXPECT_EQ(read_file(ini()), "[config]\nport=4444\nhost=h\n");
}

TEST_F(ProfileTest, FailedWriteKeepsTheOldFile) {
    write_file(ini(), kSample);
    EXPECT_EQ(get("config", "port"), "7070");  // cached

    // A file size limit makes the new file's write fail as a full disk
    // would (for root as for anyone).
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    BOOL result = WritePrivateProfileString("config", "port", "8080", ini().c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(result);
    EXPECT_EQ(read_file(ini()), kSample);
    EXPECT_EQ(get("config", "port"), "7070");
    EXPECT_EQ(entries(), std::vector<std::string>{"vardeln.ini"});  // no temporary file left
}

TEST_F(ProfileTest, ReplacementKeepsModeAndSymbolicLinksAndLeavesNoTemporaryFile) {
    std::string real = dir_ / "real.ini";
    write_file(real, "[config]\nport=70\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.ini", ini().c_str()), 0);
    ASSERT_TRUE(WritePrivateProfileString("config", "port", "71", ini().c_str()));

    struct stat lst;
    ASSERT_EQ(lstat(ini().c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(read_file(real), "[config]\nport=71\n");
    EXPECT_EQ(stat_of(real).st_mode & 07777, 0640u);
    auto names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"real.ini", "vardeln.ini"}));
}

TEST_F(ProfileTest, LeftoversOfKilledWritesAreRemovedAtFirstUse) {
    write_file(ini(), "[config]\r\nport=70\r\n");
    // A process that has ended, and one that lives on with this program's name.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t alive = fork();
    ASSERT_GE(alive, 0);
    if (alive == 0) {
        close(hold[1]);
        char byte;
        (void)!read(hold[0], &byte, 1);  // until the test closes its end
        _exit(0);
    }
    close(hold[0]);
    auto leftover = [&](pid_t pid, const char* rest) {
        return ".vardeln.ini." + std::to_string(pid) + rest;
    };
    static const struct {
        std::string name;
        bool stays;
    } kFiles[] = {
        {leftover(dead, ".1.0.new"), false},
        {leftover(dead, ".12.3.new"), false},
        {leftover(1, ".1.0.new"), false},  // a live process, but another program
        {leftover(alive, ".1.0.new"), true},
        {leftover(getpid(), ".1.0.new"), true},
        {leftover(dead, ".1.new"), true},      // not a name the writes make
        {leftover(dead, ".x.0.new"), true},
        {".other.ini." + std::to_string(dead) + ".1.0.new", true},
        {"vardeln.ini.new", true},
    };
    for (const auto& f : kFiles) write_file(dir_ / f.name, "partial");

    EXPECT_EQ(get("config", "port"), "70");
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(access((dir_ / f.name).c_str(), F_OK) == 0, f.stays);
    }
    close(hold[1]);
    waitpid(alive, nullptr, 0);
}

TEST_F(ProfileTest, TheFileANameFindsIsLookedForAgainOnceItIsGone) {
    // Read under its exact name, then replaced by a file whose name
    // differs in case, then by a folder of that name: each read finds what
    // the name finds now.
    std::string dos = dir_.path() + "\\set.ini";
    write_file(dir_ / "set.ini", "[config]\nport=1\n");
    write_file(dir_ / "other.ini", "[config]\nport=2\n");
    EXPECT_EQ(get("config", "port", "0", dos), "1");
    EXPECT_EQ(get("config", "port", "0", dir_.path() + "\\other.ini"), "2");
    EXPECT_EQ(get("config", "port", "0", dos), "1");
    ASSERT_EQ(unlink((dir_ / "set.ini").c_str()), 0);
    write_file(dir_ / "SET.INI", "[config]\nport=33\n");
    win::testing::end_pass();
    EXPECT_EQ(get("config", "port", "0", dos), "33");
    EXPECT_EQ(get("config", "port", "0", dos), "33");
    write_file(dir_ / "set.ini", "[config]\nport=444\n");
    win::testing::end_pass();
    EXPECT_EQ(get("config", "port", "0", dos), "444");
    ASSERT_EQ(unlink((dir_ / "set.ini").c_str()), 0);
    ASSERT_EQ(unlink((dir_ / "SET.INI").c_str()), 0);
    win::testing::end_pass();
    EXPECT_EQ(get("config", "port", "0", dos), "0");
    ASSERT_TRUE(WritePrivateProfileString("config", "port", "5", dos.c_str()));
    EXPECT_EQ(read_file(dir_ / "set.ini"), "[config]\r\nport=5\r\n");
    EXPECT_EQ(get("config", "port", "0", dos), "5");
}

TEST_F(ProfileTest, FileNameFollowsThePathRules) {
    ASSERT_EQ(mkdir((dir_ / "Bin").c_str(), 0700), 0);
    write_file(dir_ / "Bin/VarDeln.INI", "[config]\r\nport=7070\r\n");
    std::string dos = dir_.path() + "\\bin\\\\vardeln.ini";
    EXPECT_EQ(get("config", "port", "70", dos), "7070");
    ASSERT_TRUE(WritePrivateProfileString("config", "host", "h", dos.c_str()));
    EXPECT_EQ(read_file(dir_ / "Bin/VarDeln.INI"), "[config]\r\nport=7070\r\nhost=h\r\n");
}

}  // namespace
