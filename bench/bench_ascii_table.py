"""ASCII-table reads and writes: 500,000 rows with I10, F12.4, E15.7,
D25.17 and A16 fields, read whole with AsciiTableHDU.read() and written
with create_ascii_table_hdu + write(), against astropy in the same run
(install it only in a throwaway environment such as the .venv-bench of
scripts/bench; never as a project dependency), every column materialised.

Run with a built skyloom on sys.path:
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_ascii_table.py
"""
import os
import sys
import tempfile

import numpy as np

import skyloom
from timing import best_of

ROWS = 500_000
FORMATS = {"i": "I10", "f": "F12.4", "e": "E15.7", "d": "D25.17", "s": "A16"}


def sample():
    rng = np.random.default_rng(3)
    a = np.empty(ROWS, [("i", "i4"), ("f", "f8"), ("e", "f4"), ("d", "f8"), ("s", "S16")])
    a["i"] = rng.integers(-10**8, 10**8, ROWS)
    a["f"] = np.round(rng.standard_normal(ROWS) * 1000, 4)
    a["e"] = rng.standard_normal(ROWS).astype("f4")
    a["d"] = rng.standard_normal(ROWS)
    words = np.array([b"alpha", b"beta gamma", b"", b"delta-epsilon-ze", b"x"])
    a["s"] = words[rng.integers(0, len(words), ROWS)]
    return a


def skyloom_write(path, a):
    with skyloom.FITS(path, "w+") as f:
        f.create_ascii_table_hdu(a.dtype, len(a), formats=FORMATS)
        f[1].write(a)


def skyloom_read(path):
    with skyloom.FITS(path) as f:
        return f[1].read()


def astropy_write(fits, path, a):
    cols = [fits.Column(name=n, format=FORMATS[n], array=a[n]) for n in a.dtype.names]
    fits.TableHDU.from_columns(cols).writeto(path, overwrite=True)


def astropy_read(fits, path):
    with fits.open(path) as h:
        d = h[1].data
        return [np.array(d[n]) for n in d.columns.names]


def main():
    a = sample()
    tmp = tempfile.mkdtemp()
    ours, theirs = os.path.join(tmp, "ours.fits"), os.path.join(tmp, "theirs.fits")
    w = best_of(lambda: skyloom_write(ours, a), 3)
    r = best_of(lambda: skyloom_read(ours), 3)
    got = skyloom_read(ours)
    assert got["i"].tolist()[:1000] == a["i"].tolist()[:1000]
    print(f"skyloom: write {w * 1e3:8.1f} ms   read {r * 1e3:8.1f} ms   ({ROWS} rows)")
    try:
        from astropy.io import fits
    except ImportError:
        print("astropy not importable: no peer in this run")
        return
    aw = best_of(lambda: astropy_write(fits, theirs, a), 3)
    ar = best_of(lambda: astropy_read(fits, ours), 3)
    print(f"astropy: write {aw * 1e3:8.1f} ms   read {ar * 1e3:8.1f} ms")
    print(f"ratio (astropy / skyloom): write {aw / w:5.1f}x (goal >= 3)   read {ar / r:5.1f}x (goal >= 5)")


if __name__ == "__main__":
    sys.exit(main())
