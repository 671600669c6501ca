// The command line: -p/--port, -d/--data, -c/--config, -H/--hostname,
// --check, --headless, -h/--help and -V/--version, in the forms that Linux programs take ("-p 8080",
// "-p8080", "--port 8080", "--port=8080"); "--" ends the options.
#include "app/options.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "win/dosio.h"

char option_config[200] = "";

namespace {

// Splits the command line into its words: blanks separate, double quotes
// group (and "" is an empty word), as the process entry joined them.
std::vector<std::string> split_words(const char* line) {
    std::vector<std::string> words;
    // A null line counts as an empty one: it gives no words, and parse_options then returns 0 with
    // the defaults.
    const char* p = line != nullptr ? line : "";
    while (true) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        std::string word;
        bool quoted = false;
        for (; *p != '\0' && (quoted || (*p != ' ' && *p != '\t')); ++p) {
            // A quote may open or close inside a word and is dropped, so --data="/a b" becomes
            // --data=/a b. An unclosed quote runs to the end of the line.
            if (*p == '"') quoted = !quoted;
            else word.push_back(*p);
        }
        words.push_back(word);
    }
    return words;
}

// Whether a text is a plain decimal port number from 1 to 65535.
bool valid_port(const std::string& text) {
    // Five digits at most keep the value at 99999 or below, so the sum cannot overflow. "00080"
    // passes as 80, "000080" is refused.
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

namespace {

// Formats the reason of a refused command line.
int refuse(char* error, std::size_t size, const char* format, const std::string& what) {
    // The format must hold exactly one %s, for what.
    std::snprintf(error, size, format, what.c_str());
    return kUsageExit;
}

// Takes a folder or file path: a relative one from the current directory.
bool take_path(const std::string& dir, char* out, std::size_t size) {
    std::string full = dir;
    bool relative = !is_absolute_path(dir.c_str());
    if (relative) {
        char cwd[sizeof start_options::data];
        if (win::dos_getcwd(cwd, sizeof cwd) == nullptr) return false;
        full = std::string(cwd) + "/" + dir;
    }
    if (full.size() >= size) return false;
    std::memcpy(out, full.c_str(), full.size() + 1);
    return true;
}

}  // namespace

bool control_command(const char* command_line, std::string* command) {
    std::vector<std::string> words = split_words(command_line);
    if (words.empty() || words[0] != "ctl") return false;
    command->clear();
    std::size_t first = 1;
    if (words.size() > 2 && (words[1] == "-c" || words[1] == "--config")) {
        if (!take_path(words[2], option_config, sizeof option_config)) return true;  // no command
        first = 3;
    }
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) command->push_back(' ');
        *command += words[i];
    }
    return true;
}

int parse_options(const char* command_line, start_options* options, char* error,
                  std::size_t error_size) {
    *options = start_options{};
    error[0] = '\0';
    std::vector<std::string> words = split_words(command_line);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            if (i + 1 < words.size())
                return refuse(error, error_size, "unexpected argument '%s'", words[i + 1]);
            break;
        }
        if (word.size() < 2 || word[0] != '-')
            return refuse(error, error_size, "unexpected argument '%s'", word);

        // The option's name and, for the two that take one, its value.
        std::string name = word;
        std::string value;
        bool has_value = false;
        if (word.compare(0, 2, "--") == 0) {
            auto eq = word.find('=');
            if (eq != std::string::npos) {
                name = word.substr(0, eq);
                value = word.substr(eq + 1);
                has_value = true;
            }
        } else if (word.size() > 2) {
            name = word.substr(0, 2);
            value = word.substr(2);
            has_value = true;
        }

        bool takes_value = name == "-p" || name == "--port" || name == "-d" || name == "--data" ||
                           name == "-c" || name == "--config" || name == "-H" || name == "--hostname";
        if (!takes_value) {
            if (has_value && name.compare(0, 2, "--") == 0)
                return refuse(error, error_size, "option '%s' takes no value", name);
            if (has_value) return refuse(error, error_size, "unknown option '%s'", word);
            if (name == "-h" || name == "--help") options->help = true;
            else if (name == "-V" || name == "--version") options->version = true;
            else if (name == "--headless") options->headless = true;
            else if (name == "--check") options->check = true;
            else return refuse(error, error_size, "unknown option '%s'", word);
            continue;
        }
        if (!has_value) {
            if (i + 1 >= words.size())
                return refuse(error, error_size, "option '%s' needs a value", name);
            value = words[++i];
        }
        if (name == "-p" || name == "--port") {
            if (!valid_port(value))
                return refuse(error, error_size, "invalid port '%s' (a number from 1 to 65535)",
                              value);
            std::snprintf(options->port, sizeof options->port, "%s", value.c_str());
        } else if (name == "-c" || name == "--config") {
            if (value.empty()) return refuse(error, error_size, "option '%s' needs a value", name);
            if (!take_path(value, options->config, sizeof options->config))
                return refuse(error, error_size, "configuration file path too long: '%s'", value);
        } else if (name == "-H" || name == "--hostname") {
            if (!valid_host_name(value))
                return refuse(error, error_size,
                              "invalid host name '%s' (letters, digits, '.', '-', '_', ':')", value);
            std::snprintf(options->hostname, sizeof options->hostname, "%s", value.c_str());
        } else {
            if (value.empty()) return refuse(error, error_size, "option '%s' needs a value", name);
            if (!take_path(value, options->data, sizeof options->data))
                return refuse(error, error_size, "data folder path too long: '%s'", value);
        }
    }
    return 0;
}

void print_usage(std::FILE* out) {
    std::fputs(
        "Usage: vardeln [OPTION]...\n"
        "       vardeln ctl [-c FILE] COMMAND...   (send a command to the running server)\n"
        "A Gopher server. It reads vardeln.ini beside the program (or the file\n"
        "of -c); the options choose for this start only and never change it.\n"
        "\n"
        "  -c, --config FILE read the settings from FILE instead of vardeln.ini\n"
        "                    beside the program (a relative one is taken from\n"
        "                    the current directory)\n"
        "  -p, --port N      listen on port N (1 to 65535) instead of [config] port\n"
        "  -d, --data DIR    serve the data folder DIR (a relative one is taken\n"
        "                    from the current directory) instead of [config] data\n"
        "  -H, --hostname NAME  the public name that menus, the search and $H use\n"
        "                    instead of [config] hostname (else the machine's name)\n"
        "      --check       check the settings, the data folder, the answer files\n"
        "                    and the TLS pair as a start would, print each problem\n"
        "                    on standard error and exit (0: none), listening on\n"
        "                    nothing\n"
        "      --headless    no terminal desktop: the monitor's lines go to standard\n"
        "                    output, commands come from standard input (the same as\n"
        "                    PLATFORM_DISPLAY=headless)\n"
        "  -h, --help        print this help and exit\n"
        "  -V, --version     print the version and exit\n"
        "\n"
        "Every key of the settings, its default and when a change applies (at\n"
        "start, at SIGHUP, at every request) stand in one table, the server's\n"
        "server/base/config.cpp, which the README's key table and vardeln(8) show.\n"
        "\n"
        "Exit status: 0 after a normal shutdown, 1 when the server cannot start\n"
        "(or --check found a problem), 2 for a command line it does not understand.\n"
        "\n"
        "vardeln ctl sends one command line to the server's control socket ([config]\n"
        "control) and prints the reply: status, reload, and the monitor's commands\n"
        "(who, lock, unlock, debug N). Exit status 0 when the server answered, 1 when\n"
        "no server answers or it refused.\n",
        out);
}
