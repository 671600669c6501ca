// konsel, unit 2: console windows. Creation, the window procedure, the
// input line with its keys and history, the output buffer, painting, the
// caret, and the notifications to the parent.
//
// Layout of a console's client area: output lines from the top down, each
// line_height high, and right below the last shown one the input line:
// the prompt, then the text being typed. Once the output fills the window
// the input line stays on the lowest whole line and the output scrolls.
#include <cstdint>
#include <cstring>

#include "tty_data.h"
#include "win/gdi.h"
#include "win/kernel.h"
#include "win/keyboard.h"
#include "win/user.h"

namespace konsel {

namespace {

// Eight bytes of a text, in the host's order.
std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The end of the run of bytes from 32 up that begins at p, before end:
// eight bytes at a time while a word holds none below 32.
const char* end_of_run(const char* p, const char* end) {
    while (end - p >= 8 && ((word_at(p) - kOnes * 32) & ~word_at(p) & kHighs) == 0) p += 8;
    while (p != end && static_cast<unsigned char>(*p) >= 32) ++p;
    return p;
}

// Whether the n bytes at p are all below 128.
bool all_ascii(const char* p, std::size_t n) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) seen |= word_at(p + i);
    for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
    return (seen & kHighs) == 0;
}

// Whether the console has the keyboard focus.
bool has_focus(const tty_data* x) { return win::GetFocus() == x->ttywin; }

// Sounds the beep of a refused key.
void refuse() { win::MessageBeep(static_cast<win::UINT>(-1)); }

// Enters the input line: it becomes the last entered line, is echoed into
// the output after the prompt, joins the history, and is announced to the
// parent; in mode 1 it releases the waiting xgets.
void enter_line(tty_data* x) {
    x->input[x->input_len] = '\0';
    copy_cut(x->input_line, x->input, kLineWidth);
    x->input[x->input_len] = '\n';
    x->input_len = static_cast<std::int16_t>(x->input_len + 1);
    x->input[x->input_len] = '\0';
    win::HWND win = x->ttywin;
    // The prompt and the typed line are ANSI text already (the keyboard
    // delivers ANSI characters and the input line draws them as they are),
    // so the echo takes them without the OEM conversion of print_text, which
    // would turn every typed character from 128 up into another one.
    print_ansi(x, x->prompt);
    print_ansi(x, x->input);
    x->input_pos = 0;
    x->input_len = 0;
    std::memset(x->input, 0, sizeof x->input);
    append_to_history(x, x->input_line);
    if (x->mode == 1) {
        x->sync.enabled = 0;
        x->sync.ready = 1;
    }
    notify_parent(x, x->tty_input, win, 0);
}

// Handles a key-down.
void key_down(tty_data* x, win::WPARAM key, win::LPARAM lparam) {
    switch (key) {
    case win::VK_RETURN:
        if (x->mode == 1 && x->sync.enabled == 0) return;
        enter_line(x);
        return;
    case win::VK_END:
        x->input_pos = x->input_len;
        caret_pos(x);
        return;
    case win::VK_HOME:
        x->input_pos = 0;
        caret_pos(x);
        return;
    case win::VK_LEFT:
        if (x->input_pos == 0) return refuse();
        x->input_pos = static_cast<std::int16_t>(x->input_pos - 1);
        caret_pos(x);
        return;
    case win::VK_RIGHT:
        if (x->input_pos >= x->input_len) return refuse();
        x->input_pos = static_cast<std::int16_t>(x->input_pos + 1);
        caret_pos(x);
        return;
    case win::VK_UP:
        if (x->ih.current == 0) return refuse();
        x->ih.current = static_cast<std::int16_t>(x->ih.current - 1);
        set_input(x, x->ih.input[x->ih.current]);
        return;
    case win::VK_DOWN:
        if (x->ih.current >= x->ih.count) return refuse();
        if (x->ih.current == x->ih.count - 1) {
            x->ih.current = x->ih.count;
            set_input(x, "");
        } else {
            x->ih.current = static_cast<std::int16_t>(x->ih.current + 1);
            set_input(x, x->ih.input[x->ih.current]);
        }
        return;
    case win::VK_DELETE:
        if (x->input_pos >= x->input_len) return refuse();
        std::memmove(x->input + x->input_pos, x->input + x->input_pos + 1,
                     static_cast<std::size_t>(x->input_len - x->input_pos));
        x->input_len = static_cast<std::int16_t>(x->input_len - 1);
        x->input[x->input_len] = '\0';
        display_input(x, 0);
        return;
    default:
        if (key >= win::VK_F1 && key <= win::VK_F12) notify_parent(x, win::WM_KEYDOWN, key, lparam);
        return;
    }
}

// Handles a character.
void character(tty_data* x, win::WPARAM code) {
    if (code > 255) return;
    if (code == 8) {
        if (x->input_pos == 0) return refuse();
        x->input_pos = static_cast<std::int16_t>(x->input_pos - 1);
        caret_pos(x);
        std::memmove(x->input + x->input_pos, x->input + x->input_pos + 1,
                     static_cast<std::size_t>(x->input_len - x->input_pos));
        x->input_len = static_cast<std::int16_t>(x->input_len - 1);
        x->input[x->input_len] = '\0';
        display_input(x, 0);
        return;
    }
    if (code == 13) return;
    if (code < 32) return refuse();
    if (x->input_len >= kLineWidth) return refuse();
    std::memmove(x->input + x->input_pos + 1, x->input + x->input_pos,
                 static_cast<std::size_t>(x->input_len - x->input_pos));
    x->input[x->input_pos] = static_cast<char>(code);
    x->input_pos = static_cast<std::int16_t>(x->input_pos + 1);
    x->input_len = static_cast<std::int16_t>(x->input_len + 1);
    x->input[x->input_len] = '\0';
    caret_pos(x);
    display_input(x, 0);
}

// The destroy step: the record is freed and the parent told, unless the
// program closed the console itself. The fields needed afterwards are taken
// out first, since the record is gone once its block is freed.
void destroy(win::HWND win, tty_data* x) {
    if (x->echo.fno != -1) win::_lclose(x->echo.fno);
    win::UINT expired = x->tty_expired;
    win::HWND parent = x->parent;
    win::HGLOBAL handle = x->handle;
    win::SetWindowLong(win, 0, 0);
    win::GlobalUnlock(handle);
    win::GlobalFree(handle);
    if (expired != 0) win::PostMessage(parent, expired, win, 0);
}

}  // namespace

// Creates one console window with its record (the title cut to 199
// characters); 0 when the record's memory or the window cannot be had.
win::HWND create_window(win::HWND parent, const char* title, int flags) {
    win::HGLOBAL block = win::GlobalAlloc(win::GMEM_DDESHARE | win::GMEM_ZEROINIT, sizeof(tty_data));
    if (block == 0) return 0;
    auto* x = static_cast<tty_data*>(win::GlobalLock(block));
    if (x == nullptr) {
        win::GlobalFree(block);
        return 0;
    }
    x->handle = block;
    copy_cut(x->title, title, kTextLimit);

    win::HWND win = win::CreateWindowEx(0, kClassName, x->title, win::WS_OVERLAPPEDWINDOW, win::CW_USEDEFAULT,
                                        win::CW_USEDEFAULT, win::CW_USEDEFAULT, win::CW_USEDEFAULT, 0, 0,
                                        lib_instance, x);
    if (win == 0) {
        win::GlobalUnlock(block);
        win::GlobalFree(block);
        return 0;
    }
    win::SetWindowLong(win, 0, reinterpret_cast<win::LONG_PTR>(x));
    x->ttywin = win;
    x->parent = parent;
    x->flags = static_cast<std::int16_t>(flags);
    x->mode = 0;
    x->tty_input = static_cast<std::uint16_t>(win::RegisterWindowMessage(TTY_INPUT_MESSAGE));
    x->tty_expired = static_cast<std::uint16_t>(win::RegisterWindowMessage(TTY_DESTROYED_MESSAGE));
    x->tty_clicked = static_cast<std::uint16_t>(win::RegisterWindowMessage(TTY_CLICKED_MESSAGE));
    x->tty_key = static_cast<std::uint16_t>(win::RegisterWindowMessage(TTY_KEY_MESSAGE));
    x->row = 0;
    x->col = 0;
    x->first = 0;
    x->xcaret = 0;
    x->ycaret = 0;
    x->lmarg = kLeftMargin;
    x->input_pos = 0;
    x->input_len = 0;
    x->input[0] = '\0';
    x->char_width = 0;
    x->ih.count = 0;
    x->ih.current = 0;
    x->echo.fno = -1;
    x->echo.flags = 0;
    copy_cut(x->prompt, "> ", kTextLimit);
    win::ShowWindow(win, win::SW_SHOWNORMAL);
    return win;
}

// The console class's window procedure. A message it handles returns the
// console's window handle; everything else gets the default processing.
namespace {
win::LRESULT tty_step(win::HWND win, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam);
}  // namespace

// Nothing the layer throws (it may run out of memory) leaves the window
// procedure: the message is dropped and the program goes on.
win::LRESULT tty_proc(win::HWND win, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    try {
        return tty_step(win, msg, wparam, lparam);
    } catch (...) {
        return 0;
    }
}

namespace {

// The work of tty_proc.
win::LRESULT tty_step(win::HWND win, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    if (msg == win::WM_CREATE) {
        auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lparam);
        win::SetWindowLong(win, 0, reinterpret_cast<win::LONG_PTR>(cs != nullptr ? cs->lpCreateParams : nullptr));
        return win;
    }
    auto* x = reinterpret_cast<tty_data*>(win::GetWindowLong(win, 0));
    // Before the record is attached and after it is freed, the console is
    // an ordinary window.
    if (x == nullptr) return win::DefWindowProc(win, msg, wparam, lparam);

    switch (msg) {
    case win::WM_DESTROY:
        destroy(win, x);
        return win;
    case win::WM_CLOSE:
        win::DestroyWindow(win);
        return win;
    case win::WM_SIZE:
    case win::WM_COMMAND:
        return win;
    case win::WM_SETFOCUS: {
        if (x->char_width == 0) {
            win::HDC dc = win::GetDC(win);
            get_metrics(x, dc);
            win::ReleaseDC(win, dc);
        }
        win::CreateCaret(win, 0, 0, x->char_height);
        caret_pos(x);
        win::ShowCaret(win);
        return win;
    }
    case win::WM_KILLFOCUS:
        win::DestroyCaret();
        return win;
    case win::WM_PAINT: {
        win::PAINTSTRUCT ps{};
        win::HDC dc = win::BeginPaint(win, &ps);
        win::SetBkMode(dc, win::TRANSPARENT);
        get_metrics(x, dc);
        update_window(x, dc);
        display_input(x, dc);
        win::EndPaint(win, &ps);
        if (has_focus(x)) caret_pos(x);
        return win;
    }
    case win::WM_KEYDOWN:
        key_down(x, wparam, lparam);
        return win;
    case win::WM_CHAR:
        character(x, wparam);
        return win;
    case win::WM_RBUTTONDOWN:
        notify_parent(x, x->tty_clicked, win, 1);
        return win;
    case win::WM_MBUTTONDOWN:
        notify_parent(x, x->tty_clicked, win, 2);
        return win;
    case win::WM_DROPFILES:
        send_parent(x->parent, msg, wparam, lparam);
        return win;
    case WM_TTY_SETPARENT:
        x->parent = wparam;
        return win;
    default:
        return win::DefWindowProc(win, msg, wparam, lparam);
    }
}

}  // namespace

// Appends a text that is already in the ANSI character set to the output
// buffer and schedules a repaint of the whole window.
int print_ansi(tty_data* x, const char* text) {
    if (text == nullptr) return 0;
    char* line = output_line(x, x->row);
    const char* const text_end = text + std::strlen(text);
    for (const char* p = text; p != text_end;) {
        // A run of characters from 32 up is stored as it is, as far as the
        // line has room; the rest of the run is dropped.
        const char* end = end_of_run(p, text_end);
        if (end != p) {
            int room = kLineWidth - x->col;
            int take = end - p < room ? static_cast<int>(end - p) : room;
            if (take > 0) {
                std::memcpy(line + x->col, p, static_cast<std::size_t>(take));
                x->col = static_cast<std::int16_t>(x->col + take);
                line[x->col] = '\0';
            }
            p = end;
            continue;
        }
        auto c = static_cast<unsigned char>(*p++);
        if (c == '\t') {
            int spaces = 8 - x->col % 8;
            while (spaces-- > 0 && x->col < kLineWidth) line[x->col++] = ' ';
            line[x->col] = '\0';
        } else if (c == '\r') {
            continue;
        } else if (c == '\n') {
            line[x->col] = '\0';
            if (x->row < kOutputLines - 1) {
                x->row = static_cast<std::int16_t>(x->row + 1);
            } else {
                // The oldest line goes: its slot becomes the new last line.
                x->first = static_cast<std::int16_t>((x->first + 1) % kOutputLines);
            }
            x->col = 0;
            line = output_line(x, x->row);
            line[0] = '\0';
        } else if (x->col < kLineWidth) {
            // Any other control character is stored as a space.
            line[x->col] = ' ';
            x->col = static_cast<std::int16_t>(x->col + 1);
            line[x->col] = '\0';
        }
    }
    // The headless display writes console text to standard output.
    win::DisplayConsoleText(x->ttywin, text);
    win::InvalidateRect(x->ttywin, nullptr, win::TRUE);
    return 0;
}

// Appends a text to the output buffer and schedules a repaint of the whole
// window. The text is taken as OEM text: it is converted to ANSI in place
// for the duration of the call and back to OEM at its end, so the caller's
// buffer must be writable. `newline` is not used. A text that is ASCII
// throughout is the same in both sets and is printed as it is.
int print_text(tty_data* x, char* text, int) {
    if (text == nullptr) return 0;
    if (all_ascii(text, std::strlen(text))) return print_ansi(x, text);
    win::OemToAnsi(text, text);
    print_ansi(x, text);
    win::AnsiToOem(text, text);
    return 0;
}

// The number of output lines that fit above the input line (0 or less in
// a window lower than two lines).
int output_lines(tty_data* x) {
    if (x->line_height <= 0) return 0;
    win::RECT r{};
    win::GetClientRect(x->ttywin, &r);
    return (r.bottom - x->line_height) / x->line_height;
}

// Draws the shown output lines and the input line, and places ycaret below
// the last drawn output line. While the output fits, lines 0 to row are
// shown (row only when it holds text); after that the lines just above row.
int update_window(tty_data* x, win::HDC dc) {
    int lines = output_lines(x);
    int start = x->row - lines;
    if (start < 0) start = 0;
    int end = start + lines;
    int ycoor = 0;
    for (int i = start; i < end; ++i) {
        if (i > x->row) break;
        const char* line = output_line(x, i);
        if (i == x->row && line[0] == '\0') break;
        win::TextOut(dc, x->lmarg, ycoor, line, static_cast<int>(std::strlen(line)));
        ycoor += x->line_height;
    }
    x->ycaret = static_cast<std::int16_t>(ycoor);
    if (x->input_len > 0) {
        int n = static_cast<int>(std::strlen(x->prompt));
        win::TextOut(dc, x->lmarg, x->ycaret, x->prompt, n);
        x->caret_offset = static_cast<std::int16_t>(x->char_width * n);
    } else {
        x->caret_offset = 0;
    }
    win::TextOut(dc, x->lmarg + x->caret_offset, x->ycaret, x->input, static_cast<int>(std::strlen(x->input)));
    if (has_focus(x)) {
        caret_pos(x);
        win::ShowCaret(x->ttywin);
    }
    return 0;
}

// Redraws the input line band: the prompt and the text. A console of the
// x family draws it only while a read waits.
int display_input(tty_data* x, win::HDC dc) {
    if (x->mode == 1 && x->sync.enabled == 0) return 0;
    bool focus = has_focus(x);
    if (focus) win::HideCaret(x->ttywin);
    bool own = dc == 0;
    if (own) dc = win::GetDC(x->ttywin);
    win::RECT client{};
    win::GetClientRect(x->ttywin, &client);
    win::RECT band{0, x->ycaret, client.right, x->ycaret + x->line_height};
    win::FillRect(dc, &band, static_cast<win::HBRUSH>(win::GetStockObject(win::LTGRAY_BRUSH)));
    win::SelectObject(dc, lib_font);
    win::SetBkMode(dc, win::TRANSPARENT);
    int n = static_cast<int>(std::strlen(x->prompt));
    win::TextOut(dc, x->lmarg, x->ycaret, x->prompt, n);
    x->caret_offset = static_cast<std::int16_t>(x->char_width * n);
    win::TextOut(dc, x->lmarg + x->caret_offset, x->ycaret, x->input, x->input_len);
    if (own) win::ReleaseDC(x->ttywin, dc);
    if (focus) {
        caret_pos(x);
        win::ShowCaret(x->ttywin);
    }
    return 0;
}

// Computes the caret's place from the input position and moves it there.
int caret_pos(tty_data* x) {
    x->xcaret = static_cast<std::int16_t>(x->char_width * x->input_pos + x->caret_offset);
    win::SetCaretPos(x->lmarg + x->xcaret, x->ycaret);
    return 0;
}

// Selects the console font and measures it.
int get_metrics(tty_data* x, win::HDC dc) {
    win::SelectObject(dc, lib_font);
    win::TEXTMETRIC tm{};
    win::GetTextMetrics(dc, &tm);
    x->char_height = static_cast<std::int16_t>(tm.tmHeight + tm.tmExternalLeading);
    x->line_height = x->char_height;
    x->char_width = static_cast<std::int16_t>(tm.tmAveCharWidth);
    return 0;
}

// Replaces the input line, caret at its end, and redraws it.
int set_input(tty_data* x, const char* line) {
    copy_cut(x->input, line, kLineWidth);
    x->input_len = static_cast<std::int16_t>(std::strlen(x->input));
    x->input_pos = x->input_len;
    display_input(x, 0);
    return 0;
}

// Appends a text to the input line, caret at its end, and redraws it. What
// would make the line longer than 120 characters is cut off.
int append_to_input(tty_data* x, const char* text) {
    copy_cut(x->input + x->input_len, text, kLineWidth - x->input_len);
    x->input_len = static_cast<std::int16_t>(std::strlen(x->input));
    x->input_pos = x->input_len;
    display_input(x, 0);
    return 0;
}

// Appends a line to the history (the oldest goes when 20 are kept); returns
// the number of entries.
int append_to_history(tty_data* x, const char* line) {
    if (x->ih.count < kHistoryEntries) {
        copy_cut(x->ih.input[x->ih.count], line, kLineWidth);
        x->ih.count = static_cast<std::int16_t>(x->ih.count + 1);
        x->ih.current = x->ih.count;
    } else {
        std::memmove(x->ih.input[0], x->ih.input[1], sizeof x->ih.input[0] * (kHistoryEntries - 1));
        copy_cut(x->ih.input[kHistoryEntries - 1], line, kLineWidth);
        x->ih.current = kHistoryEntries;
    }
    return x->ih.count;
}

// Sends a message to a window and returns the low 16 bits of its answer; 0
// when win is no window.
int send_parent(win::HWND win, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    if (!win::IsWindow(win)) return 0;
    return static_cast<std::int16_t>(win::LOWORD(win::SendMessage(win, msg, wp, lp)));
}

// Posts a message to the console's parent; returns whether it was posted
// (0 when the parent is no window).
int notify_parent(tty_data* x, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    if (!win::IsWindow(x->parent)) return 0;
    return win::PostMessage(x->parent, msg, wp, lp);
}

}  // namespace konsel
