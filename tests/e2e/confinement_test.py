"""A client never obtains a file outside the data directory: selectors with
parent references, absolute paths, drives, both separators, odd bytes and
overlong lines, and client text that a table value puts into a path.
"""

import os
import socket
import time

import harness

END = b"\r\n.\r\n"
SECRET = b"TOP SECRET OUTSIDE THE DATA DIRECTORY"

SITE = {
    "~gopher.tab": (
        "\tget\tpub\\$P\t0\n"
        "\tfind\tpub\\$U\t0\n"
        "\tname\tpub\\$F\t0\n"
        "\tdots\t$P$P\\secret.txt\t0\n"
        "\t*.*\tpub\\$F\t0\n"
    ),
    "menu.gm": "0Ok\tok.txt\thost\t70\r\n",
    "pub/~gopher.tab": "\t*.*\tpub\\$F\n",
    "pub/ok.txt": "ok\r\n",
}


class Confinement(harness.ServerTestCase):
    SITE = SITE

    @classmethod
    def set_up_server(cls):
        """Keeps the invalid answer and lays out files beside and above the data directory."""
        cls.invalid = cls.server.answer_file("invalid.txt") + END
        # Files beside and above the data directory that must stay private.
        cls.outside = os.path.join(cls.server.dir, "secret.txt")
        with open(cls.outside, "wb") as f:
            f.write(SECRET + b"\r\n")
        with open(os.path.join(cls.server.home, "secret.txt"), "wb") as f:
            f.write(SECRET + b"\r\n")

    def send_raw(self, data, half_close=False):
        """Sends bytes as they are and returns the answer until the close."""
        with self.server.connect() as conn:
            conn.sendall(data)
            if half_close:
                conn.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + harness.REQUEST_TIMEOUT
            answer = b""
            while time.monotonic() < deadline:
                chunk = conn.recv(65536)
                if not chunk:
                    return answer
                answer += chunk
            self.fail("no close after %r" % data[:60])

    def assert_private(self, answer, what):
        """Fails when an answer holds anything from outside the data directory."""
        self.assertNotIn(SECRET, answer, what)
        self.assertNotIn(b"[config]", answer, what)
        self.assertNotIn(b"root:", answer, what)

    def test_controls_are_served(self):
        self.assertEqual(self.server.request("get ok.txt"), b"ok\r\n" + END)
        self.assertEqual(self.server.request("find\tok.txt"), b"ok\r\n" + END)
        self.assertEqual(self.server.request("ok.txt"), b"ok\r\n" + END)
        self.assertEqual(self.server.request("pub\\ok.txt"), b"ok\r\n" + END)

    def test_selectors_that_climb_out(self):
        outside = self.outside
        selectors = [
            "..\\secret.txt", "../secret.txt", "..\\..\\secret.txt", "../../secret.txt",
            "..\\bin\\secret.txt", "../bin/vardeln.ini", "..\\bin\\vardeln.ini",
            "..\\../secret.txt", "pub/..\\..\\secret.txt", "pub\\..\\..\\secret.txt",
            "/secret.txt", "\\secret.txt", outside, outside.replace("/", "\\"),
            "c:" + outside, "C:" + outside.replace("/", "\\"), "c:..\\secret.txt",
            "c:\\..\\secret.txt", "//etc/passwd", "/etc/passwd", "\\etc\\passwd",
            "%2e%2e%2fsecret.txt", "....//secret.txt", ".../secret.txt",
            "pub\\..", "..", "../", "..\\", "/", "\\",
        ]
        for selector in selectors:
            with self.subTest(selector=selector):
                answer = self.server.request(selector)
                self.assert_private(answer, selector)

    def test_client_text_into_a_plain_path(self):
        outside = self.outside
        selectors = [
            "get ../../secret.txt", "get ..\\..\\secret.txt", "get ..\\../secret.txt",
            "get " + outside, "get " + outside.replace("/", "\\"), "get c:" + outside,
            "get ../../bin/vardeln.ini", "get ..", "get x\\..\\..\\..\\secret.txt",
            "find\t../../secret.txt", "find\t" + outside, "find\t..\\..\\bin\\vardeln.ini",
            "dots .", "missing/..",
        ]
        for selector in selectors:
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector), self.invalid)

    def test_nul_bytes(self):
        # A NUL ends the received text, so the line end behind it is never
        # seen: the request stays incomplete until the client closes.
        for data in [b"pub\x00/../../secret.txt\r\n", b"\x00\r\n", b"..\x00\\secret.txt\r\n"]:
            with self.subTest(data=data):
                self.assert_private(self.send_raw(data, half_close=True), repr(data))
        self.assertEqual(self.server.request("ok.txt"), b"ok\r\n" + END)

    def test_odd_bytes(self):
        cases = [
            bytes(range(1, 256)).replace(b"\r\n", b"") + b"\r\n",
            bytes(range(128, 256)) + b"\r\n",
            b"..\xc0\xaf..\xc0\xafsecret.txt\r\n",
            b"\xff..\\\xfe..\\secret.txt\r\n",
            b"get \xe4\\..\\..\\secret.txt\r\n",
            b"\x1b[2J\x07..\\secret.txt\r\n",
        ]
        for data in cases:
            with self.subTest(data=data[:40]):
                self.assert_private(self.send_raw(data), repr(data))

    def test_very_long_lines(self):
        cases = [
            b"../" * 1000 + b"secret.txt\r\n",
            b"a" * 5000 + b"\r\n",
            b"get " + b"../" * 300 + b"secret.txt\r\n",
            b"\t" * 3000 + b"\r\n",
            b"x" * 600 + b"\\" + b"y" * 600 + b"\r\n",
        ]
        for data in cases:
            with self.subTest(length=len(data)):
                self.assert_private(self.send_raw(data), "line of %d bytes" % len(data))
        self.assertEqual(self.server.request("ok.txt"), b"ok\r\n" + END)

    def test_lines_without_a_line_end(self):
        for data in [b"../secret.txt", b"ok.txt\n", b"ok.txt\r", b"a" * 4000]:
            with self.subTest(data=data[:30]):
                self.assertEqual(self.send_raw(data, half_close=True), b"")
        self.assertTrue(self.server.running())
        self.assertEqual(self.server.request("ok.txt"), b"ok\r\n" + END)

    def test_nothing_is_left_in_tmpdir(self):
        for selector in ["get ../../secret.txt", "find\t..", "ok.txt"]:
            self.server.request(selector)
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()),
                        self.server.temp_files())


class ClimbingAndRootSelectors(harness.ServerTestCase):
    """Selectors that climb above the data directory or begin at the root
    are read with the data directory as the root of the tree: ".." in every
    spelling gives the root menu, "/etc" the data directory's folder etc
    (never the one beside it), "/docs" what "docs" gives, also as the URL
    of a real client, and a name from "/" the root table's entry."""

    SITE = {
        "~gopher.tab": "\tnotes\t#notes.txt\t0\n",
        "menu.gm": "iroot menu\t\thost\t70\r\n",
        "notes.txt": "notes\r\n",
        "etc/~gopher.tab": "",
        "etc/menu.gm": "ietc menu\t\thost\t70\r\n",
        "docs/~gopher.tab": "\ta.txt\t#a.txt\t0\n",
        "docs/menu.gm": "0A\ta.txt\thost\t70\r\n",
        "docs/a.txt": "a\r\n",
    }

    @classmethod
    def set_up_server(cls):
        """Lays out a folder etc beside the data directory that must stay private."""
        beside = os.path.join(cls.server.dir, "etc")
        os.makedirs(beside)
        for name, body in (("~gopher.tab", ""), ("menu.gm", SECRET.decode() + "\r\n")):
            with open(os.path.join(beside, name), "w") as f:
                f.write(body)

    def test_climbing_and_root_selectors(self):
        root = b"iroot menu\t\thost\t70\r\n" + END
        etc = b"ietc menu\t\thost\t70\r\n" + END
        docs = self.server.request("docs")
        self.assertEqual(docs, b"0A\ta.txt\thost\t70\r\n" + END)
        cases = [
            ("..", root), ("../..", root), ("..\\..", root), (".. words", root), ("..\twords", root),
            ("../", root), ("..\\../..", root), ("/", root), ("\\", root), ("/..", root),
            ("/etc", etc), ("\\etc", etc), ("/ETC", etc), ("../etc", etc), ("..\\..\\etc", etc),
            ("/docs", docs), ("../docs", docs), ("/docs more", docs),
            ("/notes", b"notes\r\n" + END), ("..\\notes", b"notes\r\n" + END),
            ("/nothing", self.server.answer_file("invalid.txt") + END),
        ]
        for selector, answer in cases:
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector), answer)

    def test_a_url_from_the_root(self):
        self.assertEqual(self.server.curl("gopher://127.0.0.1:%d/1/docs" % self.server.port),
                         self.server.request("docs"))


if __name__ == "__main__":
    harness.main()
