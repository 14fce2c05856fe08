"""Binary-table item assignment: 10,000 single-row assignments and one
100,000-row slice assignment into the 2,000,000-row mixed table of the
table-write benchmark (no scaled column), each run opening the file for
update, assigning and closing, against astropy doing the same (open in update
mode, assign, close) in the same run when it is importable (install it only in
a throwaway environment such as the .venv-bench of scripts/bench; never as a
project dependency).

The floor, measured in the same run: the same 10,000 rows, already encoded
as FITS bytes, each written with one os.pwrite at its place in the open file
(what a single-row assignment cannot do with fewer system calls).

Goals: a single-row assignment costs at most 1.5x the pwrite floor; at least
25x faster than astropy for the single rows.

Run with a built skyloom on sys.path:
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_table_assign.py
"""
import os
import tempfile

import numpy as np

import skyloom
from bench_table_write import mixed_rows
from timing import best_of

SINGLE = 10_000
SLICE = 100_000


def picks(nrows):
    rng = np.random.default_rng(18)
    return rng.integers(0, nrows, SINGLE)


def ours_rows(path, new, rows):
    def run():
        with skyloom.FITS(path, "r+") as f:
            h = f[1]
            for k, r in enumerate(rows):
                h[int(r)] = new[k]
    return run


def table_data_start(path):
    """Byte where the first extension's data starts: after the second END card's block."""
    ends = 0
    with open(path, "rb") as fh:
        pos = 0
        while True:
            block = fh.read(2880)
            pos += 2880
            if any(block[i:i + 8] == b"END     " for i in range(0, 2880, 80)):
                ends += 1
                if ends == 2:
                    return pos
            if not block:
                raise ValueError("no table header")


def pwrite_floor(path, data_start, width, rows):
    # The rows' FITS bytes as the assignments left them, written back
    # unchanged: encoded already, so only the system calls remain.
    with open(path, "rb") as fh:
        encoded = [os.pread(fh.fileno(), width, data_start + int(r) * width) for r in rows]

    def run():
        fd = os.open(path, os.O_RDWR)
        try:
            for k, r in enumerate(rows):
                os.pwrite(fd, encoded[k], data_start + int(r) * width)
        finally:
            os.close(fd)
    return run


def ours_slice(path, new, start):
    def run():
        with skyloom.FITS(path, "r+") as f:
            f[1][start:start + SLICE] = new[:SLICE]
    return run


def peer():
    try:
        from astropy.io import fits
    except ImportError:
        return None
    return fits


def peer_rows(fits, path, new, rows):
    def run():
        with fits.open(path, mode="update") as hl:
            d = hl[1].data
            for k, r in enumerate(rows):
                d[int(r)] = new[k]
    return run


def peer_slice(fits, path, new, start):
    def run():
        with fits.open(path, mode="update") as hl:
            hl[1].data[start:start + SLICE] = new[:SLICE]
    return run


def main():
    a = mixed_rows()
    new = a[::-1][:SLICE].copy()
    rows = picks(len(a))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "t.fits")
        with skyloom.FITS(path, "w+") as f:
            f.write_table(a)
        print(f"mixed table: {len(a)} rows x {a.dtype.itemsize} bytes; load average {os.getloadavg()}")
        data_start = table_data_start(path)
        with skyloom.FITS(path) as f:
            row_width = int(f[1].header["NAXIS1"])
        single = best_of(ours_rows(path, new, rows), repeat=3)
        sliced = best_of(ours_slice(path, new, 1000), repeat=3)
        with skyloom.FITS(path) as f:
            back = f[1].read(rows=slice(1000, 1000 + SLICE))
            assert np.array_equal(back["i8"], new["i8"]) and np.array_equal(back["text"], new["text"][:SLICE].astype(str))
        floor = best_of(pwrite_floor(path, data_start, row_width, rows), repeat=3)
        per_row = single / SINGLE
        print(f"  skyloom {SINGLE} single-row assignments (open, assign, close): {single * 1e3:.1f} ms; "
              f"{per_row * 1e6:.1f} us per row")
        print(f"  floor: the same rows, encoded, one os.pwrite each: {floor * 1e3:.1f} ms; "
              f"skyloom / floor = {single / floor:.2f}x (goal <= 1.5x)")
        print(f"  skyloom one {SLICE}-row slice assignment: {sliced * 1e3:.1f} ms")
        fits = peer()
        if fits is None:
            print("  peer: astropy not importable; column skipped")
            return
        theirs_single = best_of(peer_rows(fits, path, new, rows), repeat=3)
        theirs_slice = best_of(peer_slice(fits, path, new, 1000), repeat=3)
        print(f"  peer (astropy, update mode) single rows: {theirs_single * 1e3:.1f} ms; skyloom is "
              f"{theirs_single / single:.1f}x faster (goal >= 25x)")
        print(f"  peer (astropy, update mode) slice: {theirs_slice * 1e3:.1f} ms; skyloom is "
              f"{theirs_slice / sliced:.1f}x faster")


if __name__ == "__main__":
    main()
