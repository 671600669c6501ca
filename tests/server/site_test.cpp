// Sites in the common form: how a gophermap's lines are filled in, the item
// types of a listing, and which names are the server's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/switches.h"
#include "gopher/site.h"
#include "gopher_site.h"

namespace {

using gopher_test::Site;

// What write_gophermap makes of a gophermap's text for a folder.
std::string filled(const std::string& map, const char* dir) {
    // write_gophermap works on stdio streams, so the map goes in through one temporary file and
    // the result comes back through another.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(map.data(), 1, map.size(), in);
    // The stream stands at its end after the write; without the rewind write_gophermap would find
    // no lines.
    std::rewind(in);
    write_gophermap(in, out, dir, "gopher.example.org", 7070);
    std::string text;
    std::rewind(out);
    // c is an int so that EOF stays distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(in);
    std::fclose(out);
    return text;
}

// A relative selector gets the folder and a backslash in front (notes.txt in docs becomes
// docs\notes.txt), but nothing for the folder ".". A selector that starts with / or URL:, or whose
// line names a host, stays as written. A missing port becomes 7070, and an empty selector takes
// the display name.
TEST(Gophermap, LinesAreFilledIn) {
    Site site;
    static const struct {
        const char* line;
        const char* dir;
        const char* item;
    } kCases[] = {
        {"Just text", "docs", "iJust text\t\tnull.host\t1\r\n"},
        {"", "docs", "i\t\tnull.host\t1\r\n"},
        {"0A text\tnotes.txt", "docs", "0A text\tdocs\\notes.txt\tgopher.example.org\t7070\r\n"},
        {"0A text\tnotes.txt", ".", "0A text\tnotes.txt\tgopher.example.org\t7070\r\n"},
        {"0Absolute\t/x/y.txt", "docs", "0Absolute\t/x/y.txt\tgopher.example.org\t7070\r\n"},
        {"hWeb\tURL:http://a.example/", "docs", "hWeb\tURL:http://a.example/\tgopher.example.org\t7070\r\n"},
        {"1Away\tsub\tother.example\t71", "docs", "1Away\tsub\tother.example\t71\r\n"},
        {"1No port\tsub\tother.example", "docs", "1No port\tsub\tother.example\t7070\r\n"},
        {"0Empty\t", "docs", "0Empty\tdocs\\Empty\tgopher.example.org\t7070\r\n"},
        {"\tno type", "docs", "i\t\tnull.host\t1\r\n"},
        {"# a comment", "docs", ""},
        {"1Extra\tsub\th\t70\t+", "docs", "1Extra\tsub\th\t70\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        // The input ends with CR LF and the expected item holds a single CR LF, so the line's own
        // end must not be copied as well.
        EXPECT_EQ(filled(std::string(c.line) + "\r\n", c.dir), c.item);
    }
}

TEST(Gophermap, SlashSelectorsAndTheEndLine) {
    Site site;
    unix_selectors = 1;
    // The line "." ends the map, so 0Never yields no item. Lines that end with a bare LF still
    // come out with CR LF.
    EXPECT_EQ(filled("0A\ta.txt\n.\n0Never\tb.txt\n", "docs\\sub"),
              "0A\t/docs/sub/a.txt\tgopher.example.org\t7070\r\n");
    EXPECT_EQ(filled("0A\ta.txt", "."), "0A\t/a.txt\tgopher.example.org\t7070\r\n");
    // The switch is global. The checks above are EXPECT, not ASSERT, so this reset runs even after
    // a mismatch.
    unix_selectors = 0;
}

// The star gives the subfolder first, then a.png before b.txt although b.txt was written first;
// .hidden and gophermap are left out.
TEST(Gophermap, StarListsTheFolder) {
    Site site;
    site.write("docs/b.txt", "b");
    site.write("docs/a.png", "a");
    site.write("docs/.hidden", "h");
    site.write("docs/gophermap", "x");
    site.mkdir("docs/sub");
    EXPECT_EQ(filled("Top\n*\nBottom\n", "docs"),
              "iTop\t\tnull.host\t1\r\n"
              "1sub\tdocs\\sub\tgopher.example.org\t7070\r\n"
              "Ia.png\tdocs\\a.png\tgopher.example.org\t7070\r\n"
              "0b.txt\tdocs\\b.txt\tgopher.example.org\t7070\r\n"
              "iBottom\t\tnull.host\t1\r\n");
}

TEST(Listing, ItemTypesByExtension) {
    Site site;
    // Without the TXT key a .txt file has type 0, as b.txt has in the star listing above.
    site.write_home("vardeln.ini", "[TYPES]\npdf=d\nTXT=9\n");
    static const struct {
        const char* name;
        char type;
    } kCases[] = {
        {"a.txt", '9'},  // the section's key wins, in any case
        {"a.pdf", 'd'}, {"a.PNG", 'I'}, {"a.gif", 'g'}, {"a.mp3", 's'}, {"a.html", 'h'},
        {"a.tar.gz", '5'}, {"a.gm", '1'}, {"README", '9'}, {".profile", '9'}, {"a.", '9'},
        {"a.unknown", '9'},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(item_type_of(c.name), c.type);
    }
}

TEST(Listing, TheServersOwnNamesAreHidden) {
    for (const char* name : {".git", "~gopher.tab", "menu.gm", "gophermap", "."})
        EXPECT_TRUE(hidden_name(name)) << name;
    // A leading tilde alone hides nothing, and .gm counts only at the end of a name.
    for (const char* name : {"~notes", "menu.gm.txt", "Gophermap.txt", "a"})
        EXPECT_FALSE(hidden_name(name)) << name;
}

}  // namespace
