"""Each shared library exports its face and nothing else.

Reads the dynamic symbol table of each built library (nm -D --defined-only)
and checks it against the face it promises:
- the platform library: the win:: calls of its public headers, the two
  calls of the process entry (plat::core::start and stop), and
  plat_hold_output, which SYSLOG looks up by name;
- konsel: exactly its export table, the labels in konsel.h;
- SYSLOG: exactly _SYSLOG and _SYSLOG_LOST.

Usage: faces_test.py PLATFORM_SO KONSEL_SO SYSLOG_SO KONSEL_H
"""
import re
import subprocess
import sys
import unittest

PLATFORM, KONSEL, SYSLOG, KONSEL_H = sys.argv[1:5]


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
                     "win::GetPrivateProfileString(", "win::testing::advance_clock("):
            self.assertTrue(any(n.startswith(call) for n in names), call + " is not exported")

    def test_konsel_exports_exactly_its_export_table(self):
        with open(KONSEL_H, encoding="utf-8") as header:
            table = set(re.findall(r'__asm__\("([^"]+)"\)', header.read()))
        self.assertGreater(len(table), 0, "no export table found in konsel.h")
        self.assertEqual(sorted(exported(KONSEL)), sorted(table))

    def test_syslog_exports_exactly_SYSLOG_and_its_loss_count(self):
        self.assertEqual(sorted(exported(SYSLOG)), ["_SYSLOG", "_SYSLOG_LOST"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
