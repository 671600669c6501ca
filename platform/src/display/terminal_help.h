// The terminal desktop's help viewer: a plain-text file shown read-only
// over the desktop, scrolled with Up, Down, PgUp, PgDn (or Space), Home
// and End, closed with Escape or q (or its system menu's Close).
#pragma once

#include <string>
#include <vector>

#include "display/terminal_input.h"
#include "display/terminal_screen.h"

namespace plat::terminal {

class HelpViewer {
public:
    // Opens a file of the host. Text in UTF-8 shows as it is, any other
    // text as Windows-1252. A file that cannot be read shows a line that
    // says so. Opening again replaces what was shown and starts at the top.
    void open(const std::string& host_path);
    // Opens with a title and a text (UTF-8), without a file.
    void open_text(const std::string& title, const std::string& text);
    void close() { open_ = false; }
    bool is_open() const { return open_; }

    // Handles a key for a body of `page` rows; returns false when the key
    // closes the viewer (it is then closed).
    bool handle(const InputEvent& e, int page);

    // Draws the body into rows [first_row, first_row + rows) of the frame,
    // and the title line text (with the position) into title.
    void draw(Frame& frame, int first_row, int rows);
    std::string title_text(int rows) const;

    int top() const { return top_; }
    int line_count() const { return static_cast<int>(lines_.size()); }
    const std::vector<std::u32string>& lines() const { return lines_; }

private:
    // The highest first line for a page of `rows`.
    int max_top(int rows) const;

    std::vector<std::u32string> lines_;
    std::string title_;
    int top_ = 0;
    bool open_ = false;
};

// Splits text into the lines the viewer shows: line ends LF, CR LF or CR;
// tabs expanded to the next multiple of 8; other controls as spaces.
std::vector<std::u32string> help_lines(const std::u32string& text);

}  // namespace plat::terminal
