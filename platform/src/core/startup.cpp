// Setting the layer up for a program and taking it down (the process entry
// calls these around WinMain).
#include <cstdlib>

#include "core/core_internal.h"
#include "display/display.h"
#include "files/tempfile.h"

namespace plat::core {

// Ignores SIGPIPE before anything else can fail, starts the clock, makes the program's directory for temporary files,
// installs the signal handlers (which makes the event wait) and has the
// display start at its first use (so that a program that only prints its
// usage, or chooses the headless display, shows nothing); an exit()
// anywhere still stops the display. False (errno set) when the signal
// handling cannot be set up.
bool start() {
    signals::ignore_broken_pipes();
    clock::now_ms();
    tempfile::start();
    if (!signals::install()) return false;
    display::start_on_first_use();
    std::atexit([] {
        held::write_all();
        display::stop_backend();
    });
    return true;
}

// Stops the display backend.
void stop() { display::stop_backend(); }

}  // namespace plat::core
