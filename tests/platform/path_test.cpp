// The path rules: separators, drives, the case-insensitive fallback,
// refusal of paths that do not fit; path splitting; drives and the current
// directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scratch_dir.h"
#include "win/dosio.h"

namespace {

using namespace win;
using test_support::ScratchDir;
using test_support::write_file;

// A small tree: Site/Data/Menu.GM, Site/data2/, and three names that differ
// only in case.
class PathTest : public ::testing::Test {
protected:
    // Parents are made before what goes in them. The three empty files need a file system that
    // tells case apart, since otherwise they would be one file and the case-twin rows below could
    // not hold. In byte order they stand ABC, Abc, abc, because capitals come before small
    // letters.
    PathTest() {
        root_ = dir_.path();
        mkdir((dir_ / "Site").c_str(), 0700);
        mkdir((dir_ / "Site/Data").c_str(), 0700);
        mkdir((dir_ / "Site/data2").c_str(), 0700);
        write_file(dir_ / "Site/Data/Menu.GM", "menu");
        write_file(dir_ / "abc", "");
        write_file(dir_ / "Abc", "");
        write_file(dir_ / "ABC", "");
    }

    // host_path into a large buffer.
    std::string host(const std::string& dos) {
        char buffer[4096];
        // An expectation rather than an assertion, because the assertion macros return without a
        // value and so cannot be used in a function that returns a string.
        EXPECT_EQ(host_path(dos.c_str(), buffer, sizeof buffer), 0) << dos;
        return buffer;
    }

    ScratchDir dir_;
    std::string root_;
};

TEST_F(PathTest, HostPathFollowsTheRules) {
    const std::string r = root_;
    // The scratch directory's own path is given in its exact case; every
    // case below changes only what lies inside it.
    const std::string rb = [&] {
        // The root with each slash turned round, so /tmp/x becomes \tmp\x and the rows that use it
        // have backslashes from their first character on.
        std::string s = r;
        for (char& c : s) {
            if (c == '/') c = '\\';
        }
        return s;
    }();
    // Each component is looked up on its own, an exact name first. For aBc no exact entry exists,
    // so the first of ABC, Abc and abc in byte order is taken. Once a component is missing there
    // is no directory left to search, so after NoDir the text menu.gm stays as typed. Dot
    // components are passed through, yet the lookup goes on behind them: in Data/../DATA2 the last
    // name is searched for in Site and becomes data2.
    const struct {
        const char* name;
        std::string dos;
        std::string expected;
    } kCases[] = {
        {"exact", r + "/Site/Data/Menu.GM", r + "/Site/Data/Menu.GM"},
        {"backslashes", rb + "\\Site\\Data\\Menu.GM", r + "/Site/Data/Menu.GM"},
        {"mixed separators", r + "\\Site/Data\\Menu.GM", r + "/Site/Data/Menu.GM"},
        {"lower case", r + "/site/data/menu.gm", r + "/Site/Data/Menu.GM"},
        {"upper case", r + "/SITE/DATA/MENU.GM", r + "/Site/Data/Menu.GM"},
        {"repeated separators", r + "//site\\\\\\data//\\menu.gm", r + "/Site/Data/Menu.GM"},
        {"drive means the root", "c:" + rb + "\\site\\data", r + "/Site/Data"},
        {"any drive letter", "D:" + r + "/site", r + "/Site"},
        {"exact name wins over a case match", r + "/Site/data2", r + "/Site/data2"},
        {"case match of the other", r + "/site/DATA2", r + "/Site/data2"},
        {"first match in byte order", r + "/aBc", r + "/ABC"},
        {"exact among case twins", r + "/Abc", r + "/Abc"},
        {"missing name kept as given", r + "/site/data/NewFile.Txt", r + "/Site/Data/NewFile.Txt"},
        {"all after a missing one kept", r + "/site/NoDir/menu.gm", r + "/Site/NoDir/menu.gm"},
        {"trailing separator kept", r + "/site/data\\", r + "/Site/Data/"},
        {"dot components kept", r + "/site/./data/../DATA2", r + "/Site/./Data/../data2"},
        {"root", "\\", "/"},
        {"drive root", "c:\\", "/"},
        {"drive alone is the current directory", "c:", "."},
        {"empty", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host(c.dos), c.expected);
    }
}

TEST_F(PathTest, RelativePathsResolveFromTheCurrentDirectory) {
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // The expected results below hold only from inside Site/Data, so a failed change ends the test
    // here, with the directory still unchanged.
    ASSERT_EQ(chdir((dir_ / "Site/Data").c_str()), 0);
    EXPECT_EQ(host("menu.gm"), "Menu.GM");
    // The dots stay in the result, but the name after them is matched in the parent, Site, where
    // data2 is found.
    EXPECT_EQ(host("..\\DATA2"), "../data2");
    EXPECT_EQ(host("c:..\\..\\site"), "../../Site");  // a drive without a root: relative
    EXPECT_EQ(host(".\\MENU.gm"), "./Menu.GM");
    // The working directory belongs to the whole process, so later tests would inherit it. The
    // checks above are expectations, which lets a mismatch still reach this line.
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(PathTest, HostPathThatDoesNotFitIsRefused) {
    std::string dos = root_ + "/site/data/menu.gm";
    std::string expected = root_ + "/Site/Data/Menu.GM";
    // Filled with x so that an emptied first byte can be told from one that was never written.
    std::string buffer(expected.size() + 1, 'x');
    // This size holds the text but not its closing NUL, so it is one byte short.
    EXPECT_EQ(host_path(dos.c_str(), buffer.data(), expected.size()), -1);
    EXPECT_EQ(buffer[0], '\0');  // nothing of a cut path
    EXPECT_EQ(host_path(dos.c_str(), buffer.data(), expected.size() + 1), 0);
    EXPECT_EQ(std::string(buffer.c_str()), expected);
    // A null buffer is refused even when the size given with it is not zero.
    EXPECT_EQ(host_path(dos.c_str(), nullptr, 10), -1);
}

TEST(SplitPath, SplitsDriveDirectoryNameAndExtension) {
    // In each row the four parts joined give the path back. The extension starts at the last dot
    // of the last component: file.tar.gz gives file.tar and .gz, .profile is all extension, and
    // the dot in dir.x/name does not count. The name .. is the exception and stays whole.
    static const struct {
        const char* path;
        const char* drive;
        const char* dir;
        const char* name;
        const char* ext;
    } kCases[] = {
        {"C:\\GOPHER\\VARDELN.EXE", "C:", "\\GOPHER\\", "VARDELN", ".EXE"},
        {"C:\\VARDELN.EXE", "C:", "\\", "VARDELN", ".EXE"},
        {"/home/a/bin/vardeln", "", "/home/a/bin/", "vardeln", ""},
        {"a\\b/c.d", "", "a\\b/", "c", ".d"},
        {"file.tar.gz", "", "", "file.tar", ".gz"},
        {"dir/.profile", "", "dir/", "", ".profile"},
        {"name.", "", "", "name", "."},
        {"..\\data", "", "..\\", "data", ""},
        {"..", "", "", "..", ""},
        {"d:", "d:", "", "", ""},
        {"d:name", "d:", "", "name", ""},
        {"dir.x/name", "", "dir.x/", "name", ""},
        {"", "", "", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        // Three bytes are just enough for a letter, the colon and the NUL.
        char drive[3], dir[200], name[200], ext[200];
        ASSERT_EQ(split_path(c.path, drive, sizeof drive, dir, sizeof dir, name, sizeof name, ext,
                             sizeof ext),
                  0);
        EXPECT_STREQ(drive, c.drive);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(ext, c.ext);
    }
}

TEST(SplitPath, AnyOutputMayBeLeftOut) {
    char name[16], ext[16];
    // A part is left out by passing null with size 0, and the others are still filled.
    ASSERT_EQ(split_path("c:\\x\\y\\menu.gm", nullptr, 0, nullptr, 0, name, sizeof name, ext,
                         sizeof ext),
              0);
    EXPECT_STREQ(name, "menu");
    EXPECT_STREQ(ext, ".gm");
}

TEST(SplitPath, PartThatDoesNotFitIsRefusedNotCut) {
    static const struct {
        const char* name;
        // Each row makes one size a single byte too small and leaves the other three sufficient,
        // so a refusal can only come from the part it names.
        std::size_t drive_size, dir_size, name_size, ext_size;
    } kCases[] = {
        {"directory", 3, 8, 16, 16},  // "\\gopher\\" needs 9
        {"name", 3, 16, 7, 16},       // "vardeln" needs 8
        {"extension", 3, 16, 16, 4},  // ".exe" needs 5
        {"drive", 2, 16, 16, 16},     // "c:" needs 3
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        char drive[16], dir[16], name[16], ext[16];
        // With x in all four buffers, the empty strings checked below prove that a refusal clears
        // each output, including the parts that would have fitted.
        std::memset(drive, 'x', sizeof drive);
        std::memset(dir, 'x', sizeof dir);
        std::memset(name, 'x', sizeof name);
        std::memset(ext, 'x', sizeof ext);
        EXPECT_EQ(split_path("c:\\gopher\\vardeln.exe", drive, c.drive_size, dir, c.dir_size, name,
                             c.name_size, ext, c.ext_size),
                  -1);
        EXPECT_STREQ(drive, "");
        EXPECT_STREQ(dir, "");
        EXPECT_STREQ(name, "");
        EXPECT_STREQ(ext, "");
    }
    // Exactly enough room fits.
    char drive[3], dir[9], name[8], ext[5];
    EXPECT_EQ(split_path("c:\\gopher\\vardeln.exe", drive, sizeof drive, dir, sizeof dir, name,
                         sizeof name, ext, sizeof ext),
              0);
    EXPECT_STREQ(dir, "\\gopher\\");
}

// Restores the current directory that a test changes.
class CurrentDirTest : public PathTest {
protected:
    CurrentDirTest() { EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr); }
    // Runs before the base class's members are destroyed, so the process has left the scratch tree
    // by then, and it runs even when an assertion ends the test early.
    ~CurrentDirTest() override { EXPECT_EQ(chdir(saved_), 0); }
    char saved_[PATH_MAX];
};

TEST_F(CurrentDirTest, DrivesAlwaysSucceedAndTheCurrentDriveIsC) {
    EXPECT_EQ(dos_getdrive(), 3);
    // Drives count from 1 for A, so these are A, C, D and Z. Choosing one reports success but
    // leaves the current drive at 3.
    for (int drive : {1, 3, 4, 26}) {
        SCOPED_TRACE(drive);
        EXPECT_EQ(dos_chdrive(drive), 0);
        EXPECT_EQ(dos_getdrive(), 3);
    }
}

TEST_F(CurrentDirTest, ChdirFollowsThePathRulesAndGetcwdReportsTheHostDirectory) {
    std::string dos = "c:" + root_ + "\\SITE\\data";
    ASSERT_EQ(dos_chdir(dos.c_str()), 0);
    // The system reports the working directory with symbolic links resolved, so the expected path
    // must be resolved too. The result is allocated and is freed below.
    char* real = realpath((dir_ / "Site/Data").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    char buffer[PATH_MAX];
    EXPECT_STREQ(dos_getcwd(buffer, sizeof buffer), real);
    // Drive 3 is C and 0 stands for the current drive, so both give the same directory.
    EXPECT_STREQ(dos_getdcwd(3, buffer, sizeof buffer), real);
    EXPECT_STREQ(dos_getdcwd(0, buffer, sizeof buffer), real);

    ASSERT_EQ(dos_chdir("..\\DATA2"), 0);
    // Cuts the four letters of Data from the end and puts data2 in their place. This is a copy, so
    // it stays valid after real is freed.
    std::string data2 = std::string(real, std::strlen(real) - 4) + "data2";
    EXPECT_STREQ(dos_getcwd(buffer, sizeof buffer), data2.c_str());

    // A buffer too small gives null, not a cut directory.
    int len = static_cast<int>(data2.size());
    // The length leaves no room for the NUL; one byte more is enough, and then the caller's own
    // buffer is returned.
    EXPECT_EQ(dos_getcwd(buffer, len), nullptr);
    EXPECT_EQ(dos_getcwd(buffer, len + 1), buffer);
    // A null buffer is allocated, as the C runtime did.
    char* made = dos_getcwd(nullptr, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made, data2);
    std::free(made);
    std::free(real);

    EXPECT_EQ(dos_chdir((root_ + "/no/such").c_str()), -1);
    EXPECT_EQ(dos_chdir((root_ + "/abc").c_str()), -1);  // a file
    EXPECT_EQ(dos_chdir(""), -1);
    // The three failed changes above must have left the directory where it was.
    EXPECT_STREQ(dos_getcwd(buffer, sizeof buffer), data2.c_str());
}

}  // namespace
