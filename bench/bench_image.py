"""Image reads: whole images and a 512 x 512 cut-out, against the raw floor.

Two local files (warm page cache): a 4096 x 4096 float32 image and a
16384 x 16384 int16 image. For each, ImageHDU.read() and hdu[a:a+512,
b:b+512] are timed against the raw floor measured in the same run: a fresh
numpy array of the result's shape, exactly the data bytes read into it with
readinto (one readinto per row for the cut-out), then numpy's in-place
byteswap. Whole reads of 8 MiB or more run on up to four threads while
the floor uses one, so both whole-read ratios sit well under 1 on a
machine with spare cores. The floor needs no allocation beyond its output array, so
skyloom's peak memory growth (tracemalloc, which sees numpy's buffers) is
compared with the output size.

Run with a built skyloom on sys.path, e.g.
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_image.py
The peer column appears when astropy is importable (install it only in a
throwaway benchmark environment, never in the project's dependencies).
Goals: read within 1.15x of the floor, at least 2x faster than the peer,
peak memory growth at most the output plus 5%.
"""
import gc
import os
import sys
import tempfile
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import header_bytes  # noqa: E402

import skyloom  # noqa: E402
from timing import best_of  # noqa: E402

CUT = 512


def build(path, dtype, shape):
    bitpix = {"f4": -32, "i2": 16}[dtype]
    cards = ["SIMPLE  =                    T", f"BITPIX  = {bitpix:>20}",
             f"NAXIS   = {len(shape):>20}"]
    for n, d in enumerate(reversed(shape), 1):
        cards.append(f"NAXIS{n:<3}= {d:>20}")
    head = header_bytes(cards)
    rng = np.random.default_rng(1)
    rows = shape[0]
    step = max(1, rows // 16)
    nbytes = np.dtype(dtype).itemsize * shape[0] * shape[1]
    with open(path, "wb") as fh:
        fh.write(head)
        for r in range(0, rows, step):
            n = min(step, rows - r)
            if dtype == "f4":
                block = rng.standard_normal((n, shape[1]), dtype=np.float32)
            else:
                block = rng.integers(-30000, 30000, size=(n, shape[1]), dtype=np.int16)
            fh.write(block.astype(">" + dtype).tobytes())
        fh.write(b"\0" * (-nbytes % 2880))
    return len(head)


def peak_growth(fn):
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    out = fn()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    nbytes = out.nbytes
    del out
    return peak, nbytes


def floor_whole(path, data_start, dtype, shape):
    def run():
        a = np.empty(shape, dtype)
        with open(path, "rb", buffering=0) as fh:
            fh.seek(data_start)
            fh.readinto(memoryview(a).cast("B"))
        a.byteswap(inplace=True)
        return a
    return run


def floor_cut(path, data_start, dtype, shape, r0, c0):
    item = np.dtype(dtype).itemsize
    row_bytes = shape[1] * item

    def run():
        a = np.empty((CUT, CUT), dtype)
        mv = memoryview(a).cast("B")
        with open(path, "rb", buffering=0) as fh:
            for i in range(CUT):
                fh.seek(data_start + (r0 + i) * row_bytes + c0 * item)
                fh.readinto(mv[i * CUT * item:(i + 1) * CUT * item])
        a.byteswap(inplace=True)
        return a
    return run


def main():
    try:
        from astropy.io import fits as peer
    except ImportError:
        peer = None
        print("peer: astropy not importable; peer column skipped")
    cases = [("f4", (4096, 4096), 7), ("i2", (16384, 16384), 3)]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        for dtype, shape, repeat in cases:
            path = os.path.join(tmp, f"img_{dtype}.fits")
            data_start = build(path, dtype, shape)
            r0, c0 = shape[0] // 3, shape[1] // 5
            f = skyloom.FITS(path)
            hdu = f[0]
            expected = floor_whole(path, data_start, dtype, shape)()
            assert np.array_equal(hdu.read(), expected)
            assert np.array_equal(hdu[r0:r0 + CUT, c0:c0 + CUT], expected[r0:r0 + CUT, c0:c0 + CUT])
            del expected
            label = f"{dtype} {shape[0]}x{shape[1]}"
            for what, ours_fn, floor_fn, peer_fn in [
                ("read()", hdu.read, floor_whole(path, data_start, dtype, shape),
                 (lambda: peer.getdata(path, memmap=False)) if peer else None),
                (f"[{CUT}x{CUT}]", lambda: hdu[r0:r0 + CUT, c0:c0 + CUT],
                 floor_cut(path, data_start, dtype, shape, r0, c0),
                 (lambda: np.array(peer.open(path, memmap=True)[0].section[r0:r0 + CUT, c0:c0 + CUT]))
                 if peer else None),
            ]:
                rep = repeat if what == "read()" else 50
                floor = best_of(floor_fn, rep)
                ours = best_of(ours_fn, rep)
                peak, nbytes = peak_growth(ours_fn)
                line = (f"{label} {what:>10}: skyloom {ours * 1e3:8.2f} ms  floor {floor * 1e3:8.2f} ms  "
                        f"ratio {ours / floor:5.2f} (goal <= 1.15)  peak growth {peak / nbytes:5.3f} x output "
                        f"(goal <= 1.05)")
                if peer_fn is not None:
                    theirs = best_of(peer_fn, min(rep, 5))
                    line += f"  peer {theirs * 1e3:8.2f} ms  speed-up {theirs / ours:5.2f}x (goal >= 2)"
                print(line, flush=True)
            f.close()


if __name__ == "__main__":
    main()
