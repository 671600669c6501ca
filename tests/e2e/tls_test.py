"""TLS and plain Gopher on one port: real TLS clients (curl's gophers://,
openssl s_client, Python's ssl) get the same bytes as plain clients, the
handshake never holds another client, a handshake that stalls or fails is
closed and logged, clients that hold the server back get whole records and
close_notify, reports tell TLS connections from plain ones, and a
certificate pair that cannot be loaded stops the start.

The test makes its certificates at run time with `openssl req` in a scratch
directory of its own."""

import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import harness
from faults_test import assert_does_not_spin, who_records

BIG = bytes(random.Random(18).getrandbits(8) for _ in range(1 << 20))
TEXT = b"first line\r\nsecond line\r\n"
SITE = {
    "~gopher.tab": "\tdoc\tdoc.txt\t0\n\tbig\tbig.bin\t9\n",
    "menu.gm": "iTLS and plain\t\tlocalhost\t70\r\n0A document\tdoc\tlocalhost\t70\r\n",
    "doc.txt": TEXT,
    "big.bin": BIG,
}


def make_pair(directory, name="server", common_name="localhost", kind="ec"):
    """Makes a self-signed certificate and its key (kind "ec": P-256, "rsa":
    RSA 2048); returns their paths."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    new_key = {"ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
               "rsa": ["-newkey", "rsa:2048"]}[kind]
    subprocess.run(
        ["openssl", "req", "-x509"] + new_key + [
            "-nodes", "-days", "2", "-subj", "/CN=" + common_name,
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", key, "-out", cert],
        check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        timeout=60)
    return cert, key


def client_context(cert):
    """A client context that trusts exactly the test's certificate."""
    context = ssl.create_default_context(cafile=cert)
    context.check_hostname = False
    return context


def tls_request(port, selector, cert, timeout=harness.REQUEST_TIMEOUT, address="127.0.0.1"):
    """One request over TLS with Python's ssl; every byte until the close."""
    with socket.create_connection((address, port), timeout=timeout) as raw:
        with client_context(cert).wrap_socket(raw, server_hostname="localhost") as conn:
            conn.sendall(selector + b"\r\n")
            return read_tls_to_end(conn)


def read_tls_to_end(conn):
    """Reads a TLS connection until the server's close (close_notify or end)."""
    chunks = []
    while True:
        try:
            chunk = conn.recv(65536)
        except ssl.SSLZeroReturnError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def served_certificate(port, address="127.0.0.1"):
    """The certificate (DER) that a TLS connection to the address gets; the
    connection asks for the document and checks the answer."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((address, port), timeout=harness.REQUEST_TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as conn:
            der = conn.getpeercert(binary_form=True)
            conn.sendall(b"doc\r\n")
            if read_tls_to_end(conn) != TEXT + b"\r\n.\r\n":
                raise AssertionError("no document over TLS from %s port %d" % (address, port))
            return der


def certificate_of(path):
    """The DER bytes of a PEM certificate file."""
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def curl_tls(cert, address, port, path):
    """curl gophers://localhost with the name resolved to the address; its output."""
    shown = "[%s]" % address if ":" in address else address
    result = subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", str(int(harness.REQUEST_TIMEOUT)),
         "--cacert", cert, "--resolve", "localhost:%d:%s" % (port, shown),
         "gophers://localhost:%d%s" % (port, path)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=harness.REQUEST_TIMEOUT + 5)
    if result.returncode != 0:
        raise AssertionError("curl to %s failed: %s" % (address, result.stderr.decode(errors="replace")))
    return result.stdout


def hang_up(server):
    """Sends SIGHUP and waits (bounded) for the record of the reload."""
    mark = len(server.syslog_lines())
    server.process.send_signal(signal.SIGHUP)
    harness.wait_until(lambda: any("TLS certificate reloaded" in l or "TLS reload failed" in l
                                   for l in server.syslog_lines()[mark:]))
    return server.syslog_lines()[mark:]


def s_client(port, selector, timeout=harness.REQUEST_TIMEOUT):
    """One request through `openssl s_client`; its standard output."""
    result = subprocess.run(
        ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % port,
         "-servername", "localhost"],
        input=selector + b"\r\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=timeout + 5)
    return result.stdout


class TlsCase(harness.ServerTestCase):
    """A server with a certificate pair; the pair is made before it starts."""

    SITE = SITE
    EXTRA_CONFIG = {}
    KEY_KIND = "ec"

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vardeln-tls-")
        try:
            cls.cert, cls.key = make_pair(cls.scratch, kind=cls.KEY_KIND)
            config = {"tls_cert": cls.cert, "tls_key": cls.key}
            config.update(cls.EXTRA_CONFIG)
            cls.SERVER_OPTIONS = dict(cls.SERVER_OPTIONS, config=config)
            super().setUpClass()
        except BaseException:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def curl_tls(self, path):
        return curl_tls(self.cert, "127.0.0.1", self.server.port, path)


class SameBytes(TlsCase):
    """Every TLS client gets exactly what a plain client gets."""

    CASES = [
        ("menu", b"", "/"),
        ("text file with its end line", b"doc", "/0doc"),
        ("1 MiB byte file", b"big", "/9big"),
    ]

    def test_curl_s_client_and_ssl_match_plain(self):
        for name, selector, path in self.CASES:
            with self.subTest(name):
                plain = self.server.request(selector)
                self.assertGreater(len(plain), 0)
                self.assertEqual(self.curl_tls(path), plain)
                self.assertEqual(s_client(self.server.port, selector), plain)
                self.assertEqual(tls_request(self.server.port, selector, self.cert), plain)

    def test_answers_are_the_files(self):
        self.assertEqual(tls_request(self.server.port, b"doc", self.cert), TEXT + b"\r\n.\r\n")
        self.assertEqual(tls_request(self.server.port, b"big", self.cert), BIG)

    def test_server_ends_with_close_notify(self):
        # With suppress_ragged_eofs off, Python's ssl gives b"" only for the
        # peer's close_notify and raises SSLEOFError for an end without it.
        for selector, answer in ((b"doc", TEXT + b"\r\n.\r\n"), (b"big", BIG)):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as raw:
                with client_context(self.cert).wrap_socket(
                        raw, server_hostname="localhost", suppress_ragged_eofs=False) as conn:
                    conn.sendall(selector + b"\r\n")
                    got = []
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        got.append(chunk)
                    self.assertEqual(b"".join(got), answer)

    def test_tls_12_is_served_and_older_refused(self):
        context = client_context(self.cert)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as conn:
                self.assertEqual(conn.version(), "TLSv1.2")
                conn.sendall(b"doc\r\n")
                self.assertEqual(read_tls_to_end(conn), TEXT + b"\r\n.\r\n")
        mark = len(self.server.syslog_lines())
        result = subprocess.run(
            ["openssl", "s_client", "-tls1_1", "-connect", "127.0.0.1:%d" % self.server.port],
            input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertIn(b"Cipher is (NONE)", result.stdout)
        self.assertTrue(harness.wait_until(
            lambda: any("TLS handshake failed: " in line for line in self.server.syslog_lines()[mark:])),
            self.server.syslog_lines()[mark:])


def resumed_request(port, selector, context, session=None):
    """One request over TLS with Python's ssl offering `session` (None: a
    full handshake); the answer, the connection's session (the newest
    ticket, read with the answer) and whether the handshake resumed."""
    with socket.create_connection(("127.0.0.1", port), timeout=harness.REQUEST_TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="localhost", session=session) as conn:
            conn.sendall(selector + b"\r\n")
            answer = read_tls_to_end(conn)
            return answer, conn.session, conn.session_reused


class Resumption(TlsCase):
    """A client resumes its session, by ticket (TLS 1.2 and 1.3) or by the
    session's id from the server's cache (a TLS 1.2 client without tickets),
    again and again with the newest one, and gets the plain bytes each time;
    each connection is logged as a full one is. A session of the pair before
    a reload gets a full handshake and its answer."""

    CASES = [
        ("TLS 1.2, ticket", ssl.TLSVersion.TLSv1_2, False),
        ("TLS 1.2, session id", ssl.TLSVersion.TLSv1_2, True),
        ("TLS 1.3, ticket", ssl.TLSVersion.TLSv1_3, False),
    ]

    def context(self, version, no_ticket):
        context = client_context(self.cert)
        context.minimum_version = context.maximum_version = version
        if no_ticket:
            context.options |= ssl.OP_NO_TICKET
        return context

    def test_sessions_are_resumed_with_the_same_bytes(self):
        plain = self.server.request(b"doc")
        for name, version, no_ticket in self.CASES:
            with self.subTest(name):
                context = self.context(version, no_ticket)
                mark = len(self.server.syslog_lines())
                answer, session, reused = resumed_request(self.server.port, b"doc", context)
                self.assertEqual(answer, plain)
                self.assertFalse(reused)
                for _ in range(3):
                    answer, session, reused = resumed_request(self.server.port, b"doc", context, session)
                    self.assertEqual(answer, plain)
                    self.assertTrue(reused)
                protocol = "TLSv1.3" if version == ssl.TLSVersion.TLSv1_3 else "TLSv1.2"
                self.assertTrue(harness.wait_until(lambda: sum(
                    "connected (%s)" % protocol in line for line in self.server.syslog_lines()[mark:]) == 4),
                    self.server.syslog_lines()[mark:])

    def test_a_session_from_before_a_reload_gets_a_full_handshake(self):
        for name, version, no_ticket in self.CASES:
            with self.subTest(name):
                context = self.context(version, no_ticket)
                _, session, _ = resumed_request(self.server.port, b"doc", context)
                hang_up(self.server)
                answer, _, reused = resumed_request(self.server.port, b"doc", context, session)
                self.assertEqual(answer, TEXT + b"\r\n.\r\n")
                self.assertFalse(reused)


class Mixed(TlsCase):
    """Plain and TLS clients at once; stalled and broken handshakes."""

    def test_plain_and_tls_interleaved(self):
        plain_menu = self.server.request(b"")
        # Both kinds open, the TLS one handshaken, neither has asked yet.
        plain = self.server.connect()
        raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        secure = client_context(self.cert).wrap_socket(raw, server_hostname="localhost")
        try:
            secure.sendall(b"big\r\n")
            plain.sendall(b"\r\n")
            self.assertEqual(harness.read_to_end(plain), plain_menu)
            self.assertEqual(read_tls_to_end(secure), BIG)
        finally:
            plain.close()
            secure.close()

    def test_many_clients_of_both_kinds(self):
        import concurrent.futures
        plain_menu = self.server.request(b"")

        def one(i):
            if i % 2:
                return tls_request(self.server.port, b"", self.cert) == plain_menu
            return self.server.request(b"") == plain_menu

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            self.assertTrue(all(pool.map(one, range(40))))

    def test_stalled_handshake_holds_nobody(self):
        # One byte of a handshake record, then nothing: the server must go on
        # serving both kinds meanwhile.
        stalled = self.server.connect()
        try:
            stalled.sendall(b"\x16")
            half = self.server.connect()
            half.sendall(b"\x16\x03\x01\x00\xff\x01\x00")  # a record that never completes
            try:
                self.assertEqual(tls_request(self.server.port, b"doc", self.cert),
                                 TEXT + b"\r\n.\r\n")
                self.assertEqual(self.server.request(b"doc"), TEXT + b"\r\n.\r\n")
            finally:
                half.close()
        finally:
            stalled.close()

    def test_garbage_after_the_first_byte_is_closed_and_logged(self):
        cases = [
            ("plain text after 0x16", b"\x16GET / HTTP/1.0\r\n\r\n"),
            ("a record of an unknown version", b"\x16\x7f\x7f\x00\x05hello"),
            ("a handshake record holding no hello", b"\x16\x03\x01\x00\x04\x00\x00\x00\x00"),
        ]
        for name, data in cases:
            with self.subTest(name):
                mark = len(self.server.syslog_lines())
                with self.server.connect() as conn:
                    conn.sendall(data)
                    rest = harness.read_to_end(conn)
                # No Gopher answer: at most a TLS alert record (type 21).
                self.assertTrue(rest == b"" or rest[:1] == b"\x15", rest[:40])
                self.assertTrue(harness.wait_until(
                    lambda: any("TLS handshake failed: " in line
                                for line in self.server.syslog_lines()[mark:])),
                    self.server.syslog_lines()[mark:])
                failed = [line for line in self.server.syslog_lines()[mark:]
                          if "TLS handshake failed" in line]
                self.assertRegex(failed[0], r"127\.0\.0\.1 \(\d+\)\tTLS handshake failed: \S")
                self.assertEqual(self.server.request(b"doc"), TEXT + b"\r\n.\r\n")

    def test_client_that_leaves_mid_handshake_is_logged(self):
        mark = len(self.server.syslog_lines())
        with self.server.connect() as conn:
            conn.sendall(b"\x16\x03\x01\x00")
        self.assertTrue(harness.wait_until(
            lambda: any("TLS handshake failed: the client closed the connection" in line
                        for line in self.server.syslog_lines()[mark:])),
            self.server.syslog_lines()[mark:])


    def test_client_that_resets_during_its_hello_is_logged_once(self):
        # Part of a ClientHello, then a reset instead of a close: one record
        # for the connection, and the server serves both kinds on.
        hello = b"\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03" + b"\x00" * 20
        for sent in (hello[:1], hello):
            with self.subTest(bytes_sent=len(sent)):
                mark = len(self.server.syslog_lines())
                conn = self.server.connect()
                conn.sendall(sent)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                self.assertTrue(harness.wait_until(
                    lambda: any("TLS handshake failed: " in line for line in self.server.syslog_lines()[mark:])),
                    self.server.syslog_lines()[mark:])
                self.assertEqual(tls_request(self.server.port, b"doc", self.cert), TEXT + b"\r\n.\r\n")
                self.assertEqual(self.server.request(b"doc"), TEXT + b"\r\n.\r\n")
                failed = [line for line in self.server.syslog_lines()[mark:] if "TLS handshake failed" in line]
                self.assertEqual(len(failed), 1, failed)
                self.assertRegex(failed[0], r"127\.0\.0\.1 \(\d+\)\tTLS handshake failed: the client reset the connection$")
                self.assertTrue(self.server.running(), self.server.output_text())


# Larger than what the host's buffers hold on loopback (the server's send
# buffer grows to a few MiB), so that a reader that holds back leaves
# records waiting in the server.
HUGE = random.Random(29).randbytes(8 << 20)
# A program that writes a long answer (about 4.5 MB) into its file.
LONG_SH = """#!/bin/sh
seq 1 600000 > "$1"
"""
PROGRAM_OUTPUT = b"".join(b"%d\n" % i for i in range(1, 600001))


class BackPressure(TlsCase):
    """TLS to clients that hold the server back: a client that half-closes
    after its selector, and a program's answer to a client that reads a
    little at a time."""

    SITE = dict(SITE, **{
        "~gopher.tab": SITE["~gopher.tab"] + "\thuge\thuge.bin\t9\n\tmade\tlong.sh $T\t9\n"
                                             "\tmade text\tlong.sh $T\t0\n",
        "huge.bin": HUGE,
        "long.sh": LONG_SH,
    })

    def test_half_closed_client_gets_a_whole_part_then_close_notify(self):
        # The server closes on the client's end of data (as for a plain
        # client, after the first send step), here before the client reads:
        # what went out and the records that still waited in the server
        # arrive whole, then close_notify, then the FIN; the server serves on.
        with self.server.connect() as plain:
            plain.sendall(b"huge\r\n")
            plain.shutdown(socket.SHUT_WR)
            self.assertTrue(harness.wait_until(lambda: not who_records(self.server)))
            got = harness.read_to_end(plain)
        self.assertTrue(0 < len(got) <= len(HUGE) and HUGE.startswith(got), len(got))
        with RawTls(self.server.port, self.cert, receive_buffer=4096) as client:
            client.send(b"huge\r\n")
            client.sock.shutdown(socket.SHUT_WR)
            self.assertTrue(harness.wait_until(lambda: not who_records(self.server)),
                            "the connection was not closed: %s" % who_records(self.server))
            got, notify = client.read_to_end(most=len(HUGE))
            self.assertTrue(0 < len(got) <= len(HUGE) and HUGE.startswith(got), len(got))
            self.assertTrue(notify, "the close came without close_notify after %d bytes" % len(got))
            self.assertEqual(client.stream_end(), "FIN")
        self.assertEqual(tls_request(self.server.port, b"doc", self.cert), TEXT + b"\r\n.\r\n")

    def test_program_answer_goes_whole_to_a_slow_reader(self):
        for selector in (b"made", b"made text"):
            with self.subTest(selector=selector):
                plain = self.server.request(selector)
                self.assertTrue(plain.startswith(PROGRAM_OUTPUT), len(plain))
                with RawTls(self.server.port, self.cert, receive_buffer=4096) as client:
                    client.send(selector + b"\r\n")
                    got, notify = client.read_to_end(most=len(plain))
                    self.assertEqual(len(got), len(plain))
                    self.assertTrue(got == plain, "the bytes differ")
                    self.assertTrue(notify, "the close came without close_notify")
                    self.assertEqual(client.stream_end(), "FIN")


class Reports(TlsCase):
    """The log, the monitor and who tell TLS connections from plain ones."""

    def test_connected_records(self):
        mark = len(self.server.syslog_lines())
        tls_request(self.server.port, b"doc", self.cert)
        self.server.request(b"doc")
        # The records of a pass are written before the server waits again.
        harness.wait_until(lambda: len([l for l in self.server.syslog_lines()[mark:]
                                        if "\tconnected" in l]) >= 2)
        lines = self.server.syslog_lines()[mark:]
        connected = [line.split(" ", 1)[1] for line in lines if "connected" in line]
        self.assertEqual(len(connected), 2, lines)
        self.assertRegex(connected[0], r"^ +127\.0\.0\.1 \(\d+\)\tconnected \(TLSv1\.3\) \.\.\.$")
        # A plain connection's record is exactly the record of a server
        # without TLS.
        self.assertRegex(connected[1], r"^ +127\.0\.0\.1 \(\d+\)\tconnected \.\.\.$")

    def test_monitor_and_who(self):
        raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        secure = client_context(self.cert).wrap_socket(raw, server_hostname="localhost")
        plain = self.server.connect()
        try:
            plain.sendall(b"x")  # a first byte: the connection is plain
            mark = self.server.mark()
            self.server.type_line("who")
            self.server.wait_for_output("127.0.0.1 (TLSv1.3): ", since=mark)
            # The plain connection's line is the line of a server without TLS.
            self.server.wait_for_output("127.0.0.1: ", since=mark)
        finally:
            secure.close()
            plain.close()
        mark = self.server.mark()
        tls_request(self.server.port, b"doc", self.cert)
        self.server.wait_for_output("connected (TLSv1.3)", since=mark)


class RecordInPieces(TlsCase):
    """A record that comes in pieces after the handshake waits for its rest
    on the descriptor: the server neither spins over the piece the library
    holds nor loses it, and serves others meanwhile. Both versions; the
    pieces are the first bytes of the request's record and the rest."""

    def test_a_record_in_pieces_is_awaited_without_spinning(self):
        pid = self.server.process.pid
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version.name):
                # The client's records go through memory, so that they can be cut.
                with RawTls(self.server.port, self.cert, version=version) as client:
                    client.tls.write(b"doc\r\n")
                    record = client.outgoing.read()
                    client.sock.sendall(record[:4])
                    time.sleep(0.2)
                    # A server that looks at the held piece again and again
                    # spins on one processor.
                    assert_does_not_spin(self, pid, "with a record in pieces")
                    self.assertEqual(self.server.request(b"doc"), TEXT + b"\r\n.\r\n")
                    client.sock.sendall(record[4:])
                    self.assertEqual(client.read_to_end()[0], TEXT + b"\r\n.\r\n")


class StalledHandshakeClosed(TlsCase):
    """A handshake that never finishes is closed by the idle sweep and logged."""

    SERVER_OPTIONS = {"clock_rate": 50}

    def test_stalled_handshake_is_closed_with_a_record(self):
        mark = len(self.server.syslog_lines())
        with self.server.connect(timeout=harness.REQUEST_TIMEOUT * 2) as conn:
            conn.sendall(b"\x16\x03\x01")
            self.assertEqual(harness.read_to_end(conn), b"")
        self.assertTrue(harness.wait_until(
            lambda: any(re.search(r"127\.0\.0\.1 \(\d+\)\tTLS handshake not finished", line)
                        for line in self.server.syslog_lines()[mark:])),
            self.server.syslog_lines()[mark:])


class Reload(TlsCase):
    """SIGHUP loads the pair anew; a bad new pair keeps the old one."""

    def test_reload(self):
        self.assertEqual(served_certificate(self.server.port), certificate_of(self.cert))
        # A new pair in the same files: served after SIGHUP.
        new_cert, new_key = make_pair(self.scratch, "next", "next.localhost")
        shutil.copyfile(new_cert, self.cert)
        shutil.copyfile(new_key, self.key)
        mark = len(self.server.syslog_lines())
        self.server.process.send_signal(signal.SIGHUP)
        self.assertTrue(harness.wait_until(
            lambda: any("TLS certificate reloaded" in line for line in self.server.syslog_lines()[mark:])),
            self.server.syslog_lines()[mark:])
        self.assertEqual(served_certificate(self.server.port), certificate_of(new_cert))

        # A broken pair: the one in use stays, and the log says why.
        with open(self.key, "w") as f:
            f.write("not a key\n")
        mark = len(self.server.syslog_lines())
        self.server.process.send_signal(signal.SIGHUP)
        self.assertTrue(harness.wait_until(
            lambda: any("TLS reload failed, the pair in use stays: key file" in line
                        for line in self.server.syslog_lines()[mark:])),
            self.server.syslog_lines()[mark:])
        self.assertTrue(self.server.running())
        self.assertEqual(served_certificate(self.server.port), certificate_of(new_cert))
        shutil.copyfile(new_key, self.key)


class RawTls:
    """A TLS client on a socket of its own (Python's ssl on memory), so that
    the test decides what goes on the socket: bytes before the ClientHello
    in its first send (a PROXY header), its records cut in pieces, the
    shutdown of its sending side, a small receive buffer, and a look at how
    the stream ends after the server's close_notify. `version` holds the
    handshake to one protocol version."""

    def __init__(self, port, cert=None, prefix=b"", source=None, receive_buffer=0, version=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if receive_buffer:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            if source is not None:
                self.sock.bind((source, 0))
            self.sock.settimeout(harness.REQUEST_TIMEOUT)
            self.sock.connect(("127.0.0.1", port))
            if cert is not None:
                context = client_context(cert)
            else:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
            if version is not None:
                context.minimum_version = context.maximum_version = version
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
            self.prefix = prefix
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self._flush()
                    if not self._fill():
                        raise AssertionError("the server closed during the handshake")
            self._flush()
        except BaseException:
            self.sock.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _flush(self):
        data = self.prefix + self.outgoing.read()
        self.prefix = b""
        if data:
            self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.incoming.write(chunk)
        return True

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def read_to_end(self, most=None):
        """The application data until the server's close, and whether the
        close came with close_notify; stops after `most` bytes (a server
        that sends too much cannot hold the test)."""
        chunks = []
        total = 0
        while most is None or total <= most:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                if not self._fill():
                    return b"".join(chunks), False
                continue
            except ssl.SSLZeroReturnError:
                return b"".join(chunks), True
            if not data:
                return b"".join(chunks), True
            chunks.append(data)
            total += len(data)
        return b"".join(chunks), False

    def stream_end(self):
        """After close_notify, how the socket ends: "FIN", "reset" or
        "more bytes"."""
        try:
            return "FIN" if self.sock.recv(1) == b"" else "more bytes"
        except ConnectionResetError:
            return "reset"


def tls_after_header(port, header, cert, selector, source):
    """A request over TLS whose ClientHello goes out in one send with a
    PROXY header before it, from the source address; the answer."""
    with RawTls(port, cert, prefix=header, source=source) as client:
        client.send(selector + b"\r\n")
        return client.read_to_end()[0]


class AfterProxyHeader(TlsCase):
    """From a proxy_from address the PROXY header comes first and the byte
    after it decides TLS or plain, also when the header and the ClientHello
    arrive together."""

    EXTRA_CONFIG = {"proxy_from": "127.0.0.20"}

    def test_tls_and_plain_after_headers_of_both_versions(self):
        v1 = b"PROXY TCP4 192.0.2.7 127.0.0.1 5001 70\r\n"
        v2 = (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + socket.inet_aton("192.0.2.8")
              + socket.inet_aton("127.0.0.1") + (5002).to_bytes(2, "big") + (70).to_bytes(2, "big"))
        answer = TEXT + b"\r\n.\r\n"
        for name, header, client, port in (("version 1", v1, "192.0.2.7", 5001),
                                           ("version 2", v2, "192.0.2.8", 5002)):
            with self.subTest(name):
                mark = len(self.server.syslog_lines())
                self.assertEqual(tls_after_header(self.server.port, header, self.cert, b"doc", "127.0.0.20"),
                                 answer)
                line = "connected (TLSv1.3) ... port %d through 127.0.0.20" % port
                self.assertTrue(harness.wait_until(lambda: any(
                    "%20s (" % client in l and line in l for l in self.server.syslog_lines()[mark:])),
                    self.server.syslog_lines()[mark:])
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.REQUEST_TIMEOUT,
                                              source_address=("127.0.0.20", 0)) as conn:
                    conn.sendall(header + b"doc\r\n")
                    self.assertEqual(harness.read_to_end(conn), answer)


def plain_request(address, port, selector):
    """One plain request to an address; every byte until the close."""
    with socket.create_connection((address, port), timeout=harness.REQUEST_TIMEOUT) as conn:
        conn.sendall(selector + b"\r\n")
        return harness.read_to_end(conn)


def replace_pair(scratch, cert, key, name):
    """Writes a new pair into the files of the pair; the new certificate's path."""
    new_cert, new_key = make_pair(scratch, name, name + ".localhost")
    shutil.copyfile(new_cert, cert)
    shutil.copyfile(new_key, key)
    return new_cert


class EveryListener(TlsCase):
    """TLS on each socket of listen, and SIGHUP loads the new pair into each."""

    EXTRA_CONFIG = {"listen": "127.0.0.1, 127.0.0.5, ::1"}
    ADDRESSES = ("127.0.0.1", "127.0.0.5", "::1")

    def test_tls_and_plain_on_every_socket_and_the_reload_for_all(self):
        answer = TEXT + b"\r\n.\r\n"
        for address in self.ADDRESSES:
            with self.subTest(address=address):
                self.assertEqual(plain_request(address, self.server.port, b"doc"), answer)
                self.assertEqual(curl_tls(self.cert, address, self.server.port, "/0doc"), answer)
                self.assertEqual(tls_request(self.server.port, b"doc", self.cert, address=address), answer)
        new_cert = replace_pair(self.scratch, self.cert, self.key, "next")
        lines = hang_up(self.server)
        self.assertTrue(any("TLS certificate reloaded" in l for l in lines), lines)
        for address in self.ADDRESSES:
            with self.subTest(reloaded=address):
                self.assertEqual(served_certificate(self.server.port, address), certificate_of(new_cert))


class InheritedSockets(harness.TestCase):
    """Sockets of the service manager (systemd-socket-activate) serve TLS
    on each, and SIGHUP loads the new pair into each."""

    def test_tls_on_each_inherited_socket_and_the_reload_for_all(self):
        prefix = harness.socket_activation_prefix(["127.0.0.1:{port}", "[::1]:{port}"])
        if prefix is None:
            self.skipTest("systemd-socket-activate is not installed")
        scratch = tempfile.mkdtemp(prefix="vardeln-tls-")
        self.addCleanup(shutil.rmtree, scratch, True)
        cert, key = make_pair(scratch)
        server = harness.Server(harness.ROOT, SITE, config={"tls_cert": cert, "tls_key": key}, prefix=prefix)
        server.start()
        self.addCleanup(server.cleanup)
        answer = TEXT + b"\r\n.\r\n"
        # The activator starts the program at the first connection: a TLS one.
        for address in ("127.0.0.1", "::1"):
            with self.subTest(address=address):
                self.assertEqual(tls_request(server.port, b"doc", cert, address=address), answer)
                self.assertEqual(curl_tls(cert, address, server.port, "/0doc"), answer)
                self.assertEqual(plain_request(address, server.port, b"doc"), answer)
        server.wait_for_output("sockets from the service manager")
        new_cert = replace_pair(scratch, cert, key, "next")
        lines = hang_up(server)
        self.assertTrue(any("TLS certificate reloaded" in l for l in lines), lines)
        for address in ("127.0.0.1", "::1"):
            with self.subTest(reloaded=address):
                self.assertEqual(served_certificate(server.port, address), certificate_of(new_cert))


class PairFilesAtReload(TlsCase):
    """A FIFO or a device in the place of a file of the pair holds nothing
    at SIGHUP: it is refused with the reason, and the pair in use stays."""

    def test_a_fifo_or_a_device_keeps_the_pair_in_use(self):
        cases = [
            ("a FIFO as the certificate", self.cert, os.mkfifo, "certificate file %s: not a regular file (a FIFO)"),
            ("a FIFO as the key", self.key, os.mkfifo, "key file %s: not a regular file (a FIFO)"),
            ("a device as the key", self.key, lambda p: os.symlink("/dev/zero", p),
             "key file %s: not a regular file (a character device)"),
        ]
        in_use = certificate_of(self.cert)
        for name, path, make, reason in cases:
            with self.subTest(name):
                saved = path + ".saved"
                os.rename(path, saved)
                try:
                    make(path)
                    lines = hang_up(self.server)
                    self.assertTrue(any("TLS reload failed, the pair in use stays: " + reason % path in l
                                        for l in lines), lines)
                    self.assertTrue(self.server.running())
                    self.assertEqual(served_certificate(self.server.port), in_use)
                    self.assertEqual(self.server.request(b"doc"), TEXT + b"\r\n.\r\n")
                finally:
                    os.unlink(path)
                    os.rename(saved, path)


class KeyPermissions(harness.TestCase):
    """A key file that the group or others may read is a warning at the
    start and at every reload; TLS is served all the same."""

    def test_warnings_at_start_and_at_reload(self):
        scratch = tempfile.mkdtemp(prefix="vardeln-tls-")
        self.addCleanup(shutil.rmtree, scratch, True)
        cert, key = make_pair(scratch)
        os.chmod(key, 0o644)
        server = harness.Server(harness.ROOT, SITE, config={"tls_cert": cert, "tls_key": key})
        server.start()
        self.addCleanup(server.cleanup)

        def warning(readers, mode):
            return ("warning: key file %s is readable by %s (mode %s); only the server's user should read it"
                    % (key, readers, mode))

        start = warning("group and others", "0644")
        self.assertTrue(harness.wait_until(lambda: any(start in l for l in server.syslog_lines())),
                        server.syslog_lines())
        server.wait_for_output(start)
        self.assertEqual(tls_request(server.port, b"doc", cert), TEXT + b"\r\n.\r\n")
        for mode, readers in ((0o600, None), (0o640, "group"), (0o604, "others")):
            with self.subTest(mode=oct(mode)):
                os.chmod(key, mode)
                lines = hang_up(server)
                self.assertTrue(any("TLS certificate reloaded" in l for l in lines), lines)
                noted = [l for l in lines if "warning: key file" in l]
                if readers is None:
                    self.assertEqual(noted, [])
                else:
                    self.assertEqual(len(noted), 1, lines)
                    self.assertIn(warning(readers, "%04o" % mode), noted[0])


class HandshakeWithoutTls(harness.ServerTestCase):
    """A TLS client of a server without a pair is closed at once, with a
    record that says TLS is not configured: directly and behind a proxy."""

    SITE = SITE
    SERVER_OPTIONS = {"config": {"proxy_from": "127.0.0.20"}}
    HELLO = b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(32)

    def test_a_client_hello_is_closed_with_a_record(self):
        cases = [
            ("direct", "127.0.0.1", b"", "127.0.0.1"),
            ("through a proxy", "127.0.0.20", b"PROXY TCP4 192.0.2.7 127.0.0.1 5000 70\r\n", "192.0.2.7"),
        ]
        for name, source, header, client in cases:
            with self.subTest(name):
                mark = len(self.server.syslog_lines())
                # The wait is bounded by the socket's time-out, far below
                # the request time-out that held such a client before.
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.REQUEST_TIMEOUT,
                                              source_address=(source, 0)) as conn:
                    conn.sendall(header + self.HELLO)
                    self.assertEqual(harness.read_to_end(conn), b"")
                record = "%20s (" % client
                self.assertTrue(harness.wait_until(lambda: any(
                    record in l and "\tTLS handshake, but TLS is not configured: connection closed" in l
                    for l in self.server.syslog_lines()[mark:])), self.server.syslog_lines()[mark:])
        mark = len(self.server.syslog_lines())
        result = subprocess.run(
            ["curl", "--silent", "--max-time", str(int(harness.REQUEST_TIMEOUT)), "--insecure",
             "gophers://127.0.0.1:%d/" % self.server.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=harness.REQUEST_TIMEOUT + 5)
        self.assertNotEqual(result.returncode, 0)
        self.assertNotEqual(result.returncode, 28, "curl waited for its time-out")
        self.assertTrue(harness.wait_until(lambda: any(
            "TLS is not configured" in l for l in self.server.syslog_lines()[mark:])),
            self.server.syslog_lines()[mark:])
        self.assertEqual(self.server.request(b"doc"), TEXT + b"\r\n.\r\n")


class HangupWithoutTls(harness.ServerTestCase):
    """SIGHUP to a server without TLS is logged and changes nothing."""

    SITE = SITE

    def test_hangup_is_logged_and_ignored(self):
        self.server.process.send_signal(signal.SIGHUP)
        self.assertTrue(harness.wait_until(
            lambda: any("SIGHUP: no TLS pair to load" in line for line in self.server.syslog_lines())),
            self.server.syslog_lines())
        self.assertTrue(self.server.running())
        self.assertEqual(self.server.request(b"doc"), TEXT + b"\r\n.\r\n")


class StartFailures(harness.TestCase):
    """A pair that cannot be loaded stops the start with status 1 and the reason."""

    def test_bad_pairs(self):
        scratch = tempfile.mkdtemp(prefix="vardeln-tls-")
        try:
            cert, key = make_pair(scratch)
            _, other_key = make_pair(scratch, "other")
            garbage = os.path.join(scratch, "garbage.pem")
            with open(garbage, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
            missing = os.path.join(scratch, "missing.pem")
            fifo = os.path.join(scratch, "fifo.pem")
            os.mkfifo(fifo)
            cases = [
                ("missing certificate", {"tls_cert": missing, "tls_key": key},
                 "certificate file %s: No such file or directory" % missing),
                ("missing key", {"tls_cert": cert, "tls_key": missing},
                 "key file %s: No such file or directory" % missing),
                ("certificate that is none", {"tls_cert": garbage, "tls_key": key},
                 "certificate file %s: " % garbage),
                ("key that is a certificate", {"tls_cert": cert, "tls_key": cert},
                 "key file %s: " % cert),
                ("key of another certificate", {"tls_cert": cert, "tls_key": other_key},
                 "the key in %s does not belong to the certificate in %s" % (other_key, cert)),
                ("certificate alone", {"tls_cert": cert}, "tls_cert is set but tls_key is not"),
                ("key alone", {"tls_key": key}, "tls_key is set but tls_cert is not"),
                ("a FIFO as the certificate", {"tls_cert": fifo, "tls_key": key},
                 "certificate file %s: not a regular file (a FIFO)" % fifo),
                ("a device as the key", {"tls_cert": cert, "tls_key": "/dev/zero"},
                 "key file /dev/zero: not a regular file (a character device)"),
            ]
            for name, config, reason in cases:
                with self.subTest(name):
                    server = harness.Server(harness.ROOT, SITE, config=config, wait=False)
                    try:
                        server.start()
                        code = server.wait_exit()
                        self.assertEqual(code, 1)
                        self.assertIn("vardeln: can't start TLS: " + reason, "\n".join(server.errors))
                        self.assertTrue(any("vardeln.exe: can't start TLS: " + reason in l
                                            for l in server.syslog_lines()), server.syslog_lines())
                    finally:
                        server.cleanup()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_relative_paths_are_beside_the_program(self):
        scratch = tempfile.mkdtemp(prefix="vardeln-tls-")
        try:
            cert, key = make_pair(scratch)
            server = ServerWithFiles(harness.ROOT, SITE, config={"tls_cert": "tls.crt", "tls_key": "tls.key"},
                                     home_files={"tls.crt": cert, "tls.key": key})
            with server:
                self.assertEqual(tls_request(server.port, b"doc", cert), TEXT + b"\r\n.\r\n")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


class ServerWithFiles(harness.Server):
    """A server whose program directory gets copies of some files first."""

    def __init__(self, *args, home_files=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.home_files = dict(home_files or {})

    def _prepare(self):
        super()._prepare()
        for name, source in self.home_files.items():
            shutil.copyfile(source, os.path.join(self.home, name))


if __name__ == "__main__":
    harness.main()
