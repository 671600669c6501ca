// Raw file functions: create, write, seek, read, close; errors; handles
// that were not opened here.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"
#include "win/kernel.h"

namespace {

using namespace win;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Each test gets a scratch directory of its own, runs the raw file calls on a path in it, and
// checks the number each call returns. Where the bytes matter, the handle is closed first and the
// file is then read back with read_file. The last test uses no file: it hands over descriptors
// made by pipe() to show that the calls accept handles from _lopen and _lcreat, not whatever the
// host has open.
class RawFileTest : public ::testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(RawFileTest, CreateWriteSeekReadClose) {
    std::string path = dir_ / "Doc.txt";
    HFILE f = _lcreat(path.c_str(), 0);
    ASSERT_NE(f, HFILE_ERROR);
    EXPECT_EQ(_lwrite(f, "hello world", 11), 11u);
    EXPECT_EQ(_llseek(f, 0, SEEK_END_), 11);
    EXPECT_EQ(_llseek(f, 6, SEEK_BEGIN), 6);
    char buffer[32] = {};
    EXPECT_EQ(_lread(f, buffer, sizeof buffer), 5u);  // short read at the end
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(_lread(f, buffer, sizeof buffer), 0u);
    // The two reads left the position at the end, 11, so five back gives 6. The next seek would
    // land at 6 - 100, before the start, and fails.
    EXPECT_EQ(_llseek(f, -5, SEEK_CURRENT), 6);
    EXPECT_EQ(_llseek(f, -100, SEEK_CURRENT), HFILE_ERROR);
    EXPECT_EQ(_llseek(f, 0, 7), HFILE_ERROR);
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(_lclose(f), HFILE_ERROR);  // closed already
    EXPECT_EQ(read_file(path), "hello world");
}

TEST_F(RawFileTest, OpenFollowsThePathRulesAndItsMode) {
    write_file(dir_ / "Menu.GM", "0menu");
    // The literal holds two backslashes in a row and the name in lower case, yet it must find
    // Menu.GM.
    std::string dos = dir_.path() + "\\\\menu.gm";
    HFILE f = _lopen(dos.c_str(), OF_READ);
    ASSERT_NE(f, HFILE_ERROR);
    char buffer[8] = {};
    EXPECT_EQ(_lread(f, buffer, 5), 5u);
    EXPECT_STREQ(buffer, "0menu");
    EXPECT_EQ(_lwrite(f, "x", 1), static_cast<UINT>(HFILE_ERROR));  // opened for reading
    EXPECT_EQ(_lclose(f), 0);

    f = _lopen(dos.c_str(), OF_READWRITE | 0x20);  // a sharing mode changes nothing
    ASSERT_NE(f, HFILE_ERROR);
    EXPECT_EQ(_lwrite(f, "1", 1), 1u);
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(read_file(dir_ / "Menu.GM"), "1menu");

    EXPECT_EQ(_lopen((dir_ / "missing").c_str(), OF_READ), HFILE_ERROR);
    // The file exists, so the access mode 3 alone makes this fail.
    EXPECT_EQ(_lopen((dir_ / "Menu.GM").c_str(), 3), HFILE_ERROR);
    EXPECT_EQ(_lcreat((dir_ / "no/dir/x").c_str(), 0), HFILE_ERROR);
}

TEST_F(RawFileTest, WritingNothingCutsTheFileAtThePosition) {
    std::string path = dir_ / "cut.txt";
    write_file(path, "0123456789");
    HFILE f = _lopen(path.c_str(), OF_WRITE);
    ASSERT_NE(f, HFILE_ERROR);
    ASSERT_EQ(_llseek(f, 4, SEEK_BEGIN), 4);
    // At position 4 an empty write keeps bytes 0 to 3 and drops the other six.
    EXPECT_EQ(_lwrite(f, "", 0), 0u);
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(read_file(path), "0123");
}

TEST_F(RawFileTest, ReadOnlyAttributeMakesAReadOnlyFile) {
    std::string path = dir_ / "ro.txt";
    HFILE f = _lcreat(path.c_str(), 1);
    ASSERT_NE(f, HFILE_ERROR);
    EXPECT_EQ(_lwrite(f, "x", 1), 1u);  // the creator may still write
    EXPECT_EQ(_lclose(f), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(RawFileTest, DescriptorsNotOpenedHereAreRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char c = 'x';
    // Both ends are valid to the host, so a plain pass-through to write() would succeed here.
    EXPECT_EQ(_lwrite(fds[1], &c, 1), static_cast<UINT>(HFILE_ERROR));
    EXPECT_EQ(_lread(fds[0], &c, 1), static_cast<UINT>(HFILE_ERROR));
    EXPECT_EQ(_llseek(fds[0], 0, SEEK_BEGIN), HFILE_ERROR);
    EXPECT_EQ(_lclose(fds[0]), HFILE_ERROR);
    EXPECT_EQ(_lclose(-1), HFILE_ERROR);
    // The pipe is still open and works.
    EXPECT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
