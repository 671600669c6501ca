// Request processing: from a request line to the open answer file, and the
// text-or-bytes decision.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/app.h"
#include "base/base.h"
#include "base/counters.h"
#include "base/switches.h"
#include "gopher/gopher_plus.h"
#include "gopher/request.h"
#include "gopher_site.h"
#include "net/client.h"
#include "net/net.h"
#include "win/testing.h"

namespace {

using gopher_test::Site;

// The name is matched from its first dot on, so a.tar.txt is not covered by the *.txt key and
// counts as bytes. A name without a dot, such as readme, falls under the *. key. Dots in folder
// names play no part: dir.txt\a.png is judged by .png alone.
TEST(IsTextFile, LooksUpTheExtension) {
    Site site;
    // A key with an empty value, like *.gm, still marks text, while the value of *.ctl, which
    // begins with a control byte, does not. The literal is split after \x1a because a, b and c are
    // hex digits and would otherwise be read into the escape.
    site.write_home("vardeln.ini",
                    "[TEXT-FILES]\n*.txt=text\n*.gm=\n*.=x\n*.ctl=\x1a" "abc\n");
    // The last two rows lie on either side of a length limit: a path of 304 characters is not
    // recognised although .txt is listed, one of 274 is.
    static const struct {
        std::string path;
        int text;
    } kCases[] = {
        {"a.txt", 1},
        {"A.TXT", 1},
        {"menu.gm", 1},
        {"dir\\a.txt", 1},
        {"dir/a.txt", 1},
        {"c:a.txt", 1},
        {"c:\\dir\\a.txt", 1},
        {"readme", 1},
        {"a.", 1},
        {"dir.d\\readme", 1},
        {"dir.txt\\image", 1},
        {"a.png", 0},
        {"dir.txt\\a.png", 0},
        {"a.tar.txt", 0},
        {"a.ctl", 0},
        {"/tmp/gop1a.tmp", 0},
        {std::string(300, 'n') + ".txt", 0},
        {std::string(270, 'n') + ".txt", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(is_text_file(c.path.c_str()), c.text);
    }
}

// Without the section even readme counts as bytes, because the *. key that would make it text is
// gone too.
TEST(IsTextFile, MissingSectionMeansBinary) {
    Site site;
    site.write_home("vardeln.ini", "[config]\nport=70\n");
    EXPECT_EQ(is_text_file("a.txt"), 0);
    EXPECT_EQ(is_text_file("readme"), 0);
}

// Drives process_input on a client record built by hand, with no connection behind it: a test
// plants a request line, then reads the outcome from the record's fields and its open stream.
class ProcessInput : public ::testing::Test {
protected:
    // A missing buffer aborts the run because GoogleTest's ASSERT macros cannot be used in a
    // constructor. system_locked is global, so it is reset here and again in the destructor, which
    // also covers a test that leaves early on a failed ASSERT.
    ProcessInput() : c(std::make_unique<client>()) {
        if (!ensure_rx_buf(c.get())) std::abort();  // as the first read event would
        std::strcpy(c->peer_ip, "127.0.0.1");
        std::strcpy(c->peer_name, "127.0.0.1");
        c->sock = 5;
        // Each row has an empty first field, then the name a request asks for, the target and a
        // type. The folder and fifo rows resolve to things that exist but are not plain files.
        site.write("~gopher.tab",
                   "\tfile.txt\tdocs\\file.txt\t0\n"
                   "\tpicture\tdocs\\Picture.PNG\t9\n"
                   "\tfolder\tdocs\t1\n"
                   "\thidden\tdocs\\.hidden.txt\t0\n"
                   "\tfifo\tdocs\\fifo.txt\t0\n"
                   "\ttemp\t$T\t0\n"
                   "\tfmt%s\tdocs\\%s%n.txt\t0\n");
        site.write("menu.gm", "1Docs\tdocs\ttesthost\t70\r\n.\r\n");
        site.write("docs/file.txt", "hello\r\n");
        // The length is given because the content holds a NUL byte; built from the literal alone,
        // the string would end after PNG.
        site.write("docs/Picture.PNG", std::string("\x89PNG\0\x01", 6));
        site.write("docs/.hidden.txt", "hidden\r\n");
        site.write("docs/%s%n.txt", "percent\r\n");
        // Opening a FIFO for reading normally blocks until a writer appears, so a server that
        // opened it before checking the file's kind would hang the test instead of failing it.
        mkfifo((site.data() / "docs" / "fifo.txt").c_str(), 0600);
        system_locked = 0;
    }

    // The stream and the buffers hang on the client record, so they are released here, before the
    // unique_ptr deletes the record and Site goes.
    ~ProcessInput() override {
        if (c->file != nullptr) std::fclose(c->file);
        free_buffers(c.get());
        system_locked = 0;
    }

    // Runs process_input on a request line.
    void process(const std::string& line) {
        // Closing and clearing the last answer means that a stream found after the call was opened
        // by this call, and a null one shows that it opened none.
        if (c->file != nullptr) std::fclose(c->file);
        c->file = nullptr;
        std::strcpy(c->text->request, line.c_str());
        c->request_ready = 1;
        // Non-zero values are planted here so that the checks for 0 below prove that process_input
        // cleared them.
        c->rx_len = 12;
        c->read_pending = 1;
        // The status is ok for failing selectors too: a failure shows in which answer file is
        // opened, not in the return value.
        EXPECT_EQ(process_input(c.get()), resolve_status::ok);
        EXPECT_EQ(c->rx_len, 0);
        EXPECT_EQ(c->read_pending, 0);
        EXPECT_EQ(c->request_ready, 0);
    }

    // The answer file in the program directory.
    std::string home_file(const char* name) const { return std::string(home_dir) + "\\" + name; }

    // The content of the open answer file.
    std::string sent() {
        // Reading moves the stream, so a second call for the same answer gives an empty string.
        // The stream must not be null, which is why tests assert it first.
        std::string out;
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, c->file)) > 0) out.append(buffer, n);
        return out;
    }

    // Declared before the client record, so the site exists before the constructor body uses it
    // and is destroyed after the record.
    Site site;
    std::unique_ptr<client> c;
};

// Trailing blanks, tabs and line ends are cut from the selector and from the stored request alike:
// "file.txt \t\r\n" becomes "file.txt" in both.
TEST_F(ProcessInput, SendsATableEntryAsText) {
    process("file.txt \t\r\n");
    EXPECT_STREQ(c->text->selector, "file.txt");
    EXPECT_STREQ(c->text->request, "file.txt");
    EXPECT_STREQ(c->text->answer_path, "docs\\file.txt");
    EXPECT_STREQ(c->text->send_name, "docs\\file.txt");
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(c->sending, 1);
    EXPECT_EQ(c->text_file, 1);
    EXPECT_EQ(c->bytes_sent, 0);
    EXPECT_EQ(c->temp_answer, 0);
    EXPECT_EQ(sent(), "hello\r\n");  // opened as bytes: no line-end conversion
}

// The two names differ in case: answer_path keeps the spelling of the table, while send_name is in
// lower case.
TEST_F(ProcessInput, SendsBinaryFilesAsBytes) {
    process("picture");
    ASSERT_NE(c->file, nullptr);
    EXPECT_STREQ(c->text->answer_path, "docs\\Picture.PNG");
    EXPECT_STREQ(c->text->send_name, "docs\\picture.png");
    EXPECT_EQ(c->text_file, 0);
    EXPECT_EQ(sent(), std::string("\x89PNG\0\x01", 6));
}

TEST_F(ProcessInput, EmptyRequestIsTheRootMenu) {
    process(" \t\r\n");
    EXPECT_STREQ(c->text->selector, "");
    EXPECT_STREQ(c->text->answer_path, ".\\menu.gm");
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(c->text_file, 1);
}

// The failures arise at different stages and still end alike. nothing.txt finds no row, nodir has
// no table, and folder and fifo do resolve to a path but are turned down when the file is to be
// opened.
TEST_F(ProcessInput, FailuresGetTheInvalidAnswer) {
    static const char* kSelectors[] = {
        "nothing.txt",      // no entry
        "folder",           // the entry names a directory
        "fifo",             // not a plain file
        "nodir\\x.txt",     // no table
        "..\\..\\bin\\invalid.txt",
    };
    for (const char* selector : kSelectors) {
        SCOPED_TRACE(selector);
        process(selector);
        EXPECT_EQ(std::string(c->text->answer_path), home_file("invalid.txt"));
        ASSERT_NE(c->file, nullptr);
        EXPECT_EQ(sent(), "invalid selector\r\n");
        EXPECT_EQ(c->text_file, 1);
        EXPECT_EQ(c->temp_answer, 0);
    }
}

TEST_F(ProcessInput, EachResolutionStatusGetsItsAnswer) {
    // A resolution that ends with a path that names a file: only ok sends
    // it; the server's failure gets error.txt, every other failure
    // invalid.txt.
    static const struct {
        resolve_status status;
        const char* sent;
        int outcome;
    } kCases[] = {
        {resolve_status::ok, "hello\r\n", OUTCOME_ANSWERED},
        {resolve_status::refused, "invalid selector\r\n", OUTCOME_INVALID},
        {resolve_status::failed, "invalid selector\r\n", OUTCOME_INVALID},
        {resolve_status::server_failed, "error\r\n", OUTCOME_ERROR},
        {resolve_status::no_resources, "invalid selector\r\n", OUTCOME_INVALID},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(::testing::PrintToString(k.status));
        // The request stage alone, with records of its own.
        char path[kAnswerPathSize] = "docs\\file.txt";
        answer_record a{};
        a.path = path;
        a.path_size = sizeof path;
        // Preset to answered, so the other outcomes expected below can only come from end_request
        // changing it.
        a.outcome = OUTCOME_ANSWERED;
        request_record r{};
        r.selector = "file.txt";
        r.client_addr = "127.0.0.1";
        r.out = &a;
        EXPECT_EQ(end_request(&r, k.status, 0, 0), resolve_status::ok);
        ASSERT_NE(a.file, nullptr);
        if (c->file != nullptr) std::fclose(c->file);
        // The fixture's record takes over the stream: sent() reads it there, and the next round or
        // the destructor closes it.
        c->file = a.file;
        EXPECT_EQ(sent(), k.sent);
        EXPECT_EQ(a.outcome, k.outcome);
        EXPECT_FALSE(a.temp);
        EXPECT_TRUE(a.text);
    }
    // A resolution that waits has no answer yet.
    EXPECT_EQ(answer_file_for(resolve_status::waiting), nullptr);
}

TEST_F(ProcessInput, HiddenFilesAreSent) {
    process("hidden");
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(sent(), "hidden\r\n");
}

// The temp entry would create a file if it were resolved, so an empty list of temporary files
// shows that the lock is checked before resolution.
TEST_F(ProcessInput, LockedServerAnswersLockedWithoutResolving) {
    system_locked = 1;
    process("temp");
    EXPECT_EQ(std::string(c->text->answer_path), home_file("locked.txt"));
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(sent(), "server locked\r\n");
    EXPECT_TRUE(site.temp_files().empty());

    // The server is still locked here. Without locked.txt the answer falls back to invalid.txt,
    // even though file.txt is a good selector.
    std::filesystem::remove(site.home() / "locked.txt");
    process("file.txt");
    EXPECT_EQ(std::string(c->text->answer_path), home_file("invalid.txt"));
    ASSERT_NE(c->file, nullptr);
}

// process_input still returns ok when no answer file can be opened, so a caller has to look at the
// stream to learn that there is nothing to send.
TEST_F(ProcessInput, NoAnswerFileLeavesTheStreamNull) {
    std::filesystem::remove(site.home() / "invalid.txt");
    process("nothing.txt");
    EXPECT_EQ(c->file, nullptr);
    EXPECT_EQ(c->sending, 0);
    EXPECT_STREQ(c->text->send_name, "");
}

TEST_F(ProcessInput, TemporaryAnswerIsMarked) {
    process("temp");
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(c->temp_answer, 1);
    ASSERT_EQ(site.temp_files().size(), 1u);
    EXPECT_EQ(std::string(c->text->answer_path), site.temp_files()[0]);
    std::fclose(c->file);
    // Cleared after the close, or the destructor would close the same stream a second time.
    c->file = nullptr;
    std::filesystem::remove(c->text->answer_path);
}

// A request of 511 characters gives a selector of 499; the cut name has no row, so it gets the
// invalid answer.
TEST_F(ProcessInput, LongRequestsAreCut) {
    std::string line(511, 'x');
    process(line);
    EXPECT_EQ(std::strlen(c->text->selector), 499u);
    EXPECT_EQ(std::string(c->text->answer_path), home_file("invalid.txt"));
}

// With gopher_plus the request "\t$" gets the root menu in Gopher+ form, a
// temporary file of the request, sent as it is: each menu line as an
// "+INFO: " block after "+-1", the menu's own "." line and empty lines
// left out, one "." line at the end. Without it, and for any other
// request, the answer is the plain root menu.
TEST_F(ProcessInput, GopherPlusRootMenu) {
    // The second menu has lone LF line ends, an empty line and no end on its last line; it still
    // gives two blocks whose lines all end in CR LF.
    static const struct {
        const char* menu;
        const char* plus;
    } kMenus[] = {
        {"1Docs\tdocs\ttesthost\t70\r\n.\r\n", "+-1\r\n+INFO: 1Docs\tdocs\ttesthost\t70\r\n.\r\n"},
        {"iHi\t\th\t70\n\n0A\ta\th\t70", "+-1\r\n+INFO: iHi\t\th\t70\r\n+INFO: 0A\ta\th\t70\r\n.\r\n"},
        {"", "+-1\r\n.\r\n"},
    };
    gopher_plus = 1;
    for (const auto& k : kMenus) {
        SCOPED_TRACE(k.menu);
        site.write("menu.gm", k.menu);
        process("\t$\r\n");
        ASSERT_NE(c->file, nullptr);
        EXPECT_EQ(sent(), k.plus);
        EXPECT_EQ(c->text_file, 0);
        EXPECT_EQ(c->temp_answer, 1);
        // Copied before remove_temp_file runs, so the check that the file is gone does not depend
        // on what is left in the record.
        std::string path = c->text->answer_path;
        EXPECT_EQ(path.substr(path.size() - 4), ".tmp");
        std::fclose(c->file);
        c->file = nullptr;
        remove_temp_file(c.get());
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }

    // The last round left an empty menu, so the first one is written back for the plain answers
    // below.
    site.write("menu.gm", kMenus[0].menu);
    process("\t$x");  // not the exact request
    EXPECT_EQ(c->temp_answer, 0);
    gopher_plus = 0;
    process("\t$");
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(sent(), kMenus[0].menu);
    EXPECT_EQ(c->text_file, 1);
    EXPECT_EQ(c->temp_answer, 0);
}

TEST_F(ProcessInput, FormatCharactersAreText) {
    process("%s%n%x");
    EXPECT_STREQ(c->text->selector, "%s%n%x");
    EXPECT_EQ(std::string(c->text->answer_path), home_file("invalid.txt"));
}

TEST_F(ProcessInput, TracesEachStep) {
    win::testing::capture_debug_output(true);
    // Takes and drops whatever was captured earlier, so the trace holds this request alone.
    win::testing::take_debug_output();
    process("file.txt");
    std::string traced = win::testing::take_debug_output();
    win::testing::capture_debug_output(false);
    const char* kSteps[] = {
        "+process_input: \n",
        " process_input: going to parse ...\n",
        " interpret_value: docs\\file.txt\n",
        " parse_target: docs\\file.txt\n",
        " process_input: docs\\file.txt\n",
        "-process_input: 0\n",
    };
    std::size_t at = 0;
    for (const char* step : kSteps) {
        SCOPED_TRACE(step);
        // Each search starts behind the previous match, so the steps must come in this order,
        // while other trace lines may stand between them.
        std::size_t found = traced.find(step, at);
        ASSERT_NE(found, std::string::npos) << traced;
        at = found + std::strlen(step);
    }
}

// Both the row's name and its target hold format characters. They must come out of the traces
// unchanged, and the file with that odd name must still be the one sent.
TEST_F(ProcessInput, SelectorsReachTracesAsPlainText) {
    win::testing::capture_debug_output(true);
    win::testing::take_debug_output();
    process("fmt%s");
    std::string traced = win::testing::take_debug_output();
    win::testing::capture_debug_output(false);
    EXPECT_NE(traced.find(" interpret_value: docs\\%s%n.txt\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(" parse_target: docs\\%s%n.txt\n"), std::string::npos) << traced;
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(sent(), "percent\r\n");
}

}  // namespace
