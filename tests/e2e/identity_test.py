"""What the server shows and logs does not depend on how its output is
written: the same requests (menus, text files short and long, a byte file,
selectors that name nothing or hold control codes, a search, a program
entry, requests while the system is locked, the debug level switched on,
the root menu (a gophermap that the server fills in), a folder's menu.gm,
a listing; and the gophermap, that menu, the listed folder, a table and an
answer edited while the server runs)
are sent to the server as it runs, which holds its monitor lines and its
system-log records and writes them once a pass of its event loop, and to
the server with PLATFORM_NO_BATCHING=1 (a test hook: every monitor line and
every record is written the moment it is made). The answers must agree byte
for byte, the monitor lines and the log records line for line apart from
their time stamps, with the records read from SYSLOG_FILE and from a live
receiver on SYSLOG_SOCKET (held records wait while its queue is full, so
it gets every one).
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import harness

HOST = harness.host_name()
END = b"\r\n.\r\n"


def menu_line(kind, display, selector, host=HOST, port="70"):
    return "%s%s\t%s\t%s\t%s\r\n" % (kind, display, selector, host, port)


LONG_TEXT = "".join("line %05d of a text longer than one piece\r\n" % i for i in range(1200))
BYTES = bytes((i * 7 + i // 251) & 0xFF for i in range(100000))

SITE = {
    "~gopher.tab": (
        "\tabout\tabout.txt\t0\n"
        "\tlong\tlong.txt\t0\n"
        "\tbin\tblob.bin\t9\n"
        "\tfind\t#docs.gm\ts\n"
        "\tprog\tprog.sh $T\t0\n"
        "\tcat.txt\tdocs\\cat.txt\t0\n"
        "\tdog.txt\tdocs\\dog.txt\t0\n"
    ),
    # The root is answered by its gophermap, filled in by the server (its
    # "*" line lists the folder), as the sample site's is; "sub" by its
    # menu.gm, and "listed", which has neither, by a listing.
    "gophermap": (
        "Welcome to this site\n"
        + menu_line("0", "About", "about")
        + menu_line("1", "Sub", "sub")
        + menu_line("7", "Search", "find")
        + "1Listed\tlisted\n"
        + "*\n"
    ),
    "sub/menu.gm": menu_line("0", "Long", "long") + ".\r\n",
    "listed/one.txt": "one\r\n",
    "listed/two.png": "two",
    "listed/inner/three.txt": "three\r\n",
    "sub/~gopher.tab": "",
    "about.txt": "about this site\r\n",
    "long.txt": LONG_TEXT,
    "blob.bin": BYTES,
    "docs.gm": menu_line("0", "Cat", "cat.txt") + menu_line("0", "Dog", "dog.txt") + ".\r\n",
    "docs/cat.txt": "The cat sat on the mat.\r\n",
    "docs/dog.txt": "A dog barked.\r\n",
    "prog.sh": "#!/bin/sh\necho program answer > \"$1\"\n",
}

# The menus and the table as the operator edits them while the server runs:
# the next request shows the edit, although the server keeps the bytes of
# them and the filled-in gophermap (each edit changes the file's size, which
# no clock tick can hide).
NEWS_LINE = menu_line("0", "News", "news")
EDITED_MAP = NEWS_LINE + SITE["gophermap"]
EDITED_MENU = NEWS_LINE + SITE["sub/menu.gm"]
EDITED_TABLE = SITE["~gopher.tab"] + "\tnews\tdocs\\news.txt\t0\n"
NEWS = "news of the day\r\n"
# An answer that the table names by its path (opened as written, and kept
# as well).
EDITED_ABOUT = "about this site, edited\r\n"

# The requests, in order; a tuple is a step of the operator: a command
# typed (and the reply to wait for), or a file of the site edited.
REQUESTS = [
    "", "sub", "about", "long", "bin", "nothing", "sub\\missing.txt", "bad\x01\x7fsel\x1b[2J",
    "find\tcat", "find\tnothing and never", "prog",
    ("command", "lock", "system is locked"), "about", "", ("command", "unlock", "system is unlocked"),
    ("command", "debug 1", "debug="), "about", "long", "bin",
    ("command", "debug 0", "debug="), "",
    ("edit", "gophermap", EDITED_MAP), "", ("edit", "docs/news.txt", NEWS), "news",
    ("edit", "~gopher.tab", EDITED_TABLE), "news",
    ("edit", "about.txt", EDITED_ABOUT), "about",
    ("edit", "sub/menu.gm", EDITED_MENU), "sub",
    "listed", ("edit", "listed/new.txt", NEWS), "listed",
]


def answer_after(kind, name):
    """The index among the answers of the first request after the step
    (kind, name, ...) of REQUESTS."""
    step = next(i for i, r in enumerate(REQUESTS) if isinstance(r, tuple) and r[:2] == (kind, name))
    return sum(1 for r in REQUESTS[:step] if not isinstance(r, tuple))

# Time stamps: the monitor's "hh:mm.ss.hh" and the log file's ISO 8601 one.
MONITOR_STAMP = re.compile(r"^\d\d:\d\d\.\d\d\.\d\d ")
FILE_STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} ")
TEMPORARY = re.compile(r"vardeln-[0-9]+-[A-Za-z0-9]{6}[/\\\\]gop[0-9A-Fa-f]+\.tmp")
DATAGRAM = re.compile(r"^<14>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d vardeln\[(\d+)\]: ")


class Receiver(threading.Thread):
    """A live system log: a datagram socket that keeps every record it gets."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self.records = []
        self.stopping = threading.Event()

    def run(self):
        while True:
            try:
                self.records.append(self.sock.recv(65536))
            except socket.timeout:
                if self.stopping.is_set():
                    return

    def finish(self):
        self.stopping.set()
        self.join(harness.STOP_TIMEOUT)
        self.sock.close()
        return list(self.records)


def run_once(batching, live_log):
    """Runs the requests against a fresh server; returns what it answered,
    showed and logged, with time stamps, its port, pid and directory
    replaced by fixed words."""
    # PLATFORM_FILE_SETTLE=0: small files are kept at once (a test hook),
    # so that the edits below meet kept bytes.
    env = {"PLATFORM_FILE_SETTLE": "0"} if batching else {"PLATFORM_NO_BATCHING": "1", "PLATFORM_FILE_SETTLE": "0"}
    receiver = None
    log_dir = None
    if live_log:
        log_dir = tempfile.mkdtemp(prefix="vardeln-log-")
        path = os.path.join(log_dir, "log")
        receiver = Receiver(path)
        receiver.start()
        env.update({"SYSLOG_FILE": "", "SYSLOG_SOCKET": path})
    answers = []
    try:
        with harness.Server(harness.ROOT, SITE, env=env, config={"gophermap": "1", "listing": "1"}) as server:
            server.wait_for_output("starting message loop")
            for item in REQUESTS:
                if isinstance(item, tuple) and item[0] == "edit":
                    server.write_files({item[1]: item[2]})
                elif isinstance(item, tuple):
                    _, line, reply = item
                    mark = server.mark()
                    server.type_line(line)
                    server.wait_for_output(reply, since=mark)
                else:
                    answers.append(server.request(item))
            pid = server.process.pid
            given_up = set(server.discarded_pids)
            code = server.stop()
            monitor = server.output()
            records = server.syslog_lines()
            directory, port = server.dir, server.port
        if receiver is not None:
            datagrams = receiver.finish()
            records = []
            for d in datagrams:
                text = d.decode("utf-8", "replace")
                m = DATAGRAM.match(text)
                if m is not None and int(m.group(1)) in given_up:
                    continue  # an attempt to start that found its port taken
                if m is None or int(m.group(1)) != pid:
                    raise AssertionError("not a record of the server: %r" % text)
                records.append(text[m.end():])
        else:
            for i, line in enumerate(records):
                if FILE_STAMP.match(line) is None:
                    raise AssertionError("log line without its time stamp: %r" % line)
                records[i] = FILE_STAMP.sub("", line)
    finally:
        if receiver is not None and receiver.is_alive():
            receiver.finish()
        if log_dir:
            shutil.rmtree(log_dir, ignore_errors=True)

    # Temporary files have names of chance (a name may even come again
    # once its file is gone): each shows as one word.
    def temporary(match):
        return "<temporary>"

    def fixed(text):
        text = text.replace(directory, "<dir>")
        text = TEMPORARY.sub(temporary, text)
        return re.sub(r"\b%d\b" % port, "<port>", text)

    monitor = [fixed(MONITOR_STAMP.sub("<time> ", l)) for l in monitor]
    records = [fixed(r) for r in records]
    # The menus that the server fills in name its port.
    answers = [a.replace(b"\t%d\r\n" % port, b"\t<port>\r\n") for a in answers]
    return code, answers, monitor, records


def sends_before(monitor, summary):
    """The byte counts of the sends that went through ("sending N bytes" of
    the debug level; a blocked one shows -1) between the last request's
    "received data" and the summary line that ends it."""
    end = max(i for i, l in enumerate(monitor) if l.strip() == summary)
    start = max(i for i, l in enumerate(monitor[:end]) if l.strip() == "received data")
    counts = [int(m.group(1)) for l in monitor[start:end]
              for m in [re.match(r"^ +sending (-?\d+) bytes$", l)] if m]
    if not [n for n in counts if n > 0]:
        raise AssertionError("no send before %r" % summary)
    return [n for n in counts if n > 0]


def relative_sockets(records):
    """The records with every socket number "(n)" counted from the first one."""
    numbers = [int(m.group(1)) for r in records for m in re.finditer(r"\((\d+)\)", r)]
    first = min(numbers) if numbers else 0
    return [re.sub(r"\((\d+)\)", lambda m: "(%d)" % (int(m.group(1)) - first), r) for r in records]


class Identity(harness.TestCase):
    maxDiff = None

    def check_same(self, live_log):
        first = run_once(True, live_log)
        second = run_once(False, live_log)
        code, answers, monitor, records = first
        self.assertEqual(code, 0)
        self.assertEqual(second[0], 0)
        # The answers are what the site holds, so a run that lost its
        # output to the logs cannot pass by losing it in both runs.
        self.assertEqual(answers[2], b"about this site\r\n" + END)
        self.assertEqual(answers[3], LONG_TEXT.encode() + END)
        self.assertEqual(answers[4], BYTES)
        self.assertIn(b"program answer", answers[10])
        # The root is the gophermap filled in: its text and its folder's
        # entries as menu lines; before its edit as at first, after it with
        # the new line.
        root = answers[0]
        self.assertTrue(root.startswith(b"iWelcome to this site\t\tnull.host\t1\r\n"), root)
        self.assertIn(b"1Listed\tlisted\t%s\t<port>\r\n" % HOST.encode(), root)
        self.assertIn(b"0about.txt\tabout.txt\t%s\t<port>\r\n" % HOST.encode(), root)
        self.assertTrue(root.endswith(b"\r\n.\r\n"), root)
        self.assertEqual(answers[answer_after("edit", "gophermap") - 1], root)
        self.assertEqual(answers[answer_after("edit", "gophermap")], NEWS_LINE.encode() + root)
        self.assertNotIn(NEWS.encode(), answers[answer_after("edit", "docs/news.txt")])  # not in the table yet
        self.assertEqual(answers[answer_after("edit", "~gopher.tab")], NEWS.encode() + END)
        self.assertEqual(answers[answer_after("edit", "about.txt")], EDITED_ABOUT.encode() + END)
        self.assertEqual(answers[1], SITE["sub/menu.gm"].encode())
        self.assertEqual(answers[answer_after("edit", "sub/menu.gm")], EDITED_MENU.encode())
        # The listing: folders first, then files, each filled in; after a
        # file is added, with it.
        listed = answers[answer_after("edit", "listed/new.txt") - 1]
        self.assertEqual(listed, b"".join(
            b"%s\tlisted\\%s\t%s\t<port>\r\n" % (item, item[1:], HOST.encode())
            for item in (b"1inner", b"0one.txt", b"Itwo.png")) + b".\r\n")
        self.assertIn(b"0new.txt\tlisted\\new.txt\t", answers[answer_after("edit", "listed/new.txt")])
        for i, (a, b) in enumerate(zip(answers, second[1])):
            self.assertEqual(a, b, "answer %d differs" % i)
        self.assertEqual(len(answers), len(second[1]))
        self.assertEqual(monitor, second[2])
        if live_log:
            # Written at once, a record that finds the log's queue full is
            # dropped (the host queues few datagrams, net.unix.max_dgram_qlen),
            # so the records written at once to a live log are no reference:
            # those of the log file are, the sockets' numbers counted from
            # the first connection's (the live log's socket holds a
            # descriptor of its own).
            in_file = run_once(False, False)
            self.assertEqual(relative_sockets(records), relative_sockets(in_file[3]))
        else:
            self.assertEqual(records, second[3])
        # Every request left its records and its monitor lines; the
        # escaped selector shows as escapes, in both outputs.
        requests = sum(1 for r in REQUESTS if not isinstance(r, tuple))
        self.assertEqual(sum(1 for r in records if r.endswith("\tconnected ...")), requests)
        self.assertEqual(sum(1 for r in records if re.search(r"\t\d+ bytes$", r)), requests)
        self.assertIn("vardeln.exe started", records)
        self.assertTrue(any("bad\\x01\\x7Fsel\\x1B[2J" in r for r in records), records)
        self.assertIn("* system is locked", monitor)
        self.assertIn("            long.txt, 52805 bytes", monitor)
        # At the debug level each send shows what it sent: the sends of
        # the long text add up to its bytes, the end line its own send last,
        # and those of the byte file to its bytes.
        self.assertEqual(sends_before(monitor, "long.txt, 52805 bytes")[-1], 5)
        self.assertEqual(sum(sends_before(monitor, "long.txt, 52805 bytes")), 52805)
        self.assertEqual(sum(sends_before(monitor, "blob.bin, 100000 bytes")), 100000)
        return first

    def test_the_layer_offers_the_log_its_hold(self):
        # SYSLOG finds the layer's plat_hold_output by name; were it not
        # exported, every record would be written at once, and the runs
        # above would compare that with itself.
        lib = os.path.join(harness.ROOT, "bin", "libplatform.so")
        out = subprocess.run(["nm", "-D", "--defined-only", lib], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, check=True).stdout
        self.assertIn(" T plat_hold_output", out)

    def test_log_file(self):
        self.check_same(live_log=False)

    def test_live_log(self):
        self.check_same(live_log=True)


if __name__ == "__main__":
    harness.main()
