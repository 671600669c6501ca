#!/usr/bin/env python3
"""tools/include_graph.py on small trees of its own: it finds a circle of
two files however its includes run, a server folder that includes one above
it, and a known circle that has gone; a tree without either passes."""
import os
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(TOP, "tools"))
import include_graph  # noqa: E402


def tree(files):
    """A temporary repository holding files (path -> text)."""
    top = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(top.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return top


def check(files, known=frozenset()):
    with tree(files) as top:
        return include_graph.problems(include_graph.include_edges(top), known)


class IncludeGraph(unittest.TestCase):
    def test_a_tree_in_one_direction_passes(self):
        found = check({
            "server/base/config.h": "",
            "server/base/config.cpp": '#include "base/config.h"\n',
            "server/gopher/site.h": '#include "base/config.h"\n',
            "server/gopher/site.cpp": '#include "gopher/site.h"\n#include "base/config.h"\n',
            "server/net/client.cpp": '#include "gopher/site.h"\n#include "win/types.h"\n',
            "server/app/main.cpp": '#include "net/net.h"\n#include "gopher/site.h"\n#include <cstdio>\n',
            "server/net/net.h": '#include "base/config.h"\n',
            "platform/include/win/types.h": "",
            "platform/src/core/loop.cpp": '#include "win/types.h"\n#include "core/loop.h"\n',
            "platform/src/core/loop.h": "",
        })
        self.assertEqual(found, [])

    def test_circles_of_two_files_fail(self):
        # Each case: a unit's source or header includes the other's header.
        cases = {
            "sources": {
                "server/gopher/program.h": "", "server/gopher/resolve.h": "",
                "server/gopher/program.cpp": '#include "gopher/resolve.h"\n',
                "server/gopher/resolve.cpp": '#include "gopher/program.h"\n',
            },
            "a header and a source": {
                "platform/src/display/caps.h": '#include "display/screen.h"\n',
                "platform/src/display/screen.h": "",
                "platform/src/display/screen.cpp": '#include "display/caps.h"\n',
            },
            "the including file's own folder": {
                "console/tty1.h": '#include "tty2.h"\n', "console/tty2.h": '#include "tty1.h"\n',
            },
        }
        for name, files in cases.items():
            with self.subTest(name):
                found = check(files)
                self.assertEqual(len(found), 1, found)
                self.assertIn("circle between", found[0])

    def test_a_server_folder_includes_only_those_below_it(self):
        cases = [
            ("base", "gopher", True), ("base", "app", True), ("gopher", "net", True),
            ("net", "app", True), ("net", "gopher", False), ("app", "base", False),
        ]
        for lower, upper, fails in cases:
            with self.subTest(f"{lower} includes {upper}"):
                found = check({
                    f"server/{lower}/a.cpp": f'#include "{upper}/b.h"\n',
                    f"server/{upper}/b.h": "",
                })
                if fails:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(f"server/{lower} includes server/{upper} above it", found[0])
                else:
                    self.assertEqual(found, [])

    def test_a_known_circle_passes_until_it_has_gone(self):
        circle = {"platform/src/net/tls.cpp": '#include "net/socket_events.h"\n',
                  "platform/src/net/tls.h": "",
                  "platform/src/net/socket_events.cpp": '#include "net/tls.h"\n',
                  "platform/src/net/socket_events.h": ""}
        known = {("platform/src/net/socket_events", "platform/src/net/tls")}
        self.assertEqual(check(circle, known), [])
        gone = dict(circle)
        gone["platform/src/net/socket_events.cpp"] = ""
        found = check(gone, known)
        self.assertEqual(len(found), 1, found)
        self.assertIn("is gone", found[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
