// The entry of every unit test program: runs a child mode when asked
// (child_mode.h), else the program's tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child_mode.h"

namespace test_support {
namespace {

// Keeps the child modes and per-test routines that other files register, and picks which to run.
// Registration happens in static initialisers, whose order across files is not fixed, so both
// containers are function-local statics, built on first use. main looks for a child mode before it
// starts GoogleTest; otherwise it adds the listener that calls the routines at each test start.
std::map<std::string, ChildMain>& modes() {
    static std::map<std::string, ChildMain> table;
    return table;
}

std::vector<void (*)()>& before_each() {
    static std::vector<void (*)()> routines;
    return routines;
}

// Runs the registered routines as each test starts.
class BeforeEachTest : public ::testing::EmptyTestEventListener {
    // GoogleTest calls this before it constructs the test's fixture, so the routines precede
    // fixture constructors too.
    void OnTestStart(const ::testing::TestInfo&) override {
        for (auto routine : before_each()) routine();
    }
};

}  // namespace

bool before_each_test(void (*routine)()) {
    before_each().push_back(routine);
    return true;
}

bool child_mode(const char* name, ChildMain routine) {
    // A later registration under the same name replaces the earlier one.
    modes()[name] = routine;
    return true;
}

}  // namespace test_support

int main(int argc, char** argv) {
    const std::size_t prefix = std::strlen(test_support::kChildOption);
    if (argc > 1 && std::strncmp(argv[1], test_support::kChildOption, prefix) == 0) {
        auto it = test_support::modes().find(argv[1] + prefix);
        if (it == test_support::modes().end()) {
            std::fprintf(stderr, "%s: no child mode %s\n", argv[0], argv[1] + prefix);
            return 127;
        }
        // For "prog --child=m a b" the routine gets argc 2 and the arguments a and b, without a
        // program name in front.
        return it->second(argc - 2, argv + 2);
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new test_support::BeforeEachTest);
    return RUN_ALL_TESTS();
}
