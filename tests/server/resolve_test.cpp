// Selector resolution: splitting the selector, confining its directory part,
// the resolver chain, confinement of client text, and temporary files.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "base/base.h"
#include "base/switches.h"
#include "gopher/paths.h"
#include "gopher/resolve.h"
#include "gopher/site.h"
#include "gopher_site.h"
#include "win/testing.h"

namespace {

using gopher_test::Site;

// The first tab starts the words and the first space before it starts the params: "prog a\tb\tc"
// gives prog, a and "b\tc". What is left is taken whole as the directory if it exists as one;
// otherwise it is cut into directory and name.
TEST(SplitSelector, CutsPathParamsAndWords) {
    Site site;
    site.write("sub/file.txt", "x");
    site.mkdir("sub/deep");

    // Only a backslash keeps the directory part of a path that is not a folder: sub\file.txt gives
    // sub, while sub/file.txt gives an empty directory and the bare name. Letter case is kept
    // here, as in Sub\File.TXT; lowering it is left to normalize_dir.
    static const struct {
        const char* selector;
        const char* dir;
        const char* name;
        const char* params;
        const char* words;
    } kCases[] = {
        {"", ".", "", "", ""},
        {"sub", "sub", "", "", ""},
        {"sub\\deep", "sub\\deep", "", "", ""},
        {"sub/deep", "sub/deep", "", "", ""},
        {"sub\\file.txt", "sub", "file.txt", "", ""},
        {"Sub\\File.TXT", "Sub", "File.TXT", "", ""},
        {"missing\\nothing.txt", "missing", "nothing.txt", "", ""},
        {"sub/file.txt", "", "file.txt", "", ""},
        {"a/b/c.txt", "", "c.txt", "", ""},
        {"sub\\x/y.txt", "sub", "y.txt", "", ""},
        {"c:foo.txt", "", "foo.txt", "", ""},
        {"plain.txt", "", "plain.txt", "", ""},
        {"search\tcat dog", "", "search", "", "cat dog"},
        {"prog a b\tw1 w2", "", "prog", "a b", "w1 w2"},
        {"prog a\tb\tc", "", "prog", "a", "b\tc"},
        {"prog p1 p2", "", "prog", "p1 p2", ""},
        {"\tonly words", ".", "", "", "only words"},
        {" params only", ".", "", "params only", ""},
        // Whether the raw path is a directory is asked with the data
        // directory as the root: a ".." above it stays at it, a path from
        // "/" (or a drive's root) starts at it.
        {"..", "..", "", "", ""},
        {"../..", "../..", "", "", ""},
        {"..\\..", "..\\..", "", "", ""},
        {".. words", "..", "", "words", ""},
        {"..\twords", "..", "", "", "words"},
        {"/", "/", "", "", ""},
        {"/sub", "/sub", "", "", ""},
        {"\\sub\\deep", "\\sub\\deep", "", "", ""},
        {"c:\\sub", "c:\\sub", "", "", ""},
        {"../sub/deep", "../sub/deep", "", "", ""},
        {"..\\..\\sub\\..\\..\\sub", "..\\..\\sub\\..\\..\\sub", "", "", ""},
        {"sub\\..", "sub\\..", "", "", ""},
        {"/nothing", "", "nothing", "", ""},
        {"/sub/file.txt", "", "file.txt", "", ""},
        {"..\\file.txt", "..", "file.txt", "", ""},
        {"missing\\..", "missing", "..", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("selector \"") + c.selector + "\"");
        // Each case gets a new record, so no part can be left over from the case before.
        auto t = std::make_unique<target>();
        std::strcpy(t->selector, c.selector);
        EXPECT_EQ(split_selector(t.get()), resolve_status::ok);
        EXPECT_STREQ(t->dir, c.dir);
        EXPECT_STREQ(t->name, c.name);
        EXPECT_STREQ(t->params, c.params);
        EXPECT_STREQ(t->words, c.words);
    }
}

// With the switch on, slashes come out as backslashes, so /a/b/c.txt gives \a\b and c.txt. Slashes
// after a question mark are left alone: in /sub/env?x=/y/z they stay in the name.
TEST(SplitSelector, SlashSelectorsSeparateFoldersAsBackslashesDo) {
    Site site;
    site.write("sub/file.txt", "x");
    site.mkdir("sub/deep");
    unix_selectors = 1;
    static const struct {
        const char* selector;
        const char* dir;
        const char* name;
    } kCases[] = {
        {"/", "\\", ""},
        {"/sub/file.txt", "\\sub", "file.txt"},
        {"sub/file.txt", "sub", "file.txt"},
        {"/sub/deep/", "\\sub\\deep\\", ""},
        {"/a/b/c.txt", "\\a\\b", "c.txt"},
        {"/sub/env?x=/y/z", "\\sub", "env?x=/y/z"},
        {"/../../sub/file.txt", "\\..\\..\\sub", "file.txt"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("selector \"") + c.selector + "\"");
        auto t = std::make_unique<target>();
        std::strcpy(t->selector, c.selector);
        EXPECT_EQ(split_selector(t.get()), resolve_status::ok);
        EXPECT_STREQ(t->dir, c.dir);
        EXPECT_STREQ(t->name, c.name);
        // Splitting leaves parent references in the directory part, as in \..\..\sub, and it is
        // normalize_dir that removes them. A directory must therefore pass through it before being
        // used in a path.
        normalize_dir(t->dir);
        EXPECT_EQ(std::strstr(t->dir, ".."), nullptr);
    }
    // The switch is global and would otherwise change how later tests split their selectors.
    unix_selectors = 0;
}

// A part that is cut short could name some other file or folder, so the whole selector is refused
// instead.
TEST(SplitSelector, PartsThatDoNotFitFailInsteadOfBeingCut) {
    Site site;
    auto t = std::make_unique<target>();
    std::string long_name(300, 'n');
    std::strcpy(t->selector, long_name.c_str());
    EXPECT_EQ(split_selector(t.get()), resolve_status::refused);

    t = std::make_unique<target>();
    // The name is short here, so it is the directory part of 210 characters that does not fit.
    std::string long_dir = std::string(210, 'd') + "\\f.txt";
    std::strcpy(t->selector, long_dir.c_str());
    EXPECT_EQ(split_selector(t.get()), resolve_status::refused);

    // A name of 279 characters still fits.
    t = std::make_unique<target>();
    std::string fitting(279, 'n');
    std::strcpy(t->selector, fitting.c_str());
    EXPECT_EQ(split_selector(t.get()), resolve_status::ok);
    EXPECT_EQ(std::string(t->name), fitting);
}

// Letters are lowered, slashes become backslashes, and other characters are dropped, so c:\windows
// turns into the plain folder name cwindows. Parent references are removed, not followed: a\..\b
// gives a\b, not b. If nothing is left, the result is a single dot, the data directory.
TEST(NormalizeDir, KeepsOnlySafeWords) {
    // Dots, dashes and separators are judged by their neighbours in the input. In "a." the last
    // dot goes, but in "a.$" it is followed by another character and stays, so a result can end in
    // a dot or a backslash. A slash behind a dropped byte is lost too: "a\xff/b" joins into ab.
    static const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {"", "."},
        {".", "."},
        {"..", "."},
        {"..\\..\\etc", "etc"},
        {"../../etc", "etc"},
        {"/etc/passwd", "etc\\passwd"},
        {"\\\\server\\share", "server\\share"},
        {"Sub\\Deep", "sub\\deep"},
        {"a/b", "a\\b"},
        {"a//b", "a\\b"},
        {"a\\..\\b", "a\\b"},
        {"a.b-c_d", "a.b-c_d"},
        {"a..b", "a.b"},
        {"a.", "a"},
        {"a\\", "a"},
        {"a.$", "a."},
        {"a\\$", "a\\"},
        {"c:\\windows", "cwindows"},
        {"C:/Windows/System", "cwindows\\system"},
        {"\xe4" "bc", "bc"},
        {"a\xff/b", "ab"},
        {"-a", "a"},
        {"a b", "ab"},
        {"a$b", "ab"},
        {"%s%n", "sn"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("dir \"") + c.in + "\"");
        // The directory is rewritten in place, so it needs a writable buffer and not the literal.
        char buffer[200];
        std::strcpy(buffer, c.in);
        EXPECT_STREQ(normalize_dir(buffer), c.out);
    }
}

// Checks rules that must hold for any input on 20000 random strings, which reach mixtures that the
// table above does not list.
TEST(NormalizeDir, ResultNeverClimbsOutOfTheDataDirectory) {
    // Weighted towards trouble: separators, a drive colon, control and high bytes, and the dot
    // twice so that runs of dots come up more often. There is no NUL, so strcpy copies each string
    // whole.
    static const char kAlphabet[] = {'a', 'Z', '0', '_', '.', '.', '-', '\\', '/', ':',
                                     ' ', '$', '\t', '\xe4', '\xff', '\x01'};
    // The fixed seed makes a failing round come back on the next run with the same library.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> length(0, 40);
    // The array is a list of characters without a terminating NUL, so its size less one is the
    // index of the last real entry.
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 1);
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        for (int i = length(random); i > 0; --i) in += kAlphabet[pick(random)];
        char buffer[200];
        std::strcpy(buffer, in.c_str());
        std::string out = normalize_dir(buffer);
        SCOPED_TRACE("dir \"" + in + "\" gave \"" + out + "\"");
        ASSERT_FALSE(out.empty());
        // A lone dot is the one result that may start with a dot, so it leaves before the check of
        // the first character.
        if (out == ".") continue;
        ASSERT_EQ(out.find(".."), std::string::npos);
        ASSERT_EQ(out.find(':'), std::string::npos);
        ASSERT_EQ(out.find('/'), std::string::npos);
        ASSERT_EQ(out.find("\\\\"), std::string::npos);
        ASSERT_NE(out[0], '\\');
        ASSERT_NE(out[0], '.');
        for (char ch : out) {
            bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                           ch == '.' || ch == '-' || ch == '\\';
            ASSERT_TRUE(allowed) << "character " << static_cast<int>(static_cast<unsigned char>(ch));
        }
        // Ties the two functions together: whatever normalize_dir gives must also pass the check
        // made on whole paths.
        ASSERT_TRUE(path_stays_inside(out.c_str()));
    }
}

TEST(PathChecks, ClientTextAndWholePaths) {
    Site site;
    // Text leaves if it has ".." as a whole part between separators of either kind, starts at a
    // root or names a drive; "..." and "a..b" are ordinary names. The rule does not count levels:
    // x/../y leaves although it would end up inside.
    static const struct {
        const char* text;
        int leaves;
    } kTexts[] = {
        {"file.txt", 0},     {"sub\\file.txt", 0}, {"...", 0},          {"a..b", 0},
        {"..", 1},           {"..\\x", 1},         {"x/../y", 1},       {"x\\..", 1},
        {"/etc/passwd", 1},  {"\\etc", 1},         {"c:\\x", 1},        {"c:x", 1},
        {"", 0},
    };
    for (const auto& c : kTexts) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(client_text_leaves(c.text), c.leaves);
    }

    std::string inside = std::string(data_dir) + "\\.\\sub\\a.txt";
    // The whole path is put in upper case and joined with a slash, so it passes only if the
    // comparison with the data directory ignores letter case and the kind of separator.
    std::string inside_upper = site.data().string() + "/x";
    for (char& ch : inside_upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    // Shares all the characters of the data directory but names its neighbour, so comparing
    // prefixes is not enough: a separator or the end has to follow.
    std::string outside_sibling = std::string(data_dir) + "2\\a.txt";
    std::string escaping = std::string(data_dir) + "\\..\\bin\\vardeln.ini";
    // Here levels do count, unlike in the check of client text. sub\..\a.txt goes down one and
    // back up, so it stays inside; sub\..\..\a goes up once more and is outside.
    static const struct {
        std::string path;
        int inside;
    } kPaths[] = {
        {"a.txt", 1},        {"sub\\..\\a.txt", 1}, {"..\\a.txt", 0},   {"sub\\..\\..\\a", 0},
        {"/etc/passwd", 0},  {"c:\\etc", 0},        {inside, 1},        {inside_upper, 1},
        {outside_sibling, 0}, {escaping, 0},        {".", 1},           {"", 1},
    };
    for (const auto& c : kPaths) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(path_stays_inside(c.path.c_str()), c.inside);
    }
}

// Calls resolve_selector directly, without a client record or the opening of an answer file, so
// the status and the path can be checked as they are.
class Resolve : public ::testing::Test {
protected:
    // Resolves a selector as a client's request; the status.
    resolve_status resolve(const std::string& selector, std::string* result, int* is_temp = nullptr) {
        // Starts with junk, so an empty result proves that the path was cleared on failure and not
        // merely left alone.
        char path[200] = "junk";
        resolve_status status = resolve_selector(selector.c_str(), path, 0, "127.0.0.1", is_temp);
        *result = path;
        return status;
    }

    // A selector and what its resolution gives: the status and the path.
    struct Case {
        const char* selector;
        resolve_status status;
        const char* result;
    };

    // Resolves each selector of a table of cases and checks what it gives.
    template <std::size_t N>
    void expect_cases(const Case (&cases)[N]) {
        // The cases of a table run in order on one site, and each may take the work record that
        // the one before it left.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("selector \"") + c.selector + "\"");
            std::string result;
            EXPECT_EQ(resolve(c.selector, &result), c.status);
            EXPECT_EQ(result, c.result);
        }
    }

    Site site;
};

// A target that starts with # is read from the directory of its table, so #docs\about.txt in the
// root table gives .\docs\about.txt. A directory selector gives the menu.gm of that directory.
TEST_F(Resolve, RootMenuTableEntriesAndMissingTables) {
    site.write("~gopher.tab", "\tabout\t#docs\\about.txt\t0\n");
    site.write("sub/~gopher.tab", "");
    std::string result;
    EXPECT_EQ(resolve("", &result), resolve_status::ok);
    EXPECT_EQ(result, ".\\menu.gm");
    EXPECT_EQ(resolve("sub", &result), resolve_status::ok);
    EXPECT_EQ(result, "sub\\menu.gm");
    EXPECT_EQ(resolve("about", &result), resolve_status::ok);
    EXPECT_EQ(result, ".\\docs\\about.txt");
    // A name without a row is no failure at this level: the status is ok and the path is empty, so
    // callers must check both. A directory without a table gives failed.
    EXPECT_EQ(resolve("nothing", &result), resolve_status::ok);
    EXPECT_EQ(result, "");
    EXPECT_EQ(resolve("nodir\\x.txt", &result), resolve_status::failed);
    EXPECT_EQ(result, "");
}

// The climb is dropped before the table is chosen, so the lookup happens in the root table and the
// row decides the path. In the second selector the parts after etc are dropped as well, which
// leaves etc and not the root.
TEST_F(Resolve, ParentReferencesStayInTheRootTable) {
    site.write("~gopher.tab", "\tsecret.txt\tpub\\secret.txt\t0\n");
    std::string result;
    EXPECT_EQ(resolve("..\\..\\secret.txt", &result), resolve_status::ok);
    EXPECT_EQ(result, "pub\\secret.txt");
    EXPECT_EQ(resolve("/etc\\..\\..\\secret.txt", &result), resolve_status::failed);  // etc has no table
}

TEST_F(Resolve, ClimbingAndRootSelectorsAreReadFromTheDataDirectory) {
    site.write("~gopher.tab", "\tnotes\t#notes.txt\t0\n");
    // The empty tables serve to create the folders, so that /etc and /docs are taken as
    // directories and get a menu path.
    site.write("etc/~gopher.tab", "");
    site.write("docs/~gopher.tab", "");
    // /missing is no folder, so it is looked up as a name in the root table and gives ok with an
    // empty path. In /missing\x.txt the backslash makes missing the directory, and since that has
    // no table the result is failed.
    static const Case kCases[] = {
        {"..", resolve_status::ok, ".\\menu.gm"},
        {"../..", resolve_status::ok, ".\\menu.gm"},
        {"..\\..", resolve_status::ok, ".\\menu.gm"},
        {".. words", resolve_status::ok, ".\\menu.gm"},
        {"..\twords", resolve_status::ok, ".\\menu.gm"},
        {"/", resolve_status::ok, ".\\menu.gm"},
        {"\\", resolve_status::ok, ".\\menu.gm"},
        {"/etc", resolve_status::ok, "etc\\menu.gm"},
        {"\\ETC", resolve_status::ok, "etc\\menu.gm"},
        {"../etc", resolve_status::ok, "etc\\menu.gm"},
        {"/docs", resolve_status::ok, "docs\\menu.gm"},
        {"../../docs more", resolve_status::ok, "docs\\menu.gm"},
        {"/notes", resolve_status::ok, ".\\notes.txt"},
        {"/missing", resolve_status::ok, ""},
        {"/missing\\x.txt", resolve_status::failed, ""},
    };
    expect_cases(kCases);
}

TEST_F(Resolve, ClientTextIntoAPlainPathIsConfined) {
    // In these targets $P stands for the client's params, $F for the name and $D for the directory
    // of the table as a full path. The fixed row holds no client text, so its path from the root
    // is let through.
    site.write("~gopher.tab",
               "\tget\tpub\\$P\t0\n"
               "\tdots\t$P$P\\x\t0\n"
               "\tfull\t$D\\$P\t0\n"
               "\tfixed\t/etc/hostname\t0\n"
               "\t*.*\tfiles\\$F\n");
    // The check has to see the joined text: in "dots ." each $P is a harmless dot, but two of them
    // make "..\x". In missing/.. the name is "..", which the *.* row would put behind files\.
    static const Case kCases[] = {
        {"get ok.txt", resolve_status::ok, "pub\\ok.txt"},
        {"get sub/ok.txt", resolve_status::ok, "pub\\sub/ok.txt"},
        {"get ...", resolve_status::ok, "pub\\..."},
        {"get ../../etc/passwd", resolve_status::refused, ""},
        {"get ..\\..\\bin\\vardeln.ini", resolve_status::refused, ""},
        {"get /etc/passwd", resolve_status::refused, ""},
        {"get \\etc\\passwd", resolve_status::refused, ""},
        {"get c:\\etc\\passwd", resolve_status::refused, ""},
        {"get x\\..", resolve_status::refused, ""},
        {"dots .", resolve_status::refused, ""},
        {"full ..\\x", resolve_status::refused, ""},
        {"fixed", resolve_status::ok, "/etc/hostname"},
        {"missing/..", resolve_status::refused, ""},
        {"some.txt", resolve_status::ok, "files\\some.txt"},
    };
    expect_cases(kCases);
    std::string result;
    EXPECT_EQ(resolve("full a.txt", &result), resolve_status::ok);
    EXPECT_EQ(result, std::string(data_dir) + "\\.\\a.txt");
}

TEST_F(Resolve, TemporaryAnswerBelongsToTheCallerOnlyWhenAsked) {
    site.write("~gopher.tab", "\ttemp\t$T\t0\n\ttwo\t$O$T\t0\n");
    std::string result;
    // Starts at -1, so a 1 can only have been written by the call.
    int is_temp = -1;
    EXPECT_EQ(resolve("temp", &result, &is_temp), resolve_status::ok);
    EXPECT_EQ(is_temp, 1);
    ASSERT_EQ(site.temp_files().size(), 1u);
    EXPECT_EQ(site.temp_files()[0], result);
    // Removed by the test because the file is the caller's now; left in place, it would also upset
    // the counts below.
    std::filesystem::remove(result);

    // Without the out argument, no temporary file outlives the call.
    EXPECT_EQ(resolve("temp", &result), resolve_status::ok);
    // The file has been deleted, so its path is not handed out either, though the status is still
    // ok.
    EXPECT_EQ(result, "");
    EXPECT_TRUE(site.temp_files().empty());

    // Of two files only the answer stays.
    EXPECT_EQ(resolve("two", &result, &is_temp), resolve_status::ok);
    EXPECT_EQ(is_temp, 1);
    ASSERT_EQ(site.temp_files().size(), 1u);
    EXPECT_EQ(site.temp_files()[0], result);
    std::filesystem::remove(result);
}

TEST_F(Resolve, NoWorkRecordMeansFailure) {
    site.write("~gopher.tab", "");
    std::string result;
    // A record released is taken again: only a new one is allocated.
    EXPECT_EQ(resolve("", &result), resolve_status::ok);
    // Arms one allocation failure. The next call takes the spare record and allocates none, so the
    // failure stays armed.
    win::testing::fail_global_alloc(1);
    EXPECT_EQ(resolve("", &result), resolve_status::ok);
    // Without a spare the next call has to allocate, meets the armed failure and reports
    // no_resources. The failure is then used up, and the call after it works again.
    drop_spare_record();
    EXPECT_EQ(resolve("", &result), resolve_status::no_resources);
    EXPECT_EQ(result, "");
    EXPECT_EQ(resolve("", &result), resolve_status::ok);
}

TEST_F(Resolve, ARecordTakenAgainResolvesAsANewOne) {
    // Each selector after each other one (whose resolution leaves its
    // record for the next) gives what it gives in a new record.
    site.write("~gopher.tab",
               "\tget\tpub\\$P\t0\n"
               "\tfull\t$D\\$P\t0\n"
               "\tabout\t#docs\\about.txt\t0\n"
               "\twords\tfind\\$U\t0\n"
               "\ttemp\t$T\t0\n"
               "\tnone\t\t0\n");
    site.write("sub/~gopher.tab", "\t*.*\tfiles\\$F\n");
    site.write("bare/~gopher.tab", "");
    const std::string long_selector(590, 'a');
    // Chosen to leave different traces in a record: params, words, a refusal, a temporary file, a
    // very long selector. The bare "get" and "words" would show params or words left over from an
    // earlier selector.
    const char* kSelectors[] = {"",          "get ok.txt", "get ../../etc/passwd", "full a.txt", "about",
                                "words\tcat", "temp",       "none",                 "sub\\x.txt", "bare",
                                "nowhere\\y", "words", "get", long_selector.c_str()};
    struct Outcome {
        resolve_status status;
        std::string path;
        int is_temp;
        int confined;
        bool operator==(const Outcome&) const = default;
    };
    // The -1 values and the junk path make an output that a call fails to write visible in the
    // comparison. Temporary files are removed at once, so none pile up.
    auto run = [](const char* selector) {
        char path[200] = "junk";
        int is_temp = -1;
        int confined = -1;
        resolve_status status = resolve_selector(selector, path, 0, "127.0.0.1", &is_temp, &confined);
        if (is_temp == 1) std::filesystem::remove(path);
        // A temporary file's name differs from call to call.
        std::string shown = is_temp == 1 ? std::string("(temporary)") : std::string(path);
        return Outcome{status, shown, is_temp, confined};
    };
    for (const char* probe : kSelectors) {
        // Forces a new record, so this result is the one that the reused records are measured
        // against.
        drop_spare_record();
        Outcome fresh = run(probe);
        for (const char* before : kSelectors) {
            SCOPED_TRACE(std::string("\"") + probe + "\" after \"" + before + "\"");
            // Its result is ignored; the call is made for the record it leaves behind, which the
            // next call takes.
            run(before);
            Outcome again = run(probe);
            EXPECT_TRUE(again == fresh) << again.path << " against " << fresh.path;
        }
    }
    EXPECT_TRUE(site.temp_files().empty());
}

TEST_F(Resolve, LongSelectorsAreCutNotOverrun) {
    site.write("~gopher.tab", "\t*.*\tfiles\\$F\n");
    std::string result;
    // Both halves are longer than their parts of the record. The test asks only that the call does
    // not succeed, not which failure it reports.
    std::string selector = std::string(250, 'a') + "\\" + std::string(400, 'b');
    EXPECT_NE(resolve(selector, &result), resolve_status::ok);
    EXPECT_EQ(result, "");
    // A name that fits the record but makes a path longer than a path
    // buffer is refused rather than cut into another path.
    selector = std::string(260, 'c');
    EXPECT_EQ(resolve(selector, &result), resolve_status::refused);
    EXPECT_EQ(result, "");
}

}  // namespace
