// The server application: start-up, the main window and its loop, the
// environment, and the operator's commands.
#pragma once

#include <cstdint>

#include "win/types.h"

// The program's instance, main window and monitor console (0 while closed).
extern win::HINSTANCE app_instance;
extern win::HWND main_window;
extern win::HWND monitor_window;
extern win::UINT timer_id;

// The console's notification messages, registered by name.
extern win::UINT msg_tty_destroyed;
extern win::UINT msg_tty_clicked;
extern win::UINT msg_tty_input;
extern win::UINT msg_tty_key;

// Directories and the configuration file (200-byte texts).
extern char home_dir[200];
extern char ini_path[200];
extern char data_dir[200];

// Limits from [config], read by the environment check: a program's time in
// milliseconds (program_timeout; 0: none), how many programs may run at
// once (programs; 0: no limit), the time from the accept within which a
// request line must be complete, in milliseconds (request_timeout, default
// 120 s; 0: none), and how many connections one address may hold open
// (per_ip; 0: no limit).
extern std::uint32_t program_timeout_ms;
extern int max_programs;
extern std::uint32_t request_timeout_ms;
extern int max_per_ip;

// Reads those limits from the configuration file.
void read_limits();

// 1 while the operator has locked the server.
extern std::uint16_t system_locked;

win::HWND create_main_window();
win::LRESULT main_window_proc(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam);
int is_console_message(win::UINT message);
int pump_one_message();

// Names home_dir (the program file's directory) and ini_path (the file of
// -c, else vardeln.ini there) for the program file at program_path; false,
// with both empty, when a path does not fit.
bool find_settings_file(const char* program_path);

int check_environment();
// The environment check for a given program file path (null: the path is
// unknown, as when it is too long for its buffer); check_environment runs
// it with the program's own path, tests with a tree of their own.
int check_environment_at(const char* program_path);

// The port to listen on as text: the command line's, else [config] port.
void port_setting(char* value, int size);
// Reports a port setting that is not a plain number from 1 to 65535;
// returns the port it gives (0: the server must not start).
std::uint16_t check_port();
// Reads the [config] switches of reception and request handling
// ("lf_ends_line", "gopher_plus") from ini_path; returns 0.
int read_switches();

// --check: reads the settings, the data folder, the answer files and the
// TLS pair as a start would and prints every problem on standard error;
// listens on nothing. Returns the exit code: 0 when nothing is wrong, else 1.
int check_configuration();

int operator_command(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam);
// Runs one operator command line (a 200-byte buffer; the monitor's input
// line and the control socket both come here).
int operator_line(char* line);
int list_clients();
