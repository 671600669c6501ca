// Texts made from files (dos_fopen_made): a kept text is handed out only
// while every file and folder it was made from is in the state it was made
// in, and only those it was made from count; what may not be kept (a source
// that changed too recently, a folder with a symbolic link, a text too
// large) is made at every call; a large text is read from a descriptor.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "files/content_cache.h"
#include "scratch_dir.h"
#include "win/dosio.h"
#include "win/testing.h"

namespace {

using namespace win;
using test_support::ScratchDir;
using test_support::write_file;

// A maker that writes its text, after the names of the folder's entries
// when it reads the folder (used 2: the map file and the folder), and
// counts its calls.
struct Maker {
    std::string text = "made";
    int used = 1;
    int fail = 0;  // an errno to fail with
    int calls = 0;
};

void add_name(void* context, const char* name, unsigned) {
    *static_cast<std::string*>(context) += std::string(name) + " ";
}

int make(void* context, std::FILE* out) {
    auto* m = static_cast<Maker*>(context);
    ++m->calls;
    if (m->fail != 0) {
        errno = m->fail;
        return -1;
    }
    std::string names;
    if (m->used >= 2 && dos_list_inside("dir", add_name, &names) != 0) return -1;
    std::fputs((names + m->text).c_str(), out);
    return m->used;
}

class MadeText : public ::testing::Test {
protected:
    MadeText() {
        plat::files::drop_cached_bytes();
        plat::files::set_settle_seconds(0);
        data_ = dir_ / "data";
        mkdir(data_.c_str(), 0700);
        mkdir((data_ + "/dir").c_str(), 0700);
        write_file(path("map"), "first");
        write_file(path("dir/a.txt"), "a");
        EXPECT_EQ(dos_confine(data_.c_str(), 0), 0);
    }
    ~MadeText() override {
        dos_confine(nullptr, 0);
        plat::files::set_settle_seconds(1);
        plat::files::drop_cached_bytes();
    }

    // The text of one call in a pass of its own: its bytes, or "errno N";
    // *descriptor tells whether the stream reads from a host descriptor.
    std::string open(Maker* m, const char* key = "key", bool* descriptor = nullptr) {
        win::testing::end_pass();
        const made_source sources[] = {{"map", 1}, {"dir", 1}};
        std::FILE* f = dos_fopen_made(key, sources, 2, make, m);
        if (f == nullptr) return "errno " + std::to_string(errno);
        if (descriptor != nullptr) *descriptor = fileno(f) >= 0;
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
        std::fclose(f);
        return out;
    }

    std::string path(const char* name) const { return data_ + "/" + name; }

    ScratchDir dir_;
    std::string data_;
};

TEST_F(MadeText, KeptWhileWhatItWasMadeFromStays) {
    static const struct {
        const char* what;
        int used;
        void (*change)(const std::string& data);
        bool made_again;
    } kCases[] = {
        {"nothing changed", 2, [](const std::string&) {}, false},
        {"the file rewritten", 1, [](const std::string& d) { write_file(d + "/map", "second text"); }, true},
        {"the file renamed over",
         1,
         [](const std::string& d) {
             write_file(d + "/new", "other");  // the same size, another inode
             ASSERT_EQ(rename((d + "/new").c_str(), (d + "/map").c_str()), 0);
         },
         true},
        {"the folder gains an entry", 2, [](const std::string& d) { write_file(d + "/dir/b.txt", "b"); }, true},
        {"an entry renamed", 2,
         [](const std::string& d) { ASSERT_EQ(rename((d + "/dir/a.txt").c_str(), (d + "/dir/c.txt").c_str()), 0); },
         true},
        {"the folder changes, but it was not read", 1,
         [](const std::string& d) { write_file(d + "/dir/b.txt", "b"); }, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        plat::files::drop_cached_bytes();
        Maker m;
        m.used = c.used;
        std::string first = open(&m);
        EXPECT_EQ(open(&m), first);  // kept
        EXPECT_EQ(m.calls, 1);
        // A folder's size need not change with its entries: its times
        // tell, once the file system's clock has ticked since the last change.
        usleep(20000);
        c.change(data_);
        std::string after = open(&m);
        EXPECT_EQ(m.calls, c.made_again ? 2 : 1);
        if (c.made_again && c.used >= 2) {
            EXPECT_NE(after, first);  // the new entries are in it
        }
        unlink(path("dir/b.txt").c_str());
        rename(path("dir/c.txt").c_str(), path("dir/a.txt").c_str());
    }

    // Another key is another text; a source that is gone makes it again
    // (and the maker's failure is the call's).
    Maker m;
    open(&m, "one");
    open(&m, "two");
    EXPECT_EQ(m.calls, 2);
    ASSERT_EQ(unlink(path("map").c_str()), 0);
    m.fail = ENOENT;
    EXPECT_EQ(open(&m, "one"), "errno 2");
    EXPECT_EQ(m.calls, 3);
}

TEST_F(MadeText, WhatMayNotBeKeptIsMadeEachTime) {
    static const struct {
        const char* what;
        void (*set_up)(const std::string& data, Maker* m);
    } kCases[] = {
        {"a source changed within the settle time",
         [](const std::string&, Maker*) { plat::files::set_settle_seconds(3600); }},
        {"a folder with a symbolic link",
         [](const std::string& d, Maker* m) {
             m->used = 2;
             ASSERT_EQ(symlink("a.txt", (d + "/dir/link").c_str()), 0);
         }},
        {"a text larger than kept files",
         [](const std::string&, Maker* m) {
             m->text = std::string(static_cast<std::size_t>(plat::files::kCachedFileMax) + 1, 'x');
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        plat::files::drop_cached_bytes();
        Maker m;
        c.set_up(data_, &m);
        bool descriptor = false;
        std::string first = open(&m, "key", &descriptor);
        EXPECT_EQ(open(&m), first);
        EXPECT_EQ(m.calls, 2);
        EXPECT_EQ(plat::files::cached_file_count(), 0u);
        // Held in memory up to the kept files' size, else in a file.
        EXPECT_EQ(descriptor, m.text.size() > static_cast<std::size_t>(plat::files::kCachedFileMax));
        EXPECT_EQ(first.substr(first.size() - 4), m.text.substr(m.text.size() - 4));
        plat::files::set_settle_seconds(0);
        unlink(path("dir/link").c_str());
    }
}

TEST_F(MadeText, KeptTextsShareTheCachesBounds) {
    Maker m;
    m.text = "twelve bytes";
    open(&m);
    EXPECT_EQ(plat::files::cached_byte_count(), 12u);
    // Files and texts together: the one used longest ago goes first.
    for (std::size_t i = 0; i < plat::files::kCacheFilesMax; ++i) open(&m, ("key" + std::to_string(i)).c_str());
    EXPECT_EQ(plat::files::cached_file_count(), plat::files::kCacheFilesMax);
    int calls = m.calls;
    open(&m);
    EXPECT_EQ(m.calls, calls + 1);  // "key" had gone
    open(&m, "key511");
    EXPECT_EQ(m.calls, calls + 1);  // still kept
}

}  // namespace
