"""No record is lost without a word. A live system log that reads slowly
(a datagram socket whose reader sleeps a millisecond a record, so its
queue is full most of the time) gets every record of a burst of requests,
in order; one that stops reading while far more records are made than the
server holds for it (8 MiB) gets, once it reads again, every record that
was held, and a record "N records lost" whose counts add up to exactly the
records that did not come.
"""

import os
import re
import shutil
import socket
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


def ask(port, selector):
    """One request; reads the answer to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=harness.REQUEST_TIMEOUT) as conn:
        conn.sendall(selector + b"\r\n")
        harness.read_to_end(conn)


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
                ask(server.port, b"last")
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
                ask(server.port, b"burst-%05d" % i)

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
                    ask(server.port, b"burst-%05d-" % i + padding)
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


if __name__ == "__main__":
    harness.main()
