// Temporary file names: files made in $TMPDIR (else /tmp), named by a
// prefix of at most three characters, a hexadecimal number of at most four
// digits (lower case, so that a lower-cased copy of the path still names
// the file exactly) and ".tmp".

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/kernel.h"

namespace plat::tempfile {
namespace {

// The old call's buffer must hold 144 bytes; a longer path is refused.
constexpr std::size_t kBufferSize = 144;

// The directory for temporary files, without a trailing separator (but "/"
// for the root).
std::string temp_dir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The full path for a prefix and a number.
std::string make_name(const std::string& dir, const std::string& prefix, unsigned number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", number & 0xFFFFu);
    return dir + (dir == "/" ? "" : "/") + prefix + digits + ".tmp";
}

// The first number to try: mixed from the process id and a counter, so that
// two processes (or two calls) seldom start at the same number.
unsigned start_number() {
    static std::atomic<unsigned> counter{0};
    unsigned c = counter.fetch_add(1);
    unsigned mixed = static_cast<unsigned>(getpid()) * 0x9E37u + c * 0x3B9u + (c >> 4);
    mixed &= 0xFFFFu;
    return mixed == 0 ? 1 : mixed;
}

}  // namespace
}  // namespace plat::tempfile

namespace win {

UINT GetTempFileName(BYTE drive, const char* prefix, UINT unique, char* buffer) {
    (void)drive;  // every drive is the host's one tree; the directory is $TMPDIR
    using namespace plat::tempfile;
    if (buffer == nullptr) return 0;
    buffer[0] = '\0';
    // At most three characters of the prefix; one that holds a separator
    // would make a path outside the directory, and is refused.
    std::string pre = prefix != nullptr ? std::string(prefix).substr(0, 3) : std::string();
    if (pre.find_first_of("/\\") != std::string::npos) return 0;
    std::string dir = temp_dir();

    if (unique != 0) {
        // Only the name is made; the caller creates the file.
        std::string path = make_name(dir, pre, unique);
        if (path.size() + 1 > kBufferSize) return 0;
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        return unique;
    }
    if (make_name(dir, pre, 0xFFFF).size() + 1 > kBufferSize) return 0;

    // Try every number once, from the start number on, skipping 0 (which
    // means failure); a name that exists is taken by someone else.
    unsigned number = start_number();
    for (unsigned tries = 0; tries < 0xFFFFu; ++tries) {
        std::string path = make_name(dir, pre, number);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            std::memcpy(buffer, path.c_str(), path.size() + 1);
            return number;
        }
        if (errno != EEXIST) return 0;  // no directory, no access, disk full
        number = number == 0xFFFFu ? 1 : number + 1;
    }
    return 0;
}

}  // namespace win
