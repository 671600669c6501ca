// Temporary file names: the program's own directory under $TMPDIR, how the
// files are named, exclusive creation, numbering, names that others made,
// refusal of names that do not fit, and the directories of killed runs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "files/tempfile.h"
#include "scratch_dir.h"
#include "win/kernel.h"

namespace {

using namespace win;
using test_support::ScopedEnv;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// A scratch directory that stands as $TMPDIR for the test.
class TempFileTest : public ::testing::Test {
protected:
    TempFileTest() : env_("TMPDIR", dir_.path().c_str()) {}

    // The entries of a directory (default: $TMPDIR).
    static int count_entries(const std::string& dir) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            (void)e;
            ++n;
        }
        return n;
    }
    int count_files() { return count_entries(dir_.path()); }

    // The program's own directory under $TMPDIR: where a first file goes
    // (that file is removed again).
    std::string private_dir() {
        char buffer[144];
        if (GetTempFileName(0, "gop", 0, buffer) == 0) return {};
        unlink(buffer);
        return std::filesystem::path(buffer).parent_path().string();
    }

    ScratchDir dir_;
    ScopedEnv env_;
};

TEST_F(TempFileTest, NewNumberCreatesAnEmptyPrivateFile) {
    char buffer[144];
    UINT number = GetTempFileName(0, "gop", 0, buffer);
    ASSERT_NE(number, 0u);
    EXPECT_LE(number, 0xFFFFu);
    std::filesystem::path made(buffer);
    std::string dir = made.parent_path().string();
    // One directory of the program's own, directly under $TMPDIR.
    EXPECT_EQ(made.parent_path().parent_path().string(), dir_.path());
    EXPECT_EQ(count_files(), 1);
    char expected[200];
    std::snprintf(expected, sizeof expected, "%s/gop%x.tmp", dir.c_str(), number);
    EXPECT_STREQ(buffer, expected);
    EXPECT_TRUE(std::regex_match(std::string(buffer),
                                 std::regex(".*/gop[0-9a-f]{1,4}\\.tmp")));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    ASSERT_EQ(stat(buffer, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempFileTest, EveryCallMakesAnotherFile) {
    std::set<std::string> names;
    std::string dir;
    for (int i = 0; i < 200; ++i) {
        char buffer[144];
        ASSERT_NE(GetTempFileName(0, "gop", 0, buffer), 0u);
        EXPECT_TRUE(names.insert(buffer).second) << buffer;
        dir = std::filesystem::path(buffer).parent_path().string();
    }
    EXPECT_EQ(count_entries(dir), 200);
    EXPECT_EQ(count_files(), 1);
}

TEST_F(TempFileTest, PrefixIsCutToThreeCharacters) {
    static const struct {
        const char* prefix;
        const char* expected;
    } kCases[] = {{"gop", "gop"}, {"abcdef", "abc"}, {"x", "x"}, {"", ""}, {nullptr, ""}};
    std::string dir = private_dir();
    ASSERT_FALSE(dir.empty());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.expected);
        char buffer[144];
        UINT number = GetTempFileName(0, c.prefix, 0, buffer);
        ASSERT_NE(number, 0u);
        char expected[200];
        std::snprintf(expected, sizeof expected, "%s/%s%x.tmp", dir.c_str(), c.expected, number);
        EXPECT_STREQ(buffer, expected);
    }
}

TEST_F(TempFileTest, GivenNumberOnlyMakesTheName) {
    std::string dir = private_dir();
    ASSERT_FALSE(dir.empty());
    char buffer[144];
    EXPECT_EQ(GetTempFileName(0, "gop", 0xABCD, buffer), 0xABCDu);
    EXPECT_EQ(std::string(buffer), dir + "/gopabcd.tmp");  // lower case survives lower-casing
    EXPECT_NE(access(buffer, F_OK), 0);
    EXPECT_EQ(GetTempFileName(0, "gop", 7, buffer), 7u);
    EXPECT_EQ(std::string(buffer), dir + "/gop7.tmp");
    EXPECT_EQ(count_entries(dir), 0);
}

TEST_F(TempFileTest, NameOnlyTakesTheNextNumberAndMakesNothing) {
    std::string dir = private_dir();
    ASSERT_FALSE(dir.empty());
    char named[144];
    UINT number = GetTempFileNameOnly(0, "gopher", named);
    ASSERT_NE(number, 0u);
    char expected[200];
    std::snprintf(expected, sizeof expected, "%s/gop%x.tmp", dir.c_str(), number);
    EXPECT_STREQ(named, expected);
    EXPECT_EQ(count_entries(dir), 0);
    // The numbers run on: the next file made and the next name are others.
    char made[144];
    ASSERT_NE(GetTempFileName(0, "gop", 0, made), 0u);
    EXPECT_STRNE(made, named);
    char again[144];
    ASSERT_NE(GetTempFileNameOnly(0, "gop", again), 0u);
    EXPECT_STRNE(again, named);
    EXPECT_STRNE(again, made);
    EXPECT_NE(access(again, F_OK), 0);
    // A prefix with a separator gives no name.
    EXPECT_EQ(GetTempFileNameOnly(0, "a/b", again), 0u);
    EXPECT_STREQ(again, "");
}

TEST_F(TempFileTest, NamesAreTheDirectoryThePrefixAndTheNumberInHexadecimal) {
    // The names as the printf format "%s/%s%x.tmp" gives them, the prefix
    // cut to three characters and the number to its low 16 bits.
    std::string dir = private_dir();
    ASSERT_FALSE(dir.empty());
    const char* prefixes[] = {"gop", "", "g", "gopher", nullptr};
    const UINT numbers[] = {1, 9, 0xA, 0xF, 0x10, 0xAB, 0xFF, 0x100, 0xFFF, 0x1000, 0xBEEF, 0xFFFF, 0x10000, 0x12345};
    for (const char* prefix : prefixes) {
        std::string pre = prefix != nullptr ? std::string(prefix).substr(0, 3) : std::string();
        char buffer[144];
        char expected[200];
        for (UINT number : numbers) {
            ASSERT_EQ(GetTempFileName(0, prefix, number, buffer), number);
            std::snprintf(expected, sizeof expected, "%s/%s%x.tmp", dir.c_str(), pre.c_str(), number & 0xFFFFu);
            EXPECT_STREQ(buffer, expected) << (prefix != nullptr ? prefix : "(null)") << " " << number;
        }
        UINT taken = GetTempFileNameOnly(0, prefix, buffer);
        ASSERT_NE(taken, 0u);
        std::snprintf(expected, sizeof expected, "%s/%s%x.tmp", dir.c_str(), pre.c_str(), taken);
        EXPECT_STREQ(buffer, expected) << (prefix != nullptr ? prefix : "(null)");
    }
    EXPECT_EQ(count_entries(dir), 0);
}

TEST_F(TempFileTest, NamesThatOthersMadeInTmpdirBlockNothing) {
    // Someone else with access to $TMPDIR takes every name the old
    // numbering could give there: the files still come, at the first try,
    // in the program's own directory, which no one else may write to.
    for (UINT n = 1; n <= 0xFFFF; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/gop%x.tmp", n);
        int fd = open((dir_.path() + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    char buffer[144];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(GetTempFileName(0, "gop", 0, buffer), 0u);
        EXPECT_NE(std::filesystem::path(buffer).parent_path().string(), dir_.path());
        EXPECT_EQ(access(buffer, F_OK), 0);
    }
}

TEST_F(TempFileTest, OwnNamesStillInUseAreSkipped) {
    // Numbers are handed out in turn; a name still taken by one of the
    // program's own files is passed over for the next free one.
    char buffer[144];
    UINT first = GetTempFileName(0, "gop", 0, buffer);
    ASSERT_NE(first, 0u);
    std::string dir = std::filesystem::path(buffer).parent_path().string();
    for (UINT n = first + 1; n <= first + 10; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/gop%x.tmp", n & 0xFFFFu);
        close(open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    }
    UINT next = GetTempFileName(0, "gop", 0, buffer);
    ASSERT_NE(next, 0u);
    EXPECT_EQ(next, (first + 11) & 0xFFFFu);
    EXPECT_EQ(count_entries(dir), 12);
}

TEST_F(TempFileTest, DirectoryAndWhatIsLeftInItGoAtTheEnd) {
    // A program that ends (here a forked child of the test that ends
    // through exit) removes the directory it made with all that is left in
    // it, subfolders too, never following a link out of it; a child that
    // made no directory of its own leaves its parent's alone, files and
    // all, also one it made a file in.
    enum class Child { own_files, own_subfolders, nothing, file_in_parents };
    struct Case {
        const char* what;
        Child child;
    };
    const Case cases[] = {
        {"two files in a directory of its own", Child::own_files},
        {"subfolders two deep and a link out in a directory of its own", Child::own_subfolders},
        {"no temporary file at all", Child::nothing},
        {"a file in the parent's directory", Child::file_in_parents},
    };
    std::string parent_dir = private_dir();
    ASSERT_FALSE(parent_dir.empty());
    const std::string kept = parent_dir + "/kept.tmp";
    write_file(kept, "the parent's");
    ScratchDir outside;
    write_file(outside.path() + "/mine", "outside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir child_tmp;
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            char buffer[144];
            if (c.child == Child::own_files || c.child == Child::own_subfolders) {
                setenv("TMPDIR", child_tmp.path().c_str(), 1);
                ok = GetTempFileName(0, "gop", 0, buffer) != 0 && GetTempFileName(0, "gop", 0, buffer) != 0;
            } else if (c.child == Child::file_in_parents) {
                ok = GetTempFileName(0, "gop", 0, buffer) != 0 &&
                     std::filesystem::path(buffer).parent_path() == parent_dir;
            }
            if (ok && c.child == Child::own_subfolders) {
                std::string own = std::filesystem::path(buffer).parent_path().string();
                ok = mkdir((own + "/sub").c_str(), 0700) == 0 && mkdir((own + "/sub/deeper").c_str(), 0700) == 0 &&
                     symlink(outside.path().c_str(), (own + "/sub/out").c_str()) == 0;
                write_file(own + "/sub/deeper/left", "left");
            }
            char one = ok ? 1 : 0;
            ssize_t ignored = write(report[1], &one, 1);
            (void)ignored;
            std::exit(0);
        }
        close(report[1]);
        char one = 0;
        EXPECT_EQ(read(report[0], &one, 1), 1);
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(one, 1);
        EXPECT_EQ(count_entries(child_tmp.path()), 0);
        EXPECT_TRUE(std::filesystem::is_directory(parent_dir));
        EXPECT_EQ(read_file(kept), "the parent's");
        EXPECT_EQ(read_file(outside.path() + "/mine"), "outside");
    }
}

TEST_F(TempFileTest, DirectoryComesFromTmpdirElseTmp) {
    char buffer[144];
    {
        ScopedEnv unset("TMPDIR", nullptr);
        UINT number = GetTempFileName(0, "kt", 0, buffer);
        ASSERT_NE(number, 0u);
        EXPECT_EQ(std::filesystem::path(buffer).parent_path().parent_path(), "/tmp") << buffer;
        EXPECT_EQ(std::filesystem::path(buffer).filename().string().rfind("kt", 0), 0u) << buffer;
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

// A child that makes its directory in a $TMPDIR and then either ends at
// once without removing it (as a killed run would: _exit runs no exit
// handlers) or waits until told to.
class Child {
public:
    Child(const std::string& tmpdir, bool wait) {
        int made[2], release[2];
        if (pipe(made) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(made[0]);
            close(release[1]);
            setenv("TMPDIR", tmpdir.c_str(), 1);
            char buffer[144];
            std::string dir;
            if (GetTempFileName(0, "gop", 0, buffer) != 0) dir = std::filesystem::path(buffer).parent_path();
            ssize_t ignored = write(made[1], dir.c_str(), dir.size());
            close(made[1]);
            char byte;
            if (wait) ignored = read(release[0], &byte, 1);
            (void)ignored;
            _exit(0);
        }
        close(made[1]);
        close(release[0]);
        release_ = release[1];
        char buffer[200];
        ssize_t n = 0, got = 0;
        while ((got = read(made[0], buffer + n, sizeof buffer - n)) > 0) n += got;
        close(made[0]);
        dir_.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!wait) end();
    }
    ~Child() { end(); }

    // Lets the child end and reaps it.
    void end() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& dir() const { return dir_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::string dir_;
};

TEST_F(TempFileTest, DirectoriesOfKilledRunsGoAtStartThoseOfLiveRunsStay) {
    Child killed(dir_.path(), false);
    Child live(dir_.path(), true);
    ASSERT_FALSE(killed.dir().empty());
    ASSERT_FALSE(live.dir().empty());
    ASSERT_TRUE(std::filesystem::is_directory(killed.dir()));
    std::filesystem::path name(killed.dir());
    EXPECT_TRUE(std::regex_match(name.filename().string(), std::regex("[^-]+-[0-9]+-[A-Za-z0-9]{6}")))
        << name;
    // What a killed run leaves: its files, and a directory of a program of its own.
    write_file(killed.dir() + "/gop1.tmp", "answer");
    ASSERT_EQ(mkdir((killed.dir() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((killed.dir() + "/sub/deeper").c_str(), 0700), 0);
    write_file(killed.dir() + "/sub/gop2.tmp", "in a subfolder");
    write_file(killed.dir() + "/sub/deeper/gop3.tmp", "two folders down");
    ASSERT_EQ(symlink(live.dir().c_str(), (killed.dir() + "/sub/to-live").c_str()), 0);
    // What the live run holds: a file, and one in a subfolder.
    write_file(live.dir() + "/gop4.tmp", "a live run's answer");
    ASSERT_EQ(mkdir((live.dir() + "/sub").c_str(), 0700), 0);
    write_file(live.dir() + "/sub/gop5.tmp", "a live run's own");

    // Look-alikes that are not a dead run's own directory: another
    // program's, one of a mode this program never makes, a link, and one
    // whose process still exists but holds no lock (its number was reused).
    std::string prefix = name.filename().string().substr(0, name.filename().string().find('-'));
    std::string dead_pid = name.filename().string().substr(prefix.size() + 1);
    dead_pid = dead_pid.substr(0, dead_pid.find('-'));
    std::string other_program = dir_ / ("other-" + dead_pid + "-abcdef");
    std::string wide_open = dir_ / (prefix + "-" + dead_pid + "-wideop");
    std::string link = dir_ / (prefix + "-" + dead_pid + "-linkkk");
    std::string reused = dir_ / (prefix + "-" + std::to_string(getppid()) + "-reused");
    ASSERT_EQ(mkdir(other_program.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(wide_open.c_str(), 0755), 0);
    ASSERT_EQ(symlink(live.dir().c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(reused.c_str(), 0700), 0);
    chmod(wide_open.c_str(), 0755);
    // And one that a run holds locked under a name it did not make.
    std::string locked = dir_ / (prefix + "-" + dead_pid + "-locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    int lock = open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    EXPECT_EQ(plat::tempfile::remove_stale_directories(), 1);
    EXPECT_FALSE(std::filesystem::exists(killed.dir()));
    for (const std::string& kept : {live.dir(), other_program, wide_open, reused, locked})
        EXPECT_TRUE(std::filesystem::is_directory(kept)) << kept;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The killed run's link into the live one was removed, not followed.
    EXPECT_EQ(read_file(live.dir() + "/gop4.tmp"), "a live run's answer");
    EXPECT_EQ(read_file(live.dir() + "/sub/gop5.tmp"), "a live run's own");
    close(lock);

    // Once the live run has ended without removing its directory, the
    // next start removes it too.
    live.end();
    EXPECT_EQ(plat::tempfile::remove_stale_directories(), 2);  // and the one no longer locked
    EXPECT_FALSE(std::filesystem::exists(live.dir()));
    EXPECT_FALSE(std::filesystem::exists(locked));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
