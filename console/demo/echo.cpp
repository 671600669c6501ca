// konsel-echo: an echo console of the x family. Every line entered is
// printed back; the line "quit", or closing the console, ends the program.
// Headless, the lines come from standard input and the console's text goes
// to standard output.
#include <cstring>

#include "konsel.h"
#include "win/keyboard.h"
#include "win/winmain.h"

// Opens the console, echoes lines until "quit" or the console's end, and
// closes it.
int WinMain(win::HINSTANCE, win::HINSTANCE, char*, int) {
    win::HWND tty = xopen(0, "konsel echo");
    if (tty == 0) return 1;
    char line[200];
    while (xgets(line, sizeof line, tty) == 1) {
        if (std::strcmp(line, "quit") == 0) break;
        // An entered line is ANSI text (as the keyboard typed it), while
        // xprintf takes OEM text and converts it to ANSI: the line goes to
        // OEM first, so that typed characters from 128 up come back as they
        // were typed (those the OEM set lacks come back as look-alikes).
        win::AnsiToOem(line, line);
        xprintf(tty, "%s\n", line);
    }
    xclose(tty);
    return 0;
}
