"""The configuration as an operator meets it: `--check` before a restart,
SIGHUP that reads the settings anew, and `-c FILE` with the settings in a
read-only folder and what the server writes in a state file of its own."""

import os
import signal
import stat

import harness
from tls_test import make_pair

SITE = {
    "~gopher.tab": "\tdoc\tdoc.txt\t0\n",
    "menu.gm": "0Doc\tdoc\thost\t70\r\n",
    "doc.txt": "a document\r\n",
}
END = b"\r\n.\r\n"


class Prepared(harness.Server):
    """A server whose copy a function changes before the program starts
    (prepare(server) runs after the program folder and the site exist)."""

    def __init__(self, *args, prepare=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.prepare = prepare

    def _prepare(self):
        super()._prepare()
        if self.prepare is not None:
            self.prepare(self)


def remove_answer_file(name):
    return lambda server: os.remove(os.path.join(server.home, name))


def pair_in_home(server):
    make_pair(server.home)


def broken_pair_in_home(server):
    make_pair(server.home)
    with open(os.path.join(server.home, "server.crt"), "w") as f:
        f.write("no certificate\n")


class Check(harness.TestCase):
    """`--check` reads what a start reads, says every problem on standard
    error, listens on nothing, writes nothing, and exits 0 or 1."""

    def check(self, keys, args=(), prepare=None):
        """Runs --check on [config] port={port} plus keys; returns the server
        (ended) and the settings file's text before the run."""
        port = () if any(k.startswith("port=") for k in keys) else ("port={port}",)
        ini = "[config]\n" + "".join("%s\n" % k for k in port + tuple(keys)) + "[TEXT-FILES]\n*.txt=1\n"
        server = Prepared(harness.ROOT, SITE, ini_text=ini, wait=False, args=("--check",) + tuple(args),
                          prepare=prepare)
        self.addCleanup(server.cleanup)
        server.start()
        code = server.wait_exit()
        return server, code

    def test_configurations(self):
        # keys of [config], further arguments, preparation, the exit code
        # and a text that standard error must hold.
        cases = [
            ((), (), None, 0, "no problem found"),
            (("per_ip=32", "request_timeout=30", "listen=127.0.0.1, ::1", "proxy_from=10.0.0.0/8",
              "lf_ends_line=1"), (), None, 0, "no problem found"),
            (("port=99999",), (), None, 1,
             "port=99999 in {ini} is not a number from 1 to 65535; port 34463 is used"),
            (("port=-1",), (), None, 1, "port=-1 in {ini} is not a number from 1 to 65535; port 65535 is used"),
            (("port=abc",), (), None, 1, "port=abc in {ini} is not a number from 1 to 65535; port 0 is used"),
            (("per_ip=lots",), (), None, 1, "per_ip=lots in {ini} is not a number from 0 to 100000; 0 is used"),
            (("request_timeout=100000",), (), None, 1,
             "request_timeout=100000 in {ini} is not a number of seconds from 0 to 86400; 86400 is used"),
            (("gopher_plus=yes",), (), None, 1, "gopher_plus=yes in {ini} is not 0 or 1; 0 (off) is used"),
            (("listen=nowhere",), (), None, 1, "listen=nowhere can't be used: \"nowhere\" is no address"),
            (("proxy_from=10.0.0.0/99",), (), None, 1, "proxy_from=10.0.0.0/99 can't be used"),
            ((), (), remove_answer_file("locked.txt"), 1, "missing answer file {home}/locked.txt"),
            (("data=../nothing",), (), None, 1, "data folder {home}/../nothing doesn't exist"),
            (("tls_cert=server.crt",), (), None, 1, "can't start TLS: tls_cert is set but tls_key is not"),
            (("tls_cert=server.crt", "tls_key=server.key"), (), pair_in_home, 0, "no problem found"),
            (("tls_cert=server.crt", "tls_key=server.key"), (), broken_pair_in_home, 1, "can't start TLS: "),
            (("tls_cert=server.crt", "tls_key=server.key", "tls_ciphers=NO-SUCH"), (), pair_in_home, 1,
             'tls_ciphers=NO-SUCH can\'t be used: "NO-SUCH" names no TLS 1.2 cipher; the server would use '
             "its default"),
            (("tls_cert=server.crt", "tls_key=server.key", "tls_ciphersuites=TLS_AES_256_GCM_SHA384",
              "tls_ciphers=ECDHE-ECDSA-AES256-GCM-SHA384"), (), pair_in_home, 0, "no problem found"),
            (("state=../no/such/folder/state.ini",), (), None, 1,
             "{home}/../no/such/folder/state.ini can't be written"),
            # The command line's values are checked in place of the file's.
            (("port=99999",), ("-p", "{port}"), None, 0, "no problem found"),
            ((), ("-c", "nothing.ini"), None, 1, "the settings file {dir}/nothing.ini that -c names can't be read"),
        ]
        for keys, args, prepare, code, text in cases:
            with self.subTest(keys=keys, args=args, prepare=prepare and prepare.__name__):
                server, got = self.check(keys, args, prepare)
                ini = os.path.join(server.home, "vardeln.ini")
                wanted = text.format(ini=ini, home=server.home, dir=server.dir)
                errors = "\n".join(server.errors)
                self.assertEqual(got, code, errors)
                self.assertIn(wanted, errors)
                # Every line is the program's, and the last one counts them.
                self.assertTrue(all(l.startswith("vardeln: ") for l in server.errors), errors)
                self.assertRegex(server.errors[-1], r"(no problem found|\d+ problems? found)$")
                # It listened on nothing and logged nothing of a start, and
                # wrote no host= into the settings.
                self.assertFalse(any("listening on" in l or "started" in l for l in server.syslog_lines()),
                                 server.syslog_lines())
                self.assertNotIn("host=", server.read_ini())

    def test_every_problem_is_named_in_one_run(self):
        server, code = self.check(("port=99999", "per_ip=lots", "listen=nowhere"),
                                  prepare=remove_answer_file("error.txt"))
        self.assertEqual(code, 1)
        self.assertEqual(server.errors[-1], "vardeln: %s: 4 problems found" % os.path.join(server.home, "vardeln.ini"))
        self.assertEqual(len(server.errors), 5, server.errors)

    def test_a_bad_tls_list_is_one_problem(self):
        server, code = self.check(("tls_cert=server.crt", "tls_key=server.key", "tls_ciphersuites=TLS_NONE"),
                                  prepare=pair_in_home)
        self.assertEqual(code, 1)
        self.assertEqual(server.errors[-1], "vardeln: %s: 1 problem found" % os.path.join(server.home, "vardeln.ini"))


class Reload(harness.TestCase):
    """SIGHUP reads [config] anew: what it applies, refuses and keeps."""

    GOPHER_PLUS = b"+-1\r\n"

    def reload(self, server, edit, record):
        """Rewrites the settings with edit(text), sends SIGHUP, waits for a
        log record holding record; returns the reload's records."""
        path = os.path.join(server.home, "vardeln.ini")
        with open(path, encoding="latin-1") as f:
            text = f.read()
        with open(path, "w", encoding="latin-1") as f:
            f.write(edit(text))
        since = len(server.syslog_lines())
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(harness.wait_until(
            lambda: any(record in l for l in server.syslog_lines()[since:])), server.syslog_lines()[since:])
        return [l for l in server.syslog_lines()[since:] if "reload: " in l]

    def test_a_changed_key_applies_a_restart_key_is_refused_a_bad_value_keeps_the_old(self):
        with harness.Server(harness.ROOT, SITE, config={"gopher_plus": "0", "per_ip": "4"}) as server:
            ini = os.path.join(server.home, "vardeln.ini")
            self.assertFalse(server.request("\t$").startswith(self.GOPHER_PLUS))
            old_port = "port=%d" % server.port
            new_port = "port=%d" % harness.free_port()
            # Each edit, the record it gives, and whether "\t$" gets the
            # Gopher+ answer afterwards.
            steps = [
                (lambda t: t.replace("gopher_plus=0", "gopher_plus=1"),
                 "vardeln.exe: reload: gopher_plus=1 applies from the next request", True),
                (lambda t: t.replace(old_port, new_port).replace("backlog=128", "backlog=4"),
                 "vardeln.exe: reload: port, backlog changed and needs a restart; the value in use stays", True),
                # Back to the values in use: nothing needs a restart any more.
                (lambda t: t.replace(new_port, old_port).replace("backlog=4", "backlog=128")
                 .replace("gopher_plus=1", "gopher_plus=yes"),
                 "vardeln.exe: reload: gopher_plus=yes in %s is not 0 or 1; 1 (on) stays in use" % ini, True),
                (lambda t: t.replace("gopher_plus=yes", "gopher_plus=0"),
                 "vardeln.exe: reload: gopher_plus=0 applies from the next request", False),
            ]
            for edit, record, plus in steps:
                with self.subTest(record=record):
                    records = self.reload(server, edit, record)
                    # The restart keys are named in one record, not one each.
                    self.assertEqual(sum("needs a restart" in l for l in records), "needs a restart" in record,
                                     records)
                    self.assertEqual(server.request("\t$").startswith(self.GOPHER_PLUS), plus)
                    # The port in use stays the one the server listens on.
                    self.assertEqual(server.request("doc"), SITE["doc.txt"].encode() + END)
                    self.assertTrue(server.running())
            # The monitor shows the records too.
            server.wait_for_output("reload: gopher_plus=0 applies from the next request")


class SettingsAndState(harness.TestCase):
    """-c FILE reads settings from a folder the server cannot change, and
    state= sends what it writes to a file of its own."""

    def test_read_only_settings_and_a_state_file(self):
        class Separate(harness.Server):
            def _write_ini(self):
                etc = os.path.join(self.dir, "etc")
                os.makedirs(etc, exist_ok=True)
                os.chmod(etc, 0o755)
                self.settings = os.path.join(etc, "vardeln.ini")
                self.state = os.path.join(self.dir, "var", "state.ini")
                os.makedirs(os.path.dirname(self.state), exist_ok=True)
                if os.path.exists(self.settings):
                    os.chmod(self.settings, 0o644)
                with open(self.settings, "w") as f:
                    f.write("[config]\nport=%d\nstate=%s\ndata=%s\n[TEXT-FILES]\n*.txt=1\n"
                            % (self.port, self.state, self.data))
                os.chmod(self.settings, 0o444)
                os.chmod(etc, 0o555)
                # The file beside the program is not read: it would send
                # the server elsewhere.
                with open(os.path.join(self.home, "vardeln.ini"), "w") as f:
                    f.write("[config]\nport=1\ndata=/nonexistent\n")

            def cleanup(self):
                # The folder is made writable again to be removed.
                etc = os.path.join(self.dir, "etc")
                if os.path.isdir(etc):
                    os.chmod(etc, 0o755)
                super().cleanup()

        server = Separate(harness.ROOT, SITE, args=("-c", "etc/vardeln.ini"))
        with server:
            settings = server.settings
            before = os.stat(settings)
            with open(settings, "rb") as f:
                before_bytes = f.read()
            self.assertEqual(server.request("doc"), SITE["doc.txt"].encode() + END)
            with open(server.state, encoding="latin-1") as f:
                self.assertIn("host=%s" % harness.host_name(), f.read())
            # A SIGHUP reads the same file, and changes nothing of it either.
            server.process.send_signal(signal.SIGHUP)
            self.assertTrue(harness.wait_until(
                lambda: any("reload: no key changed" in l for l in server.syslog_lines())))
            self.assertEqual(server.stop(), 0)
            after = os.stat(settings)
            with open(settings, "rb") as f:
                self.assertEqual(f.read(), before_bytes)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
            self.assertEqual(stat.S_IMODE(after.st_mode), 0o444)
            self.assertFalse(any("can't write" in l for l in server.syslog_lines()), server.syslog_lines())
            self.assertNotIn("host=", open(os.path.join(server.home, "vardeln.ini")).read())

    def test_without_state_the_settings_file_is_written_as_ever(self):
        with harness.Server(harness.ROOT, SITE) as server:
            self.assertIn("host=%s" % harness.host_name(), server.read_ini())


if __name__ == "__main__":
    harness.main()
