// Fuzz target: the directory table and menu lines. lookup_tab reads a
// generated "~gopher.tab" (through the platform's text-mode files, which
// turn CR LF into LF) and finds the entry of a requested name;
// split_fields cuts a table or menu line into its fields the way the
// table lookup and the search's menu scan use it.
//
// Properties checked:
// - lookup_tab's value, item type, default value and name equal what the
//   documented table format gives for the same file, and every field stays
//   terminated inside its size (the record lies in guarded memory);
// - split_fields gives the documented fields for any text, separator and
//   maximum, each field a piece of the caller's buffer.
//
// Input: a choice byte (a multiple of 4: split_fields, else lookup_tab);
// for lookup_tab the requested name up to a byte 0xFF, then the table
// file; for split_fields the separator choice, the maximum and the text.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "fuzz_support.h"
#include "gopher/resolve.h"
#include "gopher/table.h"
#include "win/dosio.h"

namespace {

// The documented field splitting.
std::vector<std::string> model_split(const std::string& text, char separator, int max_count) {
    std::vector<std::string> fields;
    std::size_t p = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (p < text.size() && static_cast<int>(fields.size()) < max_count) {
        if (separator == ' ') {
            while (p < text.size() && blank(text[p])) ++p;
        }
        std::size_t start = p;
        if (separator == ' ') {
            while (p < text.size() && !blank(text[p])) ++p;
        } else {
            while (p < text.size() && text[p] != separator) ++p;
        }
        fields.push_back(text.substr(start, p - start));
        if (p < text.size()) ++p;
    }
    return fields;
}

// What a table lookup found.
struct Found {
    std::string value, default_value, name;
    int item_type = 0;
};

// The documented table lookup over the file's bytes.
Found model_lookup(std::string file, const std::string& dir, const std::string& name) {
    // Text mode: each CR LF becomes LF.
    std::string text;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
        text += file[i];
    }
    Found f;
    f.name = name;
    std::size_t p = 0;
    while (p < text.size()) {
        // One read: through the next LF, at most 2047 characters.
        std::size_t n = 0;
        while (p + n < text.size() && n < 2047) {
            ++n;
            if (text[p + n - 1] == '\n') break;
        }
        std::string line = text.substr(p, n);
        p += n;
        line = line.substr(0, line.find('\0'));
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.pop_back();
        if (line.empty() || line[0] != '\t') continue;
        std::vector<std::string> fields = model_split(line, '\t', 8);
        if (fields.size() < 3) continue;
        std::string value = fields[2].substr(0, 380);
        std::string type = fields.size() == 3 ? "9" : fields[3];
        if (fields[1] == name) {
            f.value = value;
            f.item_type = static_cast<signed char>(type.empty() ? '\0' : type[0]);
        } else if (fields[1] == "*.*") {
            f.default_value = value;
        }
    }
    if (f.value.empty() && !f.default_value.empty()) {
        f.value = f.default_value;
        f.item_type = '9';
    }
    if (!f.value.empty() || !f.name.empty()) return f;
    f.name = "menu.gm";
    f.item_type = '1';
    f.value = dir + "\\menu.gm";
    return f;
}

void fuzz_lookup(fuzz::Reader& in) {
    std::string name = in.until_mark(279);
    name = name.substr(0, name.find('\0'));
    std::string table = in.rest();
    fuzz::write_file("tab/~gopher.tab", table);

    fuzz::Guarded memory(sizeof(target));
    auto* t = reinterpret_cast<target*>(memory.get());
    std::strcpy(t->dir, "tab");
    fuzz::set_field(t->name, sizeof t->name, name);
    std::memset(t->command, 'x', sizeof t->command - 1);
    std::memset(t->result_path, 0x5A, sizeof t->result_path);

    resolve_status status = lookup_tab(t);
    fuzz::require(status == resolve_status::ok, "lookup_tab failed on an existing table");
    for (auto field : {std::make_pair(t->value, sizeof t->value),
                       std::make_pair(t->default_value, sizeof t->default_value),
                       std::make_pair(t->name, sizeof t->name), std::make_pair(t->tab_path, sizeof t->tab_path),
                       std::make_pair(t->tab_line, sizeof t->tab_line)}) {
        fuzz::require(std::memchr(field.first, '\0', field.second) != nullptr, "a field is not terminated");
    }
    fuzz::require(t->command[0] == '\0', "lookup_tab left the old command");
    for (unsigned char b : t->result_path) fuzz::require(b == 0x5A, "lookup_tab wrote into result_path");

    Found want = model_lookup(table, "tab", name);
    fuzz::require(want.value == t->value, "value differs from the documented table format");
    fuzz::require(want.default_value == t->default_value, "default value differs from the documented table format");
    fuzz::require(want.name == t->name, "name differs from the documented table format");
    fuzz::require(want.item_type == t->item_type, "item type differs from the documented table format");
}

void fuzz_split(fuzz::Reader& in) {
    static const char kSeparators[] = {'\t', ' ', ';', ':'};
    char separator = kSeparators[in.below(sizeof kSeparators)];
    int max_count = static_cast<int>(in.below(12)) + 1;
    std::string text = in.rest();
    text = text.substr(0, text.find('\0'));
    if (text.size() > 599) text.resize(599);

    fuzz::Guarded memory(text.size() + 1);
    char* buffer = memory.get();
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    std::vector<char*> fields(static_cast<std::size_t>(max_count) + 1, nullptr);
    int count = split_fields(buffer, fields.data(), separator, max_count);

    std::vector<std::string> want = model_split(text, separator, max_count);
    fuzz::require(count == static_cast<int>(want.size()), "field count differs from the documented splitting");
    fuzz::require(fields[static_cast<std::size_t>(max_count)] == nullptr, "split_fields wrote past the maximum");
    if (count == 0) fuzz::require(fields[0] == buffer, "no fields, but the first is not the text");
    for (int i = 0; i < count; ++i) {
        char* f = fields[static_cast<std::size_t>(i)];
        fuzz::require(f >= buffer && f <= buffer + text.size(), "a field lies outside the text");
        fuzz::require(want[static_cast<std::size_t>(i)] == f, "a field differs from the documented splitting");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::absolute_arguments(argc, argv);
    setenv("PLATFORM_DISPLAY", "headless", 1);
    std::filesystem::create_directories(fuzz::scratch_dir() + "/tab");
    if (chdir(fuzz::scratch_dir().c_str()) != 0) fuzz::fail("chdir to the scratch directory");
    // The table is read as the server reads it: inside the data directory.
    if (win::dos_confine(fuzz::scratch_dir().c_str(), 0) != 0) fuzz::fail("dos_confine of the scratch directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    if (in.byte() % 4 != 0) fuzz_lookup(in);
    else fuzz_split(in);
    return 0;
}
