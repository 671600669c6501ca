// DOS-style file services: attributes, text and binary streams, deletion.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "scratch_dir.h"
#include "win/dosio.h"
#include "win/kernel.h"
#include "win/testing.h"

namespace {

using namespace win;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

class DosioTest : public ::testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(DosioTest, AttributesFollowTheKindOfFile) {
    mkdir((dir_ / "Dir").c_str(), 0700);
    mkdir((dir_ / ".hiddendir").c_str(), 0700);
    write_file(dir_ / "Plain.txt", "x");
    write_file(dir_ / ".hidden", "x");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = dir_ / "sock";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(symlink("Plain.txt", (dir_ / "link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("Dir", (dir_ / "link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nothing", (dir_ / "dangling").c_str()), 0);

    static const struct {
        const char* name;
        bool exists;
        unsigned attributes;
    } kCases[] = {
        {"Dir", true, A_SUBDIR},
        {"dir\\", true, A_SUBDIR},
        {".hiddendir", true, A_SUBDIR},
        {"Plain.txt", true, A_NORMAL},
        {"PLAIN.TXT", true, A_NORMAL},  // by the case fallback
        {".hidden", true, A_HIDDEN},
        {"fifo", true, A_SYSTEM},
        {"sock", true, A_SYSTEM},
        {"link-to-file", true, A_NORMAL},  // links are followed
        {"link-to-dir", true, A_SUBDIR},
        {"dangling", false, 0},
        {"missing", false, 0},
        {"Plain.txt/below", false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        unsigned attributes = 0xFFFF;
        unsigned result = dos_getfileattr((dir_ / c.name).c_str(), &attributes);
        if (c.exists) {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(attributes, c.attributes);
        } else {
            EXPECT_NE(result, 0u);
        }
    }
    unsigned attributes = 0;
    EXPECT_EQ(dos_getfileattr("/dev/null", &attributes), 0u);
    EXPECT_EQ(attributes, A_SYSTEM);
    EXPECT_NE(dos_getfileattr((dir_ / "Dir").c_str(), nullptr), 0u);
    close(sock);
}

TEST_F(DosioTest, FileThatWeCannotWriteIsReadOnly) {
    // Root may write any file, so the check runs in a child that gives up
    // root first (when it has it): a file of mode 0444 owned by someone
    // else is then read-only for it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    std::string path = dir_ / "readonly.txt";
    write_file(path, "x");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        unsigned attributes = 0;
        if (dos_getfileattr(path.c_str(), &attributes) != 0) _exit(3);
        _exit(attributes == A_RDONLY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the scratch directory is out of reach without root";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DosioTest, ReadOnlyFollowsTheBitsThatApplyToTheProcess) {
    // Judged in a child that is not root: the owner's bits for a file of its
    // own, the others' bits for one of somebody else (as root, the parent
    // hands the files to the child's user and to another one).
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    const uid_t child_uid = root ? 65534 : geteuid();
    static const struct {
        const char* name;
        mode_t mode;
        bool own;
        bool read_only;
    } kCases[] = {
        {"own-rw", 0644, true, false},  {"own-ro", 0444, true, true},   {"own-wo", 0200, true, false},
        {"own-grp", 0064, true, true},  {"other-rw", 0666, false, false}, {"other-ro", 0644, false, true},
    };
    for (const auto& c : kCases) {
        if (!c.own && !root) continue;  // only root can give a file away
        std::string path = dir_ / c.name;
        write_file(path, "x");
        if (root) {
            ASSERT_EQ(chown(path.c_str(), c.own ? child_uid : 65533, c.own ? 65534 : 65533), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        int bad = 0;
        for (const auto& c : kCases) {
            if (!c.own && !root) continue;
            unsigned attributes = 0;
            if (dos_getfileattr((dir_ / c.name).c_str(), &attributes) != 0) _exit(101);
            if (((attributes & A_RDONLY) != 0) != c.read_only) bad = bad * 10 + 1 + static_cast<int>(&c - kCases);
        }
        _exit(bad > 99 ? 99 : bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 101) GTEST_SKIP() << "the scratch directory is out of reach without root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "cases wrong (one-based, as digits)";
}

TEST_F(DosioTest, TextModeConvertsLineEndsAndBinaryModeDoesNot) {
    std::string path = dir_ / "t.txt";
    std::FILE* f = dos_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("one\ntwo\r\nthree\n", f);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_file(path), "one\r\ntwo\r\r\nthree\r\n");

    write_file(path, "a\r\nb\rc\n\r\n\r");
    f = dos_fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
    std::fclose(f);
    EXPECT_EQ(text, "a\nb\rc\n\n\r");  // a lone CR stays, also at the very end

    f = dos_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char raw[64];
    std::size_t n = std::fread(raw, 1, sizeof raw, f);
    std::fclose(f);
    EXPECT_EQ(std::string(raw, n), "a\r\nb\rc\n\r\n\r");

    f = dos_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("x\ny\n", f);
    std::fclose(f);
    EXPECT_EQ(read_file(path), "x\ny\n");
}

TEST_F(DosioTest, TextModeReadsLongFilesWithLineEndsAcrossEveryBoundary) {
    // Lines of every length from 0 to 40 characters, so that CR LF pairs
    // fall across the stream's read boundaries in all positions.
    std::string raw, expected;
    for (int round = 0; round < 120; ++round) {
        for (int len = 0; len <= 40; ++len) {
            std::string line(static_cast<std::size_t>(len), static_cast<char>('a' + len % 26));
            raw += line + "\r\n";
            expected += line + "\n";
        }
    }
    std::string path = dir_ / "long.txt";
    write_file(path, raw);
    for (std::size_t chunk : {1u, 7u, 4096u, 100000u}) {
        SCOPED_TRACE(chunk);
        std::FILE* f = dos_fopen(path.c_str(), "rt");
        ASSERT_NE(f, nullptr);
        std::string text;
        std::string buffer(chunk, '\0');
        for (std::size_t n; (n = std::fread(buffer.data(), 1, chunk, f)) > 0;) text.append(buffer, 0, n);
        std::fclose(f);
        EXPECT_EQ(text, expected);
    }
}

TEST_F(DosioTest, TextReadAfterARewindForgetsWhatTheLastReadHeldBack) {
    // The stream reads the file 8192 bytes at a time: a read that ends on a
    // CR holds it back for the next byte to decide, and one that follows
    // such a CR converts a byte more than fits and keeps it. A rewind
    // starts again from the file's first byte, with neither.
    const std::string run(8191, 'a');
    const std::string more(8192, 'b');
    static const struct {
        const char* what;
        std::string content;
        std::size_t read_before;  // characters read before the rewind
        std::string text;
    } kCases[] = {
        {"a CR at the end of a read, held back", run + "\rXYZ", run.size(), run + "\rXYZ"},
        {"a CR LF across two reads", run + "\r\nYZ", run.size(), run + "\nYZ"},
        {"a converted byte kept for the next read", run + "\r" + more + "c", run.size() + 1, run + "\r" + more + "c"},
        {"nothing held", run + "bXYZ", run.size(), run + "bXYZ"},
    };
    std::string path = dir_ / "rewind.txt";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.content);
        std::FILE* f = dos_fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        for (std::size_t i = 0; i < c.read_before; ++i) ASSERT_NE(std::fgetc(f), EOF);
        std::rewind(f);
        std::string text;
        for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
        std::fclose(f);
        EXPECT_EQ(text.size(), c.text.size());
        EXPECT_TRUE(text == c.text) << "begins \"" << text.substr(0, 8) << "\"";
    }
}

TEST_F(DosioTest, ModesOpenCreateAppendAndSeek) {
    std::string path = dir_ / "m.txt";
    EXPECT_EQ(dos_fopen(path.c_str(), "r"), nullptr);  // no such file
    EXPECT_EQ(dos_fopen(path.c_str(), "q"), nullptr);  // no such mode
    EXPECT_EQ(dos_fopen(path.c_str(), nullptr), nullptr);

    std::FILE* f = dos_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("first\n", f);
    std::fclose(f);
    f = dos_fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("second\n", f);
    std::fclose(f);
    EXPECT_EQ(read_file(path), "first\r\nsecond\r\n");

    // The length from a seek to the end is the file's length in bytes.
    f = dos_fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(f), 15);
    std::rewind(f);
    char line[32];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "first\n");
    std::fclose(f);

    f = dos_fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("FIRST", f);
    std::fclose(f);
    EXPECT_EQ(read_file(path), "FIRST\r\nsecond\r\n");

    // "w" empties the file (as a search empties its result file).
    f = dos_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(read_file(path), "");
}

TEST_F(DosioTest, NewFileGetsItsNameAsGivenInADirectoryFoundWithoutCase) {
    mkdir((dir_ / "Results").c_str(), 0700);
    write_file(dir_ / "Results/Old.txt", "old");
    std::string dos = dir_.path() + "\\RESULTS\\NewFile.Txt";
    std::FILE* f = dos_fopen(dos.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    EXPECT_EQ(read_file(dir_ / "Results/NewFile.Txt"), "new");

    // An existing file is written under its own name, whatever the case asked.
    f = dos_fopen((dir_.path() + "/results/OLD.TXT").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("changed", f);
    std::fclose(f);
    EXPECT_EQ(read_file(dir_ / "Results/Old.txt"), "changed");
}

TEST_F(DosioTest, RemoveDeletesFilesOnly) {
    write_file(dir_ / "Gop1a2b.tmp", "x");
    mkdir((dir_ / "sub").c_str(), 0700);
    EXPECT_EQ(dos_remove((dir_.path() + "\\gop1A2B.TMP").c_str()), 0);
    EXPECT_NE(access((dir_ / "Gop1a2b.tmp").c_str(), F_OK), 0);
    EXPECT_EQ(dos_remove((dir_ / "Gop1a2b.tmp").c_str()), -1);  // gone already
    EXPECT_EQ(dos_remove((dir_ / "sub").c_str()), -1);
    EXPECT_EQ(access((dir_ / "sub").c_str(), F_OK), 0);
    EXPECT_EQ(dos_remove(""), -1);
}

TEST_F(DosioTest, OnlyRegularFilesAreOpenedAndNoOpenWaits) {
    write_file(dir_ / "plain.txt", "plain\n");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // A reader of its own keeps the FIFO from holding an open that would
    // wait for a writer, should one try; the open must refuse it anyway.
    int keep = open((dir_ / "fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(keep, 0);
    mkdir((dir_ / "dir").c_str(), 0700);
    ASSERT_EQ(symlink("/dev/zero", (dir_ / "zero-link").c_str()), 0);
    ASSERT_EQ(symlink("fifo", (dir_ / "fifo-link").c_str()), 0);
    ASSERT_EQ(symlink("plain.txt", (dir_ / "plain-link").c_str()), 0);

    static const struct {
        const char* name;
        bool opens;
    } kCases[] = {
        {"plain.txt", true}, {"plain-link", true}, {"fifo", false},   {"fifo-link", false},
        {"zero-link", false}, {"dir", false},       {"/dev/null", false}, {"/dev/zero", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path = c.name[0] == '/' ? std::string(c.name) : dir_ / c.name;
        for (const char* mode : {"r", "rb", "r+"}) {
            SCOPED_TRACE(mode);
            errno = 0;
            std::FILE* f = dos_fopen(path.c_str(), mode);
            EXPECT_EQ(f != nullptr, c.opens);
            if (f != nullptr) {
                char line[16] = {};
                EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
                EXPECT_STREQ(line, "plain\n");
                std::fclose(f);
            } else {
                // A directory opened for writing is refused by the host first.
                EXPECT_TRUE(errno == EINVAL || errno == EISDIR) << errno;
            }
        }
        HFILE h = _lopen(path.c_str(), OF_READ);
        EXPECT_EQ(h != HFILE_ERROR, c.opens);
        if (h != HFILE_ERROR) {
            char buf[6];
            EXPECT_EQ(_lread(h, buf, sizeof buf), 6u);
            // The descriptor of a regular file blocks again, as any file's.
            EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0);
            _lclose(h);
        } else {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    // A write never goes into a FIFO or a device either.
    EXPECT_EQ(dos_fopen((dir_ / "fifo").c_str(), "w"), nullptr);
    EXPECT_EQ(_lcreat((dir_ / "zero-link").c_str(), 0), HFILE_ERROR);
    close(keep);
}

TEST_F(DosioTest, InjectedOpenFailuresKeepTheirErrno) {
    write_file(dir_ / "plain.txt", "plain\n");
    std::string path = dir_ / "plain.txt";
    win::testing::fail_file_open(2, EMFILE, 1);
    std::FILE* first = dos_fopen(path.c_str(), "r");
    ASSERT_NE(first, nullptr);  // skipped
    std::fclose(first);
    EXPECT_EQ(dos_fopen(path.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(_lopen(path.c_str(), OF_READ), HFILE_ERROR);
    EXPECT_EQ(errno, EMFILE);
    HFILE h = _lopen(path.c_str(), OF_READ);  // the failures are used up
    EXPECT_NE(h, HFILE_ERROR);
    _lclose(h);
}

}  // namespace
