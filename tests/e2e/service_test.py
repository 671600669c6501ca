"""The server as a service is steered and watched: the control socket and
`vardeln ctl`, the status counters, the metrics endpoint (read with curl
and parsed as Prometheus text), the access log, and connections that end
without a byte (health checks), which leave no record.
"""

import os
import re
import socket
import subprocess
import sys

import harness

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # Debian's python3-prometheus-client, seen from another python3
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

END = b"\r\n.\r\n"
SITE = {
    "~gopher.tab": "\tdoc\tdoc.txt\t0\n",
    "menu.gm": "0Doc\tdoc\thost\t70\r\n",
    "doc.txt": "a document\r\n",
}
DOC = b"a document\r\n" + END


def curl_http(url, *args):
    """Fetches an http URL with curl: (status code, body)."""
    result = subprocess.run(["curl", "--silent", "--max-time", "15", "--output", "-",
                             "--write-out", "\n%{http_code}", *args, url],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=30)
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code or 0), body.decode()


def samples(text):
    """The metrics text parsed by Prometheus's own parser: {(name, labels): value}."""
    found = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            found[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return found


class ControlSocket(harness.TestCase):
    def test_commands_are_answered_as_the_monitor_answers_them(self):
        with harness.Server(harness.ROOT, SITE) as server:
            server.wait_for_output("starting message loop")
            cases = [
                (["debug", "1"], "debug= 0085\n\n"),
                (["debug"], "debug= 0084\n\n"),
                (["Who"], "* Who\n"),
                (["who"], "\n"),  # nobody connected: the empty listing
            ]
            for words, reply in cases:
                with self.subTest(words=words):
                    mark = server.mark()
                    result = server.ctl(*words)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout.decode(), reply)
                    # The monitor shows the same reply.
                    server.wait_for_output(reply.splitlines()[0] if reply.strip() else "control socket",
                                           since=mark)
            # Each command is logged with the peer's user.
            harness.wait_until(lambda: any("control: user root: Who" in l for l in server.syslog_lines()))
            log = server.syslog_lines()
            self.assertTrue(any(l.endswith("vardeln.exe: control: user root: debug 1") for l in log), log)
            # who lists a connection that has sent its first byte.
            with server.connect() as held:
                held.sendall(b"d")
                harness.wait_until(lambda: "127.0.0.1: " in server.ctl("who").stdout.decode())
                self.assertRegex(server.ctl("who").stdout.decode(), r"^127\.0\.0\.1: .*\n   0, 0, 0, 00000000\n\n$")
                held.sendall(b"oc\r\n")
                self.assertEqual(harness.read_to_end(held), DOC)

    def test_lock_over_the_socket_holds_requests_as_the_typed_one(self):
        with harness.Server(harness.ROOT, SITE) as server:
            locked = server.answer_file("locked.txt")
            result = server.ctl("lock")
            self.assertEqual((result.returncode, result.stdout), (0, b"* system is locked\n\n"))
            server.wait_for_output("* system is locked")
            self.assertEqual(server.request("doc"), locked + END)
            # The typed unlock undoes it, the socket's lock again, and so on.
            server.type_line("unlock")
            harness.wait_until(lambda: server.request("doc") == DOC)
            self.assertEqual(server.request("doc"), DOC)
            server.type_line("lock")
            harness.wait_until(lambda: server.request("doc") != DOC)
            self.assertEqual(server.ctl("unlock").stdout, b"* system is unlocked\n\n")
            self.assertEqual(server.request("doc"), DOC)

    def test_status_and_reload(self):
        with harness.Server(harness.ROOT, SITE) as server:
            server.request("")
            server.request("doc")
            server.request("nothing here")
            status = server.ctl("status")
            self.assertEqual(status.returncode, 0, status.stderr)
            text = status.stdout.decode()
            self.assertRegex(text, r"(?m)^uptime: \d+ s$")
            self.assertIn("connections: 0 now, 1 most at once, 3 accepted, 0 refused by per_ip, "
                          "0 without a byte\n", text)
            self.assertIn("requests: 3: 2 answered, 1 invalid, 0 error, 0 locked, 0 timed out\n", text)
            self.assertIn("by kind: 1 menu, 1 file, 0 program, 0 search, 0 TLS, 0 PROXY\n", text)
            self.assertIn("programs: 0 running, 0 ended by time-out\n", text)
            self.assertRegex(text, r"(?m)^bytes sent: [1-9]\d*$")
            self.assertRegex(text, r"(?m)^longest loop pass in the last minute: \d+\.\d{3} ms$")
            self.assertIn("system-log records lost: 0\n", text)
            # reload takes the path that SIGHUP takes: without a TLS pair,
            # the same record.
            reload = server.ctl("reload")
            self.assertEqual(reload.returncode, 0, reload.stderr)
            self.assertTrue(reload.stdout.startswith(b"* reading the configuration again\n"), reload.stdout)
            harness.wait_until(lambda: any("SIGHUP: no TLS pair to load" in l for l in server.syslog_lines()))
            self.assertTrue(any("SIGHUP: no TLS pair to load" in l for l in server.syslog_lines()))

    def test_a_foreign_user_is_refused(self):
        with harness.Server(harness.ROOT, SITE) as server:
            path = os.path.join(server.home, "vardeln.sock")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            # Let nobody reach the program and the socket's folder.
            os.chmod(server.dir, 0o755)
            os.chmod(server.home, 0o755)
            denied = server.ctl("status", user="nobody")
            self.assertEqual(denied.returncode, 1)
            self.assertIn(b"Permission denied", denied.stderr)
            # A socket opened to everyone by mistake: the server itself
            # refuses a user that is neither its own nor root.
            os.chmod(path, 0o666)
            refused = server.ctl("lock", user="nobody")
            self.assertEqual(refused.returncode, 1)
            self.assertEqual(refused.stdout, b"")
            self.assertIn(b"refused: user nobody is neither the server's user nor root", refused.stderr)
            harness.wait_until(lambda: any("control: user nobody refused" in l for l in server.syslog_lines()))
            self.assertEqual(server.request("doc"), DOC)  # not locked
            self.assertEqual(server.ctl("status").returncode, 0)

    def test_ctl_without_a_server_says_so(self):
        server = harness.Server(harness.ROOT, SITE)
        with server:
            path = os.path.join(server.home, "vardeln.sock")
            self.assertTrue(os.path.exists(path))
            server.stop()
            self.assertFalse(os.path.exists(path))  # removed at the end
            result = server.ctl("status")
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"vardeln ctl: no server answers at %s" % path.encode(), result.stderr)
            none = server.ctl()
            self.assertEqual(none.returncode, 2)

    def test_the_key_chooses_the_socket(self):
        with harness.Server(harness.ROOT, SITE, config={"control": ""}) as server:
            self.assertFalse(os.path.exists(os.path.join(server.home, "vardeln.sock")))
            result = server.ctl("status")
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"no control socket", result.stderr)
        with harness.Server(harness.ROOT, SITE, config={"control": "ctl.sock"}) as server:
            self.assertEqual(server.ctl("status").returncode, 0)
            self.assertTrue(os.path.exists(os.path.join(server.home, "ctl.sock")))
        with harness.Server(harness.ROOT, SITE, config={"control": "run/ctl"}) as server:
            self.assertEqual(server.ctl("status").returncode, 1)
            self.assertEqual(server.request("doc"), DOC)
            harness.wait_until(lambda: any("control socket:" in l for l in server.syslog_lines()))
            self.assertTrue(any("warning: control socket:" in l and "runs without it" in l
                                for l in server.syslog_lines()), server.syslog_lines())


class Metrics(harness.TestCase):
    def test_metrics_are_prometheus_text_and_move_with_requests(self):
        with harness.Server(harness.ROOT, SITE, config={"metrics": "127.0.0.1:{metrics_port}"}) as server:
            port = server.metrics_port
            url = "http://127.0.0.1:%d/metrics" % port
            code, text = curl_http(url)
            self.assertEqual(code, 200)
            before = samples(text)
            answered = ("vardeln_requests_total", (("outcome", "answered"),))
            invalid = ("vardeln_requests_total", (("outcome", "invalid"),))
            menus = ("vardeln_requests_by_kind_total", (("kind", "menu"),))
            self.assertEqual(before[answered], 0)
            server.request("")
            server.request("")
            server.request("nothing here")
            with server.connect():
                pass  # a health check
            harness.wait_until(lambda: samples(curl_http(url)[1])[
                ("vardeln_connections_without_a_byte_total", ())] == 1)
            after = samples(curl_http(url)[1])
            self.assertEqual(after[answered], 2)
            self.assertEqual(after[invalid], 1)
            self.assertEqual(after[menus], 2)
            self.assertEqual(after[("vardeln_connections_accepted_total", ())], 4)
            self.assertEqual(after[("vardeln_connections", ())], 0)
            self.assertGreater(after[("vardeln_sent_bytes_total", ())], before[("vardeln_sent_bytes_total", ())])
            self.assertGreaterEqual(after[("vardeln_loop_pass_longest_seconds", ())], 0)
            # Anything else gets a 404.
            for path, extra in (("/", ()), ("/metrics/x", ()), ("/metrics", ("-X", "POST"))):
                with self.subTest(path=path, extra=extra):
                    code, _ = curl_http("http://127.0.0.1:%d%s" % (port, path), *extra)
                    self.assertEqual(code, 404)
            # A Gopher request there is no HTTP request either.
            with socket.create_connection(("127.0.0.1", port), timeout=harness.REQUEST_TIMEOUT) as conn:
                conn.sendall(b"doc\r\n\r\n")
                self.assertTrue(harness.read_to_end(conn).startswith(b"HTTP/1.1 404 "))

    def test_the_sample_serves_metrics_on_loopback(self):
        with harness.Server(harness.ROOT, sample=True) as server:
            code, text = curl_http("http://127.0.0.1:%d/metrics" % server.metrics_port)
            self.assertEqual(code, 200)
            self.assertIn(("vardeln_uptime_seconds", ()), samples(text))


# An access-log line: client, time, selector, kind, outcome, bytes, ms, tls/plain.
LINE = re.compile(r'^(\S+) \[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)\] "((?:[^"\\]|\\.)*)" '
                  r'(\S+) (\S+) (\d+) (\d+) (tls|plain)( via \S+)?$')


class AccessLog(harness.TestCase):
    SITE = dict(SITE, **{
        "~gopher.tab": "\tdoc\tdoc.txt\t0\n\tfind\t#menu.gm\ts\n\tmenu2\tsub\\menu.gm\t1\n",
        "sub/menu.gm": "isub\t\thost\t70\r\n",
        "gm/gophermap": "iA gophermap\n",
        "cgi-bin/hello": "#!/bin/sh\necho hello\n",
    })
    CONFIG = {"access_log": "access.log", "gophermap": "1", "scripts": "1"}

    def read_log(self, server, name="access.log"):
        try:
            with open(os.path.join(server.home, name), encoding="ascii") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_one_line_a_request_of_a_recorded_mix(self):
        with harness.Server(harness.ROOT, self.SITE, config=self.CONFIG) as server:
            doc_size = len(DOC)
            mix = [
                # (selector sent, selector as logged, kind, outcome)
                (b"", "", "menu", "answered"),
                (b"doc", "doc", "file", "answered"),
                (b"menu2", "menu2", "menu", "answered"),
                (b"find\tdocument", "find\\x09document", "search", "answered"),
                (b"gm", "gm", "menu", "answered"),
                (b"cgi-bin\\hello", "cgi-bin\\\\hello", "program", "answered"),
                (b"nothing", "nothing", "-", "invalid"),
                (b'say "hi"\\now\x01\x7f\xe9!', 'say \\"hi\\"\\\\now\\x01\\x7f\\xe9!', "-", "invalid"),
            ]
            for sent, _, _, _ in mix:
                server.request(sent)
            with server.connect():
                pass  # a health check: no line
            server.ctl("lock")
            server.request("doc")
            server.ctl("unlock")
            expected = mix + [(b"doc", "doc", "-", "locked")]
            harness.wait_until(lambda: len(self.read_log(server)) >= len(expected))
            lines = self.read_log(server)
            self.assertEqual(len(lines), len(expected), lines)
            for line, (_, shown, kind, outcome) in zip(lines, expected):
                with self.subTest(line=line):
                    m = LINE.match(line)
                    self.assertIsNotNone(m, line)
                    self.assertEqual(m.group(1), "127.0.0.1")
                    self.assertEqual((m.group(3), m.group(4), m.group(5), m.group(8)),
                                     (shown, kind, outcome, "plain"))
            self.assertEqual(int(LINE.match(lines[1]).group(6)), doc_size)
            # The records of the system log and the monitor lines stay.
            log = server.syslog_lines()
            self.assertEqual(sum(1 for l in log if l.endswith("\treceived doc ...")), 2)

    def test_a_moved_log_is_made_anew(self):
        with harness.Server(harness.ROOT, SITE, config={"access_log": "access.log"}) as server:
            server.request("doc")
            harness.wait_until(lambda: len(self.read_log(server)) == 1)
            os.rename(os.path.join(server.home, "access.log"), os.path.join(server.home, "access.log.1"))
            server.request("")
            harness.wait_until(lambda: len(self.read_log(server)) == 1)
            self.assertIn('"doc" file answered', self.read_log(server, "access.log.1")[0])
            self.assertEqual(len(self.read_log(server, "access.log.1")), 1)
            self.assertIn('"" menu answered', self.read_log(server)[0])
            os.remove(os.path.join(server.home, "access.log"))
            server.request("doc")
            harness.wait_until(lambda: len(self.read_log(server)) == 1)
            self.assertIn('"doc" file answered', self.read_log(server)[0])

    def test_standard_output_and_a_timed_out_request(self):
        # The clock runs 4 times faster: the 1 s deadline comes after 250 ms,
        # long after a whole request line, even on a busy machine.
        config = {"access_log": "-", "request_timeout": "1"}
        with harness.Server(harness.ROOT, SITE, config=config, clock_rate=4) as server:
            server.request("doc")
            server.wait_for_output('"doc" file answered ')
            with server.connect() as slow:
                slow.sendall(b"do")
                self.assertEqual(harness.read_to_end(slow), b"")
            line = server.wait_for_output(" timed-out ")
            self.assertRegex(line, r'^127\.0\.0\.1 \[.*\] "" - timed-out 0 \d+ plain$')
            harness.wait_until(lambda: any("REQUEST TIMEOUT" in l for l in server.syslog_lines()))
            self.assertTrue(any(re.search(r"vardeln: REQUEST TIMEOUT \(\d+\) from 127\.0\.0\.1$", l)
                                for l in server.syslog_lines()), server.syslog_lines())


class HealthChecks(harness.TestCase):
    def test_a_connection_without_a_byte_leaves_no_record(self):
        with harness.Server(harness.ROOT, SITE) as server:
            # One at a time: each check is over before the next comes, so
            # that the most at once is 1 however slowly the server runs.
            for n in range(1, 4):
                with server.connect():
                    pass
                harness.wait_until(lambda: "0 now, 1 most at once, %d accepted" % n
                                   in server.ctl("status").stdout.decode())
            self.assertIn("0 now, 1 most at once, 3 accepted", server.ctl("status").stdout.decode())
            self.assertIn(", 3 without a byte\n", server.ctl("status").stdout.decode())
            # A request afterwards has its records; the checks have none.
            self.assertEqual(server.request("doc"), DOC)
            harness.wait_until(lambda: any(l.endswith(" bytes") for l in server.syslog_lines()))
            log = server.syslog_lines()
            self.assertEqual(sum(1 for l in log if "\tconnected ..." in l), 1, log)
            # The monitor's lines of a pass come out on their own: wait for
            # the request's last one.
            server.wait_for_output(", %d bytes" % len(DOC))
            self.assertEqual(sum(1 for l in server.output() if l.strip() == "connected"), 1,
                             server.output_text())
            # With the connection events shown (debug 1) they are seen again.
            server.ctl("debug", "1")
            with server.connect():
                pass
            harness.wait_until(lambda: sum(1 for l in server.syslog_lines() if "\tconnected ..." in l) == 2)
            self.assertEqual(sum(1 for l in server.syslog_lines() if "\tconnected ..." in l), 2)


if __name__ == "__main__":
    harness.main()
