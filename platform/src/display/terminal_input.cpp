// The terminal desktop's input decoder: terminal bytes to keys, characters
// and clicks.
#include "display/terminal_input.h"

#include <cstring>

#include "win/keyboard.h"
#include "win/user.h"

namespace plat::terminal {

namespace {

// A sequence longer than this is no key the decoder knows; it is dropped.
constexpr std::size_t kMaxSequence = 32;

// Appends a key event.
void key(std::vector<InputEvent>& out, win::WPARAM vk, int mods) {
    InputEvent e;
    e.kind = InputEvent::Kind::Key;
    e.vk = vk;
    e.mods = mods;
    out.push_back(e);
}

// Appends a character event; an ASCII character typed as such comes with
// its key on the usual layout, one that came as UTF-8 has no key.
void character(std::vector<InputEvent>& out, unsigned char ch, int mods, bool ascii_key) {
    InputEvent e;
    e.kind = InputEvent::Kind::Char;
    bool shifted = false;
    e.vk = ascii_key ? vk_of_char(ch, &shifted) : 0;
    e.mods = mods | (shifted ? kShift : 0);
    e.ch = ch;
    out.push_back(e);
}

// The modifier bits that an xterm modifier parameter (1 + bits) stands for.
int modifiers(int param) {
    if (param < 2) return 0;
    int bits = param - 1;
    int mods = 0;
    if (bits & 1) mods |= kShift;
    if (bits & (2 | 8)) mods |= kAlt;  // Alt and Meta
    if (bits & 4) mods |= kCtrl;
    return mods;
}

// The key of a CSI n ~ sequence; 0 for none.
win::WPARAM tilde_key(int n) {
    switch (n) {
    case 1: case 7: return win::VK_HOME;
    case 2: return win::VK_INSERT;
    case 3: return win::VK_DELETE;
    case 4: case 8: return win::VK_END;
    case 5: return win::VK_PRIOR;
    case 6: return win::VK_NEXT;
    case 11: case 12: case 13: case 14: case 15: return static_cast<win::WPARAM>(win::VK_F1 + (n - 11));
    case 17: case 18: case 19: case 20: case 21: return static_cast<win::WPARAM>(win::VK_F1 + 5 + (n - 17));
    case 23: case 24: return static_cast<win::WPARAM>(win::VK_F1 + 10 + (n - 23));
    default: return 0;
    }
}

// The key of a final letter of CSI or SS3 (cursor keys, Home, End, F1..F4).
win::WPARAM letter_key(char final) {
    switch (final) {
    case 'A': return win::VK_UP;
    case 'B': return win::VK_DOWN;
    case 'C': return win::VK_RIGHT;
    case 'D': return win::VK_LEFT;
    case 'H': return win::VK_HOME;
    case 'F': return win::VK_END;
    case 'P': return win::VK_F1;
    case 'Q': return static_cast<win::WPARAM>(win::VK_F1 + 1);
    case 'R': return static_cast<win::WPARAM>(win::VK_F1 + 2);
    case 'S': return static_cast<win::WPARAM>(win::VK_F1 + 3);
    default: return 0;
    }
}

// Reads the numeric parameters of a sequence ("1;5" → {1, 5}); an empty
// parameter is -1.
std::vector<int> parameters(std::string_view p) {
    std::vector<int> values;
    int value = -1;
    for (char c : p) {
        if (c == ';' || c == ':') {
            values.push_back(value);
            value = -1;
        } else if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            if (value > 100000) value = 100000;
        }
    }
    values.push_back(value);
    return values;
}

// The length of the UTF-8 sequence that a lead byte begins; 0 for a byte
// that begins none.
int utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b >> 5) == 6) return 2;
    if ((b >> 4) == 14) return 3;
    if ((b >> 3) == 30) return 4;
    return 0;
}

// Decodes one key or character that is not an escape sequence; returns the
// bytes used (0 when a UTF-8 character is incomplete and more may come).
std::size_t decode_plain(std::string_view b, std::vector<InputEvent>& out, bool final, int mods) {
    auto c = static_cast<unsigned char>(b[0]);
    switch (c) {
    case 0x0D:
    case 0x0A: key(out, win::VK_RETURN, mods); return 1;
    case 0x7F:
    case 0x08: key(out, win::VK_BACK, mods); return 1;
    case 0x09: key(out, win::VK_TAB, mods); return 1;
    case 0x00: key(out, win::VK_SPACE, mods | kCtrl); return 1;
    case 0x1C: key(out, 0xDC, mods | kCtrl); return 1;
    case 0x1D: key(out, 0xDD, mods | kCtrl); return 1;
    case 0x1E: key(out, '6', mods | kCtrl); return 1;
    case 0x1F: key(out, 0xBD, mods | kCtrl); return 1;
    default: break;
    }
    if (c < 0x20) {
        key(out, static_cast<win::WPARAM>('A' + c - 1), mods | kCtrl);
        return 1;
    }
    if (c < 0x80) {
        character(out, c, mods, true);
        return 1;
    }
    int len = utf8_length(c);
    if (len == 0) return 1;  // a stray continuation byte: dropped
    if (b.size() < static_cast<std::size_t>(len)) return final ? b.size() : 0;
    for (int k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(b[static_cast<std::size_t>(k)]) & 0xC0) != 0x80) return 1;
    std::string ansi = win::Utf8ToAnsi(b.substr(0, static_cast<std::size_t>(len)));
    if (ansi.size() == 1 && static_cast<unsigned char>(ansi[0]) >= 0x20 && ansi[0] != 0x7F)
        character(out, static_cast<unsigned char>(ansi[0]), mods, false);
    return static_cast<std::size_t>(len);
}

// Interprets a complete CSI sequence: prefix ('<', '?', ... or 0), the
// parameter text and the final byte.
void csi(char prefix, std::string_view params, char final, std::vector<InputEvent>& out) {
    std::vector<int> p = parameters(params);
    if (prefix == '<') {
        if ((final != 'M' && final != 'm') || p.size() < 3 || p[0] < 0 || p[1] < 1 || p[2] < 1) return;
        if (p[0] & (32 | 64)) return;  // motion and the wheel are not clicks
        InputEvent e;
        e.kind = InputEvent::Kind::Mouse;
        e.button = p[0] & 3;
        e.col = p[1] - 1;
        e.row = p[2] - 1;
        e.press = final == 'M';
        e.mods = (p[0] & 4 ? kShift : 0) | (p[0] & 8 ? kAlt : 0) | (p[0] & 16 ? kCtrl : 0);
        if (e.button == 3) return;
        out.push_back(e);
        return;
    }
    if (prefix != 0) return;  // replies of the terminal, private forms
    int mods = p.size() >= 2 ? modifiers(p[1]) : 0;
    if (final == '~') {
        win::WPARAM vk = tilde_key(p[0]);
        if (vk != 0) key(out, vk, mods);
        return;
    }
    if (final == 'Z') {
        key(out, win::VK_TAB, mods | kShift);
        return;
    }
    win::WPARAM vk = letter_key(final);
    if (vk != 0) key(out, vk, mods);
}

}  // namespace

// Decodes what can be decoded; keeps an incomplete tail.
void KeyDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
    buffer_.append(bytes);
    std::size_t used = 0;
    while (used < buffer_.size()) {
        std::size_t n = decode_one(std::string_view(buffer_).substr(used), out, false);
        if (n == 0) break;
        used += n;
    }
    buffer_.erase(0, used);
}

// Decodes the pending bytes as they stand.
void KeyDecoder::flush(std::vector<InputEvent>& out) {
    std::string rest;
    rest.swap(buffer_);
    std::size_t used = 0;
    while (used < rest.size()) {
        std::size_t n = decode_one(std::string_view(rest).substr(used), out, true);
        used += n == 0 ? 1 : n;
    }
}

// Decodes one unit from the start of b.
std::size_t KeyDecoder::decode_one(std::string_view b, std::vector<InputEvent>& out, bool final) {
    if (static_cast<unsigned char>(b[0]) != 0x1B) return decode_plain(b, out, final, 0);
    if (b.size() == 1) {
        if (!final) return 0;
        key(out, win::VK_ESCAPE, 0);
        return 1;
    }
    char second = b[1];
    if (second == '[') {
        // Linux console function keys: ESC [ [ A .. E.
        if (b.size() >= 3 && b[2] == '[') {
            if (b.size() < 4) {
                if (!final) return 0;
            } else {
                if (b[3] >= 'A' && b[3] <= 'E') key(out, static_cast<win::WPARAM>(win::VK_F1 + (b[3] - 'A')), 0);
                return 4;
            }
        } else {
            std::size_t i = 2;
            char prefix = 0;
            if (i < b.size() && (b[i] == '<' || b[i] == '?' || b[i] == '>' || b[i] == '=')) prefix = b[i++];
            std::size_t params_begin = i;
            while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';' || b[i] == ':')) ++i;
            std::size_t params_end = i;
            while (i < b.size() && b[i] >= 0x20 && b[i] <= 0x2F) ++i;  // intermediates
            if (i < b.size()) {
                auto f = static_cast<unsigned char>(b[i]);
                if (f >= 0x40 && f <= 0x7E) {
                    csi(prefix, b.substr(params_begin, params_end - params_begin), static_cast<char>(f), out);
                    return i + 1;
                }
                // Not a sequence after all: what came so far is dropped.
                return i;
            }
            if (b.size() > kMaxSequence) return b.size();
            if (!final) return 0;
        }
        // Cut short and no more will come: Escape, then the rest as typed.
        key(out, win::VK_ESCAPE, 0);
        return 1;
    }
    if (second == 'O') {
        std::size_t i = 2;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
        if (i < b.size()) {
            int mods = i > 2 ? modifiers(parameters(b.substr(2, i - 2))[0]) : 0;
            if (b[i] == 'M') key(out, win::VK_RETURN, mods);  // keypad Enter
            else if (win::WPARAM vk = letter_key(b[i]); vk != 0) key(out, vk, mods);
            return i + 1;
        }
        if (!final) return 0;
        key(out, win::VK_ESCAPE, 0);
        return 1;
    }
    if (second == 0x1B) {
        key(out, win::VK_ESCAPE, 0);
        return 1;
    }
    // ESC before a key: the key with Alt.
    std::size_t n = decode_plain(b.substr(1), out, final, kAlt);
    return n == 0 ? 0 : n + 1;
}

// The key of an ASCII character on the US layout.
win::WPARAM vk_of_char(unsigned char ch, bool* shifted) {
    bool shift = false;
    win::WPARAM vk = 0;
    static const char kShiftedDigits[] = ")!@#$%^&*(";
    static const struct {
        char plain;
        char shift;
        win::WPARAM vk;
    } kPunctuation[] = {
        {';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD},
        {'.', '>', 0xBE}, {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
        {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE},
    };
    if (ch >= 'a' && ch <= 'z') {
        vk = static_cast<win::WPARAM>(ch - 'a' + 'A');
    } else if (ch >= 'A' && ch <= 'Z') {
        vk = ch;
        shift = true;
    } else if (ch >= '0' && ch <= '9') {
        vk = ch;
    } else if (ch == ' ') {
        vk = win::VK_SPACE;
    } else if (const char* d = ch != 0 ? std::strchr(kShiftedDigits, ch) : nullptr) {
        vk = static_cast<win::WPARAM>('0' + (d - kShiftedDigits));
        shift = true;
    } else {
        for (const auto& p : kPunctuation) {
            if (ch == static_cast<unsigned char>(p.plain)) vk = p.vk;
            if (ch == static_cast<unsigned char>(p.shift)) {
                vk = p.vk;
                shift = true;
            }
        }
    }
    if (shifted != nullptr) *shifted = vk != 0 && shift;
    return vk;
}

}  // namespace plat::terminal
