// Listing a folder and starting a program inside the confinement
// directory: what a listing shows of links, and what a program started by
// ShellExecuteInside gets (its environment, no arguments, its folder, its
// output files) and what it is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "process_support.h"
#include "win/dosio.h"
#include "win/shell.h"

using namespace win;
using process_test::read_file;
using process_test::wait_for_instance;
using process_test::write_file;
using process_test::write_script;

namespace {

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
