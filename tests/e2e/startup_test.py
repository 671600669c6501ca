"""Start-up and shutdown of the installed server: the monitor's start-up
lines, the listening port, the host key, the system log, the exit code,
and the start that fails because another program holds the port.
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
                 "starting message loop ...", ""]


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
            # The monitor shows exactly the six system lines of the start.
            harness.wait_until(lambda: len(system_texts(server.output())) >= 6)
            self.assertEqual(system_texts(server.output())[:6], STARTUP_TEXTS)
            # The environment report is at a level the mask hides.
            text = "\n".join(server.output())
            for hidden in ("homedir=", "environment ok", "done"):
                self.assertNotIn(hidden, text)

            self.assertTrue(harness.listening(server.port))
            self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)
            ini = server.read_ini()
            self.assertIn("host=%s" % harness.host_name(), ini)
            self.assertIn("vardeln.exe started", "\n".join(server.syslog_lines()))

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

    def test_missing_data_directory_does_not_stop_the_start(self):
        with harness.Server(harness.ROOT, None) as server:
            self.assertTrue(harness.listening(server.port))
            # The working directory is the program's own: a request for a
            # selector gets the invalid answer, never a crash.
            answer = server.request("")
            self.assertEqual(answer, server.answer_file("invalid.txt") + END)
            self.assertEqual(server.stop(), 0)

    def test_second_server_on_the_same_port(self):
        with harness.Server(harness.ROOT, SITE) as first:
            ini = "[config]\nport=%d\n" % first.port
            with harness.Server(harness.ROOT, SITE, ini_text=ini, wait=False) as second:
                self.assertEqual(second.wait_exit(), 0)
                log = second.syslog_lines()
                texts = [l.split(" ", 1)[1] for l in log if " " in l]
                self.assertIn("- vardeln.exe: net-error #10048", texts)
                self.assertIn("vardeln.exe: can't initialize server", texts)
                self.assertNotIn("vardeln.exe started", texts)
                self.assertIn("vardeln: port %d is already in use by another program" % first.port,
                              second.errors)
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
            self.assertEqual(result.returncode, 0)
            texts = [l.split(" ", 1)[1] for l in first.syslog_lines()]
            self.assertIn("vardeln.exe: can't create window", texts)
            self.assertEqual(texts.count("vardeln.exe started"), 1)
            self.assertEqual(first.request(""), SITE["menu.gm"].encode() + END)
            self.assertEqual(first.stop(), 0)

    @staticmethod
    def _can_bind_low_ports():
        """Tells whether this process may bind a port below 1024."""
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 1))
            return True
        except OSError:
            return False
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
            self.assertEqual(server.wait_exit(), 0)
            texts = [l.split(" ", 1)[1] for l in server.syslog_lines()]
            self.assertIn("- vardeln.exe: net-error #10013", texts)
            self.assertIn("vardeln.exe: can't initialize server", texts)
            self.assertEqual(server.errors, [
                "vardeln: no right to bind port 1 (ports below 1024 need root or the "
                "CAP_NET_BIND_SERVICE capability)"])


if __name__ == "__main__":
    harness.main()
