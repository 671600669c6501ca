"""The installed echo console (konsel-echo) run headless: lines from
standard input are typed into it, its console text comes out on standard
output, and neither a fast writer, a regular file, control bytes nor a
reader that goes away breaks it.
"""

import os
import signal
import subprocess
import tempfile
import threading

import harness

TIMEOUT = 20.0


def program():
    return os.path.join(harness.ROOT, "bin", "konsel-echo")


def environment():
    env = dict(os.environ)
    env["PLATFORM_DISPLAY"] = "headless"
    return env


def echoed(lines):
    """What the console shows for entered lines: the prompt and the line
    (the console's own echo), then the program's copy."""
    return "".join("> %s\n%s\n" % (l, l) for l in lines)


class EchoConsole(harness.TestCase):
    def run_with(self, stdin_bytes):
        done = subprocess.run([program()], input=stdin_bytes, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=environment(), timeout=TIMEOUT)
        return done.returncode, done.stdout.decode("utf-8")

    def test_lines_written_at_once_are_each_echoed(self):
        # Short and empty lines too: each is typed only once the program
        # waits for it, so none loses its Enter between two reads.
        lines = ["hello", "", "x", "a somewhat longer line of text", "y", ""]
        code, out = self.run_with(("\n".join(lines) + "\nquit\nnever read\n").encode())
        self.assertEqual(code, 0)
        self.assertEqual(out, echoed(lines) + "> quit\n")

    def test_carriage_returns_before_line_feeds_are_dropped(self):
        code, out = self.run_with(b"dos\r\nline\r\nquit\r\n")
        self.assertEqual(code, 0)
        self.assertEqual(out, echoed(["dos", "line"]) + "> quit\n")

    def test_a_regular_file_as_input(self):
        lines = ["line %d" % i for i in range(300)]
        with tempfile.TemporaryFile() as f:
            f.write(("\n".join(lines) + "\nquit\n").encode())
            f.seek(0)
            done = subprocess.run([program()], stdin=f, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=environment(), timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout.decode(), echoed(lines) + "> quit\n")

    def test_characters_from_128_up_come_back_as_typed(self):
        # Both the console's own echo and the program's copy of the line.
        lines = ["caf\u00e9 \u00a3 \u00fcber", "\u00c4rger \u00f1"]
        code, out = self.run_with(("\n".join(lines) + "\nquit\n").encode("utf-8"))
        self.assertEqual(code, 0)
        self.assertEqual(out, echoed(lines) + "> quit\n")

    def test_control_bytes_never_reach_the_output(self):
        code, out = self.run_with(b"red \x1b[31mtext\x07\x01\nquit\n")
        self.assertEqual(code, 0)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x07", out)
        # Escape is a key that the console refuses; the rest is typed.
        self.assertEqual(out, echoed(["red [31mtext"]) + "> quit\n")

    def test_lines_typed_one_by_one_and_the_end_of_input(self):
        proc = subprocess.Popen([program()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment())
        try:
            seen = []
            lock = threading.Lock()

            def reader():
                for raw in proc.stdout:
                    with lock:
                        seen.append(raw.decode().rstrip("\n"))

            t = threading.Thread(target=reader, daemon=True)
            t.start()
            for word in ["one", "two", "three"]:
                proc.stdin.write((word + "\n").encode())
                proc.stdin.flush()
                harness.wait_until(lambda: word in seen, timeout=TIMEOUT)
            with lock:
                self.assertEqual(seen, ["> one", "one", "> two", "two", "> three", "three"])
            # The end of input stops the reading and nothing else.
            proc.stdin.close()
            self.assertIsNone(proc.poll())
            # SIGTERM closes the console as the user would: xgets ends.
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(TIMEOUT), 0)
            t.join(TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def test_a_reader_that_goes_away_does_not_stop_the_program(self):
        proc = subprocess.Popen([program()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=environment())
        try:
            proc.stdout.close()
            proc.stdin.write(b"".join(b"line %d\n" % i for i in range(200)) + b"quit\n")
            proc.stdin.close()
            self.assertEqual(proc.wait(TIMEOUT), 0, "no SIGPIPE ends it")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    harness.main()
