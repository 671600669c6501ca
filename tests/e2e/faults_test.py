"""Faults: the server runs out of descriptors, clients reset or abandon a
large answer, the disk for temporary files is full, and program entries
are killed, never end or write megabytes. Through all of it the server
goes on serving and loses nothing: no record (the operator's `who` lists
none afterwards), no descriptor (/proc/<pid>/fd comes back to its count)
and no temporary file (its TMPDIR ends empty).

The helpers here (cpu_seconds, assert_does_not_spin, who_records, settle,
...) are shared with load_test.py, soak_test.py, tls_test.py and
waits_test.py.
"""

import errno
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import harness

END = b"\r\n.\r\n"
BIG = 4 * 1024 * 1024        # bytes of the large binary answer
MEGA = 8 * 1024 * 1024       # bytes the writing program writes


# -- helpers shared with the load, soak, TLS and waits tests ------------------

def cpu_seconds(pid):
    """User plus system CPU time the process has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def assert_does_not_spin(case, pid, while_what):
    """Fails the case when the process uses the CPU of a server that spins
    during one second. The budget grows with the time scale (a slowed
    program spends more CPU on the same work) but stays at half the second
    watched, so that a server spinning on one processor still fails."""
    budget = min(0.1 * harness.TIME_SCALE, 0.5)
    before = cpu_seconds(pid)
    time.sleep(1.0)
    used = cpu_seconds(pid) - before
    case.assertLess(used, budget, "the server spun for %.2f s of CPU in one second %s (budget %.2f s)"
                    % (used, while_what, budget))


def rss_kb(pid):
    """The process's resident memory (VmRSS) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


WHO_STATE = re.compile(r"^   -?\d+, -?\d+, -?\d+, [0-9A-F]{8}$")


def who_records(server, timeout=harness.REQUEST_TIMEOUT):
    """The client records that the operator's `who` lists.

    Types `who` and then a line that is no command, whose reply ("* ...")
    marks the end of the listing. Each record is two lines, the peer with
    its answer path and "   conn_state, busy, close_wanted, stream"; the
    result is a list of (peer line, (conn_state, busy, close_wanted)).
    Monitor lines of other events that come in between are passed over.
    """
    marker = "who-listing-ends-%d" % time.monotonic_ns()
    mark = server.mark()
    server.type_line("who")
    server.type_line(marker)
    server.wait_for_output("* " + marker, timeout=timeout, since=mark)
    out = [l.rstrip() for l in server.output()[mark:]]
    start = out.index("# who")
    end = next(i for i in range(start, len(out)) if out[i].endswith(marker))
    records = []
    for i in range(start + 1, end):
        if WHO_STATE.match(out[i]):
            state = tuple(int(v) for v in out[i].split(",")[:3])
            records.append((out[i - 1], state))
    return records


def fd_names(server):
    """What the server's descriptors are (for failure messages)."""
    pid = server.process.pid
    names = []
    for n in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            names.append("%s:%s" % (n, os.readlink("/proc/%d/fd/%s" % (pid, n))))
        except OSError:
            pass
    return names


def settle(server, fds, timeout=harness.REQUEST_TIMEOUT):
    """Waits (bounded) until the server holds no more than fds descriptors;
    returns the count it came to."""
    harness.wait_until(lambda: server.fd_count() <= fds, timeout)
    return server.fd_count()


def steady_fd_count(server, still=1.0, timeout=harness.REQUEST_TIMEOUT):
    """Waits (bounded) until the server's descriptor count has not changed
    for `still` seconds (closed sockets linger a moment); returns it."""
    deadline = time.monotonic() + timeout
    count = server.fd_count()
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = server.fd_count()
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= still:
            break
    return count


def warm_up(server, selectors):
    """Runs one request of each kind and one operator command, so that the
    descriptors that the server makes once and keeps (timers of the socket
    layer, the watch of child processes, the display's input wake-up)
    exist before a test counts them; returns the settled count."""
    for selector in selectors:
        server.request(selector)
    who_records(server)
    return steady_fd_count(server, still=0.3)


def reset_close(conn):
    """Closes a socket with a reset (SO_LINGER 0) instead of a FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def read_some(conn, count, timeout=harness.REQUEST_TIMEOUT):
    """Reads until count bytes came or the peer closed; returns them."""
    conn.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = conn.recv(min(65536, count - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def send_request(server, selector):
    """Opens a connection and sends one request line; returns the socket."""
    conn = server.connect()
    conn.sendall(harness.to_bytes(selector) + b"\r\n")
    return conn


def kill_pid_file(path):
    """Kills (SIGKILL) the process whose number a script wrote into path."""
    try:
        with open(path) as f:
            pid = int(f.read().strip() or 0)
    except (OSError, ValueError):
        return
    if pid > 0:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# -- the site -------------------------------------------------------------------

MEGA_SH = """#!/bin/sh
# Writes %d bytes into the file named by $1.
dd if=/dev/zero of="$1" bs=65536 count=%d 2> /dev/null
""" % (MEGA, MEGA // 65536)

# Writes a first line, tells the test its process number, and then waits
# (at most two minutes) to be killed or released.
HOLD_SH = """#!/bin/sh
echo "partial" > "$1"
echo $$ > "$2.pid"
i=0
while [ ! -f "$2.release" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
echo "released" >> "$1"
"""

MARK_SH = """#!/bin/sh
: > program-ran
echo "ran" > "$1"
"""


def fault_site():
    """The data tree of the fault tests (the search's menu names this host)."""
    host = harness.host_name()
    return {
        "~gopher.tab": (
            "\tbig\tbig.bin\t9\n"
            "\tdoc\tdoc.txt\t0\n"
            "\tmega\tmega.sh $T\t0\n"
            "\tkilled\thold.sh $T killed\t0\n"
            "\tforever\thold.sh $T forever\t0\n"
            "\tmark\tmark.sh $T\t0\n"
            "\tpause\tpause.sh $T\t0\n"
            "\tsearch\tmenu.gm\ts\n"
            "\t*.*\t$F\t0\n"
        ),
        "menu.gm": "0Doc\tdoc\t%s\t70\r\n0Big\tbig\t%s\t70\r\n" % (host, host),
        "doc.txt": "the words that a search finds\r\n",
        "big.bin": bytes((i * 131 + 7) & 0xFF for i in range(BIG)),
        "mega.sh": MEGA_SH,
        "hold.sh": HOLD_SH,
        "mark.sh": MARK_SH,
        "pause.sh": "#!/bin/sh\nsleep 0.3\necho paused > \"$1\"\n",
    }


class ServerCase(harness.ServerTestCase):
    """A test class with one server for all its tests."""

    @classmethod
    def server_site(cls):
        """The fault site, built for this machine's host name."""
        return fault_site()

    @classmethod
    def set_up_server(cls):
        """Waits for the start, then warms the server up and notes its descriptors."""
        cls.server.wait_for_output("starting message loop")
        cls.invalid = cls.server.answer_file("invalid.txt") + END
        cls.base_fds = warm_up(cls.server, ["", "doc", "big", "search\tsearch", "pause"])

    def data_path(self, *parts):
        return os.path.join(self.server.data, *parts)

    def assert_nothing_lost(self):
        """No record, no extra descriptor and no temporary file is left."""
        self.assertTrue(self.server.running(), self.server.output_text())
        self.assertTrue(harness.wait_until(lambda: not who_records(self.server)),
                        "records left: %s" % who_records(self.server))
        fds = settle(self.server, self.base_fds)
        self.assertLessEqual(fds, self.base_fds, "descriptors left: %s" % fd_names(self.server))
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()),
                        "left in TMPDIR: %s" % self.server.temp_files())


# -- descriptor exhaustion ------------------------------------------------------

class DescriptorExhaustion(ServerCase):
    def test_accept_failing_does_not_spin_and_serving_resumes(self):
        pid = self.server.process.pid
        limit = self.base_fds + 6
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
        held = []
        try:
            # Far more silent clients than descriptors: the server takes what
            # it can, the rest wait in the listen queue, and every accept
            # from then on fails for want of a descriptor.
            for _ in range(40):
                held.append(self.server.connect())
            self.assertTrue(harness.wait_until(lambda: self.server.fd_count() >= limit - 1),
                            "the server did not reach its descriptor limit (%d of %d)"
                            % (self.server.fd_count(), limit))
            time.sleep(0.3)

            # A failing accept must not be retried at once and for ever.
            assert_does_not_spin(self, pid, "of descriptor exhaustion")
            self.assertTrue(self.server.running())
        finally:
            for conn in held:
                conn.close()

        # Once the silent clients are gone their descriptors are free, and
        # the server serves again.
        settle(self.server, self.base_fds)
        self.assertEqual(self.server.request("doc"), b"the words that a search finds\r\n" + END)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assert_nothing_lost()


class MissingAnswerFiles(harness.TestCase):
    def test_a_request_with_no_file_to_send_is_closed_at_once(self):
        # Without even "invalid.txt" (or with no descriptor left to open
        # it) nothing can be sent: the connection ends at once, not when the
        # idle sweep comes by half a minute later.
        with harness.Server(harness.ROOT, fault_site()) as server:
            os.remove(os.path.join(server.home, "invalid.txt"))
            # The sweep comes by after half a minute at the earliest, later
            # than the request's bound; and the close is not the sweep's.
            self.assertEqual(server.request("no-such-entry"), b"")
            self.assertFalse([l for l in server.syslog_lines() if "TIMEOUT (" in l],
                             "the connection was closed by a time-out, not at once")
            self.assertEqual(server.request("doc"), b"the words that a search finds\r\n" + END)


# -- clients that break off -------------------------------------------------------

class BrokenClients(ServerCase):
    # The idle sweep runs every 0.3 s of real time, so that stalled readers
    # are closed within a second.
    SERVER_OPTIONS = {"clock_rate": 100}

    def test_reset_in_the_middle_of_a_large_answer(self):
        for selector in ("big", "mega"):
            for taken in (1, 65536, 1024 * 1024):
                with self.subTest(selector=selector, taken=taken):
                    conn = send_request(self.server, selector)
                    got = read_some(conn, taken)
                    self.assertEqual(len(got), taken)
                    reset_close(conn)
        self.assertEqual(self.server.request("doc"), b"the words that a search finds\r\n" + END)
        self.assert_nothing_lost()

    def test_clients_that_stop_reading_and_vanish(self):
        stalled = []
        try:
            for selector in ("big", "mega", "big", "mega"):
                conn = send_request(self.server, selector)
                read_some(conn, 1000)
                stalled.append(conn)
            # Others are served while these hang on.
            self.assertEqual(self.server.request("doc"), b"the words that a search finds\r\n" + END)
            # Vanishing without reading: half of them close with unread
            # bytes (which makes a reset), half stay open and silent until
            # the idle sweep has closed the server's end.
            for conn in stalled[:2]:
                conn.close()
            self.assertTrue(harness.wait_until(lambda: not who_records(self.server)),
                            "stalled readers were not closed: %s" % who_records(self.server))
        finally:
            for conn in stalled:
                conn.close()
        self.assert_nothing_lost()

    def test_a_full_answer_to_a_slow_reader_is_complete(self):
        conn = send_request(self.server, "mega")
        data = b""
        conn.settimeout(harness.REQUEST_TIMEOUT)
        while True:
            chunk = conn.recv(262144)
            if not chunk:
                break
            data += chunk
        conn.close()
        self.assertEqual(len(data), MEGA + len(END))
        self.assertEqual(data[-len(END):], END)
        self.assertEqual(data[:MEGA].count(0), MEGA)
        self.assert_nothing_lost()


# -- program entries --------------------------------------------------------------

class ProgramEntries(ServerCase):
    def setUp(self):
        for tag in ("killed", "forever"):
            for suffix in (".pid", ".release"):
                path = self.data_path(tag + suffix)
                if os.path.exists(path):
                    os.remove(path)

    def tearDown(self):
        for tag in ("killed", "forever"):
            kill_pid_file(self.data_path(tag + ".pid"))

    def wait_for_pid_file(self, tag):
        path = self.data_path(tag + ".pid")
        self.assertTrue(harness.wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0),
                        "the %s program did not start" % tag)
        with open(path) as f:
            return int(f.read())

    def test_a_program_that_is_killed(self):
        conn = send_request(self.server, "killed")
        pid = self.wait_for_pid_file("killed")
        os.kill(pid, signal.SIGKILL)
        # The answer is what the program wrote before it died.
        self.assertEqual(read_some(conn, 1 << 20), b"partial\n" + END)
        conn.close()
        self.assert_nothing_lost()

    def test_a_program_that_never_ends(self):
        conn = send_request(self.server, "forever")
        self.wait_for_pid_file("forever")
        try:
            # The server goes on serving every other kind of request.
            self.assertEqual(self.server.request("doc"), b"the words that a search finds\r\n" + END)
            self.assertEqual(len(self.server.request("big")), BIG)
            self.assertIn(b"Doc", self.server.request("search\twords"))
            # The waiting request is a record that `who` shows, busy.
            records = who_records(self.server)
            self.assertEqual(len(records), 1, records)
            self.assertEqual(records[0][1][1], 1, "the waiting record is not busy: %s" % records)
            with open(self.data_path("forever.release"), "w"):
                pass
            self.assertEqual(read_some(conn, 1 << 20), b"partial\nreleased\n" + END)
        finally:
            conn.close()
        self.assert_nothing_lost()

    def test_a_program_that_writes_megabytes(self):
        data = self.server.request("mega", timeout=60 * harness.TIME_SCALE)
        self.assertEqual(len(data), MEGA + len(END))
        self.assertTrue(data.endswith(END))
        self.assert_nothing_lost()


# -- bytes that would steer a terminal or forge a log line ---------------------------

HOSTILE = [
    b"a\nforged line",                      # a lone LF inside the line
    b"b\rforged",                           # a lone CR
    b"\x1b[2J\x1b[H\x1b]0;owned\x07title",   # clear screen, home, window title, bell
    b"\x1b",                                # a lone ESC
    bytes(range(0x7F, 0xA0)),               # DEL and every C1 code, CSI (0x9B) among them
    b"\x08\x08\x08back\x0b\x0c\x1f",         # backspaces, vertical tab, form feed, unit separator
    b"%s%n%x%p",                             # formats
    b"docs\\\x1b[31m\x9b31m.txt\tw\x1bords",  # in a path and in the search words
]


def raw_controls(data):
    """The control bytes of a text line (tab allowed): C0, DEL and C1."""
    return sorted({b for b in data if (b < 0x20 and b != 0x09) or 0x7F <= b <= 0x9F})


class HostileBytes(ServerCase):
    """No byte from a client reaches the system log, the debugger output or
    the monitor (and so the terminal) as a control character."""

    SERVER_OPTIONS = {"debug": True}

    def test_control_bytes_are_escaped_everywhere(self):
        mark = self.server.mark()
        syslog_before = len(self.server.syslog_lines())
        for selector in HOSTILE:
            # Each gets a whole answer (a lone ESC is trimmed away like any
            # trailing control character, and gets the root menu).
            self.assertTrue(self.server.request(selector + b"\r\n", raw=True).endswith(END))
        # The request's name reaches the monitor in the traces of its
        # resolution (the table's "*.*" entry is "$F"), escaped.
        self.server.wait_for_output("interpret_value: a\\nforged", since=mark)
        self.server.wait_for_output("interpret_value: \\x1B[2J\\x1B[H\\x1B]0;owned\\x07title",
                                    since=mark)
        # The monitor's lines reach standard output in order but later than
        # the answers: a line typed now is answered after every trace of
        # the requests above is out.
        marker = "hostile-requests-done-%d" % time.monotonic_ns()
        self.server.type_line(marker)
        self.server.wait_for_output("* " + marker, since=mark)
        self.assertTrue(self.server.running())

        # The system log: one line per call, every control byte escaped
        # (the last request's records come when the server waits again).
        # A reader may see a write of many lines before it is whole.
        harness.wait_until(lambda: len([l for l in self.server.syslog_lines()[syslog_before:]
                                        if "\treceived " in l]) >= len(HOSTILE)
                           and open(self.server.syslog_path, "rb").read().endswith(b"\n"))
        with open(self.server.syslog_path, "rb") as f:
            syslog = f.read()
        lines = syslog.split(b"\n")
        self.assertEqual(lines[-1], b"", "the system log does not end with a line end")
        for line in lines[:-1]:
            self.assertEqual(raw_controls(line), [], "system log line %r" % line)
        received = [l for l in lines if b"\treceived " in l][-len(HOSTILE):]
        self.assertEqual(len(received), len(HOSTILE))
        self.assertIn(b"received a\\nforged line ...", received[0])
        self.assertFalse(any(l.startswith(b"forged") for l in lines))

        # The debugger output (PLATFORM_DEBUG): likewise, line by line.
        with open(self.server.trace_path, "rb") as f:
            traces = f.read()
        for line in traces.split(b"\n"):
            self.assertEqual(raw_controls(line), [], "debugger output line %r" % line)
        self.assertFalse(any(l.startswith(b"forged") for l in traces.split(b"\n")),
                         "a client forged a line of the debugger output")

        # The monitor as the headless display wrote it to standard output
        # (UTF-8): no C0, DEL or C1 character, and no line that a client
        # started.
        shown = self.server.output()[mark:]
        for line in shown:
            self.assertEqual([c for c in line if (ord(c) < 0x20 and c != "\t") or 0x7F <= ord(c) <= 0x9F],
                             [], "monitor line %r" % line)
        self.assertFalse(any(l.lstrip().startswith("forged") for l in shown),
                         "a client started a line of its own in the monitor")
        self.assertTrue(any("interpret_value: \\x1B[2J\\x1B[H\\x1B]0;owned\\x07title" in l
                            for l in shown), "\n".join(shown))
        self.assertGreater(len(self.server.syslog_lines()), syslog_before)


# -- a full disk for temporary files ----------------------------------------------

def can_mount_tmpfs():
    """Tells whether this process may mount a tmpfs (root with the right)."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    probe = tempfile.mkdtemp(prefix="vardeln-mount-")
    try:
        ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", probe],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            subprocess.run(["umount", probe], check=False)
        return ok
    finally:
        os.rmdir(probe)


def fill(directory, prefix, inodes_too):
    """Fills a file system: one file until no byte is left, and, with
    inodes_too, empty files until no file can be made."""
    full = (errno.ENOSPC, errno.EDQUOT)
    fd = os.open(os.path.join(directory, prefix + "-data"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except OSError as e:
        if e.errno not in full:
            raise
    finally:
        os.close(fd)
    count = 0
    while inodes_too:
        try:
            os.close(os.open(os.path.join(directory, "%s-%d" % (prefix, count)),
                             os.O_WRONLY | os.O_CREAT, 0o600))
        except OSError as e:
            if e.errno not in full:
                raise
            break
        count += 1


class FullDisk(harness.TestCase):
    """A full disk for temporary files (ENOSPC of a real file system, a
    tmpfs of a few pages) is the server's failure: a program entry answers
    "error.txt" when its file cannot be made (the program does not start)
    or when the program could not write a byte into it, a search entry
    "invalid.txt" when its result menu cannot be made or written; a record
    names the cause, nothing is left behind, and once there is room again
    both answer as before."""

    def check_refused(self, server, program_ran):
        invalid = server.answer_file("invalid.txt") + END
        error = server.answer_file("error.txt") + END
        self.assertEqual(server.request("search\twords"), invalid)
        self.assertEqual(server.request("mark"), error)
        self.assertEqual(os.path.exists(os.path.join(server.data, "program-ran")), program_ran)
        # Plain files are still served.
        self.assertEqual(server.request("doc"), b"the words that a search finds\r\n" + END)
        self.assertFalse([n for n in os.listdir(server.tmpdir) if n.startswith("gop")],
                         "temporary files left: %s" % os.listdir(server.tmpdir))
        self.assertTrue(server.running())

    def check_causes(self, server, whats, cause):
        """Each of the files named has a record and a monitor line with the cause."""
        for what in whats:
            self.assertTrue(harness.wait_until(lambda: [
                r for r in server.syslog_lines() if what in r and cause in r]),
                "no record for the %s in:\n%s" % (what, "\n".join(server.syslog_lines())))
            server.wait_for_output("%s cannot be written: %s" % (what, cause))

    def check_recovered(self, server, tmpdir):
        """With the fillers gone, both entries answer again."""
        for name in os.listdir(tmpdir):
            if name.startswith("filler"):
                os.remove(os.path.join(tmpdir, name))
        self.assertEqual(server.request("mark"), b"ran\n" + END)
        self.assertIn(b"Doc\tdoc", server.request("search\twords"))
        self.assertTrue(harness.wait_until(lambda: not server.temp_files()),
                        "left in TMPDIR: %s" % server.temp_files())

    def test_no_room_for_a_new_file(self):
        if can_mount_tmpfs():
            with harness.Server(harness.ROOT, fault_site()) as server:
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,nr_inodes=64", "tmpfs",
                                server.tmpdir], check=True)
                try:
                    fill(server.tmpdir, "filler", inodes_too=True)
                    self.check_refused(server, program_ran=False)
                    self.check_causes(server, ["temporary file"], "No space left on device")
                    self.check_recovered(server, server.tmpdir)
                finally:
                    subprocess.run(["umount", "-l", server.tmpdir], check=False)
        else:
            # Without a tmpfs: a TMPDIR below a plain file, where no file
            # can ever be made.
            with tempfile.TemporaryDirectory(prefix="vardeln-full-") as scratch:
                blocker = os.path.join(scratch, "not-a-directory")
                with open(blocker, "w"):
                    pass
                with harness.Server(harness.ROOT, fault_site(),
                                    env={"TMPDIR": os.path.join(blocker, "tmp")}) as server:
                    self.check_refused(server, program_ran=False)
                    self.check_causes(server, ["temporary file"], "Not a directory")

    def test_no_room_for_the_answer(self):
        # The file can be made but not written: the program runs and
        # writes nothing, the search cannot write its result menu.
        if not can_mount_tmpfs():
            self.skipTest("mounting a tmpfs needs root")
        with harness.Server(harness.ROOT, fault_site()) as server:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", server.tmpdir],
                           check=True)
            try:
                fill(server.tmpdir, "filler", inodes_too=False)
                self.check_refused(server, program_ran=True)
                self.check_causes(server, ["program's answer file", "search's result file"],
                                  "No space left on device")
                self.check_recovered(server, server.tmpdir)
            finally:
                subprocess.run(["umount", "-l", server.tmpdir], check=False)

if __name__ == "__main__":
    harness.main()
