// Text and path routines: blanks, trimming, fields, and DOS paths with
// their drive, directory and attribute rules.
#include "base/helpers.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/base.h"
#include "win/dosio.h"

using namespace win;

namespace {

// Space and tab are the only blanks.
bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// Either slash separates the parts of a path.
bool is_separator(char ch) { return ch == '\\' || ch == '/'; }

// Size of the path buffers the server keeps.
constexpr std::size_t kPathSize = 200;

}  // namespace

// Returns the first character of text that is not a blank.
char* skip_blanks(char* text) {
    while (is_blank(*text)) ++text;
    return text;
}

// Returns the first character of text that is not a blank.
const char* skip_blanks(const char* text) {
    while (is_blank(*text)) ++text;
    return text;
}

// Cuts every trailing character of code 32 or below off text, in place.
char* trim_right(char* text) {
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text);
    while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= 32) text[--n] = '\0';
    return text;
}

// Copies the next blank-delimited word at the cursor into out (size bytes,
// the word cut to fit) and moves the cursor behind the whole word; the blank
// that ends the word is not consumed.
char* next_word(const char** cursor, char* out, std::size_t size) {
    const char* p = skip_blanks(*cursor);
    const char* start = p;
    while (*p != '\0' && !is_blank(*p)) ++p;
    std::size_t n = static_cast<std::size_t>(p - start);
    if (n >= size) n = size - 1;
    std::memmove(out, start, n);
    out[n] = '\0';
    *cursor = p;
    return out;
}

// Splits text in place into at most max_count fields at the separator (a
// space separator means runs of blanks); returns the number of fields.
int split_fields(char* text, char** fields, char separator, int max_count) {
    if (max_count <= 0) return 0;
    fields[0] = text;
    if (*text == '\0') return 0;

    const bool by_blanks = separator == ' ';
    int count = 0;
    char* p = text;
    while (*p != '\0' && count < max_count) {
        if (by_blanks) p = skip_blanks(p);
        fields[count++] = p;
        if (by_blanks) {
            while (*p != '\0' && !is_blank(*p)) ++p;
        } else {
            while (*p != '\0' && *p != separator) ++p;
        }
        if (*p != '\0') *p++ = '\0';
    }
    return count;
}

// Copies first into out (size bytes) and appends second and third when they
// are given. Gives out, or null and an empty out when the whole does not fit
// (a cut path would name another file).
char* join3(char* out, std::size_t size, const char* first, const char* second, const char* third) {
    const char* parts[] = {first, second, third};
    std::size_t lengths[3] = {};
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        if (parts[i] != nullptr) lengths[i] = std::strlen(parts[i]);
        total += lengths[i];
    }
    if (size == 0) return nullptr;
    if (total >= size) {
        out[0] = '\0';
        return nullptr;
    }
    // The parts may overlap out only as its own first text.
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (parts[i] == nullptr) continue;
        if (parts[i] != out + at) std::memmove(out + at, parts[i], lengths[i]);
        at += lengths[i];
    }
    out[at] = '\0';
    return out;
}

// Gives the drive and directory of a path without the trailing separator,
// except that a root keeps it; a bare name gives the empty text.
char* dir_of_path(char* out, const char* path) {
    char drive[8];
    char dir[kPathSize];
    out[0] = '\0';
    if (split_path(path, drive, sizeof drive, dir, sizeof dir, nullptr, 0, nullptr, 0) != 0) {
        return out;  // a part too long for its buffer: refused, not cut
    }
    std::strcpy(out, drive);
    std::strcat(out, dir);

    // The separator that ends the directory goes; a root gets one back, of
    // the kind the path used, so that "C:\X" gives "C:\" and "/x" gives "/".
    char root_separator = '\\';
    std::size_t n = std::strlen(out);
    if (n > 0 && is_separator(out[n - 1])) {
        root_separator = out[n - 1];
        out[--n] = '\0';
    }
    bool out_has_separator = std::strpbrk(out, "\\/") != nullptr;
    bool path_has_separator = std::strpbrk(path, "\\/") != nullptr;
    if (!out_has_separator && path_has_separator) {
        out[n] = root_separator;
        out[n + 1] = '\0';
    }
    return out;
}

// Gives the file-name part of a path: name and extension.
char* name_of_path(char* out, const char* path) {
    char name[kPathSize];
    char ext[kPathSize];
    out[0] = '\0';
    if (split_path(path, nullptr, 0, nullptr, 0, name, sizeof name, ext, sizeof ext) != 0) {
        return out;
    }
    std::strcpy(out, name);
    std::strcat(out, ext);
    return out;
}

// Optionally saves the current directory in lower case (200 bytes), then
// changes to path, selecting its drive first when it names one.
int change_dir(char* save, const char* path) {
    if (save != nullptr) {
        // A directory that does not fit is not saved as a cut, wrong path.
        if (dos_getcwd(save, static_cast<int>(kPathSize)) == nullptr) save[0] = '\0';
        lower_ascii(save);
    }
    if (path == nullptr || path[0] == '\0') return 0;

    if (path[1] == ':') {
        dos_chdrive(lower_char(path[0]) - 'a' + 1);
        const char* rest = path + 2;
        return dos_chdir(rest[0] != '\0' ? rest : "\\");
    }
    return dos_chdir(path);
}

// Tells whether path is a directory: 0 yes, -1 another kind, -2 missing.
int is_directory(const char* path) {
    unsigned attributes = 0;
    if (dos_getfileattr(path, &attributes) != 0) return -2;
    return (attributes & A_SUBDIR) != 0 ? 0 : -1;
}

// Tells whether path is a plain file (neither directory, volume label nor
// system file): 0 yes, -1 another kind, -2 missing.
int is_plain_file(const char* path) {
    unsigned attributes = 0;
    if (dos_getfileattr(path, &attributes) != 0) return -2;
    return (attributes & (A_SYSTEM | A_VOLID | A_SUBDIR)) == 0 ? 0 : -1;
}

// Tells whether a path inside the data directory is a directory.
int is_directory_inside(const char* path) {
    unsigned attributes = 0;
    if (dos_getfileattr_inside(path, &attributes) != 0) return -2;
    return (attributes & A_SUBDIR) != 0 ? 0 : -1;
}

// Tells whether a path inside the data directory is a plain file.
int is_plain_file_inside(const char* path) {
    unsigned attributes = 0;
    if (dos_getfileattr_inside(path, &attributes) != 0) return -2;
    return (attributes & (A_SYSTEM | A_VOLID | A_SUBDIR)) == 0 ? 0 : -1;
}

// Reads a signed decimal number after leading blanks; saturates instead of
// overflowing.
long scan_decimal(const char* text) {
    const char* p = skip_blanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (!negative) {
            value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
        } else {
            value = value < (LONG_MIN + digit) / 10 ? LONG_MIN : value * 10 - digit;
        }
    }
    return value;
}

// Reads one line like fgets within the caller's byte allowance. The line
// is taken with fgets (which finds its end in the stream's buffer at once)
// over a buffer marked with non-zero bytes first: fgets ends what it read
// with the last NUL in the buffer, so the bytes read are counted exactly,
// a NUL among them too.
int read_line(std::FILE* file, char* line, int size, long* left) {
    if (size < 2) return 0;
    if (*left <= 0) {
        // A file of exactly the allowance ends here; a longer one is cut.
        line[0] = '\0';
        int ch = getc_unlocked(file);
        if (ch == EOF) return 0;
        ungetc(ch, file);
        return -1;
    }
    const int cap = *left < size - 1 ? static_cast<int>(*left) : size - 1;
    std::memset(line, 1, static_cast<std::size_t>(cap) + 1);
    if (fgets_unlocked(line, cap + 1, file) == nullptr) {
        line[0] = '\0';
        return 0;
    }
    // A line that ends with its line feed, or fills the buffer, has no NUL
    // before its end; only a shorter one (the file's end, or a NUL inside)
    // needs the mark.
    long n = static_cast<long>(std::strlen(line));
    if (n < cap && (n == 0 || line[n - 1] != '\n')) {
        n = static_cast<const char*>(memrchr(line, '\0', static_cast<std::size_t>(cap) + 1)) - line;
    }
    *left -= n;
    return n > 0 ? 1 : 0;
}

// Tells a shortage of descriptors or memory from any other failure.
int lacks_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ? 1 : 0;
}

bool valid_host_name(const std::string& text) {
    if (text.empty() || text.size() >= sizeof host_name) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Reads a port number; keeps the low 16 bits of the value.
std::uint16_t port_from_text(const char* text) {
    const char* p = skip_blanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Unsigned arithmetic wraps, so its low 16 bits are those of the value.
    unsigned long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (negative) value = 0UL - value;
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

void add_key_field(std::string* key, std::string_view field) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, field.size()).ptr;
    key->append(digits, end);
    key->push_back(':');
    key->append(field);
}

void add_key_number(std::string* key, long number) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    add_key_field(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}
