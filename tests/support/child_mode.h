// Child modes: a test that needs a second process starts this same test
// program as "<program> --child=<mode> [arguments]"; the program then runs
// the mode's routine instead of its tests, outside GoogleTest, and exits with
// what the routine returns. A mode is registered by a test file at start-up:
//
//     const bool kRegistered = test_support::child_mode("class-lock-try", try_register);
#pragma once

namespace test_support {

// The routine of a child mode: its arguments are those after --child=<mode>.
using ChildMain = int (*)(int argc, char** argv);

// Registers a mode under a name; gives true (for a static initialiser).
bool child_mode(const char* name, ChildMain routine);

// Registers a routine that runs before each test of the program (for a
// static initialiser, like child_mode); gives true.
bool before_each_test(void (*routine)());

// The option that starts a mode: "--child=<name>".
inline constexpr const char* kChildOption = "--child=";

}  // namespace test_support
