// The options of the command line. They choose for this start only and
// never change the settings file.
#pragma once

#include <cstdio>
#include <string>

// What the command line asks for.
struct start_options {
    bool help = false;      // -h, --help: print the usage and end
    bool version = false;   // -V, --version: print the version and end
    bool headless = false;  // --headless: no terminal desktop
    bool check = false;     // --check: check the configuration and end
    char port[16] = "";     // -p, --port N: the port instead of [config] port; empty: none
    char data[200] = "";    // -d, --data DIR: the data folder instead of [config] data
                            // (a full path; a relative one was taken from the
                            // current directory); empty: none
    char config[200] = "";  // -c, --config FILE: the settings file instead of
                            // vardeln.ini beside the program (a full path)
    char hostname[200] = "";  // -H, --hostname NAME: the public name instead of
                              // [config] hostname; empty: none
};

// The settings file the command line names (empty: vardeln.ini beside the
// program), for the environment check. The port, the data folder and the
// public name of the command line are given to the configuration table (config_override).
extern char option_config[200];

// Exit code of a command line that cannot be understood.
constexpr int kUsageExit = 2;

// Reads the command line into options: 0, or kUsageExit with the reason in
// error (one line, no line end) when the line cannot be understood.
int parse_options(const char* command_line, start_options* options, char* error,
                  std::size_t error_size);

// Writes the usage text.
void print_usage(std::FILE* out);

// When the command line is "ctl [-c FILE] COMMAND...": the command, its
// words joined by single blanks, for the control socket's client (and the
// settings file in option_config); true then.
bool control_command(const char* command_line, std::string* command);
