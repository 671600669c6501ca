"""Two servers behind a real load balancer: HAProxy on a loopback port,
speaking the PROXY protocol (send-proxy-v2) to two vardeln trees.

HAProxy runs as a child of the test in the foreground, with the
configuration that docs/scaling.md shows (ports filled in), and is
stopped at the end, bounded. Skipped where haproxy is not installed.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import harness
import tls_test

CONFIG = """\
global
    maxconn 256

defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch 1

frontend gopher
    bind 127.0.0.1:{front}
    bind ::1:{front} v6only
    default_backend vardeln

backend vardeln
    balance roundrobin
    default-server send-proxy-v2 check-send-proxy check inter 200ms fall 1 rise 1
    server one 127.0.0.1:{one}
    server two 127.0.0.1:{two}
"""


def site(name):
    return {
        "~gopher.tab": "\tname\tname.txt\t0\n\taddr\taddr.sh $T $C\t0\n",
        "menu.gm": "iThe root menu of %s\t\thost\t70" % name,
        "name.txt": "%s\r\n" % name,
        "addr.sh": "#!/bin/sh\nprintf '%s\\r\\n' \"$2\" > \"$1\"\n",
    }


def ask(family, address, port, selector):
    """One request from a new connection; the answer and the client's port."""
    return harness.request_from(family, address, port, selector + b"\r\n")


def checks_counted(server):
    """The connections without a byte that a server's status counts."""
    m = re.search(r", (\d+) without a byte\n", server.ctl("status").stdout.decode())
    return int(m.group(1)) if m else 0


class BehindHAProxy(harness.TestCase):

    def server_config(self):
        """The [config] keys of each server behind the balancer."""
        return {"proxy_from": "127.0.0.1"}

    def setUp(self):
        binary = shutil.which("haproxy")
        if binary is None:
            self.skipTest("haproxy is not installed")
        self.servers = {}
        config_keys = self.server_config()
        for name in ("one", "two"):
            server = harness.Server(harness.ROOT, site(name), config=config_keys)
            server.start()
            self.addCleanup(server.cleanup)
            self.servers[name] = server
        workdir = tempfile.mkdtemp(prefix="vardeln-haproxy-")
        self.addCleanup(shutil.rmtree, workdir, True)
        config = os.path.join(workdir, "haproxy.cfg")
        self.log = open(os.path.join(workdir, "haproxy.log"), "w+")
        self.addCleanup(self.log.close)
        # The front port was free a moment ago: when another program has
        # taken it since, haproxy ends at once and is started again on
        # another one.
        def start_on(front, last):
            self.front = front
            with open(config, "w") as f:
                f.write(CONFIG.format(front=front, one=self.servers["one"].port,
                                      two=self.servers["two"].port))
            self.log.seek(0)
            self.log.truncate()
            self.haproxy = subprocess.Popen([binary, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                            stdout=self.log, stderr=subprocess.STDOUT)
            if harness.listens_before_end(front, lambda: self.haproxy.poll() is not None, self.haproxy.pid):
                return True
            if self.haproxy.poll() is None:
                self.addCleanup(self.stop_haproxy)
                self.fail("haproxy did not listen on port %d" % front)
            return True if last else None
        harness.on_a_free_port(start_on)
        self.addCleanup(self.stop_haproxy)
        if self.haproxy.poll() is not None:
            self.log.seek(0)
            self.fail("haproxy ended: %s" % self.log.read())
        # Both servers up by the checks before the first request. A check
        # (a header that names no client, then the close) is only counted:
        # at one every 200 ms it would flood the log.
        self.assertTrue(harness.wait_until(lambda: all(
            checks_counted(s) >= 2 for s in self.servers.values())))
        for s in self.servers.values():
            self.assertFalse([l for l in s.syslog_lines() if "connected" in l or "PROXY" in l])

    def stop_haproxy(self):
        if self.haproxy.poll() is None:
            self.haproxy.send_signal(signal.SIGTERM)
            try:
                self.haproxy.wait(harness.STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.haproxy.kill()
                self.haproxy.wait(harness.STOP_TIMEOUT)

    def test_requests_are_spread_and_each_server_logs_its_clients(self):
        answers = []
        for _ in range(6):
            answers.append(ask(socket.AF_INET, "127.0.0.1", self.front, b"name")[0])
        self.assertEqual(sorted(set(answers)), [b"one\r\n\r\n.\r\n", b"two\r\n\r\n.\r\n"], answers)

        # The client's own address and port, through either server.
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            for _ in range(2):
                with self.subTest(client=address):
                    answer, port = ask(family, address, self.front, b"addr")
                    self.assertEqual(answer, address.encode() + b"\r\n\r\n.\r\n")
                    line = "connected ... port %d through 127.0.0.1" % port
                    def found():
                        return [l for s in self.servers.values() for l in s.syslog_lines() if line in l]
                    # The records of a pass are written at its end.
                    harness.wait_until(lambda: found())
                    self.assertEqual(len(found()), 1, line)
                    self.assertIn("%20s (" % address, found()[0])

    def test_the_other_server_goes_on_serving(self):
        self.assertEqual(self.servers["one"].stop(), 0)
        for _ in range(6):
            self.assertEqual(ask(socket.AF_INET, "127.0.0.1", self.front, b"name")[0], b"two\r\n\r\n.\r\n")


class TlsBehindHAProxy(BehindHAProxy):
    """gophers:// through the balancer: each server reads the PROXY header,
    then the client's first byte decides TLS or plain, on the one frontend
    port, and the log names the client either way."""

    def server_config(self):
        self.scratch = tempfile.mkdtemp(prefix="vardeln-haproxy-tls-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.cert, self.key = tls_test.make_pair(self.scratch)
        return {"proxy_from": "127.0.0.1", "tls_cert": self.cert, "tls_key": self.key}

    def logged(self, line):
        return [l for s in self.servers.values() for l in s.syslog_lines() if line in l]

    def test_tls_and_plain_clients_on_one_port(self):
        # curl gophers:// from both families, and plain clients beside them.
        for address in ("127.0.0.1", "::1"):
            with self.subTest(curl=address):
                answer = tls_test.curl_tls(self.cert, address, self.front, "/0name")
                self.assertIn(answer, (b"one\r\n\r\n.\r\n", b"two\r\n\r\n.\r\n"))
                self.assertIn(ask(socket.AF_INET, "127.0.0.1", self.front, b"name")[0],
                              (b"one\r\n\r\n.\r\n", b"two\r\n\r\n.\r\n"))
        # Each kind names its client and its port in the log, and $C.
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(client=address):
                with socket.socket(family, socket.SOCK_STREAM) as raw:
                    raw.settimeout(harness.REQUEST_TIMEOUT)
                    raw.connect((address, self.front))
                    port = raw.getsockname()[1]
                    context = tls_test.client_context(self.cert)
                    with context.wrap_socket(raw, server_hostname="localhost") as conn:
                        conn.sendall(b"addr\r\n")
                        self.assertEqual(tls_test.read_tls_to_end(conn), address.encode() + b"\r\n\r\n.\r\n")
                line = "connected (TLSv1.3) ... port %d through 127.0.0.1" % port
                harness.wait_until(lambda: self.logged(line))
                self.assertEqual(len(self.logged(line)), 1, line)
                self.assertIn("%20s (" % address, self.logged(line)[0])
                answer, port = ask(family, address, self.front, b"addr")
                self.assertEqual(answer, address.encode() + b"\r\n\r\n.\r\n")
                line = "connected ... port %d through 127.0.0.1" % port
                harness.wait_until(lambda: self.logged(line))
                self.assertEqual(len(self.logged(line)), 1, line)
                self.assertIn("%20s (" % address, self.logged(line)[0])


if __name__ == "__main__":
    harness.main()
