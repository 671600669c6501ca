// SYSLOG: formatting, the line end, escaping, the file mode and the system
// log socket (never blocking, dropping when it cannot deliver).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "syslog.h"

namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;

// The lines of a log file, each split into its time stamp and its text.
struct LogLine {
    // The text up to the first space; a line without a space lands here whole and leaves text
    // empty.
    std::string stamp;
    std::string text;
};

std::vector<LogLine> log_lines(const std::string& path) {
    std::vector<LogLine> lines;
    std::string content = read_file(path);
    // Checked on the raw content, because getline would return an unfinished last line just like a
    // finished one.
    EXPECT_TRUE(content.empty() || content.back() == '\n') << "every line ends";
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first space only, so the blanks with which "%20s" pads an address stay in
        // the text.
        std::size_t space = line.find(' ');
        lines.push_back({line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
    }
    return lines;
}

// SYSLOG_FILE names a file in a scratch directory for each test.
class SyslogFileTest : public ::testing::Test {
protected:
    // Uses dir_, which must therefore be declared before file_env_. Destruction runs the other
    // way: the environment is restored first, then the directory is removed.
    SyslogFileTest() : file_env_("SYSLOG_FILE", (dir_ / "sys.log").c_str()) {}
    std::string log() const { return dir_ / "sys.log"; }

    ScratchDir dir_;
    ScopedEnv file_env_;
};

TEST_F(SyslogFileTest, FormatsTheServersConversions) {
    static const struct {
        const char* name;
        std::function<void()> call;
        const char* expected;
    } kCases[] = {
        {"plain", [] { SYSLOG("vardeln.exe started\r\n"); }, "vardeln.exe started"},
        {"%d", [] { SYSLOG("vardeln: TIMEOUT (%d)\r\n", 7); }, "vardeln: TIMEOUT (7)"},
        {"negative %d", [] { SYSLOG("- vardeln.exe: net-error #%d\r\n", -1); },
         "- vardeln.exe: net-error #-1"},
        {"%20s", [] { SYSLOG("%20s (%d)\tconnected ...\r\n", "127.0.0.1", 5); },
         "           127.0.0.1 (5)\tconnected ..."},
        {"%s inside", [] { SYSLOG("%20s (%d)\treceived %s ...\r\n", "10.0.0.1", 6, "/docs"); },
         "            10.0.0.1 (6)\treceived /docs ..."},
        {"%ld", [] { SYSLOG("%20s (%d)\t%ld bytes\r\n", "::1", 9, 40000L); },
         "                 ::1 (9)\t40000 bytes"},
        {"%u", [] { SYSLOG("%u", 4000000000u); }, "4000000000"},
        {"%08lX without a line end",
         [] { SYSLOG("- vardeln.exe: FD_CLOSE on used socket: %d, %08lX (%d)", 4, 0xBEEFUL, 1); },
         "- vardeln.exe: FD_CLOSE on used socket: 4, 0000BEEF (1)"},
        {"%08lX of a full address", [] { SYSLOG("%08lX", 0x7F0012345678UL); }, "7F0012345678"},
        // A text given as "%s" alone is taken as it is, as the format takes it.
        {"%s alone", [] { SYSLOG("%s", "            10.0.0.1 (6)\treceived /docs%d ..."); },
         "            10.0.0.1 (6)\treceived /docs%d ..."},
        {"%s alone with its line ends", [] { SYSLOG("%s", "a\r\n\r\n"); }, "a"},
        {"%s alone, empty", [] { SYSLOG("%s", ""); }, ""},
        {"%s alone, a line end inside", [] { SYSLOG("%s", "a\nb\n"); }, "a\\nb"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(log().c_str());
        c.call();
        auto lines = log_lines(log());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected);
    }
}

TEST_F(SyslogFileTest, EscapesEverythingThatCouldForgeALine) {
    static const struct {
        const char* name;
        const char* argument;
        const char* expected;
    } kCases[] = {
        {"line end inside", "a\r\nfake line", "<a\\r\\nfake line>"},
        {"line feed", "a\nb", "<a\\nb>"},
        {"tab kept", "a\tb", "<a\tb>"},
        {"escape sequence", "\x1b[31mred", "<\\x1B[31mred>"},
        {"other controls", "\x01\x07\x08\x1f", "<\\x01\\x07\\x08\\x1F>"},
        {"DEL and C1 codes", "\x7f\x80\x85\x9b\x9f", "<\\x7F\\x80\\x85\\x9B\\x9F>"},
        {"high letters kept", "\xa0\xe9\xff", "<\xa0\xe9\xff>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(log().c_str());
        // The angle brackets keep the argument away from the ends of the record, so a line end
        // inside it can't be taken for the record's own, which is dropped.
        SYSLOG("<%s>\r\n", c.argument);
        auto lines = log_lines(log());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected);
    }
    // Only the text's own line end is dropped, and the line ends once.
    unlink(log().c_str());
    SYSLOG("text\r\n");
    // Read raw, since log_lines would hide how the line ends; what follows the stamp must be the
    // text and a single line feed.
    EXPECT_EQ(read_file(log()).substr(read_file(log()).find(' ') + 1), "text\n");
}

// Each byte value among letters, at each place of an eight-byte word: the
// escaping copies plain runs a word at a time and must escape the same
// bytes as one byte at a time would.
TEST_F(SyslogFileTest, EveryByteIsEscapedAtEveryPlaceOfAWord) {
    std::vector<std::string> expected;
    for (int b = 1; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        char escaped[8];
        if (c == '\t' || (c >= 0x20 && c < 0x7F) || c >= 0xA0) {
            std::snprintf(escaped, sizeof escaped, "%c", c);
        } else if (c == '\r') {
            std::snprintf(escaped, sizeof escaped, "\\r");
        } else if (c == '\n') {
            std::snprintf(escaped, sizeof escaped, "\\n");
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        }
        for (std::size_t k = 0; k < 8; ++k) {
            std::string text = std::string(k, 'a') + static_cast<char>(b) + std::string(17 - k, 'z');
            SYSLOG("%s", text.c_str());
            SYSLOG("%s.", text.c_str());  // through the format as well
            std::string want = std::string(k, 'a') + escaped + std::string(17 - k, 'z');
            expected.push_back(want);
            expected.push_back(want + ".");
        }
    }
    auto lines = log_lines(log());
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, expected[i]) << i;
}

TEST_F(SyslogFileTest, EachCallAppendsOneStampedLine) {
    // Content from before the first call must survive, which shows that the file is opened for
    // appending and not emptied.
    test_support::write_file(log(), "earlier line\n");
    SYSLOG("first\r\n");
    SYSLOG("second %d\r\n", 2);
    auto lines = log_lines(log());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].stamp, "earlier");
    EXPECT_EQ(lines[1].text, "first");
    EXPECT_EQ(lines[2].text, "second 2");
    // Date and time with milliseconds, then a numeric zone offset without a colon. No blank occurs
    // in it, which is what lets log_lines split at the first one.
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
    EXPECT_TRUE(std::regex_match(lines[1].stamp, stamp)) << lines[1].stamp;
    EXPECT_TRUE(std::regex_match(lines[2].stamp, stamp)) << lines[2].stamp;
}

TEST_F(SyslogFileTest, LongTextIsCutToOneLine) {
    std::string text(10000, 'y');
    SYSLOG("%s\r\n", text.c_str());
    auto lines = log_lines(log());
    ASSERT_EQ(lines.size(), 1u);
    // 2047 of the 10000 characters remain, and the line end still follows them.
    EXPECT_EQ(lines[0].text, std::string(2047, 'y'));

    // Escaping makes it longer still; the line stays whole.
    unlink(log().c_str());
    std::string controls(3000, '\x01');
    SYSLOG("%s", controls.c_str());
    lines = log_lines(log());
    ASSERT_EQ(lines.size(), 1u);
    // The cut comes before the escaping: 2047 control bytes are kept and each becomes four
    // characters, a backslash, x, 0 and 1, giving 8188.
    EXPECT_EQ(lines[0].text.size(), 2047u * 4);
}

TEST_F(SyslogFileTest, UnwritableFileNeitherFailsNorChangesErrno) {
    EXPECT_EQ(SYSLOG("kept %d\r\n", 1), 0);
    ScopedEnv bad("SYSLOG_FILE", (dir_ / "no/such/dir/log").c_str());
    // An arbitrary marker: callers may log between a failed call and their look at errno, so
    // SYSLOG must put back whatever it found.
    errno = 1234;
    EXPECT_EQ(SYSLOG("lost %d\r\n", 1), -1) << "the caller learns that the record is lost";
    EXPECT_EQ(errno, 1234);
    // The log's missing parent directories are not created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

// A datagram socket that stands for the host's system log.
class SyslogSocketTest : public ::testing::Test {
protected:
    // Unsets the log file and the journal stream, so that values inherited from the surrounding
    // environment can't divert the records. The socket path is named here but nothing is bound to
    // it until listen().
    SyslogSocketTest()
        : file_env_("SYSLOG_FILE", nullptr),
          socket_env_("SYSLOG_SOCKET", (dir_ / "log").c_str()),
          journal_env_("JOURNAL_STREAM", nullptr) {}
    ~SyslogSocketTest() override {
        if (sock_ >= 0) close(sock_);
    }
    // Binds the stand-in socket.
    void listen() {
        // Non-blocking, so that receive() returns an empty text when no datagram waits instead of
        // hanging the test.
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(sock_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir_ / "log";
        // sun_path is a short fixed array and strcpy checks no length; a long TMPDIR could exceed
        // it. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // The next datagram, or an empty text when none waits.
    std::string receive() {
        char buffer[16384];
        ssize_t n = recv(sock_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    ScratchDir dir_;
    ScopedEnv file_env_;
    ScopedEnv socket_env_;
    ScopedEnv journal_env_;
    // Negative while no socket is open; a test that closes the socket itself must set this back,
    // or the destructor closes the descriptor again.
    int sock_ = -1;
};

TEST_F(SyslogSocketTest, SendsOneUserInfoRecordPerCall) {
    listen();
    SYSLOG("%20s (%d)\tconnected ...\r\n", "127.0.0.1", 5);
    std::string record = receive();
    // 14 is facility user (1 * 8) plus severity info (6). The day is padded with a blank. As
    // regex_match needs the whole record and a dot matches no line feed, a trailing line end would
    // fail here.
    const std::regex form(R"(<14>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d vardeln\[(\d+)\]: (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(record, m, form)) << record;
    EXPECT_EQ(std::stoi(m[1].str()), getpid());
    EXPECT_EQ(m[2].str(), "           127.0.0.1 (5)\tconnected ...");

    SYSLOG("a\r\nb");
    record = receive();
    EXPECT_NE(record.find("]: a\\r\\nb"), std::string::npos) << record;
    // The last byte is the text's own: a datagram is a whole record and gets no line end.
    EXPECT_EQ(record.back(), 'b');
    EXPECT_EQ(receive(), "");  // one record per call
}

TEST_F(SyslogSocketTest, MissingSocketDropsTheRecord) {
    errno = 77;
    EXPECT_EQ(SYSLOG("nobody listens\r\n"), -1);
    EXPECT_EQ(errno, 77);
    // Bound only after the failed call, so a record held back for a later try would turn up in the
    // next receive().
    listen();
    EXPECT_EQ(receive(), "");  // nothing was kept back for later
    EXPECT_EQ(SYSLOG("now it listens\r\n"), 0);
    EXPECT_NE(receive(), "");
}

// Standard error swapped for a pipe for the life of the object.
struct StderrPipe {
    int fds[2] = {-1, -1};
    int saved = -1;
    StderrPipe() {
        // Both ends are non-blocking: drain() must stop at an empty pipe although its write end is
        // still open, when a blocking read would wait for ever.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        // Text already buffered belongs to the old standard error and must leave before descriptor
        // 2 changes.
        std::fflush(stderr);
        saved = dup(2);
        dup2(fds[1], 2);
    }
    ~StderrPipe() {
        // Flushed while descriptor 2 is still the pipe, so that buffered output of the test
        // doesn't spill into the restored standard error.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(fds[0]);
        close(fds[1]);
    }
    // "device:inode" of the pipe, as JOURNAL_STREAM names a stream.
    std::string id() const {
        // Descriptor 2 is a duplicate of this end, so both report the same device and inode, the
        // pair that SYSLOG's check of JOURNAL_STREAM has to match.
        struct stat st {};
        fstat(fds[1], &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::string drain() const {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
};

TEST_F(SyslogSocketTest, WithoutASocketTheJournalStreamGetsTheRecord) {
    // As systemd starts a service: standard error is the journal's stream.
    StderrPipe err;
    {
        ScopedEnv journal("JOURNAL_STREAM", err.id().c_str());
        EXPECT_EQ(SYSLOG("%s (%d)\tconnected ...\r\n", "127.0.0.1", 5), 0);
        // On this route the record carries the severity alone, <6> for info, and ends with a line
        // feed, as the stream has no datagram bounds; stamp and program name are absent.
        EXPECT_EQ(err.drain(), "<6>127.0.0.1 (5)\tconnected ...\n");
        // A socket, when there is one, comes first.
        listen();
        EXPECT_EQ(SYSLOG("to the socket\r\n"), 0);
        EXPECT_EQ(err.drain(), "");
        EXPECT_NE(receive().find("to the socket"), std::string::npos);
    }
    close(sock_);
    sock_ = -1;
    // Closing a bound socket leaves its name in the file system, so the name is removed too, and
    // the socket route is gone again.
    std::filesystem::remove(dir_ / "log");
    // A JOURNAL_STREAM that names another stream is no journal here.
    ScopedEnv other("JOURNAL_STREAM", "1:1");
    // Standard error is still the pipe, but its identity isn't 1:1, so the record is dropped and
    // the caller gets -1.
    EXPECT_EQ(SYSLOG("lost\r\n"), -1);
    EXPECT_EQ(err.drain(), "");
}

TEST_F(SyslogSocketTest, FullSocketDropsRecordsWithoutWaiting) {
    listen();
    // Nobody reads: the queue fills, and each further call must return at
    // once (a blocking send would hang here).
    const int kCalls = 5000;
    unsigned long long lost_before = SYSLOG_LOST();
    for (int i = 0; i < kCalls; ++i) SYSLOG("record %d of a flood\r\n", i);
    int received = 0;
    while (!receive().empty()) ++received;
    EXPECT_GT(received, 0);
    EXPECT_LT(received, kCalls);
    // The drops are counted, and told before the next record the log takes.
    unsigned long long lost = SYSLOG_LOST() - lost_before;
    EXPECT_EQ(lost, static_cast<unsigned long long>(kCalls - received));
    SYSLOG("after the flood\r\n");
    std::string note = receive();
    EXPECT_NE(note.find("]: " + std::to_string(lost) + " records lost"), std::string::npos) << note;
    EXPECT_EQ(note.back(), 't');
    EXPECT_NE(receive().find("]: after the flood"), std::string::npos);
    EXPECT_EQ(receive(), "");
    EXPECT_EQ(SYSLOG_LOST() - lost_before, lost) << "the loss record is no loss";
}

}  // namespace
