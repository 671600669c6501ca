"""When the host fails the server: files that are no files (a FIFO, a link
to /dev/zero, a directory where a table belongs, a table of megabytes),
memory capped under a flood, signals that nobody expects, leftovers of a
killed run. Each time the server answers what it can at once, stays up
and afterwards serves byte for byte as before.
"""

import os
import resource
import signal
import socket
import subprocess
import time

import harness

END = b"\r\n.\r\n"
DOC = b"the words that a search finds\r\n"
MIB = 1 << 20


def host_site():
    """The data tree: good files beside odd ones (the odd ones are made by
    make_odd_files once the tree exists)."""
    host = harness.host_name()
    filler = "# " + "x" * 1000 + "\n"
    big_table = "\tearly\tdoc.txt\t0\n" + filler * (MIB // len(filler) + 1) + "\tlate\tdoc.txt\t0\n"
    return {
        "~gopher.tab": (
            "\tdoc\tdoc.txt\t0\n"
            "\tfifo\tfifo.txt\t0\n"
            "\tzero\tzero.txt\t0\n"
            "\tsearch\tmenu.gm\ts\n"
            "\tfifosearch\tfifo.gm\ts\n"
            "\tzerosearch\tzero.gm\ts\n"
        ),
        "menu.gm": "0Doc\tdoc\t%s\t70\r\n0Fifo\tfifo\t%s\t70\r\n0Zero\tzero\t%s\t70\r\n"
                   % (host, host, host),
        "doc.txt": DOC,
        "fifotab/menu.gm": "iunreachable\r\n",
        "zerotab/menu.gm": "iunreachable\r\n",
        "dirtab/menu.gm": "iunreachable\r\n",
        "dirtab/~gopher.tab/": "",
        "bigtab/~gopher.tab": big_table,
        "bigtab/doc.txt": DOC,
        "fifomenu/~gopher.tab": "",
        "zeromenu/~gopher.tab": "",
    }


def make_odd_files(data):
    """FIFOs and links to /dev/zero where the site expects files."""
    for rel in ("fifo.txt", "fifo.gm", "fifotab/~gopher.tab", "fifomenu/menu.gm"):
        os.mkfifo(os.path.join(data, *rel.split("/")))
    for rel in ("zero.txt", "zero.gm", "zerotab/~gopher.tab", "zeromenu/menu.gm"):
        os.symlink("/dev/zero", os.path.join(data, *rel.split("/")))


class OddFiles(harness.ServerTestCase):
    """A file that a request opens is used only when it is a regular file,
    and a table is read up to its bound: nothing blocks or loops."""

    @classmethod
    def server_site(cls):
        return host_site()

    @classmethod
    def set_up_server(cls):
        make_odd_files(cls.server.data)
        cls.invalid = cls.server.answer_file("invalid.txt") + END

    def assert_still_serving(self):
        self.assertTrue(self.server.running(), self.server.output_text())
        self.assertEqual(self.server.request("doc"), DOC + END)

    def test_fifos_and_devices_answer_invalid_at_once(self):
        # A short time-out: a server that waits in an open, or reads
        # /dev/zero, answers nothing within it.
        for selector in ("fifo", "zero", "fifotab", "fifotab\\x", "zerotab", "dirtab",
                         "fifomenu", "zeromenu"):
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector, timeout=5 * harness.TIME_SCALE),
                                 self.invalid)
                self.assert_still_serving()

    def test_a_search_over_an_odd_menu_or_document_answers_at_once(self):
        # An odd menu file gives the empty result, as a missing one does;
        # odd documents are no documents. The empty result menu is its own
        # end line, and gets no second one.
        for selector in ("fifosearch\twords", "zerosearch\twords"):
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector, timeout=5 * harness.TIME_SCALE),
                                 b".\r\n")
        menu = harness.parse_menu(self.server.request("search\twords", timeout=5 * harness.TIME_SCALE))
        self.assertEqual([item[1] for item in menu], ["Doc"])
        self.assert_still_serving()

    def test_a_table_longer_than_its_bound_is_cut_with_a_log_record(self):
        self.assertEqual(self.server.request("bigtab\\early"), DOC + END)
        self.assertEqual(self.server.request("bigtab\\late"), self.invalid)
        self.assertTrue(harness.wait_until(lambda: any(
            "bigtab\\~gopher.tab is longer than 1048576 bytes, the rest is not read" in line
            for line in self.server.syslog_lines())), "\n".join(self.server.syslog_lines()))
        self.assert_still_serving()


def vm_size_kb(pid):
    """The process's address space (VmSize) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1])
    raise RuntimeError("no VmSize for %d" % pid)


class UnexpectedSignals(harness.ServerTestCase):
    """SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM, which end a program that does
    not expect them, are logged and otherwise ignored."""

    @classmethod
    def server_site(cls):
        return {"~gopher.tab": "\tdoc\tdoc.txt\t0\n", "doc.txt": DOC}

    def test_each_signal_is_logged_and_the_server_goes_on(self):
        expected = {
            signal.SIGHUP: "signal SIGHUP: reading the configuration anew",
            signal.SIGUSR1: "signal SIGUSR1 ignored",
            signal.SIGUSR2: "signal SIGUSR2 ignored",
            signal.SIGALRM: "signal SIGALRM ignored",
        }
        for sig, text in expected.items():
            with self.subTest(signal=sig.name):
                since = self.server.mark()
                self.server.process.send_signal(sig)
                self.server.wait_for_output(text, since=since)
                self.assertTrue(harness.wait_until(lambda: any(
                    ("vardeln.exe: " + text) in line for line in self.server.syslog_lines())),
                    self.server.syslog_lines())
                self.assertTrue(self.server.running(), self.server.output_text())
                self.assertEqual(self.server.request("doc"), DOC + END)

    def test_signals_in_a_row_are_each_logged_once_and_none_is_a_hang_up(self):
        since = self.server.mark()
        log_since = len(self.server.syslog_lines())
        names = ("SIGUSR1", "SIGUSR2", "SIGALRM")
        for name in names:
            self.server.process.send_signal(getattr(signal, name))
        for name in names:
            self.server.wait_for_output("signal %s ignored" % name, since=since)
        # A request after them: every signal noted before it has been handled.
        self.assertEqual(self.server.request("doc"), DOC + END)
        self.assertTrue(harness.wait_until(lambda: all(
            any(("vardeln.exe: signal %s ignored" % name) in line for line in self.server.syslog_lines()[log_since:])
            for name in names)), self.server.syslog_lines())
        output = "\n".join(self.server.output()[since:])
        log = "\n".join(self.server.syslog_lines()[log_since:])
        for name in names:
            with self.subTest(signal=name):
                self.assertEqual(output.count("signal %s ignored" % name), 1, output)
                self.assertEqual(log.count("signal %s ignored" % name), 1, log)
        # No hang-up: nothing read anew, so no reload record either.
        for text in (output, log):
            self.assertNotIn("reading the configuration anew", text)
            self.assertNotIn("reload: ", text)


class CappedMemory(harness.ServerTestCase):
    """With its address space capped a little above its size, a flood of
    idle connections exhausts the server's memory: the connections that do
    not fit are refused, the report of that refusal needs no memory, and
    once the flood is gone the server serves as before."""

    @classmethod
    def server_site(cls):
        return {"~gopher.tab": "\tdoc\tdoc.txt\t0\n", "doc.txt": DOC}

    def test_a_flood_under_a_capped_address_space(self):
        pid = self.server.process.pid
        size = vm_size_kb(pid) * 1024
        if size > 1 << 40 or harness.WRAPPER:
            self.skipTest("a checker reserves the address space; a cap means nothing there")
        self.assertEqual(self.server.request("doc"), DOC + END)
        soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        # Room for a few hundred connection records, not for 800.
        resource.prlimit(pid, resource.RLIMIT_AS, (vm_size_kb(pid) * 1024 + 4 * MIB, hard))
        held = []
        try:
            for _ in range(800):
                try:
                    held.append(self.server.connect(timeout=2 * harness.TIME_SCALE))
                except OSError:
                    break
            # Every record the server could make is there; the rest were refused.
            time.sleep(1.0)
            self.assertTrue(self.server.running(), self.server.output_text())
            # Some of the flood is still served while it lasts.
            for conn in held[:50]:
                conn.sendall(b"doc\r\n")
            served = 0
            for conn in held[:50]:
                try:
                    conn.settimeout(5 * harness.TIME_SCALE)
                    if harness.read_to_end(conn) == DOC + END:
                        served += 1
                except OSError:
                    pass
            self.assertTrue(self.server.running(), self.server.output_text())
            self.assertGreater(served, 0, "nothing of the flood was served")
        finally:
            for conn in held:
                conn.close()
        # Once the flood is gone, every request is served byte for byte,
        # under the cap still.
        for _ in range(20):
            self.assertEqual(self.server.request("doc"), DOC + END)
        self.assertTrue(self.server.running(), self.server.output_text())
        resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
        self.assertEqual(self.server.request("doc"), DOC + END)


class LeftoverServer(harness.Server):
    """A server whose program directory holds what a run killed while it
    rewrote vardeln.ini left behind, before the program starts."""

    def __init__(self, *args, leftovers=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.leftovers = leftovers

    def _prepare(self):
        super()._prepare()
        for name in self.leftovers:
            with open(os.path.join(self.home, name), "w") as f:
                f.write("[config]\nport=1\n")


class KilledRewrite(harness.TestCase):
    def test_leftover_temporary_configuration_files_are_removed_at_start(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        gone = [".vardeln.ini.%d.1.0.new" % ended.pid,
                ".vardeln.ini.%d.7.2.new" % ended.pid,
                # A live process, but not of this program: its number was reused.
                ".vardeln.ini.%d.1.0.new" % os.getpid()]
        kept = ["vardeln.ini.bak", ".other.ini.%d.1.0.new" % ended.pid]
        with LeftoverServer(harness.ROOT, {"~gopher.tab": "\tdoc\tdoc.txt\t0\n", "doc.txt": DOC},
                            leftovers=gone + kept) as server:
            self.assertEqual(server.request("doc"), DOC + END)
            names = os.listdir(server.home)
            for name in gone:
                self.assertNotIn(name, names)
            for name in kept:
                self.assertIn(name, names)
            self.assertEqual([n for n in names if n.endswith(".new") and "vardeln.ini" in n], [])


class KilledRun(harness.TestCase):
    def test_private_temporary_directory_of_a_killed_run_goes_at_the_next_start(self):
        site = {"~gopher.tab": "\tdoc\tdoc.txt\t0\n", "doc.txt": DOC}
        # Three copies of the program share one TMPDIR: one is killed with
        # its directory (and an answer in it) left behind, one runs on.
        with harness.Server(harness.ROOT, site) as killed, \
                harness.Server(harness.ROOT, site, env={"TMPDIR": killed.tmpdir}) as live:
            tmpdir = killed.tmpdir
            dirs = killed.private_tmp_dirs()
            self.assertEqual(len(dirs), 2, dirs)
            live_dirs = [d for d in dirs if ("-%d-" % live.process.pid) in os.path.basename(d)]
            killed_dirs = [d for d in dirs if ("-%d-" % killed.process.pid) in os.path.basename(d)]
            self.assertEqual((len(live_dirs), len(killed_dirs)), (1, 1), dirs)
            with open(os.path.join(killed_dirs[0], "gop1.tmp"), "w") as f:
                f.write("an answer being sent")
            killed.process.kill()
            killed.process.wait(harness.STOP_TIMEOUT)
            self.assertTrue(os.path.isdir(killed_dirs[0]))

            with harness.Server(harness.ROOT, site, env={"TMPDIR": tmpdir}) as later:
                self.assertEqual(later.request("doc"), DOC + END)
                after = sorted(os.path.join(tmpdir, d) for d in os.listdir(tmpdir))
                self.assertNotIn(killed_dirs[0], after)
                self.assertIn(live_dirs[0], after)
                self.assertEqual(len(after), 2, after)  # the live run's and the new one's
            self.assertEqual(live.request("doc"), DOC + END)
            self.assertEqual(sorted(os.listdir(tmpdir)), [os.path.basename(live_dirs[0])])


if __name__ == "__main__":
    harness.main()
