// The terminal desktop's keyboard and mouse decoder: bytes that the
// terminal sends become keys (with the old virtual-key codes), characters
// (in the ANSI character set) and mouse clicks.
//
// Understood: UTF-8 text; CR or LF (Enter), DEL or BS (Backspace), Tab,
// control letters; the xterm and VT forms of the cursor, editing and
// function keys (CSI A/B/C/D/H/F, CSI n~, SS3 A..D/H/F/P..S, CSI 1;mP,
// the Linux console's CSI [A..E), with their modifier parameter; Alt as an
// ESC before a character; SGR mouse reports (CSI < b;x;y M/m).
//
// A lone ESC is ambiguous: the first byte of a sequence or the Escape key.
// The decoder keeps it pending; when nothing follows within a short time
// the caller calls flush(), which makes it Escape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace plat::terminal {

// Modifier bits of a key.
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;

// Virtual-key codes the user.h header does not name.
constexpr win::WPARAM VK_F9 = 120;
constexpr win::WPARAM VK_F10 = 121;

struct InputEvent {
    enum class Kind { Key, Char, Mouse };
    Kind kind = Kind::Key;
    // Key: the virtual-key code and the modifiers.
    win::WPARAM vk = 0;
    int mods = 0;
    // Char: the character in the ANSI character set (32 and up), with the
    // key that makes it (0 when it has none on the usual layout).
    unsigned char ch = 0;
    // Mouse: 0 left, 1 middle, 2 right; the 0-based cell; press or release.
    int button = 0;
    int col = 0;
    int row = 0;
    bool press = false;

    bool operator==(const InputEvent&) const = default;
};

class KeyDecoder {
public:
    // Decodes bytes, appending complete events to out. An incomplete
    // escape sequence or UTF-8 character is kept for the next call.
    void feed(std::string_view bytes, std::vector<InputEvent>& out);
    // Whether bytes wait for more (a lone ESC, a sequence cut short).
    bool pending() const { return !buffer_.empty(); }
    // Gives up waiting: a lone ESC becomes Escape; a sequence cut short
    // becomes Escape followed by its other bytes as typed; a cut UTF-8
    // character is dropped.
    void flush(std::vector<InputEvent>& out);

private:
    // Decodes one complete unit from the start of buffer_; returns the
    // bytes used, 0 when the unit is incomplete.
    std::size_t decode_one(std::string_view b, std::vector<InputEvent>& out, bool final);

    std::string buffer_;
};

// The virtual-key code of an ASCII character on the usual (US) layout, and
// whether Shift makes it; 0 when it has no key there.
win::WPARAM vk_of_char(unsigned char ch, bool* shifted = nullptr);

}  // namespace plat::terminal
