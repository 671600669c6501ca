// Listing a folder and starting a program inside the confinement
// directory: what a listing shows of links, and what a program started by
// ShellExecuteInside gets (its environment, no arguments, its folder, its
// output files) and what it is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "files/content_cache.h"
#include "files/lookup.h"
#include "process_support.h"
#include "win/dosio.h"
#include "win/shell.h"

using namespace win;
using process_test::read_file;
using process_test::wait_for_instance;
using process_test::write_file;
using process_test::write_script;

namespace {

// Gives a directory a modification time of its own after a change, since
// two changes within one tick of the file system's clock leave the same
// times (which is why kept things wait for the settle time outside tests).
void mark_change(const std::string& dir, int number) {
    timespec times[2] = {{0, UTIME_OMIT}, {1000000 + number, 0}};
    utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

class Inside : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_ / "data";
        outside_ = dir_ / "outside";
        mkdir(data_.c_str(), 0700);
        mkdir(outside_.c_str(), 0700);
        mkdir((data_ + "/sub").c_str(), 0700);
        write_file(data_ + "/a.txt", "a");
        mkfifo((data_ + "/pipe").c_str(), 0600);
        symlink("a.txt", (data_ + "/in.txt").c_str());
        symlink("sub", (data_ + "/insub").c_str());
        symlink(outside_.c_str(), (data_ + "/out").c_str());
        symlink("nothing", (data_ + "/dangling").c_str());
        write_script(data_ + "/sub/env.sh", "#!/bin/sh\nenv\necho \"args=$#\"\npwd -P\necho oops >&2\n");
        write_script(data_ + "/sub/plain.sh", "#!/bin/sh\necho never\n", 0644);
        write_script(outside_ + "/x.sh", "#!/bin/sh\necho outside\n");
        symlink((outside_ + "/x.sh").c_str(), (data_ + "/outx.sh").c_str());
    }
    ~Inside() override { dos_confine(nullptr, 0); }

    // The folder's entries as dos_list_inside gives them.
    static std::map<std::string, unsigned> list(const char* path) {
        std::map<std::string, unsigned> out;
        EXPECT_EQ(dos_list_inside(
                      path,
                      [](void* c, const char* name, unsigned a) {
                          (*static_cast<std::map<std::string, unsigned>*>(c))[name] = a;
                      },
                      &out),
                  0);
        return out;
    }

    process_test::ScratchDir dir_;
    std::string data_;
    std::string outside_;
};

}  // namespace

TEST_F(Inside, ListingLeavesOutLinksThatLeadOut) {
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    std::map<std::string, unsigned> expected = {
        {"a.txt", A_NORMAL}, {"in.txt", A_NORMAL}, {"sub", A_SUBDIR},
        {"insub", A_SUBDIR}, {"pipe", A_SYSTEM},
    };
    EXPECT_EQ(list("."), expected);
    EXPECT_EQ(list("sub").size(), 2u);

    ASSERT_EQ(dos_confine(data_.c_str(), 1), 0);
    auto all = list(".");
    EXPECT_EQ(all.count("out"), 1u);
    EXPECT_EQ(all["out"], A_SUBDIR);
    EXPECT_EQ(all.count("dangling"), 0u);

    EXPECT_EQ(dos_list_inside("..", [](void*, const char*, unsigned) {}, nullptr), -1);
    EXPECT_EQ(dos_list_inside("missing", [](void*, const char*, unsigned) {}, nullptr), -1);
}

TEST_F(Inside, KeptListingsShowEveryChange) {
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    plat::files::set_settle_seconds(0);  // keep at once: every change below is seen all the same
    EXPECT_EQ(list(".").size(), 5u);
    EXPECT_EQ(list(".").size(), 5u);  // from what was kept
    write_file(data_ + "/new.txt", "n");
    mark_change(data_, 1);
    EXPECT_EQ(list(".").count("new.txt"), 1u);
    unlink((data_ + "/a.txt").c_str());
    mark_change(data_, 2);
    auto after = list(".");
    EXPECT_EQ(after.count("a.txt"), 0u);
    EXPECT_EQ(after.count("in.txt"), 0u);  // its link now names nothing
    // A link is looked up at every listing: what it leads to changes
    // without the directory that holds the link.
    mkdir((data_ + "/sub/target").c_str(), 0700);
    symlink("sub/target", (data_ + "/lnk").c_str());
    mark_change(data_, 3);
    EXPECT_EQ(list(".")["lnk"], A_SUBDIR);
    rmdir((data_ + "/sub/target").c_str());
    write_file(data_ + "/sub/target", "now a file");
    EXPECT_EQ(list(".")["lnk"], A_NORMAL);
    plat::files::set_settle_seconds(1);
}

TEST_F(Inside, NamesInLargeFoldersMatchWithoutCaseAfterEveryChange) {
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    plat::files::set_settle_seconds(0);  // the folder's names are kept at once
    mkdir((data_ + "/big").c_str(), 0700);
    for (int i = 0; i < 300; ++i) write_file(data_ + "/big/f" + std::to_string(i) + ".txt", "x");
    unsigned attributes = 0;
    EXPECT_EQ(dos_getfileattr_inside("big\\F7.TXT", &attributes), 0u);
    EXPECT_NE(dos_getfileattr_inside("big\\New.Txt", &attributes), 0u);
    write_file(data_ + "/big/NEW.txt", "n");
    mark_change(data_ + "/big", 1);
    plat::files::forget_lookups();
    EXPECT_EQ(dos_getfileattr_inside("big\\new.TXT", &attributes), 0u);
    // Of several names of one lower-case form, the first in byte order.
    write_file(data_ + "/big/new.txt", "lower");
    mark_change(data_ + "/big", 2);
    plat::files::forget_lookups();
    std::FILE* f = dos_fopen_inside("big\\New.TXT", "rb");
    ASSERT_NE(f, nullptr);
    char got[8] = {};
    std::fread(got, 1, sizeof got - 1, f);
    std::fclose(f);
    EXPECT_STREQ(got, "n");
    unlink((data_ + "/big/f7.txt").c_str());
    mark_change(data_ + "/big", 3);
    plat::files::forget_lookups();  // as a new pass of the loop would
    EXPECT_NE(dos_getfileattr_inside("big\\F7.TXT", &attributes), 0u);
    plat::files::set_settle_seconds(1);
}

TEST_F(Inside, ProgramsAreExecutablePlainFilesInside) {
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    EXPECT_EQ(dos_is_program_inside("sub\\env.sh"), 1);
    EXPECT_EQ(dos_is_program_inside("sub\\plain.sh"), 0);
    EXPECT_EQ(dos_is_program_inside("sub"), 0);
    EXPECT_EQ(dos_is_program_inside("outx.sh"), 0);
    EXPECT_EQ(dos_is_program_inside("..\\outside\\x.sh"), 0);
}

TEST_F(Inside, StartedProgramGetsOnlyItsEnvironment) {
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    const std::string out = dir_ / "out.txt";
    const std::string err = dir_ / "err.txt";
    const char* env[] = {"PATH=/usr/bin:/bin", "SELECTOR=/a b;c", nullptr};
    HINSTANCE started = ShellExecuteInside("sub\\env.sh", env, out.c_str(), err.c_str());
    ASSERT_GE(started, 32u);
    ASSERT_TRUE(wait_for_instance(started));
    std::string text = read_file(out);
    EXPECT_NE(text.find("SELECTOR=/a b;c\n"), std::string::npos) << text;
    EXPECT_NE(text.find("args=0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
    char* real = realpath((data_ + "/sub").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_NE(text.find(std::string(real) + "\n"), std::string::npos) << text;
    free(real);
    EXPECT_EQ(read_file(err), "oops\n");
}

TEST_F(Inside, RefusedStarts) {
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    const std::string out = dir_ / "never.txt";
    const struct {
        const char* file;
        UINT expected;
    } cases[] = {
        {"missing.sh", SE_ERR_FNF},
        {"sub\\plain.sh", SE_ERR_ACCESSDENIED},
        {"sub", SE_ERR_ACCESSDENIED},
        {"outx.sh", SE_ERR_ACCESSDENIED},
        {"..\\outside\\x.sh", SE_ERR_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(ShellExecuteInside(c.file, nullptr, out.c_str(), nullptr), c.expected);
    }
    EXPECT_TRUE(read_file(out).empty());
}
