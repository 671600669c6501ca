// The styles of the terminal desktop's cells, which the screen composes and
// the terminal's capabilities write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::terminal {

// How a cell looks. The styles map to fixed colours and attributes.
enum class Style : std::uint8_t {
    Window,           // client area: black on light grey
    Title,            // title line: reverse video
    Status,           // status line: reverse video
    StatusSelected,   // the selected entry of the status line
    Menu,             // a pop-up menu's item
    MenuMnemonic,     // the marked letter of an item
    MenuSelected,     // the item the menu stands on
    MenuSelectedMnemonic,
    MenuGrayed,       // an item that cannot be chosen
};
constexpr std::size_t kStyleCount = 9;

}  // namespace plat::terminal
