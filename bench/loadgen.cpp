// loadgen: a Gopher load generator.
//
// Keeps N connections busy against one server: each connection sends one
// selector line ended by CR LF, reads until the server closes, checks the
// answer and is replaced by a new one, until a request count or a time limit
// is reached. Optionally holds K idle connections open (connected, nothing
// sent) while the others are served. Prints requests a second, MiB a second,
// latency percentiles and every kind of error, as text or as one JSON line.
//
// Each thread runs its own epoll loop over its share of the connections, so
// that one core of the client does not become the limit being measured.
// With --tls every connection speaks TLS (OpenSSL, no certificate check):
// one thread a client then, each with blocking calls, which is simple and
// still keeps every client busy. Each handshake is a full one, or with
// --resume offers the session of the client's connection before (a TLS 1.2
// ticket or session, a TLS 1.3 ticket); --tls-version holds the protocol to
// 1.2 or 1.3, --groups sets the client's groups (else the host's default).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the command line asks for.
struct Options {
    std::string host = "127.0.0.1";
    int port = 70;
    std::string selector;
    int clients = 1;
    int threads = 1;
    long requests = 0;         // 0: no count limit
    double duration = 5.0;     // seconds; 0: no time limit
    double timeout = 10.0;     // seconds a single request may take
    long expect_len = -1;      // exact answer length, -1: not checked
    std::string prefix;        // the answer must begin with this
    std::string suffix;        // the answer must end with this
    int idle = 0;              // idle connections held open during the run
    bool json = false;
    bool tls = false;          // every request over TLS
    bool resume = false;       // TLS: offer the session of the connection before
    int tls_version = 0;       // TLS: 0 any, else TLS1_2_VERSION or TLS1_3_VERSION
    std::string groups;        // TLS: the client's groups; empty: the host's default
};

// The kinds of failure a request can end in.
enum Failure { kRefused, kReset, kTimeout, kShort, kWrong, kOther, kFailureCount };
const char* const kFailureNames[kFailureCount] = {"refused", "reset", "timeout",
                                                  "short", "wrong", "other"};

// Monotonic time in nanoseconds.
uint64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One request in flight: its socket, its timings and what it has received.
struct Conn {
    int fd = -1;
    bool sent = false;
    uint64_t start = 0;
    uint64_t received = 0;
    std::string head;  // the first bytes, as many as the prefix holds
    std::string tail;  // the last bytes, as many as the suffix holds
};

// What one thread counted; merged at the end.
struct Tally {
    uint64_t completed = 0;
    uint64_t bytes = 0;
    uint64_t failures[kFailureCount] = {};
    uint64_t slow_connects = 0;  // handshakes of a second or more: a dropped SYN was sent again
    std::map<int, uint64_t> other_errnos;
    std::vector<uint32_t> latency_us;
    uint64_t first_start = 0;
    uint64_t last_end = 0;
    uint64_t resumed = 0;       // TLS handshakes that resumed a session
    std::string protocol;       // TLS: the version and group of the last handshake
};

// Everything the threads share.
struct Shared {
    Options opt;
    sockaddr_in addr{};
    std::atomic<long> started{0};
    uint64_t deadline = 0;  // no new requests start after this; 0: none
};

// Reads the TcpExt counters ListenOverflows and ListenDrops of this network namespace.
std::pair<long, long> listen_counters() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        long overflows = 0, drops = 0;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") overflows = std::atol(value.c_str());
            if (name == "ListenDrops") drops = std::atol(value.c_str());
        }
        return {overflows, drops};
    }
    return {0, 0};
}

// Takes the next request of the budget; false once the count or the time is used up.
bool take_request(Shared& sh) {
    if (sh.deadline && now_ns() >= sh.deadline) return false;
    if (sh.opt.requests == 0) return true;
    return sh.started.fetch_add(1) < sh.opt.requests;
}

// Opens a non-blocking socket and starts connecting it; -1 with errno set on failure.
int start_connect(const sockaddr_in& addr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 &&
        errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Files a failure, keeping the errno of the unexpected ones.
void count_failure(Tally& t, Failure f, int err = 0) {
    t.failures[f]++;
    if (f == kOther) t.other_errnos[err]++;
}

// Maps an errno of connect, send or recv to the failure kind it stands for.
Failure failure_of_errno(int err) {
    switch (err) {
        case ECONNREFUSED: return kRefused;
        case ECONNRESET:
        case EPIPE: return kReset;
        case ETIMEDOUT: return kTimeout;
        default: return kOther;
    }
}

// Keeps the first and last bytes of an answer for the prefix and suffix checks.
void keep_ends(Conn& c, const Options& o, const char* data, size_t n) {
    if (c.head.size() < o.prefix.size())
        c.head.append(data, std::min(n, o.prefix.size() - c.head.size()));
    size_t want = o.suffix.size();
    if (want == 0) return;
    if (n >= want) {
        c.tail.assign(data + n - want, want);
    } else {
        c.tail.append(data, n);
        if (c.tail.size() > want) c.tail.erase(0, c.tail.size() - want);
    }
}

// Judges a complete answer: a failure kind, or -1 when it is right.
int judge(const Conn& c, const Options& o) {
    if (o.expect_len >= 0 && c.received < static_cast<uint64_t>(o.expect_len)) return kShort;
    if (o.expect_len >= 0 && c.received > static_cast<uint64_t>(o.expect_len)) return kWrong;
    if (c.received < o.prefix.size() || c.received < o.suffix.size()) return kShort;
    if (c.head != o.prefix || c.tail != o.suffix) return kWrong;
    return -1;
}

// Runs one thread's share of the connections until the budget is spent and all have ended.
void worker(Shared& sh, int nconn, Tally& t) {
    const Options& o = sh.opt;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns(nconn);
    std::vector<char> buf(256 * 1024);
    std::string line = o.selector + "\r\n";
    const uint64_t timeout_ns = static_cast<uint64_t>(o.timeout * 1e9);
    int active = 0;

    // Starts the next request on slot i, when the budget allows one.
    auto launch = [&](int i) {
        while (take_request(sh)) {
            Conn& c = conns[i];
            c = Conn{};
            c.start = now_ns();
            if (!t.first_start) t.first_start = c.start;
            c.fd = start_connect(sh.addr);
            if (c.fd < 0) {
                count_failure(t, failure_of_errno(errno), errno);
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            active++;
            return;
        }
    };

    // Ends the request on slot i: closes it, files its outcome, starts the next.
    auto finish = [&](int i, int failure, int err) {
        Conn& c = conns[i];
        close(c.fd);
        c.fd = -1;
        active--;
        uint64_t end = now_ns();
        if (failure >= 0) {
            count_failure(t, static_cast<Failure>(failure), err);
        } else {
            t.completed++;
            t.bytes += c.received;
            t.latency_us.push_back(static_cast<uint32_t>((end - c.start) / 1000));
            t.last_end = end;
        }
        launch(i);
    };

    for (int i = 0; i < nconn; i++) launch(i);

    epoll_event events[256];
    uint64_t last_sweep = now_ns();
    while (active > 0) {
        int n = epoll_wait(ep, events, 256, 100);
        for (int k = 0; k < n; k++) {
            int i = static_cast<int>(events[k].data.u32);
            Conn& c = conns[i];
            if (c.fd < 0) continue;
            if (!c.sent) {
                // The handshake ended (or failed): a send tells which.
                ssize_t w = send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
                if (w < 0 && errno == EAGAIN) continue;
                if (w < 0) {
                    finish(i, failure_of_errno(errno), errno);
                    continue;
                }
                if (now_ns() - c.start >= 1000000000ull) t.slow_connects++;
                c.sent = true;  // a selector line always fits an empty socket buffer
            }
            for (;;) {
                ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
                if (r > 0) {
                    c.received += static_cast<uint64_t>(r);
                    keep_ends(c, o, buf.data(), static_cast<size_t>(r));
                    continue;
                }
                if (r == 0) {
                    finish(i, judge(c, o), 0);
                } else if (errno != EAGAIN) {
                    finish(i, failure_of_errno(errno), errno);
                }
                break;
            }
        }
        uint64_t now = now_ns();
        if (now - last_sweep > 100000000ull) {
            last_sweep = now;
            for (int i = 0; i < nconn; i++)
                if (conns[i].fd >= 0 && now - conns[i].start > timeout_ns) finish(i, kTimeout, 0);
        }
    }
    close(ep);
}

// Opens the idle connections and waits until each has finished its handshake.
std::vector<int> open_idle(const Shared& sh, int count, int& failed) {
    std::vector<int> fds;
    failed = 0;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    const int batch = 256;
    for (int done = 0; done < count; done += batch) {
        int pending = 0;
        for (int i = done; i < std::min(count, done + batch); i++) {
            int fd = start_connect(sh.addr);
            if (fd < 0) {
                failed++;
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            pending++;
        }
        uint64_t limit = now_ns() + static_cast<uint64_t>(sh.opt.timeout * 1e9);
        while (pending > 0 && now_ns() < limit) {
            epoll_event events[256];
            int n = epoll_wait(ep, events, 256, 100);
            for (int k = 0; k < n; k++) {
                int fd = events[k].data.fd;
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                pending--;
                if (err) {
                    failed++;
                    close(fd);
                } else {
                    fds.push_back(fd);
                }
            }
        }
        failed += pending;  // never connected within the time-out (left to close at exit)
    }
    close(ep);
    return fds;
}

// Counts the idle connections that the server has closed or reset meanwhile.
int count_dropped_idle(const std::vector<int>& fds) {
    int dropped = 0;
    for (int fd : fds) {
        char c;
        ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        if (r == 0 || (r < 0 && errno != EAGAIN)) dropped++;
    }
    return dropped;
}

// Returns the value at fraction q of a sorted list of latencies, in milliseconds.
double percentile_ms(const std::vector<uint32_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

// Prints how to call the program.
// One client over TLS until the budget is spent: blocking connect,
// handshake, request and reads to the end, with the request's time-out on
// every call.
void tls_worker(Shared& sh, SSL_CTX* ctx, Tally& t) {
    const Options& o = sh.opt;
    const std::string line = o.selector + "\r\n";
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(o.timeout);
    limit.tv_usec = static_cast<suseconds_t>((o.timeout - static_cast<double>(limit.tv_sec)) * 1e6);
    std::vector<char> buffer(65536);
    SSL_SESSION* session = nullptr;  // to offer in the next handshake (--resume)
    while (take_request(sh)) {
        uint64_t start = now_ns();
        if (t.first_start == 0) t.first_start = start;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            count_failure(t, kOther, errno);
            continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // As curl does: the request goes out at once, not held until the
        // server acknowledges the handshake's last flight (a resumed TLS
        // 1.2 handshake ends with the client's, which nothing answers).
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&sh.addr), sizeof sh.addr) != 0) {
            count_failure(t, failure_of_errno(errno), errno);
            close(fd);
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (session != nullptr) SSL_set_session(ssl, session);
        uint64_t received = 0;
        bool ok = SSL_connect(ssl) == 1;
        if (ok) {
            if (SSL_session_reused(ssl)) t.resumed++;
            int group = SSL_get_negotiated_group(ssl);
            t.protocol = std::string(SSL_get_version(ssl)) + " " +
                         (group != 0 ? OBJ_nid2sn(group & ~TLSEXT_nid_unknown) : "?");
        }
        ok = ok && SSL_write(ssl, line.data(), static_cast<int>(line.size())) == static_cast<int>(line.size());
        while (ok) {
            int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                received += static_cast<uint64_t>(n);
                continue;
            }
            int kind = SSL_get_error(ssl, n);
            ok = kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && errno == 0);
            break;
        }
        if (ok && o.resume) {
            // The newest session: a TLS 1.3 server's tickets come after
            // the handshake, read with the answer. The connection ends
            // without a close_notify of ours (the server has closed), which
            // the library would take for a broken one and forget the session.
            SSL_SESSION_free(session);
            session = SSL_get1_session(ssl);
            SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        }
        SSL_free(ssl);
        close(fd);
        uint64_t end = now_ns();
        if (!ok) {
            t.failures[kOther]++;
        } else if (o.expect_len >= 0 && received != static_cast<uint64_t>(o.expect_len)) {
            t.failures[received < static_cast<uint64_t>(o.expect_len) ? kShort : kWrong]++;
        } else {
            t.completed++;
            t.bytes += received;
            t.latency_us.push_back(static_cast<uint32_t>((end - start) / 1000));
        }
        t.last_end = end;
    }
    SSL_SESSION_free(session);
}

void usage() {
    std::fprintf(stderr,
                 "usage: loadgen -p PORT [-H HOST] [-s SELECTOR] [-c CLIENTS] [-t THREADS]\n"
                 "               [-n REQUESTS] [-d SECONDS] [-T TIMEOUT] [-l LENGTH]\n"
                 "               [--prefix TEXT] [--suffix TEXT] [-i IDLE] [--json]\n"
                 "               [--tls [--resume] [--tls-version 1.2|1.3] [--groups LIST]]\n"
                 "  -n and -d bound the run (0 = no bound); the first reached ends it.\n"
                 "  -l, --prefix, --suffix check every answer; -i holds IDLE connections\n"
                 "  open, sending nothing, while the others are served.\n");
}

// Reads the command line into the options; false on a bad one.
bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "loadgen: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-H") o.host = value();
        else if (a == "-p") o.port = std::atoi(value());
        else if (a == "-s") o.selector = value();
        else if (a == "-c") o.clients = std::atoi(value());
        else if (a == "-t") o.threads = std::atoi(value());
        else if (a == "-n") o.requests = std::atol(value());
        else if (a == "-d") o.duration = std::atof(value());
        else if (a == "-T") o.timeout = std::atof(value());
        else if (a == "-l") o.expect_len = std::atol(value());
        else if (a == "--prefix") o.prefix = value();
        else if (a == "--suffix") o.suffix = value();
        else if (a == "-i") o.idle = std::atoi(value());
        else if (a == "--json") o.json = true;
        else if (a == "--tls") o.tls = true;
        else if (a == "--resume") o.resume = true;
        else if (a == "--tls-version") {
            std::string v = value();
            if (v == "1.2") o.tls_version = TLS1_2_VERSION;
            else if (v == "1.3") o.tls_version = TLS1_3_VERSION;
            else return false;
        } else if (a == "--groups") o.groups = value();
        else return false;
    }
    return o.port > 0 && o.clients > 0 && o.threads > 0 && o.idle >= 0;
}

}  // namespace

// Runs the load as the command line says and prints the results.
int main(int argc, char** argv) {
    Shared sh;
    Options& o = sh.opt;
    if (!parse_args(argc, argv, o)) {
        usage();
        return 2;
    }
    o.threads = std::min(o.threads, o.clients);
    sh.addr.sin_family = AF_INET;
    sh.addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &sh.addr.sin_addr) != 1) {
        std::fprintf(stderr, "loadgen: %s is no IPv4 address\n", o.host.c_str());
        return 2;
    }

    // Room for the idle connections and the busy ones.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    int idle_failed = 0;
    std::vector<int> idle = open_idle(sh, o.idle, idle_failed);

    auto [overflows0, drops0] = listen_counters();
    uint64_t t0 = now_ns();
    if (o.duration > 0) sh.deadline = t0 + static_cast<uint64_t>(o.duration * 1e9);
    std::vector<Tally> tallies(o.threads);
    std::vector<std::thread> threads;
    SSL_CTX* tls = nullptr;
    if (o.tls) {
        tls = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
        if (o.tls_version != 0) {
            SSL_CTX_set_min_proto_version(tls, o.tls_version);
            SSL_CTX_set_max_proto_version(tls, o.tls_version);
        }
        if (!o.groups.empty() && SSL_CTX_set1_groups_list(tls, o.groups.c_str()) != 1) {
            std::fprintf(stderr, "loadgen: the groups %s are unknown\n", o.groups.c_str());
            return 2;
        }
        tallies.assign(static_cast<std::size_t>(o.clients), Tally{});
        for (int k = 0; k < o.clients; k++) threads.emplace_back(tls_worker, std::ref(sh), tls, std::ref(tallies[k]));
    } else {
        for (int k = 0; k < o.threads; k++) {
            int share = o.clients / o.threads + (k < o.clients % o.threads ? 1 : 0);
            threads.emplace_back(worker, std::ref(sh), share, std::ref(tallies[k]));
        }
    }
    for (auto& th : threads) th.join();
    SSL_CTX_free(tls);
    uint64_t t1 = now_ns();
    auto [overflows1, drops1] = listen_counters();

    int idle_dropped = count_dropped_idle(idle);
    for (int fd : idle) close(fd);

    Tally all;
    all.first_start = t0;
    for (auto& t : tallies) {
        all.completed += t.completed;
        all.bytes += t.bytes;
        all.slow_connects += t.slow_connects;
        for (int f = 0; f < kFailureCount; f++) all.failures[f] += t.failures[f];
        for (auto& [e, n] : t.other_errnos) all.other_errnos[e] += n;
        all.latency_us.insert(all.latency_us.end(), t.latency_us.begin(), t.latency_us.end());
        all.last_end = std::max(all.last_end, t.last_end);
        all.resumed += t.resumed;
        if (!t.protocol.empty()) all.protocol = t.protocol;
    }
    std::sort(all.latency_us.begin(), all.latency_us.end());
    double secs = static_cast<double>((all.last_end > t0 ? all.last_end : t1) - t0) / 1e9;
    if (secs <= 0) secs = static_cast<double>(t1 - t0) / 1e9;
    double rate = all.completed / secs;
    double mib = static_cast<double>(all.bytes) / (1024.0 * 1024.0) / secs;
    double p50 = percentile_ms(all.latency_us, 0.50);
    double p99 = percentile_ms(all.latency_us, 0.99);
    double pmax = all.latency_us.empty() ? 0 : all.latency_us.back() / 1000.0;
    uint64_t errors = 0;
    for (int f = 0; f < kFailureCount; f++) errors += all.failures[f];

    if (o.json) {
        std::printf("{\"completed\": %llu, \"seconds\": %.4f, \"rps\": %.1f, \"mibps\": %.2f, "
                    "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, \"errors\": %llu",
                    static_cast<unsigned long long>(all.completed), secs, rate, mib, p50, p99, pmax,
                    static_cast<unsigned long long>(errors));
        for (int f = 0; f < kFailureCount; f++)
            std::printf(", \"%s\": %llu", kFailureNames[f],
                        static_cast<unsigned long long>(all.failures[f]));
        std::printf(", \"slow_connects\": %llu, \"listen_overflows\": %ld, \"listen_drops\": %ld",
                    static_cast<unsigned long long>(all.slow_connects), overflows1 - overflows0,
                    drops1 - drops0);
        std::printf(", \"idle_held\": %d, \"idle_failed\": %d, \"idle_dropped\": %d",
                    static_cast<int>(idle.size()) - idle_dropped, idle_failed, idle_dropped);
        if (o.tls)
            std::printf(", \"resumed\": %llu, \"tls\": \"%s\"", static_cast<unsigned long long>(all.resumed),
                        all.protocol.c_str());
        std::printf(", \"other_errnos\": {");
        bool first = true;
        for (auto& [e, n] : all.other_errnos) {
            std::printf("%s\"%s\": %llu", first ? "" : ", ", std::strerror(e),
                        static_cast<unsigned long long>(n));
            first = false;
        }
        std::printf("}}\n");
    } else {
        std::printf("%llu requests in %.3f s: %.0f requests/s, %.2f MiB/s\n",
                    static_cast<unsigned long long>(all.completed), secs, rate, mib);
        std::printf("latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", p50, p99, pmax);
        std::printf("errors %llu:", static_cast<unsigned long long>(errors));
        for (int f = 0; f < kFailureCount; f++)
            std::printf(" %s %llu", kFailureNames[f],
                        static_cast<unsigned long long>(all.failures[f]));
        std::printf("\n");
        for (auto& [e, n] : all.other_errnos)
            std::printf("  other: %s: %llu\n", std::strerror(e), static_cast<unsigned long long>(n));
        std::printf("handshakes of 1 s or more %llu; listen overflows %ld, drops %ld (namespace)\n",
                    static_cast<unsigned long long>(all.slow_connects), overflows1 - overflows0,
                    drops1 - drops0);
        if (o.tls)
            std::printf("TLS: %s; %llu handshakes resumed a session\n", all.protocol.c_str(),
                        static_cast<unsigned long long>(all.resumed));
        if (o.idle)
            std::printf("idle connections: %d held, %d failed to connect, %d closed by the server\n",
                        static_cast<int>(idle.size()) - idle_dropped, idle_failed, idle_dropped);
    }
    return errors ? 1 : 0;
}
