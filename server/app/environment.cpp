// The environment check: the program's directory, the configuration file
// beside it, the data directory it names, and the operator's answer files.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/helpers.h"
#include "app/monitor.h"
#include "win/kernel.h"

using namespace win;

char home_dir[200];
char ini_path[200];
char data_dir[200];

namespace {

// The answer files that must lie in the program's directory.
const char required_files[3][16] = {"error.txt", "invalid.txt", "locked.txt"};

// Prints one line of the environment report (plain layout, level 0x200).
__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    char text[300];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    monitor_print(nullptr, LEVEL_PLAIN, text);
}

}  // namespace

// Finds home_dir, ini_path and the data directory, makes the data directory
// the working directory and tests the answer files: 0 when all is there,
// else 1.
int check_environment() {
    // A program path that does not fit is refused (0) by the module call:
    // then the directory is unknown, and no configuration or answer file is
    // looked for in some other directory instead.
    char program[200];
    int length = GetModuleFileName(app_instance, program, sizeof program);
    bool known = length > 0 && length < static_cast<int>(sizeof program);
    return check_environment_at(known ? program : nullptr);
}

// Runs the environment check for the program file at program_path (null
// when its path is unknown).
int check_environment_at(const char* program_path) {
    int result = 0;
    home_dir[0] = '\0';
    ini_path[0] = '\0';
    data_dir[0] = '\0';

    if (program_path != nullptr) {
        dir_of_path(home_dir, program_path);
        int n = std::snprintf(ini_path, sizeof ini_path, "%s\\vardeln.ini", home_dir);
        if (n < 0 || n >= static_cast<int>(sizeof ini_path)) {
            home_dir[0] = '\0';
            ini_path[0] = '\0';
        }
    }
    if (home_dir[0] == '\0') {
        report("error: %s", "the program's directory is unknown (its path is too long)");
        return 1;
    }

    change_dir(nullptr, home_dir);
    report("homedir= %s", home_dir);
    report("inifile= %s", ini_path);

    // The value is read into a larger buffer than a path may use, so that a
    // value too long for 200 bytes is seen as such and never cut into a
    // different path.
    char value[1024];
    int got = GetPrivateProfileString("config", "data", "..\\data", value, sizeof value, ini_path);
    bool fits = got < static_cast<int>(sizeof data_dir);
    if (!fits || is_directory(value) != 0) {
        report("error: data directory %s doesn't exist", value);
        return 1;
    }

    change_dir(nullptr, value);
    change_dir(data_dir, home_dir);
    if (data_dir[0] == '\0') {
        // The full path of the data directory does not fit its buffer.
        report("error: data directory %s doesn't exist", value);
        return 1;
    }
    report("database= %s", data_dir);

    for (const auto& name : required_files) {
        char path[sizeof home_dir + 20];
        join3(path, home_dir, "\\", name);
        if (is_plain_file(path) == 0) {
            report("%s is present", path);
        } else {
            report("missing %s", path);
            result = 1;
        }
    }

    change_dir(nullptr, data_dir);
    return result;
}
