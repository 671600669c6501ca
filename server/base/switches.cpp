// The configuration keys that switch on behaviour beyond the plain Gopher
// rules, read at start and again at SIGHUP.
#include "base/switches.h"

#include "base/config.h"

std::uint16_t lf_ends_line = 0;
std::uint16_t gopher_plus = 0;
std::uint16_t unix_selectors = 0;
std::uint16_t gophermap_on = 0;
std::uint16_t listing_on = 0;
std::uint16_t scripts_on = 0;
std::uint16_t caps_on = 0;

int read_switches() {
    lf_ends_line = config_flag("lf_ends_line") ? 1 : 0;
    gopher_plus = config_flag("gopher_plus") ? 1 : 0;
    unix_selectors = config_flag("unix_selectors") ? 1 : 0;
    gophermap_on = config_flag("gophermap") ? 1 : 0;
    listing_on = config_flag("listing") ? 1 : 0;
    scripts_on = config_flag("scripts") ? 1 : 0;
    caps_on = config_flag("caps") ? 1 : 0;
    return 0;
}
