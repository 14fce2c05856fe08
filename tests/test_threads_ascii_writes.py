"""ASCII-table writers beside other threads: whole writes, appends, item
assignments in every form and column edits let go of the interpreter lock
for their byte work, so pure-Python threads run during them; writers of
several tables of one file, and of one table through one object, leave
exactly the bytes their calls make (decoded here from the file, by the FITS
rules); errors met inside that work are the same on every thread and change
nothing."""

import numpy as np
import pytest

import skyloom
from conftest import card_values, walk_hdus
from test_threads import error_alone, errors_on_threads, fitsverify_ok, python_steps_inside, python_worker, run_threads


def ascii_columns(raw, extname):
    """{TTYPE: [field texts, blanks around them dropped]} of the ASCII table
    named `extname`, read from the file's bytes by the FITS rules alone."""
    for h in walk_hdus(raw):
        v = card_values(h["cards"])
        if v.get("EXTNAME") == extname:
            break
    else:
        raise KeyError(extname)
    width, nrows = int(v["NAXIS1"]), int(v["NAXIS2"])
    data = raw[h["data_start"]:h["data_start"] + width * nrows]
    rows = np.frombuffer(data, dtype=f"S{width}") if nrows else np.zeros(0, f"S{width}")
    out = {}
    for n in range(1, int(v["TFIELDS"]) + 1):
        start = int(v[f"TBCOL{n}"]) - 1
        field_width = int(v[f"TFORM{n}"][1:].split(".")[0])
        out[v[f"TTYPE{n}"]] = [r.ljust(width)[start:start + field_width].decode("ascii").strip() for r in rows]
    return out


def image_after(f, extname):
    f.write_image(np.arange(3000, dtype=">i4"), extname=extname)


# ---- a pure-Python thread runs during each kind of write ----------------------

# One 200-byte text column: every call below formats or writes 64 KiB or
# more, and its input needs no numpy conversion (numpy lets go of the
# interpreter lock in its own copies and casts, which would let the counter
# run whatever the engine does). The appends and column edits format less
# than that: only their writes can let the counter run.
LONG_ROWS = 10_000
LONG = np.array([(f"n{i}".encode() * 20,) for i in range(LONG_ROWS)], [("name", "S200")])
ZEROS = np.zeros(LONG_ROWS, "i8")  # made once: numpy may let go of the lock while it zeroes
SPARE = 101  # columns a delete_column test can take away, one per call

LONG_WRITES = {
    "write": lambda t: t.write(LONG),
    "append": lambda t: t.append(LONG[:100]),  # 20 KB of text; the image after the table moves
    "row slice": lambda t: t.__setitem__(slice(0, LONG_ROWS, 2), LONG[:LONG_ROWS // 2]),
    "row list": lambda t: t.__setitem__(list(range(1000, 6000)), LONG[:5000]),
    "column": lambda t: t.__setitem__("name", LONG["name"]),
    "columns": lambda t: t.__setitem__(["name"], LONG),
    "column cells": lambda t: t["name"].__setitem__(slice(0, 2000), LONG["name"][:2000]),
    "subset cells": lambda t: t[["name"]].__setitem__(slice(100, 2100), LONG[:2000]),
    "insert column": lambda t: t.insert_column(f"c{t.ncols}", ZEROS, format="I2"),
    "delete column": lambda t: t.delete_column(f"x{t.ncols - 2}"),
}


@pytest.mark.parametrize("kind", sorted(LONG_WRITES))
def test_python_thread_runs_during_a_long_ascii_write(tmp_path, kind):
    # The counting pattern of the read test: with a 30 s switch interval the
    # counter gets the interpreter lock only when the writer lets go of it.
    path = tmp_path / "long.fits"
    spare = [f"x{i}" for i in range(SPARE)] if kind == "delete column" else []
    with skyloom.FITS(path, "w+") as f:
        f.create_ascii_table_hdu(LONG.dtype.descr + [(x, "i2") for x in spare], LONG_ROWS, extname="T",
                                 formats={x: "I2" for x in spare} or None)
        f["T"].write({"name": LONG["name"], **{x: np.zeros(LONG_ROWS, "i2") for x in spare}})
        image_after(f, "AFTER")
    call = LONG_WRITES[kind]
    with skyloom.FITS(path, "r+") as f:
        t = f["T"]
        call(t)  # metadata and page cache warm
        # the counter may need a few chances to wake in time
        inside = python_steps_inside(lambda k: lambda: call(t), attempts=100)
        np.testing.assert_array_equal(f["AFTER"].read(), np.arange(3000))
    assert inside > 0, f"a Python thread never ran during an ASCII {kind}"
    fitsverify_ok(path)


# ---- writers of several tables of one file, and of one table -----------------

APPENDERS, APPEND_CALLS, APPEND_ROWS = 2, 12, 200
SET_ROWS, SETTERS, ROUNDS = 4000, 4, 8   # SET: 77-byte rows; setter k owns the rows r % 4 == k
EDIT_ROWS, EDIT_CYCLES = 3000, 6
WHOLE_ROWS = 3000


def app_rows(who, call):
    seq = np.arange(call * APPEND_ROWS, (call + 1) * APPEND_ROWS)
    return {"who": np.full(APPEND_ROWS, who, "i4"), "seq": seq.astype("i4"),
            "text": np.array([f"w{who}s{s}".encode() for s in seq])}


def set_values(rows, v):
    """Round v's values of SET rows `rows` (round 0: what the table starts with)."""
    rows = np.asarray(rows)
    d = np.zeros(len(rows), [("id", "i8"), ("val", "f8"), ("name", "S40")])
    d["id"] = rows * 100 + v
    d["val"] = rows + v / 8
    d["name"] = [f"r{r}v{v}".encode() for r in rows]
    return d


def whole_values(version):
    return {"n": np.arange(WHOLE_ROWS, dtype="i4") * (version + 1),
            "t": np.array([f"v{version}".encode()] * WHOLE_ROWS)}


def build_shared_file(path):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.create_ascii_table_hdu([("who", "i4"), ("seq", "i4"), ("text", "S10")], extname="APP",
                                 formats={"who": "I3", "seq": "I6"})
        image_after(f, "IMG1")
        f.create_ascii_table_hdu([("id", "i8"), ("val", "f8"), ("name", "S40")], SET_ROWS, extname="SET",
                                 formats={"id": "I12"})
        f["SET"].write(set_values(np.arange(SET_ROWS), 0))
        f.create_ascii_table_hdu([("id", "i4"), ("name", "S20")], EDIT_ROWS, extname="EDIT",
                                 formats={"id": "I10"})
        f["EDIT"].write({"id": np.arange(EDIT_ROWS, dtype="i4"),
                         "name": np.array([f"n{r}".encode() for r in range(EDIT_ROWS)])})
        f.create_ascii_table_hdu([("n", "i4"), ("t", "S30")], WHOLE_ROWS, extname="WHOLE")
        f["WHOLE"].write(whole_values(0))
        image_after(f, "IMG2")


def test_ascii_writers_of_one_file_beside_readers_and_python_threads(tmp_path):
    path = tmp_path / "shared.fits"
    build_shared_file(path)
    f = skyloom.FITS(path, "r+")
    app, st, edit, whole = f["APP"], f["SET"], f["EDIT"], f["WHOLE"]

    def appender(who):
        def append():
            for c in range(APPEND_CALLS):
                app.append(app_rows(who, c))
        append.__name__ = f"append_{who}"
        return append

    def setter(k):
        # Every assignment form, a round at a time, over the rows this thread owns.
        rows = np.arange(k, SET_ROWS, SETTERS)

        def assign():
            for v in range(1, ROUNDS + 1):
                d = set_values(rows, v)
                form = v % 4
                if form == 0:
                    st[k::SETTERS] = d
                elif form == 1:
                    st[rows.tolist()] = d
                elif form == 2:
                    for name in ("val", "name", "id"):
                        st[name][rows.tolist()] = d[name]
                else:
                    st[["name", "id", "val"]][rows.tolist()] = d
        assign.__name__ = f"assign_{k}"
        return assign

    def edit_columns():
        for c in range(EDIT_CYCLES):
            edit.insert_column("x", np.arange(EDIT_ROWS, dtype="i4") + c, position=c % 3)
            edit.delete_column("x")
        edit.insert_column("keep", np.arange(EDIT_ROWS, dtype="i4") * 3, after="id", format="I8")

    def edit_cells():
        # Cells by column name: they land in the right field whatever the layout is at the time.
        for a in range(0, EDIT_ROWS, 100):
            edit["name"][a:a + 100] = [f"e{r}" for r in range(a, a + 100)]
        edit["id"] = np.arange(EDIT_ROWS, dtype="i4") * 2

    def rewrite_appended():
        # The rows APP has, written again in place while rows are appended
        # (each append moves the header generation on: the call starts again).
        for _ in range(20):
            a = app.read()
            if len(a):
                app[0:len(a)] = a
                app["text"][0:len(a)] = a["text"]

    def rewrite_whole():
        for version in range(1, 11):
            whole.write(whole_values(version))

    def edit_headers():
        # Header changes of tables being written: their writes start again.
        for i in range(40):
            whole.header[f"KEY{i}"] = i
            edit.header["NOTE"] = i

    def read_tables():
        for _ in range(30):
            a = app.read()
            assert len(a) % APPEND_ROWS == 0
            for b in range(0, len(a), APPEND_ROWS):
                batch = a[b:b + APPEND_ROWS]
                assert (batch["who"] == batch["who"][0]).all() and (np.diff(batch["seq"]) == 1).all()
            s = st.read()
            r = np.arange(SET_ROWS)
            v = s["id"] - r * 100
            assert ((v >= 0) & (v <= ROUNDS)).all()
            w = whole.read()
            version = w["n"][1] - 1
            np.testing.assert_array_equal(w["n"], whole_values(version)["n"])
            assert (w["t"] == f"v{version}").all(), "a whole write was seen half-done"
            ids = edit["id"].read()
            assert ids.tolist() in (list(range(EDIT_ROWS)), list(range(0, 2 * EDIT_ROWS, 2)))

    spinners = [python_worker(n) for n in range(2)]
    run_threads([appender(w) for w in range(APPENDERS)] + [setter(k) for k in range(SETTERS)] +
                [rewrite_appended, edit_columns, edit_cells, rewrite_whole, edit_headers, read_tables, read_tables],
                beside=[spin for spin, _ in spinners])
    assert all(len(rounds) > 0 for _, rounds in spinners)
    f.close()

    raw = path.read_bytes()
    a = ascii_columns(raw, "APP")
    assert len(a["who"]) == APPENDERS * APPEND_CALLS * APPEND_ROWS
    batches = {}
    for b in range(0, len(a["who"]), APPEND_ROWS):
        who, first = int(a["who"][b]), int(a["seq"][b])
        assert first % APPEND_ROWS == 0
        want = app_rows(who, first // APPEND_ROWS)
        assert a["seq"][b:b + APPEND_ROWS] == [str(s) for s in want["seq"]]
        assert a["who"][b:b + APPEND_ROWS] == [str(who)] * APPEND_ROWS
        assert a["text"][b:b + APPEND_ROWS] == [t.decode() for t in want["text"]]
        batches[(who, first)] = True
    assert len(batches) == APPENDERS * APPEND_CALLS

    s = ascii_columns(raw, "SET")
    want = set_values(np.arange(SET_ROWS), ROUNDS)
    assert [int(x) for x in s["id"]] == want["id"].tolist()
    assert [float(x.replace("D", "E")) for x in s["val"]] == want["val"].tolist()
    assert s["name"] == [n.decode() for n in want["name"]]

    e = ascii_columns(raw, "EDIT")
    assert list(e) == ["id", "keep", "name"]
    assert e["id"] == [str(2 * r) for r in range(EDIT_ROWS)]
    assert e["keep"] == [str(3 * r) for r in range(EDIT_ROWS)]
    assert e["name"] == [f"e{r}" for r in range(EDIT_ROWS)]

    w = ascii_columns(raw, "WHOLE")
    assert w["n"] == [str(n) for n in whole_values(10)["n"]]
    assert w["t"] == ["v10"] * WHOLE_ROWS
    assert [h for h in walk_hdus(raw) if card_values(h["cards"]).get("EXTNAME") == "WHOLE"][0]["cards"].count(
        "KEY39   =                   39") == 1
    with skyloom.FITS(path, "r") as g:
        for name in ("IMG1", "IMG2"):
            np.testing.assert_array_equal(g[name].read(), np.arange(3000))
    fitsverify_ok(path)


# ---- errors met inside the released work --------------------------------------

ERR_ROWS = 2000
ERR_DT = [("id", "i8"), ("val", "f8"), ("name", "S40")]  # 85-byte rows: 170 KB of text


def err_rows():
    d = np.zeros(ERR_ROWS, ERR_DT)
    d["id"] = np.arange(ERR_ROWS)
    return d


def table_file(path, after=False):
    """A file whose HDU "T" is an ERR_ROWS-row table (an image after it when `after`); its bytes."""
    with skyloom.FITS(path, "w+") as f:
        f.create_ascii_table_hdu(ERR_DT, ERR_ROWS, extname="T")
        f["T"].write(err_rows())
        if after:
            image_after(f, "AFTER")
    return path.read_bytes()


def truncated_table(tmp_path):
    path = tmp_path / "cut.fits"
    raw = table_file(path)
    path.write_bytes(raw[:len(raw) - 2880 * 8])
    return path, "r+"


def read_only_table(tmp_path):
    path = tmp_path / "ro.fits"
    table_file(path, after=True)
    return path, "r"


def gcount_table(tmp_path):
    # GCOUNT = 2 declares twice the rows' bytes: a resize is refused.
    path = tmp_path / "gcount.fits"
    raw = table_file(path)
    one = b"GCOUNT  =                    1"
    assert raw.count(one) == 1
    path.write_bytes(raw.replace(one, one[:-1] + b"2"))
    return path, "r+"


ERROR_CASES = [
    (gcount_table, "append", lambda t: t.append(err_rows()[:10])),
    (gcount_table, "insert column", lambda t: t.insert_column("z", np.arange(ERR_ROWS, dtype="i4"))),
    (truncated_table, "write", lambda t: t.write(err_rows())),
    (truncated_table, "append", lambda t: t.append(err_rows())),
    (truncated_table, "delete column", lambda t: t.delete_column("name")),
    (read_only_table, "write", lambda t: t.write(err_rows())),
    (read_only_table, "append", lambda t: t.append(err_rows())),
    (read_only_table, "row slice", lambda t: t.__setitem__(slice(0, ERR_ROWS), err_rows())),
    (read_only_table, "insert column", lambda t: t.insert_column("z", np.arange(ERR_ROWS, dtype="i4"))),
    (read_only_table, "delete column", lambda t: t.delete_column("id")),
]


@pytest.mark.parametrize("make,kind,call", ERROR_CASES, ids=[f"{m.__name__}-{k}" for m, k, _ in ERROR_CASES])
def test_errors_inside_ascii_writes_are_the_same_on_every_thread(tmp_path, make, kind, call):
    path, mode = make(tmp_path)
    before = path.read_bytes()
    want = error_alone(path, mode, lambda f: call(f["T"]))
    f = skyloom.FITS(path, mode)
    t = f["T"]
    assert errors_on_threads(lambda: call(t), times=8) == [want] * 32
    assert f.to_bytes() == before
    if mode == "r+":
        f[0].header["AFTER"] = 1  # not tainted: a header change still goes through
    f.close()
    if mode == "r":
        assert path.read_bytes() == before
