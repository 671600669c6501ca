// forkd: a tiny inetd for one service, to run servers written for inetd.
//
// Listens on a port; for every connection it forks, makes the connection the
// child's standard input and output, and runs the program given on the
// command line. Ended children are reaped at once, so that their CPU time is
// counted in this process's children's times (/proc/<pid>/stat).
//
//   forkd [-u USER] PORT BACKLOG PROGRAM [ARGUMENTS...]
//
// With -u the program runs as that user (as inetd runs services as "nobody").

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "listen.h"

namespace {

const passwd* run_as = nullptr;  // the user the program runs as, or null for this one

// Reaps every child that has ended.
void reap(int) {
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Runs the program in a child with the connection as its standard input and output.
void serve(int conn, char** program) {
    pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
        dup2(conn, 0);
        dup2(conn, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (run_as && (setgroups(0, nullptr) != 0 || setgid(run_as->pw_gid) != 0 ||
                       setuid(run_as->pw_uid) != 0))
            _exit(126);
        execv(program[0], program);
        _exit(127);
    }
    if (pid < 0) std::perror("forkd: fork");
}

}  // namespace

// Accepts connections for ever and hands each to a new copy of the program.
int main(int argc, char** argv) {
    if (argc > 2 && std::string_view(argv[1]) == "-u") {
        run_as = getpwnam(argv[2]);
        if (!run_as) {
            std::fprintf(stderr, "forkd: no user %s\n", argv[2]);
            return 2;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: forkd [-u USER] PORT BACKLOG PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = reap;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int lfd = listen_on(std::atoi(argv[1]), std::atoi(argv[2]), 0, "forkd");
    for (;;) {
        int conn = accept4(lfd, nullptr, nullptr, 0);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                usleep(10000);
                continue;
            }
            std::perror("forkd: accept");
            return 1;
        }
        serve(conn, argv + 3);
        close(conn);
    }
}
