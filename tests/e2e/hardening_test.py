"""What a hostile client (or another user of the host) cannot do: block the
temporary files, hold the server with programs or slow request lines, or
reach past the data directory through the file system.
"""

import ctypes
import os
import shlex
import shutil
import socket
import stat
import struct
import tempfile
import threading
import time

import harness

END = b"\r\n.\r\n"

HELLO_SH = """#!/bin/sh
echo hello > "$1"
"""


class TemporaryFiles(harness.TestCase):
    """Temporary files live in a directory of the server's own, which no one
    else can write to and which goes when the server ends."""

    SITE = {
        "~gopher.tab": "\thello\thello.sh $T\t0\n\tfind\tmenu.gm\ts\n\tdoc\tdoc.txt\t0\n",
        "menu.gm": "0Doc\tdoc\t{host}\t{port}\r\n",
        "hello.sh": HELLO_SH,
        "doc.txt": "words\r\n",
    }

    def test_names_taken_in_tmpdir_block_nothing(self):
        with harness.Server(harness.ROOT, self.SITE) as server:
            # Another user of the host takes every name of the old numbering
            # in the shared directory.
            for n in range(1, 0x10000):
                with open(os.path.join(server.tmpdir, "gop%x.tmp" % n), "wb"):
                    pass
            for _ in range(3):
                self.assertEqual(server.request("hello"), b"hello\n" + END)
            # A search answer (its result menu ends with its own end line).
            answer = server.request("find\twords")
            self.assertTrue(answer == b".\r\n" or answer.endswith(END), answer)
            dirs = server.private_tmp_dirs()
            self.assertEqual(len(dirs), 1, dirs)
            st = os.stat(dirs[0])
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
            self.assertEqual(st.st_uid, os.getuid())
            # The answers went with their connections.
            self.assertTrue(harness.wait_until(lambda: not os.listdir(dirs[0])), os.listdir(dirs[0]))
            self.assertEqual(server.stop(), 0)
            self.assertEqual(server.private_tmp_dirs(), [])

    def test_the_directory_and_what_is_left_in_it_go_at_the_end(self):
        # A program leaves subfolders two deep beside its answer file, and
        # in them a file and a link to a folder outside, which is not
        # followed.
        outside = tempfile.mkdtemp(prefix="vardeln-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "mine"), "wb") as f:
            f.write(b"mine")
        site = dict(self.SITE)
        site["~gopher.tab"] += "\tleave\tleave.sh $T\t0\n"
        site["leave.sh"] = ('#!/bin/sh\nhere=$(dirname "$1")\n'
                            'mkdir -p "$here/sub/deeper" && echo left > "$here/sub/deeper/left"\n'
                            'ln -s %s "$here/sub/out"\necho made > "$1"\n' % shlex.quote(outside))
        with harness.Server(harness.ROOT, site) as server:
            dirs = server.private_tmp_dirs()
            self.assertEqual(len(dirs), 1, dirs)
            with open(os.path.join(dirs[0], "left-over"), "wb"):
                pass
            self.assertEqual(server.request("leave"), b"made\n" + END)
            self.assertTrue(os.path.isfile(os.path.join(dirs[0], "sub", "deeper", "left")))
            self.assertTrue(os.path.islink(os.path.join(dirs[0], "sub", "out")))
            self.assertEqual(server.stop(), 0)
            self.assertEqual(os.listdir(server.tmpdir), [])
        self.assertEqual(os.listdir(outside), ["mine"])


IN_OPEN = 0x00000020
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000


class Inotify:
    """A watch for IN_OPEN on directories, through the C library."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.watches = {}

    def watch(self, path):
        wd = self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch %s" % path)
        self.watches[wd] = path

    def events(self):
        """(watched path, name, mask) of every event so far."""
        out = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            offset = 0
            while offset + 16 <= len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
                out.append((self.watches.get(wd), name, mask))
                offset += 16 + length

    def close(self):
        os.close(self.fd)


class NothingOutsideIsLookedAt(harness.ServerTestCase):
    """Selectors that climb out of the data directory, however they are
    spelled, never make the server open or list a directory outside it."""

    SITE = {
        "~gopher.tab": "\t*.*\t$F\t0\n\tget\tdocs\\$P\t0\n",
        "menu.gm": "iroot\t\thost\t70\r\n",
        "ok.txt": "ok\r\n",
        "docs/~gopher.tab": "\t*.*\t$B\\$F\t0\n",
        "docs/sub/~gopher.tab": "",
        "docs/a.txt": "a\r\n",
    }

    @classmethod
    def set_up_server(cls):
        cls.outside = os.path.join(cls.server.dir, "outside")
        os.makedirs(os.path.join(cls.outside, "Inner"))
        for name in ("Secret.txt", "~gopher.tab", "menu.gm"):
            with open(os.path.join(cls.outside, name), "w") as f:
                f.write("\t*.*\t$F\t0\n" if name == "~gopher.tab" else "SECRET\r\n")

    def test_no_directory_outside_is_opened_or_listed(self):
        watcher = Inotify()
        try:
            watcher.watch(self.outside)
            watcher.watch(os.path.join(self.outside, "Inner"))
            watcher.watch(self.server.dir)
            climbs = [
                "../outside/x", "..\\outside\\x", "../OUTSIDE/SECRET.TXT", "..\\Outside\\inner\\x",
                "docs/SUB/../../../outside/x", "docs\\sub\\..\\..\\..\\OUTSIDE\\y",
                "docs/" + "SUB/../" * 20 + "../../outside/inner/z",
                "../outside/", "..\\outside\\Inner\\", "../../x", "/x/y", self.outside + "/X",
                "c:" + self.outside.replace("/", "\\") + "\\y", "get ../../outside/x",
                "get ..\\..\\OUTSIDE\\SECRET.TXT", "../outside\tword", "../outside/x more",
                "..", "../..", "..\\..", ".. words", "..\twords", "/outside", "\\OUTSIDE\\inner",
            ]
            for selector in climbs:
                with self.subTest(selector=selector):
                    self.assertNotIn(b"SECRET", self.server.request(selector))
            self.assertEqual(self.server.request("ok.txt"), b"ok\r\n" + END)
            self.assertEqual(self.server.request("DOCS\\a.txt"), b"a\r\n" + END)
            looked = [(path, name) for path, name, mask in watcher.events()
                      if mask & IN_ISDIR and not (path == self.server.dir and name in ("data", "tmp"))]
            self.assertEqual(looked, [], "directories outside the data directory were opened")
            # The watch itself sees a listing of the outside directory.
            os.listdir(self.outside)
            self.assertTrue([e for e in watcher.events() if e[0] == self.outside and e[2] & IN_ISDIR])
        finally:
            watcher.close()


class SymbolicLinks(harness.TestCase):
    """Links that lead out of the data directory are refused where a client
    chose the path, unless follow_links=1; links inside work, and paths that
    the table names by itself are used as written."""

    SITE = {
        "~gopher.tab": "\t*.*\t$F\t0\n\tfind\tsearch.gm\ts\n",
        "menu.gm": "iroot\t\thost\t70\r\n",
        "docs/~gopher.tab": "\t*.*\t$B\\$F\t0\n",
        "docs/real.txt": "real words\r\n",
    }

    def make_server(self, **options):
        server = harness.Server(harness.ROOT, self.SITE, **options)
        server.start()
        self.addCleanup(server.cleanup)
        outside = os.path.join(server.dir, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.txt"), "w") as f:
            f.write("SECRET words\r\n")
        with open(os.path.join(outside, "~gopher.tab"), "w") as f:
            f.write("\t*.*\t$B\\$F\t0\n")
        with open(os.path.join(outside, "menu.gm"), "w") as f:
            f.write("SECRET menu\r\n")
        data = server.data
        os.symlink(outside, os.path.join(data, "ext"))
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(data, "out.txt"))
        os.symlink("docs/real.txt", os.path.join(data, "in.txt"))
        os.symlink(os.path.join(data, "docs", "real.txt"), os.path.join(data, "absin.txt"))
        os.symlink("docs", os.path.join(data, "indir"))
        with open(os.path.join(data, "~gopher.tab"), "a") as f:
            f.write("\tnamed\t%s\t0\n\ttablelink\tout.txt\t0\n" % os.path.join(outside, "secret.txt"))
        with open(os.path.join(data, "search.gm"), "w") as f:
            for sel in ("out.txt", "ext\\secret.txt", "in.txt"):
                f.write("0%s\t%s\t%s\t%d\r\n" % (sel, sel, server.host, server.port))
        return server

    def test_links_out_are_refused_and_links_in_served(self):
        server = self.make_server()
        invalid = server.answer_file("invalid.txt") + END
        for selector in ("out.txt", "ext", "ext\\secret.txt", "ext\\menu.gm", "EXT\\Secret.txt",
                         "ext/", "indir\\..\\ext\\secret.txt"):
            with self.subTest(selector=selector):
                self.assertEqual(server.request(selector), invalid)
        for selector in ("in.txt", "absin.txt", "indir\\real.txt", "docs\\real.txt"):
            with self.subTest(selector=selector):
                self.assertEqual(server.request(selector), b"real words\r\n" + END)
        # The table's own paths are used as written, outside or through a link.
        self.assertEqual(server.request("named"), b"SECRET words\r\n" + END)
        self.assertEqual(server.request("tablelink"), b"SECRET words\r\n" + END)
        # A search reads no document through a link out.
        menu = server.request("find\twords")
        self.assertIn(b"in.txt", menu)
        self.assertNotIn(b"out.txt", menu)
        self.assertNotIn(b"secret", menu)

    def test_a_data_folder_reached_through_a_link(self):
        # The configuration names the data folder through a link of its own
        # ("via" names "data"), by its full path or from the program's
        # folder; an absolute link inside may name the files either way,
        # and still none outside.
        for configured in ("full", "relative"):
            with self.subTest(configured=configured):
                self.check_links_through_the_data_folders_link(configured)

    def check_links_through_the_data_folders_link(self, configured):
        server = harness.Server(harness.ROOT, self.SITE)
        via = os.path.join(server.dir, "via")
        os.symlink("data", via)
        server.config["data"] = via if configured == "full" else "..\\via"
        server.start()
        self.addCleanup(server.cleanup)
        data = server.data
        real = os.path.realpath(data)
        outside = os.path.join(server.dir, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.txt"), "w") as f:
            f.write("SECRET words\r\n")
        os.symlink(os.path.join(via, "docs", "real.txt"), os.path.join(data, "byvia.txt"))
        os.symlink(os.path.join(real, "docs", "real.txt"), os.path.join(data, "byreal.txt"))
        os.symlink(os.path.join(via, "docs"), os.path.join(data, "viadir"))
        os.symlink(os.path.join(via, "..", "outside", "secret.txt"), os.path.join(data, "viaout.txt"))
        for selector in ("byvia.txt", "byreal.txt", "viadir\\real.txt", "docs\\real.txt"):
            with self.subTest(selector=selector):
                self.assertEqual(server.request(selector), b"real words\r\n" + END)
        invalid = server.answer_file("invalid.txt") + END
        for selector in ("viaout.txt", "..\\outside\\secret.txt"):
            with self.subTest(selector=selector):
                self.assertEqual(server.request(selector), invalid)

    def test_follow_links_allows_them(self):
        server = self.make_server(config={"follow_links": "1"})
        self.assertEqual(server.request("out.txt"), b"SECRET words\r\n" + END)
        self.assertEqual(server.request("ext\\secret.txt"), b"SECRET words\r\n" + END)
        self.assertEqual(server.request("in.txt"), b"real words\r\n" + END)
        # Still never by climbing.
        self.assertEqual(server.request("..\\outside\\secret.txt"), server.answer_file("invalid.txt") + END)


SLOW_SH = """#!/bin/sh
# Runs a little while, then answers.
sleep 1
echo "slow done" > "$1"
"""

HANG_SH = """#!/bin/sh
# Never ends by itself (bounded, so that a broken server's test ends):
# notes its process id, keeps a child, ignores nothing.
echo $$ > hang.pid
i=0
while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
echo "hang done" > "$1"
"""

HELD_SH = """#!/bin/sh
# Waits (bounded) until the test releases it.
: > held.started
i=0
while [ ! -f held.release ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
echo "held done" > "$1"
"""

PROGRAM_SITE = {
    "~gopher.tab": "\tslow\tslow.sh $T\t0\n\thang\thang.sh $T\t0\n\theld\theld.sh $T\t0\n"
                   "\tdoc\tdoc.txt\t0\n",
    "menu.gm": "iprograms\t\thost\t70\r\n",
    "slow.sh": SLOW_SH,
    "hang.sh": HANG_SH,
    "held.sh": HELD_SH,
    "doc.txt": "doc\r\n",
}


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


class ProgramSite(harness.ServerTestCase):
    SITE = PROGRAM_SITE

    @classmethod
    def set_up_server(cls):
        cls.error = cls.server.answer_file("error.txt") + END

    def data(self, name):
        return os.path.join(self.server.data, name)

    def remove(self, *names):
        for name in names:
            if os.path.exists(self.data(name)):
                os.remove(self.data(name))


class ProgramTimeLimit(ProgramSite):
    """A program that never ends holds its own request and the requests
    nested in its wait at most program_timeout (here 30 s on a clock that
    runs ten times faster), is answered with error.txt and ends with its
    process group."""

    SERVER_OPTIONS = {"config": {"program_timeout": "30"}, "clock_rate": 10}

    def test_a_program_that_never_ends_holds_others_only_for_its_time(self):
        self.remove("hang.pid")
        # The slow program starts first, the never-ending one while it runs:
        # the slow answer comes when its own program has ended, the other's
        # when the time limit has ended that one.
        slow = self.server.connect()
        hang = self.server.connect()
        try:
            slow.sendall(b"slow\r\n")
            time.sleep(0.3)
            hang.sendall(b"hang\r\n")
            self.assertTrue(harness.wait_until(lambda: os.path.exists(self.data("hang.pid"))))
            pid = int(open(self.data("hang.pid")).read())
            self.assertEqual(harness.read_to_end(slow), b"slow done\n" + END)
            self.assertEqual(harness.read_to_end(hang), self.error)
        finally:
            slow.close()
            hang.close()
        self.assertTrue(harness.wait_until(lambda: not pid_alive(pid)), "the program still runs")
        self.assertTrue(harness.wait_until(
            lambda: any("program over its time limit" in l for l in self.server.syslog_lines())))
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()), self.server.temp_files())


class ProgramCount(ProgramSite):
    """programs caps how many programs run at once; a program whose client
    has gone is ended, with no time limit set."""

    SERVER_OPTIONS = {"config": {"programs": "2"}}

    def test_more_programs_than_allowed_are_refused_at_once(self):
        self.remove("held.started", "held.release")
        first = self.server.connect()
        second = self.server.connect()
        try:
            first.sendall(b"held\r\n")
            self.assertTrue(harness.wait_until(lambda: os.path.exists(self.data("held.started"))))
            self.remove("held.started")
            second.sendall(b"held\r\n")
            self.assertTrue(harness.wait_until(lambda: os.path.exists(self.data("held.started"))))
            # Two run: a third is refused at once, a plain file still served.
            self.assertEqual(self.server.request("held"), self.error)
            self.assertEqual(self.server.request("doc"), b"doc\r\n" + END)
            with open(self.data("held.release"), "w"):
                pass
            self.assertEqual(harness.read_to_end(second), b"held done\n" + END)
            self.assertEqual(harness.read_to_end(first), b"held done\n" + END)
        finally:
            first.close()
            second.close()
        self.remove("held.release")
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()), self.server.temp_files())

    def test_a_program_whose_client_has_gone_is_ended(self):
        self.remove("hang.pid")
        conn = self.server.connect()
        conn.sendall(b"hang\r\n")
        self.assertTrue(harness.wait_until(lambda: os.path.exists(self.data("hang.pid"))))
        pid = int(open(self.data("hang.pid")).read())
        self.assertTrue(self.server.temp_files())
        # A reset, as a client that gives up.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        self.assertTrue(harness.wait_until(lambda: not pid_alive(pid)), "the program still runs")
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()), self.server.temp_files())
        self.assertEqual(self.server.request("doc"), b"doc\r\n" + END)


class RequestLines(harness.ServerTestCase):
    """A request line must be complete within request_timeout of the
    accept, however slowly it trickles in."""

    SITE = {"~gopher.tab": "\tdoc\tdoc.txt\t0\n", "menu.gm": "iroot\t\thost\t70\r\n",
            "doc.txt": "doc\r\n"}
    # 30 s on a clock that runs 30 times faster: one second.
    SERVER_OPTIONS = {"config": {"request_timeout": "30"}, "clock_rate": 30}

    def closed(self, conn):
        """Whether the server has closed the connection (bounded, non-blocking look)."""
        try:
            conn.setblocking(False)
            return conn.recv(100) == b""
        except BlockingIOError:
            return False
        except ConnectionResetError:
            return True

    def test_a_trickling_request_line_is_closed_at_its_deadline(self):
        # Alone, and while other requests keep arriving (each on a
        # connection accepted after it, none of which may put its deadline
        # off).
        for others in (False, True):
            with self.subTest(others=others):
                since = len(self.server.syslog_lines())
                window = 20 * harness.TIME_SCALE
                stop = threading.Event()
                answers = []

                def keep_asking():
                    end = time.monotonic() + window
                    while not stop.is_set() and time.monotonic() < end:
                        answers.append(self.server.request("doc"))
                        time.sleep(0.02)
                asking = threading.Thread(target=keep_asking, daemon=True)
                with self.server.connect() as conn:
                    if others:
                        asking.start()
                    # Two bytes every 0.1 s (3 s of the server's clock, well
                    # under its idle limit): the connection is never idle,
                    # but its line never ends.
                    deadline = time.monotonic() + window
                    gone = False
                    while time.monotonic() < deadline and not gone:
                        try:
                            conn.sendall(b"ab")
                        except (BrokenPipeError, ConnectionResetError):
                            gone = True
                            break
                        time.sleep(0.1)
                        gone = self.closed(conn)
                    # Closed while the others still arrive.
                    still_asking = asking.is_alive()
                    stop.set()
                    if others:
                        asking.join(harness.REQUEST_TIMEOUT)
                    self.assertTrue(gone, "a trickling request line kept its connection open")
                self.assertEqual(still_asking, others)
                self.assertEqual(set(answers), {b"doc\r\n" + END} if others else set())
                self.assertTrue(harness.wait_until(
                    lambda: any("REQUEST TIMEOUT" in l for l in self.server.syslog_lines()[since:])))
                # A quick request is served as before.
                self.assertEqual(self.server.request("doc"), b"doc\r\n" + END)


class PerAddress(harness.ServerTestCase):
    """per_ip caps the connections one address holds open: one more is
    closed at once, with a log record."""

    SITE = {"~gopher.tab": "\tdoc\tdoc.txt\t0\n", "menu.gm": "iroot\t\thost\t70\r\n",
            "doc.txt": "doc\r\n"}
    SERVER_OPTIONS = {"config": {"per_ip": "4"}}

    def test_connections_over_the_limit_of_one_address_are_closed_at_once(self):
        mark = self.server.mark()
        held = [self.server.connect() for _ in range(4)]
        for conn in held:
            conn.sendall(b"d")  # a byte: the connection is announced
        try:
            # The server has taken all four in before the fifth comes.
            self.assertTrue(harness.wait_until(
                lambda: sum("connected" in l for l in self.server.output()[mark:]) >= 4))
            with self.server.connect() as extra:
                extra.settimeout(harness.REQUEST_TIMEOUT)
                try:
                    self.assertEqual(extra.recv(100), b"")
                except ConnectionResetError:
                    pass
            self.assertTrue(harness.wait_until(
                lambda: any("more than 4 connections from 127.0.0.1" in l
                            for l in self.server.syslog_lines())))
            # The four held ones still work.
            for conn in held:
                conn.settimeout(harness.REQUEST_TIMEOUT)
                conn.sendall(b"oc\r\n")
                self.assertEqual(harness.read_to_end(conn), b"doc\r\n" + END)
        finally:
            for conn in held:
                conn.close()
        # Once they are closed, the address may connect again.
        self.assertTrue(harness.wait_until(lambda: self.server.request("doc") == b"doc\r\n" + END))


if __name__ == "__main__":
    harness.main()
