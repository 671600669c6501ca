"""testssl.sh against the server's TLS, on loopback with no DNS look-ups:
nothing rated medium or worse, except the findings that a self-signed
certificate of two days for a test causes (no chain of trust, a near end,
no revocation information).

Skipped where testssl.sh is not installed (Debian's package testssl.sh,
command `testssl`).
"""

import json
import os
import shutil
import subprocess
import unittest

import harness
from tls_test import TlsCase

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")

# What testssl.sh rates medium or worse about the test's own certificate,
# not about the server.
CERTIFICATE_FINDINGS = {"cert_chain_of_trust", "cert_expirationStatus", "cert_notAfter", "cert_revocation"}
BAD = {"MEDIUM", "HIGH", "CRITICAL", "FATAL"}


@unittest.skipUnless(TESTSSL, "testssl.sh is not installed")
class TestSsl(TlsCase):
    def test_nothing_medium_or_worse(self):
        report = os.path.join(self.scratch, "testssl.json")
        result = subprocess.run(
            [TESTSSL, "--quiet", "--warnings", "off", "--color", "0", "--nodns", "none",
             "--ip", "127.0.0.1", "--openssl-timeout", "10", "--jsonfile", report,
             "127.0.0.1:%d" % self.server.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=300 * harness.TIME_SCALE)
        output = result.stdout.decode(errors="replace")
        self.assertTrue(os.path.exists(report), output[-2000:])
        with open(report) as f:
            findings = json.load(f)
        found = {f["id"]: f for f in findings}
        # The scan reached the server and ran its checks.
        for check in ("TLS1_2", "TLS1_3", "cipher_order", "PFS", "BEAST", "LUCKY13", "ROBOT"):
            self.assertIn(check, found, output[-2000:])
        self.assertEqual(found["cipher_order"]["severity"], "OK", found["cipher_order"])
        bad = ["%s %s: %s" % (f["id"], f["severity"], f["finding"]) for f in findings
               if f["severity"] in BAD and f["id"] not in CERTIFICATE_FINDINGS]
        self.assertEqual(bad, [])


if __name__ == "__main__":
    harness.main()
