// logsink: a live system log for the benchmark. Binds a datagram socket at
// the path given (as a log daemon binds /dev/log), takes every record with
// recvmmsg as fast as they come, and counts them. SIGUSR1 prints the
// records and bytes taken so far as one line "records bytes" on standard
// output; SIGTERM or SIGINT prints it and ends.
//
//     logsink PATH
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t report = 0;
volatile sig_atomic_t done = 0;

void on_report(int) { report = 1; }
void on_end(int) { done = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: logsink PATH\n");
        return 2;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock < 0 || std::strlen(argv[1]) >= sizeof addr.sun_path) return 1;
    std::strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("logsink: bind");
        return 1;
    }
    int size = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The wait returns every 20 ms, so that a report asked for between two
    // waits is not left until the next record.
    timeval tick{0, 20000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

    struct sigaction sa{};
    sa.sa_handler = on_report;  // no SA_RESTART: the wait returns to report
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_end;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);

    constexpr int kBatch = 64;
    static char buffers[kBatch][8192];
    iovec pieces[kBatch];
    mmsghdr messages[kBatch];
    unsigned long long records = 0, bytes = 0;
    while (!done) {
        for (int i = 0; i < kBatch; ++i) {
            pieces[i] = {buffers[i], sizeof buffers[i]};
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(sock, messages, kBatch, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < n; ++i) bytes += messages[i].msg_len;
        if (n > 0) records += static_cast<unsigned long long>(n);
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (report) {
            report = 0;
            std::printf("%llu %llu\n", records, bytes);
            std::fflush(stdout);
        }
    }
    std::printf("%llu %llu\n", records, bytes);
    unlink(argv[1]);
    return 0;
}
