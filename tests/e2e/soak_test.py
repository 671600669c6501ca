"""Soak: more than 100000 requests of every kind (menus, text and binary
files, searches, program entries, invalid selectors, and requests while
the server is locked), many at once, each answer checked byte for byte.
Afterwards the server's descriptor count is back where it started, its
memory (VmRSS) has come back to within a small tolerance of where it
stood after the warm-up (5000 requests of the same mix, not counted) and
has stopped growing, no record is left and no temporary file remains.

The figures are printed, for the record:
    descriptors before/after, VmRSS before/middle/after, requests a second.

Under the address sanitizer or valgrind (the sanitizer build of the test
command, tools/valgrind-e2e.sh) the soak runs a tenth of the requests and
leaves memory to the checker, which holds freed memory aside by design and
reports leaks itself.
"""

import errno
import os
import selectors
import socket
import time

import harness
from faults_test import END, rss_kb, settle, steady_fd_count, warm_up, who_records

TOTAL = 100000           # requests in all, the locked ones included
LOCKED = 5000            # of them, sent while the server is locked
CONCURRENCY = 32         # requests in flight at once
# VmRSS may end this much above where it stood after the warm-up (the
# allocator keeps some freed memory), and may grow at most this much over
# the second half of the run (a leak of even 20 bytes a request would).
RSS_TOLERANCE_KB = 2048
RSS_GROWTH_KB = 1024

BINARY = bytes((i * 37 + 11) & 0xFF for i in range(20000))


def soak_site():
    """The data tree: menus, documents, a binary file, a search and a program."""
    host = harness.host_name()
    return {
        "~gopher.tab": (
            "\tabout\tabout.txt\t0\n"
            "\tpicture\tpicture.bin\t9\n"
            "\tprog\tprog.sh $T $P\t0\n"
            "\tfind\tdocs\\menu.gm\ts\n"
        ),
        "menu.gm": "1Docs\tdocs\t%s\t70\r\n0About\tabout\t%s\t70\r\n" % (host, host),
        "about.txt": "about the soak site\r\n",
        "picture.bin": BINARY,
        "prog.sh": "#!/bin/sh\nout=$1\nshift\necho \"ran $*\" > \"$out\"\n",
        "docs/~gopher.tab": "\tone.txt\tdocs\\one.txt\t0\n\ttwo.txt\tdocs\\two.txt\t0\n",
        "docs/menu.gm": ("0One\tdocs\\one.txt\t%s\t70\r\n0Two\tdocs\\two.txt\t%s\t70\r\n"
                         % (host, host)),
        "docs/one.txt": "the first document, about apples\r\n",
        "docs/two.txt": "the second document, about pears\r\n",
    }


class Load:
    """Runs requests over many non-blocking sockets at once and checks each
    answer against the expected bytes."""

    def __init__(self, port, concurrency, timeout=harness.REQUEST_TIMEOUT):
        self.port = port
        self.concurrency = concurrency
        self.timeout = timeout
        self.done = 0
        self.failures = {}

    def _fail(self, kind, detail):
        self.failures.setdefault(kind, []).append(detail)

    def run(self, jobs):
        """jobs: a list of (selector bytes, expected answer bytes)."""
        chooser = selectors.DefaultSelector()
        pending = iter(jobs)
        live = {}

        def start():
            job = next(pending, None)
            if job is None:
                return False
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            conn.setblocking(False)
            err = conn.connect_ex(("127.0.0.1", self.port))
            if err not in (0, errno.EINPROGRESS):
                conn.close()
                self._fail("connect", os.strerror(err))
                return True
            state = {"job": job, "data": [], "sent": False, "started": time.monotonic()}
            live[conn] = state
            chooser.register(conn, selectors.EVENT_WRITE, state)
            return True

        def finish(conn, state, kind=None, detail=None):
            chooser.unregister(conn)
            conn.close()
            del live[conn]
            if kind is None:
                answer = b"".join(state["data"])
                selector, expected = state["job"]
                if answer != expected:
                    kind, detail = "wrong answer", (selector, answer[:120], len(answer))
            if kind is not None:
                self._fail(kind, detail)
            self.done += 1

        for _ in range(self.concurrency):
            if not start():
                break
        while live:
            for key, _ in chooser.select(timeout=0.5):
                conn, state = key.fileobj, key.data
                if not state["sent"]:
                    err = conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err != 0:
                        finish(conn, state, "connect", os.strerror(err))
                        start()
                        continue
                    conn.sendall(state["job"][0] + b"\r\n")
                    state["sent"] = True
                    chooser.modify(conn, selectors.EVENT_READ, state)
                    continue
                try:
                    chunk = conn.recv(262144)
                except (ConnectionResetError, BrokenPipeError) as e:
                    finish(conn, state, "reset", (state["job"][0], str(e)))
                    start()
                    continue
                if chunk:
                    state["data"].append(chunk)
                    continue
                finish(conn, state)
                start()
            now = time.monotonic()
            for conn, state in list(live.items()):
                if now - state["started"] > self.timeout:
                    finish(conn, state, "timeout", state["job"][0])
                    start()
        chooser.close()


def instrumented(pid):
    """Tells whether the process runs under a checker that changes its cost
    and its memory (the address sanitizer's run-time, or valgrind): both
    keep freed memory aside on purpose, so its size says nothing there."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return any(name in maps for name in ("libasan", "libtsan", "libubsan", "vgpreload"))


class Soak(harness.TestCase):
    def test_a_hundred_thousand_requests_lose_nothing(self):
        with harness.Server(harness.ROOT, soak_site()) as server:
            server.wait_for_output("starting message loop")
            invalid = server.answer_file("invalid.txt") + END
            locked = server.answer_file("locked.txt") + END
            search = server.request("find\tapples")
            self.assertIn(b"docs\\one.txt", search)
            self.assertNotIn(b"docs\\two.txt", search)
            kinds = [
                (b"", soak_site()["menu.gm"].encode() + END),
                (b"docs", soak_site()["docs/menu.gm"].encode() + END),
                (b"about", b"about the soak site\r\n" + END),
                (b"docs\\one.txt", b"the first document, about apples\r\n" + END),
                (b"picture", BINARY),
                (b"find\tapples", search),
                (b"prog x y", b"ran x y\n" + END),
                (b"no-such-entry", invalid),
                (b"..\\..\\etc\\passwd", invalid),
            ]
            # The mix of one round of twenty: mostly menus and files, some
            # invalid ones, a search and a program entry.
            weights = [4, 3, 3, 3, 2, 1, 1, 2, 1]
            round_jobs = [job for job, w in zip(kinds, weights) for _ in range(w)]

            # The warm-up: a short run of the same mix at the same
            # concurrency, so that the allocator and the layer have made
            # what they keep (memory arenas, timers, the watch of child
            # processes) before the figures are taken.
            pid = server.process.pid
            # Under a checker every request costs tens of times more: the
            # soak is then a tenth as long, and memory is not compared.
            checked = instrumented(pid)
            total, locked_count = (TOTAL // 10, LOCKED // 10) if checked else (TOTAL, LOCKED)
            warm = Load(server.port, CONCURRENCY)
            warm.run(round_jobs * (25 if checked else 250))
            self.assertEqual(warm.failures, {}, {k: v[:5] for k, v in warm.failures.items()})
            warm_up(server, [k[0] for k in kinds])
            fds_before = steady_fd_count(server)
            rss_before = rss_kb(pid)

            load = Load(server.port, CONCURRENCY)
            started = time.monotonic()
            unlocked = total - locked_count
            half = unlocked // 2
            load.run((round_jobs * (half // len(round_jobs) + 1))[:half])
            rss_middle = rss_kb(pid)

            # A part of the run while the server is locked: every kind of
            # request gets "locked.txt".
            mark = server.mark()
            server.type_line("lock")
            server.wait_for_output("* system is locked", since=mark)
            load.run([(job[0], locked)
                      for job in (round_jobs * (locked_count // len(round_jobs) + 1))[:locked_count]])
            mark = server.mark()
            server.type_line("unlock")
            server.wait_for_output("* system is unlocked", since=mark)

            rest = unlocked - half
            load.run((round_jobs * (rest // len(round_jobs) + 1))[:rest])
            elapsed = time.monotonic() - started

            self.assertEqual(load.done, total)
            self.assertEqual(load.failures, {}, {k: v[:5] for k, v in load.failures.items()})
            self.assertTrue(server.running())

            fds_after = settle(server, fds_before)
            time.sleep(0.5)
            rss_after = rss_kb(pid)
            records = who_records(server)
            print("\n  %d requests in %.1f s (%.0f a second), %d at once" % (
                load.done, elapsed, load.done / elapsed, CONCURRENCY))
            print("  descriptors: %d before, %d after" % (fds_before, fds_after))
            print("  VmRSS: %d KiB before, %d KiB at the middle, %d KiB after (tolerance %d KiB)"
                  % (rss_before, rss_middle, rss_after, RSS_TOLERANCE_KB))

            self.assertEqual(fds_after, fds_before)
            if not checked:
                self.assertLessEqual(rss_after, rss_before + RSS_TOLERANCE_KB)
                self.assertLessEqual(rss_after, rss_middle + RSS_GROWTH_KB)
            self.assertEqual(records, [])
            self.assertTrue(harness.wait_until(lambda: not server.temp_files()),
                            "left in TMPDIR: %s" % server.temp_files())
            # Nothing of the sections of the closed connections was left in
            # the configuration either.
            ini = server.read_ini().lower()
            self.assertEqual([l for l in ini.splitlines() if l.strip("[] ").isdigit()], [])


if __name__ == "__main__":
    harness.main()
