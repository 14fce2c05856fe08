"""The cost of cheap calls, which every borrow, lock and fork check runs:
f[1], len(t), t.nrows and a header lookup, per call, against a peer.

Each call is timed over 200,000 runs (best of 5) on one open file, through
an object opened "r" and through the file's writer (opened "r+"). The peer
is astropy's HDUList doing the same lookups in the same run; `--baseline
DIR` also times another build of skyloom (a package folder, e.g. a
development build of the last release: build/dev-NAME/pkg) in a child
interpreter, so a change to the per-call path shows as a ratio. Goal: no
call more than 1.10x the baseline's time, and the writer's within 1.03x.
"""
import os
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import beside_baseline  # noqa: E402

RUNS = 200_000

CALLS = {
    "f[1]": "f[1]",
    "len(t)": "len(t)",
    "t.nrows": "t.nrows",
    "header lookup": 't.header["NAXIS2"]',
}


def build(path):
    import skyloom
    f = skyloom.FITS(path, "w+")
    f.write_image(np.zeros((4, 4), "i2"))
    f.write_table(np.zeros(10, [("K", ">i8")]), extname="T")
    f.close()


def per_call_ns(setup_globals, stmt):
    timer = timeit.Timer(stmt, globals=setup_globals)
    return min(timer.repeat(repeat=5, number=RUNS)) / RUNS * 1e9


MODES = ("r", "r+")


def ours(path):
    import skyloom
    out = {}
    for mode in MODES:
        f = skyloom.FITS(path, mode)
        t = f[1]
        out[mode] = {name: per_call_ns({"f": f, "t": t}, stmt) for name, stmt in CALLS.items()}
        f.close()
    return out


def report(path, mine, base):
    try:
        from astropy.io import fits as peer
        hdul = peer.open(path)
        th = hdul[1]
        theirs = {"f[1]": per_call_ns({"f": hdul}, "f[1]"), "len(t)": per_call_ns({"f": hdul}, "len(f)"),
                  "t.nrows": per_call_ns({"t": th}, "t.header['NAXIS2']"),
                  "header lookup": per_call_ns({"t": th}, 't.header["NAXIS2"]')}
    except ImportError:
        theirs = None
        print("peer: astropy not importable; its column skipped")
    print(f"{'call':<16}{'mode':>5}{'skyloom ns':>12}{'baseline ns':>13}{'ratio':>8}{'astropy ns':>12}")
    for mode in MODES:
        for name in CALLS:
            m = mine[mode][name]
            b = f"{base[mode][name]:13.0f}{m / base[mode][name]:8.2f}" if base else f"{'-':>13}{'-':>8}"
            p = f"{theirs[name]:12.0f}" if theirs else f"{'-':>12}"
            print(f"{name:<16}{mode:>5}{m:12.0f}{b}{p}")
    print("goal: every ratio <= 1.10, and <= 1.03 for the writer (r+) (astropy's len(t) is len(hdul), its "
          "t.nrows a NAXIS2 lookup)")


if __name__ == "__main__":
    beside_baseline(__doc__, __file__, build, ours, report)
