// Temporary file names: where, how named, exclusive creation, numbering,
// exhaustion, and refusal of names that do not fit.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "scratch_dir.h"
#include "win/kernel.h"

namespace {

using namespace win;
using kernel_test::ScopedEnv;
using kernel_test::ScratchDir;

// A scratch directory that stands as $TMPDIR for the test.
class TempFileTest : public ::testing::Test {
protected:
    TempFileTest() : env_("TMPDIR", dir_.path().c_str()) {}

    int count_files() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            (void)e;
            ++n;
        }
        return n;
    }

    ScratchDir dir_;
    ScopedEnv env_;
};

TEST_F(TempFileTest, NewNumberCreatesAnEmptyPrivateFile) {
    char buffer[144];
    UINT number = GetTempFileName(0, "gop", 0, buffer);
    ASSERT_NE(number, 0u);
    EXPECT_LE(number, 0xFFFFu);
    char expected[200];
    std::snprintf(expected, sizeof expected, "%s/gop%x.tmp", dir_.path().c_str(), number);
    EXPECT_STREQ(buffer, expected);
    EXPECT_TRUE(std::regex_match(std::string(buffer),
                                 std::regex(".*/gop[0-9a-f]{1,4}\\.tmp")));
    struct stat st;
    ASSERT_EQ(stat(buffer, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempFileTest, EveryCallMakesAnotherFile) {
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        char buffer[144];
        ASSERT_NE(GetTempFileName(0, "gop", 0, buffer), 0u);
        EXPECT_TRUE(names.insert(buffer).second) << buffer;
    }
    EXPECT_EQ(count_files(), 200);
}

TEST_F(TempFileTest, PrefixIsCutToThreeCharacters) {
    static const struct {
        const char* prefix;
        const char* expected;
    } kCases[] = {{"gop", "gop"}, {"abcdef", "abc"}, {"x", "x"}, {"", ""}, {nullptr, ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.expected);
        char buffer[144];
        UINT number = GetTempFileName(0, c.prefix, 0, buffer);
        ASSERT_NE(number, 0u);
        char expected[200];
        std::snprintf(expected, sizeof expected, "%s/%s%x.tmp", dir_.path().c_str(), c.expected,
                      number);
        EXPECT_STREQ(buffer, expected);
    }
}

TEST_F(TempFileTest, GivenNumberOnlyMakesTheName) {
    char buffer[144];
    EXPECT_EQ(GetTempFileName(0, "gop", 0xABCD, buffer), 0xABCDu);
    EXPECT_EQ(std::string(buffer), dir_ / "gopabcd.tmp");  // lower case survives lower-casing
    EXPECT_NE(access(buffer, F_OK), 0);
    EXPECT_EQ(GetTempFileName(0, "gop", 7, buffer), 7u);
    EXPECT_EQ(std::string(buffer), dir_ / "gop7.tmp");
    EXPECT_EQ(count_files(), 0);
}

TEST_F(TempFileTest, TakenNumbersAreSkippedUntilNoneIsLeft) {
    // Every number but one is taken: the one free number must be found,
    // whatever number the search starts from; then none is left.
    const UINT free_number = 0x1234;
    for (UINT n = 1; n <= 0xFFFF; ++n) {
        if (n == free_number) continue;
        char name[32];
        std::snprintf(name, sizeof name, "/gop%x.tmp", n);
        int fd = open((dir_.path() + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    char buffer[144];
    EXPECT_EQ(GetTempFileName(0, "gop", 0, buffer), free_number);
    EXPECT_EQ(std::string(buffer), dir_ / "gop1234.tmp");
    EXPECT_EQ(GetTempFileName(0, "gop", 0, buffer), 0u);
    EXPECT_EQ(count_files(), 0xFFFF);
}

TEST_F(TempFileTest, DirectoryComesFromTmpdirElseTmp) {
    char buffer[144];
    {
        ScopedEnv unset("TMPDIR", nullptr);
        UINT number = GetTempFileName(0, "kt", 0, buffer);
        ASSERT_NE(number, 0u);
        EXPECT_EQ(std::string(buffer).rfind("/tmp/kt", 0), 0u) << buffer;
        EXPECT_EQ(unlink(buffer), 0);
    }
    {
        std::string with_slash = dir_.path() + "/";
        ScopedEnv slash("TMPDIR", with_slash.c_str());
        ASSERT_NE(GetTempFileName(0, "gop", 0, buffer), 0u);
        EXPECT_EQ(std::string(buffer).find("//"), std::string::npos) << buffer;
    }
}

TEST_F(TempFileTest, FailuresGiveZeroAndCreateNothing) {
    char buffer[144];
    {
        ScopedEnv missing("TMPDIR", (dir_ / "no/such/dir").c_str());
        EXPECT_EQ(GetTempFileName(0, "gop", 0, buffer), 0u);
    }
    {
        // A directory whose file names would not fit the 144-byte buffer.
        std::string deep = dir_.path();
        while (deep.size() < 140) {
            deep += "/dddddddddddddddddddd";
            ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        }
        ScopedEnv long_dir("TMPDIR", deep.c_str());
        EXPECT_EQ(GetTempFileName(0, "gop", 0, buffer), 0u);
        EXPECT_EQ(GetTempFileName(0, "gop", 5, buffer), 0u);
        EXPECT_TRUE(std::filesystem::is_empty(deep));
    }
    // A prefix with a separator would make the file elsewhere.
    EXPECT_EQ(GetTempFileName(0, "../", 0, buffer), 0u);
    EXPECT_EQ(GetTempFileName(0, "a\\b", 0, buffer), 0u);
    EXPECT_EQ(GetTempFileName(0, "gop", 0, nullptr), 0u);
    EXPECT_EQ(count_files(), 1);  // the deep directory alone
}

}  // namespace
