// Lookups kept beyond their pass: a confined path, a path relative to the
// current folder, asked again in later passes, costs the host nothing while
// nothing changed, and each kind of change (an edit of the same size, a
// change of rights, a rename over, a removal, a new entry under the name or
// under the name in another case, a folder on the way renamed) shows in the
// next pass; a lookup through a symbolic link is made again each pass; an
// overflow of the watch's queue forgets everything; what is looked at once
// is not kept; and the loop runs the watch's reading before the other
// callbacks of a wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/loop.h"
#include "files/lookup.h"
#include "files/confine.h"
#include "scratch_dir.h"
#include "win/dosio.h"
#include "win/testing.h"

namespace {

using plat::files::lookup_counts;
using test_support::ScratchDir;
using test_support::write_file;

class KeptLookup : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.dir("data");
        dir_.file("data/a.txt", "alpha");
        dir_.file("data/sub/b.txt", "bravo");
        dir_.file("data/target.txt", "target");
        ASSERT_EQ(symlink("target.txt", (data_ + "/link.txt").c_str()), 0);
        ASSERT_EQ(win::dos_confine(data_.c_str(), 0), 0);
        win::testing::end_pass();
    }
    ~KeptLookup() override { win::dos_confine(nullptr, 0); }

    // A confined lookup now: 0 with *st, or the error.
    static int look(const char* path, struct stat* st) {
        return plat::files::stat_inside_in_pass(path, st) == 0 ? 0 : errno;
    }

    // How many lookups the host is asked for while fn runs.
    static std::uint64_t asked_during(const std::function<void()>& fn) {
        std::uint64_t before = lookup_counts().asked;
        fn();
        return lookup_counts().asked - before;
    }

    ScratchDir dir_;
    std::string data_;
};

TEST_F(KeptLookup, AskedOnceWhileNothingChanges) {
    struct stat st {};
    for (const char* path : {"a.txt", "sub\\b.txt", "missing.txt", "SUB\\B.TXT", "."}) {
        SCOPED_TRACE(path);
        look(path, &st);
        win::testing::end_pass();
        EXPECT_EQ(asked_during([&] {
                      for (int pass = 0; pass < 3; ++pass) {
                          look(path, &st);
                          win::testing::end_pass();
                      }
                  }),
                  0u);
    }
    EXPECT_GE(lookup_counts().kept, 5u);
}

TEST_F(KeptLookup, EachChangeShowsInTheNextPass) {
    struct Case {
        const char* what;
        const char* path;
        std::function<void(const std::string& data)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten with the same size", "a.txt", [](const std::string& d) { write_file(d + "/a.txt", "ALPHA"); }},
        {"its rights changed", "a.txt", [](const std::string& d) { chmod((d + "/a.txt").c_str(), 0400); }},
        {"renamed over", "a.txt",
         [](const std::string& d) {
             write_file(d + "/new.txt", "other");
             rename((d + "/new.txt").c_str(), (d + "/a.txt").c_str());
         }},
        {"removed", "a.txt", [](const std::string& d) { unlink((d + "/a.txt").c_str()); }},
        {"made where it was missing", "c.txt", [](const std::string& d) { write_file(d + "/c.txt", "c"); }},
        {"made in another case", "d.txt", [](const std::string& d) { write_file(d + "/D.TXT", "d"); }},
        {"its folder renamed", "sub\\b.txt",
         [](const std::string& d) { rename((d + "/sub").c_str(), (d + "/old").c_str()); }},
        {"a folder made on the way", "new\\e.txt",
         [](const std::string& d) {
             mkdir((d + "/new").c_str(), 0700);
             write_file(d + "/new/e.txt", "e");
         }},
        {"the data folder's own rights", ".", [](const std::string& d) { chmod(d.c_str(), 0750); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before {};
        int before_error = look(c.path, &before);
        win::testing::end_pass();
        look(c.path, &before);  // kept now
        c.change(data_);
        win::testing::end_pass();
        struct stat now {};
        int now_error = look(c.path, &now);
        struct stat fresh {};
        int fresh_error = plat::path::stat_inside(c.path, &fresh) == 0 ? 0 : errno;
        EXPECT_EQ(now_error, fresh_error);
        if (now_error == 0 && fresh_error == 0) {
            EXPECT_EQ(now.st_ino, fresh.st_ino);
            EXPECT_EQ(now.st_mode, fresh.st_mode);
            EXPECT_EQ(now.st_ctim.tv_nsec, fresh.st_ctim.tv_nsec);
            EXPECT_EQ(now.st_ctim.tv_sec, fresh.st_ctim.tv_sec);
        }
        // Each change differs from what was there before.
        EXPECT_TRUE(now_error != before_error || now.st_ino != before.st_ino || now.st_mode != before.st_mode ||
                    now.st_ctim.tv_nsec != before.st_ctim.tv_nsec || now.st_ctim.tv_sec != before.st_ctim.tv_sec);
    }
}

TEST_F(KeptLookup, ThroughALinkLookedUpEachPass) {
    struct stat st {};
    look("link.txt", &st);
    win::testing::end_pass();
    EXPECT_EQ(asked_during([&] {
                  look("link.txt", &st);
                  win::testing::end_pass();
                  look("link.txt", &st);
              }),
              2u);
    // The file it names rewritten: its size shows at once in the next pass.
    write_file(data_ + "/target.txt", "target, longer");
    win::testing::end_pass();
    ASSERT_EQ(look("link.txt", &st), 0);
    EXPECT_EQ(st.st_size, 14);
}

TEST_F(KeptLookup, RelativeHostPathKeptBelowTheCurrentFolder) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(win::dos_chdir(data_.c_str()), 0);
    win::testing::end_pass();
    struct stat st {};
    ASSERT_EQ(plat::files::lstat_in_pass("a.txt", &st), 0);
    win::testing::end_pass();
    EXPECT_EQ(asked_during([&] {
                  plat::files::lstat_in_pass("a.txt", &st);
                  win::testing::end_pass();
              }),
              0u);
    write_file(data_ + "/a.txt", "much longer now");
    win::testing::end_pass();
    ASSERT_EQ(plat::files::lstat_in_pass("a.txt", &st), 0);
    EXPECT_EQ(st.st_size, 15);
    // An absolute path is looked up each pass.
    const std::string absolute = data_ + "/a.txt";
    plat::files::lstat_in_pass(absolute, &st);
    win::testing::end_pass();
    EXPECT_EQ(asked_during([&] { plat::files::lstat_in_pass(absolute, &st); }), 1u);
    ASSERT_EQ(win::dos_chdir(saved), 0);
}

TEST_F(KeptLookup, TheLayersOwnChangeSeenInItsPass) {
    struct stat st {};
    look("a.txt", &st);
    win::testing::end_pass();
    look("a.txt", &st);
    std::FILE* f = win::dos_fopen_inside("a.txt", "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(" and more", f);
    std::fclose(f);
    ASSERT_EQ(look("a.txt", &st), 0);  // the same pass
    EXPECT_EQ(st.st_size, 14);
}

TEST_F(KeptLookup, LookedAtOnceKeepsNothing) {
    struct stat st {};
    {
        win::DosLookingOnce once;
        look("a.txt", &st);
    }
    win::testing::end_pass();
    // Kept only now: the lookup and the one made again once it is watched.
    EXPECT_EQ(asked_during([&] { look("a.txt", &st); }), 2u);
    win::testing::end_pass();
    EXPECT_EQ(asked_during([&] { look("a.txt", &st); }), 0u);
}

TEST_F(KeptLookup, OverflowForgetsEverything) {
    struct stat st {};
    look("a.txt", &st);
    look("sub\\b.txt", &st);
    win::testing::end_pass();
    ASSERT_GE(lookup_counts().kept, 2u);
    // More events than the queue holds: entries made and removed under
    // names that alternate, so that the kernel merges none of them.
    std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    long queued = 16384;
    if (limit != nullptr) {
        if (std::fscanf(limit, "%ld", &queued) != 1) queued = 16384;
        std::fclose(limit);
    }
    if (queued > 200000) GTEST_SKIP() << "the host's inotify queue holds " << queued << " events";
    const std::string names[2] = {data_ + "/sub/x", data_ + "/sub/y"};
    for (long i = 0; i <= queued / 2 + 1; ++i) {
        int fd = open(names[i % 2].c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd >= 0) close(fd);
        unlink(names[i % 2].c_str());
    }
    win::testing::end_pass();
    EXPECT_EQ(lookup_counts().kept, 0u);
    EXPECT_EQ(look("a.txt", &st), 0);
}

// The watch's reading comes first among the callbacks of one wait, so that
// what it forgets is forgotten before any other callback looks.
TEST(WatchFirst, RunsBeforeTheOthersOfAWait) {
    int other = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    int first = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_GE(first, 0);
    std::vector<std::string> order;
    ASSERT_TRUE(plat::loop::watch(other, EPOLLIN, [&](std::uint32_t) {
        order.push_back("other");
        std::uint64_t v;
        (void)!read(other, &v, sizeof v);
    }));
    ASSERT_TRUE(plat::loop::watch_first(first, EPOLLIN, [&](std::uint32_t) {
        order.push_back("first");
        std::uint64_t v;
        (void)!read(first, &v, sizeof v);
    }));
    plat::loop::run_once(0);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "other"}));
    // end_pass runs it as well, as after a wait that left it out.
    order.clear();
    win::testing::end_pass();
    EXPECT_EQ(order, std::vector<std::string>{"first"});
    plat::loop::forget(other);
    plat::loop::forget(first);
    close(other);
    close(first);
    order.clear();
    win::testing::end_pass();
    EXPECT_TRUE(order.empty());
}

}  // namespace
