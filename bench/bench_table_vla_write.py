"""Binary tables with a variable-length column, write side: the read
benchmark's 200,000-row table with a PJ() column of 0-20 elements written
with FITS.write_table(), appended in 100 batches, and repacked after a
tenth of its cells were replaced (new cells at the end of the heap, the
old ones orphaned), against

- astropy writing the same table (when importable; install it only in a
  throwaway environment such as the .venv-bench of scripts/bench), and
- the floor of a repack measured in the same run: reading the heap once
  and writing it once (numpy fromfile + tofile of the same bytes).

Run with a built skyloom on sys.path:
    PYTHONPATH=build/dev-NAME/pkg:bench python3 bench/bench_table_vla_write.py
"""
import os
import tempfile
import time

import numpy as np

import skyloom
from bench_table import VLA_ROWS, vla_table
from timing import best_of

BATCHES = 100


def columns():
    """The read benchmark's VLA table as a writer takes it: ids and a column of int32 arrays."""
    stored, _ = vla_table()
    counts = stored["v"][:, 0]
    offsets = stored["v"][:, 1]
    rng = np.random.default_rng(2)
    rng.integers(0, 21, VLA_ROWS)
    heap = np.frombuffer(rng.integers(-2**31, 2**31 - 1, int(counts.sum())).astype(">i4").tobytes(), ">i4")
    cells = np.empty(VLA_ROWS, object)
    flat = heap.astype("i4")
    for r in range(VLA_ROWS):
        o = offsets[r] // 4
        cells[r] = flat[o:o + counts[r]]
    return np.ascontiguousarray(stored["id"].astype("i4")), cells


def replace_a_tenth(path):
    """Points every tenth row's descriptor at a new copy of its cell at the end of the heap (what
    assigning those cells leaves behind), by editing the file's bytes."""
    with skyloom.FITS(path) as f:
        hs, hb, ds = f[1]._offsets
        nrows, width = len(f[1]), 12
        pcount = f[1].header["PCOUNT"]
    raw = bytearray(open(path, "rb").read())
    main = np.frombuffer(bytes(raw[ds:ds + nrows * width]), [("id", ">i4"), ("v", ">i4", (2,))]).copy()
    heap = bytes(raw[ds + nrows * width:ds + nrows * width + pcount])
    extra = bytearray()
    for r in range(0, nrows, 10):
        n, off = main["v"][r]
        main["v"][r] = (n, pcount + len(extra))
        extra += heap[off:off + 4 * n]
    new_pcount = pcount + len(extra)
    data = main.tobytes() + heap + bytes(extra)
    data += bytes(-len(data) % 2880)
    hdr = bytes(raw[hs:ds]).replace(f"PCOUNT  = {pcount:>20}".encode(), f"PCOUNT  = {new_pcount:>20}".encode())
    with open(path, "wb") as fh:
        fh.write(bytes(raw[:hs]) + hdr + data)
    return new_pcount


def main():
    ids, cells = columns()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "v.fits")

        def ours():
            with skyloom.FITS(path, "w+") as f:
                f.write_table({"id": ids, "v": cells}, var_dtypes={"v": "i4"})

        def appends():
            step = VLA_ROWS // BATCHES
            with skyloom.FITS(path, "w+") as f:
                f.create_table_hdu([("id", "i4"), ("v", "O")], 0, var_dtypes={"v": "i4"})
                h = f[1]
                for s in range(0, VLA_ROWS, step):
                    h.append({"id": ids[s:s + step], "v": cells[s:s + step]})

        t_write = best_of(ours, repeat=3)
        t_appends = best_of(appends, repeat=3)
        print(f"VLA table ({VLA_ROWS} rows, PJ() of 0-20 elements)")
        print(f"  skyloom write_table: {t_write * 1e3:.1f} ms")
        print(f"  skyloom {BATCHES} appends: {t_appends * 1e3:.1f} ms ({t_appends / t_write:.2f}x one write)")
        try:
            from astropy.io import fits as peer
        except ImportError:
            peer = None
        if peer is None:
            print("  peer: astropy not importable; column skipped")
        else:
            def theirs():
                col = peer.Column(name="v", format="PJ()", array=cells)
                idc = peer.Column(name="id", format="J", array=ids)
                peer.BinTableHDU.from_columns([idc, col]).writeto(path, overwrite=True)
            t_peer = best_of(theirs, repeat=3)
            print(f"  peer (astropy BinTableHDU.writeto): {t_peer * 1e3:.1f} ms; skyloom is "
                  f"{t_peer / t_write:.1f}x faster (goal >= 3x)")

        # Repack after a tenth of the cells were replaced.
        times = []
        for _ in range(5):
            ours()
            pcount = replace_a_tenth(path)
            with skyloom.FITS(path, "r+") as f:
                h = f[1]
                t = time.perf_counter()
                h.repack()
                times.append(time.perf_counter() - t)
        t_repack = min(times)
        with skyloom.FITS(path) as f:
            back = f[1].read()
            assert all(np.array_equal(back["v"][r], cells[r]) for r in range(0, VLA_ROWS, 997))
        floor_path = os.path.join(tmp, "heap.bin")
        np.zeros(pcount, np.uint8).tofile(floor_path)

        def floor():
            np.fromfile(floor_path, np.uint8).tofile(floor_path)
        t_floor = best_of(floor, repeat=7)
        print(f"  repack after replacing a tenth of the cells ({pcount} heap bytes): {t_repack * 1e3:.1f} ms; "
              f"heap read + write floor {t_floor * 1e3:.1f} ms; repack / floor = {t_repack / t_floor:.2f}x "
              f"(goal <= 2x)")


if __name__ == "__main__":
    main()
