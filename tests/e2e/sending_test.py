"""Answers reach the client byte for byte however the server moves them
from the file to the socket: byte files of 0, 1, 16384, 16385 bytes and of
1 MiB and 7, and text files with and without their own end line, to curl
and to a raw socket, plain and over TLS; the monitor's summary and the log
record count what was sent. A file that changes while a client that
stopped reading holds its answer back ends that answer cleanly: shrunk to
nothing, the client gets what had been sent (and a text its end line);
grown, the file as it was when sending began."""

import os
import re
import socket

import harness
import tls_test

END = b"\r\n.\r\n"


def pattern(size, seed=0):
    """Bytes that show where each one stands: a piece out of place, doubled
    or missing makes the comparison fail."""
    return bytes(((i * 7 + i // 251 + seed) & 0xFF) for i in range(size))


BYTE_FILES = {size: pattern(size) for size in (0, 1, 16384, 16385, (1 << 20) + 7)}

# Text files: name, content, what the client gets.
TEXT_FILES = [
    ("lines", b"two lines\r\nof text\r\n", b"two lines\r\nof text\r\n" + END),
    ("unended", b"no line end at all", b"no line end at all" + END),
    ("empty", b"", END),
    ("own", b"0Doc\tdoc\tlocalhost\t70\r\n.\r\n", b"0Doc\tdoc\tlocalhost\t70\r\n.\r\n"),
    ("only", b".\r\n", b".\r\n"),
    ("long", b"".join(b"line %06d\r\n" % i for i in range(40000)),
     b"".join(b"line %06d\r\n" % i for i in range(40000)) + END),
]

# Larger than what the host's socket buffers hold for a client that does
# not read.
STALLED_SIZE = 16 << 20


def site():
    tab = "".join("\tb%d\tb%d.bin\t9\n" % (size, size) for size in BYTE_FILES)
    tab += "".join("\t%s\t%s.txt\t0\n" % (name, name) for name, _, _ in TEXT_FILES)
    for name in ("shrinks", "grows"):
        tab += "\t%s.bin\t%s.bin\t9\n\t%s.txt\t%s.txt\t0\n" % (name, name, name, name)
    files = {"~gopher.tab": tab}
    files.update({"b%d.bin" % size: data for size, data in BYTE_FILES.items()})
    files.update({"%s.txt" % name: content for name, content, _ in TEXT_FILES})
    return files


def record_counts(server):
    """The byte counts of the log's "N bytes" records so far."""
    return [int(m.group(1)) for line in server.syslog_lines()
            for m in [re.search(r"\t(\d+) bytes$", line)] if m]


class Plain(harness.ServerTestCase):
    SITE = site()

    def check_counted(self, mark, records, name, size):
        """The summary line and the log record of the answer just sent
        (`records`: the log's byte counts before it)."""
        self.server.wait_for_output("%s, %d bytes" % (name, size), since=mark)
        before = records.count(size)
        self.assertTrue(harness.wait_until(lambda: record_counts(self.server).count(size) > before),
                        self.server.syslog_lines())

    def test_byte_files_to_a_raw_socket_and_curl(self):
        for size, data in BYTE_FILES.items():
            with self.subTest(size=size):
                mark, records = self.server.mark(), record_counts(self.server)
                got = self.server.request("b%d" % size)
                self.assertEqual(len(got), size)
                self.assertTrue(got == data)
                self.check_counted(mark, records, "b%d.bin" % size, size)
                self.assertTrue(self.server.curl(self.server.url("b%d" % size, "9")) == data)

    def test_text_files_with_and_without_their_own_end_line(self):
        for name, _, expected in TEXT_FILES:
            with self.subTest(name):
                mark, records = self.server.mark(), record_counts(self.server)
                self.assertEqual(self.server.request(name), expected)
                self.check_counted(mark, records, "%s.txt" % name, len(expected))
                self.assertEqual(self.server.curl(self.server.url(name, "0")), expected)

    def stall(self, selector):
        """A client with a small receive buffer that asks for an answer and
        does not read it; returns once the server's sending has blocked."""
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            conn.settimeout(harness.REQUEST_TIMEOUT)
            conn.connect(("127.0.0.1", self.server.port))
            mark = self.server.mark()
            conn.sendall(selector.encode() + b"\r\n")
            # At the debug level a send that would block shows as -1.
            self.server.wait_for_output("sending -1 bytes", since=mark)
        except BaseException:
            conn.close()
            raise
        return conn

    def test_a_file_that_shrinks_or_grows_while_it_is_sent(self):
        mark = self.server.mark()
        self.server.type_line("debug 1")
        self.server.wait_for_output("debug= 0085", since=mark)
        try:
            for name, text in (("shrinks.bin", False), ("shrinks.txt", True),
                               ("grows.bin", False), ("grows.txt", True)):
                with self.subTest(name):
                    data = pattern(STALLED_SIZE, seed=len(name))
                    path = os.path.join(self.server.data, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    mark, records = self.server.mark(), record_counts(self.server)
                    with self.stall(name) as conn:
                        if name.startswith("shrinks"):
                            os.truncate(path, 0)
                        else:
                            with open(path, "ab") as f:
                                f.write(b"grown while it was sent\r\n")
                        got = harness.read_to_end(conn)
                    tail = END if text else b""
                    self.assertTrue(got.endswith(tail))
                    sent = got[:len(got) - len(tail)]
                    if name.startswith("shrinks"):
                        self.assertLess(len(sent), len(data))
                        self.assertGreater(len(sent), 0)
                        self.assertTrue(sent == data[:len(sent)])
                    else:
                        self.assertEqual(len(sent), len(data))
                        self.assertTrue(sent == data)
                    self.check_counted(mark, records, name, len(got))
        finally:
            mark = self.server.mark()
            self.server.type_line("debug 0")
            self.server.wait_for_output("debug= 0084", since=mark)


class OverTls(tls_test.TlsCase):
    SITE = site()

    def test_byte_and_text_files_over_tls(self):
        cases = [("b%d" % size, "/9b%d" % size, data) for size, data in BYTE_FILES.items()]
        cases += [(name, "/0" + name, expected) for name, _, expected in TEXT_FILES]
        for selector, path, expected in cases:
            with self.subTest(selector):
                got = tls_test.tls_request(self.server.port, selector.encode(), self.cert)
                self.assertEqual(len(got), len(expected))
                self.assertTrue(got == expected)
                self.assertTrue(self.curl_tls(path) == expected)


if __name__ == "__main__":
    harness.main()
