"""Python threads reading one file at once: four threads against one, same run.

Measured (the file in the page cache), each kind the same work on four
Python threads (each its own HDU of one open file) and on one thread:
  - 256 x 256 cut-outs of int16 4096 x 4096 uncompressed images
  - 256 x 256 cut-outs of int32 2048 x 2048 RICE_1 images with 128 x 128
    tiles (each cut-out decodes four to nine tiles; the tile cache is off so
    every call decodes)
  - a range of 100,000 rows of one float64 column of 2,000,000-row tables
  - a range of 20,000 rows of one float64 column of 200,000-row ASCII
    tables (the text is converted as it is read; no goal of its own)
Reported: the speed-up of four threads over one per kind (goal: at least 3x
on 8 cores), and the progress of a pure-Python thread while another thread
runs long reads, against its progress alone (goal: at least half). The
peers, measured in the same run: numpy's own sorts of 2,000,000 floats
(numpy releases the interpreter lock around them) on four threads against
one, the speed-up the machine's free cores allow right now; and the
system's own page-cache reads: os.preadv of each cut-out's rows (the gaps
into a scratch buffer, one call per cut-out, the lock released around it)
from the same uncompressed images, and of each table row range's bytes
(one call per range into a scratch buffer), on four threads against one.

The same progress is reported during long writes of each kind (on a file
of their own): an image write, column and row assignments, appends,
column edits, extends, compressed region updates, compressed-table
writes, appends, column assignments and repacks, header changes that
move the data after them, new HDUs (images, tables, variable-length
tables), and reads of variable-length columns; each kind's calls run a
fixed number of times on one thread while the pure-Python thread counts.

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
ASCII_ROWS = 200_000
ASCII_RANGE = 20_000
CALLS = {"image": 300, "compressed": 60, "column": 40, "ascii": 20}  # per thread
GOAL = {"image": " (goal >= 3x)", "compressed": " (goal >= 3x)", "column": " (goal >= 3x)", "ascii": ""}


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
        for k in range(THREADS):
            a = np.zeros(ASCII_ROWS, [("id", "i4"), ("val", "f8")])
            a["id"] = np.arange(ASCII_ROWS)
            a["val"] = np.arange(ASCII_ROWS) * 0.25
            f.create_ascii_table_hdu(a.dtype, ASCII_ROWS, extname=f"ASC{k}")
            f[f"ASC{k}"].write(a)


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
    if kind == "ascii":
        hdu = f[f"ASC{k}"]
        starts = np.random.default_rng(k).integers(0, ASCII_ROWS - ASCII_RANGE, n)
        return lambda: [hdu.read_column("val", rows=slice(int(s), int(s) + ASCII_RANGE)) for s in starts]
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


class PythonSpinner:
    """A pure-Python thread counting loop rounds from start() to stop()."""

    def __init__(self):
        self.rounds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._spin)

    def _spin(self):
        n = 0
        while not self._stop.is_set():
            acc = 0
            for i in range(100):
                acc += i
            n += 1
        self.rounds = n

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.rounds


def python_progress(seconds, during=None):
    """Loop rounds a pure-Python thread completes in `seconds`, alone or
    while `during` runs (repeatedly) on another thread."""
    done = threading.Event()
    busy = None
    if during is not None:
        def keep_reading():
            while not done.is_set():
                during()
        busy = threading.Thread(target=keep_reading)
        busy.start()
        time.sleep(0.05)
    spinner = PythonSpinner()
    spinner.start()
    time.sleep(seconds)
    rounds = spinner.stop()
    done.set()
    if busy is not None:
        busy.join()
    return rounds


def python_progress_during_calls(call, times):
    """Rounds per second a pure-Python thread completes while `call` runs
    `times` times on another thread."""
    spinner = PythonSpinner()
    start = time.perf_counter()
    spinner.start()
    for _ in range(times):
        call()
    elapsed = time.perf_counter() - start
    return spinner.stop() / elapsed


WRITE_ROWS = 1_000_000
ZTAB_ROWS = 200_000  # the compressed table's rows
WRITE_IMAGE = 2048


def build_for_writes(path):
    rng = np.random.default_rng(6)
    t = np.zeros(WRITE_ROWS, [("id", "i8"), ("val", "f8"), ("w", "f4")])
    t["id"] = np.arange(WRITE_ROWS)
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(rng.integers(-2000, 2000, (WRITE_IMAGE, WRITE_IMAGE), dtype="i2"), extname="IMG")
        f.write_image(rng.integers(0, 1000, (WRITE_IMAGE, WRITE_IMAGE), dtype="i4"), extname="Z",
                      compress=skyloom.Rice1(tile_shape=(TILE, TILE)))
        f.write_image(np.zeros((4, WRITE_IMAGE), "i2"), extname="GROW")
        f.write_table(t, extname="TAB")
        f.write_table(t[:10], extname="APP")
        cells = np.empty(10, object)
        cells[:] = [np.arange(k, dtype="i4") for k in range(10)]
        f.write_table({"id": np.arange(10), "v": cells}, extname="VAPP", var_dtypes={"v": "i4"})
        f.create_ascii_table_hdu([("n", "i8"), ("x", "f8")], extname="ASC")
        f.write_table(t[:ZTAB_ROWS], extname="ZTAB", compress=True)
        f.write_table(t[:10], extname="ZAPP", compress=True, ztilelen=10_000)
        f.write_table({"w": vla_cells(4000, 256)}, extname="VREAD", var_dtypes={"w": "f8"})


def vla_cells(rows, size):
    """`rows` cells of `size` doubles each (an 8 MB heap for 4000 x 256)."""
    cells = np.empty(rows, object)
    cells[:] = [np.arange(size, dtype="f8") + r for r in range(rows)]
    return cells


def long_writes(f):
    """Each kind: (a call, how many times it runs). A few MiB per call;
    the growing kinds stop at a few tens of MiB."""
    rng = np.random.default_rng(7)
    image = rng.integers(-2000, 2000, (WRITE_IMAGE, WRITE_IMAGE), dtype="i2")
    region = rng.integers(0, 1000, (512, 512), dtype="i4")
    vals = rng.random(WRITE_ROWS)
    rows = np.zeros(100_000, [("id", "i8"), ("val", "f8"), ("w", "f4")])
    cells = np.empty(20_000, object)
    cells[:] = [np.arange(k % 50, dtype="i4") for k in range(20_000)]
    ascii_rows = {"n": np.arange(50_000), "x": np.arange(50_000) * 0.25}
    grow_rows = np.ones((256, WRITE_IMAGE), "i2")
    zrows = np.zeros(ZTAB_ROWS, [("id", "i8"), ("val", "f8"), ("w", "f4")])
    zrows["id"] = np.arange(ZTAB_ROWS)
    zrows["val"] = rng.random(ZTAB_ROWS)
    new_cells = vla_cells(4000, 256)
    added = [0]

    def grow_header(h):
        # 40 new cards: a new header block, so everything after it moves.
        added[0] += 1
        h.update({f"G{added[0]}_{i}": i for i in range(40)})
    return {
        "image write()": (lambda: f["IMG"].write(image), 20),
        "column assignment": (lambda: f["TAB"]["val"].__setitem__(slice(0, WRITE_ROWS), vals), 20),
        "table append": (lambda: f["APP"].append(rows), 10),
        "insert+delete column": (lambda: (f["TAB"].insert_column("x", vals, position=1),
                                          f["TAB"].delete_column("x")), 5),
        "variable-length append": (lambda: f["VAPP"].append({"id": np.arange(20_000), "v": cells}), 10),
        "ASCII append": (lambda: f["ASC"].append(ascii_rows), 10),
        "image extend": (lambda: f["GROW"].extend(grow_rows), 20),
        "compressed region": (lambda: f["Z"].__setitem__((slice(512, 1024), slice(256, 768)), region), 20),
        "compressed table write()": (lambda: f["ZTAB"].write(zrows), 10),
        "compressed table append": (lambda: f["ZAPP"].append(rows), 10),
        "compressed table column": (lambda: f["ZTAB"].__setitem__("val", vals[:ZTAB_ROWS]), 10),
        "compressed table repack": (lambda: f["ZTAB"].repack(), 10),
        "variable-length read": (lambda: f["VREAD"].read_column("w"), 10),
        "header growth": (lambda: grow_header(f["IMG"].header), 5),
        "new image": (lambda: f.write_image(image), 5),
        "new table": (lambda: f.write_table(rows), 5),
        "new table (VLA)": (lambda: f.write_table({"w": new_cells}, var_dtypes={"w": "f8"}), 5),
    }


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


def rows_peer(path, f):
    """The kernel's own scaling for the table row ranges: one preadv per
    range of its rows' bytes into a per-thread buffer."""
    n = CALLS["column"]
    fd = os.open(path, os.O_RDONLY)
    try:
        def reader(k):
            hdu = f[f"TAB{k}"]
            start, width = hdu._offsets[2], hdu.header["NAXIS1"]
            buf = np.empty(ROW_RANGE * width, "u1")
            starts = np.random.default_rng(k).integers(0, TABLE_ROWS - ROW_RANGE, n)
            return lambda: [os.preadv(fd, [buf], start + int(s) * width) for s in starts]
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
            print(f"{'os.preadv':>10}: the table row ranges' bytes read by the system on {THREADS} threads -> "
                  f"speed-up {rows_peer(path, f):4.2f}x")
            for kind, n in CALLS.items():
                fns = [work(f, kind, k, n) for k in range(THREADS)]
                one_thread(fns)()  # warm: page cache, metadata
                t1 = best_of(one_thread(fns), repeat=3)
                t4 = best_of(on_threads(fns), repeat=3)
                calls = THREADS * n
                print(f"{kind:>10}: one thread {t1 * 1e3:8.1f} ms, {THREADS} threads {t4 * 1e3:8.1f} ms "
                      f"({calls} calls) -> speed-up {t1 / t4:4.2f}x{GOAL[kind]}")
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
        wpath = os.path.join(d, "writes.fits")
        build_for_writes(wpath)
        with skyloom.FITS(wpath, "r+") as f:
            alone = python_progress(1.0)
            for label, (call, times) in long_writes(f).items():
                call()  # warm
                rate = python_progress_during_calls(call, times)
                print(f"pure-Python thread during {label:>22}: {rate / alone:4.2f} of its progress alone")


if __name__ == "__main__":
    main()
