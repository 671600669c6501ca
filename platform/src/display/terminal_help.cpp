// The terminal desktop's help viewer.
#include "display/terminal_help.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "win/user.h"

namespace plat::terminal {

namespace {

// A help file larger than this is shown up to this size.
constexpr std::size_t kMaxHelpBytes = 4u << 20;

// Whether bytes form valid UTF-8: decoding and encoding again gives them back.
bool valid_utf8(const std::string& s) {
    std::string again;
    for (char32_t ch : decode_utf8(s)) append_utf8(again, ch);
    return again == s;
}

// Reads up to kMaxHelpBytes of a file; false with errno set on failure.
bool read_file(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        out->append(buffer, static_cast<std::size_t>(n));
        if (out->size() >= kMaxHelpBytes) {
            out->resize(kMaxHelpBytes);
            break;
        }
    }
    ::close(fd);
    return true;
}

// The last component of a path.
std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Splits text into shown lines.
std::vector<std::u32string> help_lines(const std::u32string& text) {
    std::vector<std::u32string> lines(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t ch = text[i];
        std::u32string& line = lines.back();
        if (ch == U'\r' || ch == U'\n') {
            if (ch == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            lines.emplace_back();
        } else if (ch == U'\t') {
            line.append(8 - line.size() % 8, U' ');
        } else {
            line.push_back(printable(ch) ? ch : U' ');
        }
    }
    // A final line end makes no extra empty line.
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

// Opens a help file.
void HelpViewer::open(const std::string& host_path) {
    std::string bytes;
    std::u32string text;
    if (!read_file(host_path, &bytes)) {
        std::string why = std::strerror(errno);
        text = decode_utf8("Cannot open the help file " + host_path + ": " + why + ".");
    } else if (valid_utf8(bytes)) {
        text = decode_utf8(bytes);
    } else {
        for (char c : bytes) text.push_back(ansi_glyph(static_cast<unsigned char>(c)));
        // Line ends and tabs stand as they were; ansi_glyph made them spaces.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\n' || bytes[i] == '\r' || bytes[i] == '\t') text[i] = static_cast<unsigned char>(bytes[i]);
    }
    lines_ = help_lines(text);
    title_ = "Help: " + base_name(host_path);
    top_ = 0;
    open_ = true;
}

// Opens with a given text.
void HelpViewer::open_text(const std::string& title, const std::string& text) {
    lines_ = help_lines(decode_utf8(text));
    title_ = title;
    top_ = 0;
    open_ = true;
}

// The highest first line for a page.
int HelpViewer::max_top(int rows) const { return std::max(0, line_count() - std::max(1, rows)); }

// Scrolls or closes.
bool HelpViewer::handle(const InputEvent& e, int page) {
    int step = std::max(1, page);
    if (e.kind == InputEvent::Kind::Char) {
        if (e.ch == 'q' || e.ch == 'Q') {
            close();
            return false;
        }
        if (e.ch == ' ') top_ = std::min(top_ + step, max_top(page));
        return true;
    }
    if (e.kind != InputEvent::Kind::Key) return true;
    switch (e.vk) {
    case win::VK_ESCAPE: close(); return false;
    case win::VK_UP: top_ = std::max(0, top_ - 1); break;
    case win::VK_DOWN: top_ = std::min(top_ + 1, max_top(page)); break;
    case win::VK_PRIOR: top_ = std::max(0, top_ - step); break;
    case win::VK_NEXT: top_ = std::min(top_ + step, max_top(page)); break;
    case win::VK_HOME: top_ = 0; break;
    case win::VK_END: top_ = max_top(page); break;
    default: break;
    }
    return true;
}

// Draws the body rows.
void HelpViewer::draw(Frame& f, int first_row, int rows) {
    top_ = std::clamp(top_, 0, max_top(rows));
    for (int k = 0; k < rows; ++k) {
        int r = first_row + k;
        f.fill_row(r, 0, f.cols, Style::Window);
        int i = top_ + k;
        if (i >= line_count()) continue;
        const std::u32string& line = lines_[static_cast<std::size_t>(i)];
        for (int c = 0; c < f.cols && c < static_cast<int>(line.size()); ++c)
            f.put(r, c, line[static_cast<std::size_t>(c)], Style::Window);
    }
}

// The title line: the file's name and which lines show.
std::string HelpViewer::title_text(int rows) const {
    int n = line_count();
    int last = std::min(n, top_ + std::max(0, rows));
    return title_ + "  (" + std::to_string(n == 0 ? 0 : top_ + 1) + "-" + std::to_string(last) + " of " +
           std::to_string(n) + ")";
}

}  // namespace plat::terminal
