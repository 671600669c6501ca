"""Connections of the installed server: the idle sweep with a fast clock,
requests in odd pieces, long lines, clients that leave early, slow
readers, many clients at once, and the per-connection section of
vardeln.ini.
"""

import re
import socket

import harness

END = b"\r\n.\r\n"
BIG = bytes((i * 31 + 7) % 256 for i in range(4 << 20))
SITE = {
    "~gopher.tab": "\tabout\tabout.txt\t0\n\tbig\tbig.bin\t9\n",
    "menu.gm": "0About\tabout\thost\t70\r\n",
    "about.txt": "about this site\r\n",
    "big.bin": BIG,
}
ABOUT = SITE["about.txt"].encode() + END


class Connections(harness.ServerTestCase):
    SITE = SITE

    @classmethod
    def set_up_server(cls):
        """Keeps the server's invalid answer for the tests."""
        cls.invalid = cls.server.answer_file("invalid.txt") + END

    def test_request_a_byte_at_a_time(self):
        with self.server.connect() as conn:
            for byte in b"about\r\n":
                conn.sendall(bytes([byte]))
            self.assertEqual(harness.read_to_end(conn), ABOUT)

    def test_lf_cr_ends_a_line_too(self):
        self.assertEqual(self.server.request(b"about\n\r", raw=True), ABOUT)

    def test_line_longer_than_the_request_buffer(self):
        # Cut to 511 characters, it names nothing: the invalid answer, and
        # the server serves on.
        self.assertEqual(self.server.request("x" * 3000), self.invalid)
        self.assertEqual(self.server.request("about"), ABOUT)

    def test_bytes_after_the_line_are_ignored(self):
        self.assertEqual(self.server.request(b"about\r\nnothing\r\nmore", raw=True), ABOUT)

    def test_clients_that_leave_early(self):
        before = self.server.fd_count()
        for data in (b"", b"abo", b"about\r\n"):
            conn = self.server.connect()
            if data:
                conn.sendall(data)
            conn.close()
        # A reset in the middle of an answer does not stop the server.
        conn = self.server.connect()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.sendall(b"big\r\n")
        conn.recv(1000)
        conn.close()
        self.assertEqual(self.server.request("about"), ABOUT)
        self.assertTrue(harness.wait_until(lambda: self.server.fd_count() <= before),
                        (before, self.server.fd_count()))

    def test_slow_reader_gets_every_byte(self):
        with self.server.connect() as conn:
            conn.sendall(b"big\r\n")
            self.assertEqual(harness.read_to_end(conn, 4096), BIG)

    def test_many_clients_at_once(self):
        conns = [self.server.connect() for _ in range(40)]
        try:
            for c in conns:
                c.sendall(b"about\r\n")
            for c in conns:
                self.assertEqual(harness.read_to_end(c), ABOUT)
        finally:
            for c in conns:
                c.close()


class Sections(harness.TestCase):
    def test_closing_a_connection_deletes_its_section(self):
        sections = "".join("[%d]\nkey=value\n" % n for n in range(3, 200))
        ini = "[config]\nport={port}\n[TEXT-FILES]\n*.txt=1\n" + sections
        with harness.Server(harness.ROOT, SITE, ini_text=ini) as server:
            self.assertEqual(server.request("about"), ABOUT)
            # The records of a pass are written before the server waits
            # again, which may be a moment after the client saw the close.
            harness.wait_until(lambda: any(re.search(r"\t\d+ bytes$", l) for l in server.syslog_lines()))
            numbers = set()
            for line in server.syslog_lines():
                m = re.search(r"\((\d+)\)\t\d+ bytes$", line)
                if m:
                    numbers.add(int(m.group(1)))
            self.assertEqual(len(numbers), 1)
            sock = numbers.pop()
            # The client sees the end of the answer when the socket closes;
            # the section goes right after that.
            self.assertTrue(harness.wait_until(lambda: "[%d]\n" % sock not in server.read_ini()))
            text = server.read_ini()
            others = [n for n in range(3, 200) if n != sock]
            for n in others:
                self.assertIn("[%d]\nkey=value\n" % n, text)
            self.assertIn("[config]", text)


class IdleSweep(harness.TestCase):
    def test_silent_and_half_line_clients_are_closed(self):
        # The clock runs 100 times faster: the 30 s sweep every 0.3 s.
        with harness.Server(harness.ROOT, SITE, clock_rate=100) as server:
            silent = server.connect()
            partial = server.connect()
            partial.sendall(b"about\n")  # a lone LF ends no line
            try:
                self.assertEqual(harness.read_to_end(silent), b"")
                self.assertEqual(harness.read_to_end(partial), b"")
            finally:
                silent.close()
                partial.close()
            harness.wait_until(lambda: len([l for l in server.syslog_lines()
                                            if "vardeln: TIMEOUT (" in l]) >= 2)
            log = server.syslog_lines()
            # The record names the client.
            timeouts = [l for l in log if re.search(r"vardeln: TIMEOUT \(\d+\) from 127\.0\.0\.1$", l)]
            self.assertGreaterEqual(len(timeouts), 2, log)
            self.assertFalse(any("in use, not closed" in l for l in log))
            # The trace of the sweep is shown on the monitor.
            server.wait_for_output("system:  TIMEOUT: ")
            # A client that asks in time is still answered.
            self.assertEqual(server.request("about"), ABOUT)
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    harness.main()
