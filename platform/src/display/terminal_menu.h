// The terminal desktop's pop-up menu: a window's system menu drawn as a
// small box over the screen, driven from the keyboard (arrows, Enter,
// Escape, the marked letters) or the mouse.
#pragma once

#include <string>
#include <vector>

#include "display/terminal_input.h"
#include "display/terminal_screen.h"
#include "core/windows_internal.h"

namespace plat::terminal {

struct MenuEntry {
    win::UINT id = 0;
    std::u32string label;   // the text without its "&" markers
    int mnemonic = -1;      // index of the marked letter in label, -1 for none
    unsigned char key = 0;  // the marked letter in the ANSI set, lower case
    bool separator = false;
    bool grayed = false;
};

// The entries of a system menu as they show: "&" marks the next letter
// ("&&" is an ampersand), a tab becomes two spaces, and an item that does
// not apply to the window's state is grayed (Restore on an open window,
// Minimize on an icon).
std::vector<MenuEntry> menu_entries(const std::vector<windows::MenuItem>& items, bool iconic);

class PopupMenu {
public:
    enum class Result { None, Closed, Chosen };

    // Opens with the entries given, standing on the first that can be chosen.
    void open(std::vector<MenuEntry> entries);
    void close();
    bool is_open() const { return open_; }
    // The entry the menu stands on (-1 when none can be chosen).
    int selected() const { return selected_; }
    const std::vector<MenuEntry>& entries() const { return entries_; }

    // Handles a key or character; on Chosen, *id is the command.
    Result handle(const InputEvent& e, win::UINT* id);
    // Chooses an entry (a click); false when it cannot be chosen.
    bool choose(int index, win::UINT* id);

    // The box's size in cells (borders included).
    int width() const;
    int height() const;
    // Draws the box with its top-left corner at (row, col), moved so that
    // it stays inside the frame as far as it fits; records where it went.
    void draw(Frame& frame, int row, int col);
    // The entry under a cell of the last drawing; -1 for none.
    int entry_at(int row, int col) const;
    // Whether a cell lies inside the last drawing.
    bool contains(int row, int col) const;

private:
    // Moves the selection by step (+1, -1) to the next entry that can be
    // chosen, wrapping round.
    void move(int step);
    bool choosable(int i) const;

    std::vector<MenuEntry> entries_;
    bool open_ = false;
    int selected_ = -1;
    // Where the last drawing went, and the first entry it showed.
    int top_ = 0, left_ = 0, shown_rows_ = 0, first_ = 0, drawn_width_ = 0, drawn_height_ = 0;
};

}  // namespace plat::terminal
