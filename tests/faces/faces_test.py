"""Each shared library exports its face and nothing else.

Reads the dynamic symbol table of each built library (nm -D --defined-only)
and checks it against the face it promises:
- the platform library: the win:: calls of its public headers, the two
  calls of the process entry (plat::core::start and stop), and
  plat_hold_output, which SYSLOG looks up by name; the test hooks of
  win/testing.h (win::testing::) every one of them when the build compiles
  them in (HOOKS "hooks", a build with tests), none of them when it does not
  ("no-hooks", as the Debian package's build);
- konsel: exactly its export table, the labels in konsel.h;
- SYSLOG: exactly _SYSLOG and _SYSLOG_LOST.

Usage: faces_test.py PLATFORM_SO KONSEL_SO SYSLOG_SO KONSEL_H TESTING_H HOOKS
"""
import re
import subprocess
import sys
import unittest

PLATFORM, KONSEL, SYSLOG, KONSEL_H, TESTING_H, HOOKS = sys.argv[1:7]


def exported(library):
    """The names a library defines in its dynamic symbol table, demangled."""
    out = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", library],
                         check=True, capture_output=True, text=True).stdout
    mangled = [line.split()[0] for line in out.splitlines() if line.strip()]
    names = subprocess.run(["c++filt"], input="\n".join(mangled) + "\n", check=True,
                           capture_output=True, text=True).stdout.split("\n")
    return {name for name in names if name}


class Faces(unittest.TestCase):
    def test_platform_exports_the_win_face_and_the_entry_calls(self):
        names = exported(PLATFORM)
        entry = {"plat::core::start()", "plat::core::stop()", "plat_hold_output"}
        stray = sorted(n for n in names if not n.startswith("win::") and n not in entry)
        self.assertEqual(stray, [], "the platform library exports more than its face")
        self.assertTrue(entry <= names, "the process entry's calls or the log's hold are not exported")
        for call in ("win::CreateWindow(", "win::GetMessage(", "win::WSAAsyncSelect(",
                     "win::GetPrivateProfileString("):
            self.assertTrue(any(n.startswith(call) for n in names), call + " is not exported")

    def test_platform_exports_its_test_hooks_only_when_the_build_has_them(self):
        self.assertIn(HOOKS, ("hooks", "no-hooks"))
        with open(TESTING_H, encoding="utf-8") as header:
            text = header.read()
        body = text[text.index("namespace win::testing {"):text.index("}  // namespace win::testing")]
        declared = set(re.findall(r"^[A-Za-z_][\w:<>, ]*?[ *&](\w+)\(", body, re.M))
        self.assertGreaterEqual(len(declared), 20, "the hooks of testing.h were not found")
        hooks = {n for n in exported(PLATFORM) if n.startswith("win::testing::")}
        hook_names = {re.split(r"[(\[]", n[len("win::testing::"):])[0] for n in hooks}
        if HOOKS == "hooks":
            self.assertEqual(sorted(declared - hook_names), [], "test hooks missing from the library")
        else:
            self.assertEqual(sorted(hooks), [], "a library built without test hooks exports some")

    def test_konsel_exports_exactly_its_export_table(self):
        with open(KONSEL_H, encoding="utf-8") as header:
            table = set(re.findall(r'__asm__\("([^"]+)"\)', header.read()))
        self.assertGreater(len(table), 0, "no export table found in konsel.h")
        self.assertEqual(sorted(exported(KONSEL)), sorted(table))

    def test_syslog_exports_exactly_SYSLOG_and_its_loss_count(self):
        self.assertEqual(sorted(exported(SYSLOG)), ["_SYSLOG", "_SYSLOG_LOST"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
