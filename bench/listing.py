#!/usr/bin/env python3
"""The generated listing of a large folder, and what it costs other clients.

Serves a site whose folder "big" holds N plain files (default 10,000) and no
menu (listing=1), then, in one run:

  * listing alone: one client asks for "/big" again and again; the time of
    each answer (connect to close) and its size;
  * small alone: one client asks for a small file again and again; the
    time of each answer;
  * small beside listings: the same small requests while two other
    clients (processes of their own) ask for "/big" without a pause; the small requests' times
    against those of "small alone" show how long a listing holds up
    everyone else (one thread serves all).

Prints p50, p99 and max of each, the ratios of "beside" to "alone", and the
server's CPU time a listing request and a small request (its user and
system time over the requests of that part): on a busy machine the times
of the clients wander, that one much less.
Needs an installed tree (default: build-bench's, made as bench/run.py makes
it; --root names another).

    bench/listing.py                       # builds and installs a Release tree
    bench/listing.py --root build/e2e-root --seconds 3
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import multiprocessing
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port, selector):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(selector.encode() + b"\r\n")
        n = 0
        while True:
            b = c.recv(1 << 16)
            if not b:
                return n
            n += len(b)


def timed(port, selector, until, out):
    while time.monotonic() < until:
        t = time.perf_counter()
        fetch(port, selector)
        out.append(time.perf_counter() - t)


def cpu_seconds(pid):
    """The process's time on a CPU so far: its scheduler's count in
    nanoseconds where the kernel gives one, else user and system time in
    clock ticks."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        pass
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stats(values):
    v = sorted(values)
    if not v:
        return (0, 0, 0)
    return (v[len(v) // 2], v[min(len(v) - 1, int(len(v) * 0.99))], v[-1])


def ms(x):
    return "%.2f" % (x * 1000)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", help="an installed tree (default: build and install build-bench)")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=3.0)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vardeln-listing-")
    try:
        root = opts.root
        if root is None:
            build = os.path.join(REPO, "build-bench")
            subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            "-DVARDELN_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", build, "-j", "6"], check=True, stdout=subprocess.DEVNULL)
            root = os.path.join(work, "root")
            subprocess.run(["cmake", "--install", build, "--prefix", root], check=True,
                           stdout=subprocess.DEVNULL)
        home = os.path.join(work, "bin")
        shutil.copytree(os.path.join(os.path.abspath(root), "bin"), home, symlinks=True)
        data = os.path.join(work, "data")
        big = os.path.join(data, "big")
        os.makedirs(big)
        for i in range(opts.files):
            with open(os.path.join(big, "file%05d.txt" % i), "w") as f:
                f.write("x\n")
        with open(os.path.join(data, "~gopher.tab"), "w") as f:
            f.write("\tsmall\t#small.txt\t0\n")
        with open(os.path.join(data, "small.txt"), "w") as f:
            f.write("a small file\n")
        port = free_port()
        with open(os.path.join(home, "vardeln.ini"), "w") as f:
            f.write("[config]\nport=%d\nlisten=127.0.0.1\nbacklog=128\nper_ip=0\nlisting=1\n"
                    "unix_selectors=1\n\n[TEXT-FILES]\n*.txt=text\n*.tmp=text\n" % port)
        env = dict(os.environ, PLATFORM_DISPLAY="headless", TMPDIR=work,
                   SYSLOG_FILE=os.path.join(work, "syslog.log"))
        server = subprocess.Popen([os.path.join(home, "vardeln")], cwd=work, env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    fetch(port, "small")
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            # The first listing of a folder that has stood a second (as a
            # site's folders have) reads it from the disk, once for the
            # listing and once for the names that the lookups of a table
            # and a menu it lacks look for; later ones use what the
            # platform keeps of it.
            time.sleep(1.2)
            cold = time.perf_counter()
            cold_cpu = cpu_seconds(server.pid)
            size = fetch(port, "/big")
            cold = time.perf_counter() - cold
            cold_cpu = cpu_seconds(server.pid) - cold_cpu

            listing = []
            cpu = cpu_seconds(server.pid)
            timed(port, "/big", time.monotonic() + opts.seconds, listing)
            listing_cpu = (cpu_seconds(server.pid) - cpu) / max(1, len(listing))
            alone = []
            cpu = cpu_seconds(server.pid)
            timed(port, "small", time.monotonic() + opts.seconds, alone)
            small_cpu = (cpu_seconds(server.pid) - cpu) / max(1, len(alone))
            beside = []
            until = time.monotonic() + opts.seconds
            # Other processes, so that the probe's own times are not the
            # interpreter's turns between threads.
            loaders = [multiprocessing.Process(target=timed, args=(port, "/big", until, [])) for _ in range(2)]
            for t in loaders:
                t.start()
            timed(port, "small", until, beside)
            for t in loaders:
                t.join()
        finally:
            server.terminate()
            server.wait(20)

        print("| measure (%d files, answer %d bytes) | requests | p50 ms | p99 ms | max ms |" % (opts.files, size))
        print("|---|---|---|---|---|")
        for name, values in (("listing of /big alone", listing), ("small file alone", alone),
                             ("small file beside two clients listing /big", beside)):
            p50, p99, top = stats(values)
            print("| %s | %d | %s | %s | %s |" % (name, len(values), ms(p50), ms(p99), ms(top)))
        print()
        print("first listing of the folder (read from the disk's directory): %s ms, server CPU %s ms"
              % (ms(cold), ms(cold_cpu)))
        print("server CPU time a request (what one request holds up every other): listing %s ms, "
              "small file %s ms, ratio x%.0f" % (ms(listing_cpu), ms(small_cpu), listing_cpu / max(small_cpu, 1e-9)))
        a, b = stats(alone), stats(beside)
        print()
        print("beside / alone: p50 x%.1f, p99 x%.1f; the small requests waited at most %s ms more"
              % (b[0] / a[0], b[1] / a[1], ms(b[2] - a[0])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
