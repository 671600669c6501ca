"""The operator's files beside the program: the systemd unit, the manual page.

The unit names the program under /opt/vardeln; the check points it at the
installed tree instead, follows the unit's own installation steps for the
manual page in a scratch directory that stands for /usr/local, and lets
systemd-analyze find the program and, through that directory's man path
alone, the manual page of its Documentation= line.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(TOP, "contrib", "vardeln.service")
SOCKET_UNIT = os.path.join(TOP, "contrib", "vardeln.socket")
PAGE = "share/man/man8/vardeln.8"


class OperatorFiles(harness.TestCase):
    @staticmethod
    def install_steps(unit):
        """The shell commands of the installation steps in the unit's comment."""
        steps = []
        for line in unit.splitlines():
            m = re.match(r"^#   (\S.*)$", line)
            if m:
                steps.append(m.group(1))
        return steps

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_verifies(self):
        with open(UNIT) as f:
            unit = f.read()
        self.assertIn("ExecStart=/opt/vardeln/bin/vardeln", unit)
        self.assertIn("Environment=PLATFORM_DISPLAY=headless", unit)
        self.assertIn("ReadWritePaths=/opt/vardeln/bin", unit)
        self.assertIn("Documentation=man:vardeln(8)", unit)
        with tempfile.TemporaryDirectory() as scratch:
            local = os.path.join(scratch, "usr", "local")
            # The unit's steps that place the manual page, on the installed
            # tree and the scratch /usr/local.
            man_steps = [s for s in self.install_steps(unit) if "share/man" in s]
            self.assertTrue(man_steps, "the unit's steps do not install the manual page")
            for step in man_steps:
                command = step.replace("/opt/vardeln", harness.ROOT).replace("/usr/local", local)
                subprocess.run(["sh", "-ec", command], check=True, timeout=60)
            path = os.path.join(scratch, "vardeln.service")
            with open(path, "w") as f:
                f.write(unit.replace("/opt/vardeln", harness.ROOT))
            env = dict(os.environ, MANPATH=os.path.join(local, "share", "man"))
            if shutil.which("man"):
                found = subprocess.run(["man", "-w", "8", "vardeln"], env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       text=True, timeout=60)
                self.assertEqual(found.returncode, 0, found.stderr)
            result = subprocess.run(["systemd-analyze", "verify", path], env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotIn("vardeln.service:", result.stdout + result.stderr)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_socket_unit_verifies(self):
        with open(SOCKET_UNIT) as f:
            unit = f.read()
        self.assertIn("Service=vardeln.service", unit)
        with open(UNIT) as f:
            service = f.read()
        with tempfile.TemporaryDirectory() as scratch:
            for name, text in (("vardeln.socket", unit), ("vardeln.service", service)):
                with open(os.path.join(scratch, name), "w") as f:
                    f.write(text.replace("/opt/vardeln", harness.ROOT).replace("man:vardeln(8)", ""))
            result = subprocess.run(["systemd-analyze", "verify", os.path.join(scratch, "vardeln.socket")],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotIn("vardeln.socket:", result.stdout + result.stderr)

    @unittest.skipUnless(shutil.which("man") and shutil.which("groff"), "man or groff is not installed")
    def test_manual_page_renders(self):
        page = os.path.join(harness.ROOT, PAGE)
        self.assertTrue(os.path.exists(page), "%s is not installed" % PAGE)
        lint = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(lint.stderr, "")
        env = dict(os.environ, MANWIDTH="80")
        shown = subprocess.run(["man", "-l", page], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        # Without a terminal, man marks bold and underline by overstriking.
        text = re.sub(".\x08", "", shown.stdout)
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "CONFIGURATION", "ENVIRONMENT", "FILES"]:
            self.assertIn(heading, text)
        self.assertIn("vardeln.ini", text)


if __name__ == "__main__":
    harness.main()
