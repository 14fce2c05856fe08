"""Writers of binary tables with variable-length columns (whole writes,
appends, item assignments, column inserts and deletes, heap repacks) let go of the interpreter lock for their byte work:
pure-Python threads run during a long call, several threads writing one
file end with exactly the bytes their calls must give (decoded here with
numpy), a header change committed by another thread makes a write start
again instead of failing, and errors raised inside the released work are
the same on every thread and leave the file as it was."""

import numpy as np
import pytest

import skyloom
from conftest import card_values, walk_hdus
from test_threads import error_alone, errors_on_threads, fitsverify_ok, python_steps_inside, python_worker, run_threads

VAR_DTYPES = {"v": "f8", "s": "S1"}


def cell_v(i, tag, size):
    return np.arange(size, dtype="f8") + i * 1000 + tag


def cell_s(i, tag):
    return f"r{i}t{tag}" * (i % 3)


def rows(ids, tag=0, size=None):
    """Input rows: id, a float cell of `size` (default i % 5 + tag % 3) elements, a text cell."""
    v = np.empty(len(ids), object)
    s = np.empty(len(ids), object)
    for k, i in enumerate(ids):
        v[k] = cell_v(i, tag, (i % 5 + tag % 3) if size is None else size)
        s[k] = cell_s(i, tag)
    return {"id": np.asarray(ids, "i8"), "v": v, "s": s}


def decode_columns(raw, extname):
    """{TTYPE: [cell]} of table `extname` (columns 1K, 1PD or 1PA), decoded from the file bytes with numpy."""
    h = next(h for h in walk_hdus(raw) if card_values(h["cards"]).get("EXTNAME") == extname)
    vals = card_values(h["cards"])
    width, nrows, pcount = int(vals["NAXIS1"]), int(vals["NAXIS2"]), int(vals["PCOUNT"])
    names = [vals[f"TTYPE{i}"] for i in range(1, int(vals["TFIELDS"]) + 1)]
    forms = [vals[f"TFORM{i}"][:3] for i in range(1, len(names) + 1)]
    assert set(forms) <= {"1K", "1PD", "1PA"}, forms
    dt = np.dtype([(n, ">i8") if f == "1K" else (n, ">i4", 2) for n, f in zip(names, forms)])
    assert dt.itemsize == width
    main = width * nrows
    assert int(vals.get("THEAP", main)) == main
    table = np.frombuffer(raw, dt, nrows, h["data_start"])
    heap = raw[h["data_start"] + main:h["data_start"] + main + pcount]
    out = {}
    for n, f in zip(names, forms):
        if f == "1K":
            out[n] = table[n].tolist()
            continue
        unit = 8 if f == "1PD" else 1
        assert all(o + unit * c <= pcount for c, o in table[n])
        out[n] = [np.frombuffer(heap, ">f8", c, o) if f == "1PD" else heap[o:o + c].decode("ascii")
                  for c, o in table[n]]
    return out


def decode(raw, extname):
    """[(id, v, s)] of table `extname`, decoded from the file bytes with numpy."""
    c = decode_columns(raw, extname)
    assert list(c) == ["id", "v", "s"]
    return list(zip(c["id"], c["v"], c["s"]))


def expect(ids_tags, size=None):
    """What decode gives for rows written by rows()."""
    return [(i, cell_v(i, t, (i % 5 + t % 3) if size is None else size), cell_s(i, t)) for i, t in ids_tags]


def assert_rows(got, want):
    assert [g[0] for g in got] == [w[0] for w in want]
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g[1], w[1])
        assert g[2] == w[2]


def assert_read(a, want):
    """A read of the table (a structured array) against expect()."""
    assert a["id"].tolist() == [w[0] for w in want]
    for k, w in enumerate(want):
        np.testing.assert_array_equal(a["v"][k], w[1])
        assert a["s"][k] == w[2]



# ---- a pure-Python thread runs during a long write ---------------------------------------------

LONG_ROWS = 4000
LONG_CELL = 256  # floats per cell: an 8 MB heap


def new_column(tag, size):
    v = np.empty(LONG_ROWS, object)
    for i in range(LONG_ROWS):
        v[i] = cell_v(i, tag, size)
    return v


def prepare_write(t, k):
    data = rows(range(LONG_ROWS), k, LONG_CELL)
    return lambda: t.write(data)


def prepare_append(t, k):
    data = rows(range(k * 100, k * 100 + 100), k, LONG_CELL)
    return lambda: t.append(data)


def prepare_repack(t, k):
    t["v"] = new_column(k, LONG_CELL)  # the old cells become orphans
    return t.repack


def prepare_assign_column(t, k):
    v = new_column(k, LONG_CELL)
    return lambda: t.__setitem__("v", v)


def prepare_assign_cell(t, k):
    cell = cell_v(k, k, 400)  # more than a block: the resize moves what follows
    return lambda: t["v"].__setitem__(k, cell)


def extra_column(k, size=16):
    x = np.empty(LONG_ROWS, object)
    for i in range(LONG_ROWS):
        x[i] = np.arange(size, dtype="f8") + i + k
    return x


def prepare_insert(t, k):
    x = extra_column(k)
    return lambda: t.insert_column(f"x{k}", x, inner_dtype="f8")


def prepare_delete(t, k):
    t.insert_column(f"x{k}", extra_column(k), inner_dtype="f8")
    return lambda: t.delete_column(f"x{k}")


LONG_CALLS = {"write": prepare_write, "append": prepare_append, "repack": prepare_repack,
              "assign column": prepare_assign_column, "assign cell": prepare_assign_cell,
              "insert column": prepare_insert, "delete column": prepare_delete}


@pytest.mark.parametrize("kind", sorted(LONG_CALLS))
def test_python_thread_runs_during_a_long_vla_write(tmp_path, kind):
    # The counting pattern of test_threads: with a switch interval far
    # longer than the test, the counter runs only where the writing thread
    # lets go of the interpreter lock. The input is built before each look.
    path = tmp_path / "long.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_table(rows(range(LONG_ROWS), 0, LONG_CELL), var_dtypes=VAR_DTYPES, extname="T")
        f.write_image(np.zeros(1 << 19), extname="AFTER")  # 4 MB that a resize of T moves
    with skyloom.FITS(path, "r+") as f:
        t = f["T"]
        inside = python_steps_inside(lambda k: LONG_CALLS[kind](t, k + 1))
    assert inside > 0, f"a Python thread never ran during a {kind} call"
    fitsverify_ok(path)


# ---- several writers of one file ----------------------------------------------------------------

APP_START = 20        # rows of APP before the appends; ids 0..APP_START-1
APP_CALLS = 15        # appends per appending thread, APP_BLOCK rows each
APP_BLOCK = 4
RW_ROWS = 300         # rows of RW, rewritten whole by two threads
RW_WRITES = 12        # whole writes per rewriting thread
N_KEYS = 25           # header cards added to each table while it is written
ED_ROWS = 40          # rows of ED, assigned cell by cell and repacked
ED_APPENDS = 10       # blocks of APP_BLOCK rows appended to ED meanwhile
COL_ROWS = 30         # rows of COL, whose columns are inserted and deleted
COL_EDITS = 20        # columns x0..x19 inserted; each even one deleted right after
BIG_CELL = 200        # floats per RW cell: writes of about 0.5 MB, released


def build_file(path):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.arange(64, dtype="i2"))
        f.write_table(rows(range(APP_START)), var_dtypes=VAR_DTYPES, extname="APP")
        f.write_table(rows(range(RW_ROWS), 0, BIG_CELL), var_dtypes=VAR_DTYPES, extname="RW")
        f.write_table(rows(range(ED_ROWS)), var_dtypes=VAR_DTYPES, extname="ED")
        f.write_table(rows(range(COL_ROWS)), var_dtypes=VAR_DTYPES, extname="COL")
        f.write_image(np.arange(40000, dtype=">f8"), extname="TAIL")  # moved by every resize before it


@pytest.mark.parametrize("python_threads", [0, 2])
def test_vla_writers_of_one_file_give_exactly_their_calls(tmp_path, python_threads):
    path = tmp_path / "many.fits"
    build_file(path)
    f = skyloom.FITS(path, "r+")
    app, rw, ed, col = f["APP"], f["RW"], f["ED"], f["COL"]
    rw_tags = [2 * k + 1 for k in range(RW_WRITES)] + [2 * k + 2 for k in range(RW_WRITES)]
    rw_states = {0: expect([(i, 0) for i in range(RW_ROWS)], BIG_CELL)}
    rw_states.update({t: expect([(i, t) for i in range(RW_ROWS)], BIG_CELL) for t in rw_tags})
    rw_inputs = {t: rows(range(RW_ROWS), t, BIG_CELL) for t in rw_tags}
    ed_tags = 6  # ED row i ends with tag 5 (its last assignment)

    def appender(base):
        def append():
            for c in range(APP_CALLS):
                first = base + c * APP_BLOCK
                app.append(rows(range(first, first + APP_BLOCK), first))
        append.__name__ = f"append_{base}"
        return append

    def rewriter(parity):
        def rewrite():
            for k in range(RW_WRITES):
                rw.write(rw_inputs[2 * k + parity])
        rewrite.__name__ = f"rewrite_{parity}"
        return rewrite

    def assign_cells():
        for tag in range(1, ed_tags):
            for i in range(ED_ROWS):
                ed["v"][i] = cell_v(i, tag, i % 5 + tag % 3)

    def append_ed():
        for c in range(ED_APPENDS):
            first = ED_ROWS + c * APP_BLOCK
            ed.append(rows(range(first, first + APP_BLOCK)))

    def repack():
        for _ in range(10):
            ed.repack()

    edits = [0]

    def edit_headers(stop):
        # Header changes committed between a writer's snapshot and its
        # write make it start again; it does not fail.
        while not stop.is_set() or edits[0] < N_KEYS:
            i = edits[0]
            for h in (rw, app, ed, col):
                if i < N_KEYS:
                    h.header[f"KEY{i}"] = i
                h.header["EDITS"] = i
            edits[0] += 1

    def x_cells(k):
        x = np.empty(COL_ROWS, object)
        for i in range(COL_ROWS):
            x[i] = np.arange(i % 4, dtype="f8") + 100 * k + i
        return x

    def edit_columns():
        for k in range(COL_EDITS):
            col.insert_column(f"x{k}", x_cells(k), inner_dtype="f8")
            if k % 2 == 0:
                col.delete_column(f"x{k}")

    def read_col():
        for _ in range(30):
            a = col.read()
            assert_read(a, expect([(i, 0) for i in range(COL_ROWS)]))
            for name in a.dtype.names[3:]:
                k = int(name[1:])
                for i in range(COL_ROWS):
                    np.testing.assert_array_equal(a[name][i], np.arange(i % 4) + 100 * k + i)

    def read_rw():
        for _ in range(30):
            a = rw.read()
            tag = int(a["v"][0][0]) if len(a["v"][0]) else 0
            assert_read(a, rw_states[tag])  # one whole write, never a mix

    def read_app():
        for _ in range(30):
            a = app.read()
            n = len(a)
            assert n >= APP_START and (n - APP_START) % APP_BLOCK == 0
            ids = a["id"].tolist()
            assert ids[:APP_START] == list(range(APP_START))
            for b in range(APP_START, n, APP_BLOCK):  # every block whole
                first = ids[b]
                assert ids[b:b + APP_BLOCK] == list(range(first, first + APP_BLOCK))
                assert_read(a[b:b + APP_BLOCK], expect([(i, first) for i in range(first, first + APP_BLOCK)]))

    def read_ed():
        for _ in range(30):
            a = ed.read()
            assert a["id"].tolist() == list(range(len(a)))
            for i in range(len(a)):
                v = a["v"][i]
                tag = int(v[0]) - i * 1000 if len(v) else None
                if tag is not None:
                    np.testing.assert_array_equal(v, cell_v(i, tag, i % 5 + tag % 3))

    spinners = [python_worker(n) for n in range(python_threads)]
    run_threads([appender(1000), appender(2000), rewriter(1), rewriter(2), assign_cells, append_ed, repack, edit_columns,
                 read_rw, read_app, read_ed, read_col], beside=[edit_headers] + [spin for spin, _ in spinners])
    assert all(len(r) > 0 for _, r in spinners)
    f.close()

    raw = path.read_bytes()
    for h in walk_hdus(raw)[1:5]:
        vals = card_values(h["cards"])
        assert [vals[f"KEY{i}"] for i in range(N_KEYS)] == [str(i) for i in range(N_KEYS)]
        assert vals["EDITS"] == str(edits[0] - 1)
    got = decode(raw, "APP")
    assert_rows(got[:APP_START], expect([(i, 0) for i in range(APP_START)]))
    blocks = sorted(got[b][0] for b in range(APP_START, len(got), APP_BLOCK))
    assert blocks == sorted(base + c * APP_BLOCK for base in (1000, 2000) for c in range(APP_CALLS))
    for b in range(APP_START, len(got), APP_BLOCK):
        first = got[b][0]
        assert_rows(got[b:b + APP_BLOCK], expect([(i, first) for i in range(first, first + APP_BLOCK)]))
    last = decode(raw, "RW")
    assert any(len(last) == len(s) and all(g[0] == w[0] and np.array_equal(g[1], w[1]) and g[2] == w[2]
                                           for g, w in zip(last, s))
               for t, s in rw_states.items() if t in (2 * RW_WRITES - 1, 2 * RW_WRITES))
    ed_rows = decode(raw, "ED")
    assigned = [(i, cell_v(i, ed_tags - 1, i % 5 + (ed_tags - 1) % 3), cell_s(i, 0)) for i in range(ED_ROWS)]
    appended = expect([(i, 0) for i in range(ED_ROWS, ED_ROWS + ED_APPENDS * APP_BLOCK)])
    assert_rows(ed_rows, assigned + appended)
    cols = decode_columns(raw, "COL")
    assert list(cols) == ["id", "v", "s"] + [f"x{k}" for k in range(1, COL_EDITS, 2)]
    assert_rows(list(zip(cols["id"], cols["v"], cols["s"])), expect([(i, 0) for i in range(COL_ROWS)]))
    for k in range(1, COL_EDITS, 2):
        for i in range(COL_ROWS):
            np.testing.assert_array_equal(cols[f"x{k}"][i], np.arange(i % 4) + 100 * k + i)
    with skyloom.FITS(path, "r") as g:
        np.testing.assert_array_equal(g["TAIL"].read(), np.arange(40000, dtype=">f8"))
    fitsverify_ok(path)


# ---- errors inside the released work ------------------------------------------------------------

def big_table_file(path):
    with skyloom.FITS(path, "w+") as f:
        f.write_table(rows(range(LONG_ROWS), 0, 16), var_dtypes=VAR_DTYPES, extname="T")
        f["T"]["v"] = new_column(1, 16)  # orphans: a repack has work to do


def truncated(tmp_path, mode="r+"):
    path = tmp_path / "cut.fits"
    big_table_file(path)
    raw = path.read_bytes()
    path.write_bytes(raw[:len(raw) - 2880 * 20])
    return path, mode


def damaged_descriptor(tmp_path):
    path = tmp_path / "bad.fits"
    big_table_file(path)
    raw = bytearray(path.read_bytes())
    h = walk_hdus(bytes(raw))[1]
    width = int(card_values(h["cards"])["NAXIS1"])
    at = h["data_start"] + 7 * width + 8  # row 7's v descriptor: a count past the heap
    raw[at:at + 4] = np.array([1 << 30], ">i4").tobytes()
    path.write_bytes(bytes(raw))
    return path, "r+"


WHOLE = {}  # the input of the whole writes, built once


def write_whole(t):
    if not WHOLE:
        WHOLE.update(rows(range(LONG_ROWS), 2, 16))
    t.write(WHOLE)


ERRORS = {
    "write, truncated": (truncated, write_whole),
    "append, truncated": (truncated, lambda t: t.append(rows(range(5)))),
    "repack, truncated": (truncated, lambda t: t.repack()),
    "repack, descriptor past the heap": (damaged_descriptor, lambda t: t.repack()),
    "assign cell, truncated": (truncated, lambda t: t["v"].__setitem__(3, cell_v(3, 3, 5))),
    "insert column, truncated": (truncated, lambda t: t.insert_column("x", extra_column(0), inner_dtype="f8")),
    "delete column, truncated": (truncated, lambda t: t.delete_column("s")),
    "write, read-only": (lambda p: truncated(p, "r"), write_whole),
}


@pytest.mark.parametrize("case", sorted(ERRORS))
def test_errors_inside_vla_writes_are_the_same_on_every_thread(tmp_path, case):
    make, call = ERRORS[case]
    path, mode = make(tmp_path)
    before = path.read_bytes()
    want = error_alone(path, mode, lambda f: call(f["T"]))
    f = skyloom.FITS(path, mode)
    t = f["T"]
    assert errors_on_threads(lambda: call(t), times=5) == [want] * 20
    assert f.to_bytes() == before
    if mode == "r+":
        f[0].header["AFTER"] = 1  # not tainted: a header change still goes through
    f.close()
