// File attributes of paths that end in a separator: such a path asks for a
// directory, so a file named so is not found, and a directory is.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"
#include "win/dosio.h"

namespace {

using test_support::ScratchDir;
using test_support::write_file;

TEST(AttributesTrailing, ASeparatorAtTheEndAsksForADirectory) {
    ScratchDir dir;
    mkdir((dir / "Dir").c_str(), 0700);
    write_file(dir / "plain.txt", "x");
    ASSERT_EQ(symlink("Dir", (dir / "link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("plain.txt", (dir / "link-to-file").c_str()), 0);
    static const struct {
        const char* name;
        bool exists;
    } kCases[] = {
        {"plain.txt\\", false}, {"plain.txt/", false},   {"link-to-file\\", false},
        {"Dir\\", true},        {"dir/", true},          {"link-to-dir\\", true},
        {"plain.txt", true},    {"link-to-file", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        unsigned attributes = 0xFFFF;
        unsigned result = win::dos_getfileattr((dir / c.name).c_str(), &attributes);
        EXPECT_EQ(result == 0, c.exists);
    }
}

}  // namespace
