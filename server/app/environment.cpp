// The environment check: the program's directory, the configuration file
// beside it, the data directory it names, and the operator's answer files.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "base/base.h"
#include "base/config.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/notice.h"
#include "app/options.h"
#include "net/net.h"
#include "win/dosio.h"
#include "win/kernel.h"

using namespace win;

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

// Reports a data folder that cannot be served, by its full path.
void report_data_folder(const char* value, const char* why) {
    char full[sizeof home_dir + 1024];
    bool relative = !is_absolute_path(value);
    std::snprintf(full, sizeof full, "%s%s%s", relative ? home_dir : "", relative ? "/" : "", value);
    char shown[sizeof full];
    report_finding("data folder %s %s; every request is answered with invalid.txt",
                   shown_path(shown, sizeof shown, full), why);
}

// Names the state file that key "state" gives (a relative path is taken
// from the program's directory); without the key the server writes into
// the settings file.
void find_state_file() {
    char value[sizeof state_path];
    if (config_text("state", value, sizeof value) == 0) return;
    bool relative = !is_absolute_path(value);
    int n = std::snprintf(state_path, sizeof state_path, "%s%s%s", relative ? home_dir : "",
                          relative ? "\\" : "", value);
    if (n < 0 || n >= static_cast<int>(sizeof state_path)) {
        state_path[0] = '\0';
        report_finding("state=%s: the path is too long; the server writes into the settings file",
                       value);
    } else {
        report("statefile= %s", state_path);
    }
}

}  // namespace

// Reads the port to listen on as text: the command line's, else key "port"
// of [config] (default "70").
void port_setting(char* value, int size) { config_text("port", value, size); }

// The port to listen on; a value that is not a plain decimal number from 1
// to 65535 is reported with the port it gives. 0: the server must not
// start, it would listen on a port chosen at random.
std::uint16_t check_port() { return config_port("port"); }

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

bool find_settings_file(const char* program_path) {
    dir_of_path(home_dir, program_path);
    int n = option_config[0] != '\0' ? std::snprintf(ini_path, sizeof ini_path, "%s", option_config)
                                     : std::snprintf(ini_path, sizeof ini_path, "%s\\vardeln.ini", home_dir);
    if (n >= 0 && n < static_cast<int>(sizeof ini_path)) return true;
    home_dir[0] = '\0';
    ini_path[0] = '\0';
    return false;
}

// Runs the environment check for the program file at program_path (null
// when its path is unknown).
int check_environment_at(const char* program_path) {
    int result = 0;
    home_dir[0] = '\0';
    ini_path[0] = '\0';
    data_dir[0] = '\0';

    state_path[0] = '\0';

    if (program_path != nullptr) find_settings_file(program_path);
    if (home_dir[0] == '\0') {
        report("error: %s", "the program's directory is unknown (its path is too long)");
        report_finding("%s", "the program's directory is unknown (its path is too long)");
        return 1;
    }

    change_dir(nullptr, home_dir);
    report("homedir= %s", home_dir);
    report("inifile= %s", ini_path);
    if (option_config[0] != '\0' && is_plain_file(ini_path) != 0) {
        char shown[sizeof ini_path];
        report_finding("the settings file %s that -c names can't be read; the defaults are used",
                       shown_path(shown, sizeof shown, ini_path));
        result = 1;
    }
    find_state_file();

    // The value is read into a larger buffer than a path may use, so that a
    // value too long for 200 bytes is seen as such and never cut into a
    // different path.
    char value[1024];
    int got = config_text("data", value, sizeof value);
    bool fits = got < static_cast<int>(sizeof data_dir);
    if (!fits || is_directory(value) != 0) {
        report("error: data directory %s doesn't exist", value);
        report_data_folder(value, "doesn't exist");
        return 1;
    }

    // A folder that cannot be entered is as good as missing: the server
    // must not go on serving the program's own directory instead.
    if (change_dir(nullptr, value) != 0) {
        report("error: data directory %s doesn't exist", value);
        report_data_folder(value, "can't be entered");
        return 1;
    }
    change_dir(data_dir, home_dir);
    if (data_dir[0] == '\0') {
        // The full path of the data directory does not fit its buffer.
        report("error: data directory %s doesn't exist", value);
        report_data_folder(value, "has a path too long to serve");
        return 1;
    }
    report("database= %s", data_dir);

    for (const auto& name : required_files) {
        char path[sizeof home_dir + 20];
        join3(path, sizeof path, home_dir, "\\", name);
        if (is_plain_file(path) == 0) {
            report("%s is present", path);
        } else {
            report("missing %s", path);
            char shown[sizeof path];
            report_finding("missing answer file %s", shown_path(shown, sizeof shown, path));
            result = 1;
        }
    }

    change_dir(nullptr, data_dir);

    read_limits();

    // Paths that clients choose stay inside the data directory; symbolic
    // links may lead out of it only when the configuration says so. A link
    // inside may name it by the path configured as well (relative to the
    // program's directory), which may run through a link of its own.
    char configured[sizeof home_dir + sizeof value + 2];
    bool relative = !is_absolute_path(value);
    join3(configured, sizeof configured, relative ? home_dir : value, relative ? "\\" : nullptr,
          relative ? value : nullptr);
    if (dos_confine(data_dir, config_flag("follow_links") ? 1 : 0, configured) != 0) {
        report("error: data directory %s cannot be opened", data_dir);
        return 1;
    }
    return result;
}
