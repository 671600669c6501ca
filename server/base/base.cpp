// What every folder of the server shares.
#include "base/base.h"

using namespace win;

// Holds the storage for the program-wide variables, which start as zeros and empty texts except
// for the request timeout of 120 s.
HINSTANCE app_instance = 0;
HWND main_window = 0;
HWND monitor_window = 0;

char home_dir[200];
char ini_path[200];
char data_dir[200];

std::uint32_t program_timeout_ms = 0;
int max_programs = 0;
std::uint32_t request_timeout_ms = 120000;
int max_per_ip = 0;

std::uint16_t system_locked = 0;

std::uint16_t server_port = 0;
char host_name[200];
