"""The command line: -p/--port, -d/--data, --headless, -h/--help,
-V/--version; an option that is not known ends the program with the usage
on standard error and status 2; options never change vardeln.ini.
"""

import os
import subprocess

import harness

END = b"\r\n.\r\n"
SITE = {
    "~gopher.tab": "",
    "menu.gm": "iHello\t\thost\t70\r\n",
    "other/~gopher.tab": "",
    "other/menu.gm": "iOther folder\t\thost\t70\r\n",
}


def run_program(args, env=None):
    """Runs the installed program with arguments; no server is started."""
    program = os.path.join(harness.ROOT, "bin", "vardeln")
    environment = dict(os.environ)
    environment.pop("PLATFORM_DISPLAY", None)
    environment.update(env or {})
    return subprocess.run([program] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment, timeout=harness.STOP_TIMEOUT)


class Usage(harness.TestCase):
    def test_help_and_version_end_at_once(self):
        for args in (["-h"], ["--help"]):
            with self.subTest(args=args):
                result = run_program(args)
                self.assertEqual(result.returncode, 0)
                text = result.stdout.decode()
                self.assertTrue(text.startswith("Usage: vardeln [OPTION]...\n"), text)
                for option in ("--port N", "--data DIR", "--headless", "--help", "--version"):
                    self.assertIn(option, text)
                self.assertEqual(result.stderr, b"")
        for args in (["-V"], ["--version"]):
            with self.subTest(args=args):
                result = run_program(args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"vardeln 0.52\n")
                self.assertEqual(result.stderr, b"")

    def test_command_lines_not_understood(self):
        cases = [
            (["-x"], "unknown option '-x'"),
            (["--verbose"], "unknown option '--verbose'"),
            (["-hx"], "unknown option '-hx'"),
            (["--help=yes"], "option '--help' takes no value"),
            (["-p"], "option '-p' needs a value"),
            (["--data"], "option '--data' needs a value"),
            (["--data="], "option '--data' needs a value"),
            (["-p", "abc"], "invalid port 'abc' (a number from 1 to 65535)"),
            (["--port=0"], "invalid port '0' (a number from 1 to 65535)"),
            (["--port", "65536"], "invalid port '65536' (a number from 1 to 65535)"),
            (["-p", " 80"], "invalid port ' 80' (a number from 1 to 65535)"),
            (["serve"], "unexpected argument 'serve'"),
            (["--", "-p"], "unexpected argument '-p'"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                result = run_program(args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines[0], "vardeln: " + reason)
                self.assertEqual(lines[1], "Usage: vardeln [OPTION]...")


class Options(harness.TestCase):
    def test_port_option_wins_over_the_file_and_leaves_it_alone(self):
        for form in (["-p", "{port}"], ["-p{port}"], ["--port", "{port}"], ["--port={port}"]):
            with self.subTest(form=form):
                # The file names a port that the run must not use.
                ini = "[config]\nport=1\n[TEXT-FILES]\n*.gm=1\n"
                with harness.Server(harness.ROOT, SITE, ini_text=ini, args=form) as server:
                    self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)
                    text = server.read_ini()
                    self.assertIn("port=1\n", text)
                    self.assertNotIn(str(server.port), text)

    def test_data_option_relative_to_the_current_directory(self):
        # The harness starts the program in the run's directory, which
        # holds the data tree as data/; "data/other" is its subfolder.
        for form in (["-d", "data/other"], ["--data=data/other"]):
            with self.subTest(form=form):
                with harness.Server(harness.ROOT, SITE, args=form) as server:
                    self.assertEqual(server.request(""), SITE["other/menu.gm"].encode() + END)
                    self.assertNotIn("other", server.read_ini())

    def test_data_option_names_a_missing_folder(self):
        with harness.Server(harness.ROOT, SITE, args=["-d", "/nonexistent/site"]) as server:
            self.assertEqual(server.request(""), server.answer_file("invalid.txt") + END)
            self.assertIn("warning: data folder /nonexistent/site doesn't exist; every request is "
                          "answered with invalid.txt", "\n".join(server.output()))

    def test_headless_option(self):
        # PLATFORM_DISPLAY=terminal would draw the desktop; --headless wins
        # (with pipes for its streams the terminal could not be made
        # anyway, so what shows is the monitor's lines on standard output).
        with harness.Server(harness.ROOT, SITE, args=["--headless"],
                            env={"PLATFORM_DISPLAY": "terminal"}) as server:
            server.wait_for_output("starting message loop ...")
            self.assertEqual(server.request(""), SITE["menu.gm"].encode() + END)
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    harness.main()
