"""End-to-end test harness: runs the installed vardeln on a private copy.

Every end-to-end test is a script `tests/e2e/<name>_test.py` that CTest
runs with the installed tree's root as its first argument:

    python3 tests/e2e/site_test.py <root> [unittest arguments]

A test starts the server through `Server`, which

  * copies <root>/bin (program, libraries, answer files, help file) into a
    fresh temporary directory, so that tests can run side by side (a
    program file refuses to run twice at once, a copy elsewhere is another
    program);
  * writes its vardeln.ini with a free loopback port;
  * builds the data tree from a dict {relative path: bytes or str}, or
    copies the installed sample site with its menus pointed at that port;
  * starts the program headless, with SYSLOG_FILE and TMPDIR inside the
    temporary directory and standard input a pipe for operator commands;
  * waits, bounded, until the port listens and the start-up lines are out;
    when the program ends first (another program took the free port in
    between), starts it again on another port, leaving nothing of the
    attempt given up (on_a_free_port, which every test that starts
    something on a port it picked uses the same way);
  * and, as a context manager, stops the program and removes everything
    when the test is done, whatever happened.

Example:

    import harness

    class Menus(harness.TestCase):
        def test_root(self):
            site = {"~gopher.tab": "", "menu.gm": "iHello\\t\\thost\\t70\\r\\n"}
            with harness.Server(harness.ROOT, site) as server:
                self.assertIn(b"Hello", server.request(""))

    if __name__ == "__main__":
        harness.main()
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

# The installed tree's root, set by main() from the first argument.
ROOT = None

# Extensions that the sample configuration sends as text.
DEFAULT_TEXT_FILES = (".txt", ".gm", ".tmp")

# The program runs under this command when VARDELN_WRAPPER is set (for
# example "valgrind --error-exitcode=99 -q"); its words come before the
# program's path.
WRAPPER = shlex.split(os.environ.get("VARDELN_WRAPPER", ""))

# VARDELN_TIME_SCALE stretches every wait of the harness (a program under
# valgrind runs tens of times slower); tests scale their own waits with it.
TIME_SCALE = float(os.environ.get("VARDELN_TIME_SCALE", "1") or 1)

# Upper bounds for the waits of the harness, in seconds. They bound a
# broken server's damage; a working one answers in milliseconds.
START_TIMEOUT = 20.0 * TIME_SCALE
REQUEST_TIMEOUT = 15.0 * TIME_SCALE
STOP_TIMEOUT = 15.0 * TIME_SCALE

# Lines of the program's standard error that are a checker's report: the
# sanitizers', and valgrind's (which, with -q, prints only its errors).
CHECKER_REPORT = re.compile(r"ERROR: (Address|Leak|Memory|Thread)Sanitizer|runtime error:|^==\d+== ")


def free_port():
    """Returns a loopback TCP port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def on_a_free_port(attempt, tries=3):
    """Starts something on a loopback port that was free a moment ago.

    Calls attempt(port, last) with such a port; attempt starts what should
    listen there and returns what the caller wants, or None when it ended
    before it listened (another program may have taken the port in
    between), having first removed all that start left (its logs, its
    files), so that nothing of it stays for the test to see. Then it is
    called again with another port, tries times in all; on the last one
    (last is True) attempt reports the failure itself. Returns what the
    attempt that stood returned (None when even the last gave up).
    """
    for n in range(tries):
        result = attempt(free_port(), n == tries - 1)
        if result is not None:
            return result
    return None


def listens_before_end(port, ended, pid=None, timeout=None):
    """Waits (bounded) until the port listens or ended() tells that what
    should listen there has ended; True when it listens. With pid, only a
    listening socket that this process holds counts."""
    deadline = time.monotonic() + (START_TIMEOUT if timeout is None else timeout)
    while time.monotonic() < deadline:
        if ended():
            return False
        if listening(port, pid):
            return True
        time.sleep(0.02)
    return False


def host_name():
    """Returns the host name as gethostname gives it, as the server does."""
    return socket.gethostname()


def listening(port, pid=None):
    """Tells whether some socket of this machine listens on the TCP port.

    Reads the kernel's socket tables instead of connecting, so that the
    wait for start-up leaves no connection in the server's logs. With pid,
    only a listening socket that the process holds counts: another
    program that listens on the same port (a test running beside this one
    that was given the same free port) is not the server.
    """
    wanted = ":%04X" % port
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 9 and fields[1].endswith(wanted) and fields[3] == "0A":
                        inodes.add(fields[9])
        except OSError:
            pass
    if pid is None or not inodes:
        return bool(inodes)
    return bool(inodes & socket_inodes(pid))


def socket_inodes(pid):
    """The inodes of the sockets that a process holds open (as text)."""
    inodes = set()
    base = "/proc/%d/fd" % pid
    try:
        names = os.listdir(base)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(base, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def to_bytes(content):
    """Turns file content given as str (UTF-8) or bytes into bytes."""
    if isinstance(content, bytes):
        return content
    return content.encode("utf-8")


def parse_menu(data):
    """Splits a Gopher menu into (type, display, selector, host, port) items.

    Stops at the line that holds a single "."; lines with fewer than four
    fields get empty strings for the missing ones.
    """
    items = []
    for raw in data.split(b"\n"):
        line = raw.rstrip(b"\r").decode("utf-8", "replace")
        if line == ".":
            break
        if not line:
            continue
        fields = line[1:].split("\t")
        fields += [""] * (4 - len(fields))
        items.append((line[0], fields[0], fields[1], fields[2], fields[3]))
    return items


def ini_port(ini_path):
    """Reads the port of [config] from a vardeln.ini, or None."""
    section = None
    with open(ini_path, encoding="latin-1") as f:
        for line in f:
            line = line.strip()
            m = re.match(r"^\[(.*)\]$", line)
            if m:
                section = m.group(1).strip().lower()
                continue
            m = re.match(r"^port\s*=\s*(\d+)", line, re.IGNORECASE)
            if m and section == "config":
                return m.group(1)
    return None


def point_menu_lines(data, old_port, host, port):
    """Points the menu lines of a text at another host and port.

    A line whose fourth field is the old port gets the new host and port;
    every other byte stays as it was (line ends included).
    """
    out = []
    for line in data.split(b"\n"):
        end = b"\r" if line.endswith(b"\r") else b""
        body = line[:-1] if end else line
        fields = body.split(b"\t")
        if len(fields) >= 4 and fields[3] == old_port.encode():
            fields[2] = host.encode()
            fields[3] = str(port).encode()
            body = b"\t".join(fields)
        out.append(body + end)
    return b"\n".join(out)


class Server:
    """One running copy of the installed program with a site of its own.

    root:        the installed tree (holds bin/ and data/)
    site:        dict {relative path: bytes or str} for the data tree; a
                 path that ends in "/" makes an empty directory; content
                 that starts with "#!" is made executable. None: no tree.
    sample:      copy the installed sample site (root/data) instead, with
                 its menus and answer files pointed at this server's port
    config:      extra keys of [config] (for example {"data": "..\\\\web"});
                 "{metrics_port}" in a value is filled in with a port of
                 this run (metrics_port), as in ini_text
    text_files:  extensions for [TEXT-FILES]
    ini_text:    the whole vardeln.ini instead ("{port}" and "{metrics_port}" are
                 filled in)
    clock_rate:  PLATFORM_CLOCK_RATE for the program (its clock runs that
                 many times faster)
    env:         further environment variables
    debug:       write the developer traces to a file (trace_text())
    wait:        wait until the port listens (False: for tests of failed
                 start-ups; the program is started all the same)
    args:        the program's command-line arguments ("{port}" is filled
                 in with this run's port)
    prefix:      words that start the program instead of the wrapper (for
                 example a socket activator); "{port}" in them is this
                 run's port
    """

    def __init__(self, root, site=None, *, sample=False, config=None,
                 text_files=DEFAULT_TEXT_FILES, ini_text=None, clock_rate=None,
                 env=None, debug=False, wait=True, args=(), prefix=None):
        self.root = os.path.abspath(root or ROOT)
        self.site = site
        self.sample = sample
        self.config = dict(config or {})
        self.text_files = tuple(text_files)
        self.ini_text = ini_text
        self.clock_rate = clock_rate
        self.extra_env = dict(env or {})
        self.debug = debug
        self.wait = wait
        self.args = tuple(args)
        self.prefix = list(prefix) if prefix is not None else None
        self.host = host_name()
        self.process = None
        self.discarded_pids = []
        self.lines = []
        self.errors = []
        self._cond = threading.Condition()
        self._readers = []
        self.dir = tempfile.mkdtemp(prefix="vardeln-e2e-")
        self.home = os.path.join(self.dir, "bin")
        self.data = os.path.join(self.dir, "data")
        self.tmpdir = os.path.join(self.dir, "tmp")
        self.syslog_path = os.path.join(self.dir, "syslog.log")
        self.trace_path = os.path.join(self.dir, "trace.log")
        self.program = os.path.join(self.home, "vardeln")
        self.port = None
        self.metrics_port = None

    # -- setting up -------------------------------------------------------

    def _prepare(self):
        """Copies the program directory and lays out the data tree."""
        shutil.copytree(os.path.join(self.root, "bin"), self.home, symlinks=True)
        os.makedirs(self.tmpdir)
        if self.sample:
            shutil.copytree(os.path.join(self.root, "data"), self.data, symlinks=True)
        elif self.site is not None:
            os.makedirs(self.data)
            self.write_files(self.site)

    def write_files(self, files, base=None):
        """Writes {relative path: content} below base (default: the data tree)."""
        base = base or self.data
        for rel, content in files.items():
            path = os.path.join(base, *rel.replace("\\", "/").split("/"))
            if rel.endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            body = to_bytes(content)
            with open(path, "wb") as f:
                f.write(body)
            if body.startswith(b"#!"):
                os.chmod(path, 0o755)

    def _write_ini(self):
        """Writes vardeln.ini for this run's port."""
        ini = os.path.join(self.home, "vardeln.ini")
        if self.ini_text is not None:
            text = self.ini_text.replace("{port}", str(self.port))
            text = text.replace("{metrics_port}", str(self.metrics_port))
        elif self.sample:
            # The installed sample configuration, with this run's port.
            with open(ini, encoding="latin-1") as f:
                text = f.read()
            text, count = re.subn(r"(?im)^(\s*port\s*=).*$", r"\g<1>%d" % self.port, text)
            if count != 1:
                raise RuntimeError("sample vardeln.ini has no single port line")
            # Its metrics endpoint on a port of this run, so that copies
            # side by side do not compete for one.
            text = re.sub(r"(?im)^(\s*metrics\s*=\s*127\.0\.0\.1:).*$",
                          r"\g<1>%d" % self.metrics_port, text)
        else:
            keys = {"port": str(self.port), "backlog": "128"}
            keys.update((k, str(v).replace("{metrics_port}", str(self.metrics_port)))
                        for k, v in self.config.items())
            text = "[config]\n"
            text += "".join("%s=%s\n" % (k, v) for k, v in keys.items())
            text += "\n[TEXT-FILES]\n"
            text += "".join("*%s=text\n" % ext for ext in self.text_files)
        with open(ini, "w", encoding="latin-1") as f:
            f.write(text)

    def _point_sample(self, old_port):
        """Points the copied sample site's menus and answer files at this run."""
        for base, _, names in list(os.walk(self.data)) + [(self.home, None, os.listdir(self.home))]:
            for name in names:
                if not (name.endswith(".gm") or name.endswith(".txt")):
                    continue
                path = os.path.join(base, name)
                with open(path, "rb") as f:
                    data = f.read()
                with open(path, "wb") as f:
                    f.write(point_menu_lines(data, old_port, self.host, self.port))

    def _environment(self):
        """The program's environment: headless, logs and temporaries in the run's directory."""
        env = dict(os.environ)
        for key in ("PLATFORM_DEBUG", "PLATFORM_CLOCK_RATE", "SYSLOG_FILE", "RUNTIME_DIRECTORY"):
            env.pop(key, None)
        env["PLATFORM_DISPLAY"] = "headless"
        env["SYSLOG_FILE"] = self.syslog_path
        env["TMPDIR"] = self.tmpdir
        if self.debug:
            env["PLATFORM_DEBUG"] = self.trace_path
        if self.clock_rate is not None:
            env["PLATFORM_CLOCK_RATE"] = str(self.clock_rate)
        env.update(self.extra_env)
        return env

    # -- running ----------------------------------------------------------

    def start(self):
        """Prepares the copy and starts the program; returns self.

        When the program ends before its port listens (another process may
        have taken the free port in between), it is tried again with
        another port (on_a_free_port); what an attempt that ended wrote
        (its system-log records, its traces) is removed first, so that the
        run shows only the attempt that listens. The pids of the attempts
        given up are in discarded_pids (a live log receiver may have heard
        them).
        """
        self._prepare()
        sample_port = ini_port(os.path.join(self.home, "vardeln.ini")) if self.sample else None
        self._last_port = sample_port or "7070"
        on_a_free_port(self._start_on)
        return self

    def _start_on(self, port, last):
        """One attempt of start on a port: True when it stands, None when
        the program ended before it listened and may be tried again."""
        self.port = port
        self.metrics_port = free_port() if self._metrics_port_wanted() else None
        self._write_ini()
        if self.sample:
            self._point_sample(str(self._last_port))
        self._last_port = self.port
        self._spawn()
        if not self.wait:
            return True
        if self._wait_listening():
            self._wait_started()
            # The metrics endpoint's port, free a moment ago too, may have
            # been taken meanwhile: the server then runs without it.
            if (last or self.metrics_port is None or not self.running()
                    or listening(self.metrics_port, self.process.pid)):
                return True
            self.stop()
            self._discard_process()
            return None
        if self.process.poll() is None:
            raise RuntimeError("vardeln did not listen on port %d within %.0f s; output:\n%s"
                               % (self.port, START_TIMEOUT, self.output_text()))
        if last:
            raise RuntimeError("vardeln ended before listening (exit %s); output:\n%s"
                               % (self.process.returncode, self.output_text()))
        self._discard_process()
        return None

    def _discard_process(self):
        """Forgets a program that ended at start-up, closing its pipes, and
        removes the records and traces it wrote."""
        self._close_pipes()
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        self.discarded_pids.append(self.process.pid)
        self.process = None
        for path in (self.syslog_path, self.trace_path):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass

    def _metrics_port_wanted(self):
        """Whether this run's configuration names a metrics port of its own
        (the sample's endpoint, or "{metrics_port}" in a key or the text)."""
        return (self.sample or "{metrics_port}" in (self.ini_text or "")
                or any("{metrics_port}" in str(v) for v in self.config.values()))

    def _spawn(self):
        """Starts the program with its pipes and the threads that read them."""
        with self._cond:
            self.lines = []
            self.errors = []
        front = WRAPPER if self.prefix is None else [w.replace("{port}", str(self.port)) for w in self.prefix]
        self.process = subprocess.Popen(
            front + [self.program] + [a.replace("{port}", str(self.port)) for a in self.args],
            cwd=self.dir, env=self._environment(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self.lines), daemon=True),
            threading.Thread(target=self._read, args=(self.process.stderr, self.errors), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, sink):
        """Collects the lines of one output stream until it ends."""
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                sink.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _join_readers(self):
        """Waits (bounded) until both output streams have been read to their end."""
        for reader in self._readers:
            reader.join(STOP_TIMEOUT)

    def _wait_listening(self):
        """Waits until the port listens or the program has ended."""
        return listens_before_end(self.port, lambda: self.process.poll() is not None, self.process.pid)

    def _wait_started(self):
        """Waits (bounded) until the start-up lines are out: the server holds
        its monitor lines until its event loop first waits, a moment after
        the port listens. A start that never writes them is left to the
        test to judge."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and self.process.poll() is None:
            with self._cond:
                if any("starting message loop" in l for l in self.lines):
                    return
                self._cond.wait(0.05)

    def running(self):
        """Tells whether the program still runs."""
        return self.process is not None and self.process.poll() is None

    def stop(self, timeout=STOP_TIMEOUT):
        """Sends SIGTERM and waits (bounded); returns the exit code.

        A program that does not end in time is killed, and the result is
        None, so that a test can tell a hung shutdown from a clean one.
        """
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout)
                self._close_pipes()
                return None
        self._close_pipes()
        return self.process.returncode

    def _close_pipes(self):
        """Closes the program's standard input and waits for the readers."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self._join_readers()

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """Waits (bounded) for the program to end by itself; exit code or None."""
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._close_pipes()
        return code

    def cleanup(self):
        """Ends the program if it still runs and removes the run's directory.

        The program is asked to end (SIGTERM) before it is killed, so that a
        checker it runs under (a sanitizer, valgrind) reports at its exit;
        a checker's report on its standard error then fails the test.
        VARDELN_E2E_KEEP=1 keeps the directory for a look after a failure.
        """
        if self.process is not None and self.process.poll() is None:
            self.stop()
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(STOP_TIMEOUT)
        report = []
        if self.process is not None:
            self._close_pipes()
            for stream in (self.process.stdout, self.process.stderr):
                stream.close()
            # What the program wrote to standard error (a sanitizer's
            # report among it) goes into the test's output, which CTest
            # shows when the test fails.
            if self.errors:
                sys.stderr.write("--- vardeln stderr (%s) ---\n%s\n" % (self.dir, "\n".join(self.errors)))
            report = [l for l in self.errors if CHECKER_REPORT.search(l)]
        if os.environ.get("VARDELN_E2E_KEEP"):
            sys.stderr.write("kept %s\n" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise AssertionError("the checker reported errors of vardeln:\n%s" % "\n".join(report[:20]))

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()
        return False

    # -- talking to it ----------------------------------------------------

    def connect(self, timeout=REQUEST_TIMEOUT):
        """Opens a loopback connection to the server (the caller closes it)."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def request(self, selector, raw=False, timeout=REQUEST_TIMEOUT):
        """Sends one request and returns every byte until the server closes.

        selector: str (UTF-8) or bytes; CR LF is appended unless raw is true,
        in which case the bytes go out exactly as given.
        """
        data = to_bytes(selector)
        if not raw:
            data += b"\r\n"
        deadline = time.monotonic() + timeout
        with self.connect(timeout) as conn:
            conn.sendall(data)
            chunks = []
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no end of answer within %.0f s for %r" % (timeout, selector))
                conn.settimeout(left)
                chunk = conn.recv(65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def url(self, selector="", item_type="1"):
        """The gopher URL of a selector on this server, for a real client."""
        return "gopher://127.0.0.1:%d/%s%s" % (
            self.port, item_type, urllib.parse.quote(selector, safe=""))

    def curl(self, url, timeout=REQUEST_TIMEOUT):
        """Fetches a URL with the real curl and returns its output (bytes)."""
        result = subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", str(int(timeout)), url],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=timeout + 5)
        if result.returncode != 0:
            raise RuntimeError("curl %s failed (%d): %s" % (url, result.returncode,
                                                            result.stderr.decode(errors="replace")))
        return result.stdout

    def lynx_dump(self, url, timeout=REQUEST_TIMEOUT):
        """Renders a URL with lynx -dump and returns the text."""
        env = dict(os.environ, HOME=self.dir, TERM="dumb")
        result = subprocess.run(
            ["lynx", "-dump", "-nocolor", "-noreferer", "-connect_timeout=%d" % int(timeout),
             "-read_timeout=%d" % int(timeout), url],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=timeout + 5, env=env)
        if result.returncode != 0:
            raise RuntimeError("lynx %s failed (%d): %s" % (url, result.returncode,
                                                            result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", "replace")

    def ctl(self, *words, user=None, timeout=REQUEST_TIMEOUT):
        """Runs `vardeln ctl WORDS...` of this copy (as another user when
        given); returns the finished process (returncode, stdout, stderr)."""
        return subprocess.run([self.program, "ctl", *words], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              env=self._environment(), user=user, group=_group_of(user))

    def type_line(self, text):
        """Types one line into the monitor (headless: through standard input)."""
        self.process.stdin.write(to_bytes(text) + b"\n")
        self.process.stdin.flush()

    def mark(self):
        """The number of output lines so far, for wait_for_output(since=...)."""
        with self._cond:
            return len(self.lines)

    def wait_for_output(self, substring, timeout=REQUEST_TIMEOUT, since=0):
        """Waits (bounded) for an output line that holds substring; returns it.

        Looks at the lines from index `since` on (see mark()). Raises
        TimeoutError with the output so far when none comes.
        """
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[since:]:
                    if substring in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not any(
                        r.is_alive() for r in self._readers)):
                    raise TimeoutError("no output line with %r within %.0f s; output:\n%s"
                                       % (substring, timeout, "\n".join(self.lines)))
                self._cond.wait(min(left, 0.5))

    def output(self):
        """The lines of standard output so far (the monitor, headless)."""
        with self._cond:
            return list(self.lines)

    def output_text(self):
        """Standard output and standard error so far, for failure messages."""
        with self._cond:
            return "\n".join(self.lines) + "\n--- stderr ---\n" + "\n".join(self.errors)

    def syslog_lines(self):
        """The lines written to the system log file so far."""
        try:
            with open(self.syslog_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def trace_text(self):
        """The developer traces so far (with debug=True)."""
        try:
            with open(self.trace_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def fd_count(self):
        """The number of open file descriptors of the program."""
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def temp_files(self):
        """The names of the files in the program's TMPDIR, and in the
        directory of its own that it makes there (the directory itself is
        not counted)."""
        names = []
        for base, dirs, files in os.walk(self.tmpdir):
            names += files
            names += [d for d in dirs if os.path.islink(os.path.join(base, d))]
        return sorted(names)

    def private_tmp_dirs(self):
        """The directories that the program made for itself in its TMPDIR."""
        return sorted(os.path.join(self.tmpdir, d) for d in os.listdir(self.tmpdir)
                      if os.path.isdir(os.path.join(self.tmpdir, d)))

    def read_ini(self):
        """The program's vardeln.ini as it is now (the server writes to it)."""
        with open(os.path.join(self.home, "vardeln.ini"), encoding="latin-1") as f:
            return f.read()

    def answer_file(self, name):
        """The bytes of an answer file of the program's directory."""
        with open(os.path.join(self.home, name), "rb") as f:
            return f.read()


def _group_of(user):
    """The primary group of a user name (None for None)."""
    if user is None:
        return None
    import pwd
    return pwd.getpwnam(user).pw_gid


def read_to_end(conn, piece=65536):
    """Reads from a connection until the server closes it; returns the bytes.

    Each read is bounded by the connection's own time-out.
    """
    chunks = []
    while True:
        chunk = conn.recv(piece)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def request_from(family, address, port, data, timeout=REQUEST_TIMEOUT):
    """Sends bytes as they are from a new connection of the family to the
    address; returns every byte until the server closes, and the client's
    own port."""
    with socket.socket(family, socket.SOCK_STREAM) as conn:
        conn.settimeout(timeout)
        conn.connect((address, port))
        own_port = conn.getsockname()[1]
        conn.sendall(data)
        return read_to_end(conn), own_port


def wait_until(predicate, timeout=REQUEST_TIMEOUT, step=0.02):
    """Polls predicate until it is true or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def socket_activation_prefix(listen):
    """The words that start the program under systemd-socket-activate with
    a listening socket for each address of `listen` ("127.0.0.1:{port}",
    "[::1]:{port}"), passing on the environment the program needs; None
    where the activator is not installed."""
    activate = shutil.which("systemd-socket-activate")
    if activate is None:
        return None
    prefix = [activate]
    for address in listen:
        prefix += ["-l", address]
    for name in ("PLATFORM_DISPLAY", "SYSLOG_FILE", "TMPDIR", "PATH", "HOME", "ASAN_OPTIONS",
                 "UBSAN_OPTIONS", "LSAN_OPTIONS", "VARDELN_TIME_SCALE"):
        if name in os.environ or name in ("PLATFORM_DISPLAY", "SYSLOG_FILE", "TMPDIR"):
            prefix += ["-E", name]
    return prefix


class TestCase(unittest.TestCase):
    """Base class of the end-to-end tests; ROOT is the installed tree."""

    @classmethod
    def setUpClass(cls):
        if ROOT is None:
            raise unittest.SkipTest("no installed tree given")
        if not os.path.exists(os.path.join(ROOT, "bin", "vardeln")):
            raise RuntimeError("%s holds no bin/vardeln" % ROOT)


class ServerTestCase(TestCase):
    """Base class of the tests that share one server for the whole class.

    SITE is the data tree and SERVER_OPTIONS the further keyword arguments
    of Server (for example {"sample": True}); server_site() may build the
    tree when the class is set up instead. The server is started before
    the first test and removed after the last one; set_up_server() adds a
    class's own set-up, and when it or the start fails the server is
    removed at once, since tearDownClass does not run then.
    """

    SITE = None
    SERVER_OPTIONS = {}

    @classmethod
    def server_site(cls):
        """The data tree of the class's server (SITE unless overridden)."""
        return cls.SITE

    @classmethod
    def set_up_server(cls):
        """A class's own set-up once its server listens (cls.server)."""

    @classmethod
    def setUpClass(cls):
        """Starts the class's server and runs the class's own set-up."""
        super().setUpClass()
        cls.server = Server(ROOT, cls.server_site(), **cls.SERVER_OPTIONS)
        try:
            cls.server.start()
            cls.set_up_server()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        """Stops the class's server and removes its directory."""
        cls.server.cleanup()


def main():
    """Runs the unittest cases of the calling script; argv[1] is the installed root."""
    global ROOT
    if len(sys.argv) < 2:
        sys.stderr.write("usage: %s <installed root> [unittest arguments]\n" % sys.argv[0])
        sys.exit(2)
    ROOT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
