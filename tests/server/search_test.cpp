// The full-text search over a small site: which menu lines qualify, the
// query, the result menu, and the failures that refuse a search.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base.h"
#include "gopher/resolve.h"
#include "gopher/search.h"
#include "gopher/waits.h"
#include "gopher_site.h"
#include "win/kernel.h"
#include "win/testing.h"
#include "win/user.h"

namespace {

using gopher_test::Site;

// A small gopher site is written afresh for each test, and searches run over it at three levels:
// run() calls run_search directly on a query, other tests go through resolve_selector and its
// table entries, and the last ones queue waiting searches that run_search_slice advances.
// split_lines checks that a result menu is well formed, and displays reduces its lines to the
// names the cases compare. Tests may overwrite docs.gm, the table or a document without restoring
// it, because the constructor writes them again for the next test.
class Search : public ::testing::Test {
protected:
    Search() {
        // Entries of type s are searches and those of type 0 name a file, a folder or a program.
        // The search entries differ in one point each: with and without the leading #, with a
        // query fixed in the table, with the menu taken from the selector through $P, and with a
        // menu that does not exist.
        site.write("~gopher.tab",
                   "\tfind\t#docs.gm\ts\n"
                   "\tfindplain\tdocs.gm\ts\n"
                   "\tfindfixed\t#docs.gm cat\ts\n"
                   "\tfindp\t$P\ts\n"
                   "\tfindnone\tmissing.gm\ts\n"
                   "\tcat.txt\tdocs\\cat.txt\t0\n"
                   "\tdog.txt\tdocs\\dog.txt\t0\n"
                   "\tboth.txt\tdocs\\both.txt\t0\n"
                   "\tempty.txt\tdocs\\empty.txt\t0\n"
                   "\tfolder\tdocs\t0\n"
                   "\tother\tdocs\\other.txt\t0\n"
                   "\tprog\tsh x $T\t0\n");
        // Only Cat, Dog, Both, Empty and Extra qualify. Each other line fails for its own reason:
        // another host, type 1 or 9, a target that is a program, a search or a folder, a selector
        // not in the table, or too few fields. Extra has a field too many and still qualifies; it
        // shares dog.txt, so it appears wherever Dog does.
        site.write("docs.gm",
                   "0Cat\tcat.txt\ttesthost\t70\r\n"
                   "0Dog\tdog.txt\ttesthost\t70\r\n"
                   "0Both\tboth.txt\ttesthost\t70\r\n"
                   "0Empty\tempty.txt\ttesthost\t70\r\n"
                   "0Elsewhere\tother\totherhost\t70\r\n"
                   "1Menu\tcat.txt\ttesthost\t70\r\n"
                   "9Binary\tcat.txt\ttesthost\t70\r\n"
                   "0Prog\tprog\ttesthost\t70\r\n"
                   "0Search\tfind\ttesthost\t70\r\n"
                   "0Folder\tfolder\ttesthost\t70\r\n"
                   "0Missing\tmissing.txt\ttesthost\t70\r\n"
                   "0Short\tcat.txt\ttesthost\r\n"
                   "0Extra\tdog.txt\ttesthost\t70\textra\r\n"
                   "comment line\r\n"
                   ".\r\n");
        site.write("docs/cat.txt", "A cat sat on the mat.\r\n");
        // The upper case DOG makes the lower case query "dog" prove that case is ignored in the
        // document as well as in the query.
        site.write("docs/dog.txt", "A DOG ran.\r\n");
        site.write("docs/both.txt", "The cat and the dog.\r\n");
        // An empty document is listed for the queries "" and "*" but not for "not cat", although
        // it lacks the word.
        site.write("docs/empty.txt", "");
        // Holds both words, so that Elsewhere would show up in the results if its foreign host did
        // not exclude it.
        site.write("docs/other.txt", "cat dog");
    }

    // Runs a search of the root's docs.gm; the displays of the result lines.
    std::vector<std::string> run(const std::string& query, resolve_status* status = nullptr) {
        std::string result = (site.tmp() / "result.tmp").string();
        // The old content must be replaced by the search; if it survived, its line would come back
        // as a result and break the comparison.
        Site::write_file_at(result, "stale content\r\n");
        std::string line = "#docs.gm " + query;
        // run_search takes a writable, NUL-terminated line, so the string is copied into a buffer
        // of its own.
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        resolve_status s = run_search(".", buffer.data(), "127.0.0.1", result.c_str());
        if (status != nullptr) *status = s;
        std::vector<std::string> lines = split_lines(Site::read(result));
        std::filesystem::remove(result);
        return lines;
    }

    // Splits a menu into its lines, each ended by CR LF; the last must be ".".
    static std::vector<std::string> split_lines(const std::string& menu) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < menu.size()) {
            // For "0A\r\n.\r\n" the first end is 2, which gives "0A" and moves on to 4; the next
            // is 5, which gives "." and moves on to 7, the size, where the loop stops.
            std::size_t end = menu.find("\r\n", at);
            if (end == std::string::npos) {
                // ADD_FAILURE records the failure and goes on; the ASSERT macros cannot be used
                // here because they return without a value.
                ADD_FAILURE() << "line without CR LF: " << menu.substr(at);
                break;
            }
            lines.push_back(menu.substr(at, end - at));
            at = end + 2;
        }
        // The test for empty comes first, since back() on an empty vector is undefined.
        if (lines.empty() || lines.back() != ".") {
            ADD_FAILURE() << "menu without its end line: " << menu;
        } else {
            lines.pop_back();
        }
        return lines;
    }

    // The display strings of result lines.
    static std::vector<std::string> displays(const std::vector<std::string>& lines) {
        std::vector<std::string> names;
        // Drops the type character and stops before the first tab: in "0Cat\tcat.txt" the tab is
        // at 4, so three characters from 1 give "Cat". A line must not be empty, or substr throws.
        for (const auto& l : lines) names.push_back(l.substr(1, l.find('\t') - 1));
        return names;
    }

    Site site;
};

using Names = std::vector<std::string>;

TEST_F(Search, QueriesSelectTheDocuments) {
    static const struct {
        const char* query;
        // In menu order, as the vectors are compared element by element.
        Names names;
    } kCases[] = {
        {"", {"Cat", "Dog", "Both", "Empty", "Extra"}},
        {"*", {"Cat", "Dog", "Both", "Empty", "Extra"}},
        {"cat", {"Cat", "Both"}},
        {"CAT", {"Cat", "Both"}},
        {"dog", {"Dog", "Both", "Extra"}},
        {"cat and dog", {"Both"}},
        {"cat dog", {"Cat", "Dog", "Both", "Extra"}},
        {"cat or dog", {"Cat", "Dog", "Both", "Extra"}},
        {"not cat", {"Dog", "Extra"}},
        {"cat and not dog", {"Cat"}},
        {"*at*", {"Cat", "Both"}},
        {"mat or ran", {"Cat", "Dog", "Extra"}},
        {"zebra", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("query \"") + c.query + "\"");
        // Starts with a value other than the expected one, so a status that is never set fails the
        // case.
        resolve_status status = resolve_status::waiting;
        EXPECT_EQ(displays(run(c.query, &status)), c.names);
        EXPECT_EQ(status, resolve_status::ok);
    }
}

TEST_F(Search, ResultLinesAreTheMenuLinesWithFourFields) {
    Names lines = run("dog");
    // Whole lines are compared here, because displays would hide that the fifth field of Extra is
    // cut off.
    Names expected = {"0Dog\tdog.txt\ttesthost\t70", "0Both\tboth.txt\ttesthost\t70",
                      "0Extra\tdog.txt\ttesthost\t70"};
    EXPECT_EQ(lines, expected);
}

TEST_F(Search, MissingMenuGivesAnEmptyMenu) {
    std::string result = (site.tmp() / "result.tmp").string();
    Site::write_file_at(result, "");
    char line[] = "missing.gm cat";
    // A menu that does not exist, or is not named at all, counts as one without documents: the
    // search succeeds and writes just the end line. A menu that cannot be opened for want of
    // descriptors is a different case and refuses the search.
    EXPECT_EQ(run_search(".", line, "127.0.0.1", result.c_str()), resolve_status::ok);
    EXPECT_EQ(Site::read(result), ".\r\n");
    char none[] = "";
    EXPECT_EQ(run_search(".", none, "127.0.0.1", result.c_str()), resolve_status::ok);
    EXPECT_EQ(Site::read(result), ".\r\n");
    std::filesystem::remove(result);
}

TEST_F(Search, HostRuleUsesTheHostNameOfThisStart) {
    // The file's key may be stale (writing it failed at this start): the
    // rule compares with the name the start determined.
    site.write_home("vardeln.ini", "[config]\nport=70\nhost=stale.example\n[TEXT-FILES]\n*.txt=\n");
    // One line for each possible name: none, the one determined at the start, and the one in the
    // configuration file.
    site.write("docs.gm",
               "0NoHost\tcat.txt\t\t70\r\n0Cat\tcat.txt\ttesthost\t70\r\n"
               "0Stale\tcat.txt\tstale.example\t70\r\n");
    EXPECT_EQ(displays(run("")), Names{"Cat"});
    // No name at all (gethostname failed): only lines without a host match.
    host_name[0] = '\0';
    // With an empty host name the comparison turns round: the empty host field now matches and
    // testhost no longer does.
    EXPECT_EQ(displays(run("")), Names{"NoHost"});
}

TEST_F(Search, UnwritableResultAndMissingMemoryRefuseTheSearch) {
    std::string nowhere = (site.tmp() / "no" / "such" / "dir.tmp").string();
    char line[] = "#docs.gm cat";
    EXPECT_EQ(run_search(".", line, "127.0.0.1", nowhere.c_str()), resolve_status::failed);

    std::string result = (site.tmp() / "result.tmp").string();
    Site::write_file_at(result, "");
    // The skip count lets that many allocations succeed first, so 0 fails the first allocation of
    // the search and 1 the second.
    for (int skip = 0; skip < 2; ++skip) {
        SCOPED_TRACE(skip == 0 ? "no search record" : "no text buffer");
        char again[] = "#docs.gm cat";
        win::testing::fail_global_alloc(1, skip);
        EXPECT_EQ(run_search(".", again, "127.0.0.1", result.c_str()), resolve_status::failed);
    }
    std::filesystem::remove(result);
}

TEST_F(Search, WantOfDescriptorsOrMemoryRefusesTheSearchInsteadOfMissingADocument) {
    // The opens of a search of "cat", in order: the result menu, the menu
    // file, then for the first line (Cat) its table and its document.
    static const struct {
        const char* label;
        // The number of opens that succeed before the failing one. With 3, the result, the menu
        // and the table open and the document fails; EACCES then drops Cat alone and the search
        // goes on to Both.
        int skip;
        int error;
        resolve_status status;
        Names names;
    } kCases[] = {
        {"menu, no descriptor", 1, EMFILE, resolve_status::no_resources, {}},
        {"menu, no memory", 1, ENOMEM, resolve_status::no_resources, {}},
        {"document's table, no descriptor", 2, EMFILE, resolve_status::no_resources, {}},
        {"document, system out of descriptors", 3, ENFILE, resolve_status::no_resources, {}},
        {"document, not readable: skipped", 3, EACCES, resolve_status::ok, {"Both"}},
        {"nothing fails", 0, 0, resolve_status::ok, {"Cat", "Both"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        if (c.error != 0) win::testing::fail_file_open(1, c.error, c.skip);
        resolve_status status = resolve_status::waiting;
        // run() also checks the end line of the result, so a refused search too must leave a menu
        // closed by ".".
        Names names = displays(run("cat", &status));
        EXPECT_EQ(status, c.status);
        if (c.status == resolve_status::ok) {
            EXPECT_EQ(names, c.names);
        }
        // Clears a failure that was not used up, which would otherwise strike the next case.
        win::testing::fail_file_open(0, 0);
    }

    // A search entry that fails so answers as invalid and leaves no
    // temporary file behind.
    char path[200];
    int is_temp = 0;
    // The third open fails when the temporary result already exists, so the checks below show that
    // it is removed again.
    win::testing::fail_file_open(1, EMFILE, 2);  // the entry's table, the result, the menu
    EXPECT_EQ(resolve_selector("find\tcat", path, 0, "127.0.0.1", &is_temp), resolve_status::no_resources);
    EXPECT_EQ(is_temp, 0);
    EXPECT_TRUE(site.temp_files().empty());
}

TEST_F(Search, OnlyTheFirst50000BytesAreSearched) {
    // The word takes offsets 49995 to 50000, so its last letter lies just past the limit and Cat
    // is not found. In dog.txt it ends at 49995 and fits. It follows the x's directly, so a term
    // must also match inside a longer word.
    site.write("docs/cat.txt", std::string(49995, 'x') + "needle");
    site.write("docs/dog.txt", std::string(49990, 'x') + "needle");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(displays(run("needle")), (Names{"Dog", "Extra"}));
}

TEST_F(Search, SearchEntryAnswersWithItsResultMenu) {
    // The client's words are appended to the query of the table: "findfixed\tdog" searches "cat
    // dog", which means either word, while "findfixed and dog" searches "cat and dog" and leaves
    // only Both.
    static const struct {
        const char* selector;
        Names names;
    } kCases[] = {
        {"find\tcat", {"Cat", "Both"}},
        {"find", {"Cat", "Dog", "Both", "Empty", "Extra"}},
        {"findplain\tdog and cat", {"Both"}},
        {"findfixed\tdog", {"Cat", "Dog", "Both", "Extra"}},
        {"findfixed and dog", {"Both"}},
        {"findp docs.gm\tmat", {"Cat"}},
        {"findnone\tcat", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.selector);
        char path[200];
        int is_temp = 0;
        ASSERT_EQ(resolve_selector(c.selector, path, 0, "127.0.0.1", &is_temp), resolve_status::ok);
        EXPECT_EQ(is_temp, 1);
        ASSERT_EQ(site.temp_files().size(), 1u);
        EXPECT_EQ(site.temp_files()[0], path);
        EXPECT_EQ(displays(split_lines(Site::read(path))), c.names);
        // The caller owns a temporary result. Removing it here keeps the count of one file true
        // for the next case.
        std::filesystem::remove(path);
    }
}

TEST_F(Search, ClientChosenMenuOutsideTheDataDirectoryIsRefused) {
    // This menu exists and has a line that would match. A missing menu would give ok with an empty
    // result, as findnone does, so only refused shows that the path itself was rejected.
    site.write_home("menu.gm", "0Cat\tcat.txt\ttesthost\t70\r\n");
    static const char* kSelectors[] = {
        "findp /etc/passwd\tx",
        "findp ..\\bin\\menu.gm\tcat",
        "findp c:\\etc\\passwd",
    };
    for (const char* selector : kSelectors) {
        SCOPED_TRACE(selector);
        char path[200];
        int is_temp = 0;
        EXPECT_EQ(resolve_selector(selector, path, 0, "127.0.0.1", &is_temp), resolve_status::refused);
        EXPECT_EQ(is_temp, 0);
        EXPECT_TRUE(site.temp_files().empty());
    }
}

TEST_F(Search, DocumentsAreResolvedInSearchModeOnly) {
    // In search mode a program or a search entry is refused, a plain file
    // entry resolves.
    char path[200];
    // The fourth argument of the call is the client address and the third, here 1, selects search
    // mode. These refusals are what keeps the Prog and Search lines of docs.gm out of the results.
    EXPECT_EQ(resolve_selector("prog", path, 1, "127.0.0.1"), resolve_status::refused);
    EXPECT_EQ(resolve_selector("find\tcat", path, 1, "127.0.0.1"), resolve_status::refused);
    EXPECT_EQ(resolve_selector("cat.txt", path, 1, "127.0.0.1"), resolve_status::ok);
    EXPECT_STREQ(path, "docs\\cat.txt");
    EXPECT_TRUE(site.temp_files().empty());
}

// A menu of the site's documents: `count` lines for cat.txt, each followed
// by `info` lines that are no documents.
std::string long_menu(int count, int info) {
    // With a count of 0 only the end line remains. Otherwise the menu has count * (1 + info) + 1
    // lines, the figure the slice test reckons with.
    std::string menu;
    for (int i = 0; i < count; ++i) {
        menu += "0Cat " + std::to_string(i) + "\tcat.txt\ttesthost\t70\r\n";
        for (int j = 0; j < info; ++j) menu += "iNote\t\ttesthost\t70\r\n";
    }
    return menu + ".\r\n";
}

TEST_F(Search, SlicesAreBoundedAndMakeTheWholeResult) {
    static const struct {
        int documents;
        int info;  // lines without a document after each
    } kCases[] = {{100, 0}, {10, 40}, {0, 0}, {1, 0}};
    // The first case is heavy in documents; the second has only 10 of them but 10 * 41 + 1 = 411
    // lines, so the line bound matters. The last two are the smallest menus.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.documents) + " documents, " + std::to_string(c.info) +
                     " other lines after each");
        site.write("docs.gm", long_menu(c.documents, c.info));
        std::string whole = (site.tmp() / "whole.tmp").string();
        std::string sliced = (site.tmp() / "sliced.tmp").string();
        char line[] = "#docs.gm cat";
        ASSERT_EQ(run_search(".", line, "127.0.0.1", whole.c_str()), resolve_status::ok);

        char again[] = "#docs.gm cat";
        search* s = nullptr;
        ASSERT_EQ(begin_search(".", again, "127.0.0.1", sliced.c_str(), &s), resolve_status::ok);
        // Starts at 1 because the call of search_step that returns 0 is a slice too, but does not
        // run the loop body.
        int slices = 1;
        while (search_step(s) != 0) ++slices;
        EXPECT_EQ(end_search(s), resolve_status::ok);

        EXPECT_EQ(Site::read(sliced), Site::read(whole));
        EXPECT_EQ(split_lines(Site::read(sliced)).size(), static_cast<std::size_t>(c.documents));
        // No slice reads more documents or lines than its bound, and none
        // is empty before the end.
        int lines = c.documents * (1 + c.info) + 1;
        EXPECT_GE(slices, c.documents / kSliceDocuments);
        EXPECT_GE(slices, lines / kSliceLines);
        // A slice that is not the last has used up one of its two bounds, so both quotients
        // together limit the full slices; the 2 leaves room for the last one and for rounding.
        EXPECT_LE(slices, c.documents / kSliceDocuments + lines / kSliceLines + 2);
        std::filesystem::remove(whole);
        std::filesystem::remove(sliced);
    }
}

// The ends of the resolutions that waited, in the order they came.
struct Ended {
    std::string name;
    resolve_status status;
    std::string path;
    int is_temp;
};
// Global because note_end is a plain function without access to the fixture. It outlives a test,
// so each test that uses it clears it first.
std::vector<Ended> g_ended;

void note_end(void* owner, resolve_status status, const char* path, int is_temp, int) {
    // The owner pointer is the label given to start_waiting, and the path is copied into a string
    // of the record.
    g_ended.push_back(Ended{static_cast<const char*>(owner), status, path, is_temp});
}

// Starts a search entry as a client's request that waits; the status.
resolve_status start_waiting(const char* selector, const char* name, target** waiting = nullptr) {
    // These locals are gone once the function returns, so the outcome of a waiting search can be
    // learned only through note_end.
    char path[200];
    int is_temp = 0;
    return resolve_selector(selector, path, 0, "127.0.0.1", &is_temp, nullptr, note_end,
                            const_cast<char*>(name), waiting);
}

TEST_F(Search, WaitingSearchesTakeTurnsAndNoneWaitsBehindALaterOne) {
    site.write("long.gm", long_menu(200, 0));
    // The new table knows only two documents of docs.gm, and both contain "cat"; hence the 2
    // result lines expected of the short search.
    site.write("~gopher.tab", "\tlong\t#long.gm\ts\n\tshort\t#docs.gm\ts\n"
                              "\tcat.txt\tdocs\\cat.txt\t0\n\tboth.txt\tdocs\\both.txt\t0\n");
    g_ended.clear();
    ASSERT_EQ(start_waiting("long\tcat", "long, first"), resolve_status::waiting);
    ASSERT_EQ(start_waiting("long\tcat", "long, second"), resolve_status::waiting);
    ASSERT_EQ(start_waiting("short\tcat", "short, third"), resolve_status::waiting);
    EXPECT_TRUE(g_ended.empty());  // nothing is searched before the loop runs it
    EXPECT_EQ(searches_running(), 3);
    // The limit of 1000 turns a search that never ends into a failed check below instead of a
    // hanging test.
    for (int i = 0; i < 1000 && searches_waiting(); ++i) run_search_slice();
    EXPECT_FALSE(searches_waiting());

    // The short search, begun last, is not held up by the long ones; of the
    // two long ones the first ends first.
    ASSERT_EQ(g_ended.size(), 3u);
    EXPECT_EQ(g_ended[0].name, "short, third");
    EXPECT_EQ(g_ended[1].name, "long, first");
    EXPECT_EQ(g_ended[2].name, "long, second");
    for (const Ended& e : g_ended) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.status, resolve_status::ok);
        EXPECT_EQ(e.is_temp, 1);
        std::size_t expected = e.name.starts_with("long") ? 200 : 2;
        EXPECT_EQ(split_lines(Site::read(e.path)).size(), expected);
        std::filesystem::remove(e.path);
    }
}

TEST_F(Search, AGivenUpSearchStopsAndLeavesNoFile) {
    site.write("long.gm", long_menu(200, 0));
    site.write("~gopher.tab", "\tlong\t#long.gm\ts\n\tcat.txt\tdocs\\cat.txt\t0\n");
    g_ended.clear();
    target* waiting = nullptr;
    ASSERT_EQ(start_waiting("long\tcat", "given up", &waiting), resolve_status::waiting);
    ASSERT_NE(waiting, nullptr);
    // One slice must not finish the 200 documents; the search has to be under way, with its result
    // file present, when it is cancelled.
    run_search_slice();
    EXPECT_EQ(site.temp_files().size(), 1u);
    cancel_wait(waiting);
    EXPECT_FALSE(searches_waiting());
    EXPECT_TRUE(site.temp_files().empty());
    // If the cancelled search were still queued, these slices would carry it on and could report
    // an end; giving up is not reported to the owner.
    for (int i = 0; i < 10; ++i) run_search_slice();
    EXPECT_TRUE(g_ended.empty());
}

TEST_F(Search, AtTheEndEveryWaitingSearchStops) {
    site.write("long.gm", long_menu(50, 0));
    site.write("~gopher.tab", "\tlong\t#long.gm\ts\n\tcat.txt\tdocs\\cat.txt\t0\n");
    g_ended.clear();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(start_waiting("long\tcat", "stopped"), resolve_status::waiting);
    // No slice has run yet, so each search creates its result file when it begins.
    EXPECT_EQ(site.temp_files().size(), 5u);
    end_all_waits();
    EXPECT_FALSE(searches_waiting());
    EXPECT_TRUE(site.temp_files().empty());
    // Ending all waits drops the searches without calling their owners.
    EXPECT_TRUE(g_ended.empty());
}

}  // namespace
