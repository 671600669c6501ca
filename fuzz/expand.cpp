// Fuzz target: value expansion. expand_value turns a table entry's value
// into the command of a resolution, replacing "$" letters with the
// request's fields (client text among them), and append_bounded is the
// only way text is added to the command.
//
// Properties checked:
// - the command never holds more than 590 characters, and nothing outside
//   the command, the temporary file name and the bookkeeping of client text
//   and temporary files changes (the target record lies in memory whose
//   end touches an unmapped page, and the fields after the command are
//   watched);
// - the command equals what the documented expansion gives (with the
//   temporary files that the expansion actually made for O and T), and the
//   expansion fails (2) exactly where an O or T letter would leave the
//   program a missing or cut file name;
// - append_bounded, on a destination of exactly its capacity in guarded
//   memory, appends what the documented rule allows and never more.
//
// Input: a choice byte (a multiple of 4: append_bounded, else expansion),
// then texts
// for the fields, each up to its size and ended by a byte 0xFF.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/base.h"
#include "fuzz_support.h"
#include "gopher/resolve.h"
#include "gopher/table.h"

namespace {

constexpr std::size_t kLimit = 590;

// The documented bounded append: as much as keeps dest at limit or below.
void model_append(std::string& dest, const std::string& text) {
    if (dest.size() >= kLimit) return;
    dest += text.substr(0, kLimit - dest.size());
}

// The documented expansion of a value, given the temporary files that the
// expansion made (in the order O and T letters asked for them); *status
// becomes failed where an O or T letter gets no file or its name does not
// fit whole, and the expansion ends there.
std::string model_expand(const target& t, const std::vector<std::string>& temps, std::size_t* temp_letters,
                         resolve_status* status) {
    std::string command;
    std::string value = t.value;
    *temp_letters = 0;
    *status = resolve_status::ok;
    if (!value.empty() && value[0] == '#') {
        model_append(command, t.dir);
        model_append(command, "\\");
        model_append(command, value.substr(1));
        return command;
    }
    std::size_t i = 0;
    while (i < value.size() && command.size() < kLimit) {
        char c = value[i];
        if (c != '$') {
            command += c;
            ++i;
            continue;
        }
        if (i + 1 >= value.size()) break;
        char letter = value[i + 1];
        i += 2;
        if (letter == '$') {
            command += '$';
            continue;
        }
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        switch (letter) {
        case 'C': model_append(command, t.client_addr); break;
        case 'B': model_append(command, t.dir); break;
        case 'D': model_append(command, std::string(data_dir) + "\\" + t.dir); break;
        case 'F':
        case 'K': model_append(command, t.name); break;
        case 'P': model_append(command, t.params); break;
        case 'U': model_append(command, t.words); break;
        case 'O':
        case 'T':
            if (*temp_letters >= temps.size()) {
                *status = resolve_status::failed;
                return command;
            }
            if (command.size() + temps[*temp_letters].size() > kLimit) *status = resolve_status::failed;
            model_append(command, temps[*temp_letters]);
            ++*temp_letters;
            if (*status != resolve_status::ok) return command;
            break;
        default: break;
        }
    }
    return command;
}

// One expansion on a target in guarded memory.
void fuzz_expand(fuzz::Reader& in) {
    fuzz::Guarded memory(sizeof(target));
    auto* t = reinterpret_cast<target*>(memory.get());
    fuzz::set_field(t->value, sizeof t->value, in.until_mark(sizeof t->value - 1));
    fuzz::set_field(t->dir, sizeof t->dir, in.until_mark(sizeof t->dir - 1));
    fuzz::set_field(t->name, sizeof t->name, in.until_mark(sizeof t->name - 1));
    fuzz::set_field(t->params, sizeof t->params, in.until_mark(sizeof t->params - 1));
    fuzz::set_field(t->words, sizeof t->words, in.until_mark(sizeof t->words - 1));
    fuzz::set_field(t->client_addr, sizeof t->client_addr, in.until_mark(sizeof t->client_addr - 1));
    fuzz::set_field(data_dir, sizeof data_dir, in.until_mark(sizeof data_dir - 1));
    // Leftovers of an earlier request must not show through.
    std::memset(t->command, 'x', sizeof t->command - 1);
    std::memset(t->result_path, 0x5A, sizeof t->result_path);
    std::memset(t->tab_line, 0x3C, sizeof t->tab_line);

    target before;
    std::memcpy(&before, t, sizeof before);

    resolve_status status = expand_value(t);

    std::vector<std::string> temps;
    for (int i = 0; i < t->temp_count && i < kMaxTempFiles; ++i) temps.emplace_back(t->temp_made[i]);
    fuzz::require(t->temp_count <= kMaxTempFiles, "more temporary files than the record can name");

    fuzz::require(std::memchr(t->command, '\0', sizeof t->command) != nullptr, "command not terminated");
    fuzz::require(std::strlen(t->command) <= kLimit, "command longer than 590 characters");
    fuzz::require(std::memchr(t->temp_file, '\0', sizeof t->temp_file) != nullptr, "temp_file not terminated");
    fuzz::require(std::memcmp(t->result_path, before.result_path, sizeof t->result_path) == 0,
                  "expansion wrote into result_path");
    fuzz::require(std::memcmp(t->tab_line, before.tab_line, sizeof t->tab_line) == 0,
                  "expansion wrote into tab_line");
    // Everything in front of the command is input and stays as it was.
    std::size_t head = offsetof(target, command);
    fuzz::require(std::memcmp(t, &before, head) == 0, "expansion changed a field in front of the command");

    std::size_t letters = 0;
    resolve_status want_status = resolve_status::ok;
    std::string want = model_expand(*t, temps, &letters, &want_status);
    fuzz::require(status == want_status, "expansion status differs from the documented expansion");
    if (status == resolve_status::ok) fuzz::require(want == t->command, "command differs from the documented expansion");
    fuzz::require(static_cast<std::size_t>(t->temp_count) == letters,
                  "temporary files made differ from the O and T letters expanded");
    if (letters > 0) fuzz::require(temps.back() == t->temp_file, "temp_file is not the last temporary file");
    else fuzz::require(t->temp_file[0] == '\0', "temp_file set without an O or T letter");

    for (const std::string& path : temps) std::remove(path.c_str());
}

// One bounded append into a destination of exactly its capacity.
void fuzz_append(fuzz::Reader& in) {
    int capacity = static_cast<int>(in.below(700)) + 1;
    std::string dest = in.until_mark(static_cast<std::size_t>(capacity) - 1);
    std::string text = in.rest();
    dest = dest.substr(0, dest.find('\0'));
    text = text.substr(0, text.find('\0'));

    fuzz::Guarded memory(static_cast<std::size_t>(capacity));
    char* buffer = memory.get();
    std::memcpy(buffer, dest.c_str(), dest.size() + 1);
    append_bounded(buffer, text.c_str(), capacity);

    std::size_t limit = capacity > 10 ? static_cast<std::size_t>(capacity - 10) : 0;
    std::string want = dest;
    if (want.size() < limit) want += text.substr(0, limit - want.size());
    fuzz::require(want == buffer, "append_bounded differs from the documented rule");
    fuzz::require(std::strlen(buffer) < static_cast<std::size_t>(capacity), "append_bounded filled its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PLATFORM_DISPLAY", "headless", 1);
    // Temporary files of O and T go to a directory of this run.
    std::string tmp = fuzz::scratch_dir() + "/tmp";
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    if (in.byte() % 4 != 0) fuzz_expand(in);
    else fuzz_append(in);
    return 0;
}
