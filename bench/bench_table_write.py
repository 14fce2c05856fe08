"""Binary-table writes: the 2,000,000-row mixed table of the read benchmark
(without its scaled column, which writers refuse) written whole with
FITS.write_table() and appended in 100 batches, against

- the floor measured in the same run: numpy converting the same records to
  the big-endian row dtype and writing them (a.astype(big_endian).tofile),
- astropy when importable (install it only in a throwaway environment such
  as the .venv-bench of scripts/bench; never as a project dependency),

and the peak memory of a write beyond its input, measured in a child
process (goal: at most one 8 MiB staging buffer).

Run with a built skyloom on sys.path:
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_table_write.py
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

import skyloom
from bench_table import FIXED_ROWS as ROWS, fixed_table
from timing import best_of

BATCHES = 100

DTYPE = np.dtype([("i2", "i2"), ("i4", "i4"), ("i8", "i8"), ("f4", "f4"), ("f8", "f8"), ("uns", "u2"),
                  ("text", "S16"), ("flag", "?")])


def mixed_rows():
    """The read benchmark's table as a writer takes it: native order, its
    unsigned column as uint16, its logical column as bool, no scaled column."""
    stored, _ = fixed_table()
    a = np.empty(len(stored), DTYPE)
    for name in ("i2", "i4", "i8", "f4", "f8", "text"):
        a[name] = stored[name]
    a["uns"] = (stored["uns"].astype("i4") + 32768).astype("u2")
    a["flag"] = stored["flag"] == b"T"
    return a


def big_endian(dtype):
    return np.dtype([(n, dtype.fields[n][0].newbyteorder(">")) for n in dtype.names])


def ours_write(a, path):
    def run():
        with skyloom.FITS(path, "w+") as f:
            f.write_table(a)
    return run


def ours_appends(a, path):
    step = len(a) // BATCHES

    def run():
        with skyloom.FITS(path, "w+") as f:
            f.create_table_hdu(a.dtype, 0)
            h = f[1]
            for s in range(0, len(a), step):
                h.append(a[s:s + step])
    return run


def numpy_floor(a, path):
    be = big_endian(a.dtype)

    def run():
        a.astype(be).tofile(path)
    return run


def peer_write(a, path):
    try:
        from astropy.io import fits as peer
    except ImportError:
        return None

    def run():
        peer.BinTableHDU(a).writeto(path, overwrite=True)
    return run


_PEAK_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import skyloom
from bench_table_write import mixed_rows


def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024


a = mixed_rows()
open("/proc/self/clear_refs", "w").write("5")  # restart the peak (VmHWM) from the current size
before = status("VmRSS:")
with skyloom.FITS(sys.argv[2], "w+") as f:
    f.write_table(a)
    f[1].append(a[:100000])
print(status("VmHWM:") - before)
"""


def peak_extra_mib(path):
    out = subprocess.run([sys.executable, "-c", _PEAK_CHILD, os.path.dirname(os.path.abspath(__file__)), path],
                         capture_output=True, text=True, check=True, env=dict(os.environ))
    return float(out.stdout.strip())


def main():
    a = mixed_rows()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "t.fits")
        print(f"mixed table: {ROWS} rows x {a.dtype.itemsize} bytes")
        floor = best_of(numpy_floor(a, path))
        ours = best_of(ours_write(a, path))
        appends = best_of(ours_appends(a, path), repeat=3)
        with skyloom.FITS(path) as f:
            back = f[1].read()
            assert len(back) == ROWS and np.array_equal(back["i8"], a["i8"])
        print(f"  numpy floor (astype big-endian + tofile): {floor * 1e3:.1f} ms")
        print(f"  skyloom write_table: {ours * 1e3:.1f} ms; skyloom / floor = {ours / floor:.2f}x (goal <= 1.3x)")
        print(f"  skyloom {BATCHES} appends: {appends * 1e3:.1f} ms; appends / one write = {appends / ours:.2f}x "
              f"(goal <= 1.5x)")
        peer = peer_write(a, path)
        if peer is None:
            print("  peer: astropy not importable; column skipped")
        else:
            theirs = best_of(peer, repeat=3)
            print(f"  peer (astropy BinTableHDU.writeto): {theirs * 1e3:.1f} ms; skyloom is {theirs / ours:.1f}x "
                  f"faster (goal >= 3x)")
        print(f"  peak memory beyond the input: {peak_extra_mib(path):.1f} MiB (goal <= 8 MiB)")


if __name__ == "__main__":
    main()
