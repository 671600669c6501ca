// Start-up, the main window and the program's one message loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/app.h"
#include "base/base.h"
#include "base/config.h"
#include "app/control.h"
#include "base/counters.h"
#include "base/monitor.h"
#include "base/notice.h"
#include "app/options.h"
#include "base/switches.h"
#include "base/version.h"
#include "gopher/waits.h"
#include "konsel.h"
#include "net/client.h"
#include "net/net.h"
#include "net/secure.h"
#include "syslog.h"
#include "win/user.h"
#include "win/winmain.h"
#include "win/winsock.h"

using namespace win;

UINT timer_id = 0;
WSADATA wsa_data;

namespace {

// System-menu command that opens or raises the monitor.
constexpr WPARAM kMonitorCommand = 6001;

// Set once the main window has been destroyed, so that the message loop
// ends even when a handler further down took the quit message.
bool main_window_destroyed = false;

// Exit code of a start that failed.
constexpr int kFailedStart = 1;

// Set when create_main_window could not register the main window's class:
// a copy of the same program file runs already and holds it.
bool class_refused = false;

// Beeps twice and gives the exit code of a failed start.
int start_failed() {
    MessageBeep(0xFFFF);
    MessageBeep(0xFFFF);
    return kFailedStart;
}

// Tells the person who started the program, once it has ended (and the
// display has given the terminal back), why the server could not start.
void explain_init_failure() {
    const net_failure& failure = last_net_failure();
    int error = failure.code;
    unsigned port = server_port;
    if (error == WSAEADDRINUSE) {
        tell_at_exit("port %u is already in use by another program", port);
    } else if (error == WSAEACCES) {
        tell_at_exit("no right to bind port %u (ports below 1024 need root or the "
                     "CAP_NET_BIND_SERVICE capability)",
                     port);
    } else if (error == kTlsUnavailable) {
        tell_at_exit("can't start TLS: %s", failure.text);
    } else if (error == kBadListen) {
        tell_at_exit("the key listen of [config] names no address: \"%s\" (write addresses such as "
                     "::, 0.0.0.0 or 127.0.0.1, separated by commas)",
                     failure.text);
    } else if (error == kBadProxyFrom) {
        tell_at_exit("the key proxy_from of [config] names no address or range: \"%s\" (write "
                     "addresses or ranges such as 127.0.0.1 or 10.0.0.0/8, separated by commas)",
                     failure.text);
    } else if (error == kNoListenerRecord) {
        tell_at_exit("no memory left for the listening socket on port %u", port);
    } else if (error != 0) {
        tell_at_exit("can't initialize the server on port %u: net-error #%d", port, error);
    } else {
        tell_at_exit("can't create the network window");
    }
}

// Started in the background of an interactive shell (a terminal of ours
// whose foreground is another process group), the program would be stopped
// by job control as soon as it read the terminal or set it up. It runs
// headless then, takes no commands (standard input becomes /dev/null) and
// may write its monitor lines to the terminal even under "stty tostop".
void leave_the_terminal_in_the_background() {
    bool background = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (isatty(fd) != 1) continue;
        pid_t foreground = tcgetpgrp(fd);
        if (foreground > 0 && foreground != getpgrp()) background = true;
    }
    if (!background) return;
    setenv("PLATFORM_DISPLAY", "headless", 1);
    signal(SIGTTOU, SIG_IGN);
    if (isatty(0) == 1) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            close(null);
        }
    }
    std::fprintf(stderr,
                 "vardeln: started in the background: running headless; the monitor's lines "
                 "go to standard output and no commands are read\n");
}

// Reads the command line; gives -1 when the program is to start, else the
// exit code (the usage, the version and the check end it at once, before
// anything shows).
int take_command_line(const char* command_line) {
    std::string command;
    if (control_command(command_line, &command)) {
        if (command.empty()) {
            std::fprintf(stderr, "vardeln ctl: name a command (status, reload, who, lock, unlock, "
                                 "debug N)\n");
            return kUsageExit;
        }
        return run_ctl(command.c_str());
    }
    start_options options;
    char error[300];
    if (parse_options(command_line, &options, error, sizeof error) != 0) {
        std::fprintf(stderr, "vardeln: %s\n", error);
        print_usage(stderr);
        return kUsageExit;
    }
    if (options.help) {
        print_usage(stdout);
        return 0;
    }
    if (options.version) {
        std::printf("vardeln %s\n", kVersion);
        return 0;
    }
    std::memcpy(option_config, options.config, sizeof option_config);
    config_override("port", options.port);
    config_override("data", options.data);
    config_override("hostname", options.hostname);
    if (options.check) return check_configuration();
    // Read when the display is made, which is at the first window.
    if (options.headless) setenv("PLATFORM_DISPLAY", "headless", 1);
    return -1;
}

// Opens the monitor when it is closed, restores it when it is an icon, or
// brings it to the top.
void show_monitor() {
    if (monitor_window == 0) {
        monitor_window = openTTY(main_window, "vardeln Monitor", "# ", 0);
    } else if (IsIconic(monitor_window)) {
        ShowWindow(monitor_window, SW_RESTORE);
    } else {
        BringWindowToTop(monitor_window);
        SetFocus(monitor_window);
    }
}

}  // namespace

// Registers the main window's class and creates the main window as an icon
// with "&Monitor" in its system menu; 0 on failure.
HWND create_main_window() {
    WNDCLASS wc{};
    wc.style = 0;
    wc.lpfnWndProc = main_window_proc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = app_instance;
    wc.hIcon = LoadIcon(app_instance, "vardeln_icon");
    wc.hCursor = 0;
    wc.hbrBackground = 0;
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = "vardeln-class";
    class_refused = false;
    if (!RegisterClass(&wc)) {
        class_refused = true;
        return 0;
    }

    main_window = CreateWindow("vardeln-class", "gopher server", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, app_instance,
                               nullptr);
    if (main_window != 0) {
        HMENU menu = GetSystemMenu(main_window, FALSE);
        AppendMenu(menu, MF_STRING, kMonitorCommand, "&Monitor");
        DrawMenuBar(main_window);
        ShowWindow(main_window, SW_SHOWMINIMIZED);
    }
    return main_window;
}

// Tells whether a message is one of the console's notifications.
int is_console_message(UINT message) {
    return message == msg_tty_destroyed || message == msg_tty_clicked ||
                   message == msg_tty_input || message == msg_tty_key
               ? 1
               : 0;
}

// Takes at most one waiting message of the program off the queue and
// dispatches it. Returns 0 when that was the quit message (posted again for
// the main loop: the program is ending), else 1.
int pump_one_message() {
    MSG msg;
    if (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The quit message belongs to the main loop: a long scan that
            // pumps here must not swallow it, or the program would go on
            // running without its main window. Post it again with the same
            // exit code; it comes out only when no other message waits.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return 0;
        }
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    return 1;
}

namespace {

// The main window's messages: shutdown, the monitor item, the timer, and
// the console's notifications.
LRESULT main_window_step(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_DESTROY:
        KillTimer(window, timer_id);
        MessageBeep(0xFFFF);
        WSACleanup();
        main_window_destroyed = true;
        PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_QUERYOPEN:
        return 0;  // the icon is never opened
    case WM_SYSCOMMAND:
        if (wparam == kMonitorCommand) {
            show_monitor();
            return 0;
        }
        return DefWindowProc(window, message, wparam, lparam);
    case WM_TIMER:
        check_timeouts();
        return 0;
    case WM_PROGRAM_ENDED:
        program_ended(static_cast<HTASK>(wparam));
        return 0;
    default:
        break;
    }
    if (is_console_message(message)) {
        operator_command(window, message, wparam, lparam);
        return 0;
    }
    return DefWindowProc(window, message, wparam, lparam);
}

}  // namespace

// The main window's procedure. Nothing a handler throws leaves it: the
// message is dropped with one log record (made without memory).
LRESULT main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        return main_window_step(window, message, wparam, lparam);
    } catch (...) {
        SYSLOG("- vardeln.exe: message %u of the main window dropped: no memory left\r\n",
               static_cast<unsigned>(message));
        return 0;
    }
}

// The program: reads its options, starts the server step by step, runs the
// message loop until the main window is gone, and returns 0 after it; a
// start that fails returns 1, a command line not understood 2.
int WinMain(HINSTANCE instance, HINSTANCE, char* command_line, int) {
    app_instance = instance;
    main_window_destroyed = false;

    int early_exit = take_command_line(command_line);
    if (early_exit >= 0) return early_exit;
    leave_the_terminal_in_the_background();

    if (create_main_window() == 0) {
        check_system_log(SYSLOG("vardeln.exe: can't create window\r\n"));
        if (class_refused) tell_at_exit("another copy of this program is already running");
        else tell_at_exit("can't create the main window");
        return start_failed();
    }

    msg_tty_destroyed = RegisterWindowMessage(TTY_DESTROYED_MESSAGE);
    msg_tty_clicked = RegisterWindowMessage(TTY_CLICKED_MESSAGE);
    msg_tty_input = RegisterWindowMessage(TTY_INPUT_MESSAGE);
    msg_tty_key = RegisterWindowMessage(TTY_KEY_MESSAGE);

    // A monitor that cannot be opened is no error: the server runs without.
    monitor_window = openTTY(main_window, "vardeln Monitor", "# ", 0);
    SetFocus(monitor_window);

    monitor_print(nullptr, LEVEL_SYSTEM, (std::string("vardeln ") + kVersion).c_str());
    monitor_print(nullptr, LEVEL_SYSTEM, "");
    monitor_print(nullptr, LEVEL_SYSTEM, "checking environment ...");
    if (check_environment() != 0) {
        monitor_print(nullptr, LEVEL_PLAIN, "warning: incomplete or invalid environment\n");
    } else {
        monitor_print(nullptr, LEVEL_PLAIN, "environment ok\n");
    }
    // A port that reads as 0 would make the system choose one at random,
    // where no client looks.
    if (check_port() == 0) {
        char value[200];
        port_setting(value, sizeof value);
        char shown[sizeof ini_path];
        check_system_log(SYSLOG("vardeln.exe: no port to listen on\r\n"));
        tell_at_exit("no port to listen on: port value \"%s\" of %s gives port 0; set a "
                     "number from 1 to 65535 (or start with --port N)",
                     value, shown_path(shown, sizeof shown, ini_path));
        return start_failed();
    }

    read_switches();

    monitor_print(nullptr, LEVEL_SYSTEM, "initializing network ...");
    if (WSAStartup(0x0101, &wsa_data) != 0) {
        check_system_log(SYSLOG("vardeln.exe: can't initialize network\r\n"));
        tell_at_exit("can't initialize the network");
        return start_failed();
    }
    if (init_server(main_window) != 0) {
        check_system_log(SYSLOG("vardeln.exe: can't initialize server\r\n"));
        explain_init_failure();
        return start_failed();
    }
    // SIGHUP reads the configuration anew and loads the TLS pair anew (a
    // renewed certificate); SIGUSR1, SIGUSR2 and SIGALRM are logged and
    // otherwise ignored.
    SetSignalHandler([](const char* name) {
        char line[80];
        std::snprintf(line, sizeof line, "signal %s ignored", name);
        if (std::strcmp(name, "SIGHUP") == 0)
            std::snprintf(line, sizeof line, "signal %s: reading the configuration anew", name);
        monitor_print(nullptr, LEVEL_SYSTEM, line);
        check_system_log(SYSLOG("vardeln.exe: %s\r\n", line));
    });
    SetHangupHandler([] { reload_configuration(); });
    if (!host_key_written) {
        char shown[sizeof ini_path];
        report_finding("can't write host=%s into %s; the search compares with this name all "
                       "the same",
                       host_name, shown_path(shown, sizeof shown, state_file()));
    }
    char where[300];
    describe_listeners(where, sizeof where);
    monitor_print(nullptr, LEVEL_SYSTEM, where);
    check_system_log(SYSLOG("vardeln.exe: %s\r\n", where));
    start_counters();
    start_control(main_window);

    SendMessage(monitor_window, WM_TTY_SETPARENT, main_window, 0);

    monitor_print(nullptr, LEVEL_PLAIN, "done\n");
    monitor_print(nullptr, LEVEL_SYSTEM, "starting message loop ...");
    SetFocus(monitor_window);
    monitor_print(nullptr, LEVEL_SYSTEM, "");

    debug_mask = DEBUG_MASK_NORMAL;

    timer_id = SetTimer(main_window, 0, kSweepPeriod, nullptr);
    if (timer_id == 0) {
        check_system_log(SYSLOG("vardeln.exe: can't allocate timer\r\n"));
        tell_at_exit("can't allocate the timer");
        return start_failed();
    }

    check_system_log(SYSLOG("vardeln.exe started\r\n"));

    // GetMessage gives 0 for the quit message (and below 0 on an error,
    // which must end the loop too); the flag ends it when the quit message
    // was taken by a handler that pumped messages on its own. While
    // searches wait, the loop only looks for a message, serves it, and then
    // runs one slice of the search whose turn it is. Each pass (a message,
    // and the slice after it) is timed for the status.
    MSG msg;
    while (!main_window_destroyed) {
        if (searches_waiting()) {
            std::uint64_t begin = monotonic_ns();
            if (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) break;
                TranslateMessage(&msg);
                DispatchMessage(&msg);
                if (main_window_destroyed) break;
            }
            run_search_slice();
            note_loop_pass(monotonic_ns() - begin);
            continue;
        }
        if (GetMessage(&msg, 0, 0, 0) <= 0) break;
        std::uint64_t begin = monotonic_ns();
        TranslateMessage(&msg);
        DispatchMessage(&msg);
        note_loop_pass(monotonic_ns() - begin);
    }
    stop_control();

    // Searches stop and programs are asked to end; connections still open
    // at the end are not closed one by one, but the temporary files made as
    // their answers would stay on disk for ever.
    end_all_waits();
    remove_open_temp_files();

    WSACleanup();
    monitor_print(nullptr, LEVEL_SHUTDOWN, "shutdown complete, goodbye ...");
    return 0;
}
