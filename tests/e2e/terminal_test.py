"""The terminal desktop, end to end, under tmux.

Each case starts a tmux server of its own (a private socket, no user
configuration) with a pane of a fixed size, runs an installed program in
it on the terminal display, types with `tmux send-keys` and reads the
screen with `tmux capture-pane -p`. Every wait polls the pane a bounded
number of times.

The pane runs a small shell script (which survives Ctrl-C itself): it notes the terminal's modes
(`stty -g`), runs the program, and notes its exit code and the modes
again, then prints a line and waits. So a case can check that the
program restored the terminal: the same modes, the normal screen back
with the script's line on it.

Skipped when tmux is missing.
"""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

# How often, and how long apart, a wait looks at the pane.
POLLS = 800
POLL_STEP = 0.025

COLS = 100
ROWS = 30

F9 = "F9"
F10 = "F10"


class Pane:
    """A tmux server with one pane that runs a program on the terminal display."""

    def __init__(self, workdir, program, env, cols=COLS, rows=ROWS):
        self.workdir = workdir
        self.socket = os.path.join(workdir, "tmux.sock")
        self.status_path = os.path.join(workdir, "pane.status")
        self.pid_path = os.path.join(workdir, "pane.pid")
        self.before_path = os.path.join(workdir, "stty.before")
        self.after_path = os.path.join(workdir, "stty.after")
        self.config = os.path.join(workdir, "tmux.conf")
        with open(self.config, "w") as f:
            f.write("set -g status off\n")
        assignments = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(env.items()))
        inner = "echo $$ > %s; exec env -u PLATFORM_DEBUG -u PLATFORM_CLOCK_RATE %s %s" % (
            shlex.quote(self.pid_path), assignments, shlex.quote(program))
        script = (
            "trap : INT; ulimit -c 0; cd %s; stty -g > %s; sh -c %s; code=$?; stty -g > %s; echo $code > %s; "
            "echo \"program exited $code\"; exec sleep 3600"
        ) % (shlex.quote(workdir), shlex.quote(self.before_path), shlex.quote(inner),
             shlex.quote(self.after_path), shlex.quote(self.status_path))
        self.tmux("new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows), "sh", "-c", script)

    def tmux(self, *args):
        """Runs a tmux command on this pane's server; returns its output."""
        result = subprocess.run(["tmux", "-f", self.config, "-S", self.socket] + list(args),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=20)
        if result.returncode != 0:
            raise RuntimeError("tmux %s failed: %s" % (args, result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", "replace")

    def screen(self):
        """The pane's lines as they show now."""
        return self.tmux("capture-pane", "-p", "-t", "t").split("\n")[:-1]

    def text(self):
        return "\n".join(self.screen())

    def keys(self, *keys):
        """Sends keys (tmux key names or literal text)."""
        self.tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        """Types literal text."""
        self.tmux("send-keys", "-t", "t", "-l", text)

    def wait(self, predicate, what):
        """Polls the screen until predicate(lines) holds; fails with the screen."""
        lines = []
        for _ in range(POLLS):
            lines = self.screen()
            if predicate(lines):
                return lines
            time.sleep(POLL_STEP)
        raise AssertionError("screen never showed %s; it shows:\n%s" % (what, "\n".join(lines)))

    def wait_text(self, text):
        return self.wait(lambda lines: any(text in line for line in lines), repr(text))

    def cursor(self):
        """(column, row, shown) of the pane's cursor."""
        x, y, flag = self.tmux("display", "-p", "-t", "t",
                               "#{cursor_x} #{cursor_y} #{cursor_flag}").split()
        return int(x), int(y), flag == "1"

    def alternate_on(self):
        return self.tmux("display", "-p", "-t", "t", "#{alternate_on}").strip() == "1"

    def pid(self):
        """The program's process id (the pane's inner shell became it)."""
        for _ in range(POLLS):
            try:
                with open(self.pid_path) as f:
                    return int(f.read().strip())
            except (FileNotFoundError, ValueError):
                time.sleep(POLL_STEP)
        raise AssertionError("the program never started")

    def exit_code(self):
        """The program's exit code once it ended, else None."""
        try:
            with open(self.status_path) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def wait_exit(self):
        for _ in range(POLLS):
            code = self.exit_code()
            if code is not None:
                return code
            time.sleep(POLL_STEP)
        raise AssertionError("the program did not end; the screen shows:\n%s" % self.text())

    def modes(self):
        """The terminal modes before and after the program."""
        with open(self.before_path) as f:
            before = f.read().strip()
        with open(self.after_path) as f:
            after = f.read().strip()
        return before, after

    def close(self):
        """Ends the tmux server and anything still running in it."""
        try:
            self.tmux("kill-server")
        except (RuntimeError, subprocess.TimeoutExpired):
            pass


class TerminalCase(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("tmux") is None:
            raise unittest.SkipTest("tmux is not installed")
        super().setUpClass()

    def assert_restored(self, pane, code=0):
        """The program ended with `code` and left the terminal as it found it."""
        self.assertEqual(pane.wait_exit(), code)
        lines = pane.wait_text("program exited %d" % code)
        self.assertFalse(pane.alternate_on(), "the alternate screen is still on")
        before, after = pane.modes()
        self.assertEqual(before, after, "the terminal modes were not restored")
        self.assertTrue(pane.cursor()[2], "the cursor stays hidden")
        # The normal screen holds nothing of the desktop.
        self.assertFalse(any("F10 menu" in line for line in lines), "\n".join(lines))


def terminal_env(extra=None):
    """The environment variables a pane's program gets on top of tmux's."""
    env = {"PLATFORM_DISPLAY": "terminal"}
    env.update(extra or {})
    return env


class EchoConsole(TerminalCase):
    """The konsel echo demo: a console window alone on the desktop."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vardeln-term-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        program = os.path.join(harness.ROOT, "bin", "konsel-echo")
        if not os.path.exists(program):
            self.skipTest("konsel-echo is not installed")
        # Temporary files go into the case's own directory: a program
        # that crashes (as one case makes it) cannot remove its own.
        self.pane = Pane(self.dir, program, terminal_env({"TMPDIR": self.dir}))
        self.addCleanup(self.pane.close)

    def test_lines_echo_and_quit_restores_the_terminal(self):
        pane = self.pane
        lines = pane.wait(lambda l: l and l[0].strip() == "konsel echo" and "F10 menu" in l[-1],
                          "the console's title and the status line")
        self.assertEqual(len(lines), ROWS)
        pane.type("hello world")
        pane.keys("Enter")
        lines = pane.wait(lambda l: any(line.rstrip() == "hello world" for line in l[1:]),
                          "the echoed line")
        self.assertTrue(any(line.rstrip() == "> hello world" for line in lines), "\n".join(lines))
        pane.type("quit")
        pane.keys("Enter")
        self.assert_restored(pane)

    def test_ctrl_c_ends_the_program_cleanly(self):
        pane = self.pane
        pane.wait_text("konsel echo")
        pane.keys("C-c")
        self.assert_restored(pane)

    def test_a_crash_still_restores_the_terminal(self):
        pane = self.pane
        pane.wait_text("konsel echo")
        os.kill(pane.pid(), signal.SIGSEGV)
        # The shell reports a death by signal as 128 + its number.
        self.assert_restored(pane, 128 + signal.SIGSEGV)

    def test_system_menu_close_ends_the_console(self):
        pane = self.pane
        pane.wait_text("konsel echo")
        pane.keys(F10)
        lines = pane.wait_text("Minimize")
        self.assertTrue(any("Close" in line for line in lines))
        pane.keys("Escape")
        pane.wait(lambda l: not any("Minimize" in line for line in l), "the menu closed")
        pane.keys(F10)
        pane.wait_text("Minimize")
        pane.keys("c")
        self.assert_restored(pane)


class MonitorDesktop(TerminalCase):
    """The server on the desktop: its monitor and its icon."""

    def setUp(self):
        site = {"~gopher.tab": "", "menu.gm": "iHello\t\thost\t70\r\n"}
        self.server = harness.Server(harness.ROOT, site)
        self.addCleanup(self.server.cleanup)
        self.server._prepare()
        env = terminal_env({"SYSLOG_FILE": self.server.syslog_path, "TMPDIR": self.server.tmpdir})

        def start_on(port, last):
            self.server.port = port
            self.server._write_ini()
            pane = Pane(self.server.dir, self.server.program, env)
            self.addCleanup(pane.close)
            pid = pane.pid()
            if harness.listens_before_end(port, lambda: pane.exit_code() is not None, pid) or last:
                return pane
            # Another program took the port: this pane and what it left go.
            pane.close()
            for path in (self.server.syslog_path, pane.pid_path, pane.status_path,
                         pane.before_path, pane.after_path):
                if os.path.exists(path):
                    os.remove(path)
            return None
        self.pane = harness.on_a_free_port(start_on)
        self.assertTrue(harness.listening(self.server.port, self.pane.pid()),
                        "the server does not listen; the screen shows:\n%s" % self.pane.text())

    def monitor(self):
        """Waits for the monitor's start-up lines; returns the screen."""
        return self.pane.wait(
            lambda l: l and l[0].strip() == "vardeln Monitor"
            and any("starting message loop ..." in line for line in l)
            and l[-1].startswith("[gopher server]"),
            "the monitor with its start-up lines")

    def input_line(self, lines):
        """The monitor's input line: the last line that begins with the prompt."""
        prompts = [line for line in lines[1:-1] if line.startswith("#")]
        return prompts[-1].rstrip() if prompts else None

    def test_start_up_lines_commands_and_history(self):
        pane = self.pane
        lines = self.monitor()
        body = lines[1:-1]
        for text in ("system: vardeln 0.52", "system: checking environment ...",
                     "system: initializing network ...", "system: starting message loop ..."):
            self.assertTrue(any(text in line for line in body), "%r missing:\n%s" % (text, "\n".join(lines)))
        self.assertIn("F10 menu", lines[-1])
        self.assertIn("F9", lines[-1])
        # The caret is the cursor, after the prompt.
        x, y, shown = pane.cursor()
        self.assertTrue(shown)
        self.assertEqual(lines[y].rstrip(), "#")
        self.assertEqual(x, 2)

        pane.type("who")
        pane.keys("Enter")
        pane.wait(lambda l: any(line.rstrip() == "# who" for line in l), "the echoed who")
        pane.type("lock")
        pane.keys("Enter")
        pane.wait_text("* system is locked")
        locked = self.server.answer_file("locked.txt").strip().splitlines()[0]
        self.assertIn(locked, self.server.request(""))

        # History: Up recalls the newest line first.
        pane.keys("Up")
        pane.wait(lambda l: self.input_line(l) == "# lock", "lock recalled")
        pane.keys("Up")
        pane.wait(lambda l: self.input_line(l) == "# who", "who recalled")
        pane.keys("Down")
        pane.wait(lambda l: self.input_line(l) == "# lock", "lock again")
        pane.keys("Down")
        pane.wait(lambda l: self.input_line(l) == "#", "the empty line")

        # Editing keys: Left and Delete, Home and Backspace.
        pane.type("xunlockx")
        pane.keys("Left", "Delete", "Home", "Right", "BSpace")
        pane.wait(lambda l: self.input_line(l) == "# unlock", "the edited line")
        pane.keys("Enter")
        pane.wait_text("* system is unlocked")
        self.assertNotIn(locked, self.server.request(""))

        # Quitting from the icon's system menu restores the terminal.
        pane.keys(F9)
        pane.wait(lambda l: l[-1].startswith(">gopher server<"), "the icon selected")
        pane.keys(F10)
        lines = pane.wait_text("Monitor ")
        menu = [line for line in lines if "│" in line]
        self.assertIn("Monitor", menu[-1], "\n".join(lines))
        self.assertIn("Close", "\n".join(menu))
        pane.keys("c")
        self.assert_restored(pane)

    def test_monitor_closes_and_reopens_empty_and_the_icon_stays_an_icon(self):
        pane = self.pane
        self.monitor()
        pane.keys(F10)
        lines = pane.wait_text("Close")
        self.assertFalse(any("Monitor" in line for line in lines[1:-1] if "│" in line))
        pane.keys("c")
        # A capture may come while a frame is half drawn: the wait is for
        # the whole desktop, the status line with it.
        lines = pane.wait(lambda l: l[0].strip() == "" and not any("system:" in line for line in l)
                          and l[-1].startswith("[gopher server]"),
                          "the empty desktop")
        self.assertTrue(lines[-1].startswith("[gopher server]"))

        # With no open window, F10 opens the icon's menu; Monitor is its last item.
        pane.keys(F10)
        lines = pane.wait_text("Monitor")
        menu = [line for line in lines if "│" in line]
        self.assertIn("Monitor", menu[-1], "\n".join(lines))
        pane.keys("m")
        # The title row may show before the rest of the frame is drawn:
        # the wait is for the whole window, its input line and the status
        # line with it.
        lines = pane.wait(lambda l: l[0].strip() == "vardeln Monitor" and any(
                              line.rstrip() == "#" for line in l[1:-1])
                          and l[-1].startswith("[gopher server]"), "the new monitor")
        self.assertEqual(lines[1].rstrip(), "#")
        self.assertFalse(any("system:" in line for line in lines), "the new monitor is not empty")
        pane.type("who")
        pane.keys("Enter")
        pane.wait(lambda l: any(line.rstrip() == "# who" for line in l), "who in the new monitor")

        # Asked to open, the main window answers no and stays an icon.
        pane.keys(F9)
        pane.wait(lambda l: l[-1].startswith(">gopher server<"), "the icon selected")
        pane.keys("Enter")
        # What is typed next is handled after the request to open: once its
        # reply shows, the request has had its answer.
        pane.type("unknown")
        pane.keys("Enter")
        lines = pane.wait_text("* unknown")
        self.assertEqual(lines[0].strip(), "vardeln Monitor")
        self.assertTrue(lines[-1].startswith("[gopher server]"), lines[-1])

        # SIGTERM ends the server through its own shutdown; the terminal is restored.
        os.kill(pane.pid(), signal.SIGTERM)
        self.assert_restored(pane)

    def test_help_viewer_and_resize(self):
        pane = self.pane
        self.monitor()
        pane.type("help")
        pane.keys("Enter")
        lines = pane.wait(lambda l: l[0].startswith(" Help: vardeln.hlp"), "the help viewer")
        self.assertIn("operator", "\n".join(lines[1:4]))
        pane.keys("PageDown")
        pane.wait(lambda l: "(%d-" % (ROWS - 1) in l[0], "the next page")
        pane.keys("q")
        pane.wait(lambda l: l[0].strip() == "vardeln Monitor", "the monitor again")

        # A new terminal size reaches the windows: the status line moves up.
        pane.tmux("resize-window", "-t", "t", "-x", "60", "-y", "12")
        lines = pane.wait(lambda l: len(l) == 12 and l[-1].startswith("[gopher server]"),
                          "the smaller desktop")
        self.assertEqual(lines[0].strip(), "vardeln Monitor")
        pane.type("who")
        pane.keys("Enter")
        pane.wait(lambda l: any(line.rstrip() == "# who" for line in l), "who after the resize")
        pane.tmux("resize-window", "-t", "t", "-x", "3", "-y", "1")
        pane.wait(lambda l: len(l) == 1, "a one-line desktop")
        pane.tmux("resize-window", "-t", "t", "-x", "80", "-y", "20")
        pane.wait(lambda l: len(l) == 20 and l[-1].startswith("[gopher server]"), "the desktop back")
        self.assertEqual(pane.exit_code(), None)
        pane.keys("C-c")
        self.assert_restored(pane)


if __name__ == "__main__":
    harness.main()
