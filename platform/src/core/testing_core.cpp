// Test hooks of the core: the clock, client sizes, and counts of what is left.
#include "core/core_internal.h"
#include "core/loop.h"
#include "core/windows_internal.h"
#include "win/testing.h"

#if PLATFORM_TEST_HOOKS
namespace win::testing {

// Moves the layer's clock forward; timers fall due accordingly.
void advance_clock(DWORD ms) { plat::clock::advance(ms); }

// Ends the loop's pass as a wait would.
void end_pass() { plat::loop::end_pass(); }

// Holds the layer's clock, or lets it run again.
void hold_clock(bool on) { plat::clock::hold(on); }

// Adds an offset to what GetTickCount returns.
void set_tick_shift(DWORD offset) { plat::clock::set_tick_shift(offset); }

// Resizes a window's client area as the display would.
void set_client_size(HWND hwnd, int width, int height) {
    plat::windows::set_client_size(hwnd, width, height);
}

// Number of live windows.
int window_count() { return plat::windows::count(); }

// Number of timers set.
int timer_count() { return plat::timers::count(); }

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
