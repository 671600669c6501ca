// Sites in the common form: a folder's "gophermap", generated listings,
// files served without a table entry, and a generated "caps.txt".
#include "gopher/site.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/config.h"
#include "base/helpers.h"
#include "base/monitor.h"
#include "base/switches.h"
#include "base/version.h"
#include "gopher/bounded.h"
#include "gopher/paths.h"
#include "gopher/target.h"
#include "gopher/temp_file.h"
#include "win/dosio.h"
#include "win/kernel.h"

using namespace win;
using gopher_text::copy_fits;

request_origin current_origin{};

namespace {

// The host and port of the information lines of a filled-in menu, as other
// servers write them: clients show such a line and never follow it.
constexpr const char* kInfoTail = "\t\tnull.host\t1\r\n";

// The selector that names a folder's entries: "/docs/sub/" with "/"
// selectors ("/" for the root), else "docs\sub\" ("" for the root).
std::string folder_prefix(const char* dir) {
    bool root = dir[0] == '\0' || std::strcmp(dir, ".") == 0;
    if (unix_selectors != 0) {
        std::string out = "/";
        if (!root) {
            for (const char* p = dir; *p != '\0'; ++p) out += *p == '\\' ? '/' : *p;
            out += '/';
        }
        return out;
    }
    return root ? std::string() : std::string(dir) + "\\";
}

// The file of a folder: "dir\name".
bool folder_file(char* out, std::size_t size, const char* dir, const char* name) {
    return join3(out, size, dir, "\\", name) != nullptr;
}

// Whether a name can be a selector's name part: no TAB, line end or blank
// (a blank starts the selector's parameters).
bool requestable(const char* name) { return std::strpbrk(name, "\t\r\n ") == nullptr; }

// Whether a folder name survives the cleaning of a selector's folder part
// unchanged (but for case), so that the listing's selector finds it.
bool folder_reachable(const char* name) {
    char cleaned[300];
    if (!copy_fits(cleaned, sizeof cleaned, name)) return false;
    normalize_dir(cleaned);
    char lowered[300];
    copy_fits(lowered, sizeof lowered, name);
    return std::strcmp(cleaned, lower_ascii(lowered)) == 0;
}

// The built-in item types by extension: text, menus, pictures, sounds, web
// pages and archives.
struct type_entry {
    const char* extension;
    char type;
};
constexpr type_entry kTypes[] = {
    {"txt", '0'},  {"text", '0'}, {"md", '0'},   {"asc", '0'},  {"log", '0'},  {"csv", '0'},
    {"conf", '0'}, {"ini", '0'},  {"gm", '1'},   {"gph", '1'},  {"gif", 'g'},  {"png", 'I'},
    {"jpg", 'I'},  {"jpeg", 'I'}, {"bmp", 'I'},  {"webp", 'I'}, {"svg", 'I'},  {"ico", 'I'},
    {"tif", 'I'},  {"tiff", 'I'}, {"wav", 's'},  {"mp3", 's'},  {"ogg", 's'},  {"oga", 's'},
    {"flac", 's'}, {"au", 's'},   {"aiff", 's'}, {"m4a", 's'},  {"opus", 's'}, {"mid", 's'},
    {"htm", 'h'},  {"html", 'h'}, {"xhtml", 'h'}, {"zip", '5'}, {"gz", '5'},   {"tgz", '5'},
    {"bz2", '5'},  {"xz", '5'},   {"zst", '5'},  {"7z", '5'},   {"tar", '5'},  {"rar", '5'},
    {"z", '5'},    {"lzh", '5'},
};

// One listing's item types by extension, looked up once each.
struct type_cache {
    std::vector<std::pair<std::string, char>> known;
    char type_of(const char* name) {
        const char* dot = std::strrchr(name, '.');
        if (dot == nullptr || dot == name || dot[1] == '\0') return '9';
        std::string ext = dot + 1;
        for (char& c : ext) c = lower_char(c);
        for (const auto& k : known)
            if (k.first == ext) return k.second;
        char type = item_type_of(name);
        known.emplace_back(ext, type);
        return type;
    }
};

// Writes one menu line with CR LF.
void write_item(std::FILE* out, char type, const char* display, const std::string& selector,
                const char* host, const char* port) {
    std::fprintf(out, "%c%s\t%s\t%s\t%s\r\n", type, display, selector.c_str(), host, port);
}

// Collects a folder's entries for a listing.
struct listing_entries {
    std::vector<std::string> folders;
    std::vector<std::string> files;
};

void take_entry(void* context, const char* name, unsigned attributes) {
    auto* entries = static_cast<listing_entries*>(context);
    if (hidden_name(name) || !requestable(name)) return;
    if (attributes == A_SUBDIR) {
        if (folder_reachable(name)) entries->folders.emplace_back(name);
    } else if (attributes == A_NORMAL) {
        entries->files.emplace_back(name);
    }
}

// The port that filled-in menus name: the one the client reached.
unsigned menu_port(const target* t) { return t->server_port != 0 ? t->server_port : server_port; }

// Ends a generated answer: its own end line, then the file is closed and
// becomes the result: ok, or no_resources when it could not be written
// whole.
resolve_status finish_answer(target* t, std::FILE* out, bool end_line) {
    if (end_line) std::fputs(".\r\n", out);
    bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0) failed = true;
    if (failed) return resolve_status::no_resources;
    copy_fits(t->result_path, sizeof t->result_path, t->temp_file);
    return resolve_status::ok;
}

// The generated caps.txt.
void write_caps(std::FILE* out) {
    std::fprintf(out,
                 "CAPS\r\n"
                 "\r\n"
                 "CapsVersion=1\r\n"
                 "ExpireCapsAfter=3600\r\n"
                 "\r\n"
                 "PathDelimeter=%s\r\n"
                 "PathIdentity=.\r\n"
                 "PathParent=..\r\n"
                 "PathParentDouble=FALSE\r\n"
                 "PathKeepPreDelimeter=FALSE\r\n"
                 "\r\n"
                 "ServerSoftware=vardeln\r\n"
                 "ServerSoftwareVersion=%s\r\n"
                 "ServerDefaultEncoding=UTF-8\r\n",
                 unix_selectors != 0 ? "/" : "\\", kVersion);
}

}  // namespace

const char* name_in_path(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (gopher_text::is_sep(*p)) name = p + 1;
    }
    return name;
}

void folder_of(char* folder, std::size_t size, const char* path) {
    const char* name = name_in_path(path);
    std::size_t length = static_cast<std::size_t>(name - path);
    if (length > 1 && length <= size) {
        std::memcpy(folder, path, length - 1);
        folder[length - 1] = '\0';
    } else {
        folder[0] = '\0';
    }
    normalize_dir(folder);
}

std::FILE* new_answer_file(target* t) {
    if (new_temp_file(t) != TempFile::made) {
        trace(" site_answer", "%s", "no temporary file");
        return nullptr;
    }
    return dos_fopen(t->temp_file, "wb");
}

resolve_status gophermap_answer(target* t, std::FILE* in, std::FILE* out, const char* folder) {
    write_gophermap(in, out, folder, host_name, menu_port(t));
    std::fclose(in);
    return finish_answer(t, out, true);
}

namespace {

// Whether a request names a script: scripts are on, the name (before a
// "?") ends in ".cgi" or ".dcgi" or lies in a folder "cgi-bin", and it is a
// plain file with the execute right inside the data directory.
SiteKind script_kind(const target* t) {
    if (scripts_on == 0) return site_none;
    char name[sizeof t->name];
    copy_fits(name, sizeof name, t->name);
    char* query = std::strchr(name, '?');
    if (query != nullptr) *query = '\0';
    std::size_t len = std::strlen(name);
    bool dcgi = len > 5 && std::strcmp(name + len - 5, ".dcgi") == 0;
    bool cgi = len > 4 && std::strcmp(name + len - 4, ".cgi") == 0;
    const char* last = std::strrchr(t->dir, '\\');
    last = last != nullptr ? last + 1 : t->dir;
    bool in_cgi_bin = std::strcmp(last, "cgi-bin") == 0;
    if (!dcgi && !cgi && !in_cgi_bin) return site_none;
    char path[sizeof t->dir + sizeof t->name + 2];
    if (!folder_file(path, sizeof path, t->dir, name)) return site_none;
    if (dos_is_program_inside(path) == 0) return site_none;
    return dcgi ? site_dcgi : site_script;
}

// Whether a folder request names a script of a folder "cgi-bin" (as
// "/cgi-bin/menu/" does): then dir and name become the script's folder and
// name, and its output is read as a gophermap.
bool script_as_folder(target* t) {
    char* last = std::strrchr(t->dir, '\\');
    if (last == nullptr) return false;
    *last = '\0';
    const char* parent_name = std::strrchr(t->dir, '\\');
    parent_name = parent_name != nullptr ? parent_name + 1 : t->dir;
    bool in_cgi_bin = std::strcmp(parent_name, "cgi-bin") == 0;
    *last = '\\';
    if (!in_cgi_bin || dos_is_program_inside(t->dir) == 0) return false;
    if (!copy_fits(t->name, sizeof t->name, last + 1)) return false;
    *last = '\0';
    return true;
}

// Sets the value of a site answer: "#name", a file of the request's folder.
resolve_status take_value(target* t, SiteKind kind, const char* name, char type) {
    t->value[0] = '#';
    if (!copy_fits(t->value + 1, sizeof t->value - 1, name)) return resolve_status::failed;
    t->site_kind = kind;
    t->item_type = type;
    return resolve_status::ok;
}

// What site_fallback gives when the folder's form answers nothing: the
// table's rules, or without a table nothing to be had.
std::optional<resolve_status> table_stands(bool has_table) {
    if (has_table) return std::nullopt;
    return resolve_status::failed;
}

}  // namespace

bool hidden_name(const char* name) {
    return name[0] == '.' || std::strcmp(name, "~gopher.tab") == 0 || std::strcmp(name, "menu.gm") == 0 ||
           std::strcmp(name, "gophermap") == 0;
}

char item_type_of(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot == name || dot[1] == '\0') return '9';
    char ext[40];
    if (!copy_fits(ext, sizeof ext, dot + 1)) return '9';
    lower_ascii(ext);
    char value[8];
    config_section_key("TYPES", ext, "", value, sizeof value);
    if (value[0] > ' ' && value[0] != '\t') return value[0];
    for (const type_entry& e : kTypes)
        if (std::strcmp(e.extension, ext) == 0) return e.type;
    return '9';
}

int write_listing(const char* dir, std::FILE* out, const char* host, unsigned port) {
    // The entries come in byte order of their names.
    listing_entries entries;
    if (dos_list_inside(dir, take_entry, &entries) != 0) return -1;
    std::string prefix = folder_prefix(dir);
    std::string tail = std::string("\t") + host + "\t" + std::to_string(port) + "\r\n";
    std::string text;
    text.reserve((entries.folders.size() + entries.files.size()) * (prefix.size() + tail.size() + 40));
    auto add = [&](char type, const std::string& name, const char* end) {
        text += type;
        text += name;
        text += '\t';
        text += prefix;
        text += name;
        text += end;
        text += tail;
    };
    for (const std::string& name : entries.folders) add('1', name, unix_selectors != 0 ? "/" : "");
    type_cache types;
    for (const std::string& name : entries.files) add(types.type_of(name.c_str()), name, "");
    std::fwrite(text.data(), 1, text.size(), out);
    return 0;
}

bool write_gophermap(std::FILE* in, std::FILE* out, const char* dir, const char* host, unsigned port) {
    bool listed = false;
    std::string prefix = folder_prefix(dir);
    std::string own_port = std::to_string(port);
    char line[2048];
    long left = kMaxListFileBytes;
    while (read_line(in, line, sizeof line, &left) > 0) {
        std::size_t len = std::strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
        // A CR inside the line would break the menu line in two.
        for (char* p = line; *p != '\0'; ++p) {
            if (*p == '\r') *p = ' ';
        }
        if (std::strcmp(line, ".") == 0) break;
        if (line[0] == '#') continue;
        if (std::strcmp(line, "*") == 0) {
            write_listing(dir, out, host, port);
            listed = true;
            continue;
        }
        if (std::strchr(line, '\t') == nullptr) {
            std::fprintf(out, "i%s%s", line, kInfoTail);
            continue;
        }
        char* fields[5];
        int count = split_fields(line, fields, '\t', 5);
        const char* head = fields[0];
        if (head[0] == '\0') {
            std::fprintf(out, "i%s", kInfoTail);
            continue;
        }
        char type = head[0];
        const char* display = head + 1;
        std::string selector = count > 1 && fields[1][0] != '\0' ? fields[1] : display;
        bool own_host = count < 3 || fields[2][0] == '\0';
        const char* item_host = own_host ? host : fields[2];
        // A selector of this server that is neither absolute nor a URL is
        // taken from the gophermap's folder.
        if (own_host && selector[0] != '/' && selector.compare(0, 4, "URL:") != 0) selector = prefix + selector;
        const char* item_port = count > 3 && fields[3][0] != '\0' ? fields[3] : own_port.c_str();
        write_item(out, type, display, selector, item_host, item_port);
    }
    return listed;
}

namespace {

// Takes the request's origin, which answer_request set just before this
// resolution began (nothing has run in between).
void take_origin(target* t) {
    t->server_port = current_origin.server_port;
    t->client_port = current_origin.client_port;
    t->tls = current_origin.tls;
}

}  // namespace

void note_table_gophermap(target* t) {
    if (gophermap_on == 0 || t->item_type == 's' || std::strpbrk(t->value, " $") != nullptr) return;
    if (std::strcmp(name_in_path(t->value[0] == '#' ? t->value + 1 : t->value), "gophermap") != 0) return;
    take_origin(t);
    t->site_kind = site_gophermap;
}

std::optional<resolve_status> site_fallback(target* t, bool has_table) {
    if (gophermap_on == 0 && listing_on == 0 && scripts_on == 0 && caps_on == 0)
        return table_stands(has_table);
    take_origin(t);

    char path[sizeof t->dir + sizeof t->name + 2];
    if (t->name[0] == '\0' && scripts_on != 0 && script_as_folder(t))
        return take_value(t, site_dcgi, t->name, '1');
    if (t->name[0] == '\0') {
        // A folder: its table's menu.gm where it has one, else its
        // gophermap, else a listing.
        if (has_table && folder_file(path, sizeof path, t->dir, "menu.gm") && is_plain_file_inside(path) == 0)
            return std::nullopt;
        if (gophermap_on != 0 && folder_file(path, sizeof path, t->dir, "gophermap") &&
            is_plain_file_inside(path) == 0)
            return take_value(t, site_gophermap, "gophermap", '1');
        if (listing_on != 0) return take_value(t, site_listing, "", '1');
        return table_stands(has_table);
    }

    SiteKind script = script_kind(t);
    if (script != site_none) return take_value(t, script, t->name, '0');

    bool exists = folder_file(path, sizeof path, t->dir, t->name) && is_plain_file_inside(path) == 0;
    bool root = std::strcmp(t->dir, ".") == 0 || t->dir[0] == '\0';
    if (caps_on != 0 && root && !exists && std::strcmp(t->name, "caps.txt") == 0)
        return take_value(t, site_caps, "caps.txt", '0');

    // A site in the common form names its files by their paths alone.
    if ((gophermap_on != 0 || listing_on != 0) && exists && !hidden_name(t->name) && requestable(t->name))
        return take_value(t, site_none, t->name, '9');
    return table_stands(has_table);
}

namespace {

// A generated answer as dos_fopen_made makes it: what it is made of, and
// the status of a source that could not be read.
struct made_answer {
    target* t;
    unsigned port;
    bool confined;       // the gophermap is read only inside the data directory
    const char* folder;  // the gophermap's folder
    resolve_status status;  // failed once a source could not be read
};

// The sources of a generated answer, in this order: the gophermap (none
// for a listing), the folder that a listing lists, and vardeln.ini, whose
// [TYPES] give the listed files' item types.
constexpr int kFolderAndTypes = 2;

// Makes the answer of made_answer's request, its end line included; how
// many of its sources it read (see dos_fopen_made), or -1.
int make_answer(void* context, std::FILE* out) {
    auto* a = static_cast<made_answer*>(context);
    target* t = a->t;
    int used = 0;
    if (t->site_kind == site_caps) {
        write_caps(out);
    } else if (t->site_kind == site_listing) {
        if (write_listing(t->dir, out, host_name, a->port) != 0) {
            a->status = resolve_status::failed;
            return -1;
        }
        used = kFolderAndTypes;
    } else {
        std::FILE* in = a->confined ? dos_fopen_inside(t->command, "rb") : dos_fopen(t->command, "rb");
        if (in == nullptr) {
            a->status = resolve_status::failed;
            return -1;
        }
        bool listed = write_gophermap(in, out, a->folder, host_name, a->port);
        std::fclose(in);
        used = listed ? 1 + kFolderAndTypes : 1;
    }
    std::fputs(".\r\n", out);
    return used;
}

// Hands a made answer to the caller: held in memory under a temporary
// file's name (which the reports show, as they show a program's answer)
// where the caller takes such an answer, else copied into a temporary file
// of the resolution.
resolve_status give_answer(target* t, std::FILE* made) {
    if (t->takes_stream != 0) {
        errno = 0;
        if (GetTempFileNameOnly(0, "gop", t->result_path) == 0) {
            report_unwritable("temporary file", "", errno);
            std::fclose(made);
            return resolve_status::no_resources;
        }
        t->result_stream = made;
        return resolve_status::ok;
    }
    std::FILE* out = new_answer_file(t);
    if (out == nullptr) {
        std::fclose(made);
        return resolve_status::no_resources;
    }
    char piece[8192];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, made)) > 0;) std::fwrite(piece, 1, n, out);
    bool failed = std::ferror(made) != 0;
    std::fclose(made);
    resolve_status status = finish_answer(t, out, false);
    return failed ? resolve_status::no_resources : status;
}

}  // namespace

resolve_status site_answer(target* t) {
    // A search reads only plain files.
    if (t->search_mode == 1) return resolve_status::refused;
    if (t->site_kind == site_script || t->site_kind == site_dcgi) return run_script(t);

    // The answer is made again only when what it is made of changed: the
    // sources below, or anything the key names (the kind, the gophermap's
    // path and how it is opened, the folder listed, the host and port the
    // menu names, the form of its selectors).
    made_answer a{t, menu_port(t), t->dir_text != 0 || t->has_client_text != 0, nullptr, resolve_status::ok};
    // The gophermap: t->command is its path, in the request's folder (the
    // client's choice, read only inside the data directory) or as the
    // folder's table names it.
    char folder[sizeof t->command];
    folder_of(folder, sizeof folder, t->command);
    a.folder = folder;
    std::string key;
    key.reserve(sizeof t->command + 256);  // one allocation for the whole key
    add_key_number(&key, t->site_kind);
    add_key_field(&key, t->site_kind == site_listing ? t->dir : t->site_kind == site_gophermap ? t->command : "");
    add_key_field(&key, a.confined ? "inside" : "");
    add_key_field(&key, host_name);
    add_key_number(&key, a.port);
    add_key_field(&key, unix_selectors != 0 ? "/" : "\\");
    made_source sources[3];
    int count = 0;
    if (t->site_kind == site_gophermap) sources[count++] = made_source{t->command, a.confined ? 1 : 0};
    if (t->site_kind != site_caps) {
        sources[count++] = made_source{t->site_kind == site_listing ? t->dir : folder, 1};
        sources[count++] = made_source{ini_path, 0};
    }
    std::FILE* made = dos_fopen_made(key.c_str(), sources, count, make_answer, &a);
    if (made == nullptr) return a.status != resolve_status::ok ? a.status : resolve_status::no_resources;
    return give_answer(t, made);
}
