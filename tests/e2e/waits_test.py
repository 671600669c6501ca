"""Waits under load: searches and programs that wait never hold up the
requests that came before them, thousands of them at once leave the server
alive with its stack and descriptors as they were, a client that goes gives
its search or its program up at once, and SIGTERM ends every wait.

No test times anything: each wait is bounded, and order is judged by the
order in which the clients were answered.
"""

import os
import selectors
import socket
import threading

import harness
from faults_test import END, reset_close, settle, warm_up
from load_test import raise_descriptor_limit

HOST = harness.host_name()
WORD = "needle"
# A document of 50000 bytes (all that a search reads of one) that holds the
# word at its end, so that each match reads and scans the whole window.
DOCUMENT = "x" * 49990 + " " + WORD + "\r\n"
# A document the word is not in at all.
MISS = "y" * 49997 + "\r\n"


def menu(count, selector, display="Doc"):
    """A menu of count text documents of this server, all one selector."""
    return "".join("0%s %d\t%s\t%s\t70\r\n" % (display, i, selector, HOST)
                   for i in range(count)) + ".\r\n"


def vm_stack_kb(pid):
    """The size of a process's stack mapping (VmStk of /proc/PID/status), in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmStk:"):
                return int(line.split()[1])
    return None


def ended(pid):
    """Tells whether a process has ended (a zombie that nobody reaped yet
    counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def sending_records(server):
    """The system log's records of answers that began to be sent."""
    return [l for l in server.syslog_lines() if "\tsending " in l]


def read_all(conns, timeout=harness.REQUEST_TIMEOUT):
    """Reads every connection until the server closes it (or it resets);
    returns the bytes of each, in the order given, and the order in which
    they were closed (indices). Bounded by timeout since the last byte."""
    answers = [b""] * len(conns)
    order = []
    sel = selectors.DefaultSelector()
    for i, conn in enumerate(conns):
        conn.setblocking(False)
        sel.register(conn, selectors.EVENT_READ, i)
    try:
        while len(order) < len(conns):
            ready = sel.select(timeout)
            if not ready:
                break
            for key, _ in ready:
                i = key.data
                try:
                    chunk = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except ConnectionError:
                    chunk = b""
                if chunk:
                    answers[i] += chunk
                    continue
                sel.unregister(key.fileobj)
                order.append(i)
    finally:
        sel.close()
    return answers, order


class SearchesTakeTurns(harness.ServerTestCase):
    DOCS = 300
    SITE = {
        "~gopher.tab": "\tfind\t#docs.gm\ts\n\tdoc\tdoc.txt\t0\n",
        "docs.gm": menu(DOCS, "doc"),
        "doc.txt": DOCUMENT,
    }

    def test_clients_looping_on_a_long_search_are_answered_in_order_of_arrival(self):
        clients, rounds = 8, 6
        expected = self.server.request("find\t" + WORD)
        self.assertEqual(len(harness.parse_menu(expected)), self.DOCS)
        lock = threading.Lock()
        events = []      # ("start" | "end", request number), in the order seen
        failures = []

        def client(number):
            for r in range(rounds):
                with lock:
                    request = len([e for e in events if e[0] == "start"])
                    events.append(("start", request))
                try:
                    answer = self.server.request("find\t" + WORD, timeout=60 * harness.TIME_SCALE)
                except OSError as error:
                    failures.append("client %d round %d: %s" % (number, r, error))
                    return
                with lock:
                    events.append(("end", request))
                if answer != expected:
                    failures.append("client %d round %d: %d bytes" % (number, r, len(answer)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120 * harness.TIME_SCALE)
        self.assertFalse(any(t.is_alive() for t in threads), "a client never got its answers")
        self.assertEqual(failures, [])

        # Every request ends before more than a few that began after it: none
        # waits behind the requests that came later (nested waits made the
        # oldest wait until the load stopped).
        started = set()
        overtaken = {}
        for kind, request in events:
            if kind == "start":
                started.add(request)
                overtaken[request] = 0
            else:
                started.discard(request)
                for older in started:
                    if older < request:
                        overtaken[older] += 1
        worst = max(overtaken.values())
        self.assertLessEqual(worst, clients,
                             "a request was overtaken by %d later ones" % worst)


class ManyWaits(harness.TestCase):
    SEARCHES = 2500
    PROGRAMS = 200
    LIMIT = 16

    def site(self):
        return {
            "~gopher.tab": "\tfind\t#docs.gm\ts\n\tdoc\tdoc.txt\t0\n\tprog\tprog.sh $T\t0\n",
            "docs.gm": menu(20, "doc"),
            "doc.txt": "a short document with the " + WORD + " in it\r\n",
            "prog.sh": "#!/bin/sh\necho ran > \"$1\"\n",
        }

    def test_thousands_of_searches_and_programs_at_once(self):
        total = self.SEARCHES + self.PROGRAMS
        if raise_descriptor_limit(wanted=total + 512) < total + 256:
            self.skipTest("this process may not open %d descriptors" % (total + 256))
        config = {"programs": str(self.LIMIT), "backlog": "4096", "per_ip": "0"}
        with harness.Server(harness.ROOT, self.site(), config=config) as server:
            pid = server.process.pid
            if raise_descriptor_limit(pid, wanted=4 * total + 512) < 4 * total + 256:
                self.skipTest("the server may not open %d descriptors" % (4 * total + 256))
            search_answer = server.request("find\t" + WORD)
            self.assertEqual(len(harness.parse_menu(search_answer)), 20)
            self.assertEqual(server.request("prog"), b"ran\n" + END)
            refused = server.answer_file("error.txt") + END
            base = warm_up(server, ["", "doc", "find\t" + WORD, "prog"])
            stack = vm_stack_kb(pid)

            conns = []
            # The programs' requests spread among the searches'.
            is_program = [i * self.PROGRAMS // total != (i + 1) * self.PROGRAMS // total
                          for i in range(total)]
            try:
                # Every request goes out before any answer is read.
                for program in is_program:
                    conn = server.connect()
                    conn.sendall(b"prog\r\n" if program else ("find\t%s\r\n" % WORD).encode())
                    conns.append(conn)
                answers, order = read_all(conns, timeout=60 * harness.TIME_SCALE)
            finally:
                for conn in conns:
                    conn.close()
            self.assertTrue(server.running(), server.output_text())
            self.assertEqual(len(order), total, "some clients were never answered")
            kinds = {"search": 0, "ran": 0, "refused": 0}
            for answer in answers:
                if answer == search_answer:
                    kinds["search"] += 1
                elif answer == b"ran\n" + END:
                    kinds["ran"] += 1
                elif answer == refused:
                    kinds["refused"] += 1
                else:
                    self.fail("an answer that is none of the three: %r" % answer[:200])
            self.assertEqual(kinds["search"], total - self.PROGRAMS)
            self.assertEqual(kinds["ran"] + kinds["refused"], self.PROGRAMS)
            self.assertGreaterEqual(kinds["ran"], self.LIMIT)

            # Nothing is held: the descriptors come back to where they were,
            # no temporary file stays, and the stack did not grow with the
            # requests in progress (nested, they took kilobytes each).
            self.assertLessEqual(settle(server, base), base)
            self.assertEqual(server.temp_files(), [])
            self.assertLess(vm_stack_kb(pid) - stack, 1024,
                            "the stack grew from %d kB to %d kB" % (stack, vm_stack_kb(pid)))
            self.assertEqual(server.request("doc"), b"a short document with the " +
                             WORD.encode() + b" in it\r\n" + END)


class LongSearches(harness.ServerTestCase):
    # Each search reads 20000 documents whole: long enough that many of
    # them at once are still running when a client goes or SIGTERM comes.
    DOCS = 20000
    SITE = {
        "~gopher.tab": "\tfind\t#docs.gm\ts\n\tmiss\tmiss.txt\t0\n\tdoc\tdoc.txt\t0\n"
                       "\tforever\tforever.sh $T\t0\n",
        "docs.gm": menu(DOCS, "miss", display="D"),
        "doc.txt": "short\r\n",
        "miss.txt": MISS,
        "forever.sh": "#!/bin/sh\necho $$ > forever.pid\nsleep 60\necho late > \"$1\"\n",
    }

    def start_searches(self, count):
        """Sends count searches; returns their connections once all began."""
        before = len(self.server.temp_files())
        conns = []
        for _ in range(count):
            conn = self.server.connect()
            conn.sendall(("find\t%s\r\n" % WORD).encode())
            conns.append(conn)
        self.assertTrue(harness.wait_until(lambda: len(self.server.temp_files()) >= before + count),
                        "the searches did not all begin")
        return conns

    def test_a_client_that_resets_stops_its_search_at_once(self):
        warm_up(self.server, ["doc"])
        sent = len(sending_records(self.server))
        first = self.start_searches(1)[0]
        others = self.start_searches(8)
        try:
            # The oldest search goes with its client: its result file is
            # removed before any search has ended (each logs "sending" when
            # it ends, before its answer goes out).
            reset_close(first)
            self.assertTrue(harness.wait_until(lambda: len(self.server.temp_files()) == 8),
                            "the search of the client that reset goes on")
            self.assertEqual(len(sending_records(self.server)), sent,
                             "a search ended before the one whose client had gone stopped")
        finally:
            for conn in others:
                reset_close(conn)
        self.assertTrue(harness.wait_until(lambda: self.server.temp_files() == []),
                        self.server.temp_files())
        self.assertEqual(self.server.request("doc"), b"short\r\n" + END)

    def test_a_client_that_goes_ends_its_programs_group(self):
        pid_file = os.path.join(self.server.data, "forever.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        conn = self.server.connect()
        conn.sendall(b"forever\r\n")
        self.assertTrue(harness.wait_until(lambda: os.path.exists(pid_file)
                                           and os.path.getsize(pid_file) > 0))
        with open(pid_file) as f:
            pid = int(f.read())
        self.assertEqual(len(self.server.temp_files()), 1)
        reset_close(conn)
        self.assertTrue(harness.wait_until(lambda: ended(pid)),
                        "the program of the client that went runs on")
        self.assertTrue(harness.wait_until(lambda: self.server.temp_files() == []),
                        self.server.temp_files())
        self.assertEqual(self.server.request("doc"), b"short\r\n" + END)


class GoneClientsAndTheAddressCap(harness.ServerTestCase):
    SITE = LongSearches.SITE
    SERVER_OPTIONS = {"config": {"per_ip": "2"}}

    def test_connections_whose_client_reset_no_longer_count(self):
        # Two long searches hold the address's two connections; once both
        # clients have reset, their waits are given up and the address may
        # connect again (the dead ones used to count until their searches
        # ended).
        sent = len(sending_records(self.server))
        conns = []
        for _ in range(2):
            conn = self.server.connect()
            conn.sendall(("find\t%s\r\n" % WORD).encode())
            conns.append(conn)
        self.assertTrue(harness.wait_until(lambda: len(self.server.temp_files()) == 2),
                        "the searches did not begin")
        for conn in conns:
            reset_close(conn)
        self.assertTrue(harness.wait_until(lambda: self.server.temp_files() == []),
                        "the searches of the clients that reset go on")
        self.assertEqual(len(sending_records(self.server)), sent, "a search ran to its end")
        self.assertEqual(self.server.request("doc"), b"short\r\n" + END)
        self.assertFalse([l for l in self.server.syslog_lines() if "more than 2 connections" in l])


class StopDuringSearches(harness.TestCase):
    def test_sigterm_ends_every_wait(self):
        with harness.Server(harness.ROOT, LongSearches.SITE) as server:
            conns = []
            try:
                for _ in range(100):
                    conn = server.connect()
                    conn.sendall(("find\t%s\r\n" % WORD).encode())
                    conns.append(conn)
                program = server.connect()
                program.sendall(b"forever\r\n")
                conns.append(program)
                pid_file = os.path.join(server.data, "forever.pid")
                self.assertTrue(harness.wait_until(lambda: len(server.temp_files()) >= 101
                                                   and os.path.exists(pid_file)
                                                   and os.path.getsize(pid_file) > 0))
                with open(pid_file) as f:
                    pid = int(f.read())
                # The program ignores nothing: its group ends with the server.
                self.assertEqual(server.stop(timeout=5 * harness.TIME_SCALE), 0,
                                 "the server did not end within the bound after SIGTERM")
                self.assertEqual(server.temp_files(), [])
                self.assertTrue(harness.wait_until(lambda: ended(pid)), "the waiting program runs on")
            finally:
                for conn in conns:
                    conn.close()


if __name__ == "__main__":
    harness.main()
