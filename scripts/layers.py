#!/usr/bin/env python3
"""The import structure of the product: which folder's files include which
other folder's headers, drawn as a table of arrows, with the rules the
layering keeps checked.

  scripts/layers.py          draw the rooms and arrows, then check
  scripts/layers.py --check  check only (exit 1 on an arrow the rules forbid)

A room is a folder of the product; its floor says how low it lies. An arrow
may point to the same floor or below, never up; the rooms' arrows form no
cycle; and a few rooms may reach only the rooms named for them (the console
program is one caller of the public library, nothing below it but the
bottom layer's helpers).
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

# Room, floor. A file belongs to the longest room that holds its path. The
# public headers declare and include nothing of the product: a floor of
# their own at the bottom, which every layer above may implement or use.
ROOMS = {
    "primitives": 0,
    "protocol": 1,
    "http": 2,
    "service/exchange": 3,
    "service/memory": 4,
    "service": 5,
    "include/appcheck": 0,
    "app": 7,
    "serviceside": 2,
    "devserver": 3,
}
# Rooms that may reach only these rooms (their own besides).
ONLY = {
    "primitives": set(),
    "protocol": {"primitives"},
    "app": {"include/appcheck", "primitives"},
    "include/appcheck": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def room_of(path):
    best = None
    for room in ROOMS:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def target_of(include):
    # Public headers are included as "appcheck/x.h".
    if include.startswith("appcheck/"):
        return "include/appcheck"
    return room_of(include)


def product_files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True).stdout
    for path in listed.splitlines():
        if path.endswith((".cpp", ".h", ".c")) and room_of(path):
            yield path


def arrows(root):
    counts = defaultdict(int)
    for path in product_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        source = room_of(path)
        for include in INCLUDE.findall(text):
            target = target_of(include)
            if target and target != source:
                counts[(source, target)] += 1
    return counts


def cycles(counts):
    graph = defaultdict(set)
    for source, target in counts:
        graph[source].add(target)
    found = []

    def walk(start, node, path):
        for nxt in sorted(graph[node]):
            if nxt == start:
                found.append(path + [start])
            elif nxt not in path and nxt > start:
                walk(start, nxt, path + [nxt])

    for start in sorted(graph):
        walk(start, start, [start])
    return found


def main():
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                          check=True).stdout.strip()
    counts = arrows(root)
    problems = []
    for (source, target), n in sorted(counts.items()):
        if ROOMS[target] > ROOMS[source]:
            problems.append(f"upward: {source} (floor {ROOMS[source]}) includes {target} (floor {ROOMS[target]}) {n}x")
        if source in ONLY and target not in ONLY[source]:
            problems.append(f"{source} may include only {sorted(ONLY[source]) or 'itself'}, includes {target} {n}x")
    for cycle in cycles(counts):
        problems.append("cycle: " + " -> ".join(cycle))

    if "--check" not in sys.argv:
        for room, floor in sorted(ROOMS.items(), key=lambda item: (-item[1], item[0])):
            out = [f"{target} ({n})" for (source, target), n in sorted(counts.items()) if source == room]
            print(f"floor {floor}  {room:18} -> {', '.join(out) if out else '(nothing)'}")
        print()
    for problem in problems:
        print(problem)
    if not problems:
        print("layers: no upward arrow, no cycle, every room within its reach")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
