// The terminal desktop's pop-up menu.
#include "display/terminal_menu.h"

#include <algorithm>

#include "core/ascii.h"
#include "win/user.h"

namespace plat::terminal {

// Turns a window's menu items into the entries the box shows.
std::vector<MenuEntry> menu_entries(const std::vector<windows::MenuItem>& items, bool iconic) {
    std::vector<MenuEntry> out;
    for (const windows::MenuItem& item : items) {
        MenuEntry e;
        e.id = item.id;
        e.separator = (item.flags & win::MF_SEPARATOR) != 0;
        e.grayed = (item.flags & win::MF_GRAYED) != 0;
        // The iconic state only adds graying. An item already flagged MF_GRAYED stays gray
        // whatever the state, and ids other than these two keep what their flags say.
        if (item.id == win::SC_RESTORE && !iconic) e.grayed = true;
        if (item.id == win::SC_MINIMIZE && iconic) e.grayed = true;
        const std::string& t = item.text;
        for (std::size_t i = 0; i < t.size(); ++i) {
            auto c = static_cast<unsigned char>(t[i]);
            // "&Close" gives the label "Close" with mnemonic 0 and key 'c', and "A&&B" gives "A&B"
            // with no mnemonic. An "&" at the very end has nothing to mark, so it falls through to
            // the last branch and shows as itself.
            if (c == '&' && i + 1 < t.size()) {
                auto next = static_cast<unsigned char>(t[i + 1]);
                ++i;
                if (next != '&' && e.mnemonic < 0) {
                    // The index is taken before the letter is pushed, and from the label rather
                    // than the text, because dropped markers and widened tabs shift the positions.
                    // Only the first marked letter counts; later ones just lose their "&".
                    e.mnemonic = static_cast<int>(e.label.size());
                    e.key = static_cast<unsigned char>(ascii::lower(static_cast<char>(next)));
                }
                e.label.push_back(ansi_glyph(next));
            } else if (c == '\t') {
                e.label += U"  ";
            } else {
                e.label.push_back(ansi_glyph(c));
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Opens the menu on its first choosable entry.
void PopupMenu::open(std::vector<MenuEntry> entries) {
    entries_ = std::move(entries);
    open_ = true;
    // With no selection, move(+1) starts its search at entry 0. If nothing can be chosen, the
    // selection stays -1.
    selected_ = -1;
    first_ = 0;
    move(+1);
}

// Closes the menu.
void PopupMenu::close() {
    open_ = false;
    entries_.clear();
    selected_ = -1;
    // A zero size keeps contains() false after the menu is opened again until draw() has placed
    // the new box.
    drawn_width_ = drawn_height_ = 0;
}

// Whether an entry can be chosen.
bool PopupMenu::choosable(int i) const {
    // The range check lets callers pass -1, for "no selection" or "no entry hit", without testing
    // it first.
    if (i < 0 || i >= static_cast<int>(entries_.size())) return false;
    const MenuEntry& e = entries_[static_cast<std::size_t>(i)];
    return !e.separator && !e.grayed;
}

// Moves the selection to the next choosable entry in a direction.
void PopupMenu::move(int step) {
    int n = static_cast<int>(entries_.size());
    if (n == 0) return;
    int at = selected_;
    // At most n steps visit every entry once, so a menu with nothing to choose ends the loop and
    // leaves the selection as it was.
    for (int tries = 0; tries < n; ++tries) {
        // Adding n keeps the remainder from going negative: with 5 entries, going up from 0 gives
        // (0 - 1 + 5) % 5 = 4. From no selection, the search starts at the end that the direction
        // comes from.
        at = at < 0 ? (step > 0 ? 0 : n - 1) : (at + step + n) % n;
        if (choosable(at)) {
            selected_ = at;
            return;
        }
    }
}

// Handles the menu's keys.
PopupMenu::Result PopupMenu::handle(const InputEvent& e, win::UINT* id) {
    if (!open_) return Result::None;
    if (e.kind == InputEvent::Kind::Key) {
        switch (e.vk) {
        case win::VK_UP: move(-1); return Result::None;
        case win::VK_DOWN: move(+1); return Result::None;
        case win::VK_HOME: selected_ = -1; move(+1); return Result::None;
        case win::VK_END: selected_ = -1; move(-1); return Result::None;
        case win::VK_ESCAPE:
        case VK_F10: close(); return Result::Closed;
        case win::VK_RETURN:
            // Enter with nothing choosable selected leaves the menu open and *id untouched.
            if (!choosable(selected_)) return Result::None;
            *id = entries_[static_cast<std::size_t>(selected_)].id;
            // The id has to be copied out before this call, since close() empties the entries.
            close();
            return Result::Chosen;
        default: return Result::None;
        }
    }
    if (e.kind == InputEvent::Kind::Char) {
        unsigned char want = static_cast<unsigned char>(ascii::lower(static_cast<char>(e.ch)));
        for (int i = 0; i < static_cast<int>(entries_.size()); ++i) {
            const MenuEntry& m = entries_[static_cast<std::size_t>(i)];
            // The key was lowered when the entries were built, so case does not matter. Where two
            // entries share a letter, the first choosable one wins.
            if (m.mnemonic >= 0 && m.key == want && choosable(i)) {
                *id = m.id;
                close();
                return Result::Chosen;
            }
        }
    }
    return Result::None;
}

// Chooses an entry by its index and closes the menu.
bool PopupMenu::choose(int index, win::UINT* id) {
    if (!open_ || !choosable(index)) return false;
    *id = entries_[static_cast<std::size_t>(index)].id;
    close();
    return true;
}

// The box's width: the longest label, a space each side, two borders.
int PopupMenu::width() const {
    std::size_t longest = 0;
    for (const MenuEntry& e : entries_) longest = std::max(longest, e.label.size());
    return static_cast<int>(longest) + 4;
}

// The box's height: one row an entry and two borders.
int PopupMenu::height() const { return static_cast<int>(entries_.size()) + 2; }

// Draws the box; entries that do not fit scroll so the selection shows.
void PopupMenu::draw(Frame& f, int row, int col) {
    int w = std::min(width(), f.cols);
    int h = std::min(height(), f.rows);
    if (w <= 0 || h <= 0) {
        drawn_width_ = drawn_height_ = 0;
        return;
    }
    // Since h is at most the frame's rows, the upper bound is never negative, as clamp requires. A
    // 6-row box asked for at row 22 of 25 moves up to row 19.
    top_ = std::clamp(row, 0, f.rows - h);
    left_ = std::clamp(col, 0, f.cols - w);
    drawn_width_ = w;
    drawn_height_ = h;
    // With room for borders the entries go between them; a box squeezed to
    // two rows or fewer shows entries only.
    bool borders = h >= 3;
    shown_rows_ = borders ? h - 2 : h;
    int n = static_cast<int>(entries_.size());
    // Scrolls only as far as needed. Ten entries in an 8-row frame leave 6 rows between the
    // borders; selecting entry 7 gives a first entry of 7 - 6 + 1 = 2, so 2 to 7 show.
    if (selected_ >= 0) {
        if (selected_ < first_) first_ = selected_;
        if (selected_ >= first_ + shown_rows_) first_ = selected_ - shown_rows_ + 1;
    }
    // Stops the list from scrolling past its end, for instance when the frame has grown since the
    // last drawing.
    first_ = std::clamp(first_, 0, std::max(0, n - shown_rows_));
    int body_top = borders ? top_ + 1 : top_;
    if (borders) {
        f.put(top_, left_, U'┌', Style::Menu);
        f.put(top_ + h - 1, left_, U'└', Style::Menu);
        for (int c = 1; c < w - 1; ++c) {
            f.put(top_, left_ + c, U'─', Style::Menu);
            f.put(top_ + h - 1, left_ + c, U'─', Style::Menu);
        }
        f.put(top_, left_ + w - 1, U'┐', Style::Menu);
        f.put(top_ + h - 1, left_ + w - 1, U'┘', Style::Menu);
    }
    for (int k = 0; k < shown_rows_; ++k) {
        int i = first_ + k;
        int r = body_top + k;
        // Reached when the box has more rows than entries, as with an empty menu, whose two rows
        // are both drawn blank.
        if (i >= n) {
            f.fill_row(r, left_, w, Style::Menu);
            continue;
        }
        const MenuEntry& e = entries_[static_cast<std::size_t>(i)];
        if (e.separator) {
            f.put(r, left_, U'├', Style::Menu);
            for (int c = 1; c < w - 1; ++c) f.put(r, left_ + c, U'─', Style::Menu);
            f.put(r, left_ + w - 1, U'┤', Style::Menu);
            continue;
        }
        bool sel = i == selected_;
        Style base = e.grayed ? Style::MenuGrayed : sel ? Style::MenuSelected : Style::Menu;
        Style mark = e.grayed ? Style::MenuGrayed : sel ? Style::MenuSelectedMnemonic : Style::MenuMnemonic;
        f.put(r, left_, U'│', Style::Menu);
        // Filling first gives the padding and the space after a short label the entry's style, so
        // a selection shows as a full bar.
        f.fill_row(r, left_ + 1, w - 2, base);
        // The label starts after the border and one space. A label of 5 in a box 9 wide takes
        // columns 2 to 6; in a box cut to 7 it loses its last character to keep the right border.
        for (int c = 0; c < static_cast<int>(e.label.size()) && c + 2 < w - 1; ++c)
            f.put(r, left_ + 2 + c, e.label[static_cast<std::size_t>(c)], c == e.mnemonic ? mark : base);
        f.put(r, left_ + w - 1, U'│', Style::Menu);
    }
}

// The entry under a cell of the last drawing.
int PopupMenu::entry_at(int row, int col) const {
    if (!contains(row, col)) return -1;
    // This must use the same limit as draw(), or clicks would land one row off. On a border row, k
    // is -1 or shown_rows_, and both are turned away below.
    bool borders = drawn_height_ >= 3;
    int k = row - (borders ? top_ + 1 : top_);
    if (k < 0 || k >= shown_rows_) return -1;
    int i = first_ + k;
    // Separators and grayed entries are returned too; choose() is what refuses them.
    return i < static_cast<int>(entries_.size()) ? i : -1;
}

// Whether a cell lies in the last drawing.
bool PopupMenu::contains(int row, int col) const {
    return open_ && row >= top_ && row < top_ + drawn_height_ && col >= left_ && col < left_ + drawn_width_;
}

}  // namespace plat::terminal
