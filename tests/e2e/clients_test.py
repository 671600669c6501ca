"""Real clients' habits, end to end: a request line ended by a lone LF
(Bombadillo, nc), the single end line of a search's result menu (curl,
sacc), and the UMN client's Gopher+ first request (`gopher`, in tmux).

sacc and the UMN client are curses programs: each runs in a tmux server
of its own (a private socket) on a pane of a fixed size, and every wait
polls the pane a bounded number of times. Their cases are skipped when
tmux or the client is missing.
"""

import os
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness

POLLS = 400
POLL_STEP = 0.025 * harness.TIME_SCALE

SITE = {
    "~gopher.tab": ("\tabout\tabout.txt\t0\n\tgopher.txt\tgopher.txt\t0\n"
                    "\tother.txt\tother.txt\t0\n\tfind\tmenu.gm\ts\n"),
    "menu.gm": ("iThe root menu\t\t{host}\t{port}\r\n"
                "0About\tabout\t{host}\t{port}\r\n"
                "0Gopher text\tgopher.txt\t{host}\t{port}\r\n"
                "0Other text\tother.txt\t{host}\t{port}\r\n"
                "7Search\tfind\t{host}\t{port}"),
    "about.txt": "about this server\r\n",
    "gopher.txt": "all about gopher\r\n",
    "other.txt": "nothing of the kind\r\n",
}


def site_for(server):
    """The site with its menu pointed at the server's host and port."""
    files = dict(SITE)
    files["menu.gm"] = SITE["menu.gm"].format(host=server.host, port=server.port)
    return files


def start(test, config):
    """Starts a server on the site with these [config] keys; removed at the test's end."""
    server = harness.Server(harness.ROOT, {"~gopher.tab": ""}, config=config)
    server.start()
    test.addCleanup(server.cleanup)
    server.write_files(site_for(server))
    return server


def send_and_read(server, data, shut_write=False):
    """Sends bytes on a new connection, optionally ends the sending side,
    and reads until the server closes; returns the bytes."""
    with server.connect() as conn:
        conn.sendall(data)
        if shut_write:
            conn.shutdown(socket.SHUT_WR)
        return harness.read_to_end(conn)


class Pane:
    """A tmux server of its own with one pane running a command."""

    def __init__(self, workdir, command, env):
        self.socket = os.path.join(workdir, "tmux.sock")
        self.config = os.path.join(workdir, "tmux.conf")
        with open(self.config, "w") as f:
            f.write("set -g status off\n")
        assignments = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(env.items()))
        script = "cd %s; env %s %s; exec sleep 3600" % (
            shlex.quote(workdir), assignments, " ".join(shlex.quote(w) for w in command))
        self.tmux("new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "sh", "-c", script)

    def tmux(self, *args):
        result = subprocess.run(["tmux", "-f", self.config, "-S", self.socket] + list(args),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=20)
        if result.returncode != 0:
            raise RuntimeError("tmux %s failed: %s" % (args, result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", "replace")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").split("\n")

    def wait_text(self, text):
        """Polls the pane until a line holds text; returns the lines."""
        lines = []
        for _ in range(POLLS):
            lines = self.screen()
            if any(text in line for line in lines):
                return lines
            time.sleep(POLL_STEP)
        raise AssertionError("the pane never showed %r; it shows:\n%s" % (text, "\n".join(lines)))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def close(self):
        subprocess.run(["tmux", "-f", self.config, "-S", self.socket, "kill-server"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20)


def pane(test, command, home=None):
    """Starts a pane for a client in a private directory; closed at the test's end."""
    if shutil.which("tmux") is None:
        test.skipTest("tmux is not installed")
    if shutil.which(command[0]) is None:
        test.skipTest("%s is not installed" % command[0])
    workdir = tempfile.mkdtemp(prefix="vardeln-client-")
    test.addCleanup(shutil.rmtree, workdir, True)
    env = {"HOME": workdir, "TERM": "screen", "LANG": "C.UTF-8"}
    if home is not None:
        for name, content in home.items():
            with open(os.path.join(workdir, name), "w") as f:
                f.write(content)
    p = Pane(workdir, command, env)
    test.addCleanup(p.close)
    return p


class LineEnds(harness.TestCase):
    """A lone LF ends the request line only with lf_ends_line=1."""

    CASES = [
        # (bytes sent, answered with lf_ends_line=1, answered without)
        (b"about\n", True, False),
        (b"about\r\n", True, True),
        (b"about\n\r", True, True),
        (b"about\r", False, False),
    ]

    def check(self, server, switched_on):
        for data, with_key, without_key in self.CASES:
            with self.subTest(data=data, lf_ends_line=switched_on):
                # The sending side is ended after the bytes: what did not
                # end a line by then never will, and the server closes.
                got = send_and_read(server, data, shut_write=True)
                answered = with_key if switched_on else without_key
                self.assertEqual(got, b"about this server\r\n\r\n.\r\n" if answered else b"")

    def test_lone_lf_ends_the_line_when_switched_on(self):
        self.check(start(self, {"lf_ends_line": "1"}), True)

    def test_without_the_key_a_lone_lf_ends_nothing(self):
        self.check(start(self, {}), False)

    def test_nc_style_request_is_answered_at_once(self):
        # A client that waits for the answer with its sending side open.
        server = start(self, {"lf_ends_line": "1"})
        with server.connect() as conn:
            conn.sendall(b"about\n")
            self.assertEqual(harness.read_to_end(conn), b"about this server\r\n\r\n.\r\n")


class OneEndLine(harness.TestCase):
    """A search's result menu ends with its own "." line, and only that one."""

    def test_curl_sees_one_end_line(self):
        server = start(self, {})
        for words, count in (("gopher", 1), ("nomatch", 0), ("", 3)):
            with self.subTest(words=words):
                got = server.curl(server.url("find\t" + words, "7"))
                self.assertTrue(got.endswith(b"\r\n.\r\n") or got == b".\r\n", got)
                self.assertEqual(got.count(b".\r\n"), 1, got)
                self.assertEqual(len(harness.parse_menu(got)), count, got)

    def test_a_text_with_its_own_end_line_gets_no_second(self):
        server = start(self, {})
        server.write_files({"~gopher.tab": "\tended\tended.txt\t0\n\tdot\tdot.txt\t0\n",
                            "ended.txt": "line\r\n.\r\n", "dot.txt": ".\r\n"})
        self.assertEqual(server.request("ended"), b"line\r\n.\r\n")
        self.assertEqual(server.request("dot"), b".\r\n")

    def test_sacc_shows_the_result_items_only(self):
        server = start(self, {})
        p = pane(self, ["sacc", "gopher://127.0.0.1:%d/7find" % server.port])
        p.wait_text("Enter search string")
        p.tmux("send-keys", "-t", "t", "-l", "about")
        p.keys("Enter")
        lines = p.wait_text("Gopher text")
        items = [line for line in lines if line.startswith("Txt")]
        self.assertEqual(len(items), 2, "\n".join(lines))
        # Nothing but empty lines between the items and sacc's status line.
        last = max(i for i, line in enumerate(lines) if line.startswith("Txt"))
        status = next(i for i, line in enumerate(lines) if "127.0.0.1:%d" % server.port in line)
        self.assertEqual([l for l in lines[last + 1:status] if l.strip()], [], "\n".join(lines))


class UmnClient(harness.TestCase):
    """The UMN client asks for "\\t$" first and shows the root menu with gopher_plus=1."""

    def run_client(self, server):
        # An existing (empty) .gopherrc skips the client's welcome screen.
        return pane(self, ["gopher", "127.0.0.1", str(server.port)], home={".gopherrc": ""})

    def test_root_menu_shows_and_items_open(self):
        server = start(self, {"gopher_plus": "1"})
        p = self.run_client(server)
        lines = p.wait_text("Search")
        text = "\n".join(lines)
        self.assertIn("The root menu", text)
        self.assertIn("About", text)
        self.assertNotIn("Nothing", text)
        # The first item that leads somewhere is selected: "About", a text.
        p.keys("Enter")
        p.wait_text("about this server")
        self.assertTrue(harness.wait_until(
            lambda: any("received \t$" in line for line in server.syslog_lines())), server.syslog_lines())

    def test_without_the_key_the_client_gets_nothing_it_can_show(self):
        server = start(self, {})
        p = self.run_client(server)
        p.wait_text("Nothing")

    def test_gopher_plus_answer_bytes(self):
        server = start(self, {"gopher_plus": "1"})
        got = server.request("\t$")
        lines = got.split(b"\r\n")
        self.assertEqual(lines[0], b"+-1")
        self.assertEqual(lines[1], b"+INFO: iThe root menu\t\t%s\t%d" % (server.host.encode(), server.port))
        self.assertEqual(len(lines), 2 + 5 + 1)  # header, five items, ".", and the empty rest
        self.assertTrue(got.endswith(b"\r\n.\r\n"))
        # Every other request, "\t$" with more after it included, is plain.
        self.assertTrue(server.request("\t$x").startswith(b"iThe root menu"))
        self.assertEqual(server.temp_files(), [])


if __name__ == "__main__":
    harness.main()
