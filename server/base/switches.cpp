// The configuration keys that switch on behaviour beyond the plain Gopher
// rules (read_switches, base/config.h, reads them).
#include "base/switches.h"

std::uint16_t lf_ends_line = 0;
std::uint16_t gopher_plus = 0;
std::uint16_t unix_selectors = 0;
std::uint16_t gophermap_on = 0;
std::uint16_t listing_on = 0;
std::uint16_t scripts_on = 0;
std::uint16_t caps_on = 0;
