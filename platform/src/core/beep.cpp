// Beeps: counted for tests, sounded by the display.
#include <atomic>

#include "display/display.h"
#include "win/testing.h"
#include "win/user.h"

namespace {

// MessageBeep calls so far.
std::atomic<int> beeps{0};

}  // namespace

namespace win {

// Counts a beep and lets the display sound it; every type sounds the same.
void MessageBeep(UINT) {
    beeps.fetch_add(1);
    plat::display::backend().beep();
}

}  // namespace win

namespace win::testing {

// Number of MessageBeep calls so far.
int beep_count() { return beeps.load(); }

}  // namespace win::testing
