// The server application: start-up, the main window and its loop, the
// environment, and the operator's commands.
#pragma once

#include <cstdint>
#include <string>

#include "win/types.h"

// The console's notification messages, registered by name, and the main
// window's timer.
extern win::UINT timer_id;
extern win::UINT msg_tty_destroyed;
extern win::UINT msg_tty_clicked;
extern win::UINT msg_tty_input;
extern win::UINT msg_tty_key;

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

// --check: reads the settings, the data folder, the answer files and the
// TLS pair as a start would and prints every problem on standard error;
// listens on nothing. Returns the exit code: 0 when nothing is wrong, else 1.
int check_configuration();

// Reads [config] again (SIGHUP, the control socket's reload): the keys
// (reload_keys, base/config.h), then the TLS pair is loaded anew. Every
// record goes to the system log and the monitor; the same lines, joined by
// line feeds, are returned, with a last line on the TLS pair when one is
// set or was loaded. Sets *problems (when not null) to the number of
// refused values, restart records and a pair that did not load.
std::string reload_configuration(int* problems = nullptr);

int operator_command(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam);
// Runs one operator command line (a 200-byte buffer; the monitor's input
// line and the control socket both come here).
int operator_line(char* line);
int list_clients();
