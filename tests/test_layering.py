"""The areas under src/ form floors: an area includes only areas below it.

An area is a folder under src/ (its namespace has the folder's name); an
arrow is an `#include "other_area/..."` line in any of its files. The
floors, lowest first, are stated once in FLOORS; every arrow must point to
an area listed before its own, so no two areas can depend on each other.
Reads only the repository's own src/ folder.
"""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

# Lowest first. lib holds the binding toolkit every area's bindings include
# (argument conversion, the interpreter lock, the binders' declarations);
# the module body in lib reaches the areas only through those declarations.
# Two areas with no arrow between them may trade places here; an arrow that
# needs an area to move above one it is included by is a cycle: move code
# instead.
FLOORS = [
    "common",
    "lib",
    "cache",
    "hdu",
    "header",
    "checksum",
    "zimage",
    "hdu_image",
    "hdu_table",
    "hdu_ascii_table",
    "hdu_image_compressed",
    "hdu_table_compressed",
    "fits",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')


def areas(src):
    return sorted(p.name for p in src.iterdir() if p.is_dir())


def arrows(src):
    """{(from_area, to_area): ["file:line", ...]} over every file of every area."""
    known = set(areas(src))
    found = {}
    for area in known:
        for path in sorted((src / area).rglob("*")):
            if not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if m and m.group(1) in known and m.group(1) != area:
                    where = f"{path.relative_to(src).as_posix()}:{number}"
                    found.setdefault((area, m.group(1)), []).append(where)
    return found


def cycles(edges):
    """The groups of two or more areas that reach each other (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    order, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        order[v] = low[v] = len(order)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in order:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], order[w])
        if low[v] == order[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in order:
            visit(v)
    return groups


def upward(edges, floors):
    """The arrows that point to an area at or above their own floor."""
    rank = {a: i for i, a in enumerate(floors)}
    return {(a, b): where for (a, b), where in edges.items() if rank[b] >= rank[a]}


def describe(edges):
    return "\n".join(f"  {a} -> {b}: {', '.join(where)}" for (a, b), where in sorted(edges.items()))


def test_every_area_has_a_floor():
    assert SRC.is_dir(), f"no source folder at {SRC}"
    assert areas(SRC) == sorted(FLOORS), "list every folder of src/ in FLOORS, once, at its floor"


def test_no_two_areas_include_each_other():
    edges = arrows(SRC)
    found = cycles(edges)
    inside = {(a, b): w for (a, b), w in edges.items() if any(a in g and b in g for g in found)}
    assert not found, f"areas that include each other: {found}\n{describe(inside)}"


def test_every_include_points_down():
    wrong = upward(arrows(SRC), FLOORS)
    assert not wrong, f"includes that point up (order: {' < '.join(FLOORS)}):\n{describe(wrong)}"


# The checks themselves, on a small tree: a cycle and an upward arrow are
# found with the file and line that make them.
@pytest.mark.parametrize(
    "files, cycle, up",
    [
        ({"a/x.h": "#include <vector>\n", "b/y.h": '#include "a/x.h"\n'}, [], {}),
        ({"a/x.h": '#pragma once\n  # include "b/y.h"\n', "b/y.cpp": '#include "b/y.h"\n#include "a/x.h"\n'},
         [["a", "b"]], {("a", "b"): ["a/x.h:2"]}),
        ({"a/x.h": "", "b/y.h": '#include "a/x.h"\n#include "c/z.h"\n', "c/z.h": '#include "a/x.h"\n'},
         [], {("b", "c"): ["b/y.h:2"]}),
        # A quoted include of a folder that is no area (a system or
        # third-party path) is no arrow.
        ({"a/x.h": '#include "nanobind/nanobind.h"\n// #include "b/y.h"\n', "b/y.h": '#include "a/x.h"\n'},
         [], {}),
    ],
    ids=["down", "cycle", "points-up", "not-an-area"],
)
def test_the_checks_find_what_they_guard(tmp_path, files, cycle, up):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "c").mkdir(exist_ok=True)
    edges = arrows(tmp_path)
    assert cycles(edges) == cycle
    assert upward(edges, ["a", "b", "c"]) == up
