// What every folder of the server shares: the program's instance and
// windows, its directories and settings file, the limits of [config], the
// operator's lock, and the public name and port the menus name.
#pragma once

#include <cstdint>

#include "win/types.h"

// The program's instance, main window and monitor console (0 while closed).
extern win::HINSTANCE app_instance;
extern win::HWND main_window;
extern win::HWND monitor_window;

// Directories and the configuration file (200-byte texts).
extern char home_dir[200];
extern char ini_path[200];
extern char data_dir[200];

// Limits from [config], read by the environment check (read_limits,
// base/config.h): a program's time in
// milliseconds (program_timeout; 0: none), how many programs may run at
// once (programs; 0: no limit), the time from the accept within which a
// request line must be complete, in milliseconds (request_timeout, default
// 120 s; 0: none), and how many connections one address may hold open
// (per_ip; 0: no limit).
extern std::uint32_t program_timeout_ms;
extern int max_programs;
extern std::uint32_t request_timeout_ms;
extern int max_per_ip;

// 1 while the operator has locked the server.
extern std::uint16_t system_locked;

// The port the server listens on and its public name, as the menus it
// fills in and the programs it starts are told them.
extern std::uint16_t server_port;
extern char host_name[200];
