// Window classes and windows: registration, creation and destruction, the
// show state (icons, WM_QUERYOPEN), z-order, activation and the keyboard
// focus, titles and window extra values.
//
// Records are owned by the table and handed out by pointer; every call that
// sends a message can create or destroy windows, so the code here looks a
// window up again after each SendMessage instead of keeping its pointer.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/class_lock.h"
#include "core/core_internal.h"
#include "display/display.h"
#include "core/windows_internal.h"
#include "win/gdi.h"
#include "win/kernel.h"
#include "win/user.h"

namespace plat::windows {

namespace {

struct Class {
    std::string name;
    win::WNDCLASS wc{};
    int lock_fd = class_lock::kNoLock;
};

struct Table {
    std::map<std::string, Class> classes;  // by lower-case name
    std::map<win::HWND, std::unique_ptr<Window>> windows;
    std::vector<win::HWND> order;  // creation order
    std::vector<win::HWND> z;      // top-level windows, front first
    win::HWND focus = 0;
    win::HWND active = 0;
    win::HWND last_handle = 0;
    std::vector<std::function<void(win::HWND)>> destroy_listeners;

    // Gives back the class locks when the process's table goes away.
    ~Table() {
        for (auto& entry : classes) class_lock::release(entry.second.lock_fd);
    }
};

// The process's window table.
Table& table() {
    static Table t;
    return t;
}

// Lower-cases a class name (class names match without regard to case).
std::string class_key(const char* name) {
    return ascii::lower(name != nullptr ? name : "");
}

// Gives the next window handle: the 16-bit space is walked round, skipping
// 0 and live handles, so that a handle is not reused soon after its window
// died. Returns 0 when every handle is in use.
win::HWND next_handle() {
    Table& t = table();
    for (int tries = 0; tries < 0x10000; ++tries) {
        t.last_handle = static_cast<win::HWND>(t.last_handle + 1);
        if (t.last_handle != 0 && t.windows.count(t.last_handle) == 0) return t.last_handle;
    }
    return 0;
}

// Tells the backend that what it shows of the windows may have changed.
void changed() { display::backend().windows_changed(); }

// Resizes a surface to the cells of a client area, keeping what overlaps.
void resize_surface(display::Surface& s, int width, int height) {
    int cols = std::max(0, width / win::CELL_WIDTH);
    int rows = std::max(0, height / win::CELL_HEIGHT);
    if (cols == s.cols && rows == s.rows) return;
    std::vector<display::Cell> cells(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    for (int r = 0; r < std::min(rows, s.rows); ++r)
        for (int c = 0; c < std::min(cols, s.cols); ++c)
            cells[static_cast<std::size_t>(r * cols + c)] = s.cells[static_cast<std::size_t>(r * s.cols + c)];
    s.cols = cols;
    s.rows = rows;
    s.cells = std::move(cells);
}

// The top-level window that contains a window (itself when it is one).
win::HWND top_of(win::HWND hwnd) {
    Window* w = find(hwnd);
    while (w != nullptr && w->parent != 0) {
        Window* p = find(w->parent);
        if (p == nullptr) break;
        w = p;
    }
    return w != nullptr ? w->hwnd : 0;
}

// Whether `inner` is `outer` or one of its descendants.
bool within(win::HWND inner, win::HWND outer) {
    for (Window* w = find(inner); w != nullptr; w = find(w->parent))
        if (w->hwnd == outer) return true;
    return false;
}

// The first visible top-level window in z-order other than `except`,
// preferring one that is not an icon; 0 when none.
win::HWND next_active(win::HWND except) {
    win::HWND icon = 0;
    for (win::HWND h : table().z) {
        Window* w = find(h);
        if (h == except || w == nullptr || w->dying || !w->visible) continue;
        if (!w->iconic) return h;
        if (icon == 0) icon = h;
    }
    return icon;
}

// Moves a top-level window to the front of the z-order.
void raise(win::HWND top) {
    auto& z = table().z;
    auto it = std::find(z.begin(), z.end(), top);
    if (it == z.end()) return;
    z.erase(it);
    z.insert(z.begin(), top);
}

// Takes the focus away from the window that has it (WM_KILLFOCUS with no
// successor) when it lies within `hwnd`.
void drop_focus_within(win::HWND hwnd) {
    Table& t = table();
    if (t.focus == 0 || !within(t.focus, hwnd)) return;
    win::HWND old = t.focus;
    t.focus = 0;
    win::SendMessage(old, win::WM_KILLFOCUS, 0, 0);
}

// Activates a window's top-level window: it comes to the front and becomes
// the active window, and takes the focus when it is not an icon and the
// focus is not already inside it.
void activate(win::HWND hwnd) {
    win::HWND top = top_of(hwnd);
    if (top == 0) return;
    raise(top);
    table().active = top;
    Window* w = find(top);
    if (w != nullptr && !w->iconic && !(table().focus != 0 && within(table().focus, top)))
        win::SetFocus(top);
}

// Sends WM_SIZE with the window's present size and state.
void send_size(win::HWND hwnd) {
    Window* w = find(hwnd);
    if (w == nullptr) return;
    win::WPARAM kind = w->iconic ? win::SIZE_MINIMIZED : win::SIZE_RESTORED;
    win::SendMessage(hwnd, win::WM_SIZE, kind,
                     win::MAKELPARAM(static_cast<win::WORD>(w->client_width),
                                     static_cast<win::WORD>(w->client_height)));
}

// Removes a window's record after its WM_DESTROY and its children's.
void remove_record(win::HWND hwnd) {
    Table& t = table();
    for (auto& listener : std::vector<std::function<void(win::HWND)>>(t.destroy_listeners)) listener(hwnd);
    timers::kill_all(hwnd);
    queue::purge(hwnd);
    Window* w = find(hwnd);
    if (w == nullptr) return;
    if (Window* p = find(w->parent)) {
        auto& c = p->children;
        c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
    }
    t.order.erase(std::remove(t.order.begin(), t.order.end(), hwnd), t.order.end());
    t.z.erase(std::remove(t.z.begin(), t.z.end(), hwnd), t.z.end());
    if (t.focus == hwnd) t.focus = 0;
    t.windows.erase(hwnd);
    if (t.active == hwnd) t.active = next_active(0);
}

// Sends WM_DESTROY to a window, then destroys its children the same way,
// then removes its record: the parent's handler still sees its children.
void destroy_tree(win::HWND hwnd) {
    win::SendMessage(hwnd, win::WM_DESTROY, 0, 0);
    Window* w = find(hwnd);
    if (w == nullptr) return;
    std::vector<win::HWND> children = w->children;
    for (win::HWND child : children)
        if (find(child) != nullptr) destroy_tree(child);
    remove_record(hwnd);
}

// Marks a window and its descendants as being destroyed.
void mark_dying(win::HWND hwnd) {
    Window* w = find(hwnd);
    if (w == nullptr) return;
    w->dying = true;
    for (win::HWND child : w->children) mark_dying(child);
}

}  // namespace

// Looks a live window up.
Window* find(win::HWND hwnd) {
    if (hwnd == 0) return nullptr;
    auto& windows = table().windows;
    auto it = windows.find(hwnd);
    return it != windows.end() ? it->second.get() : nullptr;
}

// Lists the top-level windows front first.
std::vector<win::HWND> top_level_windows() {
    std::vector<win::HWND> result;
    for (win::HWND h : table().z)
        if (Window* w = find(h); w != nullptr && !w->dying) result.push_back(h);
    return result;
}

// Returns the active top-level window.
win::HWND active_window() { return table().active; }

// Posts an input message for a window.
bool post_input(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    if (find(hwnd) == nullptr) return false;
    return win::PostMessage(hwnd, msg, wparam, lparam) != 0;
}

// Resizes a window's client area as a display resize would.
void set_client_size(win::HWND hwnd, int width, int height) {
    Window* w = find(hwnd);
    if (w == nullptr) return;
    w->client_width = std::clamp(width, 0, 0x7FFF);
    w->client_height = std::clamp(height, 0, 0x7FFF);
    resize_surface(w->surface, w->client_width, w->client_height);
    win::InvalidateRect(hwnd, nullptr, win::TRUE);
    send_size(hwnd);
}

// Adds a function to call when a window goes away.
void on_destroy(std::function<void(win::HWND)> listener) {
    table().destroy_listeners.push_back(std::move(listener));
}

// Counts the live windows.
int count() { return static_cast<int>(table().windows.size()); }

// Returns the window with the keyboard focus.
win::HWND focus_window() { return table().focus; }

// Whether the window and its ancestors are shown (visible, not icons).
bool is_showing(win::HWND hwnd) {
    Window* w = find(hwnd);
    if (w == nullptr) return false;
    for (; w != nullptr; w = find(w->parent))
        if (!w->visible || w->iconic || w->dying) return false;
    return true;
}

// Windows in the order they were made.
const std::vector<win::HWND>& creation_order() { return table().order; }

}  // namespace plat::windows

namespace win {

using plat::windows::find;
using plat::windows::Window;

// Registers a class. A name registered already in this process fails, and
// so does a class of the program (instance 0 or the program's instance)
// while another running copy of the same program file holds its name.
// Classes of shared libraries are private to the process, as a library
// loaded once serves every program that uses it.
BOOL RegisterClass(const WNDCLASS* wc) {
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpszClassName[0] == '\0') return FALSE;
    if (wc->cbWndExtra < 0 || wc->cbWndExtra > 0x7FFF || wc->cbClsExtra < 0) return FALSE;
    auto& t = plat::windows::table();
    std::string key = plat::windows::class_key(wc->lpszClassName);
    if (t.classes.count(key) != 0) return FALSE;
    int lock = plat::class_lock::kNoLock;
    if (wc->hInstance == 0 || wc->hInstance == GetProgramInstance()) {
        lock = plat::class_lock::acquire(wc->lpszClassName);
        if (lock == plat::class_lock::kHeldElsewhere) return FALSE;
    }
    plat::windows::Class c;
    c.name = wc->lpszClassName;
    c.wc = *wc;
    c.wc.lpszClassName = nullptr;  // the copy's strings are not kept
    c.wc.lpszMenuName = nullptr;
    c.lock_fd = lock;
    t.classes.emplace(key, std::move(c));
    return TRUE;
}

// Removes a class; windows of it that still live keep what they copied.
BOOL UnregisterClass(const char* class_name, HINSTANCE) {
    auto& t = plat::windows::table();
    auto it = t.classes.find(plat::windows::class_key(class_name));
    if (it == t.classes.end()) return FALSE;
    plat::class_lock::release(it->second.lock_fd);
    t.classes.erase(it);
    return TRUE;
}

// Copies a window's class name; returns its length, 0 for no window.
int GetClassName(HWND hwnd, char* buffer, int size) {
    Window* w = find(hwnd);
    if (w == nullptr || buffer == nullptr || size <= 0) return 0;
    int n = std::min(static_cast<int>(w->class_name.size()), size - 1);
    std::memcpy(buffer, w->class_name.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

// Creates a window without an extended style.
HWND CreateWindow(const char* class_name, const char* title, DWORD style, int x, int y, int width,
                  int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    return CreateWindowEx(0, class_name, title, style, x, y, width, height, parent, menu, instance,
                          param);
}

// Creates a window: the record is made and entered first, then WM_CREATE
// runs with the creation record; -1 from it destroys the window again. A
// parent makes a child only with WS_CHILD; a top-level window whose size is
// CW_USEDEFAULT gets the display's default client size, a child 0 x 0.
HWND CreateWindowEx(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x,
                    int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                    void* param) {
    auto& t = plat::windows::table();
    auto cls = t.classes.find(plat::windows::class_key(class_name));
    if (cls == t.classes.end()) return 0;
    bool child = (style & WS_CHILD) != 0;
    if (child) {
        Window* p = find(parent);
        if (p == nullptr || p->dying) return 0;
    } else {
        parent = 0;
    }
    HWND hwnd = plat::windows::next_handle();
    if (hwnd == 0) return 0;

    auto record = std::make_unique<Window>();
    Window& w = *record;
    const WNDCLASS& wc = cls->second.wc;
    w.hwnd = hwnd;
    w.class_name = cls->second.name;
    w.class_style = wc.style;
    w.class_background = wc.hbrBackground;
    w.proc = wc.lpfnWndProc;
    w.title = title != nullptr ? title : "";
    w.style = style & ~(WS_VISIBLE | WS_MINIMIZE);
    w.parent = parent;
    w.instance = instance;
    w.extra_bytes = wc.cbWndExtra;
    w.extra.assign(static_cast<std::size_t>((wc.cbWndExtra + 3) / 4), 0);
    if (width == CW_USEDEFAULT || height == CW_USEDEFAULT) {
        if (child) {
            width = width == CW_USEDEFAULT ? 0 : width;
            height = height == CW_USEDEFAULT ? 0 : height;
        } else {
            int dw = 0, dh = 0;
            plat::display::backend().default_client_size(&dw, &dh);
            if (width == CW_USEDEFAULT) width = dw;
            if (height == CW_USEDEFAULT) height = dh;
        }
    }
    w.client_width = std::clamp(width, 0, 0x7FFF);
    w.client_height = std::clamp(height, 0, 0x7FFF);
    plat::windows::resize_surface(w.surface, w.client_width, w.client_height);

    t.windows.emplace(hwnd, std::move(record));
    t.order.push_back(hwnd);
    if (child) find(parent)->children.push_back(hwnd);
    else t.z.insert(t.z.begin(), hwnd);

    CREATESTRUCT cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cx = width;
    cs.cy = height;
    cs.x = x;
    cs.y = y;
    cs.style = style;
    cs.lpszName = title;
    cs.lpszClass = class_name;
    cs.dwExStyle = ex_style;
    LRESULT created = SendMessage(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs));
    if (find(hwnd) == nullptr) return 0;  // the handler destroyed it
    if (created == -1) {
        DestroyWindow(hwnd);
        return 0;
    }
    plat::windows::send_size(hwnd);
    if (find(hwnd) == nullptr) return 0;
    if (style & WS_VISIBLE) ShowWindow(hwnd, (style & WS_MINIMIZE) ? SW_SHOWMINNOACTIVE : SW_SHOW);
    else if (style & WS_MINIMIZE) find(hwnd)->iconic = true;
    if (find(hwnd) == nullptr) return 0;
    plat::windows::changed();
    return hwnd;
}

// Destroys a window and its children. The focus, when inside, goes away
// first (WM_KILLFOCUS); then the window gets WM_DESTROY, then each child in
// the same way, and the records go last, children first. A window that is
// already being destroyed is not destroyed twice.
BOOL DestroyWindow(HWND hwnd) {
    Window* w = find(hwnd);
    if (w == nullptr || w->dying) return FALSE;
    plat::windows::drop_focus_within(hwnd);
    w = find(hwnd);
    if (w == nullptr || w->dying) return FALSE;
    w->visible = false;
    plat::windows::mark_dying(hwnd);
    plat::windows::destroy_tree(hwnd);
    plat::windows::changed();
    return TRUE;
}

// Whether a handle names a live window.
BOOL IsWindow(HWND hwnd) { return find(hwnd) != nullptr ? TRUE : FALSE; }

// Changes a window's show state. Icons: SW_SHOWMINIMIZED (activates),
// SW_MINIMIZE (activates the next window), SW_SHOWMINNOACTIVE. Restoring an
// icon (SW_SHOWNORMAL, SW_RESTORE, SW_SHOWMAXIMIZED, SW_SHOWNOACTIVATE)
// first asks it with WM_QUERYOPEN; 0 keeps it an icon. WM_SIZE follows a
// change between icon and open. Returns whether it was visible before.
BOOL ShowWindow(HWND hwnd, int cmd) {
    Window* w = find(hwnd);
    if (w == nullptr || w->dying) return FALSE;
    BOOL was_visible = w->visible ? TRUE : FALSE;
    bool was_showing = plat::windows::is_showing(hwnd);
    bool was_iconic = w->iconic;
    auto& t = plat::windows::table();
    switch (cmd) {
    case SW_HIDE:
        if (!w->visible) return FALSE;
        w->visible = false;
        plat::windows::drop_focus_within(hwnd);
        if (t.active == hwnd) t.active = plat::windows::next_active(hwnd);
        break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
        w->visible = true;
        w->iconic = true;
        plat::windows::drop_focus_within(hwnd);
        w = find(hwnd);
        if (w == nullptr) return was_visible;
        if (cmd == SW_SHOWMINIMIZED) {
            plat::windows::activate(hwnd);
        } else if (cmd == SW_MINIMIZE && w->parent == 0 && t.active == hwnd) {
            HWND next = plat::windows::next_active(hwnd);
            if (next != 0) plat::windows::activate(next);
        }
        if (!was_iconic) plat::windows::send_size(hwnd);
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWMAXIMIZED:
    case SW_SHOWNOACTIVATE:
        if (w->iconic) {
            LRESULT open = SendMessage(hwnd, WM_QUERYOPEN, 0, 0);
            w = find(hwnd);
            if (w == nullptr) return was_visible;
            if (open == 0) {
                // The window stays an icon; it is still shown as one.
                if (!w->visible) {
                    w->visible = true;
                    plat::windows::changed();
                }
                return was_visible;
            }
            w->iconic = false;
        }
        w->visible = true;
        if (cmd != SW_SHOWNOACTIVATE) plat::windows::activate(hwnd);
        if (was_iconic) plat::windows::send_size(hwnd);
        break;
    case SW_SHOW:
        w->visible = true;
        plat::windows::activate(hwnd);
        break;
    case SW_SHOWNA:
        w->visible = true;
        break;
    default:
        return was_visible;
    }
    // A window that comes into view is painted whole.
    if (!was_showing && plat::windows::is_showing(hwnd)) InvalidateRect(hwnd, nullptr, TRUE);
    if (find(hwnd) != nullptr) plat::windows::changed();
    return was_visible;
}

// Whether a window is an icon.
BOOL IsIconic(HWND hwnd) {
    Window* w = find(hwnd);
    return w != nullptr && w->iconic ? TRUE : FALSE;
}

// Whether a window and all its ancestors are visible.
BOOL IsWindowVisible(HWND hwnd) {
    Window* w = find(hwnd);
    if (w == nullptr) return FALSE;
    for (; w != nullptr; w = find(w->parent))
        if (!w->visible) return FALSE;
    return TRUE;
}

// Brings a window's top-level window to the front and activates it.
BOOL BringWindowToTop(HWND hwnd) {
    Window* w = find(hwnd);
    if (w == nullptr || w->dying) return FALSE;
    plat::windows::activate(hwnd);
    plat::windows::changed();
    return TRUE;
}

// The parent of a child window; 0 for a top-level window.
HWND GetParent(HWND hwnd) {
    Window* w = find(hwnd);
    return w != nullptr ? w->parent : 0;
}

// Sets a window's title through WM_SETTEXT (DefWindowProc stores it).
BOOL SetWindowText(HWND hwnd, const char* text) {
    if (find(hwnd) == nullptr) return FALSE;
    return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : "")) != 0
               ? TRUE
               : FALSE;
}

// Copies a window's title; returns its length.
int GetWindowText(HWND hwnd, char* buffer, int size) {
    Window* w = find(hwnd);
    if (w == nullptr || buffer == nullptr || size <= 0) return 0;
    int n = std::min(static_cast<int>(w->title.size()), size - 1);
    std::memcpy(buffer, w->title.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

// Moves the keyboard focus. The new window's top-level window is activated;
// the old focus window gets WM_KILLFOCUS (wParam the new one), then the new
// one WM_SETFOCUS (wParam the old one), unless the first handler moved the
// focus again. SetFocus(0) takes the focus away. Returns the old focus.
HWND SetFocus(HWND hwnd) {
    auto& t = plat::windows::table();
    HWND old = t.focus;
    if (hwnd != 0) {
        Window* w = find(hwnd);
        if (w == nullptr || w->dying) return 0;
    }
    if (hwnd == old) return old;
    if (hwnd != 0) {
        HWND top = plat::windows::top_of(hwnd);
        plat::windows::raise(top);
        t.active = top;
    }
    t.focus = hwnd;
    if (find(old) != nullptr) SendMessage(old, WM_KILLFOCUS, hwnd, 0);
    if (hwnd != 0 && t.focus == hwnd && find(hwnd) != nullptr) SendMessage(hwnd, WM_SETFOCUS, old, 0);
    plat::windows::changed();
    return old;
}

// The window with the keyboard focus, 0 when none.
HWND GetFocus() { return plat::windows::table().focus; }

// The active top-level window, 0 when none.
HWND GetActiveWindow() { return plat::windows::table().active; }

namespace {

// Finds the slot of a window extra value: index must be a multiple of 4
// and the 4 bytes must lie within cbWndExtra. Null otherwise.
LONG_PTR* long_slot(HWND hwnd, int index) {
    Window* w = find(hwnd);
    if (w == nullptr || index < 0 || index % 4 != 0 || index + 4 > w->extra_bytes) return nullptr;
    return &w->extra[static_cast<std::size_t>(index / 4)];
}

// Finds the slot of a window extra word and the shift of the word within
// the slot's low 32 bits: index must be even and the 2 bytes within cbWndExtra.
LONG_PTR* word_slot(HWND hwnd, int index, int* shift) {
    Window* w = find(hwnd);
    if (w == nullptr || index < 0 || index % 2 != 0 || index + 2 > w->extra_bytes) return nullptr;
    *shift = (index % 4) * 8;
    return &w->extra[static_cast<std::size_t>(index / 4)];
}

}  // namespace

// Reads a pointer-sized window extra value; 0 for an index out of range.
LONG_PTR GetWindowLong(HWND hwnd, int index) {
    LONG_PTR* slot = long_slot(hwnd, index);
    return slot != nullptr ? *slot : 0;
}

// Stores a pointer-sized window extra value; returns the previous one.
LONG_PTR SetWindowLong(HWND hwnd, int index, LONG_PTR value) {
    LONG_PTR* slot = long_slot(hwnd, index);
    if (slot == nullptr) return 0;
    LONG_PTR old = *slot;
    *slot = value;
    return old;
}

// Reads a 16-bit window extra value.
WORD GetWindowWord(HWND hwnd, int index) {
    int shift = 0;
    LONG_PTR* slot = word_slot(hwnd, index, &shift);
    if (slot == nullptr) return 0;
    return static_cast<WORD>((static_cast<std::uintptr_t>(*slot) >> shift) & 0xFFFF);
}

// Stores a 16-bit window extra value; returns the previous one.
WORD SetWindowWord(HWND hwnd, int index, WORD value) {
    int shift = 0;
    LONG_PTR* slot = word_slot(hwnd, index, &shift);
    if (slot == nullptr) return 0;
    auto bits = static_cast<std::uintptr_t>(*slot);
    WORD old = static_cast<WORD>((bits >> shift) & 0xFFFF);
    bits = (bits & ~(std::uintptr_t{0xFFFF} << shift)) | (std::uintptr_t{value} << shift);
    *slot = static_cast<LONG_PTR>(bits);
    return old;
}

// Every program has one icon: a fixed non-zero handle.
HICON LoadIcon(HINSTANCE, const char*) { return 1; }

// The arrow cursor: a fixed non-zero handle.
HCURSOR LoadCursor(HINSTANCE, const char*) { return 1; }

}  // namespace win
