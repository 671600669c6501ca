// The directory table "~gopher.tab": finding the entry of a request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "gopher/resolve.h"
#include "gopher/table.h"
#include "gopher_site.h"
#include "server_support.h"
#include "win/testing.h"

namespace {

using gopher_test::Site;

// An entry is a line that starts with a TAB, followed by name, value and type, separated by TABs.
// The two long-line cases rest on pieces of 2047 bytes: TAB, z, TAB and 2044 q fill one piece
// exactly, so the rest starts with a TAB and counts as an entry. With 3000 q the rest starts with
// a q and is ignored.
TEST(LookupTab, FindsTheEntryOfTheRequest) {
    static const struct {
        const char* label;
        std::string table;
        const char* name;        // the request's name ("" for the directory)
        // Blanks are cut at the end of the line, not at the end of a field: "v  " keeps its blanks
        // when a type follows, while "v " at the line's end becomes "v".
        std::string value;       // expected value
        // An int, because the type byte is taken as a signed char: 0xE4 is 228, which becomes 228
        // - 256 = -28. An entry without a type field gives '9', an empty type field gives 0, and a
        // *.* entry gives '9' whatever type it names.
        int item_type;           // expected item type
        // Differs from name in one case: a directory request that no entry answers falls back to
        // menu.gm, and the name is set to it.
        const char* name_after;  // expected name afterwards
    } kCases[] = {
        {"empty table, directory", "", "", ".\\menu.gm", '1', "menu.gm"},
        {"empty table, named", "", "x.txt", "", 0, "x.txt"},
        {"empty-name entry", "\t\tmy.gm\t1\n", "", "my.gm", '1', ""},
        {"default for a name", "\t*.*\tdefault.txt\t0\n", "x.txt", "default.txt", '9', "x.txt"},
        {"default for the directory", "\t*.*\tdefault.txt\ts\n", "", "default.txt", '9', ""},
        {"own entry before default", "\t*.*\td\n\ta\tv\t0\n", "a", "v", '0', "a"},
        {"own entry after default", "\ta\tv\t0\n\t*.*\td\n", "a", "v", '0', "a"},
        {"last entry wins", "\ta\tfirst\t0\n\ta\tsecond\t1\n", "a", "second", '1', "a"},
        {"last default wins", "\t*.*\tfirst\n\t*.*\tsecond\n", "b", "second", '9', "b"},
        {"non-TAB lines ignored", "a\tnot\t0\n \ta\tx\t0\n#\ta\ty\t0\n", "a", "", 0, "a"},
        {"fewer than three fields", "\ta\n\tb\n", "a", "", 0, "a"},
        {"missing type is 9", "\ta\tvalue\n", "a", "value", '9', "a"},
        {"search type", "\ta\tmenu.gm\ts\n", "a", "menu.gm", 's', "a"},
        {"names compare exactly", "\tA\tv\t0\n", "a", "", 0, "a"},
        {"trailing blanks and CR LF", "\ta\tv  \t0 \r\n", "a", "v  ", '0', "a"},
        {"value ends the line", "\ta\tv \r\n", "a", "v", '9', "a"},
        {"empty type field", "\ta\tv\t\tx\n", "a", "v", 0, "a"},
        {"type above 127", "\ta\tv\t\xe4\n", "a", "v", -28, "a"},
        {"value cut to 380", "\ta\t" + std::string(500, 'v') + "\t0\n", "a", std::string(380, 'v'),
         '0', "a"},
        {"long line read in pieces", "\tz\t" + std::string(3000, 'q') + "\tbad\n\tz\tbad2\n", "z",
         "bad2", '9', "z"},
        {"rest of a long line is a line", "\tz\t" + std::string(2044, 'q') + "\tz\tbad\n", "z",
         "bad", '9', "z"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        Site site;
        site.write("~gopher.tab", c.table);
        // lookup_tab writes its results into the target, so each case gets a new one and cannot
        // pass on values left by the case before.
        auto t = std::make_unique<target>();
        std::strcpy(t->dir, ".");
        std::strcpy(t->name, c.name);
        ASSERT_EQ(lookup_tab(t.get()), resolve_status::ok);
        EXPECT_EQ(std::string(t->value), c.value);
        EXPECT_EQ(t->item_type, c.item_type);
        EXPECT_STREQ(t->name, c.name_after);
        EXPECT_STREQ(t->tab_path, ".\\~gopher.tab");
    }
}

// Both kinds of absence give the same status: a folder that exists without a table, and a folder
// that does not exist.
TEST(LookupTab, MissingTableFails) {
    Site site;
    site.mkdir("sub");
    auto t = std::make_unique<target>();
    std::strcpy(t->dir, "sub");
    EXPECT_EQ(lookup_tab(t.get()), resolve_status::failed);
    std::strcpy(t->dir, "nowhere");
    EXPECT_EQ(lookup_tab(t.get()), resolve_status::failed);
}

TEST(LookupTab, ATableThatIsNoRegularFileFailsAtOnce) {
    // A FIFO would hold the open (and the whole server) until a writer
    // came; /dev/zero would be read for ever.
    static const char* const kKinds[] = {"fifo", "zero", "dir"};
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        Site site;
        std::string path = site.data().string() + "/~gopher.tab";
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (std::string(kind) == "zero") {
            // The device is reached through a symbolic link, so the check has to look at what the
            // link leads to, not at the link itself.
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        } else {
            site.mkdir("~gopher.tab");
        }
        auto t = std::make_unique<target>();
        std::strcpy(t->dir, ".");
        // A lookup that opened the FIFO or read the device would not return a wrong status here;
        // the test would hang.
        EXPECT_EQ(lookup_tab(t.get()), resolve_status::failed);
    }
}

TEST(LookupTab, ATableThatCannotBeOpenedForWantOfDescriptorsIsNoMissingTable) {
    Site site;
    site.write("~gopher.tab", "\ta\tv\t0\n");
    auto t = std::make_unique<target>();
    std::strcpy(t->dir, ".");
    std::strcpy(t->name, "a");
    // Running out of descriptors or memory says nothing about whether the table exists, so it must
    // not be reported as failed, the status of a missing table.
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        win::testing::fail_file_open(1, error);
        EXPECT_EQ(lookup_tab(t.get()), resolve_status::no_resources);
    }
    // A refused open, in contrast, counts as a missing table. The injected error serves for one
    // open, so the lookup after it succeeds again.
    win::testing::fail_file_open(1, EACCES);
    EXPECT_EQ(lookup_tab(t.get()), resolve_status::failed);
    EXPECT_EQ(lookup_tab(t.get()), resolve_status::ok);
    EXPECT_STREQ(t->value, "v");
}

TEST(LookupTab, ALongTableIsReadUpToTheBoundAndTheCutIsLogged) {
    server_test::SyslogFile syslog;
    Site site;
    // An entry that ends within the first MiB counts; one after it does not.
    std::string filler = "# " + std::string(1000, 'x') + "\n";
    std::string table = "\tearly\tearly.txt\t0\n";
    while (table.size() + filler.size() < static_cast<std::size_t>(kMaxListFileBytes)) table += filler;
    // Kept for the second half of the test, while the table still lies below the bound.
    std::string exact = table;
    table += filler;  // past the bound from here
    // The filler added before it crosses the bound, so this entry lies wholly in the part that is
    // not read.
    table += "\tlate\tlate.txt\t0\n";
    for (int i = 0; i < 100; ++i) table += filler;
    site.write("~gopher.tab", table);
    auto t = std::make_unique<target>();
    std::strcpy(t->dir, ".");
    std::strcpy(t->name, "early");
    EXPECT_EQ(lookup_tab(t.get()), resolve_status::ok);
    EXPECT_STREQ(t->value, "early.txt");
    std::strcpy(t->name, "late");
    // The cut does not make the lookup fail: a name beyond it is treated like a name that has no
    // entry.
    EXPECT_EQ(lookup_tab(t.get()), resolve_status::ok);
    EXPECT_STREQ(t->value, "");
    EXPECT_TRUE(syslog.has_line("- vardeln.exe: .\\~gopher.tab is longer than 1048576 bytes, "
                                "the rest is not read"))
        << syslog.text();

    // A table of exactly the bound is whole: no cut, no log record.
    server_test::SyslogFile quiet;
    // The '#' bytes start right after a newline and so form one comment line, up to 20 bytes
    // before the bound.
    exact.resize(static_cast<std::size_t>(kMaxListFileBytes) - 20, '#');
    // The leading newline ends the comment line, so that the entry starts with its TAB. These 18
    // bytes leave 2, which the next resize fills with newlines to reach the bound exactly.
    exact += "\n\tlast\tlast.txt\t0\n";
    exact.resize(static_cast<std::size_t>(kMaxListFileBytes), '\n');
    site.write("~gopher.tab", exact);
    std::strcpy(t->name, "last");
    EXPECT_EQ(lookup_tab(t.get()), resolve_status::ok);
    EXPECT_STREQ(t->value, "last.txt");
    // quiet took over SYSLOG_FILE when it was made, so the cut logged earlier in this test is not
    // in it.
    EXPECT_EQ(quiet.text(), "");
}

// What a lookup of one name gives: its status, the entry's value and type,
// the name afterwards, and the cut's log record.
struct Found {
    resolve_status status;
    std::string value;
    int item_type;
    std::string name;
    bool logged_cut;
    // Compares all five members, so an answer from kept entries must also agree in the changed
    // name and in whether the cut was logged.
    bool operator==(const Found&) const = default;
};

Found find_in_table(const char* name) {
    // A log file for each lookup, so that logged_cut tells about this lookup and not an earlier
    // one.
    server_test::SyslogFile syslog;
    auto t = std::make_unique<target>();
    std::strcpy(t->dir, ".");
    std::strcpy(t->name, name);
    resolve_status status = lookup_tab(t.get());
    return Found{status, t->value, t->item_type, t->name, syslog.text().find("is longer than") != std::string::npos};
}

// Holds the kept copies of files at once, and the settle time again at the end.
struct KeptAtOnce {
    KeptAtOnce() { win::testing::keep_files_at_once(true); }
    // Done in a destructor so that the setting does not reach later tests, even when a test
    // returns early.
    ~KeptAtOnce() { win::testing::keep_files_at_once(false); }
};

// For each table the answers are first collected without keeping and serve as the reference. Then
// every name is looked up twice more with keeping on, the second time with opens made to fail.
TEST(LookupTab, TheKeptEntriesAnswerAsTheTableReadAgain) {
    // The size is passed along with this array where the table is built, because a string made
    // from the pointer alone would end at the NUL.
    static const char kNulLine[] = "\ta\tv\0w\t0\n\tb\tafter\t0\n";
    std::string cut_table = "\ta\tearly\t0\n";
    while (cut_table.size() < static_cast<std::size_t>(kMaxListFileBytes)) cut_table += "# filler\n";
    // The filler ends 7 bytes past the bound, so b is never read and its lookup must match that of
    // an absent name.
    cut_table += "\tb\tlate\t0\n";
    static const struct {
        const char* label;
        std::string table;
    } kTables[] = {
        {"entries and comments", "A comment.\n\ta\t#docs\\a.txt\t0\n  \tb\tnot\t0\n\tb\tb.txt\t1\nend\n"},
        {"CR LF", "comment\r\n\ta\tv\t0\r\n\tb\tw \t \r\n\t*.*\tdef\r\n"},
        {"a last line without its end", "\ta\tfirst\t0\n\tb\tlast\ts"},
        {"long lines", "\ta\t" + std::string(3000, 'q') + "\tbad\n\ta\t" + std::string(500, 'v') + "\t0\n\t" +
                           std::string(2040, 'n') + "\tx\t0\n"},
        {"the directory's own entry and defaults", "\t\tmy.gm\t1\n\t*.*\tone\n\t*.*\ttwo\t0\n"},
        {"empty and odd fields", "\ta\t\t0\n\tb\tv\t\tx\n\t\xe4\tumlaut\t\xe4\n\tc\n"},
        {"a NUL in a line", std::string(kNulLine, sizeof kNulLine - 1)},
        {"empty", ""},
        {"longer than the bound", cut_table},
    };
    // Besides the names in the tables, these cover the directory itself, a different case, a name
    // without an entry, the default's own name and a byte above 127.
    const char* kNames[] = {"", "a", "b", "c", "A", "x.txt", "*.*", "\xe4"};
    Site site;
    for (const auto& table : kTables) {
        site.write("~gopher.tab", table.table);
        win::testing::end_pass();
        // A new table: read for every request, not kept.
        std::vector<Found> read;
        for (const char* name : kNames) read.push_back(find_in_table(name));
        // Must come after the reference answers are collected; made earlier, it would let kept
        // entries supply the answers they are to be checked against.
        KeptAtOnce keep;
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            SCOPED_TRACE(std::string(table.label) + ", name \"" + kNames[i] + "\"");
            EXPECT_TRUE(find_in_table(kNames[i]) == read[i]);
            // Kept now: no open of the table.
            win::testing::fail_file_open(1, EMFILE);
            // An open would now fail and give no_resources, so a matching answer shows that the
            // table was not opened.
            Found kept = find_in_table(kNames[i]);
            // A lookup from kept entries leaves the injected failure unused; without this reset it
            // would hit a later open.
            win::testing::fail_file_open(0, 0);
            EXPECT_TRUE(kept == read[i]) << kept.value << " against " << read[i].value;
        }
    }
}

TEST(LookupTab, ATableWithMoreEntriesThanAreKeptIsReadForEachRequest) {
    Site site;
    KeptAtOnce keep;
    std::string table;
    // The loop is bounded by size: it stops once the table reaches 102400 bytes, after 4756
    // entries, name0 to name4755.
    for (int i = 0; table.size() < 100 * 1024; ++i) table += "\tname" + std::to_string(i) + "\tvalue" + std::to_string(i) + "\t0\n";
    // The default stands between the two entries for last, and the later entry must still win over
    // both.
    table += "\tlast\tfirst\t0\n\t*.*\tdefault\n\tlast\tsecond\t1\n";
    site.write("~gopher.tab", table);
    win::testing::end_pass();
    // The second round shows that the answers stay right when the table has been looked up before
    // and was too large to keep.
    for (int request = 0; request < 2; ++request) {
        Found last = find_in_table("last");
        EXPECT_EQ(last.value, "second");
        EXPECT_EQ(last.item_type, '1');
        EXPECT_EQ(find_in_table("name7").value, "value7");
        EXPECT_EQ(find_in_table("other").value, "default");
    }
    // Not kept: the table is opened again.
    win::testing::fail_file_open(1, EMFILE);
    // Here no_resources is the wanted result: it shows that the lookup tried to open the table,
    // where a kept one would have answered.
    EXPECT_EQ(find_in_table("last").status, resolve_status::no_resources);
    win::testing::fail_file_open(0, 0);
}

// The edits change a's value, remove the entry, bring it back and drop the last newline. Each
// table also differs in length from the one before: 9, 10, 7, 18 and 9 bytes.
TEST(LookupTab, AnEditBetweenTwoRequestsShowsInTheSecond) {
    Site site;
    KeptAtOnce keep;
    static const struct {
        std::string table;
        const char* value;  // of "a"
    } kEdits[] = {
        {"\ta\tone\t0\n", "one"},
        {"\ta\ttwo!\t0\n", "two!"},
        {"\tb\tx\t0\n", ""},
        {"\ta\tthree\t0\n\tb\tx\t0\n", "three"},
        {"\ta\tfour\t0", "four"},
    };
    for (const auto& edit : kEdits) {
        SCOPED_TRACE(edit.table);
        site.write("~gopher.tab", edit.table);
        win::testing::end_pass();
        // The first request must notice the edit; the second may be answered from the copy kept by
        // the first and must give the same value.
        for (int request = 0; request < 2; ++request) EXPECT_EQ(find_in_table("a").value, edit.value);
    }
    std::filesystem::remove(site.data() / "~gopher.tab");
    win::testing::end_pass();
    // Entries kept from the last edit must not answer for a table that has been removed.
    EXPECT_EQ(find_in_table("a").status, resolve_status::failed);
}

TEST(LookupTab, SubdirectoryTableIsItsOwn) {
    Site site;
    site.write("~gopher.tab", "\ta\troot\t0\n");
    site.write("Sub/~gopher.tab", "\ta\tsub\t0\n");
    auto t = std::make_unique<target>();
    std::strcpy(t->dir, "sub");  // the lower-cased form still finds Sub
    std::strcpy(t->name, "a");
    ASSERT_EQ(lookup_tab(t.get()), resolve_status::ok);
    // Both tables have an entry for a, so the value tells which one was read.
    EXPECT_STREQ(t->value, "sub");
    std::strcpy(t->name, "");
    ASSERT_EQ(lookup_tab(t.get()), resolve_status::ok);
    // The fallback for a directory without an entry of its own carries that directory in front, as
    // .\menu.gm does for the root.
    EXPECT_STREQ(t->value, "sub\\menu.gm");
}

}  // namespace
