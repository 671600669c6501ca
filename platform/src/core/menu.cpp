// System menus. A top-level window with WS_SYSMENU has one, made on the
// first GetSystemMenu with the standard items Restore, Minimize and Close;
// a program appends its own items after them. Choosing an item sends the
// window WM_SYSCOMMAND with the item's identifier.
#include <algorithm>
#include <cstring>
#include <map>

#include "display/display.h"
#include "core/windows_internal.h"
#include "win/user.h"

namespace plat::menus {

namespace {

struct Menus {
    std::map<win::HMENU, win::HWND> owner;
    win::HMENU last = 0;
    bool listening = false;
};

// The process's menu handles.
Menus& menus() {
    static Menus m;
    return m;
}

// The standard items every system menu starts with.
std::vector<windows::MenuItem> standard_items() {
    return {
        {win::SC_RESTORE, win::MF_STRING, "&Restore"},
        {win::SC_MINIMIZE, win::MF_STRING, "Mi&nimize"},
        {win::SC_CLOSE, win::MF_STRING, "&Close"},
    };
}

// Gives the next free menu handle, walking the 16-bit space round.
win::HMENU next_handle() {
    Menus& m = menus();
    for (int tries = 0; tries < 0x10000; ++tries) {
        m.last = static_cast<win::HMENU>(m.last + 1);
        if (m.last != 0 && m.owner.count(m.last) == 0) return m.last;
    }
    return 0;
}

// The window record that owns a menu handle; null when none lives.
windows::Window* window_of(win::HMENU menu) {
    auto& owner = menus().owner;
    auto it = owner.find(menu);
    if (it == owner.end()) return nullptr;
    windows::Window* w = windows::find(it->second);
    return w != nullptr && w->system_menu == menu ? w : nullptr;
}

// Finds an item by position or by command identifier; null when none.
windows::MenuItem* item(windows::Window* w, win::UINT id_or_position, win::UINT flags) {
    auto& items = w->menu_items;
    if (flags & win::MF_BYPOSITION) {
        if (id_or_position >= items.size()) return nullptr;
        return &items[id_or_position];
    }
    for (auto& i : items)
        if (i.id == id_or_position && !(i.flags & win::MF_SEPARATOR)) return &i;
    return nullptr;
}

}  // namespace

}  // namespace plat::menus

namespace win {

// Gives a window's system menu, made with the standard items at first use.
// revert TRUE puts the standard items back and returns 0. Windows without
// WS_SYSMENU and child windows have none.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
    using namespace plat::menus;
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr || w->parent != 0 || !(w->style & WS_SYSMENU)) return 0;
    Menus& m = menus();
    if (!m.listening) {
        m.listening = true;
        plat::windows::on_destroy([](HWND gone) {
            auto& owner = menus().owner;
            for (auto it = owner.begin(); it != owner.end();) {
                if (it->second == gone) it = owner.erase(it);
                else ++it;
            }
        });
    }
    if (revert) {
        if (w->system_menu != 0) w->menu_items = standard_items();
        return 0;
    }
    if (w->system_menu == 0) {
        HMENU handle = next_handle();
        if (handle == 0) return 0;
        w->system_menu = handle;
        w->menu_items = standard_items();
        m.owner[handle] = hwnd;
    }
    return w->system_menu;
}

// Appends an item (or a separator) to a system menu.
BOOL AppendMenu(HMENU menu, UINT flags, UINT id, const char* text) {
    plat::windows::Window* w = plat::menus::window_of(menu);
    if (w == nullptr) return FALSE;
    plat::windows::MenuItem i;
    i.id = (flags & MF_SEPARATOR) ? 0 : id;
    i.flags = flags;
    if (!(flags & MF_SEPARATOR) && text != nullptr) i.text = text;
    w->menu_items.push_back(std::move(i));
    return TRUE;
}

// Tells the display to show the window's menus anew.
BOOL DrawMenuBar(HWND hwnd) {
    if (plat::windows::find(hwnd) == nullptr) return FALSE;
    plat::display::backend().windows_changed();
    return TRUE;
}

// Number of items of a menu; -1 for no menu.
int GetMenuItemCount(HMENU menu) {
    plat::windows::Window* w = plat::menus::window_of(menu);
    return w != nullptr ? static_cast<int>(w->menu_items.size()) : -1;
}

// The command identifier of the item at a position; 0xFFFFFFFF when none.
UINT GetMenuItemID(HMENU menu, int position) {
    plat::windows::Window* w = plat::menus::window_of(menu);
    if (w == nullptr || position < 0 || position >= static_cast<int>(w->menu_items.size()))
        return 0xFFFFFFFFu;
    return w->menu_items[static_cast<std::size_t>(position)].id;
}

// Copies an item's text; returns its length (0 when there is no such item).
int GetMenuString(HMENU menu, UINT id_or_position, char* buffer, int size, UINT flags) {
    plat::windows::Window* w = plat::menus::window_of(menu);
    if (w == nullptr) return 0;
    plat::windows::MenuItem* i = plat::menus::item(w, id_or_position, flags);
    if (i == nullptr) return 0;
    int n = static_cast<int>(i->text.size());
    if (buffer == nullptr || size <= 0) return n;
    n = std::min(n, size - 1);
    std::memcpy(buffer, i->text.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

}  // namespace win
