// The process entry of a program of the layer: sets the layer up, makes the
// program's instance handle, runs WinMain with the command line (the
// arguments after the program name, joined by blanks; an argument holding
// a blank is quoted) and returns WinMain's result as the exit code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core_internal.h"
#include "win/kernel.h"
#include "win/user.h"
#include "win/winmain.h"

namespace {

// Joins the program's arguments into the old system's command line.
std::string command_line(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!line.empty()) line.push_back(' ');
        if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) line += '"' + arg + '"';
        else line += arg;
    }
    return line;
}

}  // namespace

// Runs the program.
int main(int argc, char** argv) {
    if (!plat::core::start()) {
        int error = errno;
        const char* name = argc > 0 && argv[0] != nullptr ? std::strrchr(argv[0], '/') : nullptr;
        name = name != nullptr ? name + 1 : (argc > 0 && argv[0] != nullptr ? argv[0] : "program");
        std::fprintf(stderr, "%s: can't set up the signal handling: %s\n", name,
                     std::strerror(error));
        return 1;
    }
    win::HINSTANCE instance = win::GetProgramInstance();
    std::string line = command_line(argc, argv);
    int result = WinMain(instance, 0, line.data(), win::SW_SHOWNORMAL);
    plat::core::stop();
    return result;
}
