"""Python threads reading one file at once: four threads against one, same run.

Measured (the file in the page cache), each kind the same work on four
Python threads (each its own HDU of one open file) and on one thread:
  - 256 x 256 cut-outs of int16 4096 x 4096 uncompressed images
  - 256 x 256 cut-outs of int32 2048 x 2048 RICE_1 images with 128 x 128
    tiles (each cut-out decodes four to nine tiles; the tile cache is off so
    every call decodes)
  - a range of 100,000 rows of one float64 column of 2,000,000-row tables
Reported: the speed-up of four threads over one per kind (goal: at least 3x
on 8 cores), and the progress of a pure-Python thread while another thread
runs long reads, against its progress alone (goal: at least half). The
peers, measured in the same run: numpy's own sorts of 2,000,000 floats
(numpy releases the interpreter lock around them) on four threads against
one, the speed-up the machine's free cores allow right now; and the
system's own page-cache reads: os.preadv of each cut-out's rows (the gaps
into a scratch buffer, one call per cut-out, the lock released around it)
from the same uncompressed images, on four threads against one.

Run: PYTHONPATH=build/dev-NAME/pkg python bench/bench_threads.py
"""
import os
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from timing import best_of  # noqa: E402

import skyloom  # noqa: E402

THREADS = 4
CUT = 256
IMAGE = 4096
ZIMAGE = 2048
TILE = 128
TABLE_ROWS = 2_000_000
ROW_RANGE = 100_000
CALLS = {"image": 300, "compressed": 60, "column": 40}  # per thread


def build(path):
    rng = np.random.default_rng(5)
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        for k in range(THREADS):
            f.write_image(rng.integers(-2000, 2000, (IMAGE, IMAGE), dtype="i2"), extname=f"IMG{k}")
        for k in range(THREADS):
            z = (rng.normal(1000, 30, (ZIMAGE, ZIMAGE))).astype("i4")
            f.write_image(z, extname=f"Z{k}", compress=skyloom.Rice1(tile_shape=(TILE, TILE)))
        for k in range(THREADS):
            t = np.zeros(TABLE_ROWS, [("id", "i8"), ("val", "f8"), ("w", "f4")])
            t["id"] = np.arange(TABLE_ROWS)
            t["val"] = np.arange(TABLE_ROWS) * 0.5
            f.write_table(t, extname=f"TAB{k}")


def cut_origins(n, size, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, size - CUT, (n, 2))


def work(f, kind, k, n):
    """The calls of one thread on HDU k, as a function."""
    if kind == "image":
        hdu = f[f"IMG{k}"]
        origins = cut_origins(n, IMAGE, k)
        return lambda: [hdu[r:r + CUT, c:c + CUT] for r, c in origins]
    if kind == "compressed":
        hdu = f[f"Z{k}"]
        hdu.set_tile_cache_size(0)
        origins = cut_origins(n, ZIMAGE, k)
        return lambda: [hdu[r:r + CUT, c:c + CUT] for r, c in origins]
    hdu = f[f"TAB{k}"]
    starts = np.random.default_rng(k).integers(0, TABLE_ROWS - ROW_RANGE, n)
    return lambda: [hdu.read_column("val", rows=slice(int(s), int(s) + ROW_RANGE)) for s in starts]


def on_threads(fns):
    def run():
        threads = [threading.Thread(target=fn) for fn in fns]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return run


def one_thread(fns):
    def run():
        for fn in fns:
            fn()
    return run


def python_progress(seconds, during=None):
    """Loop rounds a pure-Python thread completes in `seconds`, alone or
    while `during` runs (repeatedly) on another thread."""
    stop = threading.Event()
    count = [0]

    def spin():
        n = 0
        while not stop.is_set():
            acc = 0
            for i in range(100):
                acc += i
            n += 1
        count[0] = n

    busy = None
    if during is not None:
        def keep_reading():
            while not stop.is_set():
                during()
        busy = threading.Thread(target=keep_reading)
        busy.start()
        time.sleep(0.05)
    t = threading.Thread(target=spin)
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join()
    if busy is not None:
        busy.join()
    return count[0]


def numpy_peer():
    arrays = [np.random.default_rng(k).random(2_000_000) for k in range(THREADS)]
    fns = [lambda a=a: [np.sort(a) for _ in range(3)] for a in arrays]
    return best_of(one_thread(fns), repeat=3) / best_of(on_threads(fns), repeat=3)


def preadv_peer(path, f):
    """The kernel's own scaling for the uncompressed cut-outs: one preadv
    per cut-out of its rows, per-thread buffers."""
    n = CALLS["image"]
    fd = os.open(path, os.O_RDONLY)
    try:
        def reader(k):
            start = f[f"IMG{k}"]._offsets[2]  # the data start
            rows = [np.empty(CUT * 2, "u1") for _ in range(CUT)]
            gap = np.empty((IMAGE - CUT) * 2, "u1")
            bufs = [b for r in rows for b in (r, gap)][:-1]
            origins = cut_origins(n, IMAGE, k)
            return lambda: [os.preadv(fd, bufs, start + (r * IMAGE + c) * 2) for r, c in origins]
        fns = [reader(k) for k in range(THREADS)]
        one_thread(fns)()
        return best_of(one_thread(fns), repeat=3) / best_of(on_threads(fns), repeat=3)
    finally:
        os.close(fd)


def main():
    print(f"cores: {os.cpu_count()}; {THREADS} Python threads against one, same work, same run")
    print(f"{'numpy peer':>10}: sorts on {THREADS} threads -> speed-up {numpy_peer():4.2f}x (the machine's ceiling now)")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "threads.fits")
        build(path)
        with skyloom.FITS(path, "r") as f:
            print(f"{'os.preadv':>10}: the image cut-outs' rows read by the system on {THREADS} threads -> "
                  f"speed-up {preadv_peer(path, f):4.2f}x (the system's page-cache reads)")
            for kind, n in CALLS.items():
                fns = [work(f, kind, k, n) for k in range(THREADS)]
                one_thread(fns)()  # warm: page cache, metadata
                t1 = best_of(one_thread(fns), repeat=3)
                t4 = best_of(on_threads(fns), repeat=3)
                calls = THREADS * n
                print(f"{kind:>10}: one thread {t1 * 1e3:8.1f} ms, {THREADS} threads {t4 * 1e3:8.1f} ms "
                      f"({calls} calls) -> speed-up {t1 / t4:4.2f}x (goal >= 3x)")
            long_reads = {
                "image read()": lambda: f["IMG0"].read(),
                "compressed read()": lambda: f["Z0"].read(),
                "column read": lambda: f["TAB0"].read_column("val"),
            }
            alone = python_progress(1.0)
            for label, fn in long_reads.items():
                during = python_progress(1.0, fn)
                print(f"pure-Python thread during {label:>18}: {during / alone:4.2f} of its progress alone "
                      f"(goal >= 0.5)")


if __name__ == "__main__":
    main()
