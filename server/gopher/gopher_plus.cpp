// The Gopher+ form of a menu: "+-1", then every menu line as "+INFO: " and
// the line, then ".".
#include "gopher/gopher_plus.h"

#include <cstring>

#include "base/monitor.h"
#include "base/switches.h"
#include "gopher/bounded.h"
#include "win/dosio.h"
#include "win/kernel.h"

using namespace win;


namespace {

// Menu lines are read in pieces of this size; a longer line is copied in
// several pieces, with the prefix only before the first.
constexpr int kPiece = 1024;

// Copies the menu's lines with their prefix; false on a write error.
bool copy_lines(std::FILE* menu, std::FILE* out) {
    char piece[kPiece];
    bool line_start = true;
    while (std::fgets(piece, sizeof piece, menu) != nullptr) {
        std::size_t n = std::strlen(piece);
        bool line_end = n > 0 && piece[n - 1] == '\n';
        if (line_end) --n;
        if (line_end && n > 0 && piece[n - 1] == '\r') --n;
        piece[n] = '\0';
        if (line_start) {
            // The menu's own end line ends it here; empty lines are no items.
            if (line_end && std::strcmp(piece, ".") == 0) break;
            if (n > 0 && std::fputs("+INFO: ", out) == EOF) return false;
        }
        if (n > 0 && std::fwrite(piece, 1, n, out) != n) return false;
        // A line of its own, or the last line of a menu without a final line end.
        bool ends = line_end || std::feof(menu);
        if (ends && (n > 0 || !line_start) && std::fputs("\r\n", out) == EOF) return false;
        line_start = line_end;
    }
    return std::ferror(menu) == 0;
}

}  // namespace

bool is_gopher_plus_request(const char* selector) { return std::strcmp(selector, "\t$") == 0; }

std::FILE* gopher_plus_menu(std::FILE* menu, char* path, std::size_t size) {
    char name[260];
    if (GetTempFileName(0, "gop", 0, name) == 0 || !gopher_text::copy_fits(path, size, name)) {
        trace(" gopher_plus", "%s", "no temporary file");
        if (name[0] != '\0') dos_remove(name);
        return nullptr;
    }
    std::FILE* out = dos_fopen(path, "wb");
    bool written = out != nullptr && std::fputs("+-1\r\n", out) != EOF && copy_lines(menu, out) &&
                   std::fputs(".\r\n", out) != EOF;
    if (out != nullptr && std::fclose(out) != 0) written = false;
    std::FILE* answer = written ? dos_fopen(path, "rb") : nullptr;
    if (answer == nullptr) {
        trace(" gopher_plus", "%s", "can't write the Gopher+ menu");
        dos_remove(path);
    }
    return answer;
}
