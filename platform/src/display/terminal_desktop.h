// The terminal desktop: what the screen shows of the windows, and where
// the keys and clicks go. It knows nothing of the terminal itself: the
// backend feeds it decoded input and writes out the frames it composes,
// so that tests can drive it without a terminal.
//
// The screen:
//   row 0            the shown window's title (reverse video)
//   rows 1..rows-2   its client area, one cell a character (8 x 16 pixels)
//   row rows-1       the status line: the other windows by title (icons
//                    as "[title]", the selected one as ">title<"), and
//                    the keys that apply now
// The shown window is the active top-level window when it is open (not an
// icon), else the frontmost open one.
//
// Keys of the desktop (all others go to the window with the focus, else
// the shown window, else the active one):
//   F10, Alt+Space   the system menu of the shown window, or of the
//                    selected icon (with no open window: of the first icon)
//   F9, Shift+F9     select the next / previous window of the status line;
//                    past the last the selection ends
//   while a status entry is selected: Left/Right move the selection, Enter
//                    asks the window to open (WM_SYSCOMMAND SC_RESTORE, so
//                    an icon that refuses WM_QUERYOPEN stays an icon),
//                    Escape ends the selection; any other key ends it and
//                    goes to the window as usual
//   in a menu: Up/Down/Home/End move, Enter or the marked letter chooses
//                    (WM_SYSCOMMAND with the item's id), Escape or F10 close
//   in the help viewer: Up/Down/PgUp/PgDn/Space/Home/End scroll, Escape
//                    or q close, F10 its menu (Close)
// Mouse: right and middle presses in the client area go to the shown
// window as WM_RBUTTONDOWN / WM_MBUTTONDOWN (releases as the UP messages),
// left ones as WM_LBUTTONDOWN / UP; a left click on a status entry selects
// it, on a menu item chooses it; a right click on the title line opens the
// system menu; any click outside an open menu closes it.
#pragma once

#include <string>
#include <vector>

#include "display/terminal_help.h"
#include "display/terminal_input.h"
#include "display/terminal_menu.h"
#include "display/terminal_screen.h"
#include "win/types.h"

namespace plat::windows {
struct Window;
}

namespace plat::terminal {

class Desktop {
public:
    Desktop(int cols, int rows);

    // Takes a new terminal size (negative values count as 0) and gives every
    // top-level window the client area that fits it.
    void resize(int cols, int rows);
    int cols() const { return cols_; }
    int rows() const { return rows_; }
    // The client size, in pixels, that fills the screen between the title
    // and the status line.
    void client_size(int* width, int* height) const;
    // Gives the shown window the screen's client size when it has another
    // (a window made with a size of its own). Sends WM_SIZE.
    void fit_shown();

    // Handles one decoded input event.
    void handle(const InputEvent& e);

    // Composes the whole screen from the windows as they are now.
    Frame compose();

    // Opens the help viewer on a file, or on a text (tests).
    void show_help(const std::string& host_path);
    void show_help_text(const std::string& title, const std::string& text);

    // What the desktop stands on (tests read these).
    win::HWND shown_window() const;
    std::vector<win::HWND> status_entries() const;
    win::HWND selected() const { return selected_; }
    bool menu_open() const { return menu_.is_open(); }
    win::HWND menu_owner() const { return menu_owner_; }
    const PopupMenu& menu() const { return menu_; }
    bool help_open() const { return help_.is_open(); }
    const HelpViewer& help() const { return help_; }

private:
    // Rows of the client area.
    int client_rows() const;
    // Drops a selection or menu whose window is gone (or no longer listed).
    void revalidate();
    // Opens the system menu of a window (0: the help viewer's).
    void open_menu(win::HWND hwnd, bool for_help);
    // The desktop's own keys; false when the key is not one of them.
    bool desktop_key(const InputEvent& e);
    // Moves the status selection by step through the entries and "none".
    void cycle(int step);
    // Posts a key or character to the window that takes the keyboard.
    void deliver_key(const InputEvent& e);
    // Handles a mouse event.
    void mouse(const InputEvent& e);
    // Carries out a menu choice.
    void chosen(win::UINT id);
    // The window that takes the keyboard.
    win::HWND key_target() const;
    // The parts of compose(), in the order they are drawn (w: the shown
    // window's record, null when none).
    void draw_title(Frame& f, const windows::Window* w) const;
    void draw_client(Frame& f, const windows::Window* w);
    void draw_status(Frame& f);
    std::string status_hint(bool have_entries) const;
    void draw_menu(Frame& f, win::HWND shown);
    void place_cursor(Frame& f, const windows::Window* w) const;

    int cols_ = 0;
    int rows_ = 0;
    win::HWND selected_ = 0;
    PopupMenu menu_;
    win::HWND menu_owner_ = 0;
    bool menu_for_help_ = false;
    HelpViewer help_;

    // Where the last composition put each status entry (for clicks and for
    // placing an icon's menu).
    struct Placed {
        win::HWND hwnd;
        int col;
        int width;
    };
    std::vector<Placed> placed_;
};

}  // namespace plat::terminal
