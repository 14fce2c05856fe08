"""Compressed-table writes against fpack, in one run.

Table: the 2,000,000-row mixed table of the table-write benchmark (no scaled
column). Measured, each best of a few runs:

- skyloom: FITS.write_table(a, compress=True) into a new file (default
  algorithms and rows per tile);
- the peer, fpack -table as a whole process making the compressed file from
  the uncompressed one (written here first, not timed);
- skyloom: the same rows appended in 100 batches through
  `with hdu.appending():` to a new empty compressed table.

Goals: the write at least 3x as fast as fpack on 8 cores (its (tile,
column) cells are compressed on the worker threads), with a compressed size
within 2% of fpack's; the batched append within 1.5x of the one write.

Run: PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_compressed_table_write.py
"""
import os
import shutil
import subprocess
import tempfile

import numpy as np

import skyloom
from bench_table_write import BATCHES, mixed_rows
from timing import best_of


def ours_write(a, path):
    def run():
        with skyloom.FITS(path, "w+") as f:
            f.write_table(a, compress=True)
    return run


def ours_appending(a, path):
    step = len(a) // BATCHES

    def run():
        with skyloom.FITS(path, "w+") as f:
            f.create_table_hdu(a.dtype, 0, compress=True)
            h = f[1]
            with h.appending():
                for s in range(0, len(a), step):
                    h.append(a[s:s + step])
    return run


def fpack(src, out):
    def run():
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["fpack", "-table", "-O", out, src], check=True, capture_output=True)
    return run


def main():
    if not shutil.which("fpack"):
        print("fpack not found (Debian libcfitsio-bin); no peer to measure against")
        return
    a = mixed_rows()
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain.fits")
        ours_path = os.path.join(tmp, "ours.fits")
        app_path = os.path.join(tmp, "app.fits")
        theirs_path = plain + ".fz"
        with skyloom.FITS(plain, "w+") as f:
            f.write_table(a)
        theirs = best_of(fpack(plain, theirs_path), repeat=3)
        ours = best_of(ours_write(a, ours_path), repeat=3)
        appends = best_of(ours_appending(a, app_path), repeat=3)
        with skyloom.FITS(ours_path) as f, skyloom.FITS(app_path) as g, skyloom.FITS(theirs_path) as p:
            h = f[1]
            back = h.read()
            assert len(back) == len(a) and np.array_equal(back["i8"], a["i8"])
            assert np.array_equal(g[1].read()["f8"], a["f8"])
            print(f"mixed table: {len(a)} rows x {a.dtype.itemsize} bytes; skyloom {h.n_tiles} tiles of "
                  f"{h.ztile_rows} rows {h.compression}; fpack {p[1].n_tiles} tiles {p[1].compression}")
        size_ours, size_theirs = os.path.getsize(ours_path), os.path.getsize(theirs_path)
        print(f"  load average {os.getloadavg()}")
        print(f"  fpack -table (whole process): {theirs * 1e3:.0f} ms, {size_theirs / 2**20:.2f} MiB")
        print(f"  skyloom write_table(compress=True): {ours * 1e3:.0f} ms, {size_ours / 2**20:.2f} MiB; "
              f"fpack / skyloom time = {theirs / ours:.2f}x (goal >= 3 on 8 cores); size ratio = "
              f"{size_ours / size_theirs:.3f} (goal <= 1.02)")
        print(f"  skyloom {BATCHES} batches through appending(): {appends * 1e3:.0f} ms; "
              f"appends / one write = {appends / ours:.2f}x (goal <= 1.5x); "
              f"size {os.path.getsize(app_path) / 2**20:.2f} MiB")


if __name__ == "__main__":
    main()
