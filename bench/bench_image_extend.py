"""Growing the last image HDU with ImageHDU.extend, against writing it once.

For each row width (4096 float32 columns, a realistic detector row, and 64
columns, where the fixed cost of a call dominates), a local file (warm page
cache) gets a small primary array and an IMAGE extension made with
create_image_hdu(f4, (0, width)). The extension is then grown to 1,000 rows
by 100 extend calls of 10 rows each. The floor, measured in the same run, is
the same file written the direct way: create_image_hdu with the final shape
and one ImageHDU.write of all 1,000 rows. Both timings cover the whole run
from FITS(path, "w+") to close(), so each way pays for its own header and
data writes; the extend loop alone is also shown, per call.

Run with a built skyloom on sys.path, e.g.
    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_image_extend.py
Optional arguments: the repeat count (default 5). BENCH_DIR chooses where
the temporary files live (default: the system temporary directory).
Goal: 100 extends within 2x of the single write.
"""
import gc
import os
import sys
import tempfile
import time

import numpy as np

import skyloom

ROWS, CALLS = 1000, 100
STEP = ROWS // CALLS


def final_image(width):
    rng = np.random.default_rng(width)
    return rng.standard_normal((ROWS, width), dtype=np.float32)


def start_file(path, width, rows):
    f = skyloom.FITS(path, "w+")
    f.write_image(np.zeros((2, 2), "u1"))
    f.create_image_hdu("f4", (rows, width), extname="GROW")
    return f


def by_extend(path, data):
    """Returns (whole run, extend loop) in seconds."""
    t0 = time.perf_counter()
    f = start_file(path, data.shape[1], 0)
    h = f["GROW"]
    t1 = time.perf_counter()
    for r in range(0, ROWS, STEP):
        h.extend(data[r:r + STEP])
    t2 = time.perf_counter()
    f.close()
    return time.perf_counter() - t0, t2 - t1


def by_write(path, data):
    t0 = time.perf_counter()
    f = start_file(path, data.shape[1], ROWS)
    f["GROW"].write(data)
    f.close()
    return time.perf_counter() - t0, None


def best_of(fn, path, data, repeat):
    best = (float("inf"), float("inf"))
    for _ in range(repeat):
        if os.path.exists(path):
            os.remove(path)
        gc.collect()
        whole, loop = fn(path, data)
        best = (min(best[0], whole), min(best[1], loop if loop is not None else float("inf")))
    return best


def check(path_grown, path_written, data):
    for p in (path_grown, path_written):
        with skyloom.FITS(p) as f:
            h = f["GROW"]
            assert h.shape == data.shape, (p, h.shape)
            assert h.header["NAXIS2"] == ROWS
            assert np.array_equal(h.read(), data), p
            assert len(f) == 2
    # Both ways must end in the same data unit: same length, same bytes after the header.
    with open(path_grown, "rb") as a, open(path_written, "rb") as b:
        grown, written = a.read(), b.read()
    assert len(grown) == len(written) and len(grown) % 2880 == 0, (len(grown), len(written))
    n = data.nbytes
    assert grown[-(n + (-n % 2880)):] == written[-(n + (-n % 2880)):]


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        grown, written = os.path.join(tmp, "grown.fits"), os.path.join(tmp, "written.fits")
        for width in (4096, 64):
            data = final_image(width)
            by_extend(grown, data)  # warm-up, and the files the check reads
            by_write(written, data)
            check(grown, written, data)
            ours, loop = best_of(by_extend, grown, data, repeat)
            floor, _ = best_of(by_write, written, data, repeat)
            mib = data.nbytes / 2**20
            print(f"f4 {ROWS}x{width:<4} ({mib:6.2f} MiB): {CALLS} x extend({STEP} rows) {ours * 1e3:8.2f} ms "
                  f"(loop {loop * 1e3:8.2f} ms, {loop / CALLS * 1e6:7.1f} us/call)  "
                  f"write once {floor * 1e3:8.2f} ms  ratio {ours / floor:5.2f} (goal <= 2)", flush=True)


if __name__ == "__main__":
    main()
