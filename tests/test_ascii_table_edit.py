"""ASCII tables edited in place: subscripts and column handles, item
assignment in every form (checked against the same change on a numpy copy),
and column insertion and deletion with later HDUs moving."""
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import walk_hdus

BLOCK = 2880
DT = [("id", "i4"), ("x", "f8"), ("name", "S4")]


def fitsverify_ok(path):
    out = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True).stdout
    assert "Verification found 0 warning(s) and 0 error(s)." in out, out


def model(n=6):
    d = np.zeros(n, DT)
    d["id"] = np.arange(n) * 10
    d["x"] = np.arange(n) * 0.25 - 1
    d["name"] = [f"r{i}".encode() for i in range(n)]
    return d


def table_file(n=6, tail=True):
    """An in-memory file: the table (from model()) and, when `tail`, an image after it."""
    f = skyloom.FITS("mem://", "w+")
    f.create_ascii_table_hdu(DT, n, extname="T")
    f[1].write(model(n))
    if tail:
        f.write_image(np.arange(12, dtype="i2").reshape(3, 4), extname="IMG")
    return f


def as_read(d):
    """What a read of `d` returns: text decoded, trailing blanks dropped."""
    return [(int(i), float(x), (n.decode() if isinstance(n, bytes) else n).rstrip()) for i, x, n in d.tolist()]


def rec(*rows):
    return np.array(list(rows), DT)


# ---- subscripts ---------------------------------------------------------------

def test_subscripts_read_rows_and_make_handles():
    t = table_file()[1]
    d = model()
    assert tuple(t[3]) == as_read(d[3:4])[0]
    assert as_read(t[2:5]) == as_read(d[2:5])
    assert as_read(t[[5, 1]]) == as_read(d[[5, 1]])
    assert as_read(t[np.array([0, 2])]) == as_read(d[[0, 2]])
    assert t["ID"][:].tolist() == d["id"].tolist()
    assert t["id"][2] == 20
    assert t["name"].read(as_bytes=True).tolist()[0] == b"r0  "
    assert tuple(t[["x", "id"]][1]) == (-0.75, 10)
    assert repr(t["id"]) == "<AsciiTableColumn 'id' of HDU #1>"
    assert repr(t[["id", "x"]]) == '<AsciiTableColumns ["id", "x"] of HDU #1>'
    handle = t["nosuch"]  # resolved only when used
    with pytest.raises(ValueError, match="unknown column name: 'nosuch'"):
        handle[0]


MASK_RULE = "; a boolean row mask must be a numpy bool array with one entry per row"


@pytest.mark.parametrize("key,exc,message", [
    (True, ValueError, "AsciiTableHDU[key] requires a slice, an int (row index), a str/bytes column name, an "
     "iterable of ints (rows), or an iterable of str/bytes (columns)" + MASK_RULE),
    ([], ValueError, "AsciiTableHDU[key] received an empty sequence (ambiguous: rows or columns?); pass a "
     "non-empty selection or use read() with explicit rows=/columns="),
    (["id", 1], ValueError, "AsciiTableHDU[key] sequence mixes column names and non-string elements; pass all "
     "str/bytes (columns) or all int (rows)"),
    ([1.5], ValueError, "AsciiTableHDU[key] sequence elements must be all int (rows) or all str/bytes (columns)"),
    (b"\xe9", ValueError, "bytes-like column name contains non-ASCII bytes"),
    (6, IndexError, None),
])
def test_subscript_refusals(key, exc, message):
    t = table_file()[1]
    with pytest.raises(exc) as e:
        t[key]
    if message:
        assert str(e.value) == message


# ---- item assignment --------------------------------------------------------------

def _set(target, key, value):
    target[key] = value


ASSIGNMENTS = [
    ("row", lambda t, v: _set(t, -1, v), lambda d, v: _set(d, -1, v), lambda: rec((7, 7.5, b"z"))[0]),
    ("row as 1-row array", lambda t, v: _set(t, 2, v), lambda d, v: _set(d, 2, v[0]), lambda: rec((8, 0.5, b"y"))),
    ("slice", lambda t, v: _set(t, slice(1, 4), v), lambda d, v: _set(d, slice(1, 4), v),
     lambda: rec((1, 1.0, b"a"), (2, 2.0, b"b"), (3, 3.0, b"c"))),
    ("stepped slice", lambda t, v: _set(t, slice(0, 6, 3), v), lambda d, v: _set(d, slice(0, 6, 3), v),
     lambda: rec((1, 1.0, b"a"), (2, 2.0, b"b"))),
    ("row list, repeat keeps the later", lambda t, v: _set(t, [4, 0, 4], v),
     lambda d, v: [_set(d, r, v[k]) for k, r in enumerate([4, 0, 4])],
     lambda: rec((1, 1.0, b"a"), (2, 2.0, b"b"), (3, 3.0, b"c"))),
    ("column", lambda t, v: _set(t, "X", v), lambda d, v: _set(d, "x", v), lambda: np.linspace(5, 6, 6)),
    ("column from list", lambda t, v: _set(t, "name", v), lambda d, v: _set(d, "name", v),
     lambda: ["a", "bb", "ccc", "dddd", "", "e"]),
    ("columns", lambda t, v: _set(t, ["name", "ID"], v),
     lambda d, v: [_set(d, "name", v["NAME"]), _set(d, "id", v["id"])],
     lambda: np.array([(b"q", i) for i in range(6)], [("NAME", "S4"), ("id", "i8")])),
    ("handle cell", lambda t, v: _set(t["id"], 3, v), lambda d, v: _set(d["id"], 3, v), lambda: -99),
    ("handle rows", lambda t, v: _set(t["x"], [1, -1], v), lambda d, v: _set(d["x"], [1, -1], v),
     lambda: [0.5, -0.5]),
    ("handle slice", lambda t, v: _set(t["name"], slice(None, None, -2), v),
     lambda d, v: _set(d["name"], slice(None, None, -2), v), lambda: ["u", "v", "w"]),
    ("handle write", lambda t, v: t["id"].write(v, rows=[0, 2]), lambda d, v: _set(d["id"], [0, 2], v),
     lambda: np.array([5, 6])),
    ("columns handle row", lambda t, v: _set(t[["x", "id"]], 2, v),
     lambda d, v: [_set(d["x"], 2, v["x"][0]), _set(d["id"], 2, v["id"][0])],
     lambda: np.array([(9.25, 4)], [("x", "f8"), ("id", "i4")])),
    ("columns handle rows", lambda t, v: _set(t[["id"]], slice(0, 2), v),
     lambda d, v: _set(d["id"], slice(0, 2), v["ID"]), lambda: np.array([(1,), (2,)], [("ID", "i4")])),
]


@pytest.mark.parametrize("what,assign,on_model,value", ASSIGNMENTS, ids=[a[0] for a in ASSIGNMENTS])
def test_assignment_equals_the_same_change_on_numpy(what, assign, on_model, value):
    f = table_file()
    before = f.to_bytes()
    d = model()
    assign(f[1], value())
    on_model(d, value())
    assert as_read(f[1].read()) == as_read(d)
    assert f["IMG"].read().tolist() == np.arange(12).reshape(3, 4).tolist()
    # Only the table's data unit changed.
    after = f.to_bytes()
    h = walk_hdus(before)[1]
    assert after[:h["data_start"]] == before[:h["data_start"]]
    end = h["data_start"] + BLOCK
    assert after[end:] == before[end:]


@pytest.mark.parametrize("key,value,exc,message", [
    (6, rec((1, 1.0, b"a"))[0], IndexError, "row index 6 out of bounds for 6 rows"),
    (0, rec((1, 1.0, b"a"), (2, 2.0, b"b")), ValueError,
     "AsciiTableHDU[i] = value: expected scalar record or shape-(1,) ndarray, got shape [2]"),
    (0, {"id": 1}, ValueError, "AsciiTableHDU[i] = value: value must be a structured numpy record (numpy.void) or a "
     "structured ndarray with one row"),
    (0, np.zeros(1, [("id", "i4")]), ValueError, "data ndarray missing column 'x'"),
    (slice(None, None, -1), model(), ValueError, "AsciiTableHDU[slice] = value: negative or zero step is not "
     "supported"),
    (slice(5, 5), np.zeros(2, DT), ValueError, "AsciiTableHDU[slice] = value: slice selects 0 rows but value has "
     "length 2"),
    (slice(5, 5), [], ValueError, "AsciiTableHDU[slice] = value: value must be a structured numpy ndarray with one "
     "element per selected row"),
    ("id", np.arange(5), ValueError, "AsciiTableHDU['id'] = value: value has length 5 but table NAXIS2=6"),
    ("id", 5, ValueError, "AsciiTableHDU['col'] = value: value must be array-like"),
    ("nope", np.arange(6), ValueError, "AsciiTableHDU[name] = value: no column named 'nope'"),
    (["id", "ID"], model(), ValueError, "AsciiTableHDU[[names]] = value: duplicate column name 'ID'"),
    ([True, 1], model(), ValueError, "AsciiTableHDU[key] = value: sequence must be all int (rows) or all str "
     "(columns)" + MASK_RULE),
    ([1, True], model(), ValueError, "AsciiTableHDU[key] = value: row-index sequence contains a bool" + MASK_RULE),
    ([0, 1, 2], rec((1, 1.0, b"a"), (2, float("nan"), b"b"), (3, 3.0, b"c")), None, None),
    ("name", ["a", "b", "c", "d", "e", "toolong"], ValueError,
     "column 'name' row 5: text of 7 characters does not fit in width 4 (TFORM A4); widen the format or shorten "
     "the text"),
    ("id", np.array([1, 2, 3, 4, 5, 2**40]), ValueError, None),
    (1.5, model(), ValueError, "AsciiTableHDU[key] = value: key must be an int, slice, column name, iterable of "
     "ints (fancy rows), or iterable of str (column subset)"),
])
def test_assignment_refusals_leave_the_bytes_unchanged(key, value, exc, message):
    f = skyloom.FITS("mem://", "w+")
    f.create_ascii_table_hdu(DT, 6, formats={"x": "F8.2", "id": "I6"})
    f[1].write(model())
    before = f.to_bytes()
    with pytest.raises(exc or ValueError) as e:
        f[1][key] = value
    if message:
        assert str(e.value) == message
    assert f.to_bytes() == before


@pytest.mark.parametrize("target,key,value,message", [
    ("x", [1, 4], -99, "value must be indexable (ndarray, list, ...) for slice/fancy row writes"),
    ("x", 4, [1, 2], "AsciiTableHDU cell write: expected scalar value, got shape [2]"),
    ("x", [1, 4], [1], "value has length 1 but row selector picks 2 rows"),
    (["x", "zzz"], [0, 1], np.zeros(2, [("x", "f8"), ("zzz", "f8")]), "AsciiTableHDU[name] = value: no column "
     "named 'zzz'"),
    (["x", "id"], 0, np.zeros(1, [("x", "f8")]), "value is missing field 'id'"),
    (["x"], [0, 1], [1, 2], "value must be a structured numpy ndarray for slice/fancy-row column-subset writes"),
    ("x", [True], [1], "row iterable contains a bool" + MASK_RULE),
])
def test_handle_assignment_refusals_leave_the_bytes_unchanged(target, key, value, message):
    f = table_file()
    before = f.to_bytes()
    with pytest.raises(ValueError) as e:
        f[1][target][key] = value
    assert str(e.value) == message
    assert f.to_bytes() == before


def test_empty_handle_selections_and_deletion():
    f = table_file()
    before = f.to_bytes()
    f[1]["x"][[]] = "anything"
    f[1][["x"]][5:5] = "anything"
    assert f.to_bytes() == before
    for target in (f[1], f[1]["x"], f[1][["x"]]):
        with pytest.raises(NotImplementedError, match="can't delete item"):
            del target[0]


def test_assignment_refuses_a_tainted_file():
    t = table_file()[1]
    t._force_taint()
    with pytest.raises(OSError, match="indeterminate state"):
        t[0] = model()[0]
    with pytest.raises(OSError, match="indeterminate state"):
        t["id"][0] = 1


# ---- column insertion and deletion ------------------------------------------------

def card_map(raw, index):
    out = {}
    for c in walk_hdus(raw)[index]["cards"]:
        if len(c) > 8 and c[8] == "=":
            out[c[:8].strip()] = c[10:].split(" /")[0].strip().strip("'").strip()
    return out


@pytest.mark.parametrize("kw,order", [
    ({}, ["id", "x", "name", "new"]),
    ({"position": 0}, ["new", "id", "x", "name"]),
    ({"after": "ID"}, ["id", "new", "x", "name"]),
    ({"before": -1}, ["id", "x", "new", "name"]),
    ({"position": 3}, ["id", "x", "name", "new"]),
])
def test_insert_places_the_column_and_keeps_everything_else(tmp_path, kw, order):
    path = tmp_path / "ins.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.create_ascii_table_hdu(DT, 6, extname="T")
        f[1].write(model())
        f.write_image(np.arange(12, dtype="i2").reshape(3, 4), extname="IMG")
        f[1].header["TLMIN2"] = -5.0
        f[1].header["TCTYP2"] = "RA---TAN"
        f[1].insert_column("new", np.arange(6, dtype="u8") * 7, **kw)
        t = f[1]
        assert t.colnames == tuple(order)
        got = t.read()
        d = model()
        for name in ("id", "x", "name"):
            want = d[name].tolist() if name != "name" else [n.decode() for n in d[name]]
            assert got[name].tolist() == want
        assert got["new"].tolist() == (np.arange(6) * 7).tolist()
        assert f["IMG"].read().tolist() == np.arange(12).reshape(3, 4).tolist()
        x = order.index("x") + 1
        assert t.header[f"TLMIN{x}"] == -5.0 and t.header[f"TCTYP{x}"] == "RA---TAN"
    raw = path.read_bytes()
    vals = card_map(raw, 1)
    assert vals["TFIELDS"] == "4" and vals["NAXIS1"] == str(20 + 25 + 4 + 20)
    new = order.index("new") + 1
    assert vals[f"TZERO{new}"] == "9223372036854775808"
    h = walk_hdus(raw)[1]
    assert raw[h["data_start"] + 6 * 69:h["data_start"] + BLOCK] == b" " * (BLOCK - 6 * 69)
    fitsverify_ok(path)


def test_insert_grows_the_header_and_data_unit_and_moves_later_hdus(tmp_path):
    path = tmp_path / "grow.fits"
    n = 100
    with skyloom.FITS(str(path), "w+") as f:
        f.create_ascii_table_hdu([("a", "S20")], n)
        f[1].write({"a": [f"row{i}" for i in range(n)]})
        f.write_image(np.arange(7, dtype="f8"))
        for k in range(12):  # 12 columns x up to 4 cards outgrow the first header block
            f[1].insert_column(f"c{k}", np.full(n, k, dtype="f8"))
        assert f[1].read()["a"].tolist() == [f"row{i}" for i in range(n)]
        assert f[1].read()["c11"].tolist() == [11.0] * n
        assert f[2].read().tolist() == list(range(7))
        assert f[1]._offsets[1] == 2  # two header blocks
    fitsverify_ok(path)


@pytest.mark.parametrize("key,left", [("x", ["id", "name"]), (0, ["x", "name"]), (-1, ["id", "x"]),
                                      ("NAME", ["id", "x"])])
def test_delete_removes_the_column_renumbers_and_moves_later_hdus_back(tmp_path, key, left):
    path = tmp_path / "del.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.create_ascii_table_hdu([("pad", "S200")] + DT, 20)
        d = np.zeros(20, [("pad", "S200")] + DT)
        d["pad"], d["id"], d["x"], d["name"] = b"p" * 200, np.arange(20), np.arange(20) / 4, b"n"
        f[1].write(d)
        f[1].delete_column("pad")  # 20 rows of 249 bytes -> 49: two blocks become one
        f.write_image(np.arange(5, dtype="i4"), extname="IMG")
        f[1].header["TUNIT3"] = "deg"
        before_size = len(f.to_bytes())
        f[1].delete_column(key)
        assert list(f[1].colnames) == left
        got = f[1].read()
        for name in left:
            want = d[name].tolist() if name != "name" else ["n"] * 20
            assert got[name].tolist() == want
        assert f["IMG"].read().tolist() == list(range(5))
        vals = card_map(f.to_bytes(), 1)
        assert vals["TFIELDS"] == "2"
        if "name" in left:
            assert vals[f"TUNIT{left.index('name') + 1}"] == "deg"
        assert len(f.to_bytes()) <= before_size
    fitsverify_ok(path)


def test_delete_the_only_column_and_edits_of_empty_tables():
    f = skyloom.FITS("mem://", "w+")
    f.create_ascii_table_hdu([("a", "i2")], 0)
    f[1].insert_column("b", np.zeros(0, "f4"))
    assert f[1].colnames == ("a", "b")
    f[1].delete_column("a")
    f[1].delete_column(0)
    vals = card_map(f.to_bytes(), 1)
    assert (vals["TFIELDS"], vals["NAXIS1"]) == ("0", "0")


@pytest.mark.parametrize("args,kw,exc,message", [
    (("", np.zeros(6)), {}, ValueError, "insert_column: column name must be non-empty"),
    (("ID", np.zeros(6)), {}, ValueError, "insert_column: column 'ID' already exists"),
    (("n", np.zeros(6)), {"position": 0, "before": "x"}, ValueError,
     "insert_column: at most one of position=, after=, before= may be specified"),
    (("n", np.zeros(6)), {"position": -1}, ValueError,
     "insert_column: position=-1 out of range (table has 3 columns; valid positions are 0..=3)"),
    (("n", np.zeros(5)), {}, ValueError, "insert_column: data must be a 1-D ndarray of shape (6,); got [5]"),
    (("n", np.zeros((6, 2))), {}, ValueError, "insert_column: data must be a 1-D ndarray of shape (6,); got [6, 2]"),
    (("n", np.zeros(6, object)), {}, ValueError,
     "insert_column: ASCII tables don't support Object-dtype (VLA) columns; use BINTABLE for VLAs"),
    (("n", np.array([1, 2, 3, 4, 5, 1000])), {"format": "I3"}, ValueError,
     "column 'n' row 5: integer value 1000 does not fit in width 3 (TFORM I3); widen the format or check the data"),
    (("n", np.array(["a", "b", "c", "d", "e", "toolong"])), {"format": "A3"}, ValueError,
     "column 'n' row 5: text of 7 characters does not fit in width 3 (TFORM A3); widen the format or shorten the "
     "text"),
    (("n", np.zeros(6)), {"after": "nope"}, ValueError, "column 'nope' not found in table"),
    (("n", [1, 2, 3, 4, 5, 6]), {}, TypeError, "insert_column: data must be a numpy ndarray; got list"),
])
def test_insert_refusals_leave_the_file_unchanged(args, kw, exc, message):
    f = table_file()
    before = f.to_bytes()
    with pytest.raises(exc) as e:
        f[1].insert_column(*args, **kw)
    if message:
        assert str(e.value) == message
    assert f.to_bytes() == before and f[1].colnames == ("id", "x", "name")


@pytest.mark.parametrize("key,message", [
    (5, "column index 5 out of range (table has 3 columns)"),
    ("nope", "column 'nope' not found in table"),
    (b"id", "column key must be a string name or integer index"),
])
def test_delete_refusals_leave_the_file_unchanged(key, message):
    f = table_file()
    before = f.to_bytes()
    with pytest.raises(ValueError) as e:
        f[1].delete_column(key)
    assert str(e.value) == message
    assert f.to_bytes() == before


def test_tables_laid_out_otherwise_are_refused_not_damaged():
    from conftest import fits_bytes, header_bytes, kv, pad_data
    hdr = ["XTENSION= 'TABLE   '", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 10), kv("NAXIS2", 1),
           kv("PCOUNT", 0), kv("GCOUNT", 1), kv("TFIELDS", 2), kv("TBCOL1", 6), kv("TFORM1", "I5"),
           kv("TBCOL2", 1), kv("TFORM2", "I5")]
    raw = fits_bytes(header_bytes(hdr) + pad_data(b"    2    1").replace(b"\0", b" "))
    f = skyloom.FITS.from_bytes(raw, "r+")
    with pytest.raises(ValueError, match="not packed in column order"):
        f[1].delete_column(0)
    with pytest.raises(ValueError, match="not packed in column order"):
        f[1].insert_column("z", np.zeros(1, "i2"))
    assert f.to_bytes() == raw


def free_format_table(tbcol3):
    """Three I4 columns packed from byte 0 whose TBCOL2 and TBCOL3 cards are free-format, as other writers
    leave them: 'TBCOL2  = 5' without a comment, TBCOL3 as given. Rows: (1, 2, 3), (4, 5, 6)."""
    from conftest import fits_bytes, header_bytes, kv, pad_data
    hdr = ["XTENSION= 'TABLE   '", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 12), kv("NAXIS2", 2),
           kv("PCOUNT", 0), kv("GCOUNT", 1), kv("TFIELDS", 3),
           kv("TTYPE1", "A"), kv("TBCOL1", 1), kv("TFORM1", "I4"),
           kv("TTYPE2", "B"), "TBCOL2  = 5", kv("TFORM2", "I4"),
           kv("TTYPE3", "C"), tbcol3, kv("TFORM3", "I4")]
    rows = b"   1   2   3   4   5   6"
    return fits_bytes(header_bytes(hdr) + pad_data(rows).replace(b"\0", b" "))


@pytest.mark.parametrize("edit,names,rows", [
    (lambda t: t.insert_column("z", np.array([7, 8], "i2"), position=1, format="I3"),
     ["A", "z", "B", "C"], [(1, 7, 2, 3), (4, 8, 5, 6)]),
    (lambda t: t.delete_column("A"), ["B", "C"], [(2, 3), (5, 6)]),
])
def test_free_format_tbcol_cards_move_with_their_columns(tmp_path, edit, names, rows):
    f = skyloom.FITS.from_bytes(free_format_table("TBCOL3  = 9"), "r+")
    edit(f[1])
    assert list(f[1].colnames) == names and f[1].read().tolist() == rows
    path = tmp_path / "t.fits"
    path.write_bytes(f.to_bytes())
    fitsverify_ok(path)


@pytest.mark.parametrize("edit", [
    lambda t: t.insert_column("z", np.array([7, 8], "i2"), position=0),
    lambda t: t.delete_column("B"),
])
def test_a_tbcol_card_with_a_comment_in_its_value_columns_is_refused_unchanged(edit):
    from conftest import refuse
    f = skyloom.FITS.from_bytes(free_format_table("TBCOL3  = 9 / start"), "r+")
    refuse(f, lambda: edit(f[1]), ValueError, "^TBCOL value '9 / start' is not an integer$")


def test_a_table_of_999_columns_takes_no_more():
    f = skyloom.FITS("mem://", "w+")
    f.create_ascii_table_hdu([(f"c{i}", "S1") for i in range(999)], 1)
    before = f.to_bytes()
    with pytest.raises(ValueError, match="already has 999 columns"):
        f[1].insert_column("one_more", np.zeros(1, "S1"))
    assert f.to_bytes() == before


def test_a_data_unit_shorter_than_its_header_says_is_refused_unchanged():
    from conftest import fits_bytes, header_bytes, kv, pad_data
    hdr = ["XTENSION= 'TABLE   '", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 5), kv("NAXIS2", 1000),
           kv("PCOUNT", 0), kv("GCOUNT", 1), kv("TFIELDS", 1), kv("TBCOL1", 1), kv("TFORM1", "I5")]
    raw = fits_bytes(header_bytes(hdr) + pad_data(b"    1").replace(b"\0", b" "))
    f = skyloom.FITS.from_bytes(raw, "r+")
    for call in (lambda: f[1].insert_column("x", np.zeros(1000, "i2")), lambda: f[1].delete_column(0)):
        with pytest.raises(OSError, match="past the end of the file"):
            call()
    assert f.to_bytes() == raw
    assert f[1].header["TFIELDS"] == 1  # not tainted


def test_an_io_failure_inside_a_row_rewrite_names_the_step_and_taints(tmp_path):
    import errno
    import os
    from conftest import run_under_file_size_limit
    path = tmp_path / "edit.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(np.zeros(0, "i2"))
        f.create_ascii_table_hdu([("a", "i4"), ("b", "f8")], 100)
    assert walk_hdus(path.read_bytes())[1]["data_start"] == 5760
    out = run_under_file_size_limit(path, 5760 + 1000, "f[1].delete_column('b')")
    assert out == ["error: delete_column: row rewrite failed: " + os.strerror(errno.EFBIG) + "; close + reopen",
                   "tainted: True"]
