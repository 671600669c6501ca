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

// The variable is not looked up for every call: each way the environment
// can change must still be seen at the next call, wherever the variable
// stands in the list and whatever else changes around it.
TEST_F(DebugPresentTest, SeesEveryChangeOfTheEnvironment) {
    ScopedEnv keep("PLATFORM_DEBUG", nullptr);
    ScopedEnv keep_a("VARDELN_TEST_A", nullptr);
    ScopedEnv keep_b("VARDELN_TEST_B", nullptr);
    static char put_off[] = "PLATFORM_DEBUG=";
    static char put_on[] = "PLATFORM_DEBUG=-";
    enum Op { Set, Unset, Put };
    static const struct {
        Op op;
        const char* name;
        const char* value;  // for Put: which of the two entries
        bool present;
    } kSteps[] = {
        {Set, "VARDELN_TEST_A", "1", false},
        {Set, "PLATFORM_DEBUG", "-", true},          // appended after A
        {Set, "VARDELN_TEST_B", "1", true},          // another one appended
        {Unset, "VARDELN_TEST_A", nullptr, true},    // the entries behind A move down
        {Set, "PLATFORM_DEBUG", "", false},          // a new entry in its place
        {Set, "PLATFORM_DEBUG", "-", true},          // back to a value seen before
        {Unset, "PLATFORM_DEBUG", nullptr, false},
        {Set, "VARDELN_TEST_A", "2", false},         // now the last entry
        {Unset, "VARDELN_TEST_A", nullptr, false},   // the list ends one earlier...
        {Set, "PLATFORM_DEBUG", "-", true},          // ...where the variable comes
        {Put, "PLATFORM_DEBUG", "off", false},
        {Put, "PLATFORM_DEBUG", "on", true},
        {Unset, "VARDELN_TEST_B", nullptr, true},
        {Unset, "PLATFORM_DEBUG", nullptr, false},
    };
    EXPECT_FALSE(win::IsDebuggerPresent());
    int step = 0;
    for (const auto& k : kSteps) {
        SCOPED_TRACE(step++);
        if (k.op == Set) setenv(k.name, k.value, 1);
        if (k.op == Unset) unsetenv(k.name);
        if (k.op == Put) putenv(std::string(k.value) == "on" ? put_on : put_off);
        EXPECT_EQ(win::IsDebuggerPresent(), k.present);
        EXPECT_EQ(win::IsDebuggerPresent(), k.present);  // and again, without a change
    }
}

}  // namespace
