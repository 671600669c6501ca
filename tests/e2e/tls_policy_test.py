"""What TLS offers: by default TLS 1.2 with ECDHE and AEAD ciphers only and
TLS 1.3, in the server's order; every other suite that `openssl s_client`
can ask for is refused, with an ECDSA and with an RSA certificate. The
operator's tls_ciphers and tls_ciphersuites replace the lists; a list that
names no suite is not used, with a record that says why, and the default
(at a reload: the list in use) stays. The server's order of key exchange
groups (X25519, P-256, P-384) holds against a client's first key share.
"""

import shutil
import signal
import subprocess
import tempfile

import harness
from tls_test import SITE, TEXT, TlsCase, make_pair

DEFAULT_TLS12 = {
    "ec": ["ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
           "ECDHE-ECDSA-CHACHA20-POLY1305"],
    "rsa": ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
            "ECDHE-RSA-CHACHA20-POLY1305"],
}
DEFAULT_TLS13 = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]


def client_suites(version):
    """Every suite of a version that the openssl client can offer with a
    certificate-based key exchange (no PSK, no SRP), weak ones included."""
    if version == "tls1_3":
        return DEFAULT_TLS13 + ["TLS_AES_128_CCM_SHA256", "TLS_AES_128_CCM_8_SHA256"]
    listed = subprocess.run(
        ["openssl", "ciphers", "-s", "-tls1_2", "ALL:COMPLEMENTOFALL:!PSK:!SRP:@SECLEVEL=0"],
        check=True, capture_output=True, text=True, timeout=30).stdout.strip()
    return [name for name in listed.split(":") if name and not name.startswith("TLS_")]


def negotiate(port, version, offer):
    """One handshake of `openssl s_client` at `version` offering `offer`
    (a cipher list for TLS 1.2, suites for TLS 1.3), then a request for
    "doc". The suite agreed on and the answer, or (None, b"") when the
    handshake failed."""
    if version == "tls1_3":
        choice = ["-ciphersuites", offer]
    else:
        choice = ["-cipher", offer + ":@SECLEVEL=0", "-ciphersuites", ""]
    result = subprocess.run(
        ["openssl", "s_client", "-brief", "-ign_eof", "-" + version, "-connect", "127.0.0.1:%d" % port,
         "-servername", "localhost"] + choice,
        input=b"doc\r\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=harness.REQUEST_TIMEOUT + 5)
    for line in result.stderr.decode(errors="replace").splitlines():
        if line.startswith("Ciphersuite: "):
            return line.split(": ", 1)[1].strip(), result.stdout
    return None, b""


class PolicyChecks:
    """Checks of what the server on `port` accepts and refuses, reported
    through `test`."""

    def __init__(self, port, test):
        self.port = port
        self.test = test

    def accepted(self, version, suite, offer=None):
        agreed, answer = negotiate(self.port, version, offer or suite)
        self.test.assertEqual(agreed, suite, "offering %s" % (offer or suite))
        self.test.assertEqual(answer, TEXT + b"\r\n.\r\n")

    def refused(self, version, suite):
        agreed, _ = negotiate(self.port, version, suite)
        self.test.assertIsNone(agreed, "%s %s was accepted" % (version, suite))

    def only(self, tls12, tls13):
        """Each suite the client knows is accepted when listed, else refused."""
        for version, accepted in (("tls1_2", tls12), ("tls1_3", tls13)):
            for suite in client_suites(version):
                with self.test.subTest(version=version, suite=suite):
                    if suite in accepted:
                        self.accepted(version, suite)
                    else:
                        self.refused(version, suite)


class PolicyCase(TlsCase):
    """A server with a pair, and the checks for it."""

    def setUp(self):
        self.checks = PolicyChecks(self.server.port, self)


class DefaultEcdsa(PolicyCase):
    def test_only_the_intermediate_suites(self):
        self.checks.only(DEFAULT_TLS12["ec"], DEFAULT_TLS13)

    def test_the_servers_order_wins(self):
        self.checks.accepted("tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256",
                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                             "ECDHE-ECDSA-AES128-GCM-SHA256")
        self.checks.accepted("tls1_3", "TLS_AES_128_GCM_SHA256",
                             "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256")


class DefaultRsa(PolicyCase):
    KEY_KIND = "rsa"

    def test_only_the_intermediate_suites(self):
        # No RSA key exchange (no forward secrecy), no CBC, no SHA-1.
        self.checks.only(DEFAULT_TLS12["rsa"], DEFAULT_TLS13)

    def test_the_servers_order_wins(self):
        # A client that puts an old suite first gets the server's choice.
        self.checks.accepted("tls1_2", "ECDHE-RSA-AES128-GCM-SHA256",
                             "AES128-SHA:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256")


def agreed_group(port, version, groups):
    """The key exchange group of one `openssl s_client` handshake at
    `version` whose client offers `groups` in its order (TLS 1.3: one key
    share, for the first), and the answer to "doc"; (None, b"") when the
    handshake failed."""
    result = subprocess.run(
        ["openssl", "s_client", "-brief", "-ign_eof", "-" + version, "-connect", "127.0.0.1:%d" % port,
         "-servername", "localhost", "-groups", groups],
        input=b"doc\r\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=harness.REQUEST_TIMEOUT + 5)
    for line in result.stderr.decode(errors="replace").splitlines():
        if line.startswith("Server Temp Key: "):
            fields = [f.strip() for f in line.split(": ", 1)[1].split(",")]
            return (fields[1] if fields[0] == "ECDH" else fields[0]), result.stdout
    return None, b""


class GroupOrder(PolicyCase):
    """The server's order of groups, X25519, P-256, P-384, decides, whatever
    the client lists first: a TLS 1.3 client whose one key share is P-384's
    (as a host's configuration can make every client of that host) is asked
    again for the best group it lists. A client that lists only P-384 gets
    it (TLS 1.3: in TLS 1.2 the client's list binds the certificate's curve,
    P-256, too); one that lists none of the three gets no handshake."""

    CASES = [
        # version, the client's groups in its order, the group agreed on
        ("tls1_3", "X25519:P-256:P-384", "X25519"),
        ("tls1_3", "P-384:P-521:P-256:X25519", "X25519"),
        ("tls1_3", "P-384:P-256", "prime256v1"),
        ("tls1_3", "P-256:X25519", "X25519"),
        ("tls1_3", "P-384", "secp384r1"),
        ("tls1_2", "P-384:P-521:P-256:X25519", "X25519"),
        ("tls1_2", "P-384:P-256", "prime256v1"),
        ("tls1_3", "P-521", None),
        ("tls1_2", "X448:P-521", None),
    ]

    def test_the_servers_order_of_groups_wins(self):
        for version, groups, expected in self.CASES:
            with self.subTest(version=version, groups=groups):
                group, answer = agreed_group(self.server.port, version, groups)
                self.assertEqual(group, expected)
                self.assertEqual(answer, TEXT + b"\r\n.\r\n" if expected else b"")


class OperatorLists(PolicyCase):
    # A CBC cipher, which the default refuses, shows that the list is the
    # operator's; its order is the server's.
    EXTRA_CONFIG = {"tls_ciphers": "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA",
                    "tls_ciphersuites": "TLS_AES_256_GCM_SHA384"}

    def test_the_lists_are_used(self):
        self.checks.only(["ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES128-SHA"],
                         ["TLS_AES_256_GCM_SHA384"])
        self.checks.accepted("tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305",
                             "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305")
        self.assertFalse([line for line in self.server.syslog_lines() if "is not used" in line])


class OperatorReload(PolicyCase):
    EXTRA_CONFIG = OperatorLists.EXTRA_CONFIG

    def test_reload_takes_new_lists_and_keeps_them_against_bad_ones(self):
        def hangup(expect):
            mark = len(self.server.syslog_lines())
            self.server.process.send_signal(signal.SIGHUP)
            self.assertTrue(harness.wait_until(
                lambda: any(expect in line for line in self.server.syslog_lines()[mark:])),
                self.server.syslog_lines()[mark:])
            return self.server.syslog_lines()[mark:]

        ini = self.server.home + "/vardeln.ini"
        with open(ini, encoding="latin-1") as f:
            original = f.read()
        try:
            with open(ini, "w", encoding="latin-1") as f:
                f.write(original.replace("tls_ciphers=ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA",
                                         "tls_ciphers=ECDHE-ECDSA-AES256-GCM-SHA384"))
            hangup("TLS certificate reloaded")
            self.checks.accepted("tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384")
            self.checks.refused("tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305")

            with open(ini, "w", encoding="latin-1") as f:
                f.write(original.replace("tls_ciphers=ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA",
                                         "tls_ciphers=NO-SUCH-CIPHER"))
            lines = hangup("TLS certificate reloaded")
            self.assertTrue(any("reload: tls_ciphers=NO-SUCH-CIPHER in " in line
                                and '("NO-SUCH-CIPHER" names no TLS 1.2 cipher); the old value stays in use'
                                in line for line in lines), lines)
            self.checks.accepted("tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384")
            self.checks.refused("tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256")
        finally:
            with open(ini, "w", encoding="latin-1") as f:
                f.write(original)


class BadLists(harness.TestCase):
    """A list that names no suite, wholly or in one entry: the server starts
    with the default list and says which entry is wrong."""

    CASES = [
        ("tls_ciphers", "NO-SUCH-CIPHER", '"NO-SUCH-CIPHER" names no TLS 1.2 cipher'),
        ("tls_ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256:NO-SUCH", '"NO-SUCH" names no TLS 1.2 cipher'),
        ("tls_ciphers", "!ALL", "the list selects no TLS 1.2 cipher"),
        ("tls_ciphers", "TLS_AES_128_GCM_SHA256", '"TLS_AES_128_GCM_SHA256" names no TLS 1.2 cipher'),
        ("tls_ciphersuites", "TLS_NO_SUCH", '"TLS_NO_SUCH" names no TLS 1.3 suite'),
        ("tls_ciphersuites", "TLS_AES_128_GCM_SHA256:AES128-SHA", '"AES128-SHA" names no TLS 1.3 suite'),
    ]

    def test_bad_lists_keep_the_default(self):
        scratch = tempfile.mkdtemp(prefix="vardeln-tls-")
        try:
            cert, key = make_pair(scratch)
            for name, value, why in self.CASES:
                config = {"tls_cert": cert, "tls_key": key, name: value}
                with self.subTest(key=name, value=value), \
                        harness.Server(harness.ROOT, SITE, config=config) as server:
                    expected = "warning: %s=%s is not used (%s" % (name, value, why)
                    self.assertTrue(any(expected in line and "the default list is used" in line
                                        for line in server.syslog_lines()), server.syslog_lines())
                    self.assertTrue(harness.wait_until(lambda: expected in server.output_text()),
                                    server.output_text())
                    checks = PolicyChecks(server.port, self)
                    checks.accepted("tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256")
                    checks.refused("tls1_2", "ECDHE-ECDSA-AES128-SHA")
                    checks.accepted("tls1_3", "TLS_AES_128_GCM_SHA256")
                    checks.refused("tls1_3", "TLS_AES_128_CCM_SHA256")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    harness.main()
