"""Several threads sharing one open file: reads, header edits, growth, region
writes, bytes and checksums run at once and every result is one of the
states the writers leave between their calls; the file ends valid. Calls
on one object from several threads wait for each other (none is refused);
a hook that calls back into the object it converts for gets RuntimeError
"Already borrowed" at once. The engine lets go of the
interpreter lock for its byte work: pure-Python threads keep running beside
engine calls, during long reads too, and errors raised in that work are the
same on every thread."""
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import skyloom
from conftest import bintable_hdu, fork_beside_busy_thread, run_process
from ztable_helpers import ztable_hdu

BLOCK = 2880
JOIN_TIMEOUT = 120  # seconds; a thread still alive after it is a deadlock

PRIMARY = (np.arange(32 * 32, dtype="i2").reshape(32, 32) * 7 - 3000)
GROW_START = 4           # rows of the image that grows; row r holds the value r
GROW_ROWS_PER_CALL = 2
GROW_CALLS = 40
N_KEYS = 30              # header cards added one transaction at a time
BANDS = 8                # the region image: 8 bands of 8 rows, each written whole
TABLE = np.array([(i, i * 0.5, f"row{i}".encode()) for i in range(50)],
                 dtype=[("id", ">i4"), ("val", ">f8"), ("name", "S8")])
MODE_RUNS = 150          # iterations of each reader
ASCII_APPENDS = 30       # ASCII table appends, ASCII_ROWS_PER_CALL rows each; row r holds r
ASCII_ROWS_PER_CALL = 3
APP_START = 3            # rows of the table that is appended to; row r holds r
APP_ROWS_PER_CALL = 5
APP_CALLS = 40
NEW_HDUS = 6             # images and tables created at the end of the file while it is edited


def grow_rows(start, n):
    return np.repeat(np.arange(start, start + n, dtype="i4")[:, None], 16, axis=1)


def app_rows(start, n):
    """Rows of the appended table; its variable-length column w holds row r's id, r % 4 times."""
    a = np.zeros(n, [("id", "i8"), ("v", "f4", (2,)), ("s", "U6"), ("w", "O")])
    a["id"] = np.arange(start, start + n)
    a["v"] = np.arange(start, start + n)[:, None] * [1, -1]
    a["s"] = [f"r{i}" for i in range(start, start + n)]
    for k, r in enumerate(range(start, start + n)):
        a["w"][k] = np.full(r % 4, r, "i2")
    return a


def build_file(path):
    with skyloom.FITS(path, "w+") as f:
        f.create_image_hdu("i2", [32, 32])
        f[0].write(PRIMARY)
        f.create_image_hdu("i4", [GROW_START, 16], extname="GROW")
        f[1].write(grow_rows(0, GROW_START))
    with open(path, "ab") as out:
        out.write(bintable_hdu(TABLE, cards=["EXTNAME = 'TAB     '"]))
        out.write(ztable_hdu(TABLE, 8, algos={"val": "GZIP_2"}, cards=["EXTNAME = 'ZTAB    '"]))
    with skyloom.FITS(path, "r+") as f:
        f.create_ascii_table_hdu([("n", "i4"), ("t", "S6")], extname="ASC")
        f.write_table(app_rows(0, APP_START), extname="APP", var_dtypes={"w": "i2"})
        f.write_table(app_rows(0, APP_START), extname="ZAPP", var_dtypes={"w": "i2"}, compress=True, ztilelen=4)
        f.create_image_hdu("u2", [BANDS * 8, 64], extname="REG")
        f[0].add_datasum()
        f["TAB"].add_datasum()


def check_grow(a):
    n = a.shape[0]
    assert a.shape == (n, 16) and GROW_START <= n <= GROW_START + GROW_CALLS * GROW_ROWS_PER_CALL
    assert (n - GROW_START) % GROW_ROWS_PER_CALL == 0
    np.testing.assert_array_equal(a, grow_rows(0, n))


def check_bands(a):
    assert a.shape == (BANDS * 8, 64)
    for b in range(BANDS):
        band = a[8 * b:8 * b + 8]
        assert (band == band[0, 0]).all(), f"band {b} is torn"


def check_table(t):
    np.testing.assert_array_equal(t["id"], TABLE["id"])
    np.testing.assert_array_equal(t["val"], TABLE["val"])
    np.testing.assert_array_equal(t["name"], TABLE["name"].astype(str))  # A columns read as str


def ascii_rows(start, n):
    return {"n": np.arange(start, start + n), "t": [f"r{r}" for r in range(start, start + n)]}


def check_ascii(a):
    n = len(a)
    assert n % ASCII_ROWS_PER_CALL == 0 and n <= ASCII_APPENDS * ASCII_ROWS_PER_CALL
    assert a["n"].tolist() == list(range(n)) and a["t"].tolist() == [f"r{r}" for r in range(n)]


def check_app(t):
    n = len(t)
    assert APP_START <= n <= APP_START + APP_CALLS * APP_ROWS_PER_CALL and (n - APP_START) % APP_ROWS_PER_CALL == 0
    want = app_rows(0, n)
    for name in ("id", "v", "s"):
        np.testing.assert_array_equal(t[name], want[name])
    # The variable-length cells as their lengths and their values end to
    # end: a few numpy calls a read, not one a row. With numpy before 2, each
    # call may let go of the interpreter lock, and with pure-Python threads
    # beside it every such call waits a switch interval to take it back.
    assert [len(w) for w in t["w"]] == [len(w) for w in want["w"]]
    np.testing.assert_array_equal(np.concatenate(list(t["w"])), np.concatenate(list(want["w"])))


def check_header(d):
    # KEY{i} is set before COUNTER = i, each in its own transaction.
    counter = d.get("COUNTER")
    keys = sorted(int(k[3:]) for k in d if k.startswith("KEY"))
    if counter is None:
        assert keys in ([], [0])
    else:
        assert keys[:counter + 1] == list(range(counter + 1)) and len(keys) <= counter + 2


def fitsverify_ok(path):
    out = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True).stdout
    assert "Verification found 0 warning(s) and 0 error(s)." in out, out


def python_worker(n):
    """Pure-Python work run beside engine calls until `stop` is set: its
    results must stay right, and it must get to run. Returns the function
    and the list of its completed rounds."""
    rounds = []

    def spin(stop):
        while not stop.is_set():
            acc = {}
            for i in range(300):
                acc[i % 17] = acc.get(i % 17, 0) + i
            assert sum(acc.values()) == 299 * 300 // 2
            rounds.append(1)
    spin.__name__ = f"python_{n}"
    return spin, rounds


def run_threads(workers, beside=()):
    """Runs `workers` at once; `beside` functions take a stop event, set
    once every worker has finished."""
    errors = []
    stop = threading.Event()
    beside_threads = []
    for fn in beside:
        def run_beside(fn=fn):
            try:
                fn(stop)
            except BaseException as e:  # reported below with its thread
                errors.append((fn.__name__, e))
        beside_threads.append(threading.Thread(target=run_beside, name=fn.__name__, daemon=True))
    for t in beside_threads:
        t.start()
    try:
        run_workers(workers, errors)
    finally:
        stop.set()
        for t in beside_threads:
            t.join(JOIN_TIMEOUT)
    stuck = [t.name for t in beside_threads if t.is_alive()]
    assert stuck == [], f"threads still running (deadlock?): {stuck}"
    assert errors == [], errors


def run_workers(workers, errors):
    barrier = threading.Barrier(len(workers))

    def wrap(fn):
        def run():
            barrier.wait()
            try:
                fn()
            except BaseException as e:  # reported below with its thread
                errors.append((fn.__name__, e))
        return run

    threads = [threading.Thread(target=wrap(w), name=w.__name__, daemon=True) for w in workers]
    for t in threads:
        t.start()
    deadline = time.monotonic() + JOIN_TIMEOUT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stuck = [t.name for t in threads if t.is_alive()]
    assert stuck == [], f"threads still running (deadlock?): {stuck}"


def setting_when_all_end(writers, done):
    """The writers, wrapped so that the last one to end sets `done`."""
    left = [len(writers)]
    lock = threading.Lock()

    def wrapped(fn):
        def run():
            try:
                fn()
            finally:
                with lock:
                    left[0] -= 1
                    if left[0] == 0:
                        done.set()
        run.__name__ = fn.__name__
        return run
    return [wrapped(w) for w in writers]


def python_steps_inside(next_call, attempts=20):
    """Steps a pure-Python counter thread takes inside engine calls. With a
    switch interval far longer than the test, the counter gets the
    interpreter lock only when the calling thread lets go of it, so the
    steps it takes between the caller's two looks at the count were taken
    inside the call. Each attempt k gets its call from next_call(k) (set-up
    done there is not counted); the first attempt with steps inside ends
    the look. The counter hands the lock back after every step (sleep(0))."""
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)

    old_interval = sys.getswitchinterval()
    inside = 0
    t = threading.Thread(target=counter, daemon=True)
    sys.setswitchinterval(30.0)
    try:
        t.start()
        for k in range(attempts):
            call = next_call(k)
            before = count[0]
            call()
            inside += count[0] - before
            if inside > 0:
                break
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        t.join(JOIN_TIMEOUT)
    return inside


def error_alone(path, mode, call):
    """What `call(f)` raises, as (type, message), on a file opened alone:
    the answer every thread must get. It must be an OSError or a
    ValueError."""
    with skyloom.FITS(path, mode) as f:
        with pytest.raises((OSError, ValueError)) as first:
            call(f)
    return type(first.value), str(first.value)


def errors_on_threads(call, times, threads=4):
    """Runs `call` `times` times on each of `threads` threads at once, beside
    a pure-Python thread: what each call raised, as (type, message), or
    "no error"."""
    got = []

    def fail():
        for _ in range(times):
            try:
                call()
                got.append("no error")
            except Exception as e:  # compared by the caller
                got.append((type(e), str(e)))

    run_threads([fail] * threads, beside=[python_worker(0)[0]])
    return got


def assert_python_runs_inside_writes(path, setup, call, kind):
    """A pure-Python thread steps inside `call(f)` (python_steps_inside),
    `f` the file at `path` opened "r+"; `setup(f)`, when given, runs before
    each attempt, untimed (with `call` None, what it returns is the timed
    call). The file passes fitsverify afterwards."""
    with skyloom.FITS(path, "r+") as f:
        def look(k):
            made = setup(f) if setup else None
            return made if call is None else (lambda: call(f))
        inside = python_steps_inside(look, attempts=10)
    assert inside > 0, f"a Python thread never ran during a {kind} call"
    fitsverify_ok(path)


def cut_file_end(path, blocks=8):
    """Drops the last `blocks` FITS blocks of the file: its last data unit
    then ends past the end of the file."""
    raw = path.read_bytes()
    path.write_bytes(raw[:len(raw) - 2880 * blocks])


def assert_writes_fail_alike_on_threads(path, mode, call, times):
    """`call(f)`, on the file at `path` opened in `mode`, raises inside its
    byte work: on every thread it raises what it raises alone, and the file
    keeps its bytes, untainted (a header change still goes through)."""
    before = path.read_bytes()
    want = error_alone(path, mode, call)
    f = skyloom.FITS(path, mode)
    got = errors_on_threads(lambda: call(f), times=times)
    assert got == [want] * len(got), set(got)
    assert f.to_bytes() == before
    if mode == "r+":
        f[0].header["AFTER"] = 1
    f.close()


@pytest.mark.parametrize("python_threads", [0, 2])
def test_shared_file_under_concurrent_reads_and_writes(tmp_path, python_threads):
    path = tmp_path / "shared.fits"
    build_file(path)
    f = skyloom.FITS(path, "r+")
    prim, grow, tab, ztab, reg, asc = f[0], f["GROW"], f["TAB"], f["ZTAB"], f["REG"], f["ASC"]
    app, zapp = f["APP"], f["ZAPP"]

    def read_images():
        for i in range(MODE_RUNS):
            np.testing.assert_array_equal(prim.read(), PRIMARY)
            np.testing.assert_array_equal(prim[5:20:3, ::4], PRIMARY[5:20:3, ::4])
            # extend_image borrows GROW exclusively while it converts its rows
            # and grows the file: a read at that moment waits for it.
            check_grow(grow.read())
            check_bands(reg.read())
            check_ascii(asc.read())
            if i % 10 == 0:
                check_grow(f[1].read())  # the same object through the FITS lookup

    def read_tables():
        for i in range(MODE_RUNS):
            check_table(tab.read())
            np.testing.assert_array_equal(tab.read_column("val", rows=[3, 1, 49]), TABLE["val"][[3, 1, 49]])
            assert len(tab) == len(TABLE)

    def read_compressed_table():
        # The tile cache is shared, filled and cleared while the data
        # start moves with every extend of an HDU before it.
        for i in range(MODE_RUNS):
            check_table(ztab.read())
            np.testing.assert_array_equal(ztab["val"][[3, 49, 1]], TABLE["val"][[3, 49, 1]])
            if i % 7 == 0:
                ztab.clear_tile_cache()

    def assign_compressed_table():
        # The same values again, re-encoding their tiles at the heap end.
        same = TABLE.astype([("id", "i4"), ("val", "f8"), ("name", "S8")])
        for k in range(30):
            rows = [k % 50, 49 - k % 50]
            ztab[rows] = same[rows]
            ztab["val"][10:20] = same["val"][10:20]
            mask = np.arange(len(same)) % 7 == k % 7
            ztab[mask] = same[mask]
            if k % 10 == 9:
                ztab.repack()

    # append borrows the HDU exclusively: a read of the same object at that
    # moment waits for it (and the append likewise for a read).
    def append_table():
        for c in range(APP_CALLS):
            rows = app_rows(APP_START + c * APP_ROWS_PER_CALL, APP_ROWS_PER_CALL)
            app.append(rows)

    def read_appended_table():
        for _ in range(MODE_RUNS):
            check_app(app.read())

    def append_compressed_table():
        # Direct appends, and pairs of batches buffered by appending() and
        # written at its exit, each merging into the partial last tile. The
        # writers borrow the HDU exclusively; the reader below waits for them.
        c = 0
        while c < APP_CALLS:
            if c % 3 == 2 and c + 1 < APP_CALLS:
                ctx = zapp.appending()
                ctx.__enter__()
                for k in (c, c + 1):
                    rows = app_rows(APP_START + k * APP_ROWS_PER_CALL, APP_ROWS_PER_CALL)
                    zapp.append(rows)
                ctx.__exit__(None, None, None)
                c += 2
            else:
                rows = app_rows(APP_START + c * APP_ROWS_PER_CALL, APP_ROWS_PER_CALL)
                zapp.append(rows)
                c += 1

    def read_compressed_appended_table():
        # A read that meets the other thread's open appending() context
        # waits for its exit, and sees the rows it wrote.
        for _ in range(MODE_RUNS):
            check_app(zapp.read())

    def rewrite_table():
        # The same rows again, in place, while readers read them.
        for _ in range(40):
            tab.write({"id": TABLE["id"].astype("i4"), "val": TABLE["val"].astype("f8"), "name": TABLE["name"].copy()})

    def assign_items():
        # Item assignments of the values the tables already hold: readers see them unchanged. The VLA cells of
        # APP go to its heap end while the other thread appends; a call that meets an append waits for it, or
        # asks for a retry when the table changed while the value was prepared.
        app = f["APP"]
        done = 0
        while done < 60:
            r = done % len(TABLE)
            try:
                tab[r] = TABLE[r]
                tab["val"][[r, 0]] = [TABLE["val"][r], TABLE["val"][0]]
                tab[["name", "id"]][r:r + 2] = TABLE[r:r + 2]
                tab["id"] = np.ascontiguousarray(TABLE["id"]).astype("i4")
                mask = np.arange(len(TABLE)) % 5 == done % 5
                tab[mask] = TABLE[mask]
                tab["val"][mask] = TABLE["val"][mask]
                a = done % APP_START
                app["w"][a] = np.full(a % 4, a, "i2")
                app[a] = app_rows(0, APP_START)[a]
                if done % 10 == 0:
                    n = len(app)
                    try:
                        app.write(app_rows(0, n))  # a fresh heap, the same cells
                    except ValueError as e:  # an append came between len() and write()
                        assert "but table NAXIS2=" in str(e), str(e)
                done += 1
            except RuntimeError as e:
                assert "retry the call" in str(e), str(e)
                time.sleep(0)

    def read_headers():
        for _ in range(MODE_RUNS):
            check_header(dict(grow.header.items()))
            # GROW is borrowed exclusively while extend_image grows it: the
            # extname waits for it.
            assert f["GROW"].extname == "GROW" and tab.extname == "TAB"
            assert grow.header["NAXIS1"] == 16
            # Single lookups through the key index of whatever version is
            # current: a key set before COUNTER is found once COUNTER is.
            h = grow.header
            counter = h.get("COUNTER")
            if counter is not None:
                assert f"KEY{counter}" in h and h[f"KEY{counter}"] == counter
            batch = h.get("BATCHN")
            if batch is not None:
                assert all(h.get(f"BATCH{j}") == j for j in range(batch + 1))
            assert h.comment_of("NAXIS1") is not None

    def edit_header_batched():
        for j in range(N_KEYS):
            with grow.header.edit() as e:
                e[f"BATCH{j}"] = j
                e["BATCHN"] = j

    def edit_header():
        h = grow.header
        for i in range(N_KEYS):
            h[f"KEY{i}"] = i
            h["COUNTER"] = i

    def extend_image():
        for c in range(GROW_CALLS):
            grow.extend(grow_rows(GROW_START + c * GROW_ROWS_PER_CALL, GROW_ROWS_PER_CALL))

    def append_ascii():
        # Each append moves the region image that follows the table.
        for c in range(ASCII_APPENDS):
            asc.append(ascii_rows(c * ASCII_ROWS_PER_CALL, ASCII_ROWS_PER_CALL))

    def write_regions():
        for k in range(200):
            b = k % BANDS
            reg[8 * b:8 * b + 8, :] = np.full((8, 64), k, dtype="u2")

    def bytes_and_sums():
        for _ in range(60):
            raw = f.to_bytes()
            assert len(raw) % BLOCK == 0 and raw.startswith(b"SIMPLE  =")
            assert prim.verify_datasum() is True
            assert tab.verify_datasum() is True

    def sync_file():
        for _ in range(20):
            f.sync()

    def create_hdus():
        # New HDUs at the end of the file, each whole with its data, while the
        # HDUs before them grow and move them.
        for k in range(NEW_HDUS):
            f.write_image(np.full((4, 8), k, "i2"), extname=f"NEWI{k}", compress=skyloom.Rice1() if k % 2 else None)
            f.write_table({"k": np.full(k + 1, k, "i4")}, extname=f"NEWT{k}", compress=k % 3 == 2)

    run_threads([read_images, read_tables, read_compressed_table, read_compressed_table, read_headers, edit_header,
                 edit_header_batched, extend_image, write_regions, bytes_and_sums, sync_file, append_ascii, append_table,
                 read_appended_table, rewrite_table, append_compressed_table, read_compressed_appended_table,
                 assign_items, assign_compressed_table, create_hdus],
                beside=[python_worker(n)[0] for n in range(python_threads)])
    check_grow(grow.read())
    assert grow.shape[0] == GROW_START + GROW_CALLS * GROW_ROWS_PER_CALL
    f.close()

    with skyloom.FITS(path, "r") as g:
        new = [name for k in range(NEW_HDUS) for name in (f"NEWI{k}", f"NEWT{k}")]
        assert [h.extname for h in g] == [None, "GROW", "TAB", "ZTAB", "ASC", "APP", "ZAPP", "REG"] + new
        for k in range(NEW_HDUS):
            np.testing.assert_array_equal(g[f"NEWI{k}"].read(), np.full((4, 8), k, "i2"))
            np.testing.assert_array_equal(g[f"NEWT{k}"].read()["k"], np.full(k + 1, k, "i4"))
        check_app(g["ZAPP"].read())
        assert len(g["ZAPP"]) == APP_START + APP_CALLS * APP_ROWS_PER_CALL
        check_ascii(g["ASC"].read())
        assert len(g["ASC"]) == ASCII_APPENDS * ASCII_ROWS_PER_CALL
        check_app(g["APP"].read())
        assert len(g["APP"]) == APP_START + APP_CALLS * APP_ROWS_PER_CALL
        np.testing.assert_array_equal(g[0].read(), PRIMARY)
        check_grow(g["GROW"].read())
        assert g["GROW"].shape[0] == GROW_START + GROW_CALLS * GROW_ROWS_PER_CALL
        d = dict(g["GROW"].header.items())
        assert d["COUNTER"] == N_KEYS - 1 and all(d[f"KEY{i}"] == i for i in range(N_KEYS))
        assert d["BATCHN"] == N_KEYS - 1 and all(d[f"BATCH{j}"] == j for j in range(N_KEYS))
        check_table(g["TAB"].read())
        check_table(g["ZTAB"].read())
        check_bands(g["REG"].read())
        assert g[0].verify_datasum() is True and g["TAB"].verify_datasum() is True
    fitsverify_ok(path)


class SlowDtype:
    """A dtype-like object whose conversion lets other threads run first."""

    def __init__(self, pause):
        self.pause = pause

    @property
    def dtype(self):
        time.sleep(self.pause)
        return np.dtype("u1")


def test_mutating_calls_on_one_object_from_two_threads_wait_for_each_other(tmp_path):
    # The slow dtype hook runs while its call holds the file exclusively: the
    # other thread's call waits for it instead of being refused.
    f = skyloom.FITS(tmp_path / "borrow.fits", "w+")
    f.create_image_hdu("u1", [])
    barrier = threading.Barrier(2)

    def create(n):
        def run():
            barrier.wait()
            for i in range(5):
                f.create_image_hdu(SlowDtype(0.01), [3], extname=f"T{n}_{i}")
        run.__name__ = f"create_{n}"
        return run

    errors = []
    run_workers([create(0), create(1)], errors)
    assert errors == []
    assert len(f) == 11
    assert [h.index for h in f] == list(range(11))
    assert sorted([h.extname for h in f][1:]) == sorted(f"T{n}_{i}" for n in range(2) for i in range(5))
    raw = f.to_bytes()
    f.close()
    g = skyloom.FITS.from_bytes(raw)
    assert [h.extname for h in g] == [h.extname for h in skyloom.FITS(tmp_path / "borrow.fits")]
    fitsverify_ok(tmp_path / "borrow.fits")


def test_extend_of_one_hdu_from_two_threads(tmp_path):
    path = tmp_path / "ext.fits"
    with skyloom.FITS(path, "w+") as f:
        f.create_image_hdu("i4", [0, 16])
    f = skyloom.FITS(path, "r+")
    h = f[0]

    # A little-endian source keeps each call busy swapping bytes while it
    # holds the HDU, so the two threads overlap; each waits for the other.
    rows = grow_rows(0, 2).astype("<i4")

    def extend():
        for _ in range(10):
            h.extend(rows)

    errors = []
    run_workers([extend, extend], errors)
    assert errors == []
    assert h.shape == (40, 16)
    f.close()
    with skyloom.FITS(path) as g:
        assert g[0].shape == (40, 16)
        np.testing.assert_array_equal(g[0].read(), np.concatenate([rows] * 20))
    fitsverify_ok(path)


@pytest.mark.parametrize("rewriters", [1, 2])
def test_compressed_image_rewritten_while_read_and_moved(tmp_path, rewriters):
    # Threads rewrite a compressed image, alternating two images whose
    # tiles compress to other sizes (the data unit grows and shrinks);
    # another grows the image in front of it, moving it; readers see every
    # tile whole, from one image or the other.
    a = (np.arange(40 * 64, dtype="i2").reshape(40, 64) % 500).astype("i2")
    b = (a.astype("i4") * 61 - 9000).astype("i2")
    path = tmp_path / "z.fits"
    f = skyloom.FITS(path, "w+")
    f.write_image(np.zeros(4, "i2"))
    grow = f.write_image(grow_rows(0, GROW_START), extname="GROW")
    z = f.write_image(a, extname="Z", compress=skyloom.Rice1())
    writes = 60

    def rewrite():
        for k in range(writes):
            z.write(b if k % 2 == 0 else a)

    def read_tiles():
        for _ in range(MODE_RUNS // 3):
            got = z.read()
            for r in range(40):
                assert np.array_equal(got[r], a[r]) or np.array_equal(got[r], b[r]), r

    def extend_image():
        for c in range(GROW_CALLS):
            grow.extend(grow_rows(GROW_START + c * GROW_ROWS_PER_CALL, GROW_ROWS_PER_CALL))

    # Two rewriters encode at once; each commit lands whole, one after the other.
    run_threads([rewrite] * rewriters + [read_tiles, read_tiles, extend_image])
    f.close()
    with skyloom.FITS(path, "r") as g:
        np.testing.assert_array_equal(g["Z"].read(), a)
        check_grow(g["GROW"].read())
    fitsverify_ok(path)


def test_compressed_image_edited_while_read_and_moved(tmp_path):
    # Two threads assign whole tiles (rows) of one compressed image, each its
    # own rows, while readers see every tile whole; another image is
    # extended through extending() and an image in front grows, moving both.
    path = tmp_path / "ze.fits"
    f = skyloom.FITS(path, "w+")
    f.write_image(np.zeros(4, "i2"))
    grow = f.write_image(grow_rows(0, GROW_START), extname="GROW")
    z = f.write_image(np.zeros((40, 64), "i2"), extname="Z", compress=skyloom.Rice1())
    s = f.write_image(np.zeros((3, 16), "i4"), extname="S", compress=skyloom.Gzip2(tile_shape=(4, 16)))
    s._set_pending_cap_for_testing(0)
    rounds = 40

    def assign(first):
        def run():
            for k in range(rounds):
                for r in range(first, first + 20, 5):
                    z[r, :] = np.full(64, k + 1, "i2")
        run.__name__ = f"assign_{first}"
        return run

    def read_tiles():
        for _ in range(MODE_RUNS // 3):
            got = z.read()
            for r in range(40):
                assert (got[r] == got[r, 0]).all(), r

    def stream_rows():
        with s.extending():
            for k in range(30):
                s.extend(np.full((1, 16), k, "i4"))

    def read_streamed():
        # A read of S meets the other thread's extending() context and waits
        # for its exit: the rows it drained inside appear all at once.
        for _ in range(MODE_RUNS // 3):
            assert len(s.read()) in (3, 33)

    def extend_image():
        for c in range(GROW_CALLS):
            grow.extend(grow_rows(GROW_START + c * GROW_ROWS_PER_CALL, GROW_ROWS_PER_CALL))

    run_threads([assign(0), assign(20), read_tiles, read_tiles, stream_rows, read_streamed, extend_image])
    z.repack()
    expect = np.zeros((40, 64), "i2")
    expect[0:40:5] = rounds
    f.close()
    with skyloom.FITS(path, "r") as g:
        np.testing.assert_array_equal(g["Z"].read(), expect)
        np.testing.assert_array_equal(g["S"].read()[3:, 0], np.arange(30))
        check_grow(g["GROW"].read())
    fitsverify_ok(path)


# ---- large reads, where the engine works without the interpreter lock ------

BIG_SHAPE = (512, 256)           # f4: 512 KiB
BIG = np.arange(BIG_SHAPE[0] * BIG_SHAPE[1], dtype="f4").reshape(BIG_SHAPE) * 0.5 - 7
Z_SHAPE = (512, 512)             # RICE_1, 64-row tiles
Z = ((np.arange(Z_SHAPE[0] * Z_SHAPE[1], dtype="i4").reshape(Z_SHAPE) * 37) % 100003) - 50000
WIDE_ROWS = 6000                 # 32-byte rows: 192 KB
WIDE = np.zeros(WIDE_ROWS, [("id", ">i8"), ("val", ">f8"), ("name", "S16")])
WIDE["id"] = np.arange(WIDE_ROWS)
WIDE["val"] = np.arange(WIDE_ROWS) * 0.25
WIDE["name"] = [f"n{i}".encode() for i in range(WIDE_ROWS)]
BAND_ROWS = 64                   # the region image: BANDS bands of 64 x 512 u2 (64 KiB), each written whole
BAND_COLS = 512
LASC_ROWS = 6000                 # an ASCII table read whole (over 64 KiB of text) while rows are appended


def build_large_file(path):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(grow_rows(0, GROW_START), extname="GROW")
        f.write_image(BIG, extname="BIG")
        f.write_image(Z, extname="Z", compress=skyloom.Rice1(tile_shape=(64, 512)))
        f.write_table(WIDE, extname="WIDE")
        f.write_image(np.zeros((BANDS * BAND_ROWS, BAND_COLS), "u2"), extname="REG")
        f.create_ascii_table_hdu([("n", "i4"), ("t", "S6")], extname="LASC")
        f["LASC"].append(ascii_rows(0, LASC_ROWS))
        f["BIG"].add_datasum()


def test_large_reads_beside_writers_that_move_them_and_python_threads(tmp_path):
    # Each reader's byte work runs without the interpreter lock while
    # writers move its data (an earlier image grows, a header grows) and
    # rewrite bands of an image; every result is exact and untorn.
    path = tmp_path / "large.fits"
    build_large_file(path)
    f = skyloom.FITS(path, "r+")
    grow, big, z, wide, reg, lasc = f["GROW"], f["BIG"], f["Z"], f["WIDE"], f["REG"], f["LASC"]
    runs = 40

    def read_image():
        for _ in range(runs):
            np.testing.assert_array_equal(big.read(), BIG)
            np.testing.assert_array_equal(big[100:356, 3:259:2], BIG[100:356, 3:259:2])

    def read_compressed():
        for i in range(runs):
            np.testing.assert_array_equal(z[100:356, 50:306], Z[100:356, 50:306])
            if i % 8 == 0:
                z.clear_tile_cache()
                np.testing.assert_array_equal(z.read(), Z)

    def read_columns():
        for i in range(runs):
            np.testing.assert_array_equal(wide.read_column("val"), WIDE["val"])
            rows = slice(i * 50, i * 50 + 3000)
            np.testing.assert_array_equal(wide.read_column("id", rows=rows), WIDE["id"][rows])

    def rewrite_wide():
        # The same rows again, in place (192 KB: written without the interpreter lock).
        same = {"id": WIDE["id"].astype("i8"), "val": WIDE["val"].astype("f8"), "name": WIDE["name"].copy()}
        for _ in range(runs // 2):
            wide.write(same)

    def verify_sums():
        for _ in range(runs):
            assert big.verify_datasum() is True

    def write_regions():
        # Item assignment and write() in turn, a little-endian source now
        # and then (swapped while written).
        for k in range(3 * runs):
            b = k % BANDS
            band = np.full((BAND_ROWS, BAND_COLS), k, dtype="<u2" if k % 3 else ">u2")
            if k % 2:
                reg[BAND_ROWS * b:BAND_ROWS * (b + 1), :] = band
            else:
                reg.write(band, start=[BAND_ROWS * b, 0])

    def read_regions():
        for _ in range(runs):
            a = reg.read()
            for b in range(BANDS):
                band = a[BAND_ROWS * b:BAND_ROWS * (b + 1)]
                assert (band == band[0, 0]).all(), f"band {b} is torn"

    def extend_image():
        for c in range(GROW_CALLS):
            grow.extend(grow_rows(GROW_START + c * GROW_ROWS_PER_CALL, GROW_ROWS_PER_CALL))

    def edit_header():
        for i in range(N_KEYS * 2):
            big.header[f"KEY{i}"] = i

    def read_ascii():
        for _ in range(runs):
            a = lasc.read()
            assert len(a) >= LASC_ROWS and (len(a) - LASC_ROWS) % 10 == 0
            np.testing.assert_array_equal(a["n"], np.arange(len(a)))
            assert a["t"][-1] == f"r{len(a) - 1}"

    def append_ascii():
        for c in range(20):
            lasc.append(ascii_rows(LASC_ROWS + 10 * c, 10))

    spinners = [python_worker(n) for n in range(2)]
    run_threads([read_image, read_image, read_compressed, read_compressed, read_columns, rewrite_wide, verify_sums,
                 write_regions, read_regions, extend_image, edit_header, read_ascii, append_ascii],
                beside=[spin for spin, _ in spinners])
    assert all(len(rounds) > 0 for _, rounds in spinners)
    f.close()
    with skyloom.FITS(path, "r") as g:
        np.testing.assert_array_equal(g["BIG"].read(), BIG)
        np.testing.assert_array_equal(g["Z"].read(), Z)
        np.testing.assert_array_equal(g["WIDE"].read_column("val"), WIDE["val"])
        assert g["BIG"].header[f"KEY{N_KEYS * 2 - 1}"] == N_KEYS * 2 - 1
        check_grow(g["GROW"].read())
        np.testing.assert_array_equal(g["LASC"].read()["n"], np.arange(LASC_ROWS + 200))
    fitsverify_ok(path)


VLA_ROWS = 3000


def vla_rows(start, n):
    """Row r: id r, and a variable-length cell of r % 29 values r, r + 1, ..."""
    a = np.zeros(n, [("id", "i8"), ("w", "O")])
    a["id"] = np.arange(start, start + n)
    for k, r in enumerate(range(start, start + n)):
        a["w"][k] = np.arange(r % 29, dtype="i4") + r
    return a


VLA_MAX_ROWS = 6000
VLA_LENGTHS = np.arange(VLA_MAX_ROWS) % 29
VLA_VALUES = np.concatenate([np.arange(r % 29, dtype="i4") + r for r in range(VLA_MAX_ROWS)])


def check_vla(ids, cells):
    n = len(ids)
    np.testing.assert_array_equal(ids, np.arange(n))
    assert len(cells) == n
    np.testing.assert_array_equal(np.fromiter(map(len, cells), int, n), VLA_LENGTHS[:n])
    np.testing.assert_array_equal(np.concatenate(list(cells)), VLA_VALUES[:VLA_LENGTHS[:n].sum()])


def test_variable_length_reads_beside_changes_that_move_the_heap(tmp_path):
    # Appends (rows go in front of the heap, which moves), rewrites of
    # cells (new heap bytes) and repacks (cells move) let go of the
    # interpreter lock while reads of the same table run on other threads;
    # the table's borrow keeps each read's heap pass apart from them (the
    # later one waits), so every value read is its row's.
    path = tmp_path / "vla.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_table(vla_rows(0, VLA_ROWS), extname="V", var_dtypes={"w": "i4"})
        f.write_image(np.arange(1000, dtype="i4"), extname="AFTER")
    f = skyloom.FITS(path, "r+")
    v = f["V"]
    appends, per_append = 10, 300
    assert VLA_ROWS + appends * per_append <= VLA_MAX_ROWS

    def read_rows():
        for _ in range(20):
            t = v.read()
            check_vla(t["id"], t["w"])

    def read_column():
        for _ in range(20):
            cells = v.read_column("w")
            check_vla(np.arange(len(cells)), cells)

    def append():
        for c in range(appends):
            v.append(vla_rows(VLA_ROWS + c * per_append, per_append))

    def rewrite_and_repack():
        for _ in range(4):
            cells = vla_rows(0, VLA_ROWS)["w"]
            v["w"].__setitem__(slice(0, VLA_ROWS), cells)
            v.repack()

    spinners = [python_worker(n) for n in range(2)]
    run_threads([read_rows, read_rows, read_column, append, rewrite_and_repack],
                beside=[spin for spin, _ in spinners])
    f.close()
    with skyloom.FITS(path, "r") as g:
        t = g["V"].read()
        assert len(t) == VLA_ROWS + appends * per_append
        check_vla(t["id"], t["w"])
        np.testing.assert_array_equal(g["AFTER"].read(), np.arange(1000, dtype="i4"))
    fitsverify_ok(path)


LONG_CELL_ROWS = 6


def long_cell(r):
    """Row r of a table of long cells: 40,000 + r doubles r, r + 1, ..."""
    return np.arange(40_000 + r, dtype="f8") + r


def test_long_variable_length_cells_read_beside_header_growth_and_appends(tmp_path):
    # Few rows of long cells: the heap fetch lets go of the interpreter lock
    # in a hold of its own, after the rows were read in another. Header
    # edits of the same table (each needing a new block, so the data moves)
    # commit between those holds and appends add rows; every read still
    # gives whole rows (a read that finds the header changed starts again).
    path = tmp_path / "cells.fits"
    cells = np.empty(LONG_CELL_ROWS, object)
    cells[:] = [long_cell(r) for r in range(LONG_CELL_ROWS)]
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_table({"id": np.arange(LONG_CELL_ROWS), "w": cells}, extname="V", var_dtypes={"w": "f8"})
        f.write_image(np.arange(1000, dtype="i4"), extname="AFTER")
    f = skyloom.FITS(path, "r+")
    v = f["V"]
    appends, edits = 6, 8

    def check(ids, got, least=LONG_CELL_ROWS):
        assert len(ids) == len(got) >= least
        for r, cell in zip(ids, got):
            np.testing.assert_array_equal(cell, long_cell(r))

    def read_column():
        for _ in range(8):
            got = v.read_column("w")
            check(range(len(got)), got)

    def read_rows():
        for _ in range(8):
            t = v.read(rows=slice(1, None))
            check(t["id"], t["w"], LONG_CELL_ROWS - 1)

    def append():
        for k in range(appends):
            r = LONG_CELL_ROWS + k
            one = np.empty(1, object)
            one[0] = long_cell(r)
            v.append({"id": np.array([r]), "w": one})

    def grow_header():
        for k in range(edits):
            v.header.update({f"G{k}_{i}": i for i in range(40)})

    spinners = [python_worker(n) for n in range(2)]
    run_threads([read_column, read_rows, append, grow_header], beside=[spin for spin, _ in spinners])
    f.close()
    with skyloom.FITS(path, "r") as g:
        got = g["V"].read_column("w")
        assert len(got) == LONG_CELL_ROWS + appends
        check(range(len(got)), got)
        assert g["V"].header[f"G{edits - 1}_39"] == 39
        np.testing.assert_array_equal(g["AFTER"].read(), np.arange(1000, dtype="i4"))
    fitsverify_ok(path)


# Header changes that need a new block move the data unit and everything
# after it: they let go of the interpreter lock for that move.
def add_cards_by_update(h, k):
    return lambda: h.update({f"U{k}_{i}": i for i in range(40)})


def add_cards_in_a_batch(h, k):
    def run():
        with h.edit() as e:
            for i in range(40):
                e[f"B{k}_{i}"] = i
    return run


def add_a_long_string(h, k):
    text = "".join(chr(65 + (i % 26)) for i in range(3000))  # about 45 continuation cards
    h["LONGSTRN"] = "OGIP 1.0"  # the convention's own card
    return lambda: h.__setitem__(f"S{k}", text)


HEADER_GROWTH = {"update": add_cards_by_update, "batched edit": add_cards_in_a_batch,
                 "long string": add_a_long_string}


@pytest.mark.parametrize("kind", sorted(HEADER_GROWTH))
@pytest.mark.parametrize("which", ["primary", "extension"])
def test_python_thread_runs_during_a_header_change_that_moves_the_data(tmp_path, kind, which):
    path = tmp_path / "grow.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(np.zeros(1 << 20, "f8"), extname="BIG")
        f.write_image(np.arange(1000, dtype="i4"), extname="AFTER")
    with skyloom.FITS(path, "r+") as f:
        h = f[0 if which == "primary" else "BIG"].header
        inside = python_steps_inside(lambda k: HEADER_GROWTH[kind](h, k))
    assert inside > 0, f"a Python thread never ran during a header {kind}"
    with skyloom.FITS(path, "r") as g:
        assert g["BIG"].read().sum() == 0
        np.testing.assert_array_equal(g["AFTER"].read(), np.arange(1000, dtype="i4"))
    fitsverify_ok(path)


class HeaderEditingIndex:
    """A row index whose conversion edits the header of `hdu`: every attempt
    of a call that takes it finds its header changed."""
    def __init__(self, hdu):
        self.hdu, self.calls = hdu, 0

    def __index__(self):
        self.calls += 1
        self.hdu.header["EDITED"] = self.calls
        return 1


@pytest.mark.parametrize("op, call", [
    ("ImageHDU.__getitem__", lambda f, k: f[0][k(f[0]), :]),
    ("ImageHDU.__setitem__", lambda f, k: f[0].__setitem__((k(f[0]), slice(None)), np.ones(8, "i2"))),
    ("TableHDU.read", lambda f, k: f["T"].read(rows=[k(f["T"]), 2])),
    ("TableHDU.read_column", lambda f, k: f["T"].read_column("a", rows=[k(f["T"])])),
    ("CompressedImageHDU.__getitem__", lambda f, k: f["Z"][k(f["Z"]), :]),
])
def test_a_header_changed_during_every_attempt_ends_the_call(tmp_path, op, call):
    # A call starts again when another commit changed the header since it
    # began; one whose own input changes it every time gives up instead of
    # running forever, reading and writing nothing.
    with skyloom.FITS(tmp_path / "f.fits", "w+") as f:
        f.write_image(np.zeros((8, 8), "i2"))
        f.write_table({"a": np.arange(8)}, extname="T")
        f.write_image(np.zeros((8, 8), "i2"), extname="Z", compress=skyloom.Rice1())
        keys = []

        def key(hdu):
            keys.append(HeaderEditingIndex(hdu))
            return keys[-1]
        with pytest.raises(RuntimeError) as e:
            call(f, key)
        assert str(e.value) == (f"{op}: the header changed during each of 1000 attempts; nothing was written, "
                                "retry the call")
        assert keys[0].calls == 1000
        np.testing.assert_array_equal(f[0].read(), np.zeros((8, 8), "i2"))
        np.testing.assert_array_equal(f["T"].read_column("a"), np.arange(8))


class HeaderEditingOnceIndex(HeaderEditingIndex):
    """A row index that edits the header the first time it is converted:
    the call that takes it starts again once."""
    def __index__(self):
        self.calls += 1
        if self.calls == 1:
            self.hdu.header["EDITED"] = 1
        return 1


@pytest.mark.parametrize("call, want", [
    (lambda t, rows: t.read(rows=rows)["a"], [1, 2]),
    (lambda t, rows: t.read_column("a", rows=rows), [1, 2]),
    (lambda t, rows: (t["a"].__setitem__(rows, np.array([-5, -6])), t.read_column("a")[[1, 2]])[1], [-5, -6]),
], ids=["read", "read_column", "setitem"])
@pytest.mark.parametrize("kind", ["binary", "ascii"])
def test_a_call_that_starts_again_sees_the_same_rows_from_an_iterator(tmp_path, call, want, kind):
    # A generator of row indices is read once: the second attempt of a call
    # whose first found the header changed sees the same rows, not an
    # exhausted generator.
    with skyloom.FITS(tmp_path / "f.fits", "w+") as f:
        if kind == "binary":
            f.write_table({"a": np.arange(8, dtype="i4")}, extname="T")
        else:
            f.create_ascii_table_hdu([("a", "i4")], extname="T")
            f["T"].append({"a": np.arange(8)})
        t = f["T"]
        key = HeaderEditingOnceIndex(t)
        np.testing.assert_array_equal(call(t, (k for k in [key, 2])), want)
        assert t.header["EDITED"] == 1 and key.calls in (1, 2)  # an assignment may not need to start again


def vla_cells(*lengths):
    cs = np.empty(len(lengths), object)
    cs[:] = [np.arange(n, dtype="f8") for n in lengths]
    return cs


@pytest.mark.parametrize("method", ["write", "append"])
@pytest.mark.parametrize("vla", [False, True], ids=["fixed", "vla"])
def test_a_write_that_starts_again_sees_the_same_names_from_an_iterator(tmp_path, method, vla):
    # names= given as a generator is read once: had the header changed
    # while it was read (here the generator changes it itself), the next
    # attempt would pair the columns with no names at all.
    b = vla_cells(3, 1) if vla else np.arange(2.0)
    with skyloom.FITS(tmp_path / "f.fits", "w+") as f:
        if vla:
            f.write_table({"a": np.zeros(2, "i4"), "b": vla_cells(1, 1)}, var_dtypes={"b": "f8"}, extname="T")
        else:
            f.write_table({"a": np.zeros(2, "i4"), "b": np.zeros(2)}, extname="T")
        t = f["T"]

        def names():
            t.header["EDITED"] = 1
            yield from ["b", "a"]
        getattr(t, method)([b, np.array([7, 8], "i4")], names=names())
        assert t.header["EDITED"] == 1
        got = t.read_column("a")
        np.testing.assert_array_equal(got, [7, 8] if method == "write" else [0, 0, 7, 8])
        for cell, want in zip(t.read_column("b")[-2:], b):
            np.testing.assert_array_equal(cell, want)


# Long calls (milliseconds each): a pure-Python thread must run inside them,
# where it could not if the call held the interpreter lock throughout.
LONG_TABLE_ROWS = 300_000
LONG_CALLS = {
    "image read": lambda f: f["LONG"].read(),
    "image selection": lambda f: f["LONG"][::2, 1:],
    "compressed read": lambda f: (f["LZ"].clear_tile_cache(), f["LZ"].read())[1],
    "column read": lambda f: f["LTAB"].read_column("b"),
    "datasum": lambda f: f["LONG"].verify_datasum(),
    "compressed table read": lambda f: (f["LZT"].clear_tile_cache(), f["LZT"].read_column("b"))[1],
    "variable-length column read": lambda f: f["LVLA"].read_column("w"),
    "variable-length rows read": lambda f: f["LVLA"].read(),
    "variable-length long cells read": lambda f: f["LCELLS"].read_column("w"),
}


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "long.fits"
    table = np.zeros(LONG_TABLE_ROWS, [("a", ">i8"), ("b", ">f8", (3,)), ("c", "S8")])
    table["b"] = np.arange(LONG_TABLE_ROWS)[:, None] * [1, 2, 3]
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.arange(2048 * 2048, dtype=">f8").reshape(2048, 2048), extname="LONG")
        z = (np.arange(1024 * 1024, dtype="i4").reshape(1024, 1024) * 7919) % 1000003
        f.write_image(z, extname="LZ", compress=skyloom.Rice1())
        f.write_table(table, extname="LTAB")
        f.write_table(table[:100_000], extname="LZT", compress=True)
        f.write_table(vla_rows(0, 20_000), extname="LVLA", var_dtypes={"w": "i4"})
        cells = np.empty(4, object)
        cells[:] = [np.arange(1 << 20, dtype="f8") + k for k in range(4)]
        f.write_table({"w": cells}, extname="LCELLS", var_dtypes={"w": "f8"})
        f["LONG"].add_datasum()
    return path


@pytest.mark.parametrize("kind", sorted(LONG_CALLS))
def test_python_thread_runs_during_a_long_engine_call(long_file, kind):
    call = LONG_CALLS[kind]
    with skyloom.FITS(long_file, "r") as f:
        call(f)  # metadata and page cache warm
        inside = python_steps_inside(lambda k: lambda: call(f))
    assert inside > 0, f"a Python thread never ran during a {kind} call"


# New HDUs: the input is converted with the interpreter lock, then encoded
# (byte order, the heap of variable-length cells, text checks) and written
# without it; a data unit created empty is zeroed or blanked without it.
def new_cells(k, rows=2000, size=512):
    cells = np.empty(rows, object)
    cells[:] = [np.arange(size, dtype="f8") + r + k for r in range(rows)]
    return cells


# create_image_hdu and create_table_hdu let go of the lock through the same
# creation path, but their zeroed data unit is only reserved (a fallocate and
# a truncate, well under a millisecond on a disk file system): too short a
# window for a counter thread to be scheduled into on a busy machine.
LONG_CREATIONS = {
    "write_image": lambda f, k: (lambda a: lambda: f.write_image(a))(np.arange(1 << 21, dtype="f8") + k),
    "write": lambda f, k: (lambda a: lambda: f.write(a))(np.arange(1 << 21, dtype="i4").reshape(1024, 2048) + k),
    "write_table": lambda f, k: (lambda t: lambda: f.write_table(t))(np.zeros(LONG_TABLE_ROWS, [
        ("a", "i8"), ("b", "f8", (3,)), ("c", "S8")])),
    "write_table variable-length": lambda f, k: (lambda c: lambda: f.write_table(
        {"id": np.arange(len(c)), "w": c}, var_dtypes={"w": "f8"}))(new_cells(k)),
    "write of a dict": lambda f, k: (lambda c: lambda: f.write({"x": c}))(np.arange(1 << 21, dtype="f8")),
    "create_ascii_table_hdu": lambda f, k: lambda: f.create_ascii_table_hdu([("n", "i8"), ("x", "f8")], 200_000),
}


@pytest.mark.parametrize("kind", sorted(LONG_CREATIONS))
def test_python_thread_runs_during_a_long_creation(tmp_path, kind):
    path = tmp_path / "new.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        inside = python_steps_inside(lambda k: LONG_CREATIONS[kind](f, k))
        assert inside > 0, f"a Python thread never ran during a {kind} call"
    fitsverify_ok(path)


# Errors raised inside byte work carry the same type and message on every
# thread, and change nothing in the file.
def damaged_tile_file(tmp_path):
    path = tmp_path / "damaged.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(Z, extname="Z", compress=skyloom.Rice1(tile_shape=(64, 512)))
    raw = bytearray(path.read_bytes())
    # Overwrite bytes near the end of the heap: the last tiles' streams.
    mid = len(raw) - 2880 * 4
    raw[mid:mid + 200] = b"\xff" * 200
    path.write_bytes(bytes(raw))
    return path, lambda f: f["Z"].read(), "r"


def truncated_data_file(tmp_path):
    path = tmp_path / "cut.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(BIG, extname="BIG")
        f["BIG"].add_datasum()
    raw = path.read_bytes()
    path.write_bytes(raw[:len(raw) - 2880 * 8])
    return path, lambda f: f["BIG"].verify_datasum(), "r"


def truncated_write_file(tmp_path):
    path, _, _ = truncated_data_file(tmp_path)
    return path, lambda f: f["BIG"].write(BIG), "r+"


@pytest.mark.parametrize("make", [damaged_tile_file, truncated_data_file, truncated_write_file])
def test_errors_inside_byte_work_are_the_same_on_every_thread(tmp_path, make):
    path, call, mode = make(tmp_path)
    before = path.read_bytes()
    want = error_alone(path, mode, call)
    f = skyloom.FITS(path, mode)
    assert errors_on_threads(lambda: call(f), times=10) == [want] * 40
    assert f.to_bytes() == before
    if mode == "r+":
        assert f[0].header["EXTNAME"] == "BIG"  # not tainted: the header still reads
    f.close()


# A fork lands at random points of the writers' calls: each child's reads,
# in-place writes and close of the parent's objects end at once, never wait
# for a parent thread (its reads may fail where they meet a change the
# parent has under way, or be refused where the parent moved the HDU since
# the fork); the child changes no row count, its in-place write lands where
# the parent moved nothing and is refused (or lands at the HDU's place in
# the final file) where the parent moves the HDU, and the parent's own
# accounting holds to the row.
FORK_STRESS = r"""
import os, signal, sys, threading, time, warnings
import numpy as np
import skyloom
warnings.filterwarnings("ignore", ".*multi-threaded.*", DeprecationWarning)
path, forks = sys.argv[1], int(sys.argv[2])
DT = [("K", ">i8")]
f = skyloom.FITS(path, "w+")
f.write_image(np.zeros((8, 8), "i2"))
# Before the tables that grow, so the parent never moves it: every child's
# write lands there. MOVED lies after them: the parent moves it while the
# children run.
scratch = f.write_image(np.zeros((forks, 16), "i4"), extname="SCRATCH")
t = f.write_table(np.arange(10).astype(">i8").view(DT), extname="T")
ct = f.write_table(np.arange(10).astype(">i8").view(DT), compress=True, extname="CT")
moved = f.write_image(np.zeros((forks, 16), "i4"), extname="MOVED")
appended = {"T": 0, "CT": 0}
stop = threading.Event()
def table_appends():
    while not stop.is_set():
        t.append(np.arange(7).astype(">i8").view(DT))
        appended["T"] += 7
def context_appends():
    while not stop.is_set():
        with ct.appending():
            for _ in range(20):
                ct.append(np.arange(300).astype(">i8").view(DT))
        appended["CT"] += 20 * 300
def header_edits():
    i = 0
    while not stop.is_set():
        f[0].header["N"] = i
        i += 1
threads = [threading.Thread(target=g, daemon=True) for g in (table_appends, context_appends, header_edits)]
for th in threads:
    th.start()
STALE = "was moved, or its header changed, by the file's writer since this FITS object read where"
FORK_TEXTS = ("is a fork of it", "a thread of the parent process was using this object",
              "context of the parent process was open on this HDU", STALE)
def attempt(call, texts=FORK_TEXTS):
    try:
        call()
        return 0
    except (OSError, ValueError) as e:
        if not any(s in str(e) for s in texts):
            print("unexpected:", type(e).__name__, e, file=sys.stderr, flush=True)
            os._exit(3)
        return 1
def read(h):
    # The two processes share no lock: a read that meets a parent's change
    # under way may fail as another process's would; it must only end.
    try:
        h.read()
    except (OSError, ValueError, RuntimeError):
        pass
children = []
for i in range(forks):
    time.sleep(0.02 + 0.013 * i)
    pid = os.fork()
    if pid == 0:
        signal.alarm(15)  # a child waiting for a parent thread dies here
        for h in (f[0], t, ct, scratch, moved):
            read(h)
        if attempt(lambda: t.append(np.arange(3).astype(">i8").view(DT))) == 0:
            print("a child's append went through", file=sys.stderr, flush=True)
            os._exit(3)
        # Only a lock a parent thread held at the fork refuses the write
        # before the growing tables: the parent never moves that HDU.
        refused = attempt(lambda: scratch.write(np.full((1, 16), i + 1, "i4"), start=(i, 0)),
                          [t for t in FORK_TEXTS if t != STALE])
        refused += 2 * attempt(lambda: moved.write(np.full((1, 16), i + 1, "i4"), start=(i, 0)))
        attempt(f.close)
        os._exit(10 + refused)
    children.append(pid)
codes = []
for pid in children:
    _, status = os.waitpid(pid, 0)
    codes.append(os.waitstatus_to_exitcode(status))
stop.set()
for th in threads:
    th.join(60)
    assert not th.is_alive()
f.close()
g = skyloom.FITS(path)
assert g["T"].nrows == 10 + appended["T"], (g["T"].nrows, appended)
assert g["CT"].nrows == 10 + appended["CT"], (g["CT"].nrows, appended)
rows, moved_rows = g["SCRATCH"].read(), g["MOVED"].read()
for i, code in enumerate(codes):
    assert code in (10, 11, 12, 13), codes
    refused = code - 10
    assert (rows[i] == (0 if refused & 1 else i + 1)).all(), (i, code, rows[i])
    assert (moved_rows[i] == (0 if refused & 2 else i + 1)).all(), (i, code, moved_rows[i])
print("children", codes)
"""


@fork_beside_busy_thread
def test_forks_while_threads_change_the_file(tmp_path):
    out = run_process([sys.executable, "-c", FORK_STRESS, str(tmp_path / "f.fits"), "8"], capture_output=True,
                      text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stderr == ""
    assert "children" in out.stdout


@pytest.mark.parametrize("seed", [1, 2])
def test_objects_opened_beside_the_writers_changes_read_right_or_refused_and_never_wait_for_good(tmp_path, seed):
    from test_reader_beside_writer import run_mixed_changes_beside_readers
    run_mixed_changes_beside_readers(tmp_path / "t.fits", 1.0, seed)
