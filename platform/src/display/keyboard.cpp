// The lParam of key messages: scan codes of the usual (US) PC keyboard.
#include "display/keyboard.h"

#include "core/windows_internal.h"
#include "win/keyboard.h"
#include "win/user.h"

namespace plat::display {

// The PC keyboard's scan code of a virtual key.
int scan_code(win::WPARAM vk, bool* extended) {
    bool ext = false;
    int code = 0;
    // Indexed by vk - 'A', so the entries must stay in alphabetical order, 26 in all: 'C' gives
    // index 2, which is 0x2E. Every value is below 0x80, so a signed char does not turn it
    // negative.
    static const char kLetters[] = "\x1E\x30\x2E\x20\x12\x21\x22\x23\x17\x24\x25\x26\x32"
                                   "\x31\x18\x19\x10\x13\x1F\x14\x16\x2F\x11\x2D\x15\x2C";
    if (vk >= 'A' && vk <= 'Z') code = kLetters[vk - 'A'];
    else if (vk >= '1' && vk <= '9') code = 0x02 + (vk - '1');
    else if (vk == '0') code = 0x0B;
    else if (vk >= win::VK_F1 && vk < win::VK_F1 + 10) code = 0x3B + (vk - win::VK_F1);
    else if (vk == win::VK_F1 + 10) code = 0x57;
    else if (vk == win::VK_F12) code = 0x58;
    else {
        switch (vk) {
        case win::VK_BACK: code = 0x0E; break;
        case win::VK_TAB: code = 0x0F; break;
        case win::VK_RETURN: code = 0x1C; break;
        case win::VK_ESCAPE: code = 0x01; break;
        case win::VK_SPACE: code = 0x39; break;
        // The numeric keypad shares these codes, so the extended flag is what tells the cursor
        // block apart.
        case win::VK_HOME: code = 0x47; ext = true; break;
        case win::VK_UP: code = 0x48; ext = true; break;
        case win::VK_PRIOR: code = 0x49; ext = true; break;
        case win::VK_LEFT: code = 0x4B; ext = true; break;
        case win::VK_RIGHT: code = 0x4D; ext = true; break;
        case win::VK_END: code = 0x4F; ext = true; break;
        case win::VK_DOWN: code = 0x50; ext = true; break;
        case win::VK_NEXT: code = 0x51; ext = true; break;
        case win::VK_INSERT: code = 0x52; ext = true; break;
        case win::VK_DELETE: code = 0x53; ext = true; break;
        case 0xBA: code = 0x27; break;
        case 0xBB: code = 0x0D; break;
        case 0xBC: code = 0x33; break;
        case 0xBD: code = 0x0C; break;
        case 0xBE: code = 0x34; break;
        case 0xBF: code = 0x35; break;
        case 0xC0: code = 0x29; break;
        case 0xDB: code = 0x1A; break;
        case 0xDC: code = 0x2B; break;
        case 0xDD: code = 0x1B; break;
        case 0xDE: code = 0x28; break;
        default: break;
        }
    }
    // Written for unknown keys too, so a caller's old value never survives.
    if (extended != nullptr) *extended = ext;
    return code;
}

// Repeat count 1, the scan code, the extended bit, the context bit for Alt.
win::LPARAM key_lparam(win::WPARAM vk, bool alt) {
    bool extended = false;
    int scan = scan_code(vk, &extended);
    // Up without Alt has scan code 0x48 and the extended bit, giving 0x01480001; with Alt it is
    // 0x21480001.
    win::LPARAM lp = 1 | (static_cast<win::LPARAM>(scan & 0xFF) << 16);
    if (extended) lp |= win::LPARAM{1} << 24;
    if (alt) lp |= win::LPARAM{1} << 29;
    return lp;
}

// A key-down: Enter, Backspace, Tab and Escape are left for TranslateMessage.
win::LPARAM keydown_lparam(win::WPARAM vk) {
    win::LPARAM lp = key_lparam(vk);
    switch (vk) {
    case win::VK_RETURN:
    case win::VK_BACK:
    case win::VK_TAB:
    // The mark is added to the finished value, so Enter starts from 0x001C0001; other keys keep
    // what key_lparam returned.
    case win::VK_ESCAPE: lp |= windows::KEYDOWN_UNTRANSLATED; break;
    default: break;
    }
    return lp;
}

}  // namespace plat::display
