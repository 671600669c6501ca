"""Every address, end to end: the key listen (IPv6, both families on one
socket, several addresses), the client's address in $C, the monitor, the
log and "who" for IPv6 and v4-mapped peers, socket activation with
systemd-socket-activate, and the PROXY protocol from the addresses of
proxy_from.
"""

import socket
import struct
import unittest

import harness

SITE = {
    "~gopher.tab": ("\tabout\tabout.txt\t0\n"
                    "\taddr\taddr.sh $T $C\t0\n"),
    "menu.gm": "iThe root menu\t\thost\t70",
    "about.txt": "about this server\r\n",
    "addr.sh": "#!/bin/sh\nprintf '%s\\r\\n' \"$2\" > \"$1\"\n",
}

ABOUT = b"about this server\r\n\r\n.\r\n"


request = harness.request_from


def connected_line(address, sock_number=None):
    """The start of the log line of a connection from an address."""
    return "%20s (" % address


class Listen(harness.TestCase):

    def start(self, config, **options):
        server = harness.Server(harness.ROOT, SITE, config=config, **options)
        server.start()
        self.addCleanup(server.cleanup)
        return server

    def test_dual_stack_serves_both_families_and_names_them(self):
        server = self.start({"listen": "::"})
        # curl over IPv6 gets the root menu.
        got = server.curl("gopher://[::1]:%d/" % server.port)
        self.assertIn(b"The root menu", got)
        # $C: ::1 for an IPv6 client, plain dotted text for an IPv4 one
        # although it arrives v4-mapped.
        self.assertEqual(request(socket.AF_INET6, "::1", server.port, b"addr\r\n")[0], b"::1\r\n\r\n.\r\n")
        self.assertEqual(request(socket.AF_INET, "127.0.0.1", server.port, b"addr\r\n")[0],
                         b"127.0.0.1\r\n\r\n.\r\n")
        # The records of a pass are written at its end: wait for them.
        harness.wait_until(lambda: any("           127.0.0.1 (" in l and "\tconnected ..." in l
                                       for l in server.syslog_lines()))
        log = server.syslog_lines()
        self.assertTrue(any("%20s (" % "::1" in l and "\tconnected ..." in l for l in log), log)
        self.assertTrue(any("           127.0.0.1 (" in l and "\tconnected ..." in l for l in log), log)
        self.assertFalse(any("ffff" in l for l in log), log)
        self.assertTrue(any("vardeln.exe: listening on :: port %d" % server.port in l for l in log), log)

    def test_monitor_and_who_show_ipv6_peers(self):
        server = self.start({"listen": "::"})
        with socket.create_connection(("::1", server.port), timeout=harness.REQUEST_TIMEOUT) as silent:
            silent.sendall(b"a")  # its first byte announces it
            server.wait_for_output("connected")
            mark = server.mark()
            server.type_line("who")
            line = server.wait_for_output("::1: ", since=mark)
            self.assertTrue(line.startswith("::1: "), line)
            silent.sendall(b"bout\r\n")
            self.assertEqual(harness.read_to_end(silent), ABOUT)
        self.assertTrue(any(l.rstrip().endswith(" ::1") for l in server.output()), server.output_text())

    def test_several_addresses_and_the_default(self):
        server = self.start({"listen": "127.0.0.1,::1"})
        self.assertEqual(request(socket.AF_INET, "127.0.0.1", server.port, b"about\r\n")[0], ABOUT)
        self.assertEqual(request(socket.AF_INET6, "::1", server.port, b"about\r\n")[0], ABOUT)
        self.assertTrue(any("listening on 127.0.0.1 port %d, ::1 port %d" % (server.port, server.port) in l
                            for l in server.syslog_lines()), server.syslog_lines())
        # Without the key only IPv4 is served, as ever.
        plain = self.start({})
        with self.assertRaises(OSError):
            request(socket.AF_INET6, "::1", plain.port, b"about\r\n")
        self.assertEqual(request(socket.AF_INET, "127.0.0.1", plain.port, b"about\r\n")[0], ABOUT)

    def test_an_entry_that_is_no_address_refuses_the_start(self):
        for key, value in (("listen", "::, gopher.example"), ("proxy_from", "10.0.0.0/99")):
            with self.subTest(key=key):
                server = harness.Server(harness.ROOT, SITE, config={key: value}, wait=False)
                self.addCleanup(server.cleanup)
                server.start()
                self.assertEqual(server.wait_exit(), 1)
                self.assertTrue(any("the key %s of [config]" % key in l for l in server.errors), server.errors)

    def test_the_sample_listens_on_both_families(self):
        server = self.start(None, sample=True)
        self.assertIn(b"vardeln", server.curl("gopher://[::1]:%d/" % server.port))
        self.assertIn(b"vardeln", server.curl("gopher://127.0.0.1:%d/" % server.port))


class SocketActivation(harness.TestCase):
    """Sockets made by systemd-socket-activate are used instead of binding."""

    def test_sockets_of_the_service_manager(self):
        prefix = harness.socket_activation_prefix(["127.0.0.1:{port}", "[::1]:{port}"])
        if prefix is None:
            self.skipTest("systemd-socket-activate is not installed")
        # The configuration names another address: the given sockets win.
        server = harness.Server(harness.ROOT, SITE, config={"listen": "0.0.0.0"}, prefix=prefix)
        server.start()
        self.addCleanup(server.cleanup)
        # The activator starts the program at the first connection.
        self.assertEqual(request(socket.AF_INET, "127.0.0.1", server.port, b"about\r\n")[0], ABOUT)
        self.assertEqual(request(socket.AF_INET6, "::1", server.port, b"addr\r\n")[0], b"::1\r\n\r\n.\r\n")
        line = server.wait_for_output("sockets from the service manager")
        self.assertIn("127.0.0.1 port %d, ::1 port %d" % (server.port, server.port), line)
        self.assertTrue(harness.wait_until(
            lambda: any("(sockets from the service manager)" in l for l in server.syslog_lines())),
            server.syslog_lines())


def v2_header(source, source_port, family=socket.AF_INET):
    """A PROXY protocol version 2 header for a TCP client."""
    signature = b"\r\n\r\n\x00\r\nQUIT\n"
    if family == socket.AF_INET:
        block = socket.inet_pton(family, source) + socket.inet_pton(family, "127.0.0.1")
        block += struct.pack("!HH", source_port, 70)
        return signature + b"\x21\x11" + struct.pack("!H", len(block)) + block
    block = socket.inet_pton(family, source) + socket.inet_pton(family, "::1")
    block += struct.pack("!HH", source_port, 70)
    return signature + b"\x21\x21" + struct.pack("!H", len(block)) + block


class ProxyProtocol(harness.ServerTestCase):
    """Connections from 127.0.0.1 (proxy_from) begin with a PROXY header;
    those from ::1 do not need one."""

    SITE = SITE
    SERVER_OPTIONS = {"config": {"listen": "127.0.0.1,::1", "proxy_from": "127.0.0.1"}}

    def ask(self, data, family=socket.AF_INET, address="127.0.0.1"):
        return request(family, address, self.server.port, data)[0]

    def test_the_header_names_the_client_everywhere(self):
        cases = [
            (b"PROXY TCP4 192.0.2.7 127.0.0.1 50001 70\r\n", "192.0.2.7", 50001),
            (b"PROXY TCP6 2001:db8::5 ::1 50002 70\r\n", "2001:db8::5", 50002),
            # A v4-mapped source is the IPv4 client, as in version 2.
            (b"PROXY TCP6 ::ffff:192.0.2.10 ::1 50005 70\r\n", "192.0.2.10", 50005),
            (v2_header("198.51.100.3", 50003), "198.51.100.3", 50003),
            (v2_header("2001:db8::9", 50004, socket.AF_INET6), "2001:db8::9", 50004),
        ]
        for header, client, port in cases:
            with self.subTest(client=client):
                self.assertEqual(self.ask(header + b"addr\r\n"), client.encode() + b"\r\n\r\n.\r\n")
                # The records of a pass are written at its end: wait for them.
                def logged():
                    log = self.server.syslog_lines()
                    return (any("%20s (" % client in l and "connected ... port %d through 127.0.0.1" % port
                                in l for l in log)
                            and any("%20s (" % client in l and "received addr" in l for l in log))
                self.assertTrue(harness.wait_until(logged), self.server.syslog_lines())

    def test_a_v4_mapped_client_is_its_ipv4_address_in_the_monitor_and_who(self):
        for header in (b"PROXY TCP6 ::ffff:192.0.2.11 ::1 50006 70\r\n",
                       v2_header("::ffff:192.0.2.11", 50006, socket.AF_INET6)):
            with self.subTest(header=header):
                with socket.create_connection(("127.0.0.1", self.server.port),
                                              timeout=harness.REQUEST_TIMEOUT) as held:
                    mark = self.server.mark()
                    held.sendall(header + b"a")  # the client's first byte announces it
                    self.server.wait_for_output("connected", since=mark)
                    self.server.type_line("who")
                    self.server.wait_for_output("192.0.2.11: ", since=mark)
                    held.sendall(b"bout\r\n")
                    self.assertEqual(harness.read_to_end(held), ABOUT)
                shown = self.server.output()[mark:]
                self.assertTrue(any("192.0.2.11" in l for l in shown), shown)
                self.assertFalse(any("ffff" in l for l in shown), shown)

    def test_the_header_and_the_request_in_pieces(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.REQUEST_TIMEOUT) as c:
            for piece in (b"PROXY TCP4 192.0.2.", b"8 127.0.0.1 5 70\r", b"\nab", b"out\r\n"):
                c.sendall(piece)
            self.assertEqual(harness.read_to_end(c), ABOUT)

    def test_a_health_check_names_no_client(self):
        for header in (b"PROXY UNKNOWN\r\n", b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"):
            with self.subTest(header=header):
                self.assertEqual(self.ask(header + b"addr\r\n"), b"127.0.0.1\r\n\r\n.\r\n")

    def test_no_valid_header_closes_with_a_log_record(self):
        for data in (b"about\r\n", b"PROXY TCP4 nonsense\r\nabout\r\n", b"PROXY TCP4 1.2.3.4 5.6.7.8 1 2"):
            with self.subTest(data=data):
                # The last one never ends: the close of the sending side ends it.
                with socket.create_connection(("127.0.0.1", self.server.port),
                                              timeout=harness.REQUEST_TIMEOUT) as c:
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)
                    self.assertEqual(harness.read_to_end(c), b"")
        # The records are written as the server closes; wait for them (bounded).
        harness.wait_until(lambda: sum("PROXY header" in l for l in self.server.syslog_lines()) >= 3)
        log = self.server.syslog_lines()
        self.assertEqual(sum("no valid PROXY header, connection closed" in l for l in log), 2, log)
        self.assertEqual(sum("closed before a PROXY header" in l for l in log), 1, log)

    def test_other_addresses_send_no_header(self):
        # From ::1 a header is an ordinary request line.
        got = self.ask(b"PROXY TCP4 192.0.2.7 127.0.0.1 1 70\r\n", socket.AF_INET6, "::1")
        self.assertEqual(got, self.server.answer_file("invalid.txt") + b"\r\n.\r\n")
        self.assertEqual(self.ask(b"addr\r\n", socket.AF_INET6, "::1"), b"::1\r\n\r\n.\r\n")


class ProxiedLimits(harness.TestCase):
    """per_ip counts the clients that the headers name, not the proxy."""

    def test_per_ip_counts_proxied_clients(self):
        server = harness.Server(harness.ROOT, SITE, config={"proxy_from": "127.0.0.1", "per_ip": "1"})
        server.start()
        self.addCleanup(server.cleanup)
        header = b"PROXY TCP4 %s 127.0.0.1 4000 70\r\n"
        opened = []
        try:
            # Two clients through the one proxy address: both are held open.
            for client in (b"192.0.2.1", b"192.0.2.2"):
                conn = socket.create_connection(("127.0.0.1", server.port), timeout=harness.REQUEST_TIMEOUT)
                opened.append(conn)
                conn.sendall(header % client + b"a")  # the client's first byte announces it
            self.assertTrue(harness.wait_until(lambda: sum(
                "connected ... port 4000" in l for l in server.syslog_lines()) == 2), server.syslog_lines())
            # A second connection of the first client is one too many, in
            # either spelling of its address.
            for extra_header in (header % b"192.0.2.1", b"PROXY TCP6 ::ffff:192.0.2.1 ::1 4000 70\r\n"):
                with self.subTest(header=extra_header):
                    mark = len(server.syslog_lines())
                    with socket.create_connection(("127.0.0.1", server.port),
                                                  timeout=harness.REQUEST_TIMEOUT) as extra:
                        extra.sendall(extra_header + b"about\r\n")
                        self.assertEqual(harness.read_to_end(extra), b"")
                    self.assertTrue(harness.wait_until(lambda: any(
                        "more than 1 connections from 192.0.2.1" in l for l in server.syslog_lines()[mark:])),
                        server.syslog_lines())
            for conn in opened:
                conn.sendall(b"bout\r\n")
                self.assertEqual(harness.read_to_end(conn), ABOUT)
        finally:
            for conn in opened:
                conn.close()


    def test_connections_waiting_for_their_header_count_for_no_client(self):
        # Two connections of the proxy whose headers have not come (one
        # has half of it): they name no client yet, so neither the proxy's
        # address nor any other is over the limit of one.
        server = harness.Server(harness.ROOT, SITE, config={"proxy_from": "127.0.0.1", "per_ip": "1"})
        server.start()
        self.addCleanup(server.cleanup)
        waiting = []
        try:
            for start in (b"", b"PROXY TCP4 192.0.2.1 "):
                conn = socket.create_connection(("127.0.0.1", server.port), timeout=harness.REQUEST_TIMEOUT)
                waiting.append(conn)
                if start:
                    conn.sendall(start)
            for client in (b"127.0.0.1", b"192.0.2.1"):
                with self.subTest(client=client):
                    with socket.create_connection(("127.0.0.1", server.port),
                                                  timeout=harness.REQUEST_TIMEOUT) as conn:
                        conn.sendall(b"PROXY TCP4 %s 127.0.0.1 4000 70\r\nabout\r\n" % client)
                        self.assertEqual(harness.read_to_end(conn), ABOUT)
            self.assertFalse([l for l in server.syslog_lines() if "more than 1 connections" in l])
            # The half header ends: its client is the one that was just served
            # and has gone, so it is served too.
            waiting[1].sendall(b"127.0.0.1 4000 70\r\nabout\r\n")
            self.assertEqual(harness.read_to_end(waiting[1]), ABOUT)
        finally:
            for conn in waiting:
                conn.close()


class ProxyFromEntries(harness.TestCase):
    """A proxy_from entry written v4-mapped matches its IPv4 peer; an entry
    that can match no peer is a warning at the start."""

    def test_mapped_entries_match_and_useless_ones_are_named(self):
        server = harness.Server(harness.ROOT, SITE, config={
            "listen": "127.0.0.1", "proxy_from": "::ffff:127.0.0.20, ::1, 0.0.0.0, 10.0.0.0/8"})
        server.start()
        self.addCleanup(server.cleanup)
        header = b"PROXY TCP4 192.0.2.30 127.0.0.1 6000 70\r\n"
        for data, answer in ((header + b"addr\r\n", b"192.0.2.30\r\n\r\n.\r\n"), (b"addr\r\n", b"")):
            with self.subTest(data=data):
                with socket.create_connection(("127.0.0.1", server.port), timeout=harness.REQUEST_TIMEOUT,
                                              source_address=("127.0.0.20", 0)) as conn:
                    conn.sendall(data)
                    self.assertEqual(harness.read_to_end(conn), answer)
        self.assertTrue(harness.wait_until(lambda: any(
            "%20s (" % "127.0.0.20" in l and "no valid PROXY header" in l for l in server.syslog_lines())),
            server.syslog_lines())
        warnings = [l for l in server.syslog_lines() if "warning: the proxy_from entry" in l]
        texts = [l.split("vardeln.exe: ", 1)[1] for l in warnings]
        self.assertEqual(texts, [
            "warning: the proxy_from entry ::1 can match no peer: no listening socket takes IPv6 peers",
            "warning: the proxy_from entry 0.0.0.0 can match no peer: "
            "0.0.0.0 is no peer's address (every address is 0.0.0.0/0)",
        ])
        server.wait_for_output("warning: the proxy_from entry ::1 can match no peer")
        # A server on both families has nothing to say about ::1.
        both = harness.Server(harness.ROOT, SITE, config={"listen": "::", "proxy_from": "::1, ::ffff:127.0.0.20"})
        both.start()
        self.addCleanup(both.cleanup)
        self.assertFalse(any("proxy_from entry" in l for l in both.syslog_lines()), both.syslog_lines())


if __name__ == "__main__":
    harness.main()
