// Fuzz target: the profile (INI) file parser and writer of the platform
// layer, GetPrivateProfileString and WritePrivateProfileString, on files of
// any content.
//
// Properties checked, after every operation:
// - a read is terminated inside its buffer and returns the length of what
//   it copied; a list is a run of non-empty names ended by two NULs;
// - a write that succeeds reads back: the key gives the value without its
//   surrounding blanks; a deleted key or section gives the default;
// - a write changes no other key of the file: every (section, key) that the
//   file listed before reads the same afterwards, unless the write named
//   it;
// - the atomic replacement leaves no temporary file beside the profile.
//
// Input: the file's content up to a byte 0xFF, then operations: an
// operation byte, a section and a key (each up to a byte 0xFF) and, for a
// write, a value.
#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "win/kernel.h"

namespace {

constexpr int kBuffer = 8192;
// A default that no file holds.
constexpr const char* kDefault = "\x01(default)";
std::string ini_dir;
std::string ini_file;

// Blanks removed around names and values.
std::string trim(const std::string& s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Compares two names as the profile does: ASCII letters without case.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads one value, checking the result's form.
std::string get(const char* section, const char* key, const char* fallback) {
    std::vector<char> buffer(kBuffer, '\x5A');
    int n = win::GetPrivateProfileString(section, key, fallback, buffer.data(), kBuffer, ini_file.c_str());
    fuzz::require(n >= 0 && n < kBuffer, "profile read returned a length outside its buffer");
    fuzz::require(buffer[static_cast<std::size_t>(n)] == '\0', "profile read not terminated at its length");
    fuzz::require(std::strlen(buffer.data()) == static_cast<std::size_t>(n), "profile read length is not its text's");
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Reads a list (of sections, or of a section's keys), checking its form.
std::vector<std::string> get_list(const char* section) {
    std::vector<char> buffer(kBuffer, '\x5A');
    int n = win::GetPrivateProfileString(section, nullptr, "", buffer.data(), kBuffer, ini_file.c_str());
    fuzz::require(n >= 0 && n <= kBuffer - 2, "profile list length outside its buffer");
    fuzz::require(buffer[static_cast<std::size_t>(n)] == '\0', "profile list not ended by a NUL");
    if (n == 0) fuzz::require(buffer[1] == '\0', "empty profile list not ended by two NULs");
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < static_cast<std::size_t>(n)) {
        std::string name(buffer.data() + pos);
        fuzz::require(!name.empty(), "empty name inside a profile list");
        names.push_back(name);
        pos += name.size() + 1;
    }
    fuzz::require(pos == static_cast<std::size_t>(n), "profile list length does not end at a name");
    return names;
}

// Every (section, key) that the file lists, with its value.
std::map<std::pair<std::string, std::string>, std::string> snapshot() {
    std::map<std::pair<std::string, std::string>, std::string> all;
    for (const std::string& section : get_list(nullptr)) {
        for (const std::string& key : get_list(section.c_str())) {
            all[{section, key}] = get(section.c_str(), key.c_str(), kDefault);
        }
    }
    return all;
}

// Tells whether only the profile itself lies in its directory.
bool directory_holds_only_the_profile() {
    DIR* d = opendir(ini_dir.c_str());
    if (d == nullptr) return false;
    bool only = true;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "fuzz.ini") only = false;
    }
    closedir(d);
    return only;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PLATFORM_DISPLAY", "headless", 1);
    ini_dir = fuzz::scratch_dir() + "/ini";
    std::filesystem::create_directories(ini_dir);
    ini_file = ini_dir + "/fuzz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    fuzz::write_file(ini_file, in.until_mark(16384));
    // A new file of the same size within the same clock tick would look
    // unchanged to the cache: drop the cached copies.
    win::WritePrivateProfileString(nullptr, nullptr, nullptr, ini_file.c_str());

    for (int step = 0; step < 6 && !in.empty(); ++step) {
        unsigned op = in.byte() % 5;
        std::string section = in.until_mark(80);
        std::string key = in.until_mark(80);
        section = section.substr(0, section.find('\0'));
        key = key.substr(0, key.find('\0'));

        if (op == 0) {
            get(section.c_str(), key.c_str(), "fallback");
            get_list(section.c_str());
            get_list(nullptr);
            continue;
        }

        auto before = snapshot();
        std::string value;
        win::BOOL ok = win::FALSE;
        if (op == 1 || op == 2) {
            value = in.until_mark(200);
            value = value.substr(0, value.find('\0'));
            ok = win::WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), ini_file.c_str());
        } else if (op == 3) {
            ok = win::WritePrivateProfileString(section.c_str(), key.c_str(), nullptr, ini_file.c_str());
        } else {
            ok = win::WritePrivateProfileString(section.c_str(), nullptr, nullptr, ini_file.c_str());
        }
        fuzz::require(directory_holds_only_the_profile(), "a profile write left a file beside the profile");

        // Each check below runs on a fresh parse of the file on disk.
        win::WritePrivateProfileString(nullptr, nullptr, nullptr, ini_file.c_str());
        if (ok) {
            if (op == 1 || op == 2) {
                fuzz::require(get(section.c_str(), key.c_str(), kDefault) == trim(value),
                              "a written key does not read back");
            } else if (op == 3) {
                fuzz::require(get(section.c_str(), key.c_str(), kDefault) == kDefault,
                              "a deleted key still reads");
            } else {
                fuzz::require(get_list(section.c_str()).empty(), "a deleted section still lists keys");
            }
        }
        auto after = snapshot();
        for (const auto& [name, old_value] : before) {
            bool named = same_name(name.first, trim(section)) && (op == 4 || same_name(name.second, trim(key)));
            if (ok && named) continue;
            auto it = after.find(name);
            fuzz::require(it != after.end(), "a profile write lost another key");
            fuzz::require(it->second == old_value, "a profile write changed another key");
        }
    }
    return 0;
}
