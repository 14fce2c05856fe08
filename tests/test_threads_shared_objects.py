"""One HDU object shared by a pool of threads: a call that meets another
thread's call on the same object waits for it and then runs, with no retry
loop in the caller; buffering contexts always leave; only a hook that calls
back into the object its own call converts for is refused "Already borrowed",
at once."""
import threading

import numpy as np
import pytest

import skyloom
from skyloom import Rice1
from test_threads import fitsverify_ok, run_workers, setting_when_all_end

ROWS0 = 20          # rows before the threads start
TILE = 16           # rows per tile of the compressed kinds
CALLS = 12          # appends per appender
PER_CALL = 3        # rows per append
CONTEXTS = 60       # appending() / extending() blocks, two calls each
POOL_ROWS = 5000    # rows of the pool's table: whole reads let go of the interpreter lock


def tagged(tag, first, n):
    """n rows of appender `tag`, numbered from `first`."""
    a = np.zeros(n, [("tag", "i4"), ("seq", "i4"), ("val", "f8")])
    a["tag"] = tag
    a["seq"] = np.arange(first, first + n)
    a["val"] = a["seq"] * 0.5 + tag
    return a


def initial_rows():
    return tagged(0, 0, POOL_ROWS)


def assert_rows_in_call_order(rows, appenders):
    """The rows of every appender are all there, each appender's in the order it appended them."""
    np.testing.assert_array_equal(rows[:POOL_ROWS], initial_rows())
    rest = rows[POOL_ROWS:]
    assert len(rest) == appenders * CALLS * PER_CALL
    for tag in range(1, appenders + 1):
        mine = rest[rest["tag"] == tag]
        np.testing.assert_array_equal(mine, tagged(tag, 0, CALLS * PER_CALL))


WIDE = 1024  # values per row: a read of the first rows is large enough to let go of the interpreter lock


def wide_rows(first, n, kind):
    """Rows numbered from `first`: table rows (a number and a wide cell) or image rows."""
    values = np.repeat(np.arange(first, first + n, dtype="i4")[:, None], WIDE, axis=1)
    if kind == "extending":
        return values
    a = np.zeros(n, [("n", "i4"), ("v", "i4", (WIDE,))])
    a["n"] = np.arange(first, first + n)
    a["v"] = values
    return a


@pytest.mark.parametrize("kind", ["appending", "extending"])
def test_context_exit_beside_reads_of_the_same_hdu_leaves_the_context(kind):
    # A reader of the HDU holds it while its byte work runs without the
    # interpreter lock; an exit that meets it waits, then writes the rows.
    f = skyloom.FITS("mem://", "w+")
    if kind == "appending":
        f.write_table(wide_rows(0, ROWS0, kind), extname="CT", compress=True, ztilelen=TILE)
        insert = f["CT"].append
    else:
        f.write_image(wide_rows(0, ROWS0, kind), extname="CT", compress=Rice1(tile_shape=(TILE, WIDE)))
        insert = f["CT"].extend
    more = [wide_rows(ROWS0 + k * PER_CALL, PER_CALL, kind) for k in range(CONTEXTS * 2)]
    want = np.concatenate([wide_rows(0, ROWS0, kind)] + more)
    context = getattr(f["CT"], kind)
    done = threading.Event()
    reads = []

    def read():
        # A read that meets the other thread's open context waits for its exit.
        while not done.is_set():
            reads.append(len(f["CT"].read()))

    def write():
        try:
            for c in range(CONTEXTS):
                with context():
                    insert(more[2 * c])
                    insert(more[2 * c + 1])
        finally:
            done.set()

    errors = []
    run_workers([read, write], errors)
    assert errors == []
    assert all(ROWS0 <= n <= len(want) and (n - ROWS0) % (2 * PER_CALL) == 0 for n in reads)
    np.testing.assert_array_equal(f["CT"].read(), want)
    f.close()


def make_table(kind):
    f = skyloom.FITS("mem://", "w+")
    if kind == "bintable":
        f.write_table(initial_rows(), extname="T")
    elif kind == "ascii":
        f.create_ascii_table_hdu(initial_rows().dtype, 0, extname="T")
        f["T"].append(initial_rows())
    else:
        f.write_table(initial_rows(), extname="T", compress=True, ztilelen=TILE)
    return f


@pytest.mark.parametrize("kind", ["bintable", "ascii", "compressed"])
def test_a_pool_mixing_calls_on_one_table_object_needs_no_retry(kind, tmp_path):
    f = make_table(kind)
    t = f["T"]
    done = threading.Event()
    first = initial_rows()

    # An append names the columns it fills: it runs while the extra column
    # of insert_columns is absent (a lock of the test's own, not a retry).
    schema = threading.Lock()

    def direct_appends():
        for k in range(CALLS):
            with schema:
                t.append(tagged(1, k * PER_CALL, PER_CALL))

    def batched_appends():
        for k in range(0, CALLS, 3):
            with schema, t.appending():
                for j in range(k, k + 3):
                    t.append(tagged(2, j * PER_CALL, PER_CALL))

    def assign_items():
        # The values the first rows already hold: every reader sees them unchanged.
        for k in range(30):
            r = k * 97 % POOL_ROWS
            t[["tag", "seq", "val"]][r:r + 1] = first[r:r + 1]
            t["val"][0:60:3] = first["val"][0:60:3]

    def insert_columns():
        for k in range(6):
            with schema:
                t.insert_column("extra", np.full(len(t), k, "i2"))
                t.delete_column("extra")

    def read():
        while not done.is_set():
            rows = t.read(columns=["tag", "seq", "val"])
            np.testing.assert_array_equal(rows[:POOL_ROWS], first)
            for tag in (1, 2):
                seq = rows[rows["tag"] == tag]["seq"]
                np.testing.assert_array_equal(seq, np.arange(len(seq)))
            np.testing.assert_array_equal(t["val"][[3, 0, 7]], first["val"][[3, 0, 7]])

    writers = [direct_appends, batched_appends, assign_items]
    if kind == "bintable":
        writers.append(insert_columns)  # schema edits of the other kinds are refused by design

    errors = []
    run_workers([read, read] + setting_when_all_end(writers, done), errors)
    assert errors == []
    assert_rows_in_call_order(t.read(columns=["tag", "seq", "val"]), appenders=2)
    path = tmp_path / "pool.fits"
    path.write_bytes(f.to_bytes())
    fitsverify_ok(path)


class DtypeCallingBack:
    """A dtype-like object whose dtype, read while its call holds the file, calls `back`."""

    def __init__(self, back):
        self.back = back

    @property
    def dtype(self):
        self.back()
        return np.dtype("u1")


def names_calling_back(back):
    """names= whose iteration, done while its call holds the table, calls `back`."""
    back()
    yield "tag"


def recording(back, seen):
    """`back`, noting the RuntimeError it raises in `seen` (numpy before 2.0
    turns an error inside a dtype property into its own TypeError)."""
    def call():
        try:
            return back()
        except RuntimeError as e:
            seen.append(str(e))
            raise
    return call


HOOKS = {
    # create_image_hdu holds the file exclusively while it reads the dtype.
    "file": lambda f, t, seen: f.create_image_hdu(DtypeCallingBack(recording(f.to_bytes, seen)), [3]),
    # append holds the table exclusively while it reads names=.
    "table": lambda f, t, seen: t.append([np.ones(2, "i4")], names=names_calling_back(recording(t.read, seen))),
}


@pytest.mark.parametrize("hook", HOOKS)
def test_a_hook_calling_back_into_its_own_object_is_refused_at_once(hook):
    # On a worker thread, with another thread reading the same table
    # meanwhile: the conflict with the call's own borrow is still refused
    # at once (waiting would never end), and nothing stays borrowed.
    f = skyloom.FITS("mem://", "w+")
    t = f.write_table(np.zeros(3, [("tag", "i4")]), extname="T")
    before = f.to_bytes()
    done = threading.Event()
    got = []

    def call():
        try:
            with pytest.raises((RuntimeError, TypeError)):
                HOOKS[hook](f, t, got)
        finally:
            done.set()

    def read():
        while not done.is_set():
            assert len(t.read()) == 3

    errors = []
    run_workers([call, read], errors)
    assert errors == []
    assert got == ["Already borrowed"]
    assert f.to_bytes() == before and len(f) == 2
    t.append(np.ones(2, [("tag", "i4")]))  # nothing left borrowed
    assert len(f.to_bytes()) > 0 and len(t) == 5


def test_hooks_crossing_into_each_others_busy_table_are_refused_not_deadlocked():
    # Each append's names= hook waits until both appends hold their own
    # table, then reads the other one. Waiting there would never end: the
    # read is refused at once, its append fails with its table unchanged
    # and lets go of it, so the other append's read may then go through.
    f = skyloom.FITS("mem://", "w+")
    tables = [f.write_table(np.zeros(3, [("tag", "i4")]), extname=f"T{i}") for i in range(2)]
    both_inside = threading.Barrier(2)
    got = {}

    def names(other):
        both_inside.wait()
        other.read()
        yield "tag"

    def append(i):
        def run():
            try:
                tables[i].append([np.ones(2, "i4")], names=names(tables[1 - i]))
                got[i] = "ok"
            except RuntimeError as e:
                got[i] = str(e)
        run.__name__ = f"append_{i}"
        return run

    errors = []
    run_workers([append(0), append(1)], errors)
    assert errors == []
    assert "Already borrowed" in got.values() and set(got.values()) <= {"ok", "Already borrowed"}
    assert [len(t) for t in tables] == [5 if got[i] == "ok" else 3 for i in range(2)]
    for t in tables:
        t.append(np.ones(2, [("tag", "i4")]))  # nothing left borrowed
    g = skyloom.FITS.from_bytes(f.to_bytes())
    assert [len(g[f"T{i}"]) for i in range(2)] == [len(t) for t in tables]
