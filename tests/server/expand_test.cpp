// The expansion of a table value's "$" letters, and the bounded append.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base.h"
#include "gopher/resolve.h"
#include "gopher/table.h"
#include "gopher_site.h"

namespace {

using gopher_test::Site;

// A target with the request's parts filled in, as lookup_tab leaves it.
std::unique_ptr<target> request(const char* dir, const char* value, const char* params = "p1 p2",
                                const char* words = "w1") {
    // strcpy checks no length, so each text a test passes has to fit its field of the target
    // together with its terminator.
    auto t = std::make_unique<target>();
    std::strcpy(t->dir, dir);
    std::strcpy(t->name, "File.txt");
    std::strcpy(t->params, params);
    std::strcpy(t->words, words);
    std::strcpy(t->client_addr, "10.0.0.1");
    std::strcpy(t->value, value);
    return t;
}

// Letters work in either case. A "$" before any other character, a blank and a high character
// included, vanishes together with that character, and a "$" at the very end vanishes alone. A
// leading "#" stands for the directory and a backslash, and the rest is then taken literally, so
// "#$P$$" keeps its letters.
TEST(ExpandValue, ReplacesEveryLetter) {
    Site site;
    // Read after the Site is built, because its constructor puts the lower-case path of this
    // test's data directory into data_dir.
    const std::string data = data_dir;
    static const struct {
        const char* dir;
        const char* value;
        std::string command;
    } kCases[] = {
        {"sub", "plain\\file.txt", "plain\\file.txt"},
        {"sub", "$C", "10.0.0.1"},
        {"sub", "$c", "10.0.0.1"},
        {"sub", "$B", "sub"},
        {"sub", "$b\\x", "sub\\x"},
        {"sub", "$D", data + "\\sub"},
        {".", "$D", data + "\\."},
        {"sub", "$F", "File.txt"},
        {"sub", "$K", "File.txt"},
        {"sub", "$f$k", "File.txtFile.txt"},
        {"sub", "$P", "p1 p2"},
        {"sub", "$U", "w1"},
        {"sub", "$u", "w1"},
        {"sub", "a$$b", "a$b"},
        {"sub", "$$$$", "$$"},
        {"sub", "$$P", "$P"},
        {"sub", "a$", "a"},
        {"sub", "$", ""},
        {"sub", "a$Xb", "ab"},
        {"sub", "a$1b", "ab"},
        {"sub", "a$ b", "ab"},
        {"sub", "a$\xe4" "b", "ab"},
        {"sub", "x $P $U $C", "x p1 p2 w1 10.0.0.1"},
        {"sub", "#file.txt", "sub\\file.txt"},
        {"sub", "#$P$$", "sub\\$P$$"},
        {".", "#", ".\\"},
        {"sub", "%s%n", "%s%n"},
    };
    // The pairs are taken from left to right: in "$$P" the first two characters give one "$", and
    // the P after them is plain text, so the command is "$P" and not the parameters.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\" in \"" + c.dir + "\"");
        auto t = request(c.dir, c.value);
        EXPECT_EQ(expand_value(t.get()), resolve_status::ok);
        EXPECT_EQ(std::string(t->command), c.command);
        EXPECT_STREQ(t->temp_file, "");
    }
    // No value above uses O or T outside a "#" value, so the whole table must leave the temporary
    // folder empty.
    EXPECT_TRUE(site.temp_files().empty());
}

// The brackets show that each letter became nothing at all. Letters that stand for client text do
// not set has_client_text when that text is empty.
TEST(ExpandValue, EmptySubstitutionsAddNothing) {
    Site site;
    auto t = request("sub", "[$P][$U]", "", "");
    expand_value(t.get());
    EXPECT_STREQ(t->command, "[][]");
    EXPECT_EQ(t->has_client_text, 0);
}

TEST(ExpandValue, NotesWhereClientTextWent) {
    Site site;
    // client_text_start is an offset into the command, counted from 0: "pub\" takes places 0 to 3,
    // so the parameters begin at 4.
    auto t = request("sub", "pub\\$P", "a.txt");
    expand_value(t.get());
    EXPECT_EQ(t->has_client_text, 1);
    EXPECT_EQ(t->client_text_start, 4);
    EXPECT_EQ(t->client_text_unsafe, 0);

    t = request("sub", "pub\\$P", "..\\..\\x");
    expand_value(t.get());
    EXPECT_EQ(t->client_text_unsafe, 1);

    // The directory, the client's address and the data path do not count as client text. The
    // target still holds parameters and words, but the value never asks for them.
    t = request("sub", "$B $C $D");
    expand_value(t.get());
    EXPECT_EQ(t->has_client_text, 0);
}

TEST(ExpandValue, NotesClientTextThatWouldMoveTheValuesArguments) {
    Site site;
    // Client text with a blank, a tab or a quote splits (or opens a group);
    // it moves an argument only when the value writes text of its own
    // after it.
    static const struct {
        const char* value;
        const char* params;
        const char* words;
        int splits;
        int moves;
    } kCases[] = {
        {"prog $C $P", "a b", "", 1, 0},
        {"prog $C $P $U", "a b", "c\"d", 1, 0},
        {"prog $P $C", "a b", "", 1, 1},
        {"prog $P x", "a\"", "", 1, 1},
        {"prog $P $B", "a\tb", "", 1, 1},
        {"prog $P $D", "a b", "", 1, 1},
        {"prog $P $$", "a b", "", 1, 1},
        {"prog \"$P\"", "a b", "", 1, 1},
        {"prog $P $C", "plain", "", 0, 0},
        {"prog $P$U $C", "a", "b c", 1, 1},
        {"prog $U   ", "b c", "b c", 1, 0},
        {"prog $P $X", "a b", "", 1, 0},
    };
    // A move needs both a split and text of the value's own behind it. In "prog $P$U $C" the words
    // "b c" split and the address follows, so both flags are set. In "prog $C $P $U" only more
    // client text follows, and in "prog $P $X" the unknown letter adds nothing, so moves stays 0.
    // A closing quote or a "$$" does count as the value's own text.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\" params \"" + c.params + "\"");
        auto t = request("sub", c.value, c.params, c.words);
        EXPECT_EQ(expand_value(t.get()), resolve_status::ok);
        EXPECT_EQ(t->client_text_splits, c.splits);
        EXPECT_EQ(t->client_text_moves, c.moves);
    }
    // A quote in the requested name counts as well.
    auto t = request("sub", "prog $F $C");
    // Set after request(), which fills in the harmless "File.txt", and before the expansion reads
    // it.
    std::strcpy(t->name, "a\"b");
    expand_value(t.get());
    EXPECT_EQ(t->client_text_moves, 1);
}

TEST(ExpandValue, TemporaryFilesAreMadeForOAndT) {
    Site site;
    auto t = request("sub", "prog $T");
    expand_value(t.get());
    std::string temp = t->temp_file;
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(std::string(t->command), "prog " + temp);
    // The file has to exist, empty, as soon as the expansion returns, since the command already
    // carries its name.
    std::filesystem::path path(temp);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(path.parent_path().parent_path(), site.tmp());  // the program's own directory there
    EXPECT_EQ(path.filename().string().substr(0, 3), "gop");
    EXPECT_EQ(path.extension().string(), ".tmp");
    EXPECT_EQ(t->temp_count, 1);

    // Every letter makes a file of its own; temp_file holds the last.
    t = request("sub", "$o $t");
    expand_value(t.get());
    EXPECT_EQ(t->temp_count, 2);
    EXPECT_STRNE(t->temp_made[0], t->temp_made[1]);
    EXPECT_STREQ(t->temp_file, t->temp_made[1]);
    EXPECT_EQ(std::string(t->command), std::string(t->temp_made[0]) + " " + t->temp_made[1]);
    // The first request's file outlives its target, which the assignment above destroyed: 1 + 2
    // files make 3.
    EXPECT_EQ(site.temp_files().size(), 3u);

    // A "#" value makes none.
    t = request("sub", "#$T");
    expand_value(t.get());
    EXPECT_STREQ(t->temp_file, "");
    EXPECT_EQ(site.temp_files().size(), 3u);
}

TEST(ExpandValue, TemporaryFileThatCannotBeHadFailsTheExpansion) {
    // A program given no name, or a cut one, for its O or T file would take
    // its next argument for the file, or write to another file: the
    // expansion fails instead, and the resolution with it: for a system
    // that gives no file (the server's failure) as for a value that asks
    // for too much.
    Site site;
    // This directory is never created, so no temporary file can be made in it.
    std::string nowhere = (site.tmp() / "missing").string();
    setenv("TMPDIR", nowhere.c_str(), 1);
    auto t = request("sub", "prog $T $C");
    EXPECT_EQ(expand_value(t.get()), resolve_status::server_failed);
    EXPECT_EQ(t->temp_count, 0);
    // Back to the site's own folder, or the cases below would fail for the wrong reason.
    setenv("TMPDIR", site.tmp().c_str(), 1);

    // Nine letters ask for more than kMaxTempFiles. The files made before the limit stay counted
    // in temp_count.
    t = request("sub", "prog $T$T$T$T$T$T$T$T$T");
    EXPECT_EQ(expand_value(t.get()), resolve_status::failed);
    EXPECT_EQ(t->temp_count, kMaxTempFiles);

    // "prog " and 375 letters make 380, the blank 381, and twice 100 parameters 581. Only 9
    // characters are left below the limit of 590, too few for a temporary file's path, so the
    // result is a failure and not a cut name.
    std::string crowded = "prog " + std::string(375, 'x') + " $P$P$T";
    std::string params(100, 'p');
    t = request("sub", crowded.c_str(), params.c_str());
    EXPECT_EQ(expand_value(t.get()), resolve_status::failed);

    // A new target starts clean: the failures above leave nothing behind that stops a later
    // expansion.
    t = request("sub", "prog $T");
    EXPECT_EQ(expand_value(t.get()), resolve_status::ok);
    EXPECT_EQ(t->temp_count, 1);
}

// Four times 199 is 796, so the last substitution is cut in its middle. Unlike a temporary file's
// name, ordinary text that does not fit is shortened.
TEST(ExpandValue, CommandIsCutAt590) {
    Site site;
    std::string params(199, 'p');
    auto t = request("sub", "$P$P$P$P", params.c_str());
    expand_value(t.get());
    EXPECT_EQ(std::strlen(t->command), 590u);

    // Plain characters stop once 590 are held.
    std::string value(380, 'x');
    value += "$P";
    // 380 + 199 = 579, still under the limit, so nothing is cut.
    t = request("sub", value.c_str(), params.c_str());
    expand_value(t.get());
    EXPECT_EQ(std::strlen(t->command), 579u);
    std::string twice = value + "$P";
    t = request("sub", twice.c_str(), params.c_str());
    expand_value(t.get());
    EXPECT_EQ(std::strlen(t->command), 590u);
    // The second "$P" finds room for 590 - 579 = 11 characters, which makes 199 + 11 = 210 of them
    // in all.
    EXPECT_EQ(std::string(t->command), std::string(380, 'x') + std::string(210, 'p'));
}

// A capacity of 15 allows 5 characters: "abc" takes "de" and drops the rest. Text already longer
// than that, such as "abcdef", is left as it is and not shortened.
TEST(AppendBounded, NeverPastCapacityMinusTen) {
    static const struct {
        const char* dest;
        const char* text;
        int capacity;
        const char* result;
    } kCases[] = {
        {"abc", "defgh", 15, "abcde"},
        {"abc", "d", 15, "abcd"},
        {"abcde", "f", 15, "abcde"},
        {"abcdef", "g", 15, "abcdef"},
        {"", "", 15, ""},
        {"", "abcdefghij", 20, "abcdefghij"},
        {"", "abcdefghijk", 20, "abcdefghij"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.dest) + " + " + c.text);
        char buffer[64];
        // The filler makes any stray write visible; the loop below looks for bytes that are no
        // longer "#".
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, c.dest);
        append_bounded(buffer, c.text, c.capacity);
        EXPECT_STREQ(buffer, c.result);
        // Nothing is written past the terminator's place at capacity - 10.
        for (std::size_t i = std::strlen(c.result) + 1; i < sizeof buffer; ++i) {
            if (i >= std::strlen(c.dest) + 1) {
                EXPECT_EQ(buffer[i], '#') << "byte " << i;
            }
        }
    }

    // The same limit at the size of a command: with 589 characters held and a capacity of 600,
    // just one more fits, so "b" is taken and "cd" is dropped.
    char big[600];
    std::memset(big, 'a', 589);
    big[589] = '\0';
    append_bounded(big, "bcd", 600);
    EXPECT_EQ(std::strlen(big), 590u);
    EXPECT_EQ(big[589], 'b');
}

}  // namespace
