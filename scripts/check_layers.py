#!/usr/bin/env python3
"""Checks the project's include structure.

Lists, for every source file of the daemon, the project headers it includes,
and fails when
  - a file includes a header of a higher layer (the layers, from the bottom:
    base; util, bitstream, http, rtmp; media, rtp; rtsp; pusher, relay, capture;
    app), or
  - the files of one folder include each other in a circle (a header and its
    own .cpp count as one unit).

usage: scripts/check_layers.py [--list] [--folders F,G] [ROOT]
  --list        print every file's project includes first
  --folders F,G look for circles only inside these folders (default: all)
"""

import os
import re
import sys

LAYERS = {
    "base": 0,
    "util": 1, "bitstream": 1, "http": 1, "rtmp": 1,
    "media": 2, "rtp": 2,
    "rtsp": 3,
    "pusher": 4, "relay": 4, "capture": 4,
    "app": 5,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path):
    """A header and its .cpp are one unit: the path without its extension."""
    return os.path.splitext(path)[0]


def folder_of(path):
    return path.split("/", 1)[0]


def scan(root):
    """{file: [project includes]} for every daemon source below the layer folders."""
    files = {}
    for folder in LAYERS:
        top = os.path.join(root, folder)
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".hpp", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                files[rel] = [inc for inc in INCLUDE.findall(text) if folder_of(inc) in LAYERS]
    return files


def layer_errors(files):
    errors = []
    for path, includes in sorted(files.items()):
        mine = LAYERS[folder_of(path)]
        for inc in includes:
            theirs = LAYERS[folder_of(inc)]
            if theirs > mine:
                errors.append(f"{path}: includes {inc}, a higher layer ({folder_of(inc)} above {folder_of(path)})")
    return errors


def cycles(files, folders=None):
    """Circles of units inside one folder, each reported once."""
    graph = {}
    for path, includes in files.items():
        if folders and folder_of(path) not in folders:
            continue
        src = unit_of(path)
        for inc in includes:
            dst = unit_of(inc)
            if dst != src and folder_of(inc) == folder_of(path):
                graph.setdefault(src, set()).add(dst)
    found = []
    seen = set()
    state = {}  # 1 on the path, 2 done

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                loop = stack[stack.index(nxt):]
                key = frozenset(loop)
                if key not in seen:
                    seen.add(key)
                    found.append(loop + [nxt])
            elif state.get(nxt) is None:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if state.get(node) is None:
            visit(node, [])
    return found


def main(argv):
    folders = None
    args = []
    rest = iter(argv[1:])
    for a in rest:
        if a == "--folders":
            folders = set(next(rest, "").split(","))
        elif not a.startswith("--"):
            args.append(a)
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = scan(root)
    if "--list" in argv:
        for path, includes in sorted(files.items()):
            print(f"{path}: {' '.join(includes)}")
    errors = layer_errors(files)
    errors += ["circle: " + " -> ".join(loop) for loop in cycles(files, folders)]
    for e in errors:
        print(e)
    print(f"{len(files)} files, {len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
