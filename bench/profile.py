#!/usr/bin/env python3
"""Profiles vardeln's request path on the benchmark's site.

Installs the Release build (as bench/run.py does) with the benchmark's files,
starts vardeln headless and, for one selector, reports

  strace    system calls a request, by call (strace -c over N requests);
  callgrind user-space instructions a request, inclusive, by function
            (valgrind --tool=callgrind, collecting only while a message is
            dispatched, so start-up and idle waits do not count);
  perf      where the time goes, user and kernel (perf record -e cpu-clock,
            which works where hardware counters do not).

    bench/profile.py [--tool strace|callgrind|perf|all] [--selector S]
                     [--requests N] [--clients C] [--top K]
                     [--root ROOT] [--set KEY=VALUE]...
                     [--tls full12|full13|resumed12|resumed13] [--reference] [--whole]

--root profiles another installed tree (a build before a change) instead of
this one; --set gives keys of [config] (--set access_log= turns the sample's
access log off), so that two builds or two settings are compared with the
same counts.

--tls makes every request a TLS connection (a certificate made for the run,
the load generator's full or resumed handshakes of TLS 1.2 or 1.3, X25519
first). Its handshake runs outside message dispatch, so callgrind then counts
the whole program and subtracts a run of one request (--whole does so for
plain requests too, to set the two side by side). --reference profiles
the reference instead of vardeln, serving vardeln's answer for the selector:
bench/tlsref with --tls, else bench/refserver (the limit).

Examples:
    bench/profile.py --tool strace                  the root menu
    bench/profile.py --tool callgrind --selector "$(printf 'find1k\\tzyxwvut')" --requests 3
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the benchmark script: building, the site, ports)


# Keys of [config] that --set gives every start.
SETTINGS = {}
# The load generator's TLS arguments for --tls, and the pair (None: plain).
TLS_LOAD = {"full12": ["--tls-version", "1.2"], "full13": ["--tls-version", "1.3"],
            "resumed12": ["--tls-version", "1.2", "--resume"], "resumed13": ["--tls-version", "1.3", "--resume"]}
TLS = {"mode": None, "cert": None, "key": None}
# The reference to profile instead of vardeln (--reference): its tools
# folder and the answer it serves.
REFERENCE = {"tools": None, "answer": None}

# The server keeps no copy of a file (nor of a menu it fills in from one)
# that changed within the last second, and this script has just copied the
# site and written vardeln.ini: the files stand this long before the load,
# as a served site's do.
SETTLE_SECONDS = 1.2


def start(root, env, wrapper=()):
    """Starts the installed vardeln, or the reference (under a wrapper such
    as valgrind), and waits for its port."""
    bin_dir = os.path.join(root, "bin")
    port = run.free_port()
    if REFERENCE["tools"]:
        argv = ([os.path.join(REFERENCE["tools"], "tlsref"), str(port), REFERENCE["answer"], TLS["cert"], TLS["key"]]
                if TLS["mode"] else [os.path.join(REFERENCE["tools"], "refserver"), str(port), REFERENCE["answer"]])
    else:
        tls = {"tls_cert": TLS["cert"], "tls_key": TLS["key"]} if TLS["mode"] else {}
        run.set_ini(os.path.join(bin_dir, "vardeln.ini"), {"port": port, "per_ip": 0, **tls, **SETTINGS})
        argv = [os.path.join(bin_dir, "vardeln")]
    proc = subprocess.Popen(list(wrapper) + argv, cwd=bin_dir, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            if REFERENCE["tools"]:
                socket.create_connection(("127.0.0.1", port), timeout=30).close()
            else:
                run.fetch(port, "", timeout=30)
                time.sleep(SETTLE_SECONDS)
            return proc, port
        except OSError:
            time.sleep(0.2)
    proc.kill()
    raise RuntimeError("vardeln does not answer")


def load(tools, port, selector, requests, clients):
    """Sends the requests and waits for all answers."""
    tls = ["--tls", "--groups", run.CLIENT_GROUPS] + TLS_LOAD[TLS["mode"]] if TLS["mode"] else []
    subprocess.run([os.path.join(tools, "loadgen"), "-p", str(port), "-s", selector, "-n", str(requests),
                    "-d", "0", "-c", str(clients), "-T", "600"] + tls, stdout=subprocess.DEVNULL, check=False)


def stop(proc):
    """Ends the server as SIGTERM asks and waits for it."""
    proc.terminate()
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def with_strace(root, env, tools, opts, work):
    """Counts system calls over the requests."""
    proc, port = start(root, env)
    out = os.path.join(work, "strace.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(proc.pid), "-o", out],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    load(tools, port, opts.selector, opts.requests, opts.clients)
    time.sleep(0.3)
    tracer.terminate()
    tracer.wait()
    stop(proc)
    print(f"system calls a request ({opts.requests} requests):")
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit():
                name = fields[-1]
                calls = int(fields[3])
                errors = int(fields[4]) if len(fields) == 6 else 0
                print(f"  {calls / opts.requests:7.2f}  {name}" +
                      (f"  ({errors / opts.requests:.2f} failing)" if errors else ""))


def callgrind_run(root, env, tools, opts, out, requests, whole):
    """One run under callgrind; the text of callgrind_annotate and the total."""
    collect = [] if whole else ["--toggle-collect=win::DispatchMessage*"]
    proc, port = start(root, env, ["valgrind", "--tool=callgrind", *collect, f"--callgrind-out-file={out}"])
    load(tools, port, opts.selector, requests, opts.clients)
    stop(proc)
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    total = 0
    for line in text.splitlines():
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
    return text, total


def with_callgrind(root, env, tools, opts, work):
    """Counts instructions inside message dispatch (with --tls or
    --reference: in the whole program, less a run of one request), by
    function, inclusive."""
    out = os.path.join(work, "callgrind.out")
    whole = bool(TLS["mode"] or REFERENCE["tools"] or opts.whole)
    if whole:
        _, base = callgrind_run(root, env, tools, opts, out + ".one", 1, True)
        text, total = callgrind_run(root, env, tools, opts, out, opts.requests + 1, True)
        print(f"instructions a request: {(total - base) / opts.requests:.0f} (the whole program, "
              f"{opts.requests + 1} requests less 1); by function, inclusive, start-up included:")
    else:
        text, _ = callgrind_run(root, env, tools, opts, out, opts.requests, False)
        print(f"instructions a request, inclusive ({opts.requests} requests of {opts.selector!r} "
              f"and the start-up check's root request counted):")
    shown = 0
    for line in text.splitlines():
        parts = line.split(None, 2)
        if len(parts) < 3 or not parts[0].replace(",", "").isdigit() or "(" not in parts[1]:
            continue
        name = parts[2].split(" [")[0]
        if any(skip in name for skip in ("libc-start", "below main", "0x0000", "WinMain", ":main ")):
            continue
        print(f"  {int(parts[0].replace(',', '')) / opts.requests:12.0f}  {parts[1]:>8}  {name[:110]}")
        shown += 1
        if shown >= opts.top:
            break


def with_perf(root, env, tools, opts, work):
    """Samples where the time goes while clients keep the server busy."""
    proc, port = start(root, env)
    out = os.path.join(work, "perf.data")
    rec = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "5000", "--call-graph", "dwarf,16384",
                            "-p", str(proc.pid), "-o", out], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    load(tools, port, opts.selector, opts.requests, opts.clients)
    rec.terminate()
    rec.wait()
    stop(proc)
    text = subprocess.run(["perf", "report", "-i", out, "--children", "--sort", "symbol", "--stdio",
                           "-g", "none", "--percent-limit", "1.5"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    print("share of the server's time, inclusive (user [.] and kernel [k]):")
    shown = 0
    for line in text.splitlines():
        if "%" not in line or line.startswith("#"):
            continue
        if any(skip in line for skip in ("_start", "libc_start", "main\n", "WinMain", "0x0000")):
            continue
        print("  " + " ".join(line.split()[0:1] + line.split()[2:])[:120])
        shown += 1
        if shown >= opts.top:
            break


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default="all", choices=["strace", "callgrind", "perf", "all"])
    ap.add_argument("--selector", default="")
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--build", default=os.path.join(run.REPO, "build-bench"))
    ap.add_argument("--root", help="an installed tree to profile instead of this build")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a key of [config] for the server (repeatable)")
    ap.add_argument("--log", choices=["live", "none"], default="live",
                    help="live (default): a live system log on SYSLOG_SOCKET; none: no log")
    ap.add_argument("--tls", choices=sorted(TLS_LOAD), help="every request over TLS, full or resumed")
    ap.add_argument("--reference", action="store_true",
                    help="profile bench/tlsref (with --tls) or bench/refserver instead of vardeln")
    ap.add_argument("--whole", action="store_true",
                    help="callgrind: the whole program less a run of one request, not message dispatch alone")
    opts = ap.parse_args()
    for item in opts.set:
        key, _, value = item.partition("=")
        SETTINGS[key.strip()] = value.strip()
    sink = None

    work = tempfile.mkdtemp(prefix="vardeln-profile-")
    try:
        root = os.path.join(work, "vardeln")
        if opts.root:
            shutil.copytree(opts.root, root, symlinks=True)
            if not os.path.isdir(os.path.join(opts.build, "bench")):
                run.build_and_install(opts.build, os.path.join(work, "tools-tree"))
        else:
            run.build_and_install(opts.build, root)
        run.add_bench_files(os.path.join(root, "data"), run.socket.gethostname())
        tools = os.path.join(opts.build, "bench")
        env = dict(os.environ, PLATFORM_DISPLAY="headless", TMPDIR=os.path.join(work, "tmp"))
        for key in ("PLATFORM_DEBUG", "SYSLOG_FILE"):
            env.pop(key, None)
        os.makedirs(env["TMPDIR"])
        if opts.tls:
            TLS.update(mode=opts.tls, cert=os.path.join(work, "bench.crt"), key=os.path.join(work, "bench.key"))
            run.make_pair(TLS["cert"], TLS["key"])
        if opts.reference:
            # vardeln's answer for the selector, fetched once.
            proc, port = start(root, env)
            REFERENCE["answer"] = os.path.join(work, "answer")
            with open(REFERENCE["answer"], "wb") as f:
                f.write(run.fetch(port, opts.selector))
            stop(proc)
            REFERENCE["tools"] = tools
        if opts.log == "live":  # the records are delivered, as on a host with a log daemon
            sink = run.LogSink(tools, os.path.join(work, "log.sock"))
            env["SYSLOG_SOCKET"] = sink.path
        else:
            env["SYSLOG_SOCKET"] = os.path.join(work, "no-log.sock")
        tools_wanted = ["strace", "callgrind", "perf"] if opts.tool == "all" else [opts.tool]
        for tool in tools_wanted:
            if shutil.which(tool if tool != "callgrind" else "valgrind") is None:
                print(f"{tool}: not installed")
                continue
            {"strace": with_strace, "callgrind": with_callgrind, "perf": with_perf}[tool](
                root, env, tools, opts, work)
            print()
    finally:
        if sink:
            sink.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
