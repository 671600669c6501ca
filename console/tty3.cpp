// konsel, unit 3: opening and identifying consoles, closing them, and the
// operations of the TTY family.
//
// Every operation that takes a console handle tests it first, so a handle
// of a closed console, 0, or a window of another class gets the failure
// result and no record is touched. In the TTY family the caller's own
// window (the first argument) is ignored, except by openTTY, where it
// becomes the console's parent.
#include <climits>
#include <cstring>

#include "tty_data.h"
#include "win/gdi.h"
#include "win/user.h"

namespace konsel {

// Whether a handle names a live window of the console class.
int is_tty(win::HWND, win::HWND tty) {
    if (!win::IsWindow(tty)) return 0;
    char name[100];
    if (win::GetClassName(tty, name, sizeof name) == 0) return 0;
    return std::strcmp(name, kClassName) == 0 ? 1 : 0;
}

// Finds a console's record through its window.
tty_data* record_of(win::HWND tty) {
    if (is_tty(0, tty) == 0) return nullptr;
    return reinterpret_cast<tty_data*>(win::GetWindowLong(tty, 0));
}

namespace {

// Reads a decimal number as a 16-bit value: leading white space, an
// optional sign, the digits that follow; 0 for text without digits. A
// number too large for 16 bits keeps its low 16 bits, as a 16-bit
// conversion gives them.
win::WORD decimal_word(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    unsigned long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = (value * 10 + static_cast<unsigned long>(*text - '0')) & 0xFFFF;
    if (negative) value = (0x10000 - value) & 0xFFFF;
    return static_cast<win::WORD>(value);
}

}  // namespace

}  // namespace konsel

// Opens a console whose entered lines are announced to `win`. A prompt of
// exactly one space keeps the default "> "; a longer prompt than 199
// characters is cut. The flags are not used.
win::HWND openTTY(win::HWND win, const char* title, const char* prompt, int) try {
    win::HWND tty = konsel::create_window(win, title, 0);
    if (tty == 0) return 0;
    konsel::tty_data* x = konsel::record_of(tty);
    if (x != nullptr && prompt != nullptr && std::strcmp(prompt, " ") != 0)
        konsel::copy_cut(x->prompt, prompt, konsel::kTextLimit);
    return tty;
} catch (...) {
    return 0;  // no memory for the window: no console
}

// Closes a console without telling its parent; -1 when tty is no console.
int closeTTY(win::HWND, win::HWND tty) {
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    x->tty_expired = 0;
    win::SendMessage(tty, win::WM_CLOSE, 0, 0);
    return 0;
}

// Tells a caller that passes its arguments as text whether argv[0] names a
// console and, when argv[1] is not 0, whether that is its parent: "1" or
// "0" into result. With fewer than two arguments the answer is "0".
// Returns 0.
int is_tty_of(win::HWND, char* result, const char*, int argc, char** argv) {
    if (result == nullptr) return 0;
    std::strcpy(result, "0");
    if (argc < 2 || argv == nullptr) return 0;
    win::HWND tty = konsel::decimal_word(argv[0]);
    win::HWND parent = konsel::decimal_word(argv[1]);
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return 0;
    if (parent == 0 || x->parent == parent) std::strcpy(result, "1");
    return 0;
}

// Appends a text to the console's output; the text is converted from OEM
// to ANSI and back in place, so it must be writable. -1 when tty is no
// console. No exception leaves an exported function of the library.
int TTYprint(win::HWND, win::HWND tty, char* text) try {
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    konsel::print_text(x, text, 0);
    return 0;
} catch (...) {
    return 0;  // the layer had no memory to show it: the text is lost, nothing else
}

// Does what TTYprint does.
int TTYpipe(win::HWND win, win::HWND tty, char* text) { return TTYprint(win, tty, text); }

// Copies the last entered line (at most 120 characters, without trailing
// blanks and control characters) into line, which holds 121 characters.
// When tty is no console, line holds the failure line and the result is -1.
int TTYgets(win::HWND, win::HWND tty, char* line) {
    if (line == nullptr) return -1;
    std::strcpy(line, konsel::kFailureLine);
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    konsel::copy_cut(line, x->input_line, konsel::kLineWidth);
    konsel::noctrl(line);
    return 0;
}

// Types a text into the input line and enters it when it holds a line feed:
// the line feed is overwritten with a terminator in the caller's buffer and
// what follows it is ignored. Text that would make the input line longer
// than 120 characters is cut off. -1 when tty is no console.
int TTYstr2input(win::HWND, win::HWND tty, char* text) {
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    bool enter = false;
    if (text != nullptr) {
        if (char* lf = std::strchr(text, '\n')) {
            *lf = '\0';
            enter = true;
        }
    }
    konsel::append_to_input(x, text);
    if (enter) win::PostMessage(tty, win::WM_KEYDOWN, win::VK_RETURN, 0);
    return 0;
}

// Replaces the prompt (cut to 199 characters) and repaints the window.
int TTYprompt(win::HWND, win::HWND tty, const char* prompt) {
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    konsel::copy_cut(x->prompt, prompt, konsel::kTextLimit);
    win::InvalidateRect(tty, nullptr, win::TRUE);
    return 0;
}

namespace {

// Measures the console font through the window's device context.
void measure(konsel::tty_data* x) {
    win::HDC dc = win::GetDC(x->ttywin);
    konsel::get_metrics(x, dc);
    win::ReleaseDC(x->ttywin, dc);
}

}  // namespace

// The number of whole lines of the console font that fit the client area's
// height, the input line included; -1 when tty is no console.
int TTYlines(win::HWND, win::HWND tty) {
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    measure(x);
    if (x->line_height <= 0) return 0;
    win::RECT r{};
    win::GetClientRect(tty, &r);
    return (r.bottom - r.top) / x->line_height;
}

// The number of characters of the console font that fit the client area's
// width after the left margin; -1 when tty is no console.
int TTYchars(win::HWND, win::HWND tty) {
    konsel::tty_data* x = konsel::record_of(tty);
    if (x == nullptr) return -1;
    measure(x);
    if (x->char_width <= 0) return 0;
    win::RECT r{};
    win::GetClientRect(tty, &r);
    return (r.right - x->lmarg - r.left) / x->char_width;
}
