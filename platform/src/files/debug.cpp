// Debugger output: OutputDebugString writes to the file that PLATFORM_DEBUG
// names (appending), or to standard error for "-", or nowhere. Control
// characters other than tab and line feed are escaped, so that no byte of a
// text (which may come from a client) can act on a terminal. Each text goes
// out with one plain write whose errors are ignored: tracing must never stop
// the program.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/kernel.h"
#include "win/testing.h"

extern char** environ;

namespace plat::debug {
namespace {

struct State {
    std::string target;  // the PLATFORM_DEBUG value the descriptor is for
    int fd = -1;         // -1: no output
    bool capturing = false;
    std::string captured;
    // Where the value was read: the environment's list, the entry's index
    // and the entry itself; without the variable, the list's length and its
    // last entry. While these stay, the value stays (see unchanged).
    bool read = false;
    char** list = nullptr;
    std::size_t index = 0;
    const char* entry = nullptr;
    bool present = false;
};

// The one state of the process.
State& state() {
    static State s;
    return s;
}

// Escapes the bytes that could act on a terminal: codes below 32 except tab
// and line feed, DEL and the C1 codes 0x80 to 0x9F.
std::string escape(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        unsigned char c = *p;
        if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F) || c >= 0xA0) {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

constexpr char kName[] = "PLATFORM_DEBUG=";
constexpr std::size_t kNameLength = sizeof kName - 1;

// Tells whether the environment can hold another PLATFORM_DEBUG than when
// it was last read, without looking it up. The environment changes only by
// setenv, putenv and unsetenv (or a new list): setting a variable puts a
// new entry in its place or appends one at the end, removing one moves
// those behind it down, and a list that grows may move. So while the list,
// the entry found (or, without it, the list's end) are where they were,
// the value is the one read.
bool unchanged(const State& s) {
    char** list = environ;
    if (!s.read || list != s.list) return false;
    if (list == nullptr) return true;
    if (s.present) return list[s.index] == s.entry;
    return list[s.index] == nullptr && (s.index == 0 || list[s.index - 1] == s.entry);
}

// Reads PLATFORM_DEBUG ("" when unset) and notes where it was found.
const char* read_variable(State& s) {
    char** list = environ;
    s.read = true;
    s.list = list;
    s.present = false;
    s.index = 0;
    s.entry = nullptr;
    if (list == nullptr) return "";
    std::size_t i = 0;
    for (; list[i] != nullptr; ++i) {
        if (std::strncmp(list[i], kName, kNameLength) == 0) {
            s.present = true;
            s.index = i;
            s.entry = list[i];
            return list[i] + kNameLength;
        }
    }
    s.index = i;
    s.entry = i > 0 ? list[i - 1] : nullptr;
    return "";
}

// Opens (or reopens) the output that PLATFORM_DEBUG names now; keeps the
// descriptor while the variable stays the same.
int output_descriptor(State& s) {
    // Asked for every trace: the common case, an environment that has not
    // changed, costs a few comparisons, no lookup.
    if (unchanged(s)) return s.fd;
    const char* env = read_variable(s);
    if (std::strcmp(env, s.target.c_str()) == 0) return s.fd;
    if (s.fd > 2) close(s.fd);
    s.fd = -1;
    s.target = env;
    const std::string& target = s.target;
    if (target == "-") {
        s.fd = 2;
    } else if (!target.empty()) {
        // Non-blocking, so that a fifo without a reader is refused at once
        // instead of stopping the program in open.
        s.fd = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    }
    return s.fd;
}

}  // namespace
}  // namespace plat::debug

namespace win {

void OutputDebugString(const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    auto& s = plat::debug::state();
    if (s.capturing) s.captured += text;
    int fd = plat::debug::output_descriptor(s);
    if (fd < 0) return;
    std::string out = plat::debug::escape(text);
    (void)!write(fd, out.data(), out.size());
}

// Tells whether OutputDebugString text would reach anyone now.
bool IsDebuggerPresent() {
    auto& s = plat::debug::state();
    return s.capturing || plat::debug::output_descriptor(s) >= 0;
}

}  // namespace win

#if PLATFORM_TEST_HOOKS
namespace win::testing {

void capture_debug_output(bool on) {
    auto& s = plat::debug::state();
    s.capturing = on;
    if (!on) s.captured.clear();
}

std::string take_debug_output() {
    auto& s = plat::debug::state();
    std::string out;
    out.swap(s.captured);
    return out;
}

}  // namespace win::testing
#endif  // PLATFORM_TEST_HOOKS
