"""Nothing is lost without a word. A live system log that reads slowly
(a datagram socket whose reader sleeps a millisecond a record, so its
queue is full most of the time) gets every record of a burst of requests,
in order; one that stops reading while far more records are made than the
server holds for it (8 MiB) gets, once it reads again, every record that
was held, and a record "N records lost" whose counts add up to exactly the
records that did not come; one whose daemon restarts while the server
holds far more records than its queue takes gets them all on its new
socket. The headless monitor's lines, over a long
burst from several clients, all reach standard output when it is a
regular file; a pipe that is read slowly gets, in order, every line or a
"lines dropped" note that counts it.
"""

import fcntl
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import harness
from identity_test import DATAGRAM, Receiver

# The four records of one request, each once: what is counted.
KINDS = {
    "connected": re.compile(r"\tconnected \.\.\.$"),
    "received": re.compile(r"\treceived "),
    "sending": re.compile(r"\tsending "),
    "bytes": re.compile(r"\t\d+ bytes$"),
}
LOSS = re.compile(r"^(\d+) records lost$")


class SlowReceiver(Receiver):
    """A live system log that sleeps after each record, and that a test can
    stop reading for a while (paused)."""

    def __init__(self, path, delay):
        super().__init__(path)
        self.delay = delay
        self.reading = threading.Event()
        self.reading.set()

    def run(self):
        while True:
            if not self.reading.wait(0.1):
                if self.stopping.is_set():
                    return
                continue
            try:
                self.records.append(self.sock.recv(65536))
            except socket.timeout:
                if self.stopping.is_set():
                    return
                continue
            if self.delay:
                time.sleep(self.delay)

    def texts(self, pid):
        """The records' texts, without the datagram's header."""
        out = []
        for d in list(self.records):
            text = d.decode("utf-8", "replace")
            m = DATAGRAM.match(text)
            if m is not None and int(m.group(1)) == pid:
                out.append(text[m.end():])
        return out


class LiveLog(harness.TestCase):
    def run_with_receiver(self, delay, body):
        """Runs body(server, receiver) against a server whose system log is
        a live receiver; returns the receiver's record texts."""
        log_dir = tempfile.mkdtemp(prefix="vardeln-log-")
        receiver = SlowReceiver(os.path.join(log_dir, "log"), delay)
        receiver.start()
        try:
            env = {"SYSLOG_FILE": "", "SYSLOG_SOCKET": os.path.join(log_dir, "log")}
            with harness.Server(harness.ROOT, {"~gopher.tab": "", "menu.gm": "iHello\r\n.\r\n"},
                                env=env) as server:
                pid = server.process.pid
                body(server, receiver)
                # The last request's records end the test's records: what
                # was held before them has gone out once they are there.
                server.request(b"last")
                def last_came():
                    texts = receiver.texts(pid)
                    return any("received last" in t for t in texts) and KINDS["bytes"].search(texts[-1])

                self.assertTrue(harness.wait_until(last_came, timeout=30 * harness.TIME_SCALE),
                    "the last request's records did not come: %d records, the last %r"
                    % (len(receiver.records), receiver.texts(pid)[-6:]))
                self.assertEqual(server.stop(), 0)
            return receiver.texts(pid)
        finally:
            receiver.finish()
            shutil.rmtree(log_dir, ignore_errors=True)

    def counts(self, texts):
        """How many records of each of the four kinds came, and the sum of
        the loss records' counts."""
        got = {kind: sum(1 for t in texts if form.search(t)) for kind, form in KINDS.items()}
        lost = sum(int(m.group(1)) for t in texts for m in [LOSS.match(t)] if m)
        return got, lost

    def test_a_slow_receiver_gets_every_record_in_order(self):
        count = 800

        def burst(server, receiver):
            for i in range(count):
                server.request(b"burst-%05d" % i)

        texts = self.run_with_receiver(0.001, burst)
        got, lost = self.counts(texts)
        self.assertEqual(lost, 0, [t for t in texts if LOSS.match(t)])
        self.assertEqual(got, {kind: count + 1 for kind in KINDS})
        order = [int(m.group(1)) for t in texts for m in [re.search(r"\treceived burst-(\d+) ", t)] if m]
        self.assertEqual(order, list(range(count)))

    def test_a_receiver_that_stops_reading_learns_how_many_were_lost(self):
        # A request's records with a selector of 490 bytes take some 850
        # bytes, so some 10,000 requests fill what the server holds; 14,000
        # go well past it.
        count = 14000
        made = []

        def burst(server, receiver):
            receiver.reading.clear()
            padding = b"x" * 478

            def client(first):
                for i in range(first, count, 4):
                    server.request(b"burst-%05d-" % i + padding)
                    made.append(i)

            threads = [threading.Thread(target=client, args=(k,)) for k in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(300 * harness.TIME_SCALE)
            self.assertEqual(len(made), count)
            self.assertTrue(server.running(), server.output_text())
            receiver.reading.set()
            # The loss record is held behind everything held before it: once
            # it is there, so is room for the last request's records.
            pid = server.process.pid
            self.assertTrue(harness.wait_until(
                lambda: any(LOSS.match(t) for t in receiver.texts(pid)), timeout=60 * harness.TIME_SCALE),
                "no loss record after %d records" % len(receiver.records))

        texts = self.run_with_receiver(0, burst)
        got, lost = self.counts(texts)
        missing = sum(count + 1 - n for n in got.values())
        self.assertGreater(lost, 0, "no loss record; got %r" % got)
        self.assertEqual(lost, missing, got)
        # What was held went out: thousands of requests' records.
        self.assertGreater(got["received"], 8000, got)

    def test_records_held_for_a_log_that_restarts_go_to_its_new_socket(self):
        # The log stops reading, so that the server holds far more records
        # than the log's queue takes; then its daemon restarts: a new
        # socket takes the name and the old one closes with what it had
        # queued (the host's queue length, at most). Every record held goes
        # to the new one, in order, and none is counted lost.
        count = 100
        with open("/proc/sys/net/unix/max_dgram_qlen") as f:
            queue = int(f.read())
        log_dir = tempfile.mkdtemp(prefix="vardeln-log-")
        self.addCleanup(shutil.rmtree, log_dir, True)
        path = os.path.join(log_dir, "log")
        old = SlowReceiver(path, 0)
        old.reading.clear()
        old.start()
        new = None
        try:
            env = {"SYSLOG_FILE": "", "SYSLOG_SOCKET": path}
            with harness.Server(harness.ROOT, {"~gopher.tab": "", "menu.gm": "iHello\r\n.\r\n"},
                                env=env) as server:
                pid = server.process.pid
                for i in range(count):
                    server.request(b"burst-%05d" % i)
                new = SlowReceiver(path + ".new", 0)
                os.rename(path + ".new", path)
                new.start()
                old.finish()
                server.request(b"last")

                def last_came():
                    texts = new.texts(pid)
                    return any("received last" in t for t in texts) and KINDS["bytes"].search(texts[-1])
                self.assertTrue(harness.wait_until(last_came, timeout=30 * harness.TIME_SCALE),
                                "the last request's records did not come: %r" % new.texts(pid)[-6:])
                self.assertEqual(server.stop(), 0)
        finally:
            old.finish()
            if new is not None:
                new.finish()
        texts = new.texts(pid)
        got, lost = self.counts(texts)
        self.assertEqual(lost, 0, [t for t in texts if LOSS.match(t)])
        self.assertGreaterEqual(sum(got.values()), 4 * (count + 1) - queue, got)
        order = [int(m.group(1)) for t in texts for m in [re.search(r"\treceived burst-(\d+) ", t)] if m]
        self.assertEqual(order, list(range(order[0], count)) if order else [], order)


DOC = b"hello\r\n"
SITE = {"~gopher.tab": "\tdoc\tdoc.txt\t0\n\tmark-one\tone.txt\t0\n\tmark-two\ttwo.txt\t0\n",
        "doc.txt": DOC, "one.txt": "one\r\n", "two.txt": "two\r\n"}
# The monitor lines of one request for "doc" under the default mask: the
# connection's two, four traces and the summary's two.
LINES_PER_REQUEST = 8
NOTE = re.compile(r"^\[display: (\d+) lines of console output dropped\]$")


class OutputServer(harness.Server):
    """A server whose standard output is a regular file (stdout="file") or a
    pipe that the test reads itself (stdout="pipe", see read_some)."""

    def __init__(self, *args, stdout, **kwargs):
        super().__init__(*args, **kwargs)
        self.stdout_kind = stdout
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.pipe_bytes = bytearray()

    def _spawn(self):
        with self._cond:
            self.lines = []
            self.errors = []
        if self.stdout_kind == "file":
            out = open(self.out_path, "wb")
        else:
            out = subprocess.PIPE
        self.process = subprocess.Popen(
            harness.WRAPPER + [self.program], cwd=self.dir, env=self._environment(),
            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.PIPE)
        if self.stdout_kind == "file":
            out.close()
            # The harness closes the program's streams at the end.
            self.process.stdout = open(os.devnull, "rb")
        else:
            fcntl.fcntl(self.process.stdout, fcntl.F_SETPIPE_SZ, 4096)
            os.set_blocking(self.process.stdout.fileno(), False)
        self._readers = [threading.Thread(target=self._read, args=(self.process.stderr, self.errors),
                                          daemon=True)]
        self._readers[0].start()

    def read_some(self, limit):
        """Reads at most limit bytes that the pipe holds now."""
        try:
            data = os.read(self.process.stdout.fileno(), limit)
        except BlockingIOError:
            return 0
        self.pipe_bytes += data
        return len(data)

    def output(self):
        if self.stdout_kind == "file":
            try:
                with open(self.out_path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                return []
        else:
            self.read_some(1 << 20)
            data = bytes(self.pipe_bytes)
        return data.decode("utf-8", "replace").splitlines()

    def _wait_started(self):
        harness.wait_until(lambda: any("starting message loop" in l for l in self.output()),
                           timeout=harness.START_TIMEOUT)


def burst(server, count, clients=4):
    """count requests for "doc" from several clients at once."""
    answers = []

    def client(first):
        for _ in range(first, count, clients):
            with socket.create_connection(("127.0.0.1", server.port), timeout=harness.REQUEST_TIMEOUT) as c:
                c.sendall(b"doc\r\n")
                answers.append(harness.read_to_end(c))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300 * harness.TIME_SCALE)
    return answers


def between(lines, first, last):
    """The lines from the one that holds `first` up to the one that holds
    `last` (each the trace line of a request that names its file)."""
    start = max(i for i, l in enumerate(lines) if first in l)
    end = max(i for i, l in enumerate(lines) if last in l)
    return lines[start:end]


class MonitorOutput(harness.TestCase):
    COUNT = 3000

    def run_burst(self, server):
        """Marks, a burst, marks again; returns the lines and notes between
        the marks once the output holds the second mark."""
        server.request("mark-one")
        answers = burst(server, self.COUNT)
        self.assertEqual(answers, [DOC + b"\r\n.\r\n"] * self.COUNT)
        # What waits in the backlog (the lines held back, a note) goes out
        # before the second mark, which could be dropped behind it.
        def quiet():
            before = len(server.output())
            time.sleep(0.3)
            return len(server.output()) == before

        self.assertTrue(harness.wait_until(quiet, timeout=60 * harness.TIME_SCALE))
        server.request("mark-two")
        self.assertTrue(harness.wait_until(
            lambda: any("two.txt" in l for l in server.output()), timeout=60 * harness.TIME_SCALE),
            "the second mark did not come")
        # From the first mark's trace of its file to the second's: the rest
        # of the first mark's lines (five), the burst's, and the second
        # mark's lines before that trace (three).
        return between(server.output(), "interpret_value: one.txt", "interpret_value: two.txt")

    def tally(self, lines):
        noted = sum(int(m.group(1)) for l in lines for m in [NOTE.match(l)] if m)
        plain = [l for l in lines if not NOTE.match(l)]
        return plain, noted

    def test_a_regular_file_gets_every_line_of_a_long_burst(self):
        with OutputServer(harness.ROOT, SITE, stdout="file") as server:
            lines = self.run_burst(server)
            plain, noted = self.tally(lines)
            self.assertEqual(noted, 0)
            self.assertEqual(len([l for l in plain if l.strip() == "connected"]), self.COUNT + 1)
            self.assertEqual(len([l for l in plain if l.strip() == "doc.txt, %d bytes" % (len(DOC) + 5)]), self.COUNT)
            self.assertEqual(len(plain), LINES_PER_REQUEST * (self.COUNT + 1))
            self.assertEqual(server.stop(), 0)

    def test_a_slow_pipe_gets_every_line_or_a_note_that_counts_it(self):
        with OutputServer(harness.ROOT, SITE, stdout="pipe") as server:
            stop = threading.Event()

            def trickle():
                # Reads nothing for a while, then a little at a time.
                stop.wait(1.0)
                while not stop.is_set():
                    server.read_some(512)
                    time.sleep(0.005)

            reader = threading.Thread(target=trickle, daemon=True)
            reader.start()
            try:
                lines = self.run_burst(server)
            finally:
                stop.set()
                reader.join(harness.STOP_TIMEOUT)
            plain, noted = self.tally(lines)
            self.assertEqual(len(plain) + noted, LINES_PER_REQUEST * (self.COUNT + 1))
            self.assertTrue(server.running())


if __name__ == "__main__":
    harness.main()
