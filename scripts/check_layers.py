#!/usr/bin/env python3
"""Checks the project's include structure.

Lists, for every source file of the daemon, the project headers it includes,
and fails when
  - a file includes a header of a higher layer (the layers, from the bottom:
    base; util, bitstream, http, rtmp; media, rtp; rtsp; capture, relay;
    pusher; app),
  - a file declares a class or struct ahead ("class X;") that only a higher
    layer defines: a lower layer must not name anything of a higher one,
    included or not, or
  - units include each other in a circle, inside one folder or across
    folders.

A unit is a header together with the .cpp files that implement it. A .cpp
implements the header of its own name, and every project header it includes
that declares a function or class the .cpp defines (outside an anonymous
namespace): a factory whose function is declared in the header of what it
makes belongs to that header. A .cpp that implements two headers makes them
one unit (a module and its private header); one that implements none is a
unit of its own.

A circle is printed as the chain of files that makes it, each step
"FILE -> HEADER" (FILE includes HEADER), with "~" between a header and the
.cpp of its unit that goes on:
  circle: a/x.h ~ a/x.cpp -> b/y.h ~ b/y.cpp -> a/x.h

usage: scripts/check_layers.py [--list] [--folders F,G] [ROOT]
  --list        print every file's project includes and its unit first
  --folders F,G look for circles only among the units of these folders
"""

import os
import re
import sys

LAYERS = {
    "base": 0,
    "util": 1, "bitstream": 1, "http": 1, "rtmp": 1,
    "media": 2, "rtp": 2,
    "rtsp": 3,
    "capture": 4, "relay": 4,
    "pusher": 5,
    "app": 6,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Comments and literals hide nothing the checks look for, but may contain
# words that look like code.
COMMENT_OR_LITERAL = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
PREPROCESSOR = re.compile(r'^\s*#[^\n]*(?:\\\n[^\n]*)*', re.M)
# A definition starts at the beginning of a line (the code is not indented
# inside named namespaces): the first name followed by "(" on such a line.
DEFINITION_START = re.compile(r'^(?![ \t}{#])[^\n;{}()]*?\b((?:\w+::)*~?\w+)\s*\(', re.M)
CLASS_DEFINITION = re.compile(r'\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?[:{]')
FORWARD_DECLARATION = re.compile(r'^\s*(?:class|struct)\s+(\w+)\s*;', re.M)
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert",
            "alignas", "alignof", "noexcept", "operator", "defined", "__attribute__"}


def folder_of(path):
    return path.split("/", 1)[0]


def code_of(text):
    """The text without comments, literals and preprocessor lines."""
    text = COMMENT_OR_LITERAL.sub(lambda m: "" if m.group(0)[0] == "/" else '""', text)
    return PREPROCESSOR.sub("", text)


def without_anonymous_namespaces(code):
    """Drops the bodies of "namespace {": what they define implements nothing."""
    out = []
    pos = 0
    for m in re.finditer(r'\bnamespace\s*\{', code):
        if m.start() < pos:
            continue
        out.append(code[pos:m.start()])
        depth = 0
        i = m.end() - 1
        while i < len(code):
            if code[i] == "{":
                depth += 1
            elif code[i] == "}":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        pos = i + 1
    out.append(code[pos:])
    return "".join(out)


def defined_names(code):
    """Names of the functions and classes a .cpp defines outside anonymous
    namespaces: for "A::f(" the class A, else the function's name."""
    code = without_anonymous_namespaces(code)
    names = set()
    for m in DEFINITION_START.finditer(code):
        rest = code[m.end():]
        semi, brace = rest.find(";"), rest.find("{")
        if brace < 0 or (0 <= semi < brace):
            continue  # a declaration or a call, not a definition
        parts = m.group(1).split("::")
        if parts[-1] in KEYWORDS:
            continue
        names.add(parts[0] if len(parts) > 1 else parts[-1])
    return names


def declares(code, name):
    """True when header code declares a function or class `name`."""
    if re.search(r'\b(?:class|struct|enum class|enum)\s+' + re.escape(name) + r'\b', code):
        return True
    # A call through an object or a qualified name is not a declaration.
    return re.search(r'(?<![\w.>:])' + re.escape(name) + r'\s*\(', code) is not None


def scan(root):
    """{file: (project includes, code)} for every daemon source below the layer folders."""
    files = {}
    for folder in LAYERS:
        top = os.path.join(root, folder)
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".hpp", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                includes = [inc for inc in INCLUDE.findall(text) if folder_of(inc) in LAYERS]
                files[rel] = (includes, code_of(text))
    return files


def is_header(path):
    return path.endswith((".h", ".hpp"))


def same_name_header(path, files):
    stem = os.path.splitext(path)[0]
    for ext in (".h", ".hpp"):
        if stem + ext in files:
            return stem + ext
    return None


def units(files):
    """{file: the name of its unit}. A unit is named after its first header
    (in path order); a .cpp that implements no header is a unit of its own.
    A .cpp that implements two headers makes them one unit."""
    parent = {path: path for path in files}

    def root(path):
        while parent[path] != path:
            parent[path] = parent[parent[path]]
            path = parent[path]
        return path

    def join(a, b):
        ra, rb = root(a), root(b)
        if ra != rb:
            # headers name units before .cpp files, then the path order
            parent[max(ra, rb, key=unit_order)] = min(ra, rb, key=unit_order)

    for path, (includes, code) in sorted(files.items()):
        if is_header(path):
            continue
        own = same_name_header(path, files)
        if own:
            join(path, own)
        names = defined_names(code)
        for inc in includes:
            if inc in files and is_header(inc) and any(declares(files[inc][1], n) for n in names):
                join(path, inc)
    return {path: root(path) for path in files}


def unit_order(path):
    return (not is_header(path), path)


def layer_errors(files):
    errors = []
    for path, (includes, _) in sorted(files.items()):
        mine = LAYERS[folder_of(path)]
        for inc in includes:
            theirs = LAYERS[folder_of(inc)]
            if theirs > mine:
                errors.append(f"{path}: includes {inc}, a higher layer ({folder_of(inc)} above {folder_of(path)})")
    return errors


def naming_errors(files):
    """Classes declared ahead in a lower layer than every definition of them."""
    defined_in = {}
    for path, (_, code) in files.items():
        for name in CLASS_DEFINITION.findall(code):
            defined_in.setdefault(name, set()).add(LAYERS[folder_of(path)])
    errors = []
    for path, (_, code) in sorted(files.items()):
        mine = LAYERS[folder_of(path)]
        for name in sorted(set(FORWARD_DECLARATION.findall(code))):
            layers = defined_in.get(name)
            if layers and min(layers) > mine:
                errors.append(f"{path}: names {name}, which only a higher layer defines")
    return errors


def cycles(files, folders=None):
    """Circles of units, each reported once, as the chain of files."""
    unit = units(files)
    # unit -> unit, with the first (including file, included header) that makes it
    graph = {}
    for path, (includes, _) in sorted(files.items()):
        src = unit[path]
        if folders and folder_of(src) not in folders:
            continue
        for inc in includes:
            if inc not in unit:
                continue
            dst = unit[inc]
            if dst == src or (folders and folder_of(dst) not in folders):
                continue
            graph.setdefault(src, {}).setdefault(dst, (path, inc))

    found = []
    seen = set()
    state = {}  # 1 on the path, 2 done

    def chain(loop):
        steps = [(graph[a][b]) for a, b in zip(loop, loop[1:])]
        text = []
        reached = steps[-1][1]  # the header the circle closes on
        for by, inc in steps:
            text.append(by if by == reached else f"{reached} ~ {by}")
            reached = inc
        return " -> ".join(text + [reached])

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                loop = stack[stack.index(nxt):] + [nxt]
                key = frozenset(loop)
                if key not in seen:
                    seen.add(key)
                    found.append(chain(loop))
            elif state.get(nxt) is None:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    sys.setrecursionlimit(max(1000, 4 * len(graph) + 100))
    for node in sorted(graph):
        if state.get(node) is None:
            visit(node, [])
    return found


def check(root, folders=None, listing=False, out=print):
    """Prints the problems of the tree at `root`; returns how many there are."""
    files = scan(root)
    if listing:
        unit = units(files)
        for path, (includes, _) in sorted(files.items()):
            same = unit[path] in (path, same_name_header(path, files))
            part = "" if same else f" [unit {unit[path]}]"
            out(f"{path}{part}: {' '.join(includes)}")
    errors = layer_errors(files) + naming_errors(files)
    errors += ["circle: " + c for c in cycles(files, folders)]
    for e in errors:
        out(e)
    out(f"{len(files)} files, {len(errors)} problems")
    return len(errors)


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
    return 1 if check(root, folders, "--list" in argv) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
