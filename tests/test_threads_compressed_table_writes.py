"""Writers of tile-compressed tables (FITS.write_table(compress=...),
CompressedTableHDU.write, append and the drains and exit of appending(),
item assignments, repack) do their encode and I/O with the interpreter lock
released: a pure-Python thread runs during a long call; threads appending
to, assigning to and rewriting one compressed table leave exactly the rows
their calls give (read back by funpack and checked by fitsverify), readers
beside them see every call whole; errors raised in that work are the same
on every thread and change nothing."""
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import needs
from test_threads import (assert_python_runs_inside_writes, assert_writes_fail_alike_on_threads, cut_file_end,
                          fitsverify_ok, python_worker, run_threads)

needs_tools = needs("funpack", "fitsverify")

DTYPE = [("tag", "i4"), ("seq", "i8"), ("val", "f8"), ("name", "U8")]  # text reads back as str


def tagged(tag, first, n, salt=0):
    """n rows of writer `tag`, numbered from `first`; `salt` changes the values."""
    a = np.zeros(n, DTYPE)
    a["tag"] = tag
    a["seq"] = np.arange(first, first + n)
    a["val"] = (a["seq"] * 7919 % 1000003) * 0.5 + salt
    a["name"] = np.char.add("r", (a["seq"] % 100000).astype("U5"))
    return a


def funpacked_rows(path, tmp_path, extname):
    """The rows of HDU `extname` as funpack restores the uncompressed table,
    read by the plain table reader."""
    out = tmp_path / "funpacked.fits"
    out.unlink(missing_ok=True)
    subprocess.run(["funpack", "-O", str(out), str(path)], check=True, capture_output=True)
    with skyloom.FITS(out) as g:
        return g[extname].read()


# ---- a pure-Python thread runs during a long write --------------------------

LONG_ROWS = 60_000  # 1.6 MiB of rows
LONG_TILE = 5_000

# Inputs made before the timed calls, native order: the calls make no numpy
# copy (numpy would let go of the lock itself while it copies).
WHOLE = tagged(0, 0, LONG_ROWS, salt=1)
MORE = tagged(1, 0, 4 * LONG_TILE)
VALS = np.arange(LONG_ROWS) * 0.25
BAND = tagged(2, 0, 10_000, salt=3)


def long_file(path):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_table(tagged(0, 0, LONG_ROWS), extname="ZT", compress=True, ztilelen=LONG_TILE)
        f.write_table(tagged(0, 0, LONG_TILE), extname="ZA", compress=True, ztilelen=LONG_TILE)
        f.write_image(np.zeros((64, 2048), ">f8"), extname="IMG")


def drain_in_context(f):
    z = f["ZA"]
    z._set_pending_cap_for_testing(0)  # every append drains its whole tiles at once
    with z.appending():
        z.append(MORE)


def buffered_exit(f):
    # The rows are buffered first (untimed); the timed call is the exit
    # that encodes and appends them.
    z = f["ZA"]
    z._set_pending_cap_for_testing(1 << 40)
    ctx = z.appending()
    ctx.__enter__()
    z.append(MORE)
    return lambda: ctx.__exit__(None, None, None)


def orphan_heap(f):
    f["ZT"]["val"] = VALS + 1


# kind: (set-up run before each timed call, the timed call); a set-up that
# returns a callable gives the call itself.
LONG_WRITES = {
    "write_table(compress=True)": (None, lambda f: f.write_table(WHOLE, compress=True, ztilelen=LONG_TILE)),
    "compressed write": (None, lambda f: f["ZT"].write(WHOLE)),
    "compressed append": (None, lambda f: f["ZA"].append(MORE)),
    "compressed appending() drain": (None, drain_in_context),
    "compressed appending() exit": (buffered_exit, None),
    "compressed column assignment": (None, lambda f: f["ZT"].__setitem__("val", VALS)),
    "compressed row assignment": (None, lambda f: f["ZT"].__setitem__(slice(20_000, 30_000), BAND)),
    "compressed column rows assignment": (None, lambda f: f["ZT"]["val"].__setitem__(slice(5000, 45_000),
                                                                                 VALS[:40_000])),
    "compressed single-row assignment": (None, lambda f: f["ZT"].__setitem__(7, BAND[0])),
    "compressed repack": (orphan_heap, lambda f: f["ZT"].repack()),
}


@pytest.mark.parametrize("kind", sorted(LONG_WRITES))
def test_python_thread_runs_during_a_long_compressed_table_write(tmp_path, kind):
    # As the long-read test of test_threads: with a 30 s switch interval the
    # counter gets the interpreter lock only when the writing thread lets go
    # of it.
    setup, call = LONG_WRITES[kind]
    path = tmp_path / "long.fits"
    long_file(path)
    assert_python_runs_inside_writes(path, setup, call, kind)


# ---- many writers of one compressed table -------------------------------------

TILE = 1000
APPENDS = 8         # calls per appender
PER_APPEND = 2500   # rows per call: 2.5 tiles, so the partial last tile is merged often
START = 3500        # rows before the appenders start


@needs_tools
def test_threads_appending_to_one_compressed_table_leave_every_row(tmp_path):
    # Two threads append to one table through its HDU object while readers
    # see whole appends only, each writer's rows in the order it wrote them;
    # a third thread streams rows into the table before it through
    # appending(), every batch drained (a context is one per object, and
    # refuses reads: it gets a table of its own).
    path = tmp_path / "appends.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_table(tagged(0, 0, START), extname="S", compress=True, ztilelen=TILE)
        f.write_table(tagged(0, 0, START), extname="Z", compress=True, ztilelen=TILE)
        f.write_image(np.arange(4096, dtype=">i4"), extname="AFTER")
    f = skyloom.FITS(path, "r+")
    z, s = f["Z"], f["S"]

    def appender(tag):
        def run():
            for k in range(APPENDS):
                z.append(tagged(tag, k * PER_APPEND, PER_APPEND, salt=tag))
        run.__name__ = f"append_{tag}"
        return run

    def in_context():
        s._set_pending_cap_for_testing(0)
        with s.appending():
            for k in range(APPENDS):
                s.append(tagged(3, k * PER_APPEND, PER_APPEND, salt=3))

    def check(rows):
        np.testing.assert_array_equal(rows[:START], tagged(0, 0, START))
        for tag in (1, 2):
            mine = rows[rows["tag"] == tag]
            assert len(mine) % PER_APPEND == 0, (tag, len(mine))
            np.testing.assert_array_equal(mine, tagged(tag, 0, len(mine), salt=tag))

    def read():
        for _ in range(20):
            check(z.read())

    spin, rounds = python_worker(0)
    run_threads([appender(1), appender(2), in_context, read], beside=[spin])
    assert rounds
    final = z.read()
    assert len(final) == START + 2 * APPENDS * PER_APPEND
    check(final)
    streamed = np.concatenate([tagged(0, 0, START), tagged(3, 0, APPENDS * PER_APPEND, salt=3)])
    np.testing.assert_array_equal(s.read(), streamed)
    np.testing.assert_array_equal(f["AFTER"].read(), np.arange(4096))
    f.close()
    fitsverify_ok(path)
    np.testing.assert_array_equal(funpacked_rows(path, tmp_path, "Z"), final)
    np.testing.assert_array_equal(funpacked_rows(path, tmp_path, "S"), streamed)


ASSIGN_ROWS = 20_000
BLOCK = 250          # rows per assignment: four per tile, the two threads' blocks alternate
ROUNDS = 6


def assigned(k, first, n):
    """Block values of round k (k = -1: the table as built)."""
    return tagged(0, first, n, salt=0 if k < 0 else 1000 * (k + 1))


@needs_tools
def test_threads_assigning_one_compressed_table_leave_exact_rows(tmp_path):
    # Two threads assign alternate blocks of rows, so every tile is decoded,
    # patched and encoded again by both; one repacks meanwhile. Readers see
    # every block as one round wrote it.
    path = tmp_path / "assign.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_table(assigned(-1, 0, ASSIGN_ROWS), extname="Z", compress=True, ztilelen=TILE)
        f.write_image(np.arange(4096, dtype=">i4"), extname="AFTER")
    f = skyloom.FITS(path, "r+")
    z = f["Z"]
    starts = range(0, ASSIGN_ROWS, BLOCK)

    def assigner(parity):
        def run():
            for k in range(ROUNDS):
                for s in starts[parity::2]:
                    z[s:s + BLOCK] = assigned(k, s, BLOCK)
        run.__name__ = f"assign_{parity}"
        return run

    def column_assigner():
        # The same values again through the column handle: nothing changes
        # that a reader could see, but the tiles are rewritten.
        for _ in range(ROUNDS):
            z["seq"] = np.arange(ASSIGN_ROWS)

    def repacker():
        for _ in range(ROUNDS):
            z.repack()

    def block_round(rows, s):
        for k in range(-1, ROUNDS):
            if np.array_equal(rows[s:s + BLOCK], assigned(k, s, BLOCK)):
                return k
        raise AssertionError(f"rows {s}..{s + BLOCK - 1} mix rounds")

    def read():
        for _ in range(15):
            rows = z.read()
            for s in starts:
                block_round(rows, s)

    spin, rounds = python_worker(0)
    run_threads([assigner(0), assigner(1), column_assigner, repacker, read, read], beside=[spin])
    assert rounds
    final = z.read()
    assert [block_round(final, s) for s in starts] == [ROUNDS - 1] * len(starts)
    np.testing.assert_array_equal(f["AFTER"].read(), np.arange(4096))
    f.close()
    fitsverify_ok(path)
    np.testing.assert_array_equal(funpacked_rows(path, tmp_path, "Z"), final)


@needs_tools
def test_reads_during_rewrites_and_new_compressed_tables_see_one_whole_table(tmp_path):
    # One thread rewrites a compressed table, alternating two whose tiles
    # compress to other sizes (its data unit grows and shrinks, the HDUs
    # after it move); another adds compressed tables at the end of the file.
    first, second = tagged(0, 0, 30_000, salt=1), tagged(0, 0, 30_000, salt=2)
    second["name"] = "x"
    path = tmp_path / "rewrite.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_table(first, extname="Z", compress=True, ztilelen=TILE)
        f.write_image(np.arange(4096, dtype=">i4"), extname="AFTER")
    f = skyloom.FITS(path, "r+")
    z = f["Z"]
    added = 6

    def rewrite():
        for k in range(12):
            z.write(second if k % 2 == 0 else first)

    def add_tables():
        for k in range(added):
            f.write_table(tagged(k, 0, 20_000), extname=f"NEW{k}", compress=True, ztilelen=TILE)

    def read():
        for _ in range(20):
            rows = z.read()
            assert np.array_equal(rows, first) or np.array_equal(rows, second)
            np.testing.assert_array_equal(f["AFTER"].read(), np.arange(4096))

    spin, rounds = python_worker(0)
    run_threads([rewrite, add_tables, read, read], beside=[spin])
    assert rounds
    np.testing.assert_array_equal(z.read(), first)
    for k in range(added):
        np.testing.assert_array_equal(f[f"NEW{k}"].read(), tagged(k, 0, 20_000))
    f.close()
    fitsverify_ok(path)
    np.testing.assert_array_equal(funpacked_rows(path, tmp_path, "Z"), first)
    np.testing.assert_array_equal(funpacked_rows(path, tmp_path, f"NEW{added - 1}"), tagged(added - 1, 0, 20_000))


# ---- errors inside the released byte work ------------------------------------

def error_file(path, last):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_table(tagged(0, 0, 20_000), extname="Z", compress=True, ztilelen=TILE)
        f["Z"][0:100] = tagged(0, 0, 100, salt=5)  # an orphaned tile, for repack to reclaim
        if not last:
            f.write_image(np.zeros((16, 4096), ">i4"), extname="TAIL")


def read_only(path):
    error_file(path, last=False)
    return "r"


def cut_heap(path):
    # The compressed table is last, and its heap is cut short.
    error_file(path, last=True)
    cut_file_end(path)
    return "r+"


ROWS_IN = tagged(0, 0, 20_000, salt=7)

# (writer, damage): the writers whose byte work runs released, on a file
# that refuses them from inside that work. (An appending() context is one
# per object, so its drains are not called from several threads here.)
ERROR_CASES = {
    "write, read-only": (lambda f: f["Z"].write(ROWS_IN), read_only),
    "append, read-only": (lambda f: f["Z"].append(ROWS_IN), read_only),
    "assignment, read-only": (lambda f: f["Z"].__setitem__(slice(0, 5000), ROWS_IN[:5000]), read_only),
    "repack, read-only": (lambda f: f["Z"].repack(), read_only),
    "append, cut heap": (lambda f: f["Z"].append(ROWS_IN), cut_heap),
    "assignment, cut heap": (lambda f: f["Z"].__setitem__(slice(0, 5000), ROWS_IN[:5000]), cut_heap),
    "repack, cut heap": (lambda f: f["Z"].repack(), cut_heap),
}


@pytest.mark.parametrize("case", sorted(ERROR_CASES))
def test_errors_inside_released_compressed_table_writes_are_the_same_on_every_thread(tmp_path, case):
    call, damage = ERROR_CASES[case]
    path = tmp_path / "refused.fits"
    mode = damage(path)
    assert_writes_fail_alike_on_threads(path, mode, call, times=6)
