// Operator commands typed into the monitor: who, lock, unlock, debug, help,
// and ". " to start a program.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "base/base.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "konsel.h"
#include "net/client.h"
#include "net/reports.h"
#include "net/secure.h"
#include "win/kernel.h"
#include "win/keyboard.h"
#include "win/user.h"

using namespace win;

UINT msg_tty_destroyed = 0;
UINT msg_tty_clicked = 0;
UINT msg_tty_input = 0;
UINT msg_tty_key = 0;

namespace {

// What a failed start's result number means.
const char* start_failure_text(UINT result) {
    switch (result) {
    case 0:
    case 8:
        return "out of memory";
    case 2:
        return "file not found";
    case 3:
        return "path not found";
    case 5:
        return "access denied";
    case 11:
        return "not a program that can be started";
    default:
        return "the program can't be started";
    }
}

// Runs one entered command line (already trimmed, not empty).
void run_command(char* line) {
    if (std::strcmp(line, "who") == 0) {
        list_clients();
    } else if (std::strcmp(line, "lock") == 0) {
        system_locked = 1;
        monitor_write("* system is locked\n\n");
    } else if (std::strcmp(line, "unlock") == 0) {
        system_locked = 0;
        monitor_write("* system is unlocked\n\n");
    } else if (std::strncmp(line, "debug", 5) == 0) {
        debug_mask = scan_decimal(line + 5) != 0 ? DEBUG_MASK_EVENTS : DEBUG_MASK_NORMAL;
        char reply[32];
        std::snprintf(reply, sizeof reply, "debug= %04X\n\n", debug_mask);
        monitor_write(reply);
    } else if (std::strcmp(line, "help") == 0) {
        WinHelp(main_window, "vardeln.hlp", HELP_INDEX, 0);
    } else if (std::strncmp(line, ". ", 2) == 0) {
        // The operator's own command line: a program that cannot be
        // started is answered with the reason.
        UINT result = WinExec(line + 2, SW_SHOWNORMAL);
        if (result < 32) {
            char reply[300];
            std::snprintf(reply, sizeof reply, "* can't start %s: %s\n\n", line + 2,
                          start_failure_text(result));
            AnsiToOem(reply, reply);
            monitor_write(reply);
        }
    } else {
        // The typed line is ANSI text while the monitor takes OEM text:
        // convert it, so that the echo shows characters from 128 up as typed.
        char reply[300];
        std::snprintf(reply, sizeof reply, "* %s\n", line);
        AnsiToOem(reply, reply);
        monitor_write(reply);
    }
}

}  // namespace

// Runs one command line as the monitor's input line gives it: trailing
// blanks and control characters are cut, an empty line does nothing.
int operator_line(char* line) {
    trim_right(line);
    if (line[0] != '\0') run_command(line);
    return 0;
}

// Handles the monitor's notifications: a closed monitor is forgotten, an
// entered line is run as a command.
int operator_command(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == msg_tty_destroyed) {
        monitor_window = 0;
    } else if (message == msg_tty_input) {
        char line[200];
        TTYgets(window, monitor_window, line);
        line[sizeof line - 1] = '\0';
        operator_line(line);
    }
    return 0;
}

// Addresses do not fit eight hexadecimal digits here, so the open response
// stream is shown by its host file descriptor number; a stream without one
// (kept bytes in memory, a converting text stream) by the low 32 bits of its
// address; 00000000 when no file is open.
static unsigned long stream_label(std::FILE* file) {
    if (file == nullptr) return 0;
    int fd = fileno(file);
    if (fd >= 0) return static_cast<unsigned long>(fd);
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(file) & 0xFFFFFFFFu);
}

// Prints the who listing: two lines for every connection, then an empty
// line. The listening socket's record is never listed.
int list_clients() {
    for (client* c = client_list != nullptr ? client_list->next : nullptr; c != nullptr;
         c = c->next) {
        if (client_state(*c) == client_phase::listening) continue;  // further listening sockets
        char line[sizeof c->peer_name + sizeof c->text->answer_path + 60];
        char marker[40];
        tls_marker(c, marker, sizeof marker);
        if (marker[0] != '\0') {
            std::snprintf(line, sizeof line, "%s (%s): %s\n", c->peer_name, marker, answer_path_of(c));
        } else {
            std::snprintf(line, sizeof line, "%s: %s\n", c->peer_name, answer_path_of(c));
        }
        monitor_write(line);

        unsigned long stream = stream_label(c->file);
        std::snprintf(line, sizeof line, "   %d, %d, %d, %08lX\n", c->conn_state, c->busy,
                      c->close_wanted, stream);
        monitor_write(line);
    }
    monitor_write("\n");
    return 0;
}
