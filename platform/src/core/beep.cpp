// Beeps: counted for tests, sounded by the display.
#include <atomic>

#include "core/core_internal.h"
#include "display/display.h"
#include "win/testing.h"
#include "win/user.h"

namespace {

// MessageBeep calls so far.
std::atomic<int> beeps{0};

}  // namespace

namespace win {

// Counts a beep and lets the display sound it; every type sounds the same.
// A beep before the display exists (a program that fails before its first
// window) is only counted: it must not bring the display up.
void MessageBeep(UINT) {
    beeps.fetch_add(1);
    if (plat::display::Backend* b = plat::display::backend_if_made()) b->beep();
}

}  // namespace win

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// Number of MessageBeep calls so far.
int beep_count() { return beeps.load(); }

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
