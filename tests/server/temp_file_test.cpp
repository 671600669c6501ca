// The check of a program's answer file: an empty file that cannot take a
// byte is the server's failure, reported with its cause. The limit that
// refuses the byte (a file size limit, EFBIG) refuses the log file's record
// as well, so the cause is read from the monitor here; the record of a full
// disk (ENOSPC) is checked end to end.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "gopher/temp_file.h"
#include "server_support.h"

namespace {

using server_test::MonitorCapture;
using server_test::ScratchDir;

// A file size limit of the test process for one block (EFBIG, the way a
// quota or a limit refuses bytes); SIGXFSZ ignored, so that the write
// fails instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST(ProgramAnswer, AnEmptyFileThatCannotTakeBytesIsRefusedWithItsCause) {
    ScratchDir tree;
    static const struct {
        const char* name;
        const char* content;  // null: no file
        bool limited;
        bool usable;
    } kCases[] = {
        {"written.tmp", "the answer\n", false, true},
        {"written-limited.tmp", "the answer\n", true, true},
        {"empty.tmp", "", false, true},  // the program wrote nothing
        {"empty-limited.tmp", "", true, false},
        {"missing.tmp", nullptr, true, true},  // the caller's business
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        MonitorCapture monitor;
        std::string path = tree / k.name;
        if (k.content != nullptr) tree.file(k.name, k.content);
        bool usable = false;
        {
            FileSizeLimit limit(k.limited ? 0 : RLIM_INFINITY);
            usable = program_answer_usable(path.c_str());
        }
        EXPECT_EQ(usable, k.usable);
        if (k.content != nullptr) {
            EXPECT_EQ(server_test::read_file(path), k.content);  // as it was
        }
        if (k.usable) {
            EXPECT_EQ(monitor.text(), "");
        } else {
            EXPECT_NE(monitor.text().find("program's answer file cannot be written: File too large"),
                      std::string::npos)
                << monitor.text();
        }
    }
}

}  // namespace
