// Fuzz target: selector resolution. A client's selector is cut into path,
// parameters and search words (split_selector), its directory part is made
// safe (normalize_dir), and the whole resolution (resolve_selector, in
// search mode, so that no program is ever started) picks a file.
//
// Properties checked:
// - split_selector gives what the documented cutting gives, and every field
//   stays terminated inside its size;
// - a normalised directory never holds "..", a drive colon, a leading
//   separator, two separators in a row or any character outside a-z, 0-9,
//   "_", ".", "-" and "\", and is never empty; the same holds for
//   normalize_dir on raw text;
// - whatever the selector, the file that resolution hands back lies inside
//   the data directory (the table below offers the client's text through
//   every expansion letter that carries it).
//
// Input: the selector (up to 599 bytes), then, after a byte 0xFF, a raw
// directory text for normalize_dir.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/base.h"
#include "base/helpers.h"
#include "fuzz_support.h"
#include "gopher/paths.h"
#include "win/dosio.h"
#include "gopher/resolve.h"
#include "win/dosio.h"

namespace {

std::string data_real;  // the data directory as the host names it

// Lays out a small site (all names lower case) and a secret next to it,
// and makes the data directory the working directory.
void make_site() {
    const std::string root = fuzz::scratch_dir();
    const std::string data = root + "/data";
    std::filesystem::create_directories(data + "/docs/sub");
    std::filesystem::create_directories(data + "/files");
    std::filesystem::create_directories(root + "/secret");
    fuzz::write_file(root + "/secret/passwd", "secret\n");
    fuzz::write_file(root + "/secret.txt", "secret\n");
    fuzz::write_file(data + "/menu.gm", "0Doc\tdocs\\a.txt\thost\t70\r\n");
    fuzz::write_file(data + "/a.txt", "a\n");
    fuzz::write_file(data + "/docs/a.txt", "a\n");
    fuzz::write_file(data + "/docs/sub/b.txt", "b\n");
    fuzz::write_file(data + "/files/c.bin", "c");
    const std::string table =
        "\ta.txt\ta.txt\t0\n"
        "\tp\t$P\t0\n"
        "\tu\t$U\t0\n"
        "\tpf\tfiles\\$P\t0\n"
        "\tfp\t$P\\$F\t0\n"
        "\tbf\t$B\\$F\t0\n"
        "\tdf\t$D\\$F\t0\n"
        "\thash\t#$F\t0\n"
        "\tsearch\tmenu.gm\ts\n"
        "\t*.*\t$F\n";
    fuzz::write_file(data + "/~gopher.tab", table);
    fuzz::write_file(data + "/docs/~gopher.tab", table);
    fuzz::write_file(data + "/docs/sub/~gopher.tab", table);
    fuzz::write_file(data + "/files/~gopher.tab", "\t*.*\t$K\n\tup\t..\\$F\t0\n");
    if (chdir(data.c_str()) != 0) fuzz::fail("chdir to the data directory");
    char real[PATH_MAX];
    if (realpath(data.c_str(), real) == nullptr) fuzz::fail("realpath of the data directory");
    data_real = real;
    fuzz::set_field(data_dir, sizeof data_dir, data_real);
    for (char* p = data_dir; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (win::dos_confine(data_dir, 0) != 0) fuzz::fail("dos_confine of the data directory");
}

// Checks the shape of a normalised directory.
void check_normalised(const char* dir, std::size_t size) {
    fuzz::require(std::memchr(dir, '\0', size) != nullptr, "normalised directory not terminated");
    std::size_t n = std::strlen(dir);
    fuzz::require(n > 0, "normalised directory is empty");
    if (std::strcmp(dir, ".") == 0) return;
    fuzz::require(std::strstr(dir, "..") == nullptr, "normalised directory holds \"..\"");
    fuzz::require(std::strchr(dir, ':') == nullptr, "normalised directory holds a drive colon");
    fuzz::require(dir[0] != '\\' && dir[0] != '/', "normalised directory starts with a separator");
    fuzz::require(std::strstr(dir, "\\\\") == nullptr, "normalised directory holds two separators in a row");
    for (std::size_t i = 0; i < n; ++i) {
        char c = dir[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' ||
                  c == '\\';
        fuzz::require(ok, "normalised directory holds a character outside its alphabet");
        if (c == '.' || c == '-' || c == '\\') {
            fuzz::require(i > 0, "normalised directory starts with punctuation");
            char before = dir[i - 1];
            fuzz::require(before != '.' && before != '-' && before != '\\',
                          "normalised directory holds two punctuation marks in a row");
        }
    }
    fuzz::require(path_stays_inside(dir) == 1,
                  "normalised directory does not stay inside");
}

// The documented cutting of a selector, for comparison.
struct Split {
    std::string dir, name, params, words;
};

// A raw path as it reads with the data directory as the root of the tree:
// no drive, no leading separator, no "."; a ".." with no name before it
// stays at the root.
std::string from_data_root(const std::string& path) {
    std::size_t at = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) ? 2 : 0;
    std::vector<std::string> kept;
    int names = 0;
    while (at < path.size()) {
        std::size_t end = path.find_first_of("\\/", at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (names == 0) continue;
            --names;
        } else {
            ++names;
        }
        kept.push_back(part);
    }
    std::string out;
    for (const std::string& part : kept) out += (out.empty() ? "" : "/") + part;
    return out.empty() ? "." : out;
}

Split expected_split(const char* selector) {
    std::string work(selector);
    if (work.size() > 499) work.resize(499);
    Split s;
    std::size_t tab = work.find('\t');
    if (tab != std::string::npos) {
        s.words = work.substr(tab + 1, 199);
        work.resize(tab);
    }
    std::size_t space = work.find(' ');
    if (space != std::string::npos) {
        s.params = work.substr(space + 1, 199);
        work.resize(space);
    }
    std::string path = work.empty() ? "." : work;
    if (is_directory_inside(from_data_root(path).c_str()) == 0) {
        s.dir = path;
        return s;
    }
    std::size_t base = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    std::size_t sep = path.find_last_of("\\/");
    if (sep != std::string::npos && sep + 1 > base) base = sep + 1;
    s.name = path.substr(base);
    std::size_t bs = path.rfind('\\');
    if (bs != std::string::npos) s.dir = path.substr(0, bs);
    return s;
}

// Tells whether a host path lies in the data directory (or is it).
bool inside_data(const std::string& host_path) {
    char real[PATH_MAX];
    if (realpath(host_path.c_str(), real) == nullptr) return true;  // names nothing
    std::string r = real;
    return r == data_real || r.compare(0, data_real.size() + 1, data_real + "/") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::absolute_arguments(argc, argv);
    setenv("PLATFORM_DISPLAY", "headless", 1);
    make_site();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    std::string selector = in.until_mark(599);
    std::string raw_dir = in.rest();
    // The selector is a text: it ends at its first NUL, as on the wire.
    selector = selector.substr(0, selector.find('\0'));

    {
        fuzz::Guarded memory(sizeof(target));
        auto* t = reinterpret_cast<target*>(memory.get());
        fuzz::set_field(t->selector, sizeof t->selector, selector);
        resolve_status status = split_selector(t);
        fuzz::require(std::memchr(t->dir, '\0', sizeof t->dir) != nullptr, "dir not terminated");
        fuzz::require(std::memchr(t->name, '\0', sizeof t->name) != nullptr, "name not terminated");
        fuzz::require(std::memchr(t->params, '\0', sizeof t->params) != nullptr, "params not terminated");
        fuzz::require(std::memchr(t->words, '\0', sizeof t->words) != nullptr, "words not terminated");
        Split want = expected_split(t->selector);
        fuzz::require(want.params == t->params, "params differ from the documented cutting");
        fuzz::require(want.words == t->words, "words differ from the documented cutting");
        if (status == resolve_status::ok) {
            fuzz::require(want.dir == t->dir, "dir differs from the documented cutting");
            fuzz::require(want.name == t->name, "name differs from the documented cutting");
        } else {
            // Refused only when a part does not fit its field.
            fuzz::require(want.dir.size() >= sizeof t->dir || want.name.size() >= sizeof t->name,
                          "split refused a selector whose parts fit");
        }
        normalize_dir(t->dir);
        check_normalised(t->dir, sizeof t->dir);
    }

    {
        // normalize_dir on any text that fits a directory field.
        fuzz::Guarded memory(200);
        char* dir = memory.get();
        fuzz::set_field(dir, 200, raw_dir.substr(0, raw_dir.find('\0')));
        normalize_dir(dir);
        check_normalised(dir, 200);
    }

    {
        // The whole resolution stays in the data directory.
        char result[200];
        std::memset(result, 0x5A, sizeof result);
        resolve_selector(selector.c_str(), result, 1, "127.0.0.1");
        fuzz::require(std::memchr(result, '\0', sizeof result) != nullptr, "result path not terminated");
        if (result[0] != '\0') {
            char host[PATH_MAX];
            fuzz::require(win::host_path(result, host, sizeof host) == 0, "host path does not fit");
            fuzz::require(inside_data(host), "a selector resolved to a file outside the data directory");
        }
    }
    return 0;
}
