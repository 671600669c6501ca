// The terminal display: a full-screen character desktop. It is not built
// yet, so no terminal backend can be made and the layer falls back to the
// headless display (windows paint into cell surfaces, console text goes to
// standard output, standard input is typed into the focus window).
#include <memory>

#include "display.h"

namespace plat::display {

// Makes the terminal backend; null until the desktop exists.
std::unique_ptr<Backend> make_terminal() { return nullptr; }

}  // namespace plat::display
