"""End-to-end, against a real peer: one gopherhole in the common form,
served by vardeln (with the keys that read that form) and by Debian's
Gophernicus, compared item by item.

Gophernicus runs per connection under systemd-socket-activate --inetd, on a
loopback port, in an IPC namespace of its own (it keeps a SysV shared-memory
segment, which copies under different users would share); it refuses to run
as root, so under root it runs as nobody, and its tree is readable by all.
The test is skipped where Gophernicus or those tools are missing (CI
installs them).

Every difference that remains is listed in KNOWN (and in
docs/migrating.md): the test fails when one of them goes away as well as
when a new one appears.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import harness

GOPHERNICUS = "/usr/sbin/gophernicus"
HOST = "localhost"

ENV_KEYS = ("SELECTOR", "QUERY_STRING", "SEARCHREQUEST", "REMOTE_ADDR", "SERVER_NAME",
            "SERVER_PORT", "SCRIPT_NAME", "GATEWAY_INTERFACE")

TREE = {
    "gophermap": (
        "Welcome to the common form\n"
        "\n"
        "1A gophermap with relative selectors\tgm\n"
        "0An absolute selector\t/plain/a.txt\n"
        "1A folder without a gophermap\tplain\n"
        "0A script that prints its environment\t/cgi-bin/env\n"
        "hA web link\tURL:http://example.org/\n"
        "0Elsewhere\t/x.txt\tgopher.example.org\t70\n"
        "# a comment\n"
        "iAn information line\t\n"
    ),
    "gm/gophermap": (
        "The folder gm\n"
        "0Relative\tb.txt\n"
        "1Relative folder\tsub\n"
        "0Empty selector\t\n"
        "*\n"
        "After the listing\n"
        ".\n"
        "0Never shown\tb.txt\n"
    ),
    "gm/b.txt": "bee\nsecond line\n",
    "gm/sub/c.txt": "sea\n",
    "plain/a.txt": "alpha\n",
    "plain/Readme.TXT": "capitals\n",
    "plain/page.html": "<p>hi</p>\n",
    "plain/pic.png": b"\x89PNG\r\n\x1a\n\x00\x01\x02\xff",
    "plain/pic.gif": b"GIF89a\x00\x00",
    "plain/song.mp3": b"ID3\x03\x00",
    "plain/pack.zip": b"PK\x03\x04\x00\xff\x00",
    "plain/data.bin": bytes(range(256)),
    "plain/noext": "text without an extension\n",
    "plain/~tilde.txt": "tilde\n",
    "plain/.hidden": "hidden\n",
    "plain/inner/d.txt": "dee\n",
    "cgi-bin/env": "#!/bin/sh\nenv | sort\n",
}

# Differences on purpose: (what is compared, what, vardeln's, Gophernicus's).
KNOWN = {
    # A file without an extension: Gophernicus looks at its bytes (text
    # gives 0); vardeln goes by the name only ([TYPES], else 9).
    ("type", "/plain/noext"): ("9", "0"),
    # With search words, Gophernicus appends "?words" to SELECTOR; vardeln
    # keeps the selector as sent (the words are in QUERY_STRING and
    # SEARCHREQUEST for both).
    ("env+words", "SELECTOR"): ("/cgi-bin/env", "/cgi-bin/env?some words"),
    # Gophernicus ends a gophermap at its "*" line; vardeln lists the
    # folder there and goes on with the lines after it (up to a ".").
    ("menu", "/gm"): [("i", "After the listing", "", "null.host", "1")],
}


def fetch(port, selector, timeout=harness.REQUEST_TIMEOUT):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(selector.encode() + b"\r\n")
        return harness.read_to_end(conn)


def items(data, port):
    """A menu's lines as (type, display, selector, host), the server's own
    port named "PORT" (each server listens on a port of its own)."""
    out = []
    for kind, display, selector, host, item_port in harness.parse_menu(data):
        out.append((kind, display, selector, host, "PORT" if item_port == str(port) else item_port))
    return out


def text_of(data):
    """A text answer without vardeln's end line and with LF line ends
    (Gophernicus sends texts with CR LF and no end line)."""
    if data.endswith(b"\r\n.\r\n"):
        data = data[:-5]
    return data.replace(b"\r\n", b"\n")


def environment(data):
    return dict(line.split("=", 1) for line in text_of(data).decode().splitlines() if "=" in line)


class Gophernicus:
    """Gophernicus serving a copy of the tree on a loopback port."""

    def __init__(self, tree):
        self.dir = tempfile.mkdtemp(prefix="vardeln-peer-")
        os.chmod(self.dir, 0o755)
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root)
        for rel, content in tree.items():
            path = os.path.join(self.root, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(harness.to_bytes(content))
            os.chmod(path, 0o755 if harness.to_bytes(content).startswith(b"#!") else 0o644)
        for base, dirs, _ in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(base, d), 0o755)
        as_user = []
        if os.getuid() == 0:
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            ipc = ["unshare", "--ipc"]
        else:
            ipc = ["unshare", "--user", "--ipc"]

        # The activator ends at once when another program has taken the
        # port since it was free; then it is started on another one.
        def start_on(port, last):
            self.port = port
            self.log = open(os.path.join(self.dir, "activate.log"), "wb")
            self.process = subprocess.Popen(
                ipc + ["systemd-socket-activate", "-a", "--inetd", "-l", "127.0.0.1:%d" % port]
                + as_user + [GOPHERNICUS, "-h", HOST, "-p", str(port), "-r", self.root,
                             "-nh", "-nf", "-nd", "-nl"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                start_new_session=True)
            if harness.listens_before_end(port, lambda: self.process.poll() is not None,
                                          self.process.pid):
                return True
            if self.process.poll() is None:
                self.close()
                raise RuntimeError("Gophernicus did not listen")
            if last:
                self.close()
                raise RuntimeError("the socket activator ended: %s" % self.log_text())
            self.log.close()
            return None
        harness.on_a_free_port(start_on)

    def log_text(self):
        with open(os.path.join(self.dir, "activate.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def request(self, selector):
        return fetch(self.port, selector)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            try:
                self.process.wait(harness.STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait(harness.STOP_TIMEOUT)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def peer_missing():
    for tool in ("systemd-socket-activate", "unshare") + (("setpriv",) if os.getuid() == 0 else ()):
        if shutil.which(tool) is None:
            return tool
    return None if os.access(GOPHERNICUS, os.X_OK) else GOPHERNICUS


class AgainstGophernicus(harness.ServerTestCase):
    SITE = TREE
    SERVER_OPTIONS = {"config": {"unix_selectors": "1", "gophermap": "1", "listing": "1",
                                 "scripts": "1", "caps": "1", "hostname": HOST}}

    @classmethod
    def setUpClass(cls):
        missing = peer_missing()
        if missing is not None:
            raise harness.unittest.SkipTest("%s is not installed" % missing)
        super().setUpClass()
        try:
            cls.peer = Gophernicus(TREE)
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        super().tearDownClass()

    def both(self, selector):
        return self.server.request(selector), self.peer.request(selector)

    def compare(self, what, key, ours, theirs):
        """Equal, or the difference that KNOWN lists for it."""
        if (what, key) in KNOWN:
            self.assertEqual((ours, theirs), KNOWN[(what, key)], (what, key))
        else:
            self.assertEqual(ours, theirs, (what, key))

    def menus_from_the_root(self):
        """Every menu reachable from the root, by its selector."""
        seen, pending = [], ["/"]
        while pending:
            selector = pending.pop(0)
            if selector in seen:
                continue
            seen.append(selector)
            for kind, _, sel, host, _ in items(self.server.request(selector), self.server.port):
                if kind == "1" and host == HOST:
                    pending.append(sel)
        return seen

    def test_menus_item_by_item(self):
        menus = self.menus_from_the_root()
        self.assertGreaterEqual(len(menus), 5, menus)
        for selector in menus:
            with self.subTest(menu=selector):
                ours_raw, theirs_raw = self.both(selector)
                ours = items(ours_raw, self.server.port)
                theirs = items(theirs_raw, self.peer.port)
                self.assertTrue(ours_raw.endswith(b".\r\n"))
                extra = KNOWN.get(("menu", selector), [])
                if extra:
                    self.assertEqual(ours[-len(extra):], extra)
                    ours = ours[:-len(extra)]
                self.assertEqual([i[2] for i in ours], [i[2] for i in theirs])
                for mine, peer in zip(ours, theirs):
                    self.compare("type", mine[2], mine[0], peer[0])
                    self.assertEqual(mine[1:], peer[1:])

    def test_every_file_has_the_same_bytes(self):
        files = set()
        for selector in self.menus_from_the_root():
            for kind, _, sel, host, _ in items(self.server.request(selector), self.server.port):
                if host == HOST and kind not in "1i7h" and not sel.startswith("/cgi-bin/"):
                    files.add((kind, sel))
        self.assertGreaterEqual(len(files), 10, files)
        for kind, selector in sorted(files):
            with self.subTest(selector=selector):
                ours, theirs = self.both(selector)
                if selector.lstrip("/") not in TREE:
                    # A link to nothing: each answers with its own error
                    # (vardeln's invalid.txt, Gophernicus' "Error: ...").
                    self.assertEqual(text_of(ours), text_of(self.server.answer_file("invalid.txt")))
                    self.assertTrue(theirs.startswith(b"Error: "), theirs)
                    continue
                if selector.lower().endswith(".txt") or selector.endswith("/noext"):
                    self.assertEqual(text_of(ours), text_of(theirs))
                else:
                    self.assertEqual(ours, theirs)

    def test_the_script_sees_the_same_variables(self):
        for what, selector in (("env", "/cgi-bin/env"), ("env+words", "/cgi-bin/env\tsome words")):
            ours_raw, theirs_raw = self.both(selector)
            ours, theirs = environment(ours_raw), environment(theirs_raw)
            for key in ENV_KEYS:
                with self.subTest(request=what, key=key):
                    self.assertIn(key, ours)
                    self.assertIn(key, theirs)
                    mine = ours[key].replace(str(self.server.port), "PORT")
                    peer = theirs[key].replace(str(self.peer.port), "PORT")
                    self.compare(what, key, mine, peer)

    def test_both_make_caps(self):
        ours, theirs = (text_of(d).decode().splitlines() for d in self.both("/caps.txt"))
        for line in ("CAPS", "CapsVersion=1", "PathDelimeter=/", "PathIdentity=.", "PathParent=..",
                     "ServerDefaultEncoding=UTF-8"):
            with self.subTest(line=line):
                self.assertIn(line, ours)
                self.assertIn(line, theirs)


if __name__ == "__main__":
    harness.main()
