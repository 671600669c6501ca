// SHELL's ShellExecute and KERNEL's WinExec: starting a program with
// parameters in a working directory, without a shell.
//
// The program path and the directory follow the layer's path rules (both
// separators, a drive means the root, names match without regard to case);
// a relative program path is taken relative to the given working directory.
// The parameter text becomes arguments as split_arguments splits it, and
// nothing in it is expanded, so text from a client can only ever be
// arguments. A text file is a program when it has a "#!" line and the
// execute bit (the host runs its interpreter); any other file without the
// execute bit is refused with 5, and an executable file that is no program
// with 31 (11 from WinExec, which had no "no association" result).
#include "win/shell.h"

#include "core/ascii.h"
#include "files/lookup.h"
#include "files/confine.h"
#include "process/instances.h"
#include "process/processes_internal.h"
#include "win/dosio.h"
#include "win/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// WinExec's number for a file that is no program.
constexpr win::UINT kBadFormat = 11;

// Whether a DOS-style path is relative: no leading separator, no drive.
bool is_relative(const char* path) {
    if (path[0] == '\\' || path[0] == '/') return false;
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
    return true;
}

// The host path for a DOS-style path; empty when it cannot be made.
std::string host_of(const std::string& dos) {
    std::vector<char> buffer(dos.size() + 4096);
    if (win::host_path(dos.c_str(), buffer.data(), buffer.size()) != 0) return {};
    return buffer.data();
}

// Makes a host path absolute against the current directory, so that the
// child still finds the program after entering its working directory.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string base = cwd;
    if (base.empty() || base.back() != '/') base += '/';
    return base + path;
}

// Whether a host path names an existing directory.
bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The old result number for a failed start.
win::UINT failure_code(const plat::proc::StartError& f, const std::string& program, bool winexec) {
    if (f.directory) return win::SE_ERR_PNF;
    switch (f.error) {
    case ENOMEM:
    case EAGAIN:
    case E2BIG:
        return win::SE_ERR_OOM;
    case ENOENT: {
        struct stat st {};
        // The file is there, but the interpreter its "#!" line names is not.
        if (stat(program.c_str(), &st) == 0) return winexec ? kBadFormat : win::SE_ERR_NOASSOC;
        auto slash = program.find_last_of('/');
        std::string dir = slash == std::string::npos ? "." : program.substr(0, slash == 0 ? 1 : slash);
        return is_dir(dir) ? win::SE_ERR_FNF : win::SE_ERR_PNF;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return win::SE_ERR_PNF;
    case EACCES:
    case EPERM:
    case ETXTBSY:
    case EISDIR:
        return win::SE_ERR_ACCESSDENIED;
    default:
        return winexec ? kBadFormat : win::SE_ERR_NOASSOC;
    }
}

win::UINT enter_started(pid_t pid, const std::string& program);

// Starts a program (DOS-style path) with parameters in a directory (null or
// empty: the current one); returns the new instance or an old error number.
win::UINT start(const std::string& program_dos, const std::vector<std::string>& params,
                const char* directory, bool winexec) {
    if (program_dos.empty()) return win::SE_ERR_FNF;
    std::string dir_host;
    const bool has_dir = directory != nullptr && directory[0] != '\0';
    if (has_dir) {
        dir_host = host_of(directory);
        if (dir_host.empty() || !is_dir(dir_host)) return win::SE_ERR_PNF;
    }
    std::string combined = program_dos;
    if (has_dir && is_relative(program_dos.c_str())) combined = std::string(directory) + "\\" + program_dos;
    std::string program = host_of(combined);
    if (program.empty()) return win::SE_ERR_PNF;
    program = absolute(program);

    std::vector<std::string> args;
    args.reserve(params.size() + 1);
    args.push_back(program);
    args.insert(args.end(), params.begin(), params.end());

    pid_t pid = 0;
    plat::proc::StartError failure;
    plat::files::forget_lookups();  // what the program writes is looked at anew
    if (!plat::proc::start_program(program, args, dir_host, &pid, &failure))
        return failure_code(failure, program, winexec);
    return enter_started(pid, program);
}

// Opens a file that receives a started program's output: created or
// emptied, never through a link; -1 when it cannot be.
int open_output(const char* dos_path) {
    if (dos_path == nullptr || dos_path[0] == '\0') return -1;
    std::string host = host_of(dos_path);
    if (host.empty()) return -1;
    return open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Starts a program file that the confined lookup finds, as
// ShellExecuteInside says.
win::UINT start_inside(const char* file, const char* const* environment, const char* output_path,
                       const char* error_path) {
    if (file == nullptr || file[0] == '\0') return win::SE_ERR_FNF;
    std::string program;
    if (plat::path::program_inside(file, &program) != 0)
        return errno == ENOENT ? win::SE_ERR_FNF : win::SE_ERR_ACCESSDENIED;
    // The real path always begins with "/": the folder is what comes before
    // the last one ("/" itself for a program in the root).
    std::string dir = program;
    std::size_t slash = dir.find_last_of('/');
    dir.resize(slash == 0 || slash == std::string::npos ? 1 : slash);

    std::vector<std::string> env;
    for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    int out_fd = open_output(output_path);
    int err_fd = open_output(error_path);
    if ((output_path != nullptr && out_fd < 0) || (error_path != nullptr && err_fd < 0)) {
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
        return win::SE_ERR_ACCESSDENIED;
    }
    pid_t pid = 0;
    plat::proc::StartError failure;
    plat::files::forget_lookups();
    bool started = plat::proc::start_program(program, {program}, dir, &pid, &failure, &env, out_fd, err_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    if (!started) return failure_code(failure, program, false);
    return enter_started(pid, program);
}

// Enters a started program into the instance and task lists; its instance,
// or SE_ERR_OOM (the program is then ended) when no handle is free.
win::UINT enter_started(pid_t pid, const std::string& program) {
    auto slash = program.find_last_of('/');
    std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    win::HINSTANCE instance = plat::instances::new_instance(plat::instances::Kind::started, name, program);
    if (instance != 0 && plat::tasks::add_started(pid, instance, name) != 0) return instance;
    // No handle is left to name the program by: it must not run unseen.
    if (instance != 0) plat::instances::release_instance(instance);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return win::SE_ERR_OOM;
}

}  // namespace

namespace win {

// Opens a program file: only the verb "open" (or none) exists.
HINSTANCE ShellExecute(HWND, const char* operation, const char* file, const char* parameters,
                       const char* directory, int) {
    if (operation != nullptr && operation[0] != '\0' && !plat::ascii::equal_nocase(operation, "open"))
        return static_cast<HINSTANCE>(SE_ERR_NOASSOC);
    if (file == nullptr) return static_cast<HINSTANCE>(SE_ERR_FNF);
    return static_cast<HINSTANCE>(start(file, plat::proc::split_arguments(parameters), directory, false));
}

HINSTANCE ShellExecuteInside(const char* file, const char* const* environment, const char* output_path,
                             const char* error_path) {
    return static_cast<HINSTANCE>(start_inside(file, environment, output_path, error_path));
}

// Starts a command line: its first word (quotes group) is the program, the
// rest its arguments, in the current directory.
UINT WinExec(const char* command_line, UINT) {
    std::vector<std::string> words = plat::proc::split_arguments(command_line);
    if (words.empty()) return SE_ERR_FNF;
    std::string program = words.front();
    words.erase(words.begin());
    return start(program, words, nullptr, true);
}

}  // namespace win
