// GDI objects: the table of drawing-object handles (fonts, brushes, pens),
// the stock objects, DeleteObject, and the console text service.
//
// Cells carry no colour, so a brush or a pen is only a handle that can be
// selected and deleted; what matters is that each kind behaves as a handle
// of its kind does (SelectObject gives back the previous object of the same
// kind, a deleted object is no longer accepted). Stock objects have fixed
// handles and are never deleted.
#include <map>
#include <string_view>

#include "display/display.h"
#include "gdi/gdi_internal.h"
#include "win/gdi.h"

namespace plat::gdi {

namespace {

// Stock handles are kStockBase + the stock index; made objects get handles
// from kFirstMade up to just below kStockBase.
constexpr win::HGDIOBJ kStockBase = 0xF000;
constexpr win::HGDIOBJ kFirstMade = 0x0100;
constexpr int kStockCount = 17;

// The kind of each stock object, by index (none for an unused index).
constexpr Kind kStockKinds[kStockCount] = {
    Kind::brush, Kind::brush, Kind::brush, Kind::brush, Kind::brush, Kind::brush,  // 0-5
    Kind::pen,   Kind::pen,   Kind::pen,                                          // 6-8
    Kind::none,                                                                    // 9
    Kind::font,  Kind::font,  Kind::font,  Kind::font,  Kind::font,               // 10-14
    Kind::palette,                                                                 // 15
    Kind::font,                                                                    // 16
};

struct Table {
    std::map<win::HGDIOBJ, Kind> objects;  // made objects only
    win::HGDIOBJ last = kFirstMade - 1;
};

// The object table. It is never destroyed, so that a library's unload
// routine that runs after the static objects are gone can still delete
// its objects.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// Whether a handle is a stock handle, and its index.
bool stock_index(win::HGDIOBJ object, int* index) {
    if (object < kStockBase || object >= kStockBase + kStockCount) return false;
    *index = object - kStockBase;
    return kStockKinds[*index] != Kind::none;
}

}  // namespace

// Looks up the kind of a handle.
Kind kind_of(win::HGDIOBJ object) {
    int index = 0;
    if (stock_index(object, &index)) return kStockKinds[index];
    auto& objects = table().objects;
    auto it = objects.find(object);
    return it != objects.end() ? it->second : Kind::none;
}

// The stock NULL_BRUSH paints nothing.
bool is_hollow_brush(win::HBRUSH brush) { return brush == kStockBase + win::NULL_BRUSH; }

// Enters a new object; handles are handed out round the made range, so that
// a deleted handle is not reused at once.
win::HGDIOBJ new_object(Kind kind) {
    Table& t = table();
    constexpr int range = kStockBase - kFirstMade;
    for (int tries = 0; tries < range; ++tries) {
        t.last = static_cast<win::HGDIOBJ>(t.last + 1);
        if (t.last >= kStockBase) t.last = kFirstMade;
        if (t.objects.count(t.last) == 0) {
            t.objects.emplace(t.last, kind);
            return t.last;
        }
    }
    return 0;
}

}  // namespace plat::gdi

namespace win {

// Hands out a stock object; 0 for an index that names none.
HGDIOBJ GetStockObject(int index) {
    if (index < 0 || index >= plat::gdi::kStockCount) return 0;
    if (plat::gdi::kStockKinds[index] == plat::gdi::Kind::none) return 0;
    return static_cast<HGDIOBJ>(plat::gdi::kStockBase + index);
}

// Deletes a made object. Deleting a stock object succeeds and changes
// nothing; an unknown or already deleted handle fails.
BOOL DeleteObject(HGDIOBJ object) {
    int index = 0;
    if (plat::gdi::stock_index(object, &index)) return TRUE;
    return plat::gdi::table().objects.erase(object) != 0 ? TRUE : FALSE;
}

// The layer has no drag and drop of its own: accepting files changes nothing.
void DragAcceptFiles(HWND, BOOL) {}

// Hands a console's printed text to the display.
void DisplayConsoleText(HWND hwnd, const char* text) {
    if (text == nullptr) return;
    plat::display::backend().console_text(hwnd, std::string_view(text));
}

}  // namespace win
