// konsel's own view: the per-console record `tty_data`, the library-wide
// state, and the routines the four units share.
//
// The record keeps the fixed-size fields of the old library in their
// order. One field is one character longer than the old record had it:
// `input_line` holds 121 characters, so that a line of the full 120
// characters fits whole together with its terminator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "konsel.h"
#include "win/types.h"

namespace konsel {

constexpr int kOutputLines = 50;        // output lines kept (0 to 49)
constexpr int kOutputLineSlots = 52;    // the record's line slots (two unused)
constexpr int kLineWidth = 120;         // characters on an output or input line
constexpr int kLineSlot = 122;          // a line slot: 120, newline, terminator
constexpr int kHistoryEntries = 20;
constexpr int kTextField = 200;         // title, prompt, echo file name
constexpr int kTextLimit = kTextField - 1;
constexpr int kXprintfBuffer = 2048;
constexpr int kLeftMargin = 3;

// Failure line that TTYgets and xgets leave when they fail: the end-of-file mark.
constexpr char kFailureLine[] = "\x1A";

// Read state of a console opened by xopen.
struct tty_sync {
    std::int16_t enabled;  // an xgets call waits for a line
    std::int16_t ready;    // the line for that call has been entered
};

// Input history: entries oldest first; `current` is the entry that recall
// stands on, `count` when it stands on the empty new line.
struct tty_history {
    std::int16_t current;
    std::int16_t count;
    char input[kHistoryEntries][kLineSlot];
};

// The echo file (never opened by the library; `fno` is -1).
struct tty_echo {
    char filename[kTextField];
    std::int16_t fno;
    std::int16_t flags;
};

struct tty_data {
    win::HGLOBAL handle;        // the memory block that holds this record
    win::HWND parent;           // receives the notifications; 0 for none
    win::HWND ttywin;           // the console's own window
    std::int16_t mode;          // 0: openTTY, 1: xopen
    tty_sync sync;
    std::uint16_t tty_input;    // "TTY_INPUT"
    std::uint16_t tty_expired;  // "TTY_DESTROYED"; 0: no notice on destruction
    std::uint16_t tty_clicked;  // "TTY_CLICKED"
    std::uint16_t tty_key;      // "TTY_KEY" (stored only)
    std::int16_t flags;         // creation flags (always 0)
    char title[kTextField];
    char prompt[kTextField];
    std::int16_t char_height;
    std::int16_t char_width;
    std::int16_t lmarg;
    std::int16_t line_height;
    std::int16_t xcaret;
    std::int16_t ycaret;
    std::int16_t caret_offset;
    std::int16_t input_pos;
    std::int16_t input_len;
    char input[kLineSlot];
    char input_line[kLineWidth + 1];
    std::int16_t row;           // the output line being written, 0 the oldest kept
    std::int16_t col;           // next character position in that line
    // The output lines as a ring: output line i stands in slot
    // (first + i) % 50, so that a line break in a full buffer moves the
    // ring's start instead of copying 49 lines. The start is kept at the
    // beginning of the old record's two spare line slots, so every other
    // field keeps its place and the record its size.
    char line[kOutputLines][kLineSlot];
    std::int16_t first;
    char spare[(kOutputLineSlots - kOutputLines) * kLineSlot - sizeof(std::int16_t)];
    tty_history ih;
    tty_echo echo;
};

// The ring's start takes no room of its own: the history follows 52 line
// slots after the first line, as it always did.
static_assert(offsetof(tty_data, first) == offsetof(tty_data, line) + kOutputLines * kLineSlot);
static_assert(offsetof(tty_data, ih) == offsetof(tty_data, line) + kOutputLineSlots * kLineSlot);

// Output line i (0 the oldest kept, row the one being written).
inline char* output_line(tty_data* x, int i) { return x->line[(x->first + i) % kOutputLines]; }

// Library-wide state (tty1).
extern win::HINSTANCE lib_instance;
extern win::HFONT lib_font;
extern win::HFONT lib_font2;
extern win::HBRUSH lib_brush;
extern win::HBRUSH lib_brush2;
extern win::HBRUSH lib_brush3;
extern win::HBRUSH lib_brush4;

constexpr const char* kClassName = "konsel.class";

// tty1: start-up and exit, and trailing control characters.
int LibMain(win::HINSTANCE hModule, win::WORD wDataSeg, win::WORD cbHeapSize, const char* lpszCmdLine);
char* noctrl(char* buffer);

// tty2: the window, input, output and painting.
win::HWND create_window(win::HWND parent, const char* title, int flags);
win::LRESULT tty_proc(win::HWND win, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam);
int print_text(tty_data* x, char* text, int newline);
int print_ansi(tty_data* x, const char* text);
int update_window(tty_data* x, win::HDC dc);
int display_input(tty_data* x, win::HDC dc);
int caret_pos(tty_data* x);
int get_metrics(tty_data* x, win::HDC dc);
int output_lines(tty_data* x);
int set_input(tty_data* x, const char* line);
int append_to_input(tty_data* x, const char* text);
int append_to_history(tty_data* x, const char* line);
// The old library's __send_parent and __notify_parent (names with two
// leading underscores are reserved in C++).
int send_parent(win::HWND win, win::UINT msg, win::WPARAM wp, win::LPARAM lp);
int notify_parent(tty_data* x, win::UINT msg, win::WPARAM wp, win::LPARAM lp);

// tty3: identification.
int is_tty(win::HWND win, win::HWND tty);
// The record of a live console; null when tty is no console (or its record
// is already gone, as while the window is being destroyed).
tty_data* record_of(win::HWND tty);

// tty4: one pending message.
int process_message();

// Copies at most `limit` characters of a terminated text into a field and
// terminates it; a null text gives the empty field.
void copy_cut(char* field, const char* text, int limit);

}  // namespace konsel
