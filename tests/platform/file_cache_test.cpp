// The small-file cache and the lookups of one loop pass: kept bytes are
// handed out only under the very status they were read under, a file that
// changed (its size, times, inode), was renamed over, removed or grew past
// the limit is read anew, text mode gives the bytes the descriptor gives,
// the cache stays within its bounds, and a change behind the layer's back
// is seen in the next pass while the layer's own is seen at once.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "files/content_cache.h"
#include "scratch_dir.h"
#include "win/dosio.h"
#include "win/kernel.h"
#include "win/testing.h"

namespace {

using namespace win;
using plat::files::Bytes;
using test_support::ScratchDir;
using test_support::write_file;

// A regular file's status whose last change lies far in the past.
struct stat settled_status(off_t size) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_dev = 7;
    st.st_ino = 1234;
    st.st_size = size;
    st.st_mtim = {1000000000, 500};
    st.st_ctim = {1000000000, 700};
    return st;
}

Bytes bytes_of(const std::string& text) { return std::make_shared<const std::string>(text); }

class CacheCheck : public ::testing::Test {
protected:
    CacheCheck() { plat::files::drop_cached_bytes(); }
    ~CacheCheck() override { plat::files::drop_cached_bytes(); }
};

TEST_F(CacheCheck, KeptBytesAnswerOnlyTheirOwnStatus) {
    const struct stat kept = settled_status(5);
    static const struct {
        const char* what;
        void (*change)(struct stat*);
    } kCases[] = {
        {"size", [](struct stat* st) { st->st_size += 1; }},
        {"mtime", [](struct stat* st) { st->st_mtim.tv_nsec += 1; }},
        {"mtime seconds", [](struct stat* st) { st->st_mtim.tv_sec -= 1; }},
        {"ctime", [](struct stat* st) { st->st_ctim.tv_nsec += 1; }},
        {"inode", [](struct stat* st) { st->st_ino += 1; }},
        {"device", [](struct stat* st) { st->st_dev += 1; }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        plat::files::keep_bytes(kept, bytes_of("hello"));
        struct stat other = kept;
        c.change(&other);
        EXPECT_EQ(plat::files::cached_bytes(other), nullptr);
    }
    plat::files::keep_bytes(kept, bytes_of("hello"));
    Bytes same = plat::files::cached_bytes(kept);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(*same, "hello");
}

TEST_F(CacheCheck, WhatMayNotBeKeptIsNot) {
    struct stat fresh = settled_status(5);
    clock_gettime(CLOCK_REALTIME, &fresh.st_ctim);  // changed just now: the same tick may change it again
    struct stat big = settled_status(plat::files::kCachedFileMax + 1);
    struct stat pipe = settled_status(5);
    pipe.st_mode = S_IFIFO | 0644;
    struct stat short_read = settled_status(6);  // fewer bytes than its size
    const struct {
        const char* what;
        struct stat st;
        Bytes bytes;
    } kCases[] = {
        {"changed within the second", fresh, bytes_of("hello")},
        {"larger than kept files", big, bytes_of(std::string(plat::files::kCachedFileMax + 1, 'x'))},
        {"no regular file", pipe, bytes_of("hello")},
        {"bytes other than its size", short_read, bytes_of("hello")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        plat::files::keep_bytes(c.st, c.bytes);
        EXPECT_EQ(plat::files::cached_bytes(c.st), nullptr);
        EXPECT_EQ(plat::files::cached_file_count(), 0u);
    }
    // The largest that is kept.
    struct stat largest = settled_status(plat::files::kCachedFileMax);
    plat::files::keep_bytes(largest, bytes_of(std::string(plat::files::kCachedFileMax, 'x')));
    EXPECT_NE(plat::files::cached_bytes(largest), nullptr);
}

TEST_F(CacheCheck, BoundsDropTheFileUsedLongestAgo) {
    const std::size_t piece = static_cast<std::size_t>(plat::files::kCachedFileMax);
    const std::size_t fit = plat::files::kCacheBytesMax / piece;
    auto file = [&](std::size_t i) {
        struct stat st = settled_status(static_cast<off_t>(piece));
        st.st_ino = static_cast<ino_t>(100 + i);
        return st;
    };
    for (std::size_t i = 0; i < fit; ++i) plat::files::keep_bytes(file(i), bytes_of(std::string(piece, 'a')));
    EXPECT_EQ(plat::files::cached_byte_count(), fit * piece);
    ASSERT_NE(plat::files::cached_bytes(file(0)), nullptr);  // used now: the second one is the oldest

    plat::files::keep_bytes(file(fit), bytes_of(std::string(piece, 'b')));
    EXPECT_LE(plat::files::cached_byte_count(), plat::files::kCacheBytesMax);
    EXPECT_NE(plat::files::cached_bytes(file(0)), nullptr);
    EXPECT_EQ(plat::files::cached_bytes(file(1)), nullptr);
    EXPECT_NE(plat::files::cached_bytes(file(fit)), nullptr);

    // Many small files: the count is bounded as well.
    plat::files::drop_cached_bytes();
    for (std::size_t i = 0; i < plat::files::kCacheFilesMax + 10; ++i) {
        struct stat st = settled_status(1);
        st.st_ino = static_cast<ino_t>(1000 + i);
        plat::files::keep_bytes(st, bytes_of("x"));
    }
    EXPECT_EQ(plat::files::cached_file_count(), plat::files::kCacheFilesMax);
}

// Files read through dos_fopen_inside with the cache in use: a file counts
// as settled at once here, and every change the cases make shows in the
// size or the inode, which a change within one clock tick cannot hide.
class CachedReads : public ::testing::Test {
protected:
    CachedReads() {
        plat::files::drop_cached_bytes();
        plat::files::set_settle_seconds(0);
        data_ = dir_ / "data";
        mkdir(data_.c_str(), 0700);
        EXPECT_EQ(dos_confine(data_.c_str(), 0), 0);
    }
    ~CachedReads() override {
        dos_confine(nullptr, 0);
        plat::files::set_settle_seconds(1);
        plat::files::drop_cached_bytes();
    }

    // What a confined read gives: its bytes, or "errno N"; *descriptor
    // tells whether the stream reads from a host descriptor.
    static std::string read_inside(const char* path, const char* mode = "rb", bool* descriptor = nullptr) {
        return read_stream(dos_fopen_inside(path, mode), descriptor);
    }

    // The same through dos_fopen, for a path that a table names (any host
    // path, not confined).
    static std::string read_host(const std::string& path, const char* mode = "rb", bool* descriptor = nullptr) {
        return read_stream(dos_fopen(path.c_str(), mode), descriptor);
    }

    static std::string read_stream(std::FILE* f, bool* descriptor) {
        if (f == nullptr) return "errno " + std::to_string(errno);
        if (descriptor != nullptr) *descriptor = fileno(f) >= 0;
        return test_support::drain_stream(f);
    }

    std::string path(const char* name) const { return data_ + "/" + name; }

    ScratchDir dir_;
    std::string data_;
};

TEST_F(CachedReads, EveryChangeIsReadAnew) {
    // The same file reached four ways: confined by its name, by its host
    // path, by that path in other letters (found by the case-blind walk)
    // and through a symbolic link, which counts by what it names.
    ASSERT_EQ(symlink("menu.gm", path("link").c_str()), 0);
    const std::string data = data_;
    static const struct {
        const char* what;
        std::string (*read)(const std::string& data, bool* descriptor);
    } kWays[] = {
        {"confined", [](const std::string&, bool* d) { return read_inside("menu.gm", "rb", d); }},
        {"host path", [](const std::string& dir, bool* d) { return read_host(dir + "/menu.gm", "rb", d); }},
        {"other letters", [](const std::string& dir, bool* d) { return read_host(dir + "/MENU.GM", "rb", d); }},
        {"link", [](const std::string& dir, bool* d) { return read_host(dir + "/link", "rb", d); }},
    };
    static const struct {
        const char* what;
        void (*change)(const std::string& file, const std::string& dir);
        const char* expected;
    } kCases[] = {
        {"rewritten, another size", [](const std::string& f, const std::string&) { write_file(f, "second text"); },
         "second text"},
        {"renamed over",
         [](const std::string& f, const std::string& d) {
             write_file(d + "/new.tmp", "other");  // the same size, another inode
             ASSERT_EQ(rename((d + "/new.tmp").c_str(), f.c_str()), 0);
         },
         "other"},
        {"removed", [](const std::string& f, const std::string&) { ASSERT_EQ(unlink(f.c_str()), 0); },
         "errno 2"},
        {"grown past the limit",
         [](const std::string& f, const std::string&) {
             write_file(f, std::string(static_cast<std::size_t>(plat::files::kCachedFileMax) + 1, 'g'));
         },
         nullptr},
    };
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.what);
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.what);
            write_file(path("menu.gm"), "first");
            win::testing::end_pass();
            bool descriptor = true;
            EXPECT_EQ(way.read(data, &descriptor), "first");
            EXPECT_FALSE(descriptor);
            EXPECT_EQ(plat::files::cached_file_count(), 1u);
            win::testing::end_pass();
            EXPECT_EQ(way.read(data, nullptr), "first");  // from the cache now

            // Within the pass its lookup still stands, and so do the kept
            // bytes (unless the name is gone and the case-blind walk, which
            // lists the directory anew, finds nothing); the next request
            // looks again.
            c.change(path("menu.gm"), data_);
            struct stat now {};
            if (stat(path("menu.gm").c_str(), &now) == 0) {
                EXPECT_EQ(way.read(data, nullptr), "first");
            }
            win::testing::end_pass();
            descriptor = false;
            std::string got = way.read(data, &descriptor);
            if (c.expected != nullptr) {
                EXPECT_EQ(got, c.expected);
                EXPECT_FALSE(descriptor);
            } else {
                EXPECT_EQ(got.size(), static_cast<std::size_t>(plat::files::kCachedFileMax) + 1);
                EXPECT_TRUE(descriptor);  // a large file stays a descriptor's stream
            }
            unlink(path("menu.gm").c_str());
            plat::files::drop_cached_bytes();
        }
    }
}

TEST_F(CachedReads, ALinkCountsByWhatItNames) {
    write_file(path("alpha.txt"), "alpha");
    write_file(path("bravo.txt"), "bravo");  // the same size: only the inode tells them apart
    ASSERT_EQ(symlink("alpha.txt", path("now.txt").c_str()), 0);
    win::testing::end_pass();
    EXPECT_EQ(read_host(path("now.txt")), "alpha");
    EXPECT_EQ(read_host(path("alpha.txt")), "alpha");
    EXPECT_EQ(plat::files::cached_file_count(), 1u);  // one file, whichever name reached it

    // The link made anew to another file.
    ASSERT_EQ(unlink(path("now.txt").c_str()), 0);
    ASSERT_EQ(symlink("bravo.txt", path("now.txt").c_str()), 0);
    win::testing::end_pass();
    EXPECT_EQ(read_host(path("now.txt")), "bravo");

    // The file it names edited: the link itself is as it was.
    write_file(path("bravo.txt"), "bravo, longer");
    win::testing::end_pass();
    EXPECT_EQ(read_host(path("now.txt")), "bravo, longer");

    // Its target gone; then a directory under that name.
    ASSERT_EQ(unlink(path("bravo.txt").c_str()), 0);
    win::testing::end_pass();
    EXPECT_EQ(read_host(path("now.txt")), "errno " + std::to_string(ENOENT));
    ASSERT_EQ(mkdir(path("bravo.txt").c_str(), 0700), 0);
    win::testing::end_pass();
    EXPECT_EQ(read_host(path("now.txt")), "errno " + std::to_string(EINVAL));
}

TEST_F(CachedReads, OnlyReadingUsesKeptBytesAndTheLayersWritesShowAtOnce) {
    const std::string file = path("answer.txt");
    write_file(file, "kept answer");
    win::testing::end_pass();
    EXPECT_EQ(read_host(file), "kept answer");
    EXPECT_EQ(plat::files::cached_file_count(), 1u);

    // Modes that may write read and write the file itself, not its kept
    // bytes (which refuse writing).
    for (const char* mode : {"rb+", "ab+"}) {
        SCOPED_TRACE(mode);
        std::FILE* f = dos_fopen(file.c_str(), mode);
        ASSERT_NE(f, nullptr);
        char head[5] = {};
        EXPECT_EQ(std::fread(head, 1, 4, f), 4u);
        EXPECT_STREQ(head, "kept");
        EXPECT_EQ(std::fseek(f, 0, SEEK_END), 0);
        EXPECT_NE(std::fputc('!', f), EOF);
        EXPECT_EQ(std::fclose(f), 0);
    }
    EXPECT_EQ(read_host(file), "kept answer!!");

    // Rewritten and appended through the layer, then read in the same pass.
    std::FILE* f = dos_fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    EXPECT_EQ(read_host(file), "new");
    f = dos_fopen(file.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(" and more", f);
    std::fclose(f);
    EXPECT_EQ(read_host(file), "new and more");
    EXPECT_EQ(read_host(file, "r"), "new and more");
}

// A file that the layer writes, looked up and read again in the same pass,
// after a lookup and a read of that pass made before the write (and after
// the open for writing): what the layer gives is what the file holds.
TEST_F(CachedReads, EveryWriteOfTheLayerShowsInTheSamePass) {
    // What a case opens for writing; whatever is still open at the end is
    // closed then.
    struct Handle {
        std::FILE* stream = nullptr;
        HFILE raw = HFILE_ERROR;
        void close_stream() {
            EXPECT_EQ(std::fclose(stream), 0);
            stream = nullptr;
        }
    };
    static const struct {
        const char* what;
        Handle (*open)(const std::string& file);  // nothing for calls that write at once
        void (*write)(Handle* h, const std::string& file);
    } kCases[] = {
        {"binary stream, closed", [](const std::string& f) { return Handle{dos_fopen(f.c_str(), "wb")}; },
         [](Handle* h, const std::string&) {
             std::fwrite("new, longer text", 1, 16, h->stream);
             h->close_stream();
         }},
        {"binary stream appended, closed", [](const std::string& f) { return Handle{dos_fopen(f.c_str(), "ab")}; },
         [](Handle* h, const std::string&) {
             std::fprintf(h->stream, " and %d more", 3);
             h->close_stream();
         }},
        {"binary stream rewritten in place, flushed",
         [](const std::string& f) { return Handle{dos_fopen(f.c_str(), "rb+")}; },
         [](Handle* h, const std::string&) {
             std::fputs("NEW TEXT, LONGER", h->stream);
             EXPECT_EQ(std::fflush(h->stream), 0);
         }},
        {"binary stream inside, closed", [](const std::string&) { return Handle{dos_fopen_inside("f.txt", "wb")}; },
         [](Handle* h, const std::string&) {
             std::fputc('x', h->stream);
             h->close_stream();
         }},
        {"text stream, closed", [](const std::string& f) { return Handle{dos_fopen(f.c_str(), "w")}; },
         [](Handle* h, const std::string&) {
             std::fputs("line one\nline two\n", h->stream);
             h->close_stream();
         }},
        {"text stream appended, flushed", [](const std::string& f) { return Handle{dos_fopen(f.c_str(), "a")}; },
         [](Handle* h, const std::string&) {
             std::fputs("\nmore\n", h->stream);
             EXPECT_EQ(std::fflush(h->stream), 0);
         }},
        {"raw file written", [](const std::string& f) { return Handle{nullptr, _lopen(f.c_str(), OF_WRITE)}; },
         [](Handle* h, const std::string&) { EXPECT_EQ(_lwrite(h->raw, "NEW TEXT, LONGER", 16), 16u); }},
        {"raw file cut", [](const std::string& f) { return Handle{nullptr, _lopen(f.c_str(), OF_READWRITE)}; },
         [](Handle* h, const std::string&) {
             EXPECT_EQ(_llseek(h->raw, 3, SEEK_BEGIN), 3);
             EXPECT_EQ(_lwrite(h->raw, "", 0), 0u);
         }},
        {"raw file made anew", [](const std::string& f) { return Handle{nullptr, _lcreat(f.c_str(), 0)}; },
         [](Handle* h, const std::string&) { EXPECT_EQ(_lwrite(h->raw, "made", 4), 4u); }},
        {"profile written", nullptr,
         [](Handle*, const std::string& f) {
             EXPECT_TRUE(WritePrivateProfileString("section", "key", "a value", f.c_str()));
         }},
        {"removed", nullptr, [](Handle*, const std::string& f) { EXPECT_EQ(dos_remove(f.c_str()), 0); }},
    };
    const std::string file = path("f.txt");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        write_file(file, "old text");
        win::testing::end_pass();
        EXPECT_EQ(read_inside("f.txt"), "old text");
        Handle h;
        if (c.open != nullptr) {
            h = c.open(file);
            ASSERT_TRUE(h.stream != nullptr || h.raw != HFILE_ERROR);
        }
        const std::string before = read_inside("f.txt");
        EXPECT_EQ(read_host(file), before);

        c.write(&h, file);
        struct stat now {};
        const bool exists = stat(file.c_str(), &now) == 0;
        const std::string held = exists ? test_support::read_file(file) : "errno " + std::to_string(ENOENT);
        EXPECT_NE(held, before);  // the case changed the file
        unsigned attributes = 0;
        EXPECT_EQ(dos_getfileattr_inside("f.txt", &attributes), exists ? 0u : static_cast<unsigned>(ENOENT));
        EXPECT_EQ(read_inside("f.txt"), held);
        EXPECT_EQ(read_host(file), held);

        if (h.stream != nullptr) h.close_stream();
        if (h.raw != HFILE_ERROR) _lclose(h.raw);
        unlink(file.c_str());
        plat::files::drop_cached_bytes();
    }
}

TEST_F(CachedReads, FilesReadOnceAreNotKept) {
    write_file(path("doc.txt"), "a document");
    write_file(path("menu.gm"), "a menu");
    win::testing::end_pass();
    EXPECT_EQ(read_stream(dos_fopen_inside_once("doc.txt", "rb"), nullptr), "a document");
    EXPECT_EQ(read_stream(dos_fopen_inside_once("doc.txt", "r"), nullptr), "a document");
    EXPECT_EQ(plat::files::cached_file_count(), 0u);

    // What is kept already is read from memory, and stays.
    EXPECT_EQ(read_inside("menu.gm"), "a menu");
    bool descriptor = true;
    EXPECT_EQ(read_stream(dos_fopen_inside_once("menu.gm", "rb"), &descriptor), "a menu");
    EXPECT_FALSE(descriptor);
    EXPECT_EQ(plat::files::cached_file_count(), 1u);
    write_file(path("menu.gm"), "a menu, edited");
    win::testing::end_pass();
    EXPECT_EQ(read_stream(dos_fopen_inside_once("menu.gm", "r"), nullptr), "a menu, edited");
    EXPECT_EQ(plat::files::cached_file_count(), 0u);  // the old bytes went with the edit
    EXPECT_EQ(read_stream(dos_fopen_inside_once("missing.txt", "rb"), nullptr), "errno " + std::to_string(ENOENT));
}

TEST_F(CachedReads, TextModeGivesTheDescriptorsBytes) {
    // CR LF becomes LF, a lone CR stays, also at a chunk's and the file's end.
    std::string text = "one\r\ntwo\rthree\r\n\r\n" + std::string(9000, 'x') + "\r\nend\r";
    write_file(path("t.txt"), text);
    write_file(path("big.txt"), text + std::string(static_cast<std::size_t>(plat::files::kCachedFileMax), 'y'));
    bool descriptor = true;
    std::string small = read_inside("t.txt", "r", &descriptor);
    std::string cached = read_inside("t.txt", "r", &descriptor);
    EXPECT_FALSE(descriptor);
    std::string expected = "one\ntwo\rthree\n\n" + std::string(9000, 'x') + "\nend\r";
    EXPECT_EQ(small, expected);
    EXPECT_EQ(cached, expected);
    EXPECT_EQ(read_inside("big.txt", "r").substr(0, expected.size()), expected);

    // Positions are the file's bytes; the kept bytes are for reading only.
    std::FILE* f = dos_fopen_inside("t.txt", "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(f), static_cast<long>(text.size()));
    std::rewind(f);
    EXPECT_EQ(std::fgetc(f), 'o');
    EXPECT_EQ(std::fputc('z', f), EOF);
    std::fclose(f);
}

TEST_F(CachedReads, InjectedOpenFailuresHoldForKeptFilesToo) {
    write_file(path("menu.gm"), "menu");
    EXPECT_EQ(read_inside("menu.gm"), "menu");
    win::testing::fail_file_open(1, EMFILE);
    EXPECT_EQ(read_inside("menu.gm"), "errno " + std::to_string(EMFILE));
    EXPECT_EQ(read_inside("menu.gm"), "menu");
}

TEST_F(CachedReads, OutsideChangesShowInTheNextPassTheLayersOwnAtOnce) {
    write_file(path("menu.gm"), "menu");
    unsigned attributes = 0;
    win::testing::end_pass();
    ASSERT_EQ(dos_getfileattr_inside("menu.gm", &attributes), 0u);

    // Removed behind the layer's back: this pass still knows it; the next
    // looks again.
    ASSERT_EQ(unlink(path("menu.gm").c_str()), 0);
    EXPECT_EQ(dos_getfileattr_inside("menu.gm", &attributes), 0u);
    win::testing::end_pass();
    EXPECT_EQ(dos_getfileattr_inside("menu.gm", &attributes), static_cast<unsigned>(ENOENT));
    EXPECT_EQ(read_inside("menu.gm"), "errno " + std::to_string(ENOENT));

    // Made and removed by the layer: seen at once, within the pass.
    std::FILE* f = dos_fopen(path("menu.gm").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("made", f);
    std::fclose(f);
    EXPECT_EQ(dos_getfileattr_inside("menu.gm", &attributes), 0u);
    EXPECT_EQ(read_inside("menu.gm"), "made");
    EXPECT_EQ(dos_remove(path("menu.gm").c_str()), 0);
    EXPECT_EQ(dos_getfileattr_inside("menu.gm", &attributes), static_cast<unsigned>(ENOENT));
    EXPECT_EQ(read_inside("menu.gm"), "errno " + std::to_string(ENOENT));
}

TEST_F(CachedReads, ProfileIsComparedOnceAPassAndItsOwnWritesAtOnce) {
    const std::string ini = dir_ / "vardeln.ini";
    char value[32];
    write_file(ini, "[config]\nport=70\n");
    win::testing::end_pass();
    GetPrivateProfileString("config", "port", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "70");

    // The operator's edit: the next pass reads it.
    write_file(ini, "[config]\nport=7070\n");
    GetPrivateProfileString("config", "port", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "70");
    win::testing::end_pass();
    GetPrivateProfileString("config", "port", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "7070");
    EXPECT_EQ(GetPrivateProfileInt("config", "port", 0, ini.c_str()), 7070u);

    // The server's own write: at once.
    ASSERT_TRUE(WritePrivateProfileString("config", "port", "71", ini.c_str()));
    GetPrivateProfileString("config", "port", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "71");

    // Deleting a section that is not there leaves the file as it was.
    struct stat before {};
    ASSERT_EQ(stat(ini.c_str(), &before), 0);
    ASSERT_TRUE(WritePrivateProfileString("12", nullptr, nullptr, ini.c_str()));
    struct stat after {};
    ASSERT_EQ(stat(ini.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(test_support::read_file(ini), "[config]\nport=71\n");
}

}  // namespace

namespace {

TEST(SettleTime, AFileHasSettledOnceWholeSecondsHavePassedSinceItsChange) {
    // Status-change times around "two seconds ago", down to the
    // nanosecond: a change at .999999999 of the second two seconds back
    // is not yet two seconds old (the nanoseconds borrow a second).
    plat::files::set_settle_seconds(2);
    static const struct {
        const char* what;
        long seconds_back;
        long nanoseconds;
        bool settled;
    } kCases[] = {
        {"two seconds back, at the start of that second", 2, 0, true},
        {"two seconds back, at its last nanosecond", 2, 999999999, false},
        {"three seconds back, at its last nanosecond", 3, 999999999, true},
        {"one second back", 1, 0, false},
        {"in this very second", 0, 0, false},
        {"in the future", -1, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Asked again when the clock's second turned meanwhile, so that the
        // check's own reading of the clock lies in the second the case is
        // built on.
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
            timespec before{}, after{};
            clock_gettime(CLOCK_REALTIME, &before);
            struct stat st {};
            st.st_ctim.tv_sec = before.tv_sec - c.seconds_back;
            st.st_ctim.tv_nsec = c.nanoseconds;
            bool settled = plat::files::settled_long_enough(st);
            clock_gettime(CLOCK_REALTIME, &after);
            if (after.tv_sec != before.tv_sec) continue;
            answered = true;
            EXPECT_EQ(settled, c.settled);
        }
        EXPECT_TRUE(answered) << "the clock's second turned at every try";
    }
    plat::files::set_settle_seconds(1);
}

}  // namespace
