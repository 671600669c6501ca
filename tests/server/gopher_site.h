// A small site of a test's own for the request handling tests: a program
// directory with the configuration file and the answer files, a data
// directory that is the working directory while the site exists, and a
// folder of its own for temporary files. Everything is removed again.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/base.h"
#include "gopher/status.h"
#include "net/net.h"
#include "scratch_dir.h"
#include "win/dosio.h"

// A failed check shows a status by its name.
inline void PrintTo(resolve_status status, std::ostream* out) {
    static const char* const names[] = {"ok", "refused", "failed", "server_failed", "no_resources",
                                        "waiting"};
    int n = static_cast<int>(status);
    if (n >= 0 && n < static_cast<int>(std::size(names))) *out << names[n];
    else *out << "resolve_status " << n;
}

namespace gopher_test {

namespace fs = std::filesystem;

class Site {
public:
    Site() : root_(scratch_.path()) {
        if (scratch_.path().empty()) ADD_FAILURE() << "no scratch directory";
        home_ = root_ / "bin";
        data_ = root_ / "data";
        tmp_ = root_ / "tmp";
        fs::create_directories(home_);
        fs::create_directories(data_);
        fs::create_directories(tmp_);

        saved_cwd_ = fs::current_path();
        std::memcpy(saved_home_, home_dir, sizeof saved_home_);
        std::memcpy(saved_ini_, ini_path, sizeof saved_ini_);
        std::memcpy(saved_data_, data_dir, sizeof saved_data_);
        std::memcpy(saved_host_, host_name, sizeof saved_host_);
        const char* old_tmp = std::getenv("TMPDIR");
        had_tmpdir_ = old_tmp != nullptr;
        if (had_tmpdir_) saved_tmpdir_ = old_tmp;
        setenv("TMPDIR", tmp_.c_str(), 1);

        set_text(home_dir, home_.string());
        set_text(ini_path, (home_ / "vardeln.ini").string());
        // The data directory's path as the server keeps it: lower case.
        std::string lower = data_.string();
        for (char& ch : lower) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        set_text(data_dir, lower);
        fs::current_path(data_);
        // The host name a start determines; the search compares with it.
        set_text(host_name, "testhost");
        // Client-chosen paths stay inside the data directory, as the
        // environment check sets it up.
        if (win::dos_confine(data_dir, 0) != 0) ADD_FAILURE() << "dos_confine failed";

        write_home("vardeln.ini",
                   "[config]\nport=7070\nhost=testhost\n\n"
                   "[TEXT-FILES]\n*.txt=text\n*.gm=\n*.=x\n");
        write_home("invalid.txt", "invalid selector\r\n");
        write_home("locked.txt", "server locked\r\n");
        write_home("error.txt", "error\r\n");
    }

    ~Site() {
        std::error_code ec;
        fs::current_path(saved_cwd_, ec);
        win::dos_confine(nullptr, 0);  // the scratch directory goes after this
        std::memcpy(home_dir, saved_home_, sizeof saved_home_);
        std::memcpy(ini_path, saved_ini_, sizeof saved_ini_);
        std::memcpy(data_dir, saved_data_, sizeof saved_data_);
        std::memcpy(host_name, saved_host_, sizeof saved_host_);
        if (had_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Writes a file under the data directory (parents made as needed).
    void write(const std::string& relative, const std::string& content) const {
        write_file(data_ / relative, content);
    }

    // Writes a file in the program directory.
    void write_home(const std::string& name, const std::string& content) const {
        write_file(home_ / name, content);
    }

    // Writes an executable script under the data directory.
    void write_script(const std::string& relative, const std::string& content) const {
        write(relative, content);
        chmod((data_ / relative).c_str(), 0755);
    }

    // Makes a directory under the data directory.
    void mkdir(const std::string& relative) const { fs::create_directories(data_ / relative); }

    // The names of the temporary files that exist now.
    std::vector<std::string> temp_files() const {
        // The files of $TMPDIR and of the directory the platform makes there
        // for the program's own temporary files (not that directory itself).
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(tmp_)) {
            if (!entry.is_directory() || entry.is_symlink()) names.push_back(entry.path().string());
        }
        return names;
    }

    // Writes a file at any path (parents made as needed).
    static void write_file_at(const fs::path& path, const std::string& content) {
        write_file(path, content);
    }

    // Reads a whole file.
    static std::string read(const fs::path& path) { return test_support::read_file(path); }

    const fs::path& root() const { return root_; }
    const fs::path& home() const { return home_; }
    const fs::path& data() const { return data_; }
    const fs::path& tmp() const { return tmp_; }

private:
    static void set_text(char* buffer, const std::string& text) {
        ASSERT_LT(text.size(), 200u) << "test directory path too long";
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }

    static void write_file(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        test_support::write_file(path, content);
    }

    test_support::ScratchDir scratch_;
    fs::path root_, home_, data_, tmp_, saved_cwd_;
    char saved_home_[200]{}, saved_ini_[200]{}, saved_data_[200]{}, saved_host_[200]{};
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

}  // namespace gopher_test
