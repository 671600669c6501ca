// Fuzz target: a gophermap filled in (write_gophermap), for a folder and
// with selectors of either form.
//
// Properties checked, for any gophermap text:
// - every line written is one menu line: it ends with CR LF, holds no other
//   CR or LF, and has exactly four fields (three TABs);
// - a line of this server that is no text line carries the server's name
//   and its selector is absolute ("/" ...), a URL, or begins with the
//   folder's own prefix;
// - no more menu lines than the gophermap has lines before its "." line.
//
// Input: a choice byte (bit 0: "/" selectors), then the gophermap's bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fuzz_support.h"
#include "gopher/site.h"

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// A gophermap line as the reader takes it: its text up to a NUL byte,
// without the CRs at its end, another CR a blank.
std::string as_read(const std::string& line) {
    std::string text = line.substr(0, line.find('\0'));
    while (!text.empty() && text.back() == '\r') text.pop_back();
    for (char& c : text)
        if (c == '\r') c = ' ';
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    unix_selectors = (data[0] & 1) != 0 ? 1 : 0;
    std::string map(reinterpret_cast<const char*>(data + 1), size - 1);
    // A "*" lists the folder; the fuzzer's folder does not exist, so it
    // writes nothing and the lines around it are what is checked.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    if (in == nullptr || out == nullptr) fuzz::fail("no temporary file");
    std::fwrite(map.data(), 1, map.size(), in);
    std::rewind(in);
    write_gophermap(in, out, "no\\such", "gopher.example.org", 7070);
    std::string text;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(in);
    std::fclose(out);

    const std::string prefix = unix_selectors != 0 ? "/no/such/" : "no\\such\\";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        fuzz::require(end != std::string::npos, "a line without CR LF");
        std::string line = text.substr(start, end - start);
        fuzz::require(line.find_first_of("\r\n") == std::string::npos, "a CR or LF inside a line");
        std::vector<std::string> fields = split(line, '\t');
        fuzz::require(fields.size() == 4, "a line of other than four fields");
        fuzz::require(!fields[0].empty(), "a line without a type");
        if (fields[0][0] != 'i' && fields[2] == "gopher.example.org" && fields[3] == "7070") {
            const std::string& sel = fields[1];
            bool placed = sel.compare(0, 1, "/") == 0 || sel.compare(0, 4, "URL:") == 0 ||
                          sel.compare(0, prefix.size(), prefix) == 0;
            // A selector written with its own host and port is as written.
            if (!placed) {
                bool own_host_written = false;
                for (const std::string& l : split(map, '\n')) {
                    std::vector<std::string> f = split(as_read(l), '\t');
                    if (f.size() >= 3 && f[2] == "gopher.example.org") own_host_written = true;
                }
                fuzz::require(own_host_written, "a relative selector of this server without its folder");
            }
        }
        start = end + 2;
    }
    // At most one menu line for each line before the first ".", a line
    // longer than the reader's 2047 bytes counting as the pieces it is
    // read in.
    std::size_t allowed = 0;
    for (const std::string& l : split(map, '\n')) {
        std::string bare = l;
        while (!bare.empty() && bare.back() == '\r') bare.pop_back();
        if (bare == ".") break;
        allowed += 1 + l.size() / 2047;
    }
    std::size_t written = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++written;
    fuzz::require(written <= allowed, "more menu lines than the gophermap has before its end");
    return 0;
}
