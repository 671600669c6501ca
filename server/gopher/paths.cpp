// The tests that keep a path inside the data directory, taken lexically.
#include "gopher/paths.h"

#include <cstring>

#include "base/base.h"
#include "base/helpers.h"
#include "gopher/bounded.h"

using gopher_text::is_sep;

namespace {

// Moves a path cursor over one component; the component is [*start, *end).
bool next_component(const char** cursor, const char** start, const char** end) {
    const char* p = *cursor;
    while (is_sep(*p)) ++p;
    if (*p == '\0') return false;
    *start = p;
    while (*p != '\0' && !is_sep(*p)) ++p;
    *end = p;
    *cursor = p;
    return true;
}

// True when a path begins with a drive ("D:").
bool has_drive(const char* path) {
    return ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) && path[1] == ':';
}

// True when the component [start, end) is "..".
bool is_parent(const char* start, const char* end) {
    return end - start == 2 && start[0] == '.' && start[1] == '.';
}

// True when the component [start, end) is "." .
bool is_current(const char* start, const char* end) {
    return end - start == 1 && start[0] == '.';
}

}  // namespace

// Writes a client's raw path as it reads when the data directory is the
// root of the tree: a drive and leading separators go (a path from "/"
// starts at the data directory), "." goes, and a ".." that would climb
// above the root stays at it. Components are joined by "\\"; "." when
// none is left. The result is never longer than the path; an out too
// small for it is left empty.
char* path_from_data_root(const char* path, char* out, std::size_t size) {
    const char* cursor = has_drive(path) ? path + 2 : path;
    std::size_t len = 0;
    int depth = 0;
    const char* start = nullptr;
    const char* end = nullptr;
    while (next_component(&cursor, &start, &end)) {
        if (is_current(start, end)) continue;
        if (is_parent(start, end)) {
            if (depth == 0) continue;  // the root's parent is the root
            --depth;
        } else {
            ++depth;
        }
        std::size_t n = static_cast<std::size_t>(end - start);
        std::size_t sep = len > 0 ? 1 : 0;
        if (len + sep + n >= size) {  // never cut into a path that names another
            if (size > 0) out[0] = '\0';
            return out;
        }
        if (sep != 0) out[len++] = '\\';
        std::memcpy(out + len, start, n);
        len += n;
    }
    if (len == 0 && size >= 2) out[len++] = '.';
    if (size > 0) out[len < size ? len : size - 1] = '\0';
    return out;
}

// Reduces a directory path in place to a safe path under the working
// directory: lower-case letters, digits and "_", each "." "-" or separator
// only directly after such a character and never at the very end.
char* normalize_dir(char* text) {
    // This is what keeps a selector inside the data directory: no drive
    // colon, no leading separator, no ".." can survive it.
    char* out = text;
    bool after_word = false;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = lower_char(*p);
        bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        bool last = p[1] == '\0';
        if (word) {
            *out++ = c;
            after_word = true;
        } else if (after_word && !last && (c == '.' || c == '-')) {
            *out++ = c;
            after_word = false;
        } else if (after_word && !last && is_sep(c)) {
            *out++ = '\\';
            after_word = false;
        } else {
            after_word = false;
        }
    }
    *out = '\0';
    if (text[0] == '\0') std::strcpy(text, ".");
    return text;
}

// Tells whether client text alone could climb out of the data directory.
int client_text_leaves(const char* text) {
    if (is_sep(text[0])) return 1;
    if (std::strchr(text, ':') != nullptr) return 1;
    const char* cursor = text;
    const char* start = nullptr;
    const char* end = nullptr;
    while (next_component(&cursor, &start, &end)) {
        if (is_parent(start, end)) return 1;
    }
    return 0;
}

// Tells whether a path stays inside the data directory, taken lexically.
int path_stays_inside(const char* path) {
    const char* rest = path;
    bool absolute = false;
    if (has_drive(rest)) {
        rest += 2;
        absolute = true;
    } else if (is_sep(rest[0])) {
        absolute = true;
    }

    if (absolute) {
        // An absolute path must run through every component of data_dir.
        const char* base = data_dir;
        if (base[0] == '\0') return 0;
        if (base[1] == ':') base += 2;
        const char* bs = nullptr;
        const char* be = nullptr;
        const char* ps = nullptr;
        const char* pe = nullptr;
        while (next_component(&base, &bs, &be)) {
            if (is_current(bs, be)) continue;
            do {
                if (!next_component(&rest, &ps, &pe)) return 0;
            } while (is_current(ps, pe));
            if (pe - ps != be - bs) return 0;
            for (const char *a = bs, *b = ps; a < be; ++a, ++b) {
                if (lower_char(*a) != lower_char(*b)) return 0;
            }
        }
    }

    int depth = 0;
    const char* start = nullptr;
    const char* end = nullptr;
    while (next_component(&rest, &start, &end)) {
        if (is_current(start, end)) continue;
        if (is_parent(start, end)) {
            if (--depth < 0) return 0;
        } else {
            ++depth;
        }
    }
    return 1;
}
