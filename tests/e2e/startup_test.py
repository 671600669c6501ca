"""Start-up and shutdown of the installed server: the monitor's start-up
lines, the listening port, the host key, the system log, the exit code,
the starts that fail (the port held by another program, no right to the
port, a second copy, no port at all) with status 1 and their reason on
standard error, and the findings of the environment check.
"""

import os
import re
import shutil
import signal
import socket
import subprocess

import harness

END = b"\r\n.\r\n"
SITE = {
    "~gopher.tab": "",
    "menu.gm": "iHello\t\thost\t70\r\n",
}
STAMP = r"\d\d:\d\d\.\d\d\.\d\d"
STARTUP_TEXTS = ["vardeln 0.52", "", "checking environment ...", "initializing network ...",
                 "listening on 0.0.0.0 port {port}", "starting message loop ...", ""]


def startup_texts(port):
    """The system lines of a normal start on the port."""
    return [t.replace("{port}", str(port)) for t in STARTUP_TEXTS]


def log_texts(server):
    """The texts of the system log's lines, without their time stamps."""
    return [l.split(" ", 1)[1] for l in server.syslog_lines() if " " in l]


def system_texts(lines):
    """The texts of the time-stamped system lines, in order."""
    texts = []
    for line in lines:
        m = re.match(r"^%s system: ?(.*)$" % STAMP, line)
        if m:
            texts.append(m.group(1).rstrip())
    return texts


class Startup(harness.TestCase):
    def test_normal_start_and_sigterm(self):
        with harness.Server(harness.ROOT, SITE) as server:
            # The monitor shows exactly the seven system lines of the start,
            # one of them naming the address and port listened on.
            harness.wait_until(lambda: len(system_texts(server.output())) >= 7)
            self.assertEqual(system_texts(server.output()), startup_texts(server.port))
            # The environment report is at a level the mask hides.
            text = "\n".join(server.output())
            for hidden in ("homedir=", "environment ok", "done"):
                self.assertNotIn(hidden, text)

            self.assertTrue(harness.listening(server.port, server.process.pid))
            self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)
            ini = server.read_ini()
            self.assertIn("host=%s" % harness.host_name(), ini)
            self.assertIn("vardeln.exe started", "\n".join(server.syslog_lines()))
            self.assertIn("vardeln.exe: listening on 0.0.0.0 port %d" % server.port,
                          log_texts(server))

            self.assertEqual(server.stop(), 0)
            self.assertNotIn("shutdown complete", "\n".join(server.output()))
            self.assertEqual(server.errors, [])

    def test_sigint_closes_the_main_window_too(self):
        with harness.Server(harness.ROOT, SITE) as server:
            server.process.send_signal(signal.SIGINT)
            self.assertEqual(server.wait_exit(), 0)

    def test_host_key_is_overwritten_at_every_start(self):
        ini = "[config]\nport={port}\nhost=stale.example\n[TEXT-FILES]\n*.gm=1\n"
        with harness.Server(harness.ROOT, SITE, ini_text=ini) as server:
            text = server.read_ini()
            self.assertNotIn("stale.example", text)
            self.assertIn("host=%s" % harness.host_name(), text)
            # Everything else of the file stays.
            self.assertIn("*.gm=1", text)

    def test_port_value_with_blanks_and_trailing_text(self):
        ini = "[config]\nport= {port}x\n"
        with harness.Server(harness.ROOT, SITE, ini_text=ini) as server:
            self.assertEqual(server.request(""), SITE["menu.gm"].encode())
            # It listens on the port the value gives, and says so.
            warning = ('warning: port=%dx in %s is not a number from 1 to 65535; '
                       'port %d is used' % (server.port, os.path.join(server.home, "vardeln.ini"),
                                            server.port))
            self.assertIn(warning, system_texts(server.output()))
            self.assertIn("vardeln.exe: " + warning, log_texts(server))

    def test_missing_data_directory_does_not_stop_the_start(self):
        with harness.Server(harness.ROOT, None) as server:
            self.assertTrue(harness.listening(server.port, server.process.pid))
            # The monitor and the system log say why every answer will be
            # the invalid one.
            warning = ("warning: data folder %s/../data doesn't exist; every request is "
                       "answered with invalid.txt" % server.home)
            self.assertIn(warning, system_texts(server.output()))
            self.assertIn("vardeln.exe: " + warning, log_texts(server))
            # The working directory is the program's own: a request for a
            # selector gets the invalid answer, never a crash.
            answer = server.request("")
            self.assertEqual(answer, server.answer_file("invalid.txt") + END)
            self.assertEqual(server.stop(), 0)

    def test_second_server_on_the_same_port(self):
        with harness.Server(harness.ROOT, SITE) as first:
            ini = "[config]\nport=%d\n" % first.port
            with harness.Server(harness.ROOT, SITE, ini_text=ini, wait=False) as second:
                self.assertEqual(second.wait_exit(), 1)
                log = second.syslog_lines()
                texts = [l.split(" ", 1)[1] for l in log if " " in l]
                self.assertIn("- vardeln.exe: net-error #10048", texts)
                self.assertIn("vardeln.exe: can't initialize server", texts)
                self.assertNotIn("vardeln.exe started", texts)
                self.assertEqual(second.errors, [
                    "vardeln: port %d is already in use by another program" % first.port])
            # The first one serves on.
            self.assertEqual(first.request(""), SITE["menu.gm"].encode() + END)

    def test_second_copy_of_the_same_program_file(self):
        with harness.Server(harness.ROOT, SITE) as first:
            # The port listens a moment before the start is logged (a slow
            # machine, or valgrind, shows it): the first copy's line first.
            self.assertTrue(harness.wait_until(
                lambda: any(l.endswith(" vardeln.exe started") for l in first.syslog_lines())))
            result = subprocess.run([first.program], cwd=first.dir, env=first._environment(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=harness.STOP_TIMEOUT)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.decode(),
                             "vardeln: another copy of this program is already running\n")
            texts = [l.split(" ", 1)[1] for l in first.syslog_lines()]
            self.assertIn("vardeln.exe: can't create window", texts)
            self.assertEqual(texts.count("vardeln.exe started"), 1)
            self.assertEqual(first.request(""), SITE["menu.gm"].encode() + END)
            self.assertEqual(first.stop(), 0)

    @staticmethod
    def _can_bind_low_ports():
        """Tells whether this process may bind a port below 1024.

        Only a refused right says no: the port may be taken a moment by
        another program (another run of this test probing it too), which
        says nothing about the right.
        """
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 1))
            return True
        except PermissionError:
            return False
        except OSError:
            return True
        finally:
            probe.close()

    def test_no_right_to_bind_a_low_port(self):
        ini = "[config]\nport=1\n"
        server = harness.Server(harness.ROOT, SITE, ini_text=ini, wait=False)
        if self._can_bind_low_ports():
            # Take the right away for the program only, when a tool for it exists.
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                server.cleanup()
                self.skipTest("this user may bind ports below 1024")
            wrapper = os.path.join(server.dir, "without-bind-right")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s --bounding-set=-net_bind_service -- %s\n"
                        % (setpriv, server.program))
            os.chmod(wrapper, 0o755)
            server.program = wrapper
        with server:
            self.assertEqual(server.wait_exit(), 1)
            texts = [l.split(" ", 1)[1] for l in server.syslog_lines()]
            self.assertIn("- vardeln.exe: net-error #10013", texts)
            self.assertIn("vardeln.exe: can't initialize server", texts)
            self.assertEqual(server.errors, [
                "vardeln: no right to bind port 1 (ports below 1024 need root or the "
                "CAP_NET_BIND_SERVICE capability)"])



class RetriedStart(harness.TestCase):
    """A port that was free a moment ago may be taken when the server binds
    it: the harness starts it again on another port, and the run then shows
    only the start that listens."""

    def test_a_start_on_a_taken_port_is_retried_and_leaves_no_trace(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            taken = holder.getsockname()[1]
            ports = [taken]
            real_free_port = harness.free_port

            def taken_first():
                return ports.pop() if ports else real_free_port()

            harness.free_port = taken_first
            try:
                server = harness.Server(harness.ROOT, SITE, debug=True).start()
            finally:
                harness.free_port = real_free_port
        try:
            self.assertNotEqual(server.port, taken)
            self.assertEqual(len(server.discarded_pids), 1)
            self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)
            self.assertEqual(server.stop(), 0)
            records = log_texts(server)
            self.assertEqual(records.count("vardeln.exe started"), 1, records)
            self.assertFalse([r for r in records if "can't" in r or str(taken) in r], records)
            self.assertNotIn(" %d" % taken, server.trace_text())
            shown = system_texts(server.output())
            self.assertEqual(shown[:len(STARTUP_TEXTS)], startup_texts(server.port))
        finally:
            server.cleanup()


class Findings(harness.TestCase):
    """What the environment check finds reaches the monitor's default lines
    and the system log; a port that reads as 0 refuses the start."""

    def test_missing_answer_files_are_named(self):
        class WithoutAnswerFiles(harness.Server):
            def _prepare(self):
                super()._prepare()
                for name in ("error.txt", "locked.txt"):
                    os.remove(os.path.join(self.home, name))

        with WithoutAnswerFiles(harness.ROOT, SITE) as server:
            for name in ("error.txt", "locked.txt"):
                warning = "warning: missing answer file %s" % os.path.join(server.home, name)
                self.assertIn(warning, system_texts(server.output()))
                self.assertIn("vardeln.exe: " + warning, log_texts(server))
            self.assertNotIn("invalid.txt", "\n".join(system_texts(server.output())))
            self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)

    def test_ports_that_read_as_zero_refuse_the_start(self):
        # The value as the configuration reads it: abc gives 0, 65536 its
        # low 16 bits (0), an empty value 0.
        for value in ("abc", "65536", ""):
            with self.subTest(value=value):
                ini = "[config]\nport=%s\n" % value
                with harness.Server(harness.ROOT, SITE, ini_text=ini, wait=False) as server:
                    self.assertEqual(server.wait_exit(), 1)
                    ini_path = os.path.join(server.home, "vardeln.ini")
                    self.assertEqual(server.errors, [
                        'vardeln: no port to listen on: port value "%s" of %s gives port 0; set '
                        'a number from 1 to 65535 (or start with --port N)' % (value, ini_path)])
                    texts = log_texts(server)
                    self.assertIn('vardeln.exe: warning: port=%s in %s is not a number '
                                  'from 1 to 65535; port 0 is used' % (value, ini_path), texts)
                    self.assertIn("vardeln.exe: no port to listen on", texts)
                    self.assertNotIn("vardeln.exe started", texts)

    def test_port_out_of_range_names_the_port_it_gives(self):
        # 65536 + the run's port gives the run's port (its low 16 bits).
        class OutOfRange(harness.Server):
            def _write_ini(self):
                self.ini_text = "[config]\nport=%d\n" % (65536 + self.port)
                super()._write_ini()

        with OutOfRange(harness.ROOT, SITE) as server:
            warning = ('warning: port=%d in %s is not a number from 1 to 65535; '
                       'port %d is used' % (65536 + server.port,
                                            os.path.join(server.home, "vardeln.ini"), server.port))
            self.assertIn(warning, system_texts(server.output()))
            self.assertIn("listening on 0.0.0.0 port %d" % server.port,
                          system_texts(server.output()))

    def test_host_key_that_cannot_be_written(self):
        # A program directory the server cannot write in: the host key
        # stays stale, the server says so, and the search still lists the
        # documents of this host.
        site = {
            "~gopher.tab": "\tfind\t#menu.gm\ts\n\tdoc.txt\tdoc.txt\t0\n",
            "menu.gm": "0Doc\tdoc.txt\t%s\t70\r\n" % harness.host_name(),
            "doc.txt": "a word to find\r\n",
        }
        ini = "[config]\nport={port}\nhost=stale.example\n[TEXT-FILES]\n*.txt=1\n*.gm=1\n"

        class ReadOnlyHome(harness.Server):
            def _write_ini(self):
                super()._write_ini()
                os.chmod(self.home, 0o555)

        server = ReadOnlyHome(harness.ROOT, site, ini_text=ini)
        if os.geteuid() == 0:
            # Root writes in any directory: take the right away for the
            # program only, when a tool for it exists.
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                server.cleanup()
                self.skipTest("root writes in any directory")
            wrapper = os.path.join(server.dir, "without-override")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s --bounding-set=-dac_override -- %s\n"
                        % (setpriv, server.program))
            os.chmod(wrapper, 0o755)
            server.program = wrapper
        try:
            with server:
                self.assertIn("host=stale.example", server.read_ini())
                warning = ("warning: can't write host=%s into %s; the search compares with this "
                           "name all the same" % (harness.host_name(),
                                                  os.path.join(server.home, "vardeln.ini")))
                self.assertIn(warning, system_texts(server.output()))
                self.assertIn("vardeln.exe: " + warning, log_texts(server))
                answer = server.request("find\tword")
                self.assertIn(b"Doc\tdoc.txt", answer)
        finally:
            if os.path.isdir(server.home):
                os.chmod(server.home, 0o755)


class SystemLog(harness.TestCase):
    """A system log that cannot be reached is reported once; under systemd
    without a log socket the records go to the journal's stream."""

    def test_unreachable_log_is_reported_once(self):
        no_socket = {"SYSLOG_FILE": "", "SYSLOG_SOCKET": "/nonexistent/log", "JOURNAL_STREAM": ""}
        cases = [
            (no_socket, "the system log can't be reached (no /dev/log); its records are lost: "
                        "set SYSLOG_FILE to a file's path to keep them there"),
            ({"SYSLOG_FILE": "/nonexistent/dir/log", "JOURNAL_STREAM": ""},
             "the log file that SYSLOG_FILE names (/nonexistent/dir/log) can't be written; its "
             "records are lost"),
        ]
        for env, text in cases:
            with self.subTest(text=text):
                with harness.Server(harness.ROOT, SITE, env=env) as server:
                    server.wait_for_output("starting message loop ...")
                    self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)
                    self.assertEqual(server.stop(), 0)
                    self.assertEqual(server.errors, ["vardeln: " + text])
                    self.assertEqual(system_texts(server.output()).count("warning: " + text), 1)

    def test_records_reach_the_journal_stream(self):
        # As systemd starts the unit: standard error is the journal's
        # stream, which JOURNAL_STREAM names by device and inode.
        server = harness.Server(harness.ROOT, SITE, wait=False)
        server._prepare()
        env = server._environment()
        env.update({"SYSLOG_FILE": "", "SYSLOG_SOCKET": "/nonexistent/log"})

        def start_on(port, last):
            server.port = port
            server._write_ini()
            read_end, write_end = os.pipe()
            st = os.fstat(write_end)
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
            proc = subprocess.Popen([server.program], cwd=server.dir, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=write_end)
            os.close(write_end)
            if harness.listens_before_end(port, lambda: proc.poll() is not None, proc.pid) or last:
                return proc, read_end
            # Its records went into the pipe, which goes with it.
            proc.wait(harness.STOP_TIMEOUT)
            os.close(read_end)
            return None
        proc, read_end = harness.on_a_free_port(start_on)
        try:
            self.assertTrue(harness.listening(server.port, proc.pid))
            self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(harness.STOP_TIMEOUT)
            with os.fdopen(read_end, "rb") as f:
                lines = f.read().decode().splitlines()
            server.cleanup()
        self.assertEqual(code, 0)
        self.assertIn("<6>vardeln.exe: listening on 0.0.0.0 port %d" % server.port, lines)
        self.assertIn("<6>vardeln.exe started", lines)
        self.assertTrue(any(l.startswith("<6>") and l.endswith("\tconnected ...") for l in lines),
                        lines)
        self.assertFalse(any("can't be reached" in l for l in lines), lines)


if __name__ == "__main__":
    harness.main()
