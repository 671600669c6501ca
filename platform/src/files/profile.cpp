// Private profile (INI) files: reading, writing and the parsed-file cache.
//
// A file is kept as its list of lines, each with its own text as read, so
// that a write can rebuild the file with every line it did not touch exactly
// as it was. Lines are sorted into section headers ("[name]", a missing
// closing bracket tolerated), keys ("name=value") and everything else
// (blank lines, comments beginning with ';' or '#', lines that mean
// nothing), which is kept and ignored. Keys before the first section belong
// to no section. When a name occurs more than once, the first occurrence
// answers a read, and a deletion removes every occurrence.
//
// Writes build the whole new file in a temporary file in the same
// directory, flush it to the disk and rename it over the old one, so that
// the file is at every moment either the old or the new one. A write that
// would change nothing does not touch the file. The temporary files that a
// process killed in the middle of a write left behind are removed when a
// later process first uses the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <set>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "files/file_stamp.h"
#include "files/lookup.h"
#include "files/path.h"
#include "win/kernel.h"

namespace plat::profile {
namespace {

constexpr off_t kMaxFileSize = 64 * 1024 * 1024;  // larger files are refused
constexpr std::size_t kMaxCachedFiles = 32;
constexpr const char* kNewFileLineEnd = "\r\n";  // the old system's line end

enum class Kind { other, section, key };

struct Line {
    std::string text;  // as read, without its line end
    Kind kind = Kind::other;
    std::string name;   // section name or key, blanks removed
    std::string value;  // a key's value, blanks removed
};

enum class State { ok, missing, unreadable };

struct File {
    State state = State::missing;
    plat::files::FileStamp stamp;  // the file as it was read
    std::vector<Line> lines;
    std::string line_end = kNewFileLineEnd;
    // The first key line of each section and key name (key_index's form of
    // the two names), in the order of the lines: what a read finds.
    std::unordered_map<std::string, std::size_t> first_key;
    // Every section's name in lower case: whether a deletion of a section
    // changes anything, without a walk over the lines.
    std::unordered_set<std::string> sections;
};

struct Cache {
    std::map<std::string, File> files;  // by host path
    std::set<std::string> swept;        // host paths whose leftovers were looked for
    // The last file named that exists under its exact names, and its host
    // path (path::resolve's form of a path that exists so depends on the
    // path's text alone).
    std::string last_file;
    std::string last_host;
    // The host path of the last file named that does not exist (or cannot
    // be found), so that resolve_file gives every path without a copy.
    std::string missing_host;
};

// The one cache of the process.
Cache& cache() {
    static Cache c;
    return c;
}

// Whether c is removed around names and values.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The text without blanks at either end.
std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A section's or key's name as a reader sees it: its text up to the first
// NUL byte (a file may hold them), without blanks at either end, so that a
// name that a list shows is the name that finds the line.
std::string name_of(const std::string& s) { return trim(s.substr(0, s.find('\0'))); }

// Sorts one line of text into its kind, name and value.
Line classify(std::string text, bool first_line) {
    Line line;
    std::string body = text;
    if (first_line && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);  // UTF-8 mark
    line.text = std::move(text);
    std::string t = trim(body);
    if (t.empty() || t[0] == ';' || t[0] == '#') return line;
    if (t[0] == '[') {
        std::size_t close = t.find(']');
        line.kind = Kind::section;
        line.name = name_of(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        return line;
    }
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) return line;
    std::string key = name_of(t.substr(0, eq));
    if (key.empty()) return line;
    line.kind = Kind::key;
    line.name = std::move(key);
    line.value = trim(t.substr(eq + 1));
    return line;
}

// Splits a file's contents into classified lines and notes its line end
// (that of its first line; CR LF for a file without any).
void parse(const std::string& content, File* file) {
    file->lines.clear();
    file->line_end = kNewFileLineEnd;
    std::size_t first_lf = content.find('\n');
    if (first_lf != std::string::npos) {
        file->line_end = (first_lf > 0 && content[first_lf - 1] == '\r') ? "\r\n" : "\n";
    }
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t lf = content.find('\n', pos);
        std::size_t end = lf == std::string::npos ? content.size() : lf;
        std::size_t text_end = (end > pos && content[end - 1] == '\r') ? end - 1 : end;
        file->lines.push_back(classify(content.substr(pos, text_end - pos), pos == 0));
        pos = lf == std::string::npos ? content.size() : lf + 1;
    }
}

// The index's name of a key in a section: both without regard to ASCII
// case (names hold no NUL byte, so one divides them).
std::string key_index(const std::string& section, const std::string& key) {
    std::string both = ascii::lower(section);
    both += '\0';
    both += ascii::lower(key);
    return both;
}

// Notes the first line of every key of every section, as a scan of the
// lines from the first finds it.
void index_keys(File* file) {
    file->first_key.clear();
    file->sections.clear();
    const std::string* section = nullptr;
    for (std::size_t i = 0; i < file->lines.size(); ++i) {
        const Line& line = file->lines[i];
        if (line.kind == Kind::section) {
            section = &line.name;
            file->sections.insert(ascii::lower(line.name));
        } else if (section != nullptr && line.kind == Kind::key) {
            file->first_key.emplace(key_index(*section, line.name), i);
        }
    }
}

// Whether the cached copy still matches what stat reports of the file.
bool unchanged(const File& f, const struct stat& st) { return f.state == State::ok && f.stamp.matches(st); }

// Notes the identity of the file that stat described.
void remember_stat(File* f, const struct stat& st) { f->stamp = plat::files::FileStamp::of(st); }

// Reads a whole file; false on any failure.
bool read_all(const std::string& host, std::string* content, struct stat* st) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_size <= kMaxFileSize;
    content->clear();
    char chunk[65536];
    while (ok) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        content->append(chunk, static_cast<std::size_t>(n));
        if (content->size() > static_cast<std::size_t>(kMaxFileSize)) ok = false;
    }
    close(fd);
    return ok;
}

// The name of a process (its comm), empty when it does not exist.
std::string process_name(const std::string& pid) {
    int fd = open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char name[64];
    ssize_t n = read(fd, name, sizeof name);
    close(fd);
    if (n <= 0) return std::string();
    std::string out(name, static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Whether a text is a non-empty run of decimal digits.
bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Removes the temporary files that writes of a profile file left beside
// it when their process was killed in the middle: ".<name>.<pid>.<n>.<m>.new"
// whose process is gone, or is now another program (the number was
// reused). Files of a live process of this program's name stay: it may be
// writing them right now.
void remove_leftovers_beside(const std::string& file) {
    std::size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string prefix = "." + base + ".";
    const std::string suffix = ".new";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    const std::string own_pid = std::to_string(getpid());
    const std::string own_name = process_name("self");
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        std::size_t dot1 = middle.find('.');
        std::size_t dot2 = dot1 == std::string::npos ? dot1 : middle.find('.', dot1 + 1);
        if (dot2 == std::string::npos) continue;
        std::string pid = middle.substr(0, dot1);
        if (!all_digits(pid) || !all_digits(middle.substr(dot1 + 1, dot2 - dot1 - 1)) ||
            !all_digits(middle.substr(dot2 + 1)) || pid == own_pid)
            continue;
        std::string owner = process_name(pid);
        if (!owner.empty() && owner == own_name) continue;
        stale.push_back(dir + "/" + name);
    }
    closedir(d);
    for (const std::string& path : stale) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    }
}

// Looks for leftovers of killed writes once per file and process, beside
// the file and beside the file a link names (where the writes go).
void sweep_once(Cache& c, const std::string& host) {
    if (c.swept.size() >= 1024) c.swept.clear();  // sweeping again is harmless
    if (!c.swept.insert(host).second) return;
    remove_leftovers_beside(host);
    struct stat lst;
    if (lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* real = realpath(host.c_str(), nullptr);
        if (real != nullptr) {
            remove_leftovers_beside(real);
            free(real);
        }
    }
}

// The parsed file for a host path, from the cache while the file is
// unchanged, else read anew. `entry` is the lookup's lstat of the path, when
// it found one, which stands for the stat of a file that is no link; like
// that lstat, the stat of a link's file is made once a loop pass (the server
// reads several keys for one request), so the file is compared with its
// copy at most once a pass.
const File& load_cached(Cache& c, const std::string& host, const struct stat* entry) {
    sweep_once(c, host);
    struct stat st;
    if (entry != nullptr && !S_ISLNK(entry->st_mode)) {
        st = *entry;
    } else if (plat::files::stat_in_pass(host, &st) != 0) {
        File& f = c.files[host];
        f = File{};
        f.state = (errno == ENOENT || errno == ENOTDIR) ? State::missing : State::unreadable;
        return f;
    }
    auto it = c.files.find(host);
    if (it != c.files.end() && unchanged(it->second, st)) return it->second;
    if (c.files.size() >= kMaxCachedFiles) c.files.clear();
    File& f = c.files[host];
    f = File{};
    std::string content;
    struct stat read_st;
    if (!read_all(host, &content, &read_st)) {
        f.state = State::unreadable;
        return f;
    }

    parse(content, &f);
    index_keys(&f);
    f.state = State::ok;
    remember_stat(&f, read_st);
    return f;
}

// The host path of a profile file as path::resolve gives it, with the
// entry's lstat when it exists. A file that existed under its exact names
// at the last call and still does is the same host path (one lookup, kept
// for the pass as resolve's own is), without taking the path apart again.
// The path is the cache's own: it stays until the next call.
const std::string& resolve_file(Cache& c, const char* file, struct stat* entry, bool* exists) {
    if (file != nullptr && !c.last_host.empty() && c.last_file == file &&
        files::lstat_in_pass(c.last_host, entry) == 0) {
        *exists = true;
        return c.last_host;
    }
    std::string host = plat::path::resolve(file, entry, exists);
    if (*exists) {
        c.last_file = file;
        c.last_host = std::move(host);
        return c.last_host;
    }
    c.last_host.clear();
    c.missing_host = std::move(host);
    return c.missing_host;
}

// Finds the first key line of `key` in any section named `section`.
const Line* find_key(const File& f, const std::string& section, const std::string& key) {
    auto it = f.first_key.find(key_index(section, key));
    return it != f.first_key.end() ? &f.lines[it->second] : nullptr;
}

// Copies text into a buffer of `size` bytes, cut to size - 1 characters;
// returns the number of characters copied.
int copy_cut(const std::string& text, char* buffer, int size) {
    // A value of the file may hold a NUL byte: the reader sees the text up
    // to it, and the count says so.
    std::size_t n = std::min(text.size(), text.find('\0'));
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// Writes a list of names, each ended by a NUL, with one more NUL after the
// last. When the list does not fit, the last name that fits in part is cut,
// the buffer ends with two NULs and the result is size - 2, as of old.
int copy_list(const std::vector<std::string>& names, char* buffer, int size) {
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    std::size_t cap = static_cast<std::size_t>(size);
    std::size_t pos = 0;
    for (const auto& name : names) {
        if (pos + name.size() + 2 > cap) {
            std::size_t room = cap - 2 - pos;
            std::memcpy(buffer + pos, name.data(), room);
            buffer[cap - 2] = '\0';
            buffer[cap - 1] = '\0';
            return size - 2;
        }
        std::memcpy(buffer + pos, name.data(), name.size());
        pos += name.size();
        buffer[pos++] = '\0';
    }
    buffer[pos] = '\0';
    if (pos == 0 && cap > 1) buffer[1] = '\0';
    return static_cast<int>(pos);
}

// Adds a name to a list unless it is there already (in any case). A name
// goes into a list as a reader of the list sees it, up to its first NUL (a
// file may hold NUL bytes); one that is empty there would end the list
// early, hiding the names after it, and is left out.
void add_unique(std::vector<std::string>* names, const std::string& full_name) {
    const std::string name = full_name.substr(0, full_name.find('\0'));
    if (name.empty()) return;
    for (const auto& n : *names) {
        if (ascii::equal_nocase(n, name)) return;
    }
    names->push_back(name);
}

// Whether a text holds a line break (which would make a new line of the file).
bool has_line_break(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

// The temporary file's name beside target: hidden, unique for this process.
std::string temp_name(const std::string& target, unsigned attempt) {
    static unsigned counter = 0;
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base + "." + std::to_string(getpid()) + "." +
           std::to_string(++counter) + "." + std::to_string(attempt) + ".new";
}

// Writes all bytes to a descriptor; false on any failure.
bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file at host with `content`: a temporary file in the same
// directory is written, flushed and renamed over it. On any failure the old
// file stays as it was and the temporary file is removed.
bool replace_file(const std::string& host, const std::string& content, bool existed) {
    // Write through a symbolic link to the file it names, so that the link
    // stays a link.
    std::string target = host;
    struct stat lst;
    if (lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* real = realpath(host.c_str(), nullptr);
        if (real == nullptr) return false;
        target = real;
        free(real);
    }
    struct stat old_st;
    bool have_old = existed && stat(target.c_str(), &old_st) == 0;

    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_name(target, attempt);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = write_all(fd, content);
    if (ok && have_old) {
        ok = fchmod(fd, old_st.st_mode & 07777) == 0;
        if (geteuid() == 0) (void)!fchown(fd, old_st.st_uid, old_st.st_gid);
    }
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable (best effort: the file is already
    // complete under one name or the other).
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return true;
}

// Joins the lines into a file's contents, each ended by the file's line end.
std::string serialize(const std::vector<Line>& lines, const std::string& line_end) {
    std::string out;
    for (const auto& line : lines) {
        out += line.text;
        out += line_end;
    }
    return out;
}

// Index of the line after the section that begins at header (the next
// section header or the end).
std::size_t section_end(const std::vector<Line>& lines, std::size_t header) {
    std::size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != Kind::section) ++i;
    return i;
}

// Whether a section name can be read back as written: a line break would
// make lines of its own (a new section, say), and a ']' ends the name.
bool writable_section(const char* section) {
    std::string sec = trim(section);
    return !sec.empty() && !has_line_break(section) && sec.find(']') == std::string::npos;
}

// Whether a key can be read back as written: an '=' ends it, and a key that
// begins like a section header or a comment would be read as one.
bool writable_key(const char* key) {
    std::string k = trim(key);
    return !k.empty() && !has_line_break(key) && k.find('=') == std::string::npos && k[0] != '[' && k[0] != ';' &&
           k[0] != '#';
}

// Deletes every section of that name, header to the next header; whether
// a line went.
bool delete_section(std::vector<Line>& lines, const std::string& sec) {
    bool changed = false;
    for (std::size_t i = 0; i < lines.size();) {
        if (lines[i].kind == Kind::section && ascii::equal_nocase(lines[i].name, sec)) {
            std::size_t end = section_end(lines, i);
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(end));
            changed = true;
        } else {
            ++i;
        }
    }
    return changed;
}

// Deletes every line of that key in every section of that name; whether a
// line went.
bool delete_key(std::vector<Line>& lines, const std::string& sec, const std::string& key) {
    bool changed = false;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size();) {
        if (lines[i].kind == Kind::section) inside = ascii::equal_nocase(lines[i].name, sec);
        if (inside && lines[i].kind == Kind::key && ascii::equal_nocase(lines[i].name, key)) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
        } else {
            ++i;
        }
    }
    return changed;
}

// Replaces the first line of the key, or adds one at the end of the first
// section of that name (after its last key, so that comments and blank
// lines before the next section stay with that section), or adds the
// section at the end of the file; whether anything changed.
bool write_key(std::vector<Line>& lines, const std::string& sec, const std::string& key, const char* value) {
    std::ptrdiff_t header = -1;    // the first section of that name
    std::ptrdiff_t last_key = -1;  // its last key line (or its header)
    std::ptrdiff_t found = -1;     // the first line of the key in any of them
    bool inside = false;
    bool in_first = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (line.kind == Kind::section) {
            inside = ascii::equal_nocase(line.name, sec);
            in_first = inside && header < 0;
            if (in_first) header = last_key = at;
        } else if (inside && line.kind == Kind::key) {
            if (in_first) last_key = at;
            if (found < 0 && ascii::equal_nocase(line.name, key)) found = at;
        }
    }
    if (found >= 0) {
        Line& line = lines[static_cast<std::size_t>(found)];
        if (line.value == trim(value)) return false;
        line = classify(line.name + "=" + value, false);
    } else if (header >= 0) {
        lines.insert(lines.begin() + last_key + 1, classify(key + "=" + value, false));
    } else {
        if (!lines.empty() && !trim(lines.back().text).empty()) lines.push_back(Line{});
        lines.push_back(classify("[" + sec + "]", false));
        lines.push_back(classify(key + "=" + value, false));
    }
    return true;
}

// Whether a write would change the lines: deleting a section (no key) that
// is there, deleting a key (no value) that is there, or writing a value
// other than the first line of the key holds (or a key not there yet).
bool would_change(const File& f, const std::string& sec, const std::string& key, bool no_key,
                  const char* value) {
    // A section's deletion (the common write: a closed socket's section)
    // changes the file when a section of that name is there.
    if (no_key) return f.sections.count(ascii::lower(sec)) != 0;
    const Line* line = find_key(f, sec, key);
    if (line == nullptr) return value != nullptr;
    return value == nullptr || line->value != trim(value);
}

// Writes the new lines over the file and keeps them in the cache under the
// new file's identity; false (and nothing cached) when the write failed.
bool store_locked(Cache& c, const std::string& host, std::vector<Line> lines, const std::string& line_end,
                  bool existed) {
    const bool written = replace_file(host, serialize(lines, line_end), existed);
    files::forget_lookups();  // the path names a new file now (or a failed write's leftovers went)
    if (!written) {
        c.files.erase(host);
        return false;
    }
    struct stat st;
    c.files.erase(host);
    if (stat(host.c_str(), &st) == 0) {
        File& f = c.files[host];
        f.state = State::ok;
        f.lines = std::move(lines);
        f.line_end = line_end;
        index_keys(&f);
        remember_stat(&f, st);
    }
    return true;
}

}  // namespace
}  // namespace plat::profile

namespace win {

// Every call below gives its failure result, never an exception, when the
// layer runs out of memory: a read gives the default, a write FALSE.

int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                            char* buffer, int size, const char* file) try {
    using namespace plat::profile;
    if (buffer == nullptr || size <= 0) return 0;
    std::string fallback = default_value != nullptr ? default_value : "";
    Cache& c = cache();
    struct stat entry;
    bool exists = false;
    const std::string& host = resolve_file(c, file, &entry, &exists);
    if (host.empty()) {
        if (section == nullptr || key == nullptr) return copy_list({}, buffer, size);
        return copy_cut(fallback, buffer, size);
    }

    // Names are matched as they are stored: without blanks around them.
    const std::string sec = section != nullptr ? trim(section) : std::string();
    const std::string k = key != nullptr ? trim(key) : std::string();

    const File& f = load_cached(c, host, exists ? &entry : nullptr);

    if (section == nullptr) {
        std::vector<std::string> names;
        for (const auto& line : f.lines) {
            // An empty name would end the list early: "[]" is left out.
            if (line.kind == Kind::section && !line.name.empty()) add_unique(&names, line.name);
        }
        return copy_list(names, buffer, size);
    }
    if (key == nullptr) {
        std::vector<std::string> names;
        bool inside = false;
        for (const auto& line : f.lines) {
            if (line.kind == Kind::section) {
                inside = plat::ascii::equal_nocase(line.name, sec);
            } else if (inside && line.kind == Kind::key) {
                add_unique(&names, line.name);
            }
        }
        return copy_list(names, buffer, size);
    }
    const Line* found = find_key(f, sec, k);
    return copy_cut(found != nullptr ? found->value : fallback, buffer, size);
} catch (...) {
    if (buffer == nullptr || size <= 0) return 0;
    const char* d = default_value != nullptr && key != nullptr ? default_value : "";
    std::size_t n = strnlen(d, static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, d, n);
    buffer[n] = '\0';
    if (key == nullptr && static_cast<int>(n) + 1 < size) buffer[n + 1] = '\0';  // an empty list
    return static_cast<int>(n);
}

UINT GetPrivateProfileInt(const char* section, const char* key, int default_value,
                          const char* file) try {
    using namespace plat::profile;
    if (section == nullptr || key == nullptr) return static_cast<UINT>(default_value);
    Cache& c = cache();
    struct stat entry;
    bool exists = false;
    const std::string& host = resolve_file(c, file, &entry, &exists);
    if (host.empty()) return static_cast<UINT>(default_value);

    const File& f = load_cached(c, host, exists ? &entry : nullptr);
    const Line* found = find_key(f, trim(section), trim(key));
    if (found == nullptr) return static_cast<UINT>(default_value);

    // The leading decimal digits count; a value that is no number, or a
    // negative one, gives 0; a number too large for the result gives the
    // largest result.
    const std::string& v = found->value;
    if (v.empty() || v[0] < '0' || v[0] > '9') return 0;
    unsigned long long n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') break;
        n = n * 10 + static_cast<unsigned>(ch - '0');
        if (n > UINT_MAX) return UINT_MAX;
    }
    return static_cast<UINT>(n);
} catch (...) {
    return static_cast<UINT>(default_value);
}

// Writes a key (value given), deletes a key (value null) or deletes a
// section (key null); with no section, drops the cached copies.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) try {
    using namespace plat::profile;
    Cache& c = cache();
    if (section == nullptr) {
        // The old way to ask that the cache be written out: here writes are
        // never held back, so only the cached copies are dropped.
        if (key != nullptr || value != nullptr) return FALSE;
        c.files.clear();
        return TRUE;
    }
    if (!writable_section(section) || (key != nullptr && !writable_key(key)) ||
        (value != nullptr && has_line_break(value))) {
        return FALSE;
    }
    std::string sec = trim(section);
    std::string k = key != nullptr ? trim(key) : std::string();

    struct stat entry;
    bool exists = false;
    const std::string& host = resolve_file(c, file, &entry, &exists);
    if (host.empty()) return FALSE;

    const File& current = load_cached(c, host, exists ? &entry : nullptr);
    if (current.state == State::unreadable) return FALSE;  // never overwrite what we cannot read
    const bool existed = current.state == State::ok;
    // A deletion of what is not there, or a key's value as it stands,
    // changes nothing: the lines are not even copied.
    if (!would_change(current, sec, k, key == nullptr, value)) return TRUE;
    std::vector<Line> lines = current.lines;
    const std::string line_end = current.line_end;
    bool changed = key == nullptr     ? delete_section(lines, sec)
                   : value == nullptr ? delete_key(lines, sec, k)
                                      : write_key(lines, sec, k, value);
    if (!changed) return TRUE;
    return store_locked(c, host, std::move(lines), line_end, existed) ? TRUE : FALSE;
} catch (...) {
    return FALSE;
}

}  // namespace win
