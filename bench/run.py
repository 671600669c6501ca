#!/usr/bin/env python3
"""Benchmark: vardeln against the limit and against two Gopher servers in use today.

Builds a Release tree and installs it into a private work directory, adds the
benchmark's files to its site, and serves that one site from

  vardeln      the installed program, with a certificate for the TLS row (and,
               for the backlog scenario, a second copy whose vardeln.ini sets
               backlog=3);
  limit        bench/refserver, which only accepts, reads a line, writes the
               answer vardeln gives for the scenario's selector, and closes;
  obliged      bench/obliged, the same answer with what vardeln's rules oblige
               it to pay and nothing else (two lookups, the end line in a send
               of its own, the graceful close, four log records a request);
  TLS reference  bench/tlsref, the same answer over TLS with the same
               certificate and context settings (the TLS rows);
  Gophernicus  the Debian package, inetd style under bench/forkd (one process
               per connection, as user nobody);
  pygopherd    the Debian package with a configuration written here.

Every scenario runs three times with the servers interleaved (A B C A B C ...);
the table shows medians, the ratios vardeln / limit and vardeln / Gophernicus
measured in the same run, the server's CPU time a request (from /proc: the
run time of a single-process server's threads, or utime + stime of a forking
server and all its children) and its peak memory (VmHWM, or the sum of the
resident sets of the server and its children, sampled).

Run as root (it installs missing packages with apt-get and runs Gophernicus as
nobody). Takes about five to eight minutes. Never part of the tests.

    bench/run.py [--runs 3] [--duration 2] [--scenarios a,b] [--servers a,b]
                 [--build DIR] [--work DIR] [--keep] [--out FILE]
"""

import argparse
import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
SEARCH_QUERY = "zyxwvut"  # a word that no document holds: every document is read to the end
GREP = "grep -ilF"  # beside the search: grep of the same word over the same files
TLS_REF = "TLS reference"  # bench/tlsref, beside vardeln in the TLS rows
# The groups a TLS client of the load offers, in its order: those of current
# clients (the library's default, which a host's configuration may change).
CLIENT_GROUPS = "X25519:P-256:X448:P-521:P-384"
# A client whose first (and only) key share is P-384's, as a host's
# configuration can make every client of that host.
P384_FIRST = "P-384:P-521:P-256:X25519"

# Scenarios: key, title, selector, clients, servers, and what the row is judged by.
SCENARIOS = [
    dict(key="root1", title="root menu, 1 client", selector="", clients=1),
    dict(key="root16", title="root menu, 16 clients", selector="", clients=16),
    dict(key="root16tls-full", title="root menu over TLS 1.3, 16 clients, full handshakes", selector="",
         clients=16, only=["vardeln", TLS_REF], tls=dict(version="1.3")),
    dict(key="root16tls-full12", title="root menu over TLS 1.2, 16 clients, full handshakes", selector="",
         clients=16, only=["vardeln", TLS_REF], tls=dict(version="1.2")),
    dict(key="root16tls-resumed12", title="root menu over TLS 1.2, 16 clients, resumed handshakes",
         selector="", clients=16, only=["vardeln", TLS_REF], tls=dict(version="1.2", resume=True)),
    dict(key="root16tls-resumed13", title="root menu over TLS 1.3, 16 clients, resumed handshakes",
         selector="", clients=16, only=["vardeln", TLS_REF], tls=dict(version="1.3", resume=True)),
    dict(key="root16tls-p384", title="root menu over TLS 1.3, 16 clients, a client's P-384 share first",
         selector="", clients=16, only=["vardeln", TLS_REF], tls=dict(version="1.3", groups=P384_FIRST)),
    dict(key="root16log", title="root menu, 16 clients, access log and counters", selector="",
         clients=16, only=["vardeln", "vardeln, no access log"]),
    dict(key="root128", title="root menu, 128 clients", selector="", clients=128,
         extra=["vardeln-b3"]),
    dict(key="text2k", title="2 KB text, 16 clients", selector="/f2k.txt", clients=16),
    dict(key="file1m", title="1 MiB file, 32 clients", selector="/f1m.bin", clients=32,
         metric="mibps"),
    dict(key="file64m", title="64 MiB file, 1 client", selector="/f64m.bin", clients=1,
         metric="mibps"),
    dict(key="idle10k", title="root menu, 16 clients, 10000 idle held", selector="", clients=16,
         idle=10000, peer_idle=1000, skip=["pygopherd"], timeout=5, fresh=True),
    dict(key="search", title="search, 1000 documents of 50 KB", selector="find1k\t" + SEARCH_QUERY,
         clients=1, only=["vardeln", GREP], requests=3, timeout=60),
    dict(key="search1", title="search of 50 documents, 1 client (one search's time)",
         selector="find50\tgopher", clients=1, only=["vardeln"]),
    dict(key="search16", title="search, 16 clients, longest wait", selector="find50\tgopher",
         clients=16, only=["vardeln"], duration=4, timeout=60),
    dict(key="search64", title="search, 64 clients, longest wait", selector="find50\tgopher",
         clients=64, only=["vardeln"], duration=4, timeout=60),
    dict(key="program", title="root menu, 16 clients, a 2 s program running", selector="",
         clients=16, only=["vardeln", "vardeln, no program"], background="sleep2", duration=4),
    dict(key="programwait", title="server waiting for a 2 s program", selector="sleep2",
         clients=1, only=["vardeln"], requests=1, timeout=10),
]

PEERS = ["vardeln", "limit", "obliged", "Gophernicus", "pygopherd"]


def log(*args):
    """Prints progress to standard error, so that the table alone goes to standard output."""
    print(*args, file=sys.stderr, flush=True)


def sh(cmd, **kw):
    """Runs a command and fails loudly when it fails."""
    return subprocess.run(cmd, check=True, **kw)


# ---------------------------------------------------------------- building and site


def build_and_install(build, root):
    """Builds a Release tree with the benchmark tools and installs it into root."""
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        sh(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DVARDELN_TESTS=OFF", "-DVARDELN_BENCH=ON"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build, "-j", str(min(8, os.cpu_count() or 2))],
       stdout=subprocess.DEVNULL)
    sh(["cmake", "--install", build, "--prefix", root], stdout=subprocess.DEVNULL)


def ensure_package(package, program):
    """Installs a Debian package when its program is missing; False when that fails."""
    if os.path.exists(program):
        return True
    log(f"installing {package} ...")
    r = subprocess.run(["apt-get", "install", "-y", package], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return r.returncode == 0 and os.path.exists(program)


def words_text(rng, size, vocabulary):
    """Makes size bytes of lines of words from the vocabulary."""
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(vocabulary) for _ in range(10)) + "\r\n"
        out.append(line)
        n += len(line)
    return "".join(out)[:size].encode()


def add_bench_files(data, host):
    """Adds the benchmark's files and table entries to the site in the directory data."""
    rng = random.Random(1436)
    vocabulary = ["gopher", "menu", "server", "selector", "client", "document", "search", "line",
                  "table", "folder", "request", "answer", "window", "message", "socket", "text"]
    with open(os.path.join(data, "f2k.txt"), "wb") as f:
        f.write(words_text(rng, 2048, vocabulary))
    with open(os.path.join(data, "f1m.bin"), "wb") as f:
        f.write(rng.randbytes(1 << 20))
    with open(os.path.join(data, "f64m.bin"), "wb") as f:
        block = rng.randbytes(1 << 20)
        for _ in range(64):
            f.write(block)
    script = os.path.join(data, "sleep2.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\n# A program entry that takes two seconds.\nsleep 2\necho slept > "$1"\n')
    os.chmod(script, 0o755)

    corpus = os.path.join(data, "corpus")
    os.makedirs(corpus, exist_ok=True)
    block = words_text(rng, 1 << 20, vocabulary)
    with open(os.path.join(corpus, "menu.gm"), "wb") as menu, \
            open(os.path.join(corpus, "menu50.gm"), "wb") as menu50:
        for i in range(1000):
            name = f"d{i:04d}.txt"
            start = (i * 7919) % (len(block) - 51200)
            with open(os.path.join(corpus, name), "wb") as f:
                f.write(block[start:start + 51200])
            line = f"0Document {i}\tcorpus\\{name}\t{host}\t70\r\n".encode()
            menu.write(line)
            if i < 50:
                menu50.write(line)
        menu.write(b".\r\n")
        menu50.write(b".\r\n")
    with open(os.path.join(corpus, "~gopher.tab"), "wb") as f:
        f.write(b"Every document of this folder is sent as it is.\r\n\t*.*\t$B\\$F\t0\r\n")

    with open(os.path.join(data, "~gopher.tab"), "ab") as f:
        f.write(b"\r\nThe benchmark's entries.\r\n")
        for name in ("f2k.txt", "f1m.bin", "f64m.bin"):
            f.write(f"\t{name}\t{name}\t0\r\n".encode())
        f.write(b"\tsleep2\tsleep2.sh $T\t0\r\n")
        f.write(b"\tfind1k\tcorpus\\menu.gm\ts\r\n")
        f.write(b"\tfind50\tcorpus\\menu50.gm\ts\r\n")

    # The other servers read a folder's menu from "gophermap"; pygopherd's
    # reader fails on empty selectors, so info lines get the selector "-".
    # A site whose root menu is a gophermap already serves all of them.
    if not os.path.exists(os.path.join(data, "menu.gm")):
        return
    with open(os.path.join(data, "menu.gm"), "rb") as f:
        lines = f.read().split(b"\r\n")
    out = []
    for line in lines:
        fields = line.split(b"\t")
        if len(fields) >= 4 and fields[1] == b"":
            fields[1] = b"-"
        out.append(b"\t".join(fields))
    with open(os.path.join(data, "gophermap"), "wb") as f:
        f.write(b"\r\n".join(out))


def set_ini(path, updates):
    """Sets keys of [config] in a vardeln.ini, keeping everything else."""
    with open(path, newline="") as f:
        lines = f.read().splitlines()
    out, section, done = [], "", set()
    for line in lines:
        s = line.strip()
        if s.startswith("["):
            if section == "config":
                out += [f"{k}={v}" for k, v in updates.items() if k not in done]
                done.update(updates)
            section = s[1:s.index("]")].lower()
        elif section == "config" and "=" in s and not s.startswith(";"):
            key = s.split("=", 1)[0].strip().lower()
            if key in updates:
                out.append(f"{key}={updates[key]}")
                done.add(key)
                continue
        out.append(line)
    with open(path, "w", newline="") as f:
        f.write("\r\n".join(out) + "\r\n")


def make_pair(cert, key):
    """Makes a self-signed P-256 certificate and its key for the TLS rows."""
    sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)


def free_port():
    """Asks the system for a free loopback port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port, selector, timeout=60):
    """Fetches one answer; returns its bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(selector.encode() + b"\r\n")
        chunks = []
        while True:
            b = s.recv(1 << 20)
            if not b:
                return b"".join(chunks)
            chunks.append(b)


# ---------------------------------------------------------------- processes and /proc


def raise_fd_limit():
    """Raises this process's descriptor limit (inherited by the servers) to the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def proc_stat(pid):
    """Returns (ppid, utime+stime+cutime+cstime in ticks, rss pages) of a process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
    except OSError:
        return None
    fields = s[s.rindex(")") + 2:].split()
    return int(fields[1]), sum(int(x) for x in fields[11:15]), int(fields[21])


def tree(root):
    """Lists the process root and all its descendants (zombies included) with their stats."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st:
                stats[int(name)] = st
    members, frontier = {}, [root]
    children = {}
    for pid, st in stats.items():
        children.setdefault(st[0], []).append(pid)
    while frontier:
        pid = frontier.pop()
        if pid in stats and pid not in members:
            members[pid] = stats[pid]
            frontier += children.get(pid, [])
    return members


def tree_cpu(root, forking):
    """CPU seconds of a server: its own and its children's, ended or not.

    A single-process server is measured by its threads' run time in
    nanoseconds (/proc/<pid>/task/*/schedstat): utime + stime count whole
    clock ticks of 10 ms, too coarse for a server that waits 2 s and works
    a few milliseconds. Forking servers are measured by utime + stime of
    the whole tree, ended children included (cutime + cstime)."""
    if not forking:
        total = 0
        try:
            for task in os.listdir(f"/proc/{root}/task"):
                with open(f"/proc/{root}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
        return total / 1e9
    return sum(st[1] for st in tree(root).values()) / TICK


def status_kib(pid, key):
    """Reads a value in KiB (VmHWM, VmRSS) from /proc/<pid>/status."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class MemorySampler(threading.Thread):
    """Samples the resident memory of a server (and its children) until stopped."""

    def __init__(self, pid, forking):
        super().__init__(daemon=True)
        self.pid, self.forking = pid, forking
        self.peak_kib = 0
        self.stop_flag = threading.Event()
        try:  # restart the high-water mark, so that VmHWM is this measurement's peak
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    def run(self):
        while not self.stop_flag.is_set():
            if self.forking:
                kib = sum(st[2] for st in tree(self.pid).values()) * PAGE_KIB
            else:
                kib = status_kib(self.pid, "VmRSS")
            self.peak_kib = max(self.peak_kib, kib)
            self.stop_flag.wait(0.2 if self.forking else 0.05)

    def finish(self):
        """Stops sampling and returns the peak in KiB."""
        self.stop_flag.set()
        self.join()
        return max(self.peak_kib, status_kib(self.pid, "VmHWM"))


class LogSink:
    """The live system log: bench/logsink on a datagram socket that every
    vardeln sends its records to (SYSLOG_SOCKET), so that the figures include
    delivering them, as on a host with a log daemon."""

    def __init__(self, tools, path):
        self.path = path
        self.proc = subprocess.Popen([os.path.join(tools, "logsink"), path], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("logsink did not start")

    def records(self):
        """The records taken so far."""
        self.proc.send_signal(signal.SIGUSR1)
        return int(self.proc.stdout.readline().split()[0])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Server:
    """One server under test: how to start it, its port, its process."""

    def __init__(self, name, argv, cwd, port, forking, env=None):
        self.name, self.argv, self.cwd, self.port = name, argv, cwd, port
        self.forking, self.env = forking, env
        self.proc = None

    def start(self, log_path):
        """Starts the server in a session of its own and waits until its port listens."""
        out = open(log_path, "ab")
        self.proc = subprocess.Popen(self.argv, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=out, start_new_session=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} ended at start (see {log_path})")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                time.sleep(0.2)
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} does not listen on {self.port}")

    def stop(self):
        """Stops the server and every process of its session."""
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()


# ---------------------------------------------------------------- measuring


def loadgen_argv(tools, port, selector, clients, duration, requests, timeout, check, idle=0,
                 tls=None):
    """The command line of one load generator run."""
    argv = [os.path.join(tools, "loadgen"), "-p", str(port), "-s", selector, "-c", str(clients),
            "-t", str(min(clients, 4)), "-d", str(duration), "-n", str(requests),
            "-T", str(timeout), "--json"]
    if tls:
        argv += ["--tls", "--groups", tls.get("groups", CLIENT_GROUPS)]
        if tls.get("version"):
            argv += ["--tls-version", tls["version"]]
        if tls.get("resume"):
            argv += ["--resume"]
    if check is not None:
        argv += ["-l", str(check)]
    if idle:
        argv += ["-i", str(idle)]
    return argv


class GrepFiles:
    """Not a server: `grep -ilF WORD` over the files that a search reads, in
    the order of its menu, with LC_ALL=C (A-Z and a-z alone are one letter
    each, as in the search)."""

    def __init__(self, name, folder, files):
        self.name, self.folder, self.files = name, folder, files
        self.forking = True

    def start(self, log_path):
        pass

    def stop(self):
        pass


def measure_grep(grep, sc):
    """Times grep as many times as the scenario asks requests; figures as measure gives them."""
    word = sc["selector"].split("\t", 1)[1]
    env = dict(os.environ, LC_ALL="C")
    latencies = []
    cpu0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.time()
    for _ in range(sc.get("requests", 3)):
        start = time.perf_counter()
        r = subprocess.run(["grep", "-ilF", word] + grep.files, cwd=grep.folder, env=env,
                           stdout=subprocess.DEVNULL)
        latencies.append(1000 * (time.perf_counter() - start))
        if r.returncode not in (0, 1):
            raise RuntimeError(f"grep failed with {r.returncode}")
    wall = time.time() - t0
    cpu1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    n = len(latencies)
    latencies.sort()
    return {"completed": n, "seconds": wall, "rps": n / wall, "mibps": 0.0,
            "p50_ms": statistics.median(latencies), "p99_ms": latencies[-1], "max_ms": latencies[-1],
            "cpu_s": cpu, "cpu_ms_req": 1000 * cpu / n, "cpu_core": cpu / wall, "peak_mib": None,
            "idle": 0, "kib_per_idle": None}


def measure(server, sc, tools, opts, expect_len, log_path, with_background=True, sink=None):
    """Runs one scenario against one server; returns the load generator's figures and the server's."""
    if isinstance(server, GrepFiles):
        return measure_grep(server, sc)
    if sc.get("fresh"):
        # A fresh process, so that memory kept from earlier connections does
        # not hide what these connections take.
        server.stop()
        server.start(log_path)
    duration = sc.get("duration", opts.duration)
    requests = sc.get("requests", 0)
    if requests:
        duration = 0
    idle = sc.get("idle", 0)
    if idle and server.name in ("Gophernicus", "pygopherd"):
        idle = sc.get("peer_idle", idle)
    argv = loadgen_argv(tools, server.port, sc["selector"], sc["clients"], duration, requests,
                        sc.get("timeout", 5), expect_len, idle, tls=sc.get("tls"))
    pid = server.proc.pid
    background = None
    if sc.get("background") and with_background:
        background = subprocess.Popen(
            loadgen_argv(tools, server.port, sc["background"], 1, duration, 0, 10, None),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # the program has started and the server waits for it
    rss_before = status_kib(pid, "VmRSS") if not server.forking else \
        sum(st[2] for st in tree(pid).values()) * PAGE_KIB
    sampler = MemorySampler(pid, server.forking)
    cpu0 = tree_cpu(pid, server.forking)
    logged0 = sink.records() if sink else None
    sampler.start()
    t0 = time.time()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    wall = time.time() - t0
    if background:
        bg = json.loads(background.communicate()[0] or "{}")
        r_bg = bg.get("completed", 0)
    time.sleep(0.3 if server.forking else 0.05)  # let ended children be reaped
    cpu1 = tree_cpu(pid, server.forking)
    peak = sampler.finish()
    res = json.loads(r.stdout)
    res["cpu_s"] = cpu1 - cpu0
    res["cpu_ms_req"] = 1000 * res["cpu_s"] / res["completed"] if res["completed"] else float("nan")
    res["cpu_core"] = res["cpu_s"] / max(wall, 1e-9)
    res["peak_mib"] = peak / 1024
    res["idle"] = idle
    res["kib_per_idle"] = (peak - rss_before) / idle if idle else None
    if sink and res["completed"]:
        time.sleep(0.05)  # the last pass's records
        res["log_per_req"] = (sink.records() - logged0) / res["completed"]
    if background:
        res["background_completed"] = r_bg
    return res


def median(values):
    """The median of the numbers that exist."""
    values = [v for v in values if v is not None and v == v]
    return statistics.median(values) if values else None


def summarize(runs):
    """Medians of a list of results, with the errors of all runs added up."""
    out = {}
    for k in ("rps", "mibps", "p50_ms", "p99_ms", "max_ms", "cpu_ms_req", "cpu_core", "peak_mib",
              "kib_per_idle", "seconds", "log_per_req"):
        out[k] = median([r.get(k) for r in runs])
    errors = {}
    for r in runs:
        for k in ("refused", "reset", "timeout", "short", "wrong", "other", "slow_connects",
                  "listen_drops", "idle_failed", "idle_dropped"):
            if r.get(k):
                name = {"slow_connects": "SYN resent", "listen_drops": "host listen drops"}.get(k, k)
                errors[name] = errors.get(name, 0) + r[k]
        for k, n in r.get("other_errnos", {}).items():
            errors[k] = errors.get(k, 0) + n
    out["errors"] = errors
    out["idle"] = runs[0].get("idle", 0) if runs else 0
    out["background"] = median([r.get("background_completed") for r in runs])
    completed = sum(r.get("completed", 0) for r in runs)
    if any("tls" in r for r in runs) and completed:
        out["tls"] = next(r["tls"] for r in runs if "tls" in r)
        out["resumed_share"] = sum(r.get("resumed", 0) for r in runs) / completed
    return out


# ---------------------------------------------------------------- the table


def fmt(v, digits=2):
    """Formats a number for the table, or a dash."""
    if v is None:
        return "-"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    return f"{v:.{digits}f}"


def table(results, missing):
    """Builds the table of medians and ratios as Markdown lines; missing: servers not installed."""
    rows = ["| scenario | server | req/s | MiB/s | p50 ms | p99 ms | max ms | CPU ms/req | "
            "CPU cores | peak MiB | errors (3 runs) | vardeln / limit | vardeln / obliged | vardeln / Gophernicus |",
            "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|---|---|---|"]
    for sc in SCENARIOS:
        if sc["key"] not in results:
            continue
        res = results[sc["key"]]
        metric = sc.get("metric", "rps")
        for name in servers_of(sc, None, all_names=True):
            if name not in res:
                if name in missing:
                    rows.append(f"| {sc['title']} | {name} | not installed | | | | | | | | | | | |")
                continue
            s = res[name]
            errors = ", ".join(f"{k} {v}" for k, v in sorted(s["errors"].items())) or "none"
            if s["idle"]:
                errors += f"; {s['idle']} idle, {fmt(s['kib_per_idle'], 1)} KiB each"
            if s.get("background") is not None:
                errors += f"; {fmt(s['background'], 0)} program requests done"
            if s.get("log_per_req") is not None and not name.endswith(", no program"):
                errors += f"; {s['log_per_req']:.2f} log records a request"
            if s.get("tls"):
                errors += f"; {s['tls']}, {100 * s['resumed_share']:.1f} % resumed"
            vs_limit = vs_goph = vs_obliged = ""
            if name.startswith("vardeln") and not name.endswith(", no program"):
                lim, goph, obl = res.get("limit"), res.get("Gophernicus"), res.get("obliged")
                tls_ref = res.get(TLS_REF)
                if tls_ref and tls_ref["rps"] and s["rps"] is not None:
                    vs_limit = f"{s['rps'] / tls_ref['rps']:.2f} of the TLS reference"
                    if tls_ref["cpu_ms_req"] and s["cpu_ms_req"]:
                        vs_limit += f" (CPU {s['cpu_ms_req'] / tls_ref['cpu_ms_req']:.2f})"
                if obl and obl[metric] and s[metric] is not None:
                    vs_obliged = f"{s[metric] / obl[metric]:.2f}"
                    if obl["cpu_ms_req"] and s["cpu_ms_req"]:
                        vs_obliged += f" (CPU {s['cpu_ms_req'] / obl['cpu_ms_req']:.2f})"
                if lim and lim[metric] and s[metric] is not None:
                    vs_limit = f"{s[metric] / lim[metric]:.2f}"
                    if lim["p99_ms"]:
                        vs_limit += f" (p99 {s['p99_ms'] / lim['p99_ms']:.2f})"
                if goph and goph[metric] and s[metric] is not None:
                    vs_goph = f"{s[metric] / goph[metric]:.2f}"
                if sc["key"] == "search":
                    base = res.get(GREP)
                    if base and base["p50_ms"]:
                        vs_limit = f"{s['p50_ms'] / base['p50_ms']:.2f} times grep's time (p50)"
                if sc["key"] in ("search16", "search64"):
                    one = results.get("search1", {}).get(name)
                    if one and one["p50_ms"] and s["max_ms"] is not None:
                        times = s["max_ms"] / one["p50_ms"]
                        vs_limit = (f"longest wait {times:.0f} times one search's time (p50, 1 "
                                    f"client), {times / sc['clients']:.2f} times it for each client")
                if sc["key"] == "program":
                    base = res.get("vardeln, no program")
                    if base and base["rps"]:
                        vs_limit = f"{s['rps'] / base['rps']:.2f} of the rate without it"
            rows.append(f"| {sc['title']} | {name} | {fmt(s['rps'], 0)} | {fmt(s['mibps'])} | "
                        f"{fmt(s['p50_ms'], 3)} | {fmt(s['p99_ms'], 3)} | {fmt(s['max_ms'], 1)} | "
                        f"{fmt(s['cpu_ms_req'], 3)} | {fmt(s['cpu_core'])} | {fmt(s['peak_mib'], 1)} | "
                        f"{errors} | {vs_limit} | {vs_obliged} | {vs_goph} |")
    return rows


def goals(results):
    """Checks the goals of the request path; returns lines 'met' or 'NOT met' with the figures."""
    def get(key, name, field):
        return results.get(key, {}).get(name, {}).get(field)

    lines = []

    def check(text, ok, figures):
        lines.append(f"- {'met' if ok else 'NOT met'}: {text} ({figures})")

    for key, title in (("root16", "root menu at 16 clients"), ("root128", "root menu at 128 clients"),
                       ("text2k", "2 KB text at 16 clients"), ("file1m", "1 MiB at 32 clients")):
        metric = "mibps" if key == "file1m" else "rps"
        v, o = get(key, "vardeln", metric), get(key, "obliged", metric)
        if v and o:
            check(f"{title}, at least 0.95 of the obliged reference", v >= 0.95 * o, f"{v / o:.2f}")
    v16, l16, g16 = get("root16", "vardeln", "rps"), get("root16", "limit", "rps"), \
        get("root16", "Gophernicus", "rps")
    c16 = get("root16", "vardeln", "cpu_ms_req")
    if v16 and l16:
        check("root menu at 16 clients, at least half of the limit's rate", v16 >= 0.5 * l16,
              f"{v16 / l16:.2f} of the limit")
    if v16 and g16:
        check("root menu at 16 clients, at least 5 times Gophernicus", v16 >= 5 * g16,
              f"{v16 / g16:.1f} times")
    if c16 is not None:
        check("root menu at 16 clients, CPU a request at most 0.05 ms", c16 <= 0.05, f"{c16:.3f} ms")
    r128 = results.get("root128", {}).get("vardeln")
    l128 = results.get("root128", {}).get("limit")
    if r128 and l128:
        e = r128["errors"]
        dropped = e.get("SYN resent", 0) + e.get("refused", 0) + e.get("timeout", 0)
        check("128 clients, no dropped connection attempts", dropped == 0,
              f"{dropped} handshakes resent, refused or timed out")
        check("128 clients, p99 within twice the limit's", r128["p99_ms"] <= 2 * l128["p99_ms"],
              f"{r128['p99_ms']:.2f} ms against {l128['p99_ms']:.2f} ms")
    for sc in SCENARIOS:
        if not sc.get("tls"):
            continue
        v, t = get(sc["key"], "vardeln", "rps"), get(sc["key"], TLS_REF, "rps")
        if v and t:
            check(f"{sc['title']}, at least 0.95 of the TLS reference", v >= 0.95 * t, f"{v / t:.2f}")
        # What TLS adds to a request: the TLS row's CPU less the plain root
        # menu's, vardeln's against the TLS reference's over the limit's.
        vc, tc = get(sc["key"], "vardeln", "cpu_ms_req"), get(sc["key"], TLS_REF, "cpu_ms_req")
        vp, lp = get("root16", "vardeln", "cpu_ms_req"), get("root16", "limit", "cpu_ms_req")
        if vc and tc and vp and lp:
            lines.append(f"- {sc['title']}: TLS's own CPU a request {1000 * (vc - vp):.0f} µs in vardeln "
                         f"(the row less root16's), {1000 * (tc - lp):.0f} µs in the TLS reference "
                         f"(less the limit's), {(vc - vp) / (tc - lp):.2f} times")
    v64, l64 = get("file64m", "vardeln", "mibps"), get("file64m", "limit", "mibps")
    if v64 and l64:
        check("64 MiB file, at least 80 % of the limit's MiB/s", v64 >= 0.8 * l64,
              f"{100 * v64 / l64:.0f} %")
    idle = results.get("idle10k", {}).get("vardeln")
    if idle:
        e = idle["errors"]
        held = not (e.get("idle_failed") or e.get("idle_dropped"))
        check("10000 idle connections held", held, f"failed {e.get('idle_failed', 0)}, "
              f"closed {e.get('idle_dropped', 0)}")
        check("others served with p99 under 10 ms", idle["p99_ms"] < 10, f"{idle['p99_ms']:.2f} ms")
        check("memory at most 32 KiB a connection", (idle["kib_per_idle"] or 0) <= 32,
              f"{idle['kib_per_idle']:.1f} KiB")
    search, grep = get("search", "vardeln", "p50_ms"), get("search", GREP, "p50_ms")
    if search and grep:
        check("search of 1000 documents that matches nothing, at most 1.5 times grep -ilF's time",
              search <= 1.5 * grep, f"{search:.1f} ms against {grep:.1f} ms, {search / grep:.2f} times")
    wait = results.get("programwait", {}).get("vardeln")
    if wait:
        check("while a program runs, under 2 % of a core", wait["cpu_core"] < 0.02,
              f"{100 * wait['cpu_core']:.1f} %")
    logged = get("root16log", "vardeln", "rps")
    unlogged = get("root16log", "vardeln, no access log", "rps")
    before = get("root16log", "vardeln-before", "rps")
    if logged and (before or unlogged):
        reference, name = (before, "the build before them") if before else (unlogged, "no access log")
        check("root menu at 16 clients, the access log and the counters cost at most 5 % of the rate",
              logged >= 0.95 * reference, f"{logged / reference:.3f} of {name}'s rate"
              + (f"; without the log {unlogged / reference:.3f}" if before and unlogged else ""))
    prog = results.get("program", {}).get("vardeln")
    base = results.get("program", {}).get("vardeln, no program")
    if prog and base:
        check("while a program runs, others served as fast as without it (within 10 %)",
              prog["rps"] >= 0.9 * base["rps"], f"{prog['rps'] / base['rps']:.2f} of the rate")
    return lines


def compare(results):
    """Builds the table of this build against the other one, scenario by scenario."""
    rows = ["| scenario | req/s before | req/s now | ratio (req/s, MiB/s for files) | CPU ms/req before | CPU ms/req now | "
            "p99 ms before | p99 ms now | max ms before | max ms now | CPU cores before | CPU cores now |",
            "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for sc in SCENARIOS:
        res = results.get(sc["key"], {})
        now, before = res.get("vardeln"), res.get("vardeln-before")
        if not now or not before:
            continue
        metric = sc.get("metric", "rps")
        ratio = f"{now[metric] / before[metric]:.2f}" if before[metric] else "-"
        rows.append(f"| {sc['title']} | {fmt(before['rps'], 0)} | {fmt(now['rps'], 0)} | {ratio} | "
                    f"{fmt(before['cpu_ms_req'], 3)} | {fmt(now['cpu_ms_req'], 3)} | "
                    f"{fmt(before['p99_ms'], 3)} | {fmt(now['p99_ms'], 3)} | "
                    f"{fmt(before['max_ms'], 1)} | {fmt(now['max_ms'], 1)} | "
                    f"{fmt(before['cpu_core'], 3)} | {fmt(now['cpu_core'], 3)} |")
    return rows


def servers_of(sc, available, all_names=False):
    """The servers a scenario runs on, in the order they are interleaved."""
    names = list(sc.get("only") or (PEERS + sc.get("extra", [])))
    names = [n for n in names if n not in sc.get("skip", [])]
    if available is not None and "vardeln-before" in available and "vardeln" in names:
        names.insert(names.index("vardeln") + 1, "vardeln-before")
    if all_names:
        return names
    return [n for n in names if n in available]


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=float, default=2.0, help="seconds of load a measurement")
    ap.add_argument("--scenarios", help="comma-separated keys: " + ",".join(s["key"] for s in SCENARIOS))
    ap.add_argument("--servers", help="comma-separated names: " + ",".join(PEERS + ["vardeln-b3", TLS_REF]) +
                    f" (the search scenario always adds {GREP!r})")
    ap.add_argument("--build", default=os.path.join(REPO, "build-bench"))
    ap.add_argument("--work", help="work directory (default: a new temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--out", help="also write the table to this file")
    ap.add_argument("--log", choices=["live", "none"], default="live",
                    help="live (default): every vardeln sends its records to a live system log "
                         "(bench/logsink on SYSLOG_SOCKET); none: to no log at all (the records "
                         "are dropped at a missing socket)")
    ap.add_argument("--compare", metavar="ROOT",
                    help="an installed tree of another vardeln build, run beside this one as "
                         "'vardeln-before' wherever vardeln runs, with a table of the two")
    ap.add_argument("--compare-same", action="store_true",
                    help="give vardeln-before vardeln's own settings (the certificate, the metrics "
                         "endpoint, the sample's access log) instead of no access log and no metrics")
    opts = ap.parse_args()

    scenarios = SCENARIOS
    if opts.scenarios:
        keys = opts.scenarios.split(",")
        scenarios = [s for s in SCENARIOS if s["key"] in keys]
        unknown = set(keys) - {s["key"] for s in SCENARIOS}
        if unknown:
            ap.error("unknown scenarios: " + ",".join(sorted(unknown)))
    # The servers that the chosen scenarios run: no package is installed
    # for a server that no chosen scenario needs.
    wanted = {n for sc in scenarios for n in servers_of(sc, None, all_names=True)}
    if opts.servers:
        wanted &= set(opts.servers.split(","))

    started = time.time()
    hard = raise_fd_limit()
    if hard < 10100:
        log(f"the descriptor limit is {hard}: the idle scenario needs 10100")
    work = opts.work or tempfile.mkdtemp(prefix="vardeln-bench-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # Gophernicus runs as nobody and reads the site
    root = os.path.join(work, "vardeln")
    log(f"building and installing into {root} ...")
    build_and_install(opts.build, root)
    tools = os.path.join(opts.build, "bench")
    data = os.path.join(root, "data")
    host = socket.gethostname()
    add_bench_files(data, host)

    servers = {}
    env = dict(os.environ, PLATFORM_DISPLAY="headless", TMPDIR=os.path.join(work, "tmp"))
    env.pop("PLATFORM_DEBUG", None)
    env.pop("SYSLOG_FILE", None)
    env.pop("SYSLOG_SOCKET", None)
    sink = None
    if opts.log == "live":
        sink = LogSink(tools, os.path.join(work, "log.sock"))
        env["SYSLOG_SOCKET"] = sink.path
    else:
        env["SYSLOG_SOCKET"] = os.path.join(work, "no-log.sock")  # a path where nothing listens
    os.makedirs(env["TMPDIR"], exist_ok=True)
    port = free_port()
    # TLS beside plain on the same port (the TLS row); a plain client's
    # connection is exactly that of a server without TLS.
    cert, key = os.path.join(work, "bench.crt"), os.path.join(work, "bench.key")
    make_pair(cert, key)
    set_ini(os.path.join(root, "bin", "vardeln.ini"), {"port": port, "backlog": 128, "per_ip": 0,
                                                       "tls_cert": cert, "tls_key": key,
                                                       "metrics": f"127.0.0.1:{free_port()}"})
    servers["vardeln"] = Server("vardeln", [os.path.join(root, "bin", "vardeln")],
                                os.path.join(root, "bin"), port, False, env)
    # A second copy in a folder of its own (a copy elsewhere is another program).
    b3 = os.path.join(work, "vardeln-b3")
    shutil.copytree(os.path.join(root, "bin"), os.path.join(b3, "bin"), symlinks=True)
    port = free_port()
    set_ini(os.path.join(b3, "bin", "vardeln.ini"), {"port": port, "backlog": 3, "per_ip": 0, "data": data,
                                                     "metrics": ""})
    servers["vardeln-b3"] = Server("vardeln-b3", [os.path.join(b3, "bin", "vardeln")],
                                   os.path.join(b3, "bin"), port, False, env)

    # A copy without the access log that the sample writes (the counters
    # cannot be turned off: against the build before them, --compare).
    nolog = os.path.join(work, "vardeln-nolog")
    shutil.copytree(os.path.join(root, "bin"), os.path.join(nolog, "bin"), symlinks=True)
    port = free_port()
    set_ini(os.path.join(nolog, "bin", "vardeln.ini"), {"port": port, "backlog": 128, "per_ip": 0,
                                                        "data": data, "metrics": "", "access_log": ""})
    servers["vardeln, no access log"] = Server("vardeln, no access log",
                                               [os.path.join(nolog, "bin", "vardeln")],
                                               os.path.join(nolog, "bin"), port, False, env)

    if opts.compare:
        # The other build in a folder of its own, serving the same site.
        before = os.path.join(work, "vardeln-before")
        shutil.copytree(os.path.join(opts.compare, "bin"), os.path.join(before, "bin"), symlinks=True)
        port = free_port()
        same = {"tls_cert": cert, "tls_key": key, "metrics": f"127.0.0.1:{free_port()}"}
        set_ini(os.path.join(before, "bin", "vardeln.ini"),
                {"port": port, "backlog": 128, "per_ip": 0, "data": data,
                 **(same if opts.compare_same else {"metrics": "", "access_log": "",
                                                    "tls_cert": cert, "tls_key": key})})
        servers["vardeln-before"] = Server("vardeln-before", [os.path.join(before, "bin", "vardeln")],
                                           os.path.join(before, "bin"), port, False, env)
    available = {"vardeln", "vardeln-b3", "limit", "obliged", TLS_REF, "vardeln, no program",
                 "vardeln, no access log"} | (
        {"vardeln-before"} if opts.compare else set())
    corpus = os.path.join(data, "corpus")
    servers[GREP] = GrepFiles(GREP, corpus, [f"d{i:04d}.txt" for i in range(1000)])
    available.add(GREP)
    missing = set()
    if "Gophernicus" not in wanted:
        pass
    elif ensure_package("gophernicus", "/usr/sbin/gophernicus"):
        port = free_port()
        # Throttling off: after 4096 hits a client would be slowed down on purpose.
        servers["Gophernicus"] = Server("Gophernicus", [
            os.path.join(tools, "forkd"), "-u", "nobody", str(port), "128", "/usr/sbin/gophernicus",
            "-h", "127.0.0.1", "-p", str(port), "-r", data, "-i", "2000000000", "-k", "2000000000"],
            work, port, True)
        available.add("Gophernicus")
    else:
        log("gophernicus is not available")
        missing.add("Gophernicus")
    if "pygopherd" not in wanted:
        pass
    elif ensure_package("pygopherd", "/usr/sbin/pygopherd"):
        port = free_port()
        conf = os.path.join(work, "pygopherd.conf")
        write_pygopherd_conf(conf, port, data, work)
        servers["pygopherd"] = Server("pygopherd", ["/usr/sbin/pygopherd", conf], work, port, True)
        available.add("pygopherd")
    else:
        log("pygopherd is not available")
        missing.add("pygopherd")
    if opts.servers:
        available &= set(opts.servers.split(",")) | {"vardeln, no program", GREP}

    results = {}
    log_path = os.path.join(work, "servers.log")
    try:
        for name, srv in servers.items():
            if name in available:
                srv.start(log_path)
        for sc in scenarios:
            names = servers_of(sc, available)
            expected = {}
            references = []  # the limit, the obliged and the TLS reference, with vardeln's answer
            if {"limit", "obliged", TLS_REF} & set(names):
                answer = fetch(servers["vardeln"].port, sc["selector"])
                path = os.path.join(work, "answer-" + sc["key"])
                with open(path, "wb") as f:
                    f.write(answer)
                log_socket = sink.path if sink else os.path.join(work, "no-log.sock")
                for name, argv in (("limit", ["refserver", path]),
                                   ("obliged", ["obliged", path, os.path.join(root, "bin", "vardeln.ini"),
                                                log_socket] + (["--text"] if answer.endswith(b"\r\n.\r\n") else [])),
                                   (TLS_REF, ["tlsref", path, cert, key])):
                    if name not in names:
                        continue
                    port = free_port()
                    ref = Server(name, [os.path.join(tools, argv[0]), str(port)] + argv[1:], work, port, False)
                    ref.start(log_path)
                    servers[name] = ref
                    references.append(ref)
            for name in names:
                if name.endswith(", no program"):
                    servers[name] = servers[name[:-len(", no program")]]
                if sc.get("background") or sc["key"] == "search" or sc["key"] == "programwait":
                    expected[name] = None  # checked below by one fetch
                elif name == TLS_REF:
                    expected[name] = len(answer)  # speaks TLS alone: vardeln's answer, checked over TLS
                else:
                    expected[name] = len(fetch(servers[name].port, sc["selector"]))
            if sc["key"] == "search":
                menu = fetch(servers["vardeln"].port, "find1k\tgopher")
                log(f"search check: {menu.count(b'Document ')} documents match 'gopher'")
            runs = {n: [] for n in names}
            for i in range(opts.runs):
                for name in names:
                    log(f"{sc['key']} run {i + 1}: {name} ...")
                    runs[name].append(measure(servers[name], sc, tools, opts, expected[name], log_path,
                                              with_background=not name.endswith(", no program"),
                                              sink=sink if name.startswith("vardeln") else None))
            results[sc["key"]] = {n: summarize(r) for n, r in runs.items()}
            for ref in references:
                ref.stop()
    finally:
        for srv in servers.values():
            srv.stop()
        if sink:
            sink.stop()
        if not opts.keep and not opts.work:
            shutil.rmtree(work, ignore_errors=True)

    lines = table(results, missing)
    if opts.compare:
        lines += ["", "This build against the other one (vardeln-before), same run:", ""] + compare(results)
    lines += ["", "Goals:"] + goals(results)
    lines += ["", f"System log: {'a live receiver on SYSLOG_SOCKET (bench/logsink)' if sink else 'none'}.",
              "", f"{opts.runs} runs of {opts.duration:g} s each, servers interleaved; medians; "
              f"{time.time() - started:.0f} s in all; {os.cpu_count()} processors, load average "
              f"{os.getloadavg()[0]:.1f} at the end."]
    text = "\n".join(lines)
    print(text)
    if opts.out:
        with open(opts.out, "w") as f:
            f.write(text + "\n")


def write_pygopherd_conf(path, port, data, work):
    """Writes a pygopherd configuration: plain Gopher only, the site as its root, no logs."""
    with open(path, "w") as f:
        f.write(f"""[pygopherd]
detach = no
pidfile = {work}/pygopherd.pid
port = {port}
servertype = ForkingTCPServer
timeout = 60
usechroot = no
root = {data}
servername = 127.0.0.1
tracebacks = no
enable_tls = no
abstract_headers = off
abstract_entries = off
mimetypes = /etc/pygopherd/mime.types:/etc/mime.types
encoding = list(mimetypes.encodings_map.items())

[logger]
logmethod = none

[GopherEntry]
defaultmimetype = text/plain
mapping = [['text/.+', '0'], ['application/gopher-menu', '1'], ['image/.+', 'I'], ['.*', '9']]
eaexts = {{}}

[handlers.HandlerMultiplexer]
handlers = [gophermap.BuckGophermapHandler, UMN.UMNDirHandler, file.FileHandler]

[handlers.dir.DirHandler]
ignorepatt = /gophermap$|~$
cachetime = 180
cachefile = .cache.pygopherd.dir

[handlers.UMN.UMNDirHandler]
extstrip = nonencoded

[protocols.ProtocolMultiplexer]
protocols = [rfc1436.GopherProtocol]
""")


if __name__ == "__main__":
    main()
