// The terminal desktop's capabilities: the built-in table, and the table
// filled from a terminal's terminfo entry (ncurses' tinfo library).
#include "display/terminal_caps.h"

// term.h names every capability as a macro; it is included last, and
// nothing below uses a name it defines.
#include <term.h>

#include <cstring>
#include <optional>
#include <vector>

namespace plat::terminal {

namespace {

// What a style is made of, in the order its SGR lists it.
enum class Part { bold, underline, reverse, fg, bg };

struct StylePart {
    Part part;
    int colour;  // fg and bg: 0..15, the basic colours and their bright forms
};

struct StyleRecipe {
    Style style;
    std::vector<StylePart> parts;
};

// The styles: black on light grey for windows, reverse video for the
// title and the status line, black on white for menus with the chosen item
// white on blue.
const std::vector<StyleRecipe>& recipes() {
    static const std::vector<StyleRecipe> r = {
        {Style::Window, {{Part::fg, 0}, {Part::bg, 7}}},
        {Style::Title, {{Part::fg, 0}, {Part::bg, 7}, {Part::reverse, 0}}},
        {Style::Status, {{Part::fg, 0}, {Part::bg, 7}, {Part::reverse, 0}}},
        {Style::StatusSelected, {{Part::bold, 0}, {Part::fg, 0}, {Part::bg, 7}}},
        {Style::Menu, {{Part::fg, 0}, {Part::bg, 15}}},
        {Style::MenuMnemonic, {{Part::underline, 0}, {Part::fg, 0}, {Part::bg, 15}}},
        {Style::MenuSelected, {{Part::fg, 15}, {Part::bg, 4}}},
        {Style::MenuSelectedMnemonic, {{Part::underline, 0}, {Part::fg, 15}, {Part::bg, 4}}},
        {Style::MenuGrayed, {{Part::fg, 8}, {Part::bg, 15}}},
    };
    return r;
}

// The SGR parameter of a part as ECMA-48 (and xterm) numbers it.
std::string ansi_parameter(const StylePart& p) {
    switch (p.part) {
    case Part::bold: return "1";
    case Part::underline: return "4";
    case Part::reverse: return "7";
    case Part::fg: return std::to_string(p.colour < 8 ? 30 + p.colour : 90 + p.colour - 8);
    case Part::bg: return std::to_string(p.colour < 8 ? 40 + p.colour : 100 + p.colour - 8);
    }
    return "0";
}

// Joins SGR parameters behind a reset: "ESC [ 0 ; p ; ... m".
std::string join_sgr(const std::vector<std::string>& parameters) {
    std::string out = "\x1b[0";
    for (const std::string& p : parameters) out += ";" + p;
    out += "m";
    return out;
}

// Builds the built-in table.
Capabilities make_fallback() {
    Capabilities c;
    c.alt_screen_on = "\x1b[?1049h";
    c.alt_screen_off = "\x1b[?1049l";
    c.wrap_off = "\x1b[?7l";
    c.wrap_on = "\x1b[?7h";
    c.cursor_hide = "\x1b[?25l";
    c.cursor_show = "\x1b[?25h";
    c.clear_all = "\x1b[H\x1b[2J";
    c.move_head = "\x1b[";
    c.move_middle = ";";
    c.move_tail = "H";
    c.attributes_off = "\x1b[0m";
    c.ring = "\a";
    c.mouse_on = "\x1b[?1000h\x1b[?1006h";
    c.mouse_off = "\x1b[?1006l\x1b[?1000l";
    c.cancel = "\x18";
    for (const StyleRecipe& r : recipes()) {
        std::vector<std::string> parameters;
        for (const StylePart& p : r.parts) parameters.push_back(ansi_parameter(p));
        c.styles[static_cast<std::size_t>(r.style)] = join_sgr(parameters);
    }
    return c;
}

// A string capability of the current terminal; none when it lacks it.
std::optional<std::string> string_cap(const char* name) {
    char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<char*>(-1) || *s == '\0') return std::nullopt;
    return std::string(s);
}

// A parameterised capability with its parameters filled in (tiparm takes
// int parameters).
std::optional<std::string> expanded_cap(const char* name, int p1, int p2 = 0) {
    char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<char*>(-1) || *s == '\0') return std::nullopt;
    char* out = tiparm(s, p1, p2);
    if (out == nullptr || *out == '\0') return std::nullopt;
    return std::string(out);
}

// Takes a capability when the terminal has it.
void take(std::string& field, const char* name) {
    if (auto s = string_cap(name)) field = *s;
}

// The parameters of a plain SGR sequence ("ESC [ 1 m" gives "1"); none
// for anything else.
std::optional<std::string> sgr_parameters(const std::string& s) {
    if (s.size() < 4 || s[0] != '\x1b' || s[1] != '[' || s.back() != 'm') return std::nullopt;
    std::string p = s.substr(2, s.size() - 3);
    if (p.empty() || p.find_first_not_of("0123456789;") != std::string::npos) return std::nullopt;
    return p;
}

// The cursor move of the current terminal, split around its decimal row
// and column; false when it has none or takes another form.
bool take_move(Capabilities& c) {
    auto probe = expanded_cap("cup", 4, 6);     // row 5, column 7 once 1-based
    auto check = expanded_cap("cup", 40, 160);  // row 41, column 161
    if (!probe || !check) return false;
    std::size_t row_at = probe->find('5');
    if (row_at == std::string::npos) return false;
    std::size_t col_at = probe->find('7', row_at + 1);
    if (col_at == std::string::npos) return false;
    std::string head = probe->substr(0, row_at);
    std::string middle = probe->substr(row_at + 1, col_at - row_at - 1);
    std::string tail = probe->substr(col_at + 1);
    if (*check != head + "41" + middle + "161" + tail) return false;
    c.move_head = head;
    c.move_middle = middle;
    c.move_tail = tail;
    return true;
}

// A style from the current terminal's attribute and colour capabilities;
// none when one of them is missing or not a plain SGR sequence, or a
// colour is beyond what the terminal has.
std::optional<std::string> terminfo_style(const StyleRecipe& r, int colours) {
    std::vector<std::string> parameters;
    for (const StylePart& p : r.parts) {
        std::optional<std::string> seq;
        switch (p.part) {
        case Part::bold: seq = string_cap("bold"); break;
        case Part::underline: seq = string_cap("smul"); break;
        case Part::reverse: seq = string_cap("rev"); break;
        case Part::fg:
        case Part::bg:
            if (p.colour >= colours) return std::nullopt;
            seq = expanded_cap(p.part == Part::fg ? "setaf" : "setab", p.colour);
            break;
        }
        if (!seq) return std::nullopt;
        auto parameter = sgr_parameters(*seq);
        if (!parameter) return std::nullopt;
        parameters.push_back(*parameter);
    }
    return join_sgr(parameters);
}

// Fills the table from the terminal that setupterm made current.
void fill_from_terminfo(Capabilities& c) {
    take(c.alt_screen_on, "smcup");
    take(c.alt_screen_off, "rmcup");
    take(c.wrap_off, "rmam");
    take(c.wrap_on, "smam");
    take(c.cursor_hide, "civis");
    take(c.cursor_show, "cnorm");
    take(c.clear_all, "clear");
    take(c.attributes_off, "sgr0");
    take(c.ring, "bel");
    take_move(c);
    int colours = tigetnum("colors");
    for (const StyleRecipe& r : recipes())
        if (auto s = terminfo_style(r, colours)) c.styles[static_cast<std::size_t>(r.style)] = *s;
}

}  // namespace

// The built-in table.
const Capabilities& Capabilities::fallback() {
    static const Capabilities c = make_fallback();
    return c;
}

// Loads the terminal's entry, reads the table from it and lets it go again,
// leaving the library's current terminal as it was.
Capabilities Capabilities::for_terminal(const char* term, bool* found) {
    Capabilities c = fallback();
    if (found != nullptr) *found = false;
    if (term == nullptr || *term == '\0') return c;
    TERMINAL* previous = cur_term;
    int status = 0;
    if (setupterm(term, -1, &status) != 0 || status != 1) {
        set_curterm(previous);
        return c;
    }
    TERMINAL* loaded = cur_term;
    fill_from_terminfo(c);
    set_curterm(previous);
    if (loaded != previous) del_curterm(loaded);
    if (found != nullptr) *found = true;
    return c;
}

// A cursor move to a 0-based cell.
std::string Capabilities::move(int row, int col) const {
    return move_head + std::to_string(row + 1) + move_middle + std::to_string(col + 1) + move_tail;
}

// Taking the terminal.
std::string Capabilities::enter() const { return alt_screen_on + wrap_off + cursor_hide + mouse_on; }

// Giving it back.
std::string Capabilities::restore() const {
    return cancel + attributes_off + mouse_off + wrap_on + cursor_show + alt_screen_off;
}

}  // namespace plat::terminal
