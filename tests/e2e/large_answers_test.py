"""Answers past 2 GiB and 4 GiB: a sparse byte file of 4 GiB and a few bytes,
and a program's answer of 2 GiB and one byte, go to a client that counts
every byte; the summary line on the monitor and the log record give the
whole count (never a negative or wrapped number), the connection ends with
the end-of-text line where one belongs, and the temporary answer goes with
the close. The files are sparse, so the test needs no disk space; the
bytes cross the loopback interface in a few seconds.
"""

import os
import re
import socket
import time

import harness

END = b"\r\n.\r\n"
GIB = 1 << 30
# Just past 4 GiB: a count kept in 32 bits wraps to 5.
SPARSE_SIZE = 4 * GIB + 5
# Just past 2 GiB: a signed 32-bit count overflows.
PROGRAM_SIZE = 2 * GIB + 1
TAIL = b"tail\n"

# Writes a sparse answer of the size given, ending in TAIL, into the file
# named by its second argument.
BIG_SH = """#!/bin/sh
truncate -s $(($1 - 5)) "$2"
printf 'tail\\n' >> "$2"
"""

SITE = {
    "~gopher.tab": (
        "\tsparse\tsparse.bin\t9\n"
        "\tbig\tbig.sh %d $T\t0\n" % PROGRAM_SIZE
    ),
    "big.sh": BIG_SH,
}


def count_answer(server, selector):
    """Requests a selector and reads the answer to its end, keeping only
    the byte count and the last bytes; returns (count, last 16 bytes)."""
    deadline = time.monotonic() + 300 * harness.TIME_SCALE
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    count = 0
    tail = b""
    with server.connect() as conn:
        conn.sendall(selector.encode() + b"\r\n")
        while True:
            if time.monotonic() > deadline:
                raise TimeoutError("no end of %r after %d bytes" % (selector, count))
            n = conn.recv_into(view)
            if n == 0:
                return count, tail
            count += n
            tail = (tail + bytes(view[max(0, n - 16):n]))[-16:]


class LargeAnswers(harness.ServerTestCase):
    SITE = SITE

    @classmethod
    def set_up_server(cls):
        path = os.path.join(cls.server.data, "sparse.bin")
        with open(path, "wb") as f:
            f.truncate(SPARSE_SIZE - len(TAIL))
            f.seek(SPARSE_SIZE - len(TAIL))
            f.write(TAIL)

    def assert_counted(self, sent):
        """The summary line and the log record give the count in full."""
        text = "%d bytes" % sent
        self.server.wait_for_output(text)
        self.assertTrue(harness.wait_until(
            lambda: any(l.endswith("\t" + text) for l in self.server.syslog_lines())),
            "no log record %r in:\n%s" % (text, "\n".join(self.server.syslog_lines()[-10:])))
        negative = [l for l in self.server.output() + self.server.syslog_lines()
                    if re.search(r"-\d+ bytes", l)]
        self.assertEqual(negative, [])

    def test_a_sparse_file_past_four_gib(self):
        count, tail = count_answer(self.server, "sparse")
        self.assertEqual(count, SPARSE_SIZE)
        self.assertTrue(tail.endswith(TAIL), tail)
        self.assert_counted(SPARSE_SIZE)
        self.assertTrue(self.server.running(), self.server.output_text())

    def test_a_program_answer_past_two_gib(self):
        count, tail = count_answer(self.server, "big")
        # A .tmp answer is text: the end-of-text line follows it.
        self.assertEqual(count, PROGRAM_SIZE + len(END))
        self.assertTrue(tail.endswith(TAIL + END), tail)
        self.assert_counted(PROGRAM_SIZE + len(END))
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()),
                        "left in TMPDIR: %s" % self.server.temp_files())
        self.assertTrue(self.server.running(), self.server.output_text())


if __name__ == "__main__":
    harness.main()
