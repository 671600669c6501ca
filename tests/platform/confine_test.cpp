// Confinement of client-chosen paths to one directory: names that climb out
// are refused by name, links that lead out are refused unless allowed, links
// that stay inside work, names match without regard to case, and only
// directories inside are listed for that.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "scratch_dir.h"
#include "win/dosio.h"

namespace {

using namespace win;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// data/ with Docs/Real.txt, links in and out; outside/ beside it.
class Confine : public ::testing::Test {
protected:
    // Builds the tree but confines nothing: each test calls dos_confine itself, because the tests
    // differ in the directory, the flag and the extra name they pass.
    Confine() {
        data_ = dir_ / "data";
        outside_ = dir_ / "outside";
        mkdir(data_.c_str(), 0700);
        mkdir(outside_.c_str(), 0700);
        mkdir((data_ + "/Docs").c_str(), 0700);
        mkdir((outside_ + "/Inner").c_str(), 0700);
        write_file(data_ + "/Docs/Real.txt", "real");
        write_file(outside_ + "/secret.txt", "secret");
        // A relative target is resolved from the directory that holds the link, so this one means
        // data/Docs/Real.txt, and the ../outside target of out.txt below climbs from data/ to its
        // neighbour.
        symlink("Docs/Real.txt", (data_ + "/in.txt").c_str());
        symlink((data_ + "/Docs/Real.txt").c_str(), (data_ + "/absin.txt").c_str());
        symlink("Docs", (data_ + "/indir").c_str());
        symlink(outside_.c_str(), (data_ + "/ext").c_str());
        symlink("../outside/secret.txt", (data_ + "/out.txt").c_str());
    }
    // The confinement is held outside the fixture, so it would carry over into the next test. This
    // body runs before the members are destroyed, so it is dropped while the scratch directory
    // still stands.
    ~Confine() override { dos_confine(nullptr, 0); }

    // What a confined read of a path gives: its bytes, or "errno N".
    static std::string read_inside(const std::string& path) {
        // Failure comes back as text in the same form as kRefused and kMissing, so a table can
        // hold contents and errors in one column. errno is read straight after the failed open,
        // before another call can change it.
        std::FILE* f = dos_fopen_inside(path.c_str(), "rb");
        if (f == nullptr) return "errno " + std::to_string(errno);
        // 64 bytes hold any of the fixture's files, the longest being "sibling" with 7; a longer
        // file would come back cut.
        char buffer[64];
        std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        return std::string(buffer, n);
    }

    // Declared first, so it is ready when the constructor body derives the two paths from it.
    ScratchDir dir_;
    std::string data_;
    std::string outside_;
};

// Refusal and absence are kept apart: a path that leads out must give EACCES, and ENOENT is
// expected just for names that stay inside and do not exist.
const std::string kRefused = "errno " + std::to_string(EACCES);
const std::string kMissing = "errno " + std::to_string(ENOENT);

TEST_F(Confine, PathsLeadingOutAreRefusedLinksInsideWork) {
    // A sibling whose name begins with the data directory's; absolute links
    // one after the other; links to the outside used as a path component.
    const std::string sibling = data_ + "2";
    // "data2" starts with the letters of "data", so comparing paths as plain strings would take
    // data2/secret.txt for a file inside; the match has to end at a separator.
    ASSERT_EQ(mkdir(sibling.c_str(), 0700), 0);
    write_file(sibling + "/secret.txt", "sibling");
    // With the next link this makes a chain of absolute targets, abs3.txt to abs2.txt to absin.txt
    // to Docs/Real.txt, so the check must be repeated at every hop and still arrive inside.
    ASSERT_EQ(symlink((data_ + "/absin.txt").c_str(), (data_ + "/abs2.txt").c_str()), 0);
    ASSERT_EQ(symlink((data_ + "/abs2.txt").c_str(), (data_ + "/abs3.txt").c_str()), 0);
    ASSERT_EQ(symlink((data_ + "/indir").c_str(), (data_ + "/absindir").c_str()), 0);
    ASSERT_EQ(symlink((sibling + "/secret.txt").c_str(), (data_ + "/sib.txt").c_str()), 0);
    ASSERT_EQ(symlink(sibling.c_str(), (data_ + "/sibdir").c_str()), 0);
    ASSERT_EQ(symlink("../data2", (data_ + "/upsib").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (data_ + "/upext").c_str()), 0);
    // The first hop, to ext, stays in data/ and the second leaves it, so judging a link by its
    // immediate target would not be enough.
    ASSERT_EQ(symlink("ext", (data_ + "/toext").c_str()), 0);
    ASSERT_EQ(symlink((data_ + "/ext").c_str(), (data_ + "/abstoext").c_str()), 0);
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    const struct {
        std::string path;
        std::string result;
    } cases[] = {
        {"Docs\\Real.txt", "real"},
        {"docs/real.TXT", "real"},
        {".\\DOCS\\.\\real.txt", "real"},
        {"Docs\\..\\Docs\\Real.txt", "real"},
        {"c:" + data_ + "/docs/real.txt", "real"},
        {data_ + "\\Docs\\Real.txt", "real"},
        {"in.txt", "real"},
        {"absin.txt", "real"},
        {"indir\\Real.txt", "real"},
        {"INDIR\\real.txt", "real"},
        {"..\\outside\\secret.txt", kRefused},
        {"Docs\\..\\..\\outside\\secret.txt", kRefused},
        {outside_ + "/secret.txt", kRefused},
        {"/etc/passwd", kRefused},
        {"c:\\etc\\passwd", kRefused},
        {"out.txt", kRefused},
        {"ext\\secret.txt", kRefused},
        {"EXT\\Secret.txt", kRefused},
        {"indir\\..\\ext\\secret.txt", kRefused},
        {"abs2.txt", "real"},
        {"abs3.txt", "real"},
        {"absindir\\Real.txt", "real"},
        {"..\\data2\\secret.txt", kRefused},
        {sibling + "/secret.txt", kRefused},
        {"sib.txt", kRefused},
        {"sibdir\\secret.txt", kRefused},
        {"upsib\\secret.txt", kRefused},
        {"upext\\secret.txt", kRefused},
        {"upext\\Inner\\..\\secret.txt", kRefused},
        {"toext\\secret.txt", kRefused},
        {"abstoext\\secret.txt", kRefused},
        {"missing\\..\\Docs\\Real.txt", kMissing},
        {"Docs\\none.txt", kMissing},
    };
    // Paths are walked component by component, not shortened as text first:
    // missing\..\Docs\Real.txt gives ENOENT because "missing" is looked up before the ".." could
    // cancel it. Relative paths start at the confined directory, since the test never changes the
    // working directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(read_inside(c.path), c.result);
    }
    unsigned attributes = 0;
    EXPECT_EQ(dos_getfileattr_inside("DOCS", &attributes), 0u);
    EXPECT_EQ(attributes, A_SUBDIR);
    // Other attribute bits may be set on a plain file, so the mask tests just the two that must be
    // clear.
    EXPECT_EQ(dos_getfileattr_inside("indir/real.txt", &attributes), 0u);
    EXPECT_EQ(attributes & (A_SUBDIR | A_SYSTEM), 0u);
    EXPECT_EQ(dos_getfileattr_inside("ext", &attributes), static_cast<unsigned>(EACCES));
    EXPECT_EQ(dos_getfileattr_inside("..", &attributes), static_cast<unsigned>(EACCES));
    EXPECT_EQ(dos_getfileattr_inside(".", &attributes), 0u);
    // The same paths unconfined, for comparison: the link is followed.
    EXPECT_EQ(dos_getfileattr("ext", &attributes), static_cast<unsigned>(ENOENT));
}

TEST_F(Confine, AbsoluteLinksNameTheDirectoryByItsRealOrItsGivenPath) {
    // The directory reached through a link of its own ("via" names "data"),
    // and links inside that name it that way.
    const std::string via = dir_ / "via";
    ASSERT_EQ(symlink("data", via.c_str()), 0);
    ASSERT_EQ(symlink((via + "/Docs/Real.txt").c_str(), (data_ + "/byvia.txt").c_str()), 0);
    // The doubled slash, the "." and the trailing slash spell the same directory, so the given
    // path must be matched by components and not letter by letter.
    ASSERT_EQ(symlink((via + "//./Docs/").c_str(), (data_ + "/viadir").c_str()), 0);
    // This target and the next begin with the accepted name and then climb out of it, so a
    // matching beginning alone must not settle the matter.
    ASSERT_EQ(symlink((via + "/../outside/secret.txt").c_str(), (data_ + "/viaout.txt").c_str()), 0);
    ASSERT_EQ(symlink((via + "/Docs/../../outside/secret.txt").c_str(), (data_ + "/viaup.txt").c_str()), 0);
    // Names "viax", which does not exist; the expected result is still kRefused, not kMissing, as
    // the name lies outside.
    ASSERT_EQ(symlink((via + "x/secret.txt").c_str(), (data_ + "/viax.txt").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret.txt").c_str(), (data_ + "/absout.txt").c_str()), 0);
    const std::string up_and_back = data_ + "/../via";
    const struct {
        const char* what;
        std::string dir;
        std::string also;
    } ways[] = {
        {"given as via", via, ""},
        {"real, and via as well", data_, via},
        {"real, and via by a climb", data_, up_and_back},
        {"real alone", data_, ""},
        {"real, and another directory", data_, outside_},
    };
    // The middle value marks links whose result depends on the way: they are served in the first
    // three ways and refused in the last two.
    enum class Served { always, where_via_names_it, never };
    const struct {
        const char* path;
        Served served;
    } cases[] = {
        {"absin.txt", Served::always},  // by the real path
        {"byvia.txt", Served::where_via_names_it},
        {"viadir\\Real.txt", Served::where_via_names_it},
        {"viaout.txt", Served::never},
        {"viaup.txt", Served::never},
        {"viax.txt", Served::never},
        {"out.txt", Served::never},
        {"absout.txt", Served::never},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        // Each pass replaces the confinement of the one before without clearing it. The optional
        // third argument is a further name for the same directory, not a second permitted one:
        // with outside_ given there, absout.txt must still be refused.
        ASSERT_EQ(dos_confine(way.dir.c_str(), 0, way.also.empty() ? nullptr : way.also.c_str()), 0);
        const bool via_names_it = way.dir == via || way.also == via || way.also == up_and_back;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            const bool served =
                c.served == Served::always || (c.served == Served::where_via_names_it && via_names_it);
            EXPECT_EQ(read_inside(c.path), served ? "real" : kRefused);
        }
    }
}

TEST_F(Confine, LinksOutWorkWhenAllowedButNamesStillCannotClimb) {
    ASSERT_EQ(dos_confine(data_.c_str(), 1), 0);
    // This is the same file that is refused below when named by a climb or by its absolute path;
    // the flag frees links, not names.
    EXPECT_EQ(read_inside("out.txt"), "secret");
    EXPECT_EQ(read_inside("EXT\\SECRET.TXT"), "secret");
    EXPECT_EQ(read_inside("in.txt"), "real");
    EXPECT_EQ(read_inside("..\\outside\\secret.txt"), kRefused);
    EXPECT_EQ(read_inside(outside_ + "/secret.txt"), kRefused);
}

TEST_F(Confine, NoDirectoryOutsideIsListedOrOpened) {
    ASSERT_EQ(dos_confine(data_.c_str(), 0), 0);
    // Non-blocking, so that the read below returns at once when nothing was opened, which is the
    // expected outcome, instead of hanging the test.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, outside_.c_str(), IN_OPEN), 0);
    // An inotify watch does not reach into subdirectories, so Inner needs its own.
    ASSERT_GE(inotify_add_watch(fd, (outside_ + "/Inner").c_str(), IN_OPEN), 0);
    ASSERT_GE(inotify_add_watch(fd, dir_.path().c_str(), IN_OPEN), 0);
    for (const char* path : {"../outside/x", "..\\OUTSIDE\\INNER\\x", "Docs/../../outside/Inner/y",
                             "ext\\x", "EXT\\INNER\\Y", "ext/Inner/", "Docs/SUB/../../../outside/z"}) {
        SCOPED_TRACE(path);
        unsigned attributes = 0;
        EXPECT_NE(dos_getfileattr_inside(path, &attributes), 0u);
        EXPECT_EQ(dos_fopen_inside(path, "rb"), nullptr);
    }
    char events[4096];
    ssize_t n = read(fd, events, sizeof events);
    // Opening the data directory (a child of the watched parent) is no look outside.
    std::string seen;
    // Records vary in length: a fixed header, then len bytes of name including its padding, so the
    // step adds both. An open of a watched directory itself has len 0 and shows up as "[]", which
    // still fails the check.
    for (ssize_t off = 0; n > 0 && off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(events + off);
        std::string name = e->len > 0 ? e->name : "";
        if (name != "data") seen += "[" + name + "]";
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    EXPECT_EQ(seen, "");
    // The watch does see a look outside.
    unsigned attributes = 0;
    // Finding "Inner" from "inner" takes a listing of outside/, which must raise an event; without
    // this, an empty result above could just mean that the watches report nothing.
    EXPECT_EQ(dos_getfileattr((outside_ + "/inner/x").c_str(), &attributes), static_cast<unsigned>(ENOENT));
    EXPECT_GT(read(fd, events, sizeof events), 0);
    close(fd);
}

TEST_F(Confine, NothingIsConfinedBeforeADirectoryIsNamed) {
    dos_confine(nullptr, 0);
    // With no directory named, an existing file's usual path is refused too: the default is to
    // refuse everything, not to leave paths unconfined.
    EXPECT_EQ(read_inside("Docs\\Real.txt"), kRefused);
    // A failed call must not open anything up either, so the same read is tried again after it.
    EXPECT_NE(dos_confine((dir_ / "no-such-dir").c_str(), 0), 0);
    EXPECT_EQ(read_inside("Docs\\Real.txt"), kRefused);
}

}  // namespace
