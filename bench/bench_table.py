"""Binary-table reads: a 2,000,000-row table of mixed fixed columns and a
200,000-row table with a variable-length PJ() column, read whole with
TableHDU.read(), against

- the raw floor measured in the same run: the data bytes read into a numpy
  buffer, viewed with the big-endian structured dtype and converted to native
  order by numpy (no scaling, no text decoding), and
- astropy when importable (install it only in a throwaway environment such
  as the .venv-bench of scripts/bench; never as a project dependency), every
  column materialised.

Run with a built skyloom on sys.path:
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_table.py
"""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import bintable_hdu, fits_bytes, kv  # noqa: E402

import skyloom  # noqa: E402
from timing import best_of  # noqa: E402

FIXED_ROWS = 2_000_000
VLA_ROWS = 200_000


def fixed_table():
    rng = np.random.default_rng(1)
    dt = np.dtype([("i2", ">i2"), ("i4", ">i4"), ("i8", ">i8"), ("f4", ">f4"), ("f8", ">f8"),
                   ("scaled", ">i4"), ("uns", ">i2"), ("text", "S16"), ("flag", "S1")])
    a = np.empty(FIXED_ROWS, dt)
    a["i2"] = rng.integers(-30000, 30000, FIXED_ROWS)
    a["i4"] = rng.integers(-2**31, 2**31 - 1, FIXED_ROWS)
    a["i8"] = rng.integers(-2**62, 2**62, FIXED_ROWS)
    a["f4"] = rng.standard_normal(FIXED_ROWS)
    a["f8"] = rng.standard_normal(FIXED_ROWS)
    a["scaled"] = rng.integers(-10**6, 10**6, FIXED_ROWS)
    a["uns"] = rng.integers(-32768, 32767, FIXED_ROWS)
    words = np.array([b"alpha", b"beta  gamma", b"", b"delta-epsilon-ze", b"x"])
    a["text"] = words[rng.integers(0, len(words), FIXED_ROWS)]
    a["flag"] = np.where(rng.integers(0, 2, FIXED_ROWS) == 1, b"T", b"F")
    cards = [kv("TSCAL6", 0.25), kv("TZERO6", 10.0), kv("TZERO7", 32768)]
    return a, bintable_hdu(a, tforms={"flag": "1L"}, cards=cards)


def vla_table():
    rng = np.random.default_rng(2)
    counts = rng.integers(0, 21, VLA_ROWS)
    offsets = np.concatenate([[0], np.cumsum(counts)[:-1]]) * 4
    heap = rng.integers(-2**31, 2**31 - 1, int(counts.sum())).astype(">i4").tobytes()
    dt = np.dtype([("id", ">i4"), ("v", ">i4", (2,))])
    a = np.empty(VLA_ROWS, dt)
    a["id"] = np.arange(VLA_ROWS)
    a["v"][:, 0] = counts
    a["v"][:, 1] = offsets
    return a, bintable_hdu(a, tforms={"v": "1PJ(20)"}, heap=heap)


def raw_floor(path, data_start, dtype, nrows):
    def run():
        buf = np.empty(nrows * dtype.itemsize, np.uint8)
        with open(path, "rb") as fh:
            fh.seek(data_start)
            fh.readinto(buf)
        view = buf.view(dtype)
        return view.astype(dtype.newbyteorder("="))
    return run


def peer_reader(path):
    try:
        from astropy.io import fits as peer
    except ImportError:
        return None

    def run():
        with peer.open(path) as hl:
            d = hl[1].data
            return [np.array(d[name]) if d[name].dtype != object else [np.asarray(c) for c in d[name]]
                    for name in d.names]
    return run


def report(label, path, disk_dtype, nrows, data_start, floor_goal):
    ours = best_of(lambda: skyloom.FITS(path)[1].read())
    print(f"{label}: skyloom read() {ours * 1e3:.1f} ms")
    if disk_dtype is not None:
        floor = best_of(raw_floor(path, data_start, disk_dtype, nrows))
        print(f"  raw floor (read + big-endian view + numpy astype): {floor * 1e3:.1f} ms; "
              f"skyloom / floor = {ours / floor:.2f}x (goal <= {floor_goal}x)")
    peer = peer_reader(path)
    if peer is None:
        print("  peer: astropy not importable; column skipped")
        return
    theirs = best_of(peer, repeat=3)
    print(f"  peer (astropy, all columns materialised): {theirs * 1e3:.1f} ms; "
          f"skyloom is {theirs / ours:.1f}x faster (goal >= 3x)")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        a, hdu = fixed_table()
        path = os.path.join(tmp, "fixed.fits")
        with open(path, "wb") as fh:
            fh.write(fits_bytes(hdu))
        data_start = skyloom.FITS(path)[1]._offsets[2]
        report(f"fixed table ({FIXED_ROWS} rows x {a.dtype.itemsize} bytes)", path, a.dtype, FIXED_ROWS,
               data_start, 1.5)

        v, vhdu = vla_table()
        vpath = os.path.join(tmp, "vla.fits")
        with open(vpath, "wb") as fh:
            fh.write(fits_bytes(vhdu))
        report(f"VLA table ({VLA_ROWS} rows, PJ() of 0-20 elements)", vpath, None, VLA_ROWS, 0, None)


if __name__ == "__main__":
    main()
