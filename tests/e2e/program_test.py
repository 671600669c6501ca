"""Program entries: the script's temporary file becomes the answer, client
text reaches the script only as arguments, and the server goes on serving
other clients while a program runs.
"""

import os
import socket
import time

import harness

END = b"\r\n.\r\n"

ARGS_SH = """#!/bin/sh
# Writes every argument after the first on a line of its own into the
# file named by the first.
out=$1
shift
for a in "$@"; do printf '%s\\n' "$a"; done > "$out"
"""

SLOW_SH = """#!/bin/sh
# Waits (bounded) until the test releases it, then writes its answer.
: > started
i=0
while [ ! -f release ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
echo "slow done" > "$1"
"""

GREET_SH = """#!/bin/sh
# Greets its first argument into the file named by its second.
echo "hello $1" > "$2"
"""

NOFILE_SH = """#!/bin/sh
: > nofile-ran
"""

SITE = {
    "~gopher.tab": (
        "\targs\targs.sh $T $C $P $U\t0\n"
        "\tslow\tslow.sh $T\t0\n"
        "\tfail\tno-such-program $T\t0\n"
        "\tnofile\tnofile.sh x\t0\n"
        "\tplain\tdocs\\plain.txt\t0\n"
        "\tquote\tmy'args.sh $T it's\t0\n"
        "\tindir\tdocs;$D\\pwd.sh $T\t0\n"
        "\there\tpwd.sh $T\t0\n"
        "\tgreet\tgreet.sh $P $T\t0\n"
    ),
    "menu.gm": "0Plain\tplain\thost\t70\r\n",
    "args.sh": ARGS_SH,
    "my args.sh": ARGS_SH,
    "slow.sh": SLOW_SH,
    "nofile.sh": NOFILE_SH,
    "greet.sh": GREET_SH,
    "pwd.sh": "#!/bin/sh\npwd -P > \"$1\"\n",
    "docs/~gopher.tab": "",
    "docs/plain.txt": "plain text\r\n",
}


class Programs(harness.ServerTestCase):
    SITE = SITE

    @classmethod
    def set_up_server(cls):
        """Keeps the server's invalid answer for the tests."""
        cls.invalid = cls.server.answer_file("invalid.txt") + END

    def data_path(self, *parts):
        return os.path.join(self.server.data, *parts)

    def assert_no_temp_files(self):
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()),
                        "left in TMPDIR: %s" % self.server.temp_files())

    def test_script_output_is_the_answer_and_goes_with_the_close(self):
        answer = self.server.request("args hello")
        self.assertEqual(answer, b"127.0.0.1\nhello\n" + END)
        self.assert_no_temp_files()

    def test_params_words_and_client_address_are_arguments(self):
        answer = self.server.request("args p1 p2\tw1 w2")
        self.assertEqual(answer, b"127.0.0.1\np1\np2\nw1\nw2\n" + END)
        self.assertEqual(self.server.curl(self.server.url("args p1\tw1", "7")),
                         b"127.0.0.1\np1\nw1\n" + END)
        self.assert_no_temp_files()

    def test_hostile_text_is_only_arguments(self):
        d = self.server.dir
        hostile = ("x; touch %s/pwned1 $(touch %s/pwned2) `touch %s/pwned3` | ${IFS}touch\t"
                   "x; rm -rf pwned7 $(id) `id` & touch %s/pwned4 && touch %s/pwned5 > %s/pwned6"
                   % (d, d, d, d, d, d))
        before = sorted(os.listdir(self.server.data))
        answer = self.server.request("args " + hostile)
        self.assertTrue(answer.endswith(END))
        lines = answer[:-len(END)].decode().split("\n")
        self.assertEqual(lines[0], "127.0.0.1")
        self.assertIn("$(touch", lines)
        self.assertIn("`touch", lines)
        self.assertIn("x;", lines)
        self.assertIn("|", lines)
        self.assertIn("$(id)", lines)
        self.assertIn("${IFS}touch", lines)
        self.assertIn("&&", lines)
        self.assertIn(">", lines)
        for name in os.listdir(d):
            self.assertFalse(name.startswith("pwned"), "a client's text ran a command")
        self.assertEqual(sorted(os.listdir(self.server.data)), before)
        self.assert_no_temp_files()

    def test_client_text_never_moves_the_tables_own_arguments(self):
        # The value writes its temporary file after the client's text: a
        # blank there would make the program write where the client says,
        # a lone quote would swallow the file's name.
        target = os.path.join(self.server.dir, "chosen-by-the-client")
        for params in ["attacker " + target, '"', 'x"y', '"a b"', "a\"" + target]:
            with self.subTest(params=params):
                self.assertEqual(self.server.request("greet " + params), self.invalid)
                self.assertFalse(os.path.exists(target))
        self.assertEqual(self.server.request("greet world"), b"hello world\n" + END)
        self.assert_no_temp_files()

    def test_apostrophe_in_the_program_and_working_directory(self):
        self.assertEqual(self.server.request("quote"), b"it's\n" + END)
        docs = os.path.realpath(self.data_path("docs")).encode()
        self.assertEqual(self.server.request("indir"), docs + b"\n" + END)
        data = os.path.realpath(self.server.data).encode()
        self.assertEqual(self.server.request("here"), data + b"\n" + END)
        self.assert_no_temp_files()

    def test_program_that_cannot_start(self):
        self.assertEqual(self.server.request("fail"), self.invalid)
        self.assert_no_temp_files()

    def test_program_without_an_answer_file(self):
        self.assertEqual(self.server.request("nofile"), self.invalid)
        self.assertTrue(os.path.exists(self.data_path("nofile-ran")))

    def test_other_clients_are_served_while_a_program_runs(self):
        for name in ("started", "release"):
            if os.path.exists(self.data_path(name)):
                os.remove(self.data_path(name))
        with self.server.connect() as slow:
            slow.sendall(b"slow\r\n")
            self.assertTrue(harness.wait_until(lambda: os.path.exists(self.data_path("started"))),
                            "the slow program did not start")
            # Two clients at once, while the program still waits.
            first = self.server.connect()
            second = self.server.connect()
            try:
                first.sendall(b"plain\r\n")
                second.sendall(b"args both\r\n")
                answers = [harness.read_to_end(conn) for conn in (first, second)]
            finally:
                first.close()
                second.close()
            self.assertEqual(answers[0], b"plain text\r\n" + END)
            self.assertEqual(answers[1], b"127.0.0.1\nboth\n" + END)
            self.assertFalse(os.path.exists(self.data_path("release")))
            slow.setblocking(False)
            try:
                early = slow.recv(100)
            except BlockingIOError:
                early = None
            self.assertIsNone(early, "the slow request answered before its program ended")

            with open(self.data_path("release"), "w"):
                pass
            slow.settimeout(harness.REQUEST_TIMEOUT)
            data = harness.read_to_end(slow)
        self.assertEqual(data, b"slow done\n" + END)
        self.assert_no_temp_files()


class Shutdown(harness.TestCase):
    def test_shutdown_removes_the_temporary_answers_still_being_sent(self):
        site = {
            "~gopher.tab": "\tbig\tbig.sh $T\t9\n",
            "menu.gm": "0Big\tbig\thost\t70\r\n",
            "big.sh": "#!/bin/sh\nhead -c 64000000 /dev/zero > \"$1\"\n",
        }
        with harness.Server(harness.ROOT, site) as server:
            # A reader with a small receive buffer that takes one piece and
            # then stops: the answer, far larger than what the socket buffers
            # of both sides hold, is still open when the server is told to end.
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as reader:
                reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                reader.settimeout(harness.REQUEST_TIMEOUT)
                reader.connect(("127.0.0.1", server.port))
                reader.sendall(b"big\r\n")
                self.assertTrue(reader.recv(1000))
                self.assertTrue(server.temp_files())
                self.assertEqual(server.stop(), 0)
                self.assertEqual(server.temp_files(), [])


if __name__ == "__main__":
    harness.main()
