// The headless display on descriptors of one's choice (the layer's own uses
// standard input and output); tests make one on pipes.
#pragma once

#include <memory>

#include "display/display.h"

namespace plat::display {

// Makes a headless backend that reads typed lines from in_fd and writes
// console text to out_fd once started. The descriptors stay the caller's.
std::unique_ptr<Backend> make_headless_on(int in_fd, int out_fd);

// Lines of console output that could not be written (standard output full
// or gone) and were dropped, over all headless backends of the process.
std::size_t dropped_output_lines();

}  // namespace plat::display
