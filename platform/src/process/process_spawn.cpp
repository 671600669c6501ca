// Starting programs without a shell, and noticing their end.
//
// A start forks and execs the program file directly. Between fork and exec
// the child only makes async-signal-safe calls: it resets every signal to
// its default (the parent ignores SIGPIPE, and an ignored signal would stay
// ignored across exec), puts itself into a process group of its own, points
// its standard descriptors at /dev/null, enters the working directory,
// marks every other descriptor close-on-exec, unblocks all signals and
// execs. When something fails there, it writes what failed into a pipe that
// closes on exec, so the parent reads either nothing (the program runs) or
// the reason, and the start fails visibly instead of leaving a child that
// never ran.
//
// SIGCHLD reaches the event loop through the layer's signal channel
// (core/signals.cpp); its handling there reaps the children the layer
// started, each by its own pid, so that children of anyone else in the
// process are never taken from them.
#include "process/processes_internal.h"

#include "core/core_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace plat::proc {

std::vector<std::string> split_arguments(const char* text) {
    std::vector<std::string> args;
    if (text == nullptr) return args;
    std::string current;
    bool in_word = false;
    bool quoted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word && !current.empty()) args.push_back(current);
            current.clear();
            in_word = false;
            continue;
        }
        current.push_back(c);
        in_word = true;
    }
    if (in_word && !current.empty()) args.push_back(current);
    return args;
}

namespace {

// What the child reports through the pipe when it cannot exec.
struct ChildFailure {
    int error;
    int directory;  // 1 when entering the working directory failed
};

// Writes the failure for the parent and ends the child (async-signal-safe).
[[noreturn]] void child_fail(int pipe_fd, int error, bool directory) {
    ChildFailure f{error, directory ? 1 : 0};
    ssize_t ignored = write(pipe_fd, &f, sizeof f);
    (void)ignored;
    _exit(127);
}

// Marks every descriptor from 3 on close-on-exec: one system call where the
// kernel has it, else one fcntl per possible descriptor up to `limit`.
void cloexec_from_3(int limit) {
#if defined(SYS_close_range)
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = 3; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Whether watch_children ran.
bool watching_children = false;
struct sigaction previous_chld {};
// SIGCHLD received: lets the task list skip asking the host while no child
// can have ended.
std::atomic<std::uint64_t> child_signals{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");

// SIGCHLD: notes it on the signal channel, then passes the signal on to whatever
// handler was there before (async-signal-safe).
void on_sigchld(int sig, siginfo_t* info, void* context) {
    int saved = errno;
    child_signals.fetch_add(1, std::memory_order_relaxed);
    signals::note(signals::Signal::child);
    errno = saved;
    if ((previous_chld.sa_flags & SA_SIGINFO) != 0) {
        if (previous_chld.sa_sigaction != nullptr) previous_chld.sa_sigaction(sig, info, context);
    } else if (previous_chld.sa_handler != SIG_DFL && previous_chld.sa_handler != SIG_IGN &&
               previous_chld.sa_handler != nullptr) {
        previous_chld.sa_handler(sig);
    }
}

// Runs in the event loop after SIGCHLD.
void on_child_event() { tasks::reap(); }

}  // namespace

std::uint64_t child_signal_count() {
    if (!watching_children) return UINT64_MAX;
    return child_signals.load(std::memory_order_relaxed);
}

void watch_children() {
    if (watching_children) return;
    watching_children = true;
    signals::listen(signals::Signal::child, on_child_event);
    struct sigaction action {};
    action.sa_sigaction = on_sigchld;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    // An ignored SIGCHLD would make the host reap our children itself, and
    // their end could not be seen; the handler replaces it.
    sigaction(SIGCHLD, &action, &previous_chld);
    if ((previous_chld.sa_flags & SA_SIGINFO) == 0 && previous_chld.sa_handler == SIG_IGN)
        previous_chld.sa_handler = SIG_DFL;
}

bool start_program(const std::string& program, const std::vector<std::string>& args,
                   const std::string& directory, pid_t* pid, StartError* failure,
                   const std::vector<std::string>* environment, int out_fd, int err_fd) {
    *failure = StartError{};
    watch_children();

    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment != nullptr) {
        envp.reserve(environment->size() + 1);
        for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** child_env = environment != nullptr ? envp.data() : environ;
    const char* path = program.c_str();
    const char* dir = directory.empty() ? nullptr : directory.c_str();

    rlimit limit{};
    int fd_limit = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(fd_limit))
        fd_limit = static_cast<int>(limit.rlim_cur);

    // /dev/null above the standard descriptors, so that dup2 onto 0, 1 and
    // 2 always makes copies without close-on-exec.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        failure->error = errno;
        return false;
    }
    if (null_fd < 3) {
        int moved = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
        close(null_fd);
        if (moved < 0) {
            failure->error = errno;
            return false;
        }
        null_fd = moved;
    }
    // The descriptors for standard output and error, above the standard
    // ones as well, so that the dup2 onto 0, 1 and 2 below cannot undo them.
    int out_copy = -1;
    int err_copy = -1;
    if (out_fd >= 0) out_copy = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    if (err_fd >= 0) err_copy = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if ((out_fd >= 0 && out_copy < 0) || (err_fd >= 0 && err_copy < 0)) {
        failure->error = errno;
        if (out_copy >= 0) close(out_copy);
        if (err_copy >= 0) close(err_copy);
        close(null_fd);
        return false;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        failure->error = errno;
        if (out_copy >= 0) close(out_copy);
        if (err_copy >= 0) close(err_copy);
        close(null_fd);
        return false;
    }

    // No handler of the parent may run in the child before the reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = fork();
    if (child == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            sigaction(sig, &dfl, nullptr);
        }
        setpgid(0, 0);
        if (dup2(null_fd, 0) < 0 || dup2(out_copy >= 0 ? out_copy : null_fd, 1) < 0 ||
            dup2(err_copy >= 0 ? err_copy : null_fd, 2) < 0)
            child_fail(report[1], errno, false);
        if (dir != nullptr && chdir(dir) != 0) child_fail(report[1], errno, true);
        cloexec_from_3(fd_limit);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, argv.data(), child_env);
        child_fail(report[1], errno, false);
    }
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    close(null_fd);
    if (out_copy >= 0) close(out_copy);
    if (err_copy >= 0) close(err_copy);
    if (child < 0) {
        close(report[0]);
        failure->error = fork_error;
        return false;
    }
    setpgid(child, child);  // also from here, so that it holds before anyone signals the group

    ChildFailure f{};
    ssize_t n;
    do {
        n = read(report[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof f)) {
        // The child never ran the program: collect it now, it is ours alone.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        failure->error = f.error;
        failure->directory = f.directory != 0;
        return false;
    }
    *pid = child;
    return true;
}

}  // namespace plat::proc
