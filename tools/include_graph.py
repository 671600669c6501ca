#!/usr/bin/env python3
"""Checks that the tree's #include lines form no circle.

A unit is a source file together with its header (server/gopher/program.cpp
and server/gopher/program.h are the unit server/gopher/program); a header
without a source of its own is a unit by itself. A unit depends on another
when one of its files includes a file of the other with #include "...".

Two rules, each a failure with the files that break it:
  - no two units of server/, platform/, console/ and syslog/ include each
    other (a circle between two files);
  - the server's folders include one another in one direction only: base,
    then gopher, then net, then app on top (a folder includes only those
    below it), which also forbids any circle between them.

Usage: include_graph.py [TOP]   (TOP: the repository, default this file's
parent's parent). Exit status 0 when the tree keeps both rules, 1 otherwise.
"""
import os
import re
import sys

# The trees that are checked, and where their quoted includes are looked
# for (besides the including file's own folder), as their CMake files set
# the include paths.
TREES = {
    "server": ["server", "platform/include", "console", "syslog"],
    "platform": ["platform/include", "platform/src"],
    "console": ["console", "platform/include"],
    "syslog": ["syslog", "platform/include"],
}

# The server's folders from the bottom up: each may include only those
# before it (and itself).
SERVER_LAYERS = ["base", "gopher", "net", "app"]

# Circles known and owned by work under way, each with the reason it may
# stay until that work lands; the pair is written in sorted order. An entry
# whose circle has gone fails the check too, so that it is removed with it.
KNOWN_CIRCLES = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".hpp", ".cc")


def unit_of(path):
    """The unit a file belongs to: its path without the suffix."""
    return os.path.splitext(path)[0]


def files_of(top):
    """Every source and header file of the checked trees, relative to top."""
    found = []
    for tree in TREES:
        for folder, dirs, names in os.walk(os.path.join(top, tree)):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(folder, name), top))
    return found


def resolve(top, including, name):
    """The file a quoted include names, relative to top; None for one
    outside the checked trees (a generated header, a system header)."""
    tree = including.split(os.sep)[0]
    for root in [os.path.dirname(including)] + TREES[tree]:
        candidate = os.path.normpath(os.path.join(root, name))
        if os.path.isfile(os.path.join(top, candidate)):
            return candidate
    return None


def include_edges(top):
    """(unit, unit) -> the (including file, included file) pairs behind it."""
    edges = {}
    for path in files_of(top):
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(top, path, m.group(1))
                if target is None:
                    continue
                a, b = unit_of(path), unit_of(target)
                if a != b:
                    edges.setdefault((a, b), []).append((path, target))
    return edges


def server_layer(unit):
    """The server folder a unit lies in, or None outside server/."""
    parts = unit.split(os.sep)
    if len(parts) >= 3 and parts[0] == "server" and parts[1] in SERVER_LAYERS:
        return parts[1]
    return None


def problems(edges, known=frozenset()):
    """Every break of the two rules, as lines of text; the circles of known
    are let through, and an entry of known without its circle is one."""
    found = []
    for (a, b), via in sorted(edges.items()):
        if a < b and (b, a) in edges and (a, b) not in known:
            back = edges[(b, a)]
            found.append(f"circle between {a} and {b}: {via[0][0]} includes {via[0][1]}, "
                         f"{back[0][0]} includes {back[0][1]}")
    for (a, b), via in sorted(edges.items()):
        la, lb = server_layer(a), server_layer(b)
        if la and lb and SERVER_LAYERS.index(lb) > SERVER_LAYERS.index(la):
            found.append(f"server/{la} includes server/{lb} above it: {via[0][0]} includes {via[0][1]}")
    for a, b in sorted(known):
        if (a, b) not in edges or (b, a) not in edges:
            found.append(f"the circle between {a} and {b} is gone: remove it from KNOWN_CIRCLES")
    return found


def main(argv):
    top = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    edges = include_edges(top)
    if not edges:
        print(f"include_graph: no includes found under {top}", file=sys.stderr)
        return 1
    found = problems(edges, KNOWN_CIRCLES)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
