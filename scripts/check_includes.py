#!/usr/bin/env python3
"""Checks that the include graph between the component folders under varnel/ has no cycle.

A component is a folder with its own CMakeLists.txt (varnel/snmp, varnel/snmp/ber, ...); a
source file belongs to the nearest such folder above it. Every `#include "varnel/..."` line
in a component's .h and .cc files is an edge to the component that holds the included file.
Tests (*_test.cc) are left out: a test binary is a leaf that links what it includes, so a
folder's test may use the testing library, which itself builds on that folder.
The graph must be acyclic, as the libraries' link order is: a cycle is printed with the
include lines that make it, and the script exits with status 1.

Usage: python3 scripts/check_includes.py [--root DIR] [--graph]
  --root DIR  the checkout to check (default: the one this script is in)
  --graph     also print every edge between components, with the number of include lines
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(varnel/[^"]+)"')
SOURCE_SUFFIXES = {".h", ".cc"}


def component_of(path, top):
    """The nearest folder at or above `path`'s folder that has a CMakeLists.txt, relative
    to `top`; a folder of headers alone (no CMakeLists.txt) is its top-level folder. None
    for a file outside `top` or directly in it."""
    folder = path.parent
    if top not in folder.parents:
        return None
    while folder != top:
        if (folder / "CMakeLists.txt").exists():
            return folder.relative_to(top).as_posix()
        folder = folder.parent
    return path.relative_to(top).parts[0]


def build_graph(root):
    """Returns {component: {component: [(file, line number, include text)]}}."""
    top = root / "varnel"
    graph = {}
    for path in sorted(top.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        if path.name.endswith("_test.cc"):
            continue
        source = component_of(path, top)
        if source is None:
            continue
        graph.setdefault(source, {})
        with path.open(encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, start=1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = component_of(root / match.group(1), top)
                if target is None or target == source:
                    continue
                where = (path.relative_to(root).as_posix(), number, match.group(1))
                graph[source].setdefault(target, []).append(where)
    return graph


def strongly_connected(graph):
    """Tarjan's algorithm, iterative; returns the components with more than one node."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, {})))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))
    return found


def one_cycle(graph, group):
    """A shortest cycle through the first node of `group`, staying inside the group."""
    members = set(group)
    start = group[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for child in sorted(graph.get(node, {})):
            if child not in members:
                continue
            if child == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                path.reverse()
                return path + [start]
            if child not in previous:
                previous[child] = node
                queue.append(child)
    return [start]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    root = args.root.resolve()
    graph = build_graph(root)

    if args.graph:
        for source in sorted(graph):
            for target in sorted(graph[source]):
                print(f"{source} -> {target} ({len(graph[source][target])})")

    cycles = strongly_connected(graph)
    for group in cycles:
        path = one_cycle(graph, group)
        print(f"include cycle between component folders: {' -> '.join(path)}")
        for source, target in zip(path, path[1:]):
            for file, number, included in graph[source][target]:
                print(f"  {file}:{number}: #include \"{included}\"")
    if cycles:
        return 1
    print(f"include graph of {len(graph)} component folders: no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
