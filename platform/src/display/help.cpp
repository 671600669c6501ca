// WinHelp: the help file is shown by the display's viewer. The file is
// taken as given (under the layer's path rules) when it exists, else from
// the program file's directory.
#include <sys/stat.h>

#include <string>

#include "display/display.h"
#include "win/dosio.h"
#include "win/kernel.h"
#include "win/user.h"

namespace {

// The host path of a DOS-style path, empty when it does not fit.
std::string host(const std::string& path) {
    char buffer[4096];
    if (win::host_path(path.c_str(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

// Whether a host path names an existing file.
bool exists(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Whether a DOS-style path is absolute (a separator first, or a drive).
bool absolute(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && path[1] == ':';
}

// The directory of the program file, with a trailing '/', empty when unknown.
std::string program_dir() {
    char buffer[4096];
    int n = win::GetModuleFileName(win::GetProgramInstance(), buffer, sizeof buffer);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Resolves the help file: as given, else in the program's directory (a
// relative path below it, an absolute one by its name).
std::string resolve(const std::string& file) {
    std::string given = host(file);
    if (exists(given)) return given;
    std::string dir = program_dir();
    if (dir.empty()) return given;
    std::string rest = file;
    if (absolute(file)) {
        auto slash = file.find_last_of("/\\");
        rest = slash == std::string::npos ? file.substr(2) : file.substr(slash + 1);
    }
    std::string beside = host(dir + rest);
    return exists(beside) ? beside : given;
}

}  // namespace

namespace win {

// Opens a help file in the display's viewer; HELP_QUIT closes nothing here.
BOOL WinHelp(HWND, const char* help_file, UINT command, DWORD) {
    if (command == HELP_QUIT) return TRUE;
    if (help_file == nullptr || *help_file == '\0') return FALSE;
    plat::display::backend().show_help(resolve(help_file));
    return TRUE;
}

}  // namespace win
