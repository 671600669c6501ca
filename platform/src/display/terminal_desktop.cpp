// The terminal desktop: composing the screen from the window table, and
// routing keys and clicks to windows, menus and the help viewer.
//
// The desktop only posts messages (post_input); it never sends one, so it
// can run inside the event loop, where no window procedure may run. The
// one exception is resizing, which the core does through set_client_size.
#include "display/terminal_desktop.h"

#include <algorithm>

#include "core/core_internal.h"
#include "core/windows_internal.h"
#include "display/keyboard.h"
#include "gdi/gdi_internal.h"
#include "win/gdi.h"
#include "win/user.h"

namespace plat::terminal {

namespace {

// Mouse key-state flags of the button messages.
constexpr win::WPARAM MK_LBUTTON = 0x0001;
constexpr win::WPARAM MK_RBUTTON = 0x0002;
constexpr win::WPARAM MK_MBUTTON = 0x0010;

// Writes ANSI text into a row, each byte as its glyph; returns the cells used.
int put_ansi(Frame& f, int row, int col, const std::string& ansi, Style style, int max_cols) {
    int n = 0;
    for (char c : ansi) {
        if (n >= max_cols || col + n >= f.cols) break;
        f.put(row, col + n, ansi_glyph(static_cast<unsigned char>(c)), style);
        ++n;
    }
    return n;
}

// Whether a window is a listed, live top-level window that shows (open or as an icon).
bool listed(const windows::Window* w) { return w != nullptr && w->parent == 0 && w->visible && !w->dying; }

}  // namespace

// Makes a desktop of a size.
Desktop::Desktop(int cols, int rows) : cols_(std::max(0, cols)), rows_(std::max(0, rows)) {}

// Rows between the title and the status line.
int Desktop::client_rows() const { return std::max(0, rows_ - 2); }

// The client size that fills the screen.
void Desktop::client_size(int* width, int* height) const {
    *width = std::min(cols_ * win::CELL_WIDTH, 0x7FFF);
    *height = std::min(client_rows() * win::CELL_HEIGHT, 0x7FFF);
}

// Takes a new size and resizes every top-level window.
void Desktop::resize(int cols, int rows) {
    cols_ = std::max(0, cols);
    rows_ = std::max(0, rows);
    int w = 0, h = 0;
    client_size(&w, &h);
    // set_client_size sends WM_SIZE, which may create or destroy windows:
    // each handle is looked up again.
    for (win::HWND hwnd : windows::top_level_windows())
        if (windows::find(hwnd) != nullptr) windows::set_client_size(hwnd, w, h);
}

// Makes the shown window fill the screen.
void Desktop::fit_shown() {
    win::HWND hwnd = shown_window();
    windows::Window* w = windows::find(hwnd);
    if (w == nullptr) return;
    int width = 0, height = 0;
    client_size(&width, &height);
    if (w->client_width != width || w->client_height != height) windows::set_client_size(hwnd, width, height);
}

// The window the screen shows.
win::HWND Desktop::shown_window() const {
    windows::Window* a = windows::find(windows::active_window());
    if (listed(a) && !a->iconic) return a->hwnd;
    for (win::HWND h : windows::top_level_windows()) {
        windows::Window* w = windows::find(h);
        if (listed(w) && !w->iconic) return h;
    }
    return 0;
}

// The windows of the status line, in the order they were made.
std::vector<win::HWND> Desktop::status_entries() const {
    win::HWND shown = shown_window();
    std::vector<win::HWND> out;
    for (win::HWND h : windows::creation_order()) {
        if (h == shown) continue;
        if (listed(windows::find(h))) out.push_back(h);
    }
    return out;
}

// Forgets a selection or menu that lost its window.
void Desktop::revalidate() {
    if (selected_ != 0) {
        auto entries = status_entries();
        if (std::find(entries.begin(), entries.end(), selected_) == entries.end()) selected_ = 0;
    }
    if (menu_.is_open() && !menu_for_help_ && !listed(windows::find(menu_owner_))) {
        menu_.close();
        menu_owner_ = 0;
    }
    if (menu_.is_open() && menu_for_help_ && !help_.is_open()) menu_.close();
}

// Opens a window's system menu (made at first use, as the program's own
// GetSystemMenu would), or the help viewer's.
void Desktop::open_menu(win::HWND hwnd, bool for_help) {
    if (for_help) {
        windows::MenuItem close{win::SC_CLOSE, win::MF_STRING, "&Close"};
        menu_.open(menu_entries({close}, false));
        menu_owner_ = 0;
        menu_for_help_ = true;
        return;
    }
    windows::Window* w = windows::find(hwnd);
    if (!listed(w)) return;
    if (w->system_menu == 0) {
        win::GetSystemMenu(hwnd, win::FALSE);
        w = windows::find(hwnd);
        if (w == nullptr) return;
    }
    if (w->menu_items.empty()) {
        win::MessageBeep(0);
        return;
    }
    menu_.open(menu_entries(w->menu_items, w->iconic));
    menu_owner_ = hwnd;
    menu_for_help_ = false;
}

// Moves the status selection; from "none" it goes to the first (or last)
// entry, and past either end back to "none" (when a window is shown).
void Desktop::cycle(int step) {
    auto entries = status_entries();
    if (entries.empty()) {
        selected_ = 0;
        return;
    }
    int n = static_cast<int>(entries.size());
    auto it = std::find(entries.begin(), entries.end(), selected_);
    int at = it == entries.end() ? -1 : static_cast<int>(it - entries.begin());
    bool none_allowed = shown_window() != 0;
    if (at < 0) at = step > 0 ? 0 : n - 1;
    else {
        at += step;
        if (at < 0 || at >= n) {
            if (none_allowed) {
                selected_ = 0;
                return;
            }
            at = (at + n) % n;
        }
    }
    selected_ = entries[static_cast<std::size_t>(at)];
}

// The window that takes the keyboard: the focus, else the shown window,
// else the active one.
win::HWND Desktop::key_target() const {
    win::HWND focus = win::GetFocus();
    if (windows::find(focus) != nullptr) return focus;
    win::HWND shown = shown_window();
    if (shown != 0) return shown;
    return windows::find(windows::active_window()) != nullptr ? windows::active_window() : 0;
}

// Posts a key as the keyboard contract asks: WM_KEYDOWN for every key,
// WM_CHAR for a printable character, and the untranslated mark on Enter,
// Backspace, Tab and Escape (TranslateMessage makes their characters).
// Keys with Alt are system keys (WM_SYSKEYDOWN) and make no character.
void Desktop::deliver_key(const InputEvent& e) {
    win::HWND target = key_target();
    if (target == 0) return;
    if (e.mods & kAlt) {
        if (e.vk != 0) windows::post_input(target, win::WM_SYSKEYDOWN, e.vk, display::key_lparam(e.vk, true));
        return;
    }
    if (e.kind == InputEvent::Kind::Char) {
        win::LPARAM lp = display::key_lparam(e.vk);
        if (e.vk != 0) windows::post_input(target, win::WM_KEYDOWN, e.vk, lp);
        windows::post_input(target, win::WM_CHAR, e.ch, lp);
        return;
    }
    windows::post_input(target, win::WM_KEYDOWN, e.vk, display::keydown_lparam(e.vk));
}

// The keys the desktop keeps for itself.
bool Desktop::desktop_key(const InputEvent& e) {
    bool menu_key = (e.kind == InputEvent::Kind::Key && e.vk == VK_F10 && e.mods == 0) ||
                    (e.kind == InputEvent::Kind::Char && e.ch == ' ' && e.mods == kAlt);
    if (menu_key) {
        if (selected_ != 0) {
            open_menu(selected_, false);
        } else if (win::HWND shown = shown_window(); shown != 0) {
            open_menu(shown, false);
        } else {
            auto entries = status_entries();
            if (entries.empty()) return true;
            win::HWND active = windows::active_window();
            selected_ = std::find(entries.begin(), entries.end(), active) != entries.end() ? active : entries.front();
            open_menu(selected_, false);
        }
        return true;
    }
    if (e.kind == InputEvent::Kind::Key && e.vk == VK_F9 && (e.mods & ~kShift) == 0) {
        cycle(e.mods & kShift ? -1 : +1);
        return true;
    }
    if (selected_ == 0 || e.kind != InputEvent::Kind::Key || e.mods != 0) {
        if (selected_ != 0) selected_ = 0;  // any other key ends the selection
        return false;
    }
    switch (e.vk) {
    case win::VK_LEFT:
    case win::VK_RIGHT: {
        auto entries = status_entries();
        auto it = std::find(entries.begin(), entries.end(), selected_);
        if (it == entries.end()) return true;
        int n = static_cast<int>(entries.size());
        int at = static_cast<int>(it - entries.begin()) + (e.vk == win::VK_RIGHT ? 1 : -1);
        selected_ = entries[static_cast<std::size_t>((at + n) % n)];
        return true;
    }
    case win::VK_RETURN:
        windows::post_input(selected_, win::WM_SYSCOMMAND, win::SC_RESTORE, 0);
        selected_ = 0;
        return true;
    case win::VK_ESCAPE: selected_ = 0; return true;
    default: selected_ = 0; return false;
    }
}

// Carries out a menu choice: the help viewer's Close, or WM_SYSCOMMAND to
// the menu's window.
void Desktop::chosen(win::UINT id) {
    if (menu_for_help_) {
        if (id == win::SC_CLOSE) help_.close();
    } else if (windows::find(menu_owner_) != nullptr) {
        windows::post_input(menu_owner_, win::WM_SYSCOMMAND, static_cast<win::WPARAM>(id), 0);
    }
    menu_owner_ = 0;
    menu_for_help_ = false;
    selected_ = 0;
}

// Handles one input event.
void Desktop::handle(const InputEvent& e) {
    revalidate();
    if (e.kind == InputEvent::Kind::Mouse) {
        mouse(e);
        return;
    }
    if (menu_.is_open()) {
        win::UINT id = 0;
        PopupMenu::Result r = menu_.handle(e, &id);
        if (r == PopupMenu::Result::Chosen) {
            chosen(id);
        } else if (r == PopupMenu::Result::Closed) {
            menu_owner_ = 0;
            menu_for_help_ = false;
        }
        return;
    }
    if (help_.is_open()) {
        bool menu_key = (e.kind == InputEvent::Kind::Key && e.vk == VK_F10 && e.mods == 0) ||
                        (e.kind == InputEvent::Kind::Char && e.ch == ' ' && e.mods == kAlt);
        if (menu_key) open_menu(0, true);
        else help_.handle(e, client_rows());
        return;
    }
    if (desktop_key(e)) return;
    deliver_key(e);
}

// Handles a mouse press or release.
void Desktop::mouse(const InputEvent& e) {
    if (menu_.is_open()) {
        if (!e.press) return;
        if (menu_.contains(e.row, e.col)) {
            win::UINT id = 0;
            if (e.button == 0 && menu_.choose(menu_.entry_at(e.row, e.col), &id)) chosen(id);
            return;
        }
        menu_.close();
        menu_owner_ = 0;
        menu_for_help_ = false;
        return;
    }
    if (help_.is_open()) return;
    if (rows_ >= 2 && e.row == rows_ - 1) {
        if (!e.press || e.button != 0) return;
        for (const Placed& p : placed_)
            if (e.col >= p.col && e.col < p.col + p.width) selected_ = p.hwnd;
        return;
    }
    win::HWND shown = shown_window();
    if (shown == 0) return;
    if (e.row == 0) {
        if (e.press && e.button == 2) open_menu(shown, false);
        return;
    }
    if (e.row < 1 || e.row > client_rows()) return;
    int x = e.col * win::CELL_WIDTH;
    int y = (e.row - 1) * win::CELL_HEIGHT;
    win::LPARAM lp = win::MAKELPARAM(static_cast<win::WORD>(x), static_cast<win::WORD>(y));
    static const struct {
        win::UINT down, up;
        win::WPARAM flag;
    } kButtons[] = {
        {win::WM_LBUTTONDOWN, win::WM_LBUTTONUP, MK_LBUTTON},
        {win::WM_MBUTTONDOWN, win::WM_MBUTTONUP, MK_MBUTTON},
        {win::WM_RBUTTONDOWN, win::WM_RBUTTONUP, MK_RBUTTON},
    };
    if (e.button < 0 || e.button > 2) return;
    const auto& b = kButtons[e.button];
    if (e.press) windows::post_input(shown, b.down, b.flag, lp);
    else windows::post_input(shown, b.up, 0, lp);
}

// Opens the help viewer on a file.
void Desktop::show_help(const std::string& host_path) {
    if (menu_.is_open()) {
        menu_.close();
        menu_owner_ = 0;
        menu_for_help_ = false;
    }
    help_.open(host_path);
}

// Opens the help viewer on a text.
void Desktop::show_help_text(const std::string& title, const std::string& text) {
    if (menu_.is_open()) menu_.close();
    menu_owner_ = 0;
    menu_for_help_ = false;
    help_.open_text(title, text);
}

// Composes the screen: the title line, the client area, the status line,
// the open menu over them, and the caret.
Frame Desktop::compose() {
    revalidate();
    Frame f(cols_, rows_);
    placed_.clear();
    if (rows_ == 0 || cols_ == 0) return f;
    win::HWND shown = shown_window();
    const windows::Window* w = windows::find(shown);
    draw_title(f, w);
    draw_client(f, w);
    if (rows_ >= 2) draw_status(f);
    if (menu_.is_open()) draw_menu(f, shown);
    place_cursor(f, w);
    return f;
}

// The title line: the help viewer's title, else the shown window's.
void Desktop::draw_title(Frame& f, const windows::Window* w) const {
    f.fill_row(0, 0, cols_, Style::Title);
    if (help_.is_open()) f.put_text(0, 1, help_.title_text(client_rows()), Style::Title, cols_ - 1);
    else if (w != nullptr) put_ansi(f, 0, 1, w->title, Style::Title, cols_ - 1);
}

// The client area: the help text, or the window's cells. Cells never
// painted and cells filled with the background show as background.
void Desktop::draw_client(Frame& f, const windows::Window* w) {
    int body = client_rows();
    if (help_.is_open()) {
        help_.draw(f, 1, body);
        return;
    }
    if (w == nullptr) return;
    const display::Surface& s = w->surface;
    for (int r = 0; r < body && r < s.rows; ++r)
        for (int c = 0; c < cols_ && c < s.cols; ++c) {
            const display::Cell& cell =
                s.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(s.cols) + static_cast<std::size_t>(c)];
            f.put(1 + r, c, cell.ch == 0 ? U' ' : ansi_glyph(cell.ch), Style::Window);
        }
}

// The keys that apply now, for the right end of the status line.
std::string Desktop::status_hint(bool have_entries) const {
    if (menu_.is_open()) return "Enter choose  Esc close";
    if (help_.is_open()) return "PgUp/PgDn scroll  Esc close";
    if (selected_ != 0) return "Enter open  F10 menu  Esc back";
    if (have_entries) return "F9 icons  F10 menu";
    return "F10 menu";
}

// The status line: the entries on the left (where each went is kept for
// clicks and menus), the keys that apply on the right.
void Desktop::draw_status(Frame& f) {
    int row = rows_ - 1;
    f.fill_row(row, 0, cols_, Style::Status);
    std::vector<win::HWND> entries = help_.is_open() ? std::vector<win::HWND>{} : status_entries();
    std::string hint = status_hint(!entries.empty());
    int hint_len = static_cast<int>(decode_utf8(hint).size());
    int hint_col = std::max(0, cols_ - hint_len - 1);
    f.put_text(row, hint_col, hint, Style::Status, cols_ - hint_col);
    int col = 0;
    int limit = hint_col - 1;  // keep one blank before the hint
    for (win::HWND h : entries) {
        windows::Window* e = windows::find(h);
        if (e == nullptr) continue;
        bool sel = h == selected_;
        std::string open = sel ? ">" : e->iconic ? "[" : "(";
        std::string close = sel ? "<" : e->iconic ? "]" : ")";
        int width = static_cast<int>(e->title.size()) + 2;
        if (col >= limit) break;
        int start = col;
        Style st = sel ? Style::StatusSelected : Style::Status;
        col += f.put_text(row, col, open, st, limit - col);
        col += put_ansi(f, row, col, e->title, st, limit - col);
        col += f.put_text(row, col, close, st, limit - col);
        placed_.push_back(Placed{h, start, std::min(width, col - start)});
        ++col;
    }
}

// The open menu: under the title for the shown window (and the help
// viewer), above the status line at its entry for any other window.
void Desktop::draw_menu(Frame& f, win::HWND shown) {
    int row = 1, col = 0;
    if (!menu_for_help_ && menu_owner_ != shown) {
        row = rows_ - 1 - menu_.height();
        for (const Placed& p : placed_)
            if (p.hwnd == menu_owner_) col = p.col;
    }
    menu_.draw(f, row, col);
}

// The caret shows as the terminal's cursor when the shown window owns it
// and nothing covers the window.
void Desktop::place_cursor(Frame& f, const windows::Window* w) const {
    if (menu_.is_open() || help_.is_open() || w == nullptr) return;
    caret::State caret = caret::state();
    if (caret.owner != w->hwnd || !caret.visible || caret.pos.x < 0 || caret.pos.y < 0) return;
    int r = caret.pos.y / win::CELL_HEIGHT;
    int c = caret.pos.x / win::CELL_WIDTH;
    if (r < client_rows() && c < cols_) {
        f.cursor_visible = true;
        f.cursor_row = 1 + r;
        f.cursor_col = c;
    }
}

}  // namespace plat::terminal
