"""Load: a thousand silent connections (slow clients that connect and send
nothing) are held open while other clients are still served, and
the idle sweep then closes every silent one; nothing of them is left.

The server's clock runs 5 times faster (PLATFORM_CLOCK_RATE=5), so the
sweep runs every 6 s of real time and closes a connection silent for more
than 6 s: long enough to serve others while all thousand are open, short
enough for the test to end within half a minute.
"""

import os
import resource
import selectors
import socket
import time

import harness
from faults_test import END, fd_names, settle, warm_up, who_records

SILENT = 1000
# Under a slow checker (VARDELN_TIME_SCALE) the clock runs less fast, so
# that the measurement still fits before the first sweep.
CLOCK_RATE = max(1, int(5 / harness.TIME_SCALE))
SWEEP_SECONDS = 30.0 / CLOCK_RATE

SITE = {
    "~gopher.tab": "\tdoc\tdoc.txt\t0\n",
    "menu.gm": "0Doc\tdoc\thost\t70\r\n",
    "doc.txt": "served while a thousand wait\r\n",
}
DOC = SITE["doc.txt"].encode() + END


def raise_descriptor_limit(pid=None, wanted=SILENT + 512):
    """Raises the soft descriptor limit of a process (this one by default)
    to what the test needs, within its hard limit; returns the new limit."""
    if pid is None:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    else:
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    new = wanted if hard == resource.RLIM_INFINITY else min(max(soft, wanted), hard)
    if new > soft:
        if pid is None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        else:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (new, hard))
    return max(new, soft)


def sweep_records(server):
    """The system log's records of connections that the idle sweep closed."""
    return [l for l in server.syslog_lines() if "vardeln: TIMEOUT (" in l]


class SilentClients(harness.TestCase):
    def test_a_thousand_silent_clients(self):
        if raise_descriptor_limit() < SILENT + 256:
            self.skipTest("this process may not open %d descriptors" % (SILENT + 256))
        with harness.Server(harness.ROOT, SITE, clock_rate=CLOCK_RATE) as server:
            pid = server.process.pid
            if raise_descriptor_limit(pid) < SILENT + 256:
                self.skipTest("the server may not open %d descriptors" % (SILENT + 256))
            base = warm_up(server, ["", "doc"])
            base_names = fd_names(server)
            silent = []
            try:
                for _ in range(SILENT):
                    silent.append(server.connect())
                # Every one of them is accepted: each holds a descriptor. (A
                # machine so slow that the idle sweep comes first has lost
                # the test's premise.)
                harness.wait_until(lambda: server.fd_count() >= base + SILENT
                                   or sweep_records(server))
                if server.fd_count() < base + SILENT and sweep_records(server):
                    self.skipTest("the idle sweep ran before every silent client was accepted "
                                  "(a very slow machine): the test's premise is gone")
                self.assertGreaterEqual(server.fd_count(), base + SILENT,
                                        "only %d of %d silent clients were accepted"
                                        % (server.fd_count() - base, SILENT))

                # Others are served meanwhile, every one of them and in
                # full, while all thousand are still held open. (The
                # latencies are printed for the reader; tests never judge a
                # duration: the benchmark does.)
                latencies = []
                for _ in range(100):
                    started = time.monotonic()
                    self.assertEqual(server.request("doc"), DOC)
                    latencies.append(time.monotonic() - started)
                if server.fd_count() < base + SILENT:
                    self.skipTest("the idle sweep ran before the others were served "
                                  "(a very slow machine): the test's premise is gone")
                latencies.sort()
                median, worst = latencies[len(latencies) // 2], latencies[-1]
                print("\n  served 100 requests beside %d silent clients: median %.2f ms, worst %.1f ms"
                      % (SILENT, median * 1000, worst * 1000))

                # The idle sweep closes every silent connection (each sees
                # the server's close), within two sweep periods and a margin.
                open_ones = set(silent)
                chooser = selectors.DefaultSelector()
                for conn in silent:
                    conn.setblocking(False)
                    chooser.register(conn, selectors.EVENT_READ)
                deadline = time.monotonic() + 2 * SWEEP_SECONDS + harness.REQUEST_TIMEOUT
                while open_ones and time.monotonic() < deadline:
                    for key, _ in chooser.select(timeout=0.5):
                        try:
                            data = key.fileobj.recv(4096)
                        except ConnectionResetError:
                            data = b""
                        self.assertEqual(data, b"", "a silent client was sent something")
                        chooser.unregister(key.fileobj)
                        open_ones.discard(key.fileobj)
                chooser.close()
                self.assertFalse(open_ones, "%d silent clients were not closed by the idle sweep"
                                 % len(open_ones))
            finally:
                for conn in silent:
                    conn.close()

            harness.wait_until(lambda: len(sweep_records(server)) >= SILENT)
            self.assertGreaterEqual(len(sweep_records(server)), SILENT)
            self.assertEqual(who_records(server), [])
            self.assertLessEqual(settle(server, base), base, "descriptors %s, at the start %s"
                                 % (fd_names(server), base_names))
            self.assertEqual(server.request("doc"), DOC)


if __name__ == "__main__":
    harness.main()
