"""Starts on a terminal: --headless draws no desktop, a failed start shows
its reason after the terminal is restored, and a start in the background
of an interactive shell runs headless instead of being stopped by job
control. Each case runs the program on a pseudo-terminal of its own and
reads it with bounded polls.
"""

import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import harness

SITE = {"~gopher.tab": "", "menu.gm": "iHello\t\thost\t70\r\n"}
ENTER_SCREEN = b"\x1b[?1049h"
LEAVE_SCREEN = b"\x1b[?1049l"


def terminal_env(extra=None):
    """An environment for a program on a terminal: no display forced."""
    env = dict(os.environ, TERM="xterm")
    for key in ("PLATFORM_DISPLAY", "PLATFORM_DEBUG", "PLATFORM_CLOCK_RATE"):
        env.pop(key, None)
    env.update(extra or {})
    return env


def process_state(pid):
    """The state letter of a process ("T" stopped, "Z" ended), None when gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class Tty:
    """A pseudo-terminal whose output is collected as it comes."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.data = b""

    def read_until(self, predicate, timeout=harness.START_TIMEOUT):
        """Reads until predicate(data) holds or the time is up; returns it."""
        deadline = time.monotonic() + timeout
        while not predicate(self.data):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return predicate(self.data)
                if not chunk:
                    return predicate(self.data)
                self.data += chunk
        return True

    def write(self, text):
        os.write(self.master, text.encode())

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class OnATerminal(harness.TestCase):
    def setUp(self):
        self.tty = Tty()
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(harness.STOP_TIMEOUT)
        self.tty.close()

    def start(self, server, args=(), env=None):
        """Runs the program of a prepared server copy on the terminal."""
        proc = subprocess.Popen([server.program] + list(args), cwd=server.dir,
                                stdin=self.tty.slave, stdout=self.tty.slave,
                                stderr=self.tty.slave, env=terminal_env(env),
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def prepared(self):
        server = harness.Server(harness.ROOT, SITE)
        server._prepare()
        self.addCleanup(server.cleanup)
        return server

    def listening_start(self, server, launch):
        """Runs launch(), which starts the prepared copy and returns its
        pid, for a port that was free a moment ago, until the copy listens
        there; returns the pid. Where the program ended before it listened
        (another program took the port since), what was started ends and
        it runs again for another port on a fresh terminal, its log gone."""
        def attempt(port, last):
            server.port = port
            server._write_ini()
            pid = launch()
            if harness.listens_before_end(port, lambda: process_state(pid) in (None, "Z"), pid) or last:
                return pid
            self.tearDown()
            self.setUp()
            if os.path.exists(server.syslog_path):
                os.remove(server.syslog_path)
            return None
        return harness.on_a_free_port(attempt)

    def test_headless_option_draws_no_desktop(self):
        server = self.prepared()
        pid = self.listening_start(
            server, lambda: self.start(server, ["--headless"], {"SYSLOG_FILE": server.syslog_path}).pid)
        proc = self.procs[-1]
        self.assertTrue(harness.listening(server.port, pid))
        self.assertTrue(self.tty.read_until(lambda d: b"starting message loop ..." in d),
                        self.tty.data)
        self.assertNotIn(ENTER_SCREEN, self.tty.data)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(harness.STOP_TIMEOUT), 0)

    def test_failed_start_is_explained_after_the_desktop_is_gone(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            server = self.prepared()
            with open(os.path.join(server.home, "vardeln.ini"), "w") as f:
                f.write("[config]\nport=%d\n" % port)
            proc = self.start(server, env={"SYSLOG_FILE": server.syslog_path})
            self.assertEqual(proc.wait(harness.STOP_TIMEOUT), 1)
        message = b"vardeln: port %d is already in use by another program" % port
        self.tty.read_until(lambda d: message in d)
        data = self.tty.data
        # The desktop was up (the window comes before the network) and
        # went; the reason follows, once.
        self.assertIn(ENTER_SCREEN, data)
        self.assertEqual(data.count(message), 1)
        self.assertGreater(data.index(message), data.rindex(LEAVE_SCREEN))

    def test_second_copy_shows_no_desktop_at_all(self):
        with harness.Server(harness.ROOT, SITE) as first:
            self.assertTrue(harness.wait_until(
                lambda: any(l.endswith(" vardeln.exe started") for l in first.syslog_lines())))
            proc = self.start(first, env={"SYSLOG_FILE": first.syslog_path})
            self.assertEqual(proc.wait(harness.STOP_TIMEOUT), 1)
            message = b"vardeln: another copy of this program is already running"
            self.tty.read_until(lambda d: message in d)
            self.assertEqual(self.tty.data.strip(), message)

    def test_background_start_from_an_interactive_shell(self):
        bash = shutil.which("bash")
        if bash is None:
            self.skipTest("bash is not installed")
        server = self.prepared()

        def launch():
            # bash with job control on the terminal: it is the session leader
            # of its own session with the pseudo-terminal as its terminal.
            env = terminal_env({"SYSLOG_FILE": server.syslog_path, "PS1": "$ "})
            shell = subprocess.Popen([bash, "--norc", "--noprofile", "-i"], cwd=server.dir,
                                     stdin=self.tty.slave, stdout=self.tty.slave,
                                     stderr=self.tty.slave, env=env, start_new_session=True)
            self.procs.append(shell)
            self.tty.write("%s & echo started-$!-pid\n" % server.program)
            found = re.compile(rb"started-(\d+)-pid")
            self.assertTrue(self.tty.read_until(lambda d: found.search(d)), self.tty.data)
            return int(found.search(self.tty.data).group(1))
        pid = self.listening_start(server, launch)
        try:
            self.assertTrue(harness.listening(server.port, pid), self.tty.data)
            self.tty.read_until(lambda d: b"starting message loop ..." in d)
            self.assertNotIn(process_state(pid), ("T", "t"))
            self.assertIn(b"vardeln: started in the background: running headless; the monitor's "
                          b"lines go to standard output and no commands are read", self.tty.data)
            self.assertNotIn(ENTER_SCREEN, self.tty.data)
        finally:
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(harness.wait_until(lambda: process_state(pid) in (None, "Z")))
        self.tty.write("exit\n")


if __name__ == "__main__":
    harness.main()
