// The configuration keys that switch on behaviour beyond the plain Gopher
// rules, read at start and again at SIGHUP (read_switches, base/config.h).
#pragma once

#include <cstdint>

// 1 when a lone LF ends the request line too (key "lf_ends_line" of
// [config]); CR LF and LF CR end it whatever it says, and a CR LF anywhere
// in what has arrived still wins. 0 by default.
extern std::uint16_t lf_ends_line;

// 1 when "\t$" gets the Gopher+ answer (key "gopher_plus" of [config]);
// 0: it is answered like any request, with the root menu as it stands.
extern std::uint16_t gopher_plus;

// The switches of the sites in the form other Gopher servers read
// (gopher/site.h): unix_selectors, gophermap, listing, scripts, caps.
extern std::uint16_t unix_selectors;
extern std::uint16_t gophermap_on;
extern std::uint16_t listing_on;
extern std::uint16_t scripts_on;
extern std::uint16_t caps_on;
