"""What sharing a file between objects costs: opening a file, the writer's
changes, and reads through a second object beside the writer, per call,
against a peer.

A file's objects share a change log (made or found at each open); the
writer takes its lock over each change, and every other object (one opened
"r" beside the writer, a forked worker's inherited ones) holds a slot of it
over each read. Timed here over many runs (best of 5) on a small file: an
open and close ("r" and "r+"); two changes of the writer (a header card
set in place, a one-row append to a table that an image follows); a read
of a 64 x 64 image through the writer and through a second object opened
"r" beside it. The peer is astropy doing the same where it can, in the same
run; `--baseline DIR` also times another build of skyloom (a package
folder) in a child interpreter. Goals: an open within a few microseconds of
the baseline's, a change within 1.05x, the writer's read within 1.03x, the
second object's read within 1.10x.
"""
import os
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import beside_baseline  # noqa: E402


def build(path):
    import skyloom
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros((4, 4), "i2"))
        f.write_table(np.zeros(10, [("K", ">i8")]), extname="T")
        f.write_image(np.arange(64 * 64, dtype="i4").reshape(64, 64), extname="IMG")


def per_call_us(stmt, scope, number):
    return min(timeit.Timer(stmt, globals=scope).repeat(repeat=5, number=number)) / number * 1e6


def ours(path):
    import skyloom
    out = {}
    per_call_us("skyloom.FITS(path).close()", {"skyloom": skyloom, "path": path}, 2000)  # warms up
    out["open r"] = per_call_us("skyloom.FITS(path).close()", {"skyloom": skyloom, "path": path}, 2000)
    out["open r+"] = per_call_us('skyloom.FITS(path, "r+").close()', {"skyloom": skyloom, "path": path}, 2000)
    w = skyloom.FITS(path, "r+")
    r = skyloom.FITS(path)
    row = np.zeros(1, [("K", ">i8")])
    scope = {"w": w, "r": r, "row": row, "t": w["T"], "wi": w["IMG"], "ri": r["IMG"]}
    out["header set"] = per_call_us('t.header["N"] = 1', scope, 5000)
    out["append"] = per_call_us("t.append(row)", scope, 2000)
    r.close()
    r = skyloom.FITS(path)  # a picture after the appends
    scope["ri"] = r["IMG"]
    out["read (writer)"] = per_call_us("wi.read()", scope, 20000)
    out["read (second)"] = per_call_us("ri.read()", scope, 20000)
    r.close()
    w.close()
    return out


def theirs(path):
    from astropy.io import fits
    out = {}
    out["open r"] = per_call_us("fits.open(path).close()", {"fits": fits, "path": path}, 200)
    out["open r+"] = per_call_us('fits.open(path, mode="update").close()', {"fits": fits, "path": path}, 200)
    with fits.open(path) as hl:
        out["read (second)"] = per_call_us("hl[2].section[:, :]", {"hl": hl}, 2000)
    return out


def report(path, mine, base):
    try:
        peer = theirs(path)
    except ImportError:
        peer = {}
        print("peer: astropy not importable; its column skipped")
    print(f"{'call':<16}{'skyloom us':>12}{'baseline us':>13}{'ratio':>8}{'astropy us':>12}")
    for name, m in mine.items():
        b = f"{base[name]:13.2f}{m / base[name]:8.2f}" if base else f"{'-':>13}{'-':>8}"
        p = f"{peer[name]:12.2f}" if name in peer else f"{'-':>12}"
        print(f"{name:<16}{m:12.2f}{b}{p}")
    print("goals: opens within a few us of the baseline; changes <= 1.05x; read (writer) <= 1.03x; "
          "read (second) <= 1.10x (astropy's read is a section of the image)")


if __name__ == "__main__":
    beside_baseline(__doc__, __file__, build, ours, report)
