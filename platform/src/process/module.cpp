// Modules and instances: the program's instance handle, library instances,
// the instances of started programs, and the module file name.

#include <link.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "core/ascii.h"
#include "process/instances.h"
#include "win/kernel.h"

namespace plat::instances {
namespace {

constexpr unsigned kFirstHandle = 32;  // below 32 a result is an error number
constexpr unsigned kLastHandle = 0xFFFF;

struct Instance {
    Kind kind;
    std::string module_name;
    std::string file_path;
};

// The table (the child-exit handling of the processes unit releases
// entries from the event loop, on the program's thread like every call).
struct Table {
    std::map<win::HINSTANCE, Instance> entries;
    unsigned next = kFirstHandle;
    win::HINSTANCE program = 0;
};

// The one table of the process.
Table& table() {
    static Table t;
    return t;
}

// Makes an entry under the next free handle.
// Handles are handed out in turn and wrap around, so a released handle is
// reused as late as possible.
win::HINSTANCE add_entry(Table& t, Kind kind, const std::string& name, const std::string& path) {
    const unsigned span = kLastHandle - kFirstHandle + 1;
    for (unsigned tries = 0; tries < span; ++tries) {
        unsigned candidate = t.next;
        t.next = candidate == kLastHandle ? kFirstHandle : candidate + 1;
        auto handle = static_cast<win::HINSTANCE>(candidate);
        if (t.entries.count(handle) == 0) {
            t.entries.emplace(handle, Instance{kind, name, path});
            return handle;
        }
    }
    return 0;
}

// Reads the host path of the running program's file.
std::string program_path() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Gives the last component of a host path.
std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Finds the loaded shared object that holds the module `name` (its file
// is lib<name>.so or <name>.so, perhaps with a version after it) and
// returns its path, or an empty text.
std::string library_path(const std::string& name) {
    struct Search {
        std::string wanted[2];
        std::string found;
    } search{{"lib" + name + ".so", name + ".so"}, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
            std::string path = info->dlpi_name;
            std::string base = base_name(path);
            for (const auto& w : s->wanted) {
                if (ascii::starts_with_nocase(base, w) &&
                    (base.size() == w.size() || base[w.size()] == '.')) {
                    s->found = path;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.found;
}

}  // namespace

win::HINSTANCE new_instance(Kind kind, const std::string& module_name,
                            const std::string& file_path) {
    Table& t = table();
    return add_entry(t, kind, module_name, file_path);
}

void release_instance(win::HINSTANCE instance) {
    Table& t = table();
    if (instance == t.program) return;
    t.entries.erase(instance);
}

bool exists(win::HINSTANCE instance) {
    Table& t = table();
    return t.entries.count(instance) != 0;
}

std::string file_path(win::HINSTANCE instance) {
    Table& t = table();
    auto it = t.entries.find(instance);
    return it == t.entries.end() ? std::string() : it->second.file_path;
}

std::string module_name(win::HINSTANCE instance) {
    Table& t = table();
    auto it = t.entries.find(instance);
    return it == t.entries.end() ? std::string() : it->second.module_name;
}

}  // namespace plat::instances

namespace win {

HINSTANCE GetProgramInstance() {
    auto& t = plat::instances::table();
    if (t.program == 0) {
        std::string path = plat::instances::program_path();
        std::string name = plat::instances::base_name(path);
        t.program = plat::instances::add_entry(t, plat::instances::Kind::program, name, path);
    }
    return t.program;
}

HINSTANCE RegisterLibraryInstance(const char* module_name) {
    std::string name = module_name != nullptr ? module_name : "";
    auto& t = plat::instances::table();
    // One instance per library: a second registration of the same module
    // name (in any case) gets the first one's handle.
    for (const auto& [handle, entry] : t.entries) {
        if (entry.kind == plat::instances::Kind::library &&
            plat::ascii::equal_nocase(entry.module_name, name)) {
            return handle;
        }
    }
    std::string path = name.empty() ? std::string() : plat::instances::library_path(name);
    return plat::instances::add_entry(t, plat::instances::Kind::library, name, path);
}

// The old call cut the path to the buffer; a cut path would silently name
// another file, so a path that does not fit gives 0 (and an empty buffer).
int GetModuleFileName(HINSTANCE instance, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    buffer[0] = '\0';
    if (instance == 0) instance = GetProgramInstance();
    std::string path = plat::instances::file_path(instance);
    if (path.empty() || path.size() + 1 > static_cast<std::size_t>(size)) return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

}  // namespace win
