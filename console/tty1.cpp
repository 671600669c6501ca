// konsel, unit 1: the library's start-up and exit, and noctrl.
//
// LibMain runs when the library is loaded and WEP(0) when it is unloaded,
// from the shared object's constructor and destructor. The library's
// state is common to every console of the process.
#include <cstring>

#include "tty_data.h"
#include "win/gdi.h"
#include "win/kernel.h"
#include "win/user.h"

namespace konsel {

win::HINSTANCE lib_instance = 0;
win::HFONT lib_font = 0;
win::HFONT lib_font2 = 0;
win::HBRUSH lib_brush = 0;
win::HBRUSH lib_brush2 = 0;
win::HBRUSH lib_brush3 = 0;
win::HBRUSH lib_brush4 = 0;

// Records the library's instance, makes the console font and registers the
// console window class. Returns 1, also when the class cannot be
// registered (every console creation then fails).
int LibMain(win::HINSTANCE hModule, win::WORD, win::WORD, const char*) {
    lib_instance = hModule;
    lib_font = win::CreateFont(15, 8, 0, 0, win::FW_DONTCARE, 0, 0, 0, win::ANSI_CHARSET, 0, 0, 0,
                               win::FF_MODERN | win::DEFAULT_PITCH, "Terminal");

    win::WNDCLASS wc{};
    wc.style = win::CS_HREDRAW | win::CS_VREDRAW | win::CS_DBLCLKS;
    wc.lpfnWndProc = tty_proc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 4;
    wc.hInstance = lib_instance;
    wc.hIcon = win::LoadIcon(0, win::IDI_APPLICATION);
    wc.hCursor = win::LoadCursor(0, win::IDC_ARROW);
    wc.hbrBackground = static_cast<win::HBRUSH>(win::GetStockObject(win::LTGRAY_BRUSH));
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kClassName;
    win::RegisterClass(&wc);
    return 1;
}

// Removes trailing characters of code 0 to 32 in place (codes from 128 up
// are characters and stay); null for a null buffer.
char* noctrl(char* buffer) {
    if (buffer == nullptr) return nullptr;
    for (std::size_t n = std::strlen(buffer); n > 0; --n) {
        if (static_cast<unsigned char>(buffer[n - 1]) > 32) break;
        buffer[n - 1] = '\0';
    }
    return buffer;
}

// Copies a text into a fixed field, cut to `limit` characters.
void copy_cut(char* field, const char* text, int limit) {
    if (text == nullptr) text = "";
    std::size_t n = ::strnlen(text, static_cast<std::size_t>(limit));
    std::memcpy(field, text, n);
    field[n] = '\0';
}

namespace {

// Runs LibMain when the loader brings the library in, with an instance of
// the library's own.
__attribute__((constructor)) void library_loaded() {
    LibMain(win::RegisterLibraryInstance("KONSEL"), 0, 0, "");
}

// Runs WEP(0) when the library is unloaded (or the process ends). The
// platform's drawing-object table outlives every static object, so the
// font can still be deleted this late.
__attribute__((destructor)) void library_unloaded() { WEP(0); }

// Deletes one drawing object slot when it holds one.
void delete_slot(win::HGDIOBJ* slot) {
    if (*slot == 0) return;
    win::DeleteObject(*slot);
    *slot = 0;
}

}  // namespace

}  // namespace konsel

// Unloads the library's drawing objects, unless the whole system is going
// down (then there is nothing to give back). Returns 1.
int WEP(int system_exit) {
    if (system_exit != 0) return 1;
    konsel::delete_slot(&konsel::lib_font);
    konsel::delete_slot(&konsel::lib_font2);
    konsel::delete_slot(&konsel::lib_brush);
    konsel::delete_slot(&konsel::lib_brush2);
    konsel::delete_slot(&konsel::lib_brush3);
    konsel::delete_slot(&konsel::lib_brush4);
    return 1;
}
