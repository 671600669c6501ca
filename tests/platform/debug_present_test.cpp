// IsDebuggerPresent: true exactly while debugger output reaches someone, so
// that callers may skip formatting traces nobody reads.

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"
#include "win/kernel.h"
#include "win/testing.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScratchDir;

class DebugPresentTest : public ::testing::Test {
protected:
    ~DebugPresentTest() override { win::testing::capture_debug_output(false); }
    ScratchDir dir_;
};

TEST_F(DebugPresentTest, FollowsTheOutputAndTheCapture) {
    std::string file = dir_ / "debug.log";
    std::string unopenable = dir_ / "no/such/dir/log";
    // The value of PLATFORM_DEBUG: null leaves it unset; "FILE" stands for
    // a file in the scratch folder, "BAD" for a path that cannot be opened.
    static const struct {
        const char* value;
        bool capture;
        bool present;
    } kCases[] = {
        {nullptr, false, false}, {nullptr, true, true}, {"", false, false},
        {"-", false, true},      {"FILE", false, true}, {"BAD", false, false},
        {"BAD", true, true},
    };
    for (const auto& c : kCases) {
        std::string value = c.value == nullptr ? "(unset)" : c.value;
        SCOPED_TRACE(value + (c.capture ? ", captured" : ""));
        if (value == "FILE") value = file;
        if (value == "BAD") value = unopenable;
        ScopedEnv env("PLATFORM_DEBUG", c.value == nullptr ? nullptr : value.c_str());
        win::testing::capture_debug_output(c.capture);
        EXPECT_EQ(win::IsDebuggerPresent(), c.present);
        win::testing::capture_debug_output(false);
    }
}

}  // namespace
