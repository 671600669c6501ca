// The message queue of the process and the calls that move messages:
// posting, sending, getting and peeking, translating and dispatching, the
// default window procedure, the quit message and registered messages.
//
// What GetMessage and PeekMessage hand out, in this order:
//  1. posted messages, oldest first (socket events and display input are
//     posted by the event loop's callbacks, whose turn runs first);
//  2. the quit message;
//  3. WM_PAINT for a shown window with an invalid region;
//  4. WM_TIMER for a due timer.
// Paint and timer messages are made when asked for, never stored, so
// invalidations merge and a late timer makes one message.
//
// Handlers may pump messages to any depth. A message is copied out of the
// queue before it is dispatched and no position in the queue is held across
// a call of a window procedure, so nested pumping keeps the queue whole.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "core/ascii.h"
#include "core/core_internal.h"
#include "core/loop.h"
#include "core/ring.h"
#include "core/windows_internal.h"
#include "win/gdi.h"
#include "win/user.h"
#include "core/yield.h"

namespace plat::queue {

namespace {

// A queue that grows past this holds messages nobody takes; further posts fail.
constexpr std::size_t kMaxPosted = 1u << 20;

// The longest a PeekMessage that yields waits, in real milliseconds.
constexpr int kYieldWaitMs = 50;

// Room for this many posted messages is made at start: the bursts of a
// busy server fit in it without asking for memory.
constexpr std::size_t kPostedRoom = 4096;

struct Queue {
    Ring<win::MSG> posted{kPostedRoom};
    bool quit = false;
    int quit_code = 0;
    std::map<std::string, win::UINT> registered;  // by lower-case name
    win::UINT next_registered = 0xC000;
};

// The process's queue.
Queue& queue() {
    static Queue q;
    return q;
}

// Whether a message number lies in a filter range (0, 0 takes every message).
bool in_range(win::UINT msg, win::UINT first, win::UINT last) {
    if (first == 0 && last == 0) return true;
    return msg >= first && msg <= last;
}

// Finds the next message for a filter in the order above; removes it from
// the queue (or takes the timer's due state) when remove is set.
bool next_message(win::MSG* out, win::HWND filter, win::UINT first, win::UINT last, bool remove) {
    Queue& q = queue();
    for (std::size_t i = 0; i < q.posted.size(); ++i) {
        const win::MSG& m = q.posted[i];
        if (filter != 0 && m.hwnd != filter) continue;
        if (!in_range(m.message, first, last)) continue;
        *out = m;
        if (remove) q.posted.erase(i);
        return true;
    }
    // The quit message is handed out whatever the filter says.
    if (q.quit) {
        *out = win::MSG{0, win::WM_QUIT, static_cast<win::WPARAM>(q.quit_code), 0, win::GetTickCount(), {0, 0}};
        if (remove) q.quit = false;
        return true;
    }
    if (in_range(win::WM_PAINT, first, last)) {
        for (win::HWND h : windows::creation_order()) {
            if (filter != 0 && h != filter) continue;
            windows::Window* w = windows::find(h);
            if (w == nullptr || !w->needs_paint || !windows::is_showing(h)) continue;
            *out = win::MSG{h, win::WM_PAINT, 0, 0, win::GetTickCount(), {0, 0}};
            return true;
        }
    }
    if (in_range(win::WM_TIMER, first, last)) {
        timers::Due due{};
        if (timers::take_due(filter, remove, &due)) {
            *out = win::MSG{due.hwnd, win::WM_TIMER, static_cast<win::WPARAM>(due.id),
                            reinterpret_cast<win::LPARAM>(due.proc), win::GetTickCount(), {0, 0}};
            return true;
        }
    }
    return false;
}

}  // namespace

// Drops the posted messages of a window that goes away.
void purge(win::HWND hwnd) {
    queue().posted.erase_if([hwnd](const win::MSG& m) { return m.hwnd == hwnd; });
}

// Number of posted messages waiting.
std::size_t size() { return queue().posted.size(); }

bool mentions(win::WPARAM wparam) {
    const auto& posted = queue().posted;
    for (std::size_t i = 0; i < posted.size(); ++i)
        if (posted[i].wParam == wparam) return true;
    return false;
}

// How long the event loop may sleep for a filter: until the next timer that
// the filter can take falls due, or without limit (-1) when none can.
int wait_timeout_ms(win::HWND filter, win::UINT first, win::UINT last) {
    if (!in_range(win::WM_TIMER, first, last)) return -1;
    std::uint64_t due = 0;
    if (!timers::next_due(filter, &due)) return -1;
    return clock::real_wait_ms(due, clock::now_ms(), clock::rate(), -1);
}

// The wait of a PeekMessage that found nothing after a task poll: until the
// next timer, but never longer than the yield's limit.
int yield_timeout_ms(win::HWND filter, win::UINT first, win::UINT last) {
    int t = wait_timeout_ms(filter, first, last);
    return t < 0 || t > kYieldWaitMs ? kYieldWaitMs : t;
}

namespace {

// How a look for a message goes on when it finds none.
enum class Wait {
    once_after_task_poll,  // PeekMessage: only right after a task poll, once
    until_found,           // GetMessage, WaitMessage
};

// The one sequence behind GetMessage, PeekMessage and WaitMessage: a turn of
// the loop that only polls (so that what is ready is posted before a paint
// or a timer is made), a look, and while nothing is found and the caller may
// wait, a turn that waits (until the next timer the filter can take, or the
// yield's limit) and the same again. Returns 1 when a message was found, 0
// when not, -1 when the filter window is (or became) no window.
int look(win::MSG* out, win::HWND filter, win::UINT first, win::UINT last, bool remove, Wait how) {
    bool posted_by_wait = false;
    for (int waits = 0;; ++waits) {
        if (filter != 0 && windows::find(filter) == nullptr) return -1;
        // A wait whose callbacks ran has just posted what was ready: a poll
        // now could only add what became ready since, which the next look
        // finds as well, and no handler has run in between to post anything.
        if (!posted_by_wait) loop::run_once(0);
        if (next_message(out, filter, first, last, remove)) return 1;
        int timeout = 0;
        if (how == Wait::until_found) timeout = wait_timeout_ms(filter, first, last);
        else if (waits == 0 && yield::take()) timeout = yield_timeout_ms(filter, first, last);
        else return 0;
        posted_by_wait = loop::run_once(timeout) > 0;
    }
}

}  // namespace

// Posts a message at the front of the queue (TranslateMessage's characters
// follow their key at once).
bool post_front(const win::MSG& msg) {
    Queue& q = queue();
    if (q.posted.size() >= kMaxPosted) return false;
    try {
        q.posted.push_front(msg);
    } catch (...) {
        return false;  // no memory for the queue: as full
    }
    return true;
}

}  // namespace plat::queue

namespace win {

// Posts a message to a window (or, with hwnd 0, to the program's queue);
// fails for a dead window and when the queue is full.
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (hwnd != 0 && plat::windows::find(hwnd) == nullptr) return FALSE;
    auto& q = plat::queue::queue();
    if (q.posted.size() >= plat::queue::kMaxPosted) return FALSE;
    try {
        q.posted.push_back(MSG{hwnd, msg, wparam, lparam, GetTickCount(), {0, 0}});
    } catch (...) {
        return FALSE;  // no memory for the queue: as full
    }
    return TRUE;
}

// Calls a window's procedure at once; 0 for a dead window.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr) return 0;
    WNDPROC proc = w->proc;
    if (proc == nullptr) return DefWindowProc(hwnd, msg, wparam, lparam);
    return proc(hwnd, msg, wparam, lparam);
}

// Takes the next message, waiting without spinning until one exists: the
// wait sleeps in epoll until a descriptor is ready or the next timer falls
// due. Returns FALSE for WM_QUIT, -1 for a filter window that is no window.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT first, UINT last) {
    if (msg == nullptr) return -1;
    using plat::queue::Wait;
    if (plat::queue::look(msg, hwnd, first, last, true, Wait::until_found) < 0) return -1;
    return msg->message != WM_QUIT;
}

// Looks for a message without blocking: the event loop is polled first. When
// nothing is found and the program just polled a task, it waits once for the
// next event (at most until the next timer, at most 50 ms) and looks again.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT flags) {
    if (msg == nullptr) return FALSE;
    using plat::queue::Wait;
    bool remove = (flags & PM_REMOVE) != 0;
    return plat::queue::look(msg, hwnd, first, last, remove, Wait::once_after_task_poll) > 0 ? TRUE : FALSE;
}

// Waits without spinning until a message is there for the program (a
// posted one, the quit message, a paint or a due timer); takes none.
BOOL WaitMessage() {
    MSG msg{};
    plat::queue::look(&msg, 0, 0, 0, false, plat::queue::Wait::until_found);
    return TRUE;
}

// Turns the key-downs that the display marks as untranslated (Enter,
// Backspace, Tab, Escape) into their WM_CHAR, placed right after the key.
// Every other character arrives from the display as WM_CHAR already.
BOOL TranslateMessage(const MSG* msg) {
    if (msg == nullptr) return FALSE;
    if (msg->message != WM_KEYDOWN && msg->message != WM_KEYUP && msg->message != WM_SYSKEYDOWN &&
        msg->message != WM_SYSKEYUP)
        return FALSE;
    if (msg->message != WM_KEYDOWN || (msg->lParam & plat::windows::KEYDOWN_UNTRANSLATED) == 0) return TRUE;
    WPARAM ch = 0;
    switch (msg->wParam) {
    case VK_RETURN: ch = 13; break;
    case VK_BACK: ch = 8; break;
    case VK_TAB: ch = 9; break;
    case VK_ESCAPE: ch = 27; break;
    default: return TRUE;
    }
    if (plat::windows::find(msg->hwnd) == nullptr) return TRUE;
    plat::queue::post_front(MSG{msg->hwnd, WM_CHAR, ch, msg->lParam & ~plat::windows::KEYDOWN_UNTRANSLATED,
                                msg->time, msg->pt});
    return TRUE;
}

// Hands a message to its window's procedure. A WM_TIMER that names a timer
// procedure calls it, but only while that timer is set with that procedure,
// so a posted message cannot make the layer call an arbitrary address.
LRESULT DispatchMessage(const MSG* msg) {
    if (msg == nullptr) return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        if (plat::timers::has_timer(msg->hwnd, msg->wParam, proc))
            proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (msg->hwnd == 0) return 0;
    return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// The default answers: the system commands close, minimise and restore;
// WM_CLOSE destroys; WM_PAINT validates through BeginPaint and EndPaint;
// WM_ERASEBKGND fills with the class brush; WM_QUERYOPEN allows; WM_SETTEXT
// stores the title. Everything else gets 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    plat::windows::Window* w = plat::windows::find(hwnd);
    if (w == nullptr) return 0;
    switch (msg) {
    case WM_SYSCOMMAND:
        switch (wparam & 0xFFF0) {
        case SC_CLOSE: SendMessage(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_SHOWMAXIMIZED); break;
        default: break;
        }
        return 0;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        if (w->class_background == 0) return 0;
        RECT all{0, 0, w->client_width, w->client_height};
        FillRect(static_cast<HDC>(wparam), &all, w->class_background);
        return 1;
    }
    case WM_QUERYOPEN:
        return TRUE;
    case WM_SETTEXT:
        w->title = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
        plat::display::backend().windows_changed();
        return TRUE;
    default:
        return 0;
    }
}

// Calls a window procedure (0 when there is none).
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return proc != nullptr ? proc(hwnd, msg, wparam, lparam) : 0;
}

// Asks the loop to end: GetMessage returns FALSE once the posted messages
// before it are taken.
void PostQuitMessage(int exit_code) {
    auto& q = plat::queue::queue();
    q.quit = true;
    q.quit_code = exit_code;
}

// Gives a message number for a name, the same for the same name without
// regard to case, from 0xC000 on; 0 for an empty name or when none is left.
UINT RegisterWindowMessage(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    std::string key = plat::ascii::lower(name);
    auto& q = plat::queue::queue();
    auto it = q.registered.find(key);
    if (it != q.registered.end()) return it->second;
    if (q.next_registered > 0xFFFF) return 0;
    UINT id = q.next_registered++;
    q.registered.emplace(key, id);
    return id;
}

}  // namespace win
