"""Item assignment in a compressed table against the only other way to make
the change, in one run.

Table: the 2,000,000-row mixed table of the table-write benchmark, written
compressed (default algorithms, 10 tiles). Measured, each best of a few runs:

- skyloom: hdu[row] = record (one row) and hdu[a:a + 10000] = records (a
  10,000-row slice) on the open file; each re-encodes only the tiles touched;
- the peer round trip: funpack to an uncompressed file, astropy opening it in
  update mode and changing the same rows, then fpack -table again (astropy
  only in a throwaway environment such as the .venv-bench of scripts/bench;
  without it the round trip is timed with funpack + fpack alone).

Goal: the one-row assignment at least 100x faster than the round trip. The
cost of an assignment is decoding and encoding again the tiles it touches,
so it is measured with the default tiles (222,222 rows) and with tiles of
20,000 rows.

Run: PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_compressed_table_assign.py
"""
import os
import shutil
import subprocess
import tempfile

import numpy as np

import skyloom
from bench_table_write import mixed_rows
from timing import best_of

ROW = 1_234_567
SLICE = slice(500_000, 510_000)


def round_trip(packed, tmp, rows, values):
    try:
        from astropy.io import fits as peer
    except ImportError:
        peer = None
    plain = os.path.join(tmp, "rt.fits")
    out = os.path.join(tmp, "rt.fits.fz")

    def run():
        for p in (plain, out):
            if os.path.exists(p):
                os.remove(p)
        subprocess.run(["funpack", "-O", plain, packed], check=True, capture_output=True)
        if peer is not None:
            with peer.open(plain, mode="update") as hdul:
                d = hdul[1].data
                for name in values.dtype.names:
                    d[name][rows] = values[name]
        subprocess.run(["fpack", "-table", "-O", out, plain], check=True, capture_output=True)
    return run, peer is not None


def main():
    if not (shutil.which("fpack") and shutil.which("funpack")):
        print("fpack/funpack not found (Debian libcfitsio-bin); no peer to measure against")
        return
    a = mixed_rows()
    for ztilelen in (None, 20_000):
        measure(a, ztilelen)


def measure(a, ztilelen):
    with tempfile.TemporaryDirectory() as tmp:
        packed = os.path.join(tmp, "z.fits")
        with skyloom.FITS(packed, "w+") as f:
            f.write_table(a, compress=True, ztilelen=ztilelen)
        one = a[ROW + 1:ROW + 2].copy()
        many = a[SLICE.start + 1:SLICE.stop + 1].copy()
        with skyloom.FITS(packed, "r+") as f:
            h = f[1]
            print(f"{len(a)} rows, {h.n_tiles} tiles of {h.ztile_rows} rows"
                  f"{' (default)' if ztilelen is None else ''}")
            t_one = best_of(lambda: h.__setitem__(ROW, one[0]), repeat=5)
            t_many = best_of(lambda: h.__setitem__(SLICE, many), repeat=3)
            assert h[ROW]["i8"] == one["i8"][0] and np.array_equal(h.read(rows=SLICE)["f8"], many["f8"])
        rt_one, with_peer = round_trip(packed, tmp, slice(ROW, ROW + 1), one)
        rt_many, _ = round_trip(packed, tmp, SLICE, many)
        t_rt_one = best_of(rt_one, repeat=2)
        t_rt_many = best_of(rt_many, repeat=2)
        label = "funpack + astropy update + fpack" if with_peer else "funpack + fpack (astropy not importable)"
        print(f"  one row: skyloom {t_one * 1e3:.1f} ms; {label} {t_rt_one * 1e3:.0f} ms; "
              f"{t_rt_one / t_one:.0f}x faster (goal >= 100x)")
        print(f"  10,000-row slice: skyloom {t_many * 1e3:.1f} ms; {label} {t_rt_many * 1e3:.0f} ms; "
              f"{t_rt_many / t_many:.0f}x faster")

if __name__ == "__main__":
    main()
