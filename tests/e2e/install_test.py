"""The install step and tools/run.sh: an installed vardeln.ini is kept
(the sample goes beside it as vardeln.ini.sample when they differ), the
sample site's menus follow the port in use, and run.sh says the port it
starts on and takes one as its first argument.

Needs the build tree (VARDELN_BUILD_DIR, which CTest sets); skipped
without it.
"""

import os
import re
import signal
import subprocess
import tempfile
import time

import harness

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VARDELN_BUILD_DIR", "")
SAMPLE_INI = os.path.join(TOP, "site", "bin", "vardeln.ini")


def install(prefix, env=None):
    """Installs the build tree into prefix; returns cmake's output."""
    result = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env=dict(os.environ, **(env or {})), timeout=120)
    if result.returncode != 0:
        raise RuntimeError("install failed: %s%s" % (result.stdout, result.stderr))
    return result.stdout


def menu_ports(prefix):
    """The ports that the installed answer file's menu lines name (the
    site's own menus are gophermaps, which name none)."""
    with open(os.path.join(prefix, "bin", "invalid.txt"), "rb") as f:
        lines = f.read().split(b"\r\n")
    return {l.split(b"\t")[3].decode() for l in lines if l.count(b"\t") >= 3 and l.startswith(b"1")}


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


class InstallStep(harness.TestCase):
    def setUp(self):
        if not BUILD or not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
            self.skipTest("no build tree (VARDELN_BUILD_DIR)")
        self.scratch = tempfile.TemporaryDirectory(prefix="vardeln-install-")
        self.prefix = os.path.join(self.scratch.name, "root")

    def tearDown(self):
        self.scratch.cleanup()

    def test_an_edited_configuration_is_kept(self):
        ini = os.path.join(self.prefix, "bin", "vardeln.ini")
        sample = os.path.join(self.prefix, "bin", "vardeln.ini.sample")
        install(self.prefix)
        self.assertEqual(read(ini), read(SAMPLE_INI))
        self.assertFalse(os.path.exists(sample))
        self.assertEqual(menu_ports(self.prefix), {"7070"})
        # The site's menus name no host and no port: the server fills in
        # its own, so a copied or renamed site keeps working.
        for base, _, names in os.walk(os.path.join(self.prefix, "data")):
            for name in names:
                if name in ("gophermap", "menu.gm"):
                    with open(os.path.join(base, name), "rb") as f:
                        for line in f.read().splitlines():
                            self.assertLess(line.count(b"\t"), 2, (name, line))

        # The operator's edit: another port (of another length, so that no
        # file keeps its size) and a comment of their own.
        edited = read(ini).replace("port=7070", "port=9") + "; mine\n"
        with open(ini, "w", encoding="latin-1") as f:
            f.write(edited)
        out = install(self.prefix)
        self.assertEqual(read(ini), edited)
        self.assertEqual(read(sample), read(SAMPLE_INI))
        self.assertIn("Kept %s" % ini, out)
        # The menus point where clients find this server.
        self.assertEqual(menu_ports(self.prefix), {"9"})
        # A port named at install time (run.sh's argument) wins.
        install(self.prefix, {"VARDELN_SITE_PORT": "18070"})
        self.assertEqual(menu_ports(self.prefix), {"18070"})
        self.assertEqual(read(ini), edited)

        # Back to the sample's text: no stale sample is left beside it.
        with open(ini, "w", encoding="latin-1") as f:
            f.write(read(SAMPLE_INI))
        install(self.prefix)
        self.assertFalse(os.path.exists(sample))

    def run_script(self, args_for, wait_for):
        """Runs tools/run.sh with the arguments that args_for(port) gives
        for a port that was free a moment ago, until its server listens
        there; returns (banner, process). When the server ends before it
        listens (another program took the port since), the script runs
        again for another port, its log removed."""
        env = dict(os.environ, VARDELN_BUILD_DIR=BUILD, VARDELN_PREFIX=self.prefix,
                   SYSLOG_FILE=os.path.join(self.scratch.name, "syslog.log"),
                   TMPDIR=self.scratch.name, JOBS="1")
        env.pop("PLATFORM_DISPLAY", None)

        def attempt(port, last):
            self.port = port
            proc = subprocess.Popen([os.path.join(TOP, "tools", "run.sh")] + args_for(port),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=env, start_new_session=True)
            lines = []
            try:
                deadline = time.monotonic() + 120
                for raw in iter(proc.stdout.readline, b""):
                    lines.append(raw.decode(errors="replace").rstrip("\n"))
                    if wait_for in lines[-1] or time.monotonic() > deadline:
                        break
                # The script ends in the server's program (exec: one pid).
                listens = harness.listens_before_end(port, lambda: proc.poll() is not None, proc.pid)
                if not listens and not last:
                    return None
                self.assertTrue(listens, "\n".join(lines))
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(harness.STOP_TIMEOUT)
                proc.stdout.close()
                if proc.returncode != 0 and not last:
                    try:
                        os.remove(env["SYSLOG_FILE"])
                    except FileNotFoundError:
                        pass
            return lines, proc

        return harness.on_a_free_port(attempt)

    def test_run_script_says_the_port_and_takes_one(self):
        install(self.prefix)
        ini = os.path.join(self.prefix, "bin", "vardeln.ini")

        def port_in_ini(port):
            text = re.sub(r"(?m)^port=.*$", "port=%d" % port, read(ini))
            with open(ini, "w", encoding="latin-1") as f:
                f.write(text)
            return []
        lines, proc = self.run_script(port_in_ini, "starting message loop")
        self.assertIn("vardeln is installed in %s; starting it on port %d (set in %s)."
                      % (self.prefix, self.port, ini), lines)
        self.assertIn("Look at it from another terminal:  curl gopher://localhost:%d/" % self.port,
                      lines)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(menu_ports(self.prefix), {str(self.port)})

        lines, proc = self.run_script(lambda port: [str(port)], "starting message loop")
        self.assertIn("vardeln is installed in %s; starting it on port %d (--port; vardeln.ini "
                      "is left as it is)." % (self.prefix, self.port), lines)
        self.assertEqual(menu_ports(self.prefix), {str(self.port)})
        self.assertEqual(read(ini).count("port="), 1)
        self.assertNotIn("port=%d" % self.port, read(ini))


if __name__ == "__main__":
    harness.main()
