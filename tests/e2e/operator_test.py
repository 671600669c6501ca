"""Operator commands typed into the monitor of the installed server
(headless: through standard input): lock, unlock, who, debug, help, the
program start, and lines that are no command.
"""

import os
import shutil

import harness

END = b"\r\n.\r\n"
SITE = {
    "~gopher.tab": "\tabout\tabout.txt\t0\n",
    "menu.gm": "0About\tabout\thost\t70\r\n",
    "about.txt": "about this site\r\n",
}
ABOUT = SITE["about.txt"].encode() + END


class Operator(harness.ServerTestCase):
    SITE = SITE

    @classmethod
    def set_up_server(cls):
        """Waits for the start-up lines, which come before any command."""
        # The start-up lines come first; commands are typed after them.
        cls.server.wait_for_output("starting message loop")

    def command(self, line, reply_lines):
        """Types a command and returns the reply_lines lines after its echo."""
        mark = self.server.mark()
        self.server.type_line(line)
        echo = "# " + line
        harness.wait_until(lambda: self._after_echo(mark, echo, reply_lines) is not None)
        lines = self._after_echo(mark, echo, reply_lines)
        self.assertIsNotNone(lines, self.server.output_text())
        return [l.rstrip() for l in lines]

    def _after_echo(self, mark, echo, count):
        out = self.server.output()[mark:]
        for i, line in enumerate(out):
            if line.rstrip() == echo.rstrip() and len(out) >= i + 1 + count:
                return out[i + 1:i + 1 + count]
        return None

    def test_lock_and_unlock(self):
        self.assertEqual(self.command("lock", 2), ["* system is locked", ""])
        locked = self.server.answer_file("locked.txt") + END
        self.assertEqual(self.server.request("about"), locked)
        self.assertEqual(self.server.request("nothing"), locked)
        self.assertEqual(self.command("unlock", 2), ["* system is unlocked", ""])
        self.assertEqual(self.server.request("about"), ABOUT)

    def test_commands_are_case_sensitive_and_exact(self):
        self.assertEqual(self.command("LOCK", 1), ["* LOCK"])
        self.assertEqual(self.server.request("about"), ABOUT)
        self.assertEqual(self.command(" who", 1), ["*  who"])
        self.assertEqual(self.command("lockdown", 1), ["* lockdown"])
        self.assertEqual(self.server.request("about"), ABOUT)

    def test_who_lists_the_idle_clients(self):
        self.assertEqual(self.command("who", 1), [""])
        conns = [self.server.connect(), self.server.connect()]
        try:
            # Both are accepted once the monitor has shown them connected.
            mark = self.server.mark()
            harness.wait_until(lambda: sum("connected" in l for l in self.server.output()[mark:]) >= 2
                               or self._connected_count() >= 2)
            lines = self.command("who   ", 5)
            self.assertEqual(lines, ["127.0.0.1:", "   0, 0, 0, 00000000",
                                     "127.0.0.1:", "   0, 0, 0, 00000000", ""])
        finally:
            for c in conns:
                c.close()

    def _connected_count(self):
        return sum(l.endswith("\tconnected ...") for l in self.server.syslog_lines())

    def test_debug_switches_the_socket_event_lines(self):
        self.assertEqual(self.command("debug 1", 2), ["debug= 0085", ""])
        mark = self.server.mark()
        self.assertEqual(self.server.request("about"), ABOUT)
        self.server.wait_for_output("received data", since=mark)
        self.server.wait_for_output("sending 17 bytes", since=mark)  # then the 5 of the end line

        self.assertEqual(self.command("debug 0", 2), ["debug= 0084", ""])
        mark = self.server.mark()
        self.assertEqual(self.server.request("about"), ABOUT)
        self.server.wait_for_output("about.txt, 22 bytes", since=mark)
        self.assertFalse(any("received data" in l for l in self.server.output()[mark:]))

        self.assertEqual(self.command("debugger", 1), ["debug= 0084"])
        self.assertEqual(self.command("debug -5", 1), ["debug= 0085"])
        self.assertEqual(self.command("debug", 1), ["debug= 0084"])

    def test_help_prints_the_help_file_and_empty_lines_give_no_reply(self):
        # Headless, there is no viewer: the help file's text goes to the
        # output, line by line; no "* " reply comes with it.
        with open(os.path.join(self.server.home, "vardeln.hlp"), encoding="utf-8") as f:
            help_lines = f.read().splitlines()
        mark = self.server.mark()
        self.server.type_line("help")
        self.server.type_line("")
        self.assertEqual(self.command("nothing", 1), ["* nothing"])
        out = self.server.output()[mark:]
        start = out.index(help_lines[0])
        self.assertEqual(out[start:start + len(help_lines)], help_lines)
        replies = [l for l in out if l.startswith("* ")]
        self.assertEqual(replies, ["* nothing"])

    def test_dot_space_starts_a_program(self):
        touch = shutil.which("touch")
        made = os.path.join(self.server.dir, "made-by-operator")
        mark = self.server.mark()
        self.server.type_line(". %s %s" % (touch, made))
        self.assertTrue(harness.wait_until(lambda: os.path.exists(made)))
        self.assertEqual(self.command("x", 1), ["* x"])
        self.assertFalse(any(l.startswith("* .") for l in self.server.output()[mark:]))

    def test_dot_space_with_a_program_that_cannot_start(self):
        cases = [
            ("/nonexistent-program", "file not found"),
            ("/nonexistent-dir/program arg", "path not found"),
            (self.server.dir, "access denied"),
        ]
        for line, why in cases:
            with self.subTest(line=line):
                self.assertEqual(self.command(". " + line, 2),
                                 ["* can't start %s: %s" % (line, why), ""])


if __name__ == "__main__":
    harness.main()
