// The options of the command line. They choose for this start only and
// never change vardeln.ini.
#pragma once

#include <cstdio>

// What the command line asks for.
struct start_options {
    bool help = false;      // -h, --help: print the usage and end
    bool version = false;   // -V, --version: print the version and end
    bool headless = false;  // --headless: no terminal desktop
    char port[16] = "";     // -p, --port N: the port instead of [config] port; empty: none
    char data[200] = "";    // -d, --data DIR: the data folder instead of [config] data
                            // (a full path; a relative one was taken from the
                            // current directory); empty: none
};

// The port and the data folder the options give for this run (empty texts
// when the command line names none), for the environment and the listener.
extern char option_port[16];
extern char option_data[200];

// Exit code of a command line that cannot be understood.
constexpr int kUsageExit = 2;

// Reads the command line into options: 0, or kUsageExit with the reason in
// error (one line, no line end) when the line cannot be understood.
int parse_options(const char* command_line, start_options* options, char* error,
                  std::size_t error_size);

// Writes the usage text.
void print_usage(std::FILE* out);
