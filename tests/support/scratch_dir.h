// Helpers that every test program shares: a scratch directory for one test
// (made fresh under $TMPDIR, else /tmp, and removed with everything in it when
// the test ends), whole-file reads and writes, and a scoped environment
// variable.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

class ScratchDir {
public:
    // Makes the directory.
    ScratchDir() {
        const char* env = std::getenv("TMPDIR");
        std::string base = (env != nullptr && env[0] != '\0') ? env : "/tmp";
        std::string templ = base + "/vardeln-test-XXXXXX";
        char* made = mkdtemp(templ.data());
        if (made != nullptr) path_ = made;
    }
    // Removes the directory and everything below it.
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        // Give back write access first, so that a test's read-only
        // directories do not keep their files.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory's host path.
    const std::string& path() const { return path_; }
    // The host path of a name inside it.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Makes a directory (and its parents) inside it; gives its path.
    std::string dir(const std::string& relative) const {
        std::filesystem::create_directories(*this / relative);
        return *this / relative;
    }
    // Writes a file inside it (parents made as needed, exactly the bytes
    // given); gives its path.
    std::string file(const std::string& relative, const std::string& content = "x") const;

private:
    std::string path_;
};

// Writes a file with exactly these bytes.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ScratchDir::file(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = *this / relative;
    std::filesystem::create_directories(p.parent_path());
    write_file(p.string(), content);
    return p.string();
}

// Reads a whole file's bytes (empty when it cannot be read).
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads what a stream gives to its end and closes it.
inline std::string drain_stream(std::FILE* f) {
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
}

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace test_support
