// One look at a path for the check, the open and the removal: what a look
// finds of each kind of path (plain, missing, a folder, another case, a
// path that leads out), that the open and the removal take the entry the
// look found instead of looking again, and dos_remove_plain.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "files/lookup.h"
#include "scratch_dir.h"
#include "win/dosio.h"
#include "win/testing.h"

namespace {

using namespace win;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class Look : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.dir("data");
        dir_.file("data/plain.txt", "plain");
        dir_.file("data/Sub/Mixed.txt", "mixed");
        dir_.dir("data/folder");
        dir_.file("outside.txt", "outside");
        ASSERT_EQ(symlink("../outside.txt", (data_ + "/out.txt").c_str()), 0);
        ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    }
    ~Look() override { dos_confine(nullptr, 0); }

    ScratchDir dir_;
    std::string data_;
};

TEST_F(Look, FindsEachKindOfPathOnce) {
    struct Case {
        const char* path;  // inside the data folder
        int error;
        int plain;           // dos_look_is_plain
        const char* content;  // what dos_fopen_look reads, null: it fails with `error` (or EINVAL)
    };
    const std::vector<Case> cases = {
        {"plain.txt", 0, 0, "plain"},
        {"SUB\\MIXED.TXT", 0, 0, "mixed"},
        {"missing.txt", ENOENT, -2, nullptr},
        {"folder", 0, -1, nullptr},
        {"..\\outside.txt", EACCES, -2, nullptr},
        {"out.txt", EACCES, -2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (bool inside : {true, false}) {
            if (!inside && c.error == EACCES) continue;  // only confinement refuses
            SCOPED_TRACE(inside ? "inside" : "as a host path");
            std::string path = inside ? std::string(c.path) : data_ + "/" + c.path;
            DosLook look;
            EXPECT_EQ(inside ? dos_look_inside(path.c_str(), &look) : dos_look(path.c_str(), &look), c.error);
            EXPECT_EQ(look.error, c.error);
            EXPECT_EQ(dos_look_is_plain(look), c.plain);
            unsigned attributes = 0;
            unsigned got = inside ? dos_getfileattr_inside(path.c_str(), &attributes)
                                  : dos_getfileattr(path.c_str(), &attributes);
            EXPECT_EQ(got, static_cast<unsigned>(c.error));
            if (c.error == 0) {
                EXPECT_EQ(attributes, look.attributes);
            }
            std::FILE* f = dos_fopen_look(look, "rb");
            if (c.content == nullptr) {
                EXPECT_EQ(f, nullptr);
                EXPECT_EQ(errno, c.error != 0 ? c.error : EINVAL);
                if (f != nullptr) std::fclose(f);
            } else {
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(test_support::drain_stream(f), c.content);
            }
        }
    }
}

TEST_F(Look, TheOpenTakesWhatTheLookFound) {
    // The look finds Sub/Mixed.txt for another case; a file made under the
    // very name asked for afterwards (which a new lookup would take) does
    // not change what the open of the look reads.
    DosLook look;
    ASSERT_EQ(dos_look_inside("sub\\mixed.txt", &look), 0);
    write_file(data_ + "/Sub/mixed.txt", "made after the look");
    std::uint64_t before = plat::files::lookup_counts().asked;
    std::FILE* f = dos_fopen_look(look, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(test_support::drain_stream(f), "mixed");
    EXPECT_EQ(plat::files::lookup_counts().asked, before);
    win::testing::end_pass();
    f = dos_fopen_inside("sub\\mixed.txt", "rb");  // a new lookup finds the new file
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(test_support::drain_stream(f), "made after the look");

    // A look that found nothing creates where it ended, under the name asked.
    DosLook fresh;
    EXPECT_EQ(dos_look_inside("Sub\\New.txt", &fresh), ENOENT);
    f = dos_fopen_look(fresh, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    EXPECT_EQ(read_file(data_ + "/Sub/New.txt"), "new");
    EXPECT_EQ(dos_fopen_look(fresh, "rb"), nullptr);  // for reading the look's answer stands
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Look, TheRemovalTakesWhatTheLookFound) {
    for (bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "inside" : "as a host path");
        write_file(data_ + "/Sub/Mixed.txt", "mixed");
        DosLook look;
        std::string path = inside ? std::string("SUB\\MIXED.TXT") : data_ + "/sub/mixed.txt";
        ASSERT_EQ(inside ? dos_look_inside(path.c_str(), &look) : dos_look(path.c_str(), &look), 0);
        EXPECT_EQ(dos_remove_look(look), 0);
        EXPECT_FALSE(exists(data_ + "/Sub/Mixed.txt"));
        EXPECT_EQ(dos_remove_look(look), -1);  // gone now
        EXPECT_EQ(errno, ENOENT);
    }
    // A folder is never removed, nor a path that leads out.
    DosLook folder;
    ASSERT_EQ(dos_look_inside("folder", &folder), 0);
    EXPECT_EQ(dos_remove_look(folder), -1);
    EXPECT_TRUE(exists(data_ + "/folder"));
    DosLook out;
    EXPECT_EQ(dos_look_inside("..\\outside.txt", &out), EACCES);
    EXPECT_EQ(dos_remove_look(out), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(exists(dir_ / "outside.txt"));
}

TEST_F(Look, RemovePlainRemovesPlainFilesOnly) {
    EXPECT_EQ(dos_remove_plain((data_ + "/PLAIN.TXT").c_str()), 0);
    EXPECT_FALSE(exists(data_ + "/plain.txt"));
    EXPECT_EQ(dos_remove_plain((data_ + "/plain.txt").c_str()), -1);
    EXPECT_EQ(dos_remove_plain((data_ + "/folder").c_str()), -1);
    EXPECT_TRUE(exists(data_ + "/folder"));
    ASSERT_EQ(mkfifo((data_ + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(dos_remove_plain((data_ + "/fifo").c_str()), -1);
    EXPECT_TRUE(exists(data_ + "/fifo"));
}

}  // namespace
