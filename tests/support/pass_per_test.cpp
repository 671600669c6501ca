// Each test begins an event-loop pass of its own, as if it ran in a program
// of its own: what the file services learned of an earlier test's files in
// its pass is not taken for this test's.
#include "child_mode.h"
#include "win/testing.h"

namespace {

const bool kRegistered = test_support::before_each_test(win::testing::end_pass);

}  // namespace
