// Small tools shared by the fuzz targets: a reader that takes the fuzzer's
// bytes apart, a scratch directory that lives as long as the process, and
// memory whose end touches an unmapped page.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// Stops the run with a message: the fuzzer saves the input that did it.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Checks a property of the code under test.
inline void require(bool condition, const char* what) {
    if (!condition) fail(what);
}

// Takes the fuzzer's input apart from the front: numbers, lengths, texts.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t left() const { return size_ - pos_; }

    // One byte, 0 when the input is used up.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // A number in [0, bound) from one or two bytes.
    unsigned below(unsigned bound) {
        if (bound <= 1) return 0;
        unsigned v = byte();
        if (bound > 256) v = v << 8 | byte();
        return v % bound;
    }

    // Up to `most` bytes, as many as one length byte says.
    std::string text(std::size_t most) {
        std::size_t n = below(static_cast<unsigned>(most) + 1);
        return take(n);
    }

    // Up to `most` bytes up to the next byte 0xFF (taken, not returned), or
    // the end of the input: lets the fuzzer write texts of any length
    // without counting.
    std::string until_mark(std::size_t most) {
        std::string out;
        while (pos_ < size_ && out.size() < most) {
            std::uint8_t b = data_[pos_++];
            if (b == 0xFF) break;
            out.push_back(static_cast<char>(b));
        }
        return out;
    }

    // The next n bytes (fewer at the end).
    std::string take(std::size_t n) {
        if (n > left()) n = left();
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

    // Everything left.
    std::string rest() { return take(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A directory made once per process under TMPDIR (or /tmp) and removed at
// exit; fuzz targets that need files work inside it.
inline const std::string& scratch_dir() {
    // Kept for the whole process (never destroyed), since the exit handler
    // that removes the directory needs the name.
    static const std::string* dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/vardeln-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) fail("no scratch directory");
        auto* made = new std::string(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return made;
    }();
    return *dir;
}

// Makes the fuzzer's file arguments absolute and gives it an artifact
// prefix in the current directory, for targets that change the working
// directory in LLVMFuzzerInitialize (corpus folders, crash files and
// dictionaries named relative to where the run started still work).
inline void absolute_arguments(int* argc, char*** argv) {
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    const std::string here = std::filesystem::current_path().string() + "/";
    auto absolute = [&](const std::string& path) { return !path.empty() && path[0] != '/' ? here + path : path; };
    bool has_prefix = false;
    storage.clear();
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && arg[0] != '-') {
            arg = absolute(arg);
        } else if (i > 0) {
            for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-seed_inputs=",
                                     "-features_dir=", "-merge_control_file="}) {
                std::size_t n = std::strlen(flag);
                if (arg.compare(0, n, flag) == 0) {
                    arg = flag + absolute(arg.substr(n));
                    if (std::strcmp(flag, "-artifact_prefix=") == 0) has_prefix = true;
                }
            }
        }
        storage.push_back(arg);
    }
    if (!has_prefix) storage.insert(storage.begin() + 1, "-artifact_prefix=" + here);
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(storage.size());
    *argv = pointers.data();
}

// Writes a whole file, exactly the bytes given.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail("cannot write a scratch file");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("short write");
    std::fclose(f);
}

// Memory of a given size whose last byte is followed by an unmapped page,
// so that a write one byte past the end stops the run at once (the
// sanitizer catches it too, but this holds for code it does not see).
// The block before the object is readable padding.
class Guarded {
public:
    explicit Guarded(std::size_t size) : size_(size) {
        long page = sysconf(_SC_PAGESIZE);
        std::size_t pages = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page);
        mapped_ = (pages + 1) * static_cast<std::size_t>(page);
        void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) fail("mmap");
        base_ = static_cast<char*>(p);
        char* guard = base_ + pages * static_cast<std::size_t>(page);
        if (mprotect(guard, static_cast<std::size_t>(page), PROT_NONE) != 0) fail("mprotect");
        object_ = guard - size;
        std::memset(base_, 0, pages * static_cast<std::size_t>(page));
    }
    ~Guarded() { munmap(base_, mapped_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The object's memory: `size` bytes ending right before the guard page.
    char* get() const { return object_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::size_t mapped_ = 0;
    char* base_ = nullptr;
    char* object_ = nullptr;
};

// Copies a text into a fixed field, cut to fit and terminated.
inline void set_field(char* field, std::size_t size, const std::string& text) {
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace fuzz
