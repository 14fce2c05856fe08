"""Fixed-width binary-table writers beside other threads: appends, item
assignments and column edits do their byte work with the interpreter lock
released, so pure-Python threads run during them; several threads writing
tables of one file leave exactly the bytes their calls must give; errors
raised inside that work are the same on every thread and change nothing."""
import itertools
import time

import numpy as np
import pytest

import skyloom
from conftest import bintable_hdu, card, card_values, fits_bytes, kv, walk_hdus
from test_threads import errors_on_threads, fitsverify_ok, python_steps_inside, python_worker, run_threads


def table_at(raw, extname, dtype):
    """The rows of table `extname` decoded from the file's bytes with numpy, by the header's own sizes."""
    for h in walk_hdus(raw):
        values = card_values(h["cards"])
        if values.get("EXTNAME") == extname:
            nrows, width = int(values["NAXIS2"]), int(values["NAXIS1"])
            assert np.dtype(dtype).itemsize == width, (extname, width)
            start = h["data_start"]
            return np.frombuffer(raw[start:start + nrows * width], dtype=dtype)
    raise KeyError(extname)



# ---- a pure-Python thread runs inside long writer calls ----------------------------------------------

LONG_ROWS = 100_000
EXTRA = [f"d{i}" for i in range(24)]   # columns the delete kind takes away, one per call
LONG_DTYPE = [("a", "i8"), ("b", "f8", (3,))] + [(n, "f4") for n in EXTRA]


def long_rows(n):
    # Native byte order: a swapped copy made by numpy would itself let go of the interpreter lock.
    rows = np.zeros(n, LONG_DTYPE)
    rows["a"] = np.arange(n)
    rows["b"] = np.arange(n)[:, None] * [1.0, 2.0, 3.0]
    return rows


column_numbers = itertools.count()

# Each call is one engine call on the table "T" (followed by an image, which
# every resize moves); its input is made before the call.
LONG_WRITES = {
    "append": (lambda t: long_rows(20_000), lambda t, v: t.append(v)),
    "row slice assignment": (lambda t: long_rows(LONG_ROWS), lambda t, v: t.__setitem__(slice(None), v)),
    "column assignment": (lambda t: np.ones((LONG_ROWS, 3)), lambda t, v: t.__setitem__("b", v)),
    "cell assignment": (lambda t: np.ones((LONG_ROWS, 3)), lambda t, v: t["b"].__setitem__(slice(None), v)),
    # One field: the cells of a field of several would be gathered by a numpy copy, which lets go of the
    # interpreter lock itself.
    "column subset assignment": (lambda t: np.ones(LONG_ROWS, [("b", "f8", (3,))]),
                                 lambda t, v: t[["b"]].__setitem__(slice(None), v)),
    "insert_column": (lambda t: np.ones(len(t)), lambda t, v: t.insert_column(f"x{next(column_numbers)}", v)),
    "delete_column": (lambda t: EXTRA[len(LONG_DTYPE) - t.header["TFIELDS"]], lambda t, v: t.delete_column(v)),
}


@pytest.mark.parametrize("kind", sorted(LONG_WRITES))
def test_python_thread_runs_during_a_long_table_write(tmp_path, kind):
    # As test_threads' long-read test: with a switch interval far longer than
    # the test, the counter runs only when the writing thread lets go of the
    # interpreter lock, between its two looks at the count inside the call.
    path = tmp_path / "long.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_table(long_rows(LONG_ROWS), extname="T")
        f.write_image(np.zeros((64, 64), "f4"), extname="AFTER")
    make, call = LONG_WRITES[kind]
    with skyloom.FITS(path, "r+") as f:
        t = f["T"]
        call(t, make(t))  # metadata and page cache warm

        def look(k):
            value = make(t)
            return lambda: call(t, value)
        inside = python_steps_inside(look)
        np.testing.assert_array_equal(f["AFTER"].read(), np.zeros((64, 64), "f4"))
    assert inside > 0, f"a Python thread never ran during a table {kind}"
    fitsverify_ok(path)


# ---- several writers of one file -------------------------------------------------------------------

APP_DTYPE = [("id", ">i8"), ("v", ">f8")]
ASG_DTYPE = [("id", ">i8"), ("v", ">f8"), ("w", ">f8")]
APP_START = 4096          # 64 KiB: every append resizes with the interpreter lock released
ASG_ROWS = 8192           # half the rows, 96 KiB, per assignment
EDIT_ROWS = 8192
BATCH = 100
APPENDS = 12
ASSIGNS = 15
EDITS = 6
TAIL = np.arange(48 * 48, dtype=">i4").reshape(48, 48)


def app_batch(tag, k):
    rows = np.zeros(BATCH, APP_DTYPE)
    rows["id"] = tag * 100_000 + k * BATCH + np.arange(BATCH)
    rows["v"] = rows["id"] * 0.5
    return rows


def asg_half(value, n):
    rows = np.zeros(n, ASG_DTYPE)
    rows["v"], rows["w"] = value, -value
    return rows


def check_app(t):
    n = len(t)
    assert (n - APP_START) % BATCH == 0 and n <= APP_START + 2 * APPENDS * BATCH
    np.testing.assert_array_equal(t["id"][:APP_START], np.arange(APP_START))
    np.testing.assert_array_equal(t["v"], t["id"] * 0.5)
    seen = {1: [], 2: []}
    for start in range(APP_START, n, BATCH):  # every append whole, in its thread's order
        ids = t["id"][start:start + BATCH]
        tag, k = divmod(int(ids[0]), 100_000)
        np.testing.assert_array_equal(ids, app_batch(tag, k // BATCH)["id"])
        seen[tag].append(k // BATCH)
    for ks in seen.values():
        assert ks == list(range(len(ks)))
    return seen


def check_asg(t):
    np.testing.assert_array_equal(t["id"], np.arange(ASG_ROWS))
    np.testing.assert_array_equal(t["w"], -t["v"])
    for half in (t["v"][0::2], t["v"][1::2]):  # each assignment lands whole
        assert (half == half[0]).all()


def check_edit(t, final=False):
    names = list(t.dtype.names)
    assert names in (["id", "v"], ["id", "v", "x"]) if not final else names == ["id", "v", "x"]
    np.testing.assert_array_equal(t["id"], np.arange(EDIT_ROWS))
    assert (t["v"] == t["v"][0]).all()
    if "x" in names:
        np.testing.assert_array_equal(t["x"], np.arange(EDIT_ROWS) * 2.0)


def build_shared(path):
    app = np.zeros(APP_START, APP_DTYPE)
    app["id"] = np.arange(APP_START)
    app["v"] = app["id"] * 0.5
    asg = asg_half(0.0, ASG_ROWS)
    asg["id"] = np.arange(ASG_ROWS)
    edit = np.zeros(EDIT_ROWS, APP_DTYPE)
    edit["id"] = np.arange(EDIT_ROWS)
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.arange(16, dtype="i2"))
        f.write_table(app, extname="APP")
        f.write_table(asg, extname="ASG")
        f.write_table(edit, extname="EDIT")
        f.write_image(TAIL, extname="TAIL")


def test_table_writers_of_one_file_beside_readers_and_python_threads(tmp_path):
    path = tmp_path / "shared.fits"
    build_shared(path)
    f = skyloom.FITS(path, "r+")
    app, asg, edit, tail = f["APP"], f["ASG"], f["EDIT"], f["TAIL"]
    x = np.arange(EDIT_ROWS) * 2.0

    def appender(tag):
        def run():
            for k in range(APPENDS):
                app.append(app_batch(tag, k))
        run.__name__ = f"append_{tag}"
        return run

    keys = []

    def header_edits(stop):
        # Header changes all along: appends and column edits prepared before one start again.
        while not stop.is_set():
            k = len(keys)
            app.header[f"KEY{k}"] = k
            edit.header[f"KEY{k}"] = k
            keys.append(k)
            time.sleep(0.0005)

    def assign_even():
        for k in range(ASSIGNS):
            asg[["v", "w"]][::2] = asg_half(k + 1.0, ASG_ROWS // 2)

    def assign_odd():
        for k in range(ASSIGNS):
            rows = asg_half(100.0 + k, ASG_ROWS // 2)
            rows["id"] = np.arange(1, ASG_ROWS, 2)
            asg[1::2] = rows

    def edit_columns():
        for _ in range(EDITS):
            edit.insert_column("x", x)
            edit.delete_column("x")
        edit.insert_column("x", x)

    def assign_edit():
        # The same object as the column edits.
        for k in range(ASSIGNS):
            edit["v"] = np.full(EDIT_ROWS, float(k))

    def reader(stop):
        while not stop.is_set():
            check_app(app.read())
            check_asg(asg.read())
            check_edit(edit.read())
            np.testing.assert_array_equal(tail.read(), TAIL)

    spins = [python_worker(0), python_worker(1)]
    run_threads([appender(1), appender(2), assign_even, assign_odd, edit_columns, assign_edit],
                beside=[header_edits, reader, reader] + [s[0] for s in spins])
    assert all(rounds for _, rounds in spins), "a Python thread never ran"
    assert keys, "no header change ran beside the writers"
    raw = f.to_bytes()
    f.close()

    seen = check_app(table_at(raw, "APP", APP_DTYPE))
    assert seen == {1: list(range(APPENDS)), 2: list(range(APPENDS))}
    got_asg = table_at(raw, "ASG", ASG_DTYPE)
    check_asg(got_asg)
    assert got_asg["v"][0] == ASSIGNS and got_asg["v"][1] == 100.0 + ASSIGNS - 1
    got_edit = table_at(raw, "EDIT", APP_DTYPE + [("x", ">f8")])
    check_edit(got_edit, final=True)
    assert got_edit["v"][0] == ASSIGNS - 1
    with skyloom.FITS(path, "r") as g:
        np.testing.assert_array_equal(g["TAIL"].read(), TAIL)
        for name in ("APP", "EDIT"):
            assert [g[name].header[f"KEY{k}"] for k in keys] == keys
    fitsverify_ok(path)


# ---- errors inside the released work ---------------------------------------------------------------

ERR_ROWS = 10_000  # 160 KiB: every call below runs released


def err_rows():
    rows = np.zeros(ERR_ROWS, APP_DTYPE)
    rows["id"] = np.arange(ERR_ROWS)
    return rows


def err_file(tmp_path, fault):
    path = tmp_path / "err.fits"
    if fault == "damaged header":
        # GCOUNT = 2 declares twice the rows' bytes: a resize of it is refused.
        rows = err_rows()
        hdu = bintable_hdu(rows, payload=rows.tobytes() * 2, cards=["EXTNAME = 'T'"])
        path.write_bytes(fits_bytes(hdu.replace(card(kv("GCOUNT", 1)), card(kv("GCOUNT", 2)))))
        return path
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.arange(16, dtype="i2"))
        f.write_table(err_rows(), extname="T")
    if fault == "truncated":
        raw = path.read_bytes()
        path.write_bytes(raw[:len(raw) - 2880 * 8])
    return path


ERROR_CALLS = {
    "append": lambda t: t.append(np.zeros(BATCH, APP_DTYPE)),
    "column assignment": lambda t: t.__setitem__("v", np.ones(ERR_ROWS)),
    "cell assignment": lambda t: t["v"].__setitem__(slice(None), np.ones(ERR_ROWS)),
    "insert_column": lambda t: t.insert_column("x", np.ones(ERR_ROWS)),
    "delete_column": lambda t: t.delete_column("v"),
}
RESIZES = ["append", "insert_column", "delete_column"]
FAULTS = {  # mode, error, message, the kinds it refuses
    "read-only": ("r", OSError, "was opened read-only", sorted(ERROR_CALLS)),
    "truncated": ("r+", OSError, "table data unit ends at byte", sorted(ERROR_CALLS)),
    "damaged header": ("r+", ValueError, "the header declares a data unit of 320000 bytes", RESIZES),
}


@pytest.mark.parametrize("fault, kind", [(fault, kind) for fault, (*_, kinds) in FAULTS.items() for kind in kinds])
def test_table_write_errors_are_the_same_on_every_thread(tmp_path, fault, kind):
    mode, error, message, _ = FAULTS[fault]
    path = err_file(tmp_path, fault)
    call = ERROR_CALLS[kind]
    before = path.read_bytes()
    f = skyloom.FITS(path, mode)
    t = f["T"]
    with pytest.raises(error, match=message) as first:
        call(t)
    want = (error, str(first.value))
    assert errors_on_threads(lambda: call(t), times=5) == [want] * 20
    assert f.to_bytes() == before and len(f) == len(walk_hdus(before))
    if mode == "r+":
        f[0].header["AFTER"] = 1  # not tainted: a header change still goes through
    else:
        np.testing.assert_array_equal(t.read()["id"], np.arange(ERR_ROWS))
    f.close()
