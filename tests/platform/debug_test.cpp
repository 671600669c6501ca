// Debugger output: off by default, to a file or standard error, escaped,
// and captured in-process for tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scratch_dir.h"
#include "win/kernel.h"
#include "win/testing.h"

namespace {

using namespace win;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;

class DebugTest : public ::testing::Test {
protected:
    // Runs even when a failed assertion ends a test early, so capture does not stay on for the
    // next one.
    ~DebugTest() override { win::testing::capture_debug_output(false); }
    ScratchDir dir_;
};

// Pieces are joined in call order with nothing between them, and control characters stay raw,
// unlike in the file and standard error output.
TEST_F(DebugTest, CaptureHoldsTheTextsAsPassed) {
    ScopedEnv off("PLATFORM_DEBUG", nullptr);
    OutputDebugString("before capture");
    win::testing::capture_debug_output(true);
    EXPECT_EQ(win::testing::take_debug_output(), "");
    OutputDebugString("+add: ");
    OutputDebugString("socket 5\r\x1b[2J");
    OutputDebugString("\n");
    EXPECT_EQ(win::testing::take_debug_output(), "+add: socket 5\r\x1b[2J\n");
    EXPECT_EQ(win::testing::take_debug_output(), "");  // taken means cleared
    OutputDebugString("dropped");
    // Switching capture off and on again discards text that was never taken.
    win::testing::capture_debug_output(false);
    win::testing::capture_debug_output(true);
    EXPECT_EQ(win::testing::take_debug_output(), "");
    // A null text is accepted and adds nothing.
    OutputDebugString(nullptr);
    EXPECT_EQ(win::testing::take_debug_output(), "");
}

TEST_F(DebugTest, FileTargetGetsEscapedTextAppended) {
    std::string path = dir_ / "debug.log";
    // Earlier content shows that the target is appended to, not emptied.
    test_support::write_file(path, "old\n");
    ScopedEnv to_file("PLATFORM_DEBUG", path.c_str());
    // Tab, newline and printable bytes pass through. CR becomes a backslash and "r"; other control
    // bytes, including 0x7F and the range 0x80 to 0x9F, become \x and two upper-case hex digits.
    // 0xE9 lies above that range and stays as it is.
    static const struct {
        const char* text;
        const char* written;
    } kCases[] = {
        {"plain\ttext\n", "plain\ttext\n"},
        {"cr\r", "cr\\r"},
        {"\x1b[2J", "\\x1B[2J"},
        {"bell\x07", "bell\\x07"},
        {"del\x7f", "del\\x7F"},
        {"csi\x9b", "csi\\x9B"},
        {"\x80\x9f", "\\x80\\x9F"},
        {"e acute \xe9", "e acute \xe9"},
    };
    // Grows with each case and is compared after each call, so the text must be in the file by the
    // time OutputDebugString returns. After two cases it holds "old", the plain line and the
    // escaped "cr".
    std::string expected = "old\n";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.written);
        OutputDebugString(c.text);
        expected += c.written;
        EXPECT_EQ(read_file(path), expected);
    }
}

TEST_F(DebugTest, DashMeansStandardErrorAndNoTargetMeansNowhere) {
    {
        ScopedEnv to_stderr("PLATFORM_DEBUG", "-");
        ::testing::internal::CaptureStderr();
        OutputDebugString("to standard error\x1b\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to standard error\\x1B\n");
    }
    {
        ScopedEnv off("PLATFORM_DEBUG", nullptr);
        ::testing::internal::CaptureStderr();
        // With the variable unset, standard error must not serve as a fallback.
        OutputDebugString("nowhere\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    {
        // A target that cannot be opened is no target; the call just returns.
        ScopedEnv bad("PLATFORM_DEBUG", (dir_ / "no/such/dir/log").c_str());
        OutputDebugString("lost\n");
        // Checks the topmost missing folder, so creating even part of the path would be noticed.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
    }
}

}  // namespace
