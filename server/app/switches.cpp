// The configuration keys that switch on behaviour beyond the plain Gopher
// rules, read once at start.
#include "app/app.h"
#include "app/helpers.h"
#include "gopher/gopher_plus.h"
#include "net/net.h"
#include "win/kernel.h"

using namespace win;

namespace {

// Reads a switch of [config]: a non-zero number turns it on; absent is off.
std::uint16_t read_switch(const char* key) {
    char value[40];
    GetPrivateProfileString("config", key, "0", value, sizeof value, ini_path);
    return scan_decimal(value) != 0 ? 1 : 0;
}

}  // namespace

int read_switches() {
    lf_ends_line = read_switch("lf_ends_line");
    gopher_plus = read_switch("gopher_plus");
    return 0;
}
