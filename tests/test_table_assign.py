"""Binary-table item assignment: hdu[key] = value, hdu[name][rows] = value and
hdu[[names]][rows] = value on fixed-width and variable-length columns. Every
form is checked against the same assignment on the numpy array of a full read,
and against the bytes it may touch (decoded independently where it matters)."""

import os
import threading

import numpy as np
import pytest

import skyloom
from conftest import (BLOCK, bintable_hdu, card_values, fits_bytes, fitsverify, header_bytes, kv, pad_data, refuse,
                      walk_hdus)
from test_table_vla_write import decode_vla, encode_cell, object_column, p_heap_of_two_gigabytes, vla_file

NROWS = 6
FIXED = np.dtype([("I2", "i2"), ("J", "i4"), ("K", "i8"), ("E", "f4"), ("D", "f8"), ("U16", "u2"),
                  ("TEXT", "S5"), ("FLAG", "?"), ("VEC", "i4", (3,)), ("C", "c8")])


def fixed_rows(n, seed):
    rng = np.random.default_rng(seed)
    a = np.zeros(n, FIXED)
    for name in ("I2", "J", "K"):
        a[name] = rng.integers(-1000, 1000, n)
    a["E"] = rng.standard_normal(n)
    a["D"] = rng.standard_normal(n)
    a["U16"] = rng.integers(0, 65535, n)
    a["TEXT"] = [b"t%d" % int(v) for v in rng.integers(0, 999, n)]
    a["FLAG"] = rng.integers(0, 2, n).astype(bool)
    a["VEC"] = rng.integers(-50, 50, (n, 3))
    a["C"] = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    return a


def fixed_table():
    f = skyloom.FITS("mem://", "w+")
    f.write_table(fixed_rows(NROWS, 1))
    f.write_image(np.arange(4, dtype="i2"))  # an HDU after the table stays put
    return f


def sub(a, names):
    return np.ascontiguousarray(a[names]) if isinstance(names, list) else a[names]


def two(names, n, seed=2):
    src = fixed_rows(n, seed)
    out = np.zeros(n, [(nm, FIXED.fields[nm][0]) for nm in names])
    for nm in names:
        out[nm] = src[nm]
    return out


NEW = fixed_rows(NROWS, 7)


def col(name):
    """One column of NEW as a whole-column value (C-contiguous)."""
    return np.ascontiguousarray(NEW[name])

# (id, assignment on the HDU, the same assignment on the model, touched (rows, column names or None for whole rows))
FIXED_FORMS = [
    ("row", lambda h: h.__setitem__(3, NEW[0]), lambda m: m.__setitem__(3, NEW[0]), ([3], None)),
    ("last row", lambda h: h.__setitem__(-1, NEW[1:2]), lambda m: m.__setitem__(-1, NEW[1]), ([5], None)),
    ("numpy int row", lambda h: h.__setitem__(np.int64(2), NEW[2]), lambda m: m.__setitem__(2, NEW[2]), ([2], None)),
    ("slice", lambda h: h.__setitem__(slice(1, 4), NEW[:3]), lambda m: m.__setitem__(slice(1, 4), NEW[:3]),
     ([1, 2, 3], None)),
    ("stepped slice", lambda h: h.__setitem__(slice(None, None, 2), NEW[:3]),
     lambda m: m.__setitem__(slice(None, None, 2), NEW[:3]), ([0, 2, 4], None)),
    ("row list, last wins", lambda h: h.__setitem__([4, 0, 4], NEW[:3]),
     lambda m: [m.__setitem__(r, NEW[i]) for i, r in enumerate([4, 0, 4])], ([0, 4], None)),
    ("row generator", lambda h: h.__setitem__((r for r in [1, 5]), NEW[:2]),
     lambda m: m.__setitem__([1, 5], NEW[:2]), ([1, 5], None)),
    ("column", lambda h: h.__setitem__("D", col("D")), lambda m: m.__setitem__("D", NEW["D"]), (range(6), ["D"])),
    ("column, other case", lambda h: h.__setitem__("vec", col("VEC")), lambda m: m.__setitem__("VEC", NEW["VEC"]),
     (range(6), ["VEC"])),
    ("unsigned column", lambda h: h.__setitem__("U16", col("U16")), lambda m: m.__setitem__("U16", NEW["U16"]),
     (range(6), ["U16"])),
    ("columns, extra field ignored", lambda h: h.__setitem__(["J", "text"], two(["J", "TEXT", "K"], 6)),
     lambda m: [m.__setitem__(n, two(["J", "TEXT", "K"], 6)[n]) for n in ("J", "TEXT")],
     (range(6), ["J", "TEXT"])),
    ("cell", lambda h: h["D"].__setitem__(3, 1.5), lambda m: m["D"].__setitem__(3, 1.5), ([3], ["D"])),
    ("float32 cell", lambda h: h["E"].__setitem__(0, 0.1), lambda m: m["E"].__setitem__(0, np.float32(0.1)),
     ([0], ["E"])),
    ("broadcast cell", lambda h: h["VEC"].__setitem__(1, 0), lambda m: m["VEC"].__setitem__(1, 0), ([1], ["VEC"])),
    ("unsigned cell", lambda h: h["U16"].__setitem__(0, 40000), lambda m: m["U16"].__setitem__(0, 40000),
     ([0], ["U16"])),
    ("text cell", lambda h: h["TEXT"].__setitem__(2, "abcde"), lambda m: m["TEXT"].__setitem__(2, b"abcde"),
     ([2], ["TEXT"])),
    ("logical cell from 0/1", lambda h: h["FLAG"].__setitem__([0, 1], [1, 0]),
     lambda m: m["FLAG"].__setitem__([0, 1], [True, False]), ([0, 1], ["FLAG"])),
    ("complex cell", lambda h: h["C"].__setitem__(4, 1 + 2j), lambda m: m["C"].__setitem__(4, 1 + 2j), ([4], ["C"])),
    ("cells from a list", lambda h: h["J"].__setitem__([1, 2], [7, 8]), lambda m: m["J"].__setitem__([1, 2], [7, 8]),
     ([1, 2], ["J"])),
    ("cells reversed", lambda h: h["K"].__setitem__(slice(None, None, -1), np.arange(6)),
     lambda m: m["K"].__setitem__(slice(None, None, -1), np.arange(6)), (range(6), ["K"])),
    ("ragged cells broadcast one by one", lambda h: h["VEC"].__setitem__([0, 2], [5, [1, 2, 3]]),
     lambda m: [m["VEC"].__setitem__(0, 5), m["VEC"].__setitem__(2, [1, 2, 3])], ([0, 2], ["VEC"])),
    ("cells by generator", lambda h: h["J"].__setitem__((r for r in [3, 4]), [1, 2]),
     lambda m: m["J"].__setitem__([3, 4], [1, 2]), ([3, 4], ["J"])),
    ("subset row from a record", lambda h: h[["J", "D"]].__setitem__(5, two(["J", "D", "K"], 1)[0]),
     lambda m: [m[n].__setitem__(5, two(["J", "D", "K"], 1)[0][n]) for n in ("J", "D")], ([5], ["J", "D"])),
    ("subset rows, lower-case fields", lambda h: h[["J", "D"]].__setitem__(slice(0, 2), two(["J", "D"], 2).astype(
        [("j", "i4"), ("d", "f8")])), lambda m: [m[n].__setitem__(slice(0, 2), two(["J", "D"], 2)[n]) for n in "JD"],
     ([0, 1], ["J", "D"])),
    ("column write", lambda h: h["D"].write(col("D")), lambda m: m.__setitem__("D", NEW["D"]), (range(6), ["D"])),
    ("column write of some rows", lambda h: h["D"].write([1.0, 2.0], rows=slice(0, 2)),
     lambda m: m["D"].__setitem__(slice(0, 2), [1.0, 2.0]), ([0, 1], ["D"])),
    ("subset write", lambda h: h[["I2", "E"]].write(two(["I2", "E"], 6)),
     lambda m: [m.__setitem__(n, two(["I2", "E"], 6)[n]) for n in ("I2", "E")], (range(6), ["I2", "E"])),
    ("subset write of some rows", lambda h: h[["I2"]].write(two(["I2"], 2), rows=[5, 1]),
     lambda m: m["I2"].__setitem__([5, 1], two(["I2"], 2)["I2"]), ([1, 5], ["I2"])),
    ("empty slice does nothing", lambda h: h.__setitem__(slice(2, 2), NEW[:0]), lambda m: None, ([], None)),
    ("empty cell selection ignores the name", lambda h: h["NOSUCH"].__setitem__(slice(0, 0), 5), lambda m: None,
     ([], None)),
]


def allowed_mask(raw, layout, rows, names):
    """Bytes of the table's data unit an assignment may change."""
    h = walk_hdus(raw)[1]
    mask = np.zeros(len(raw), bool)
    width = FIXED.itemsize if layout is None else layout[0]
    for r in rows:
        start = h["data_start"] + r * width
        if names is None:
            mask[start:start + width] = True
        else:
            for n in names:
                off, size = layout[1][n]
                mask[start + off:start + off + size] = True
    return mask


def fits_layout(dtype):
    """Row width and {name: (offset, size)} of the FITS row of a table written from `dtype` (bools are 1 byte, the
    unsigned column is stored as I)."""
    out, off = {}, 0
    for n in dtype.names:
        size = dtype.fields[n][0].itemsize
        out[n] = (off, size)
        off += size
    return off, out


@pytest.mark.parametrize("form, assign, model, touched", FIXED_FORMS, ids=[f[0] for f in FIXED_FORMS])
def test_every_assignment_equals_the_same_assignment_on_a_full_read(form, assign, model, touched, tmp_path):
    f = fixed_table()
    h = f[1]
    before = f.to_bytes()
    m = h.read()
    model(m)
    assign(h)
    back = h.read()
    for n in FIXED.names:
        np.testing.assert_array_equal(back[n], m[n], err_msg=n)
    after = f.to_bytes()
    assert len(after) == len(before)
    diff = np.frombuffer(before, "u1") != np.frombuffer(after, "u1")
    rows, names = touched
    assert not (diff & ~allowed_mask(before, fits_layout(FIXED), rows, names)).any()
    fitsverify(after, tmp_path)


def test_unsigned_cell_is_stored_offset_by_32768():
    f = fixed_table()
    f[1]["U16"][0] = 40000
    raw = f.to_bytes()
    start = walk_hdus(raw)[1]["data_start"] + fits_layout(FIXED)[1]["U16"][0]
    assert np.frombuffer(raw[start:start + 2], ">i2")[0] == 40000 - 32768


# ---- refusals ---------------------------------------------------------------------------

REFUSALS = [
    ("row out of range", lambda h: h.__setitem__(6, NEW[0]), IndexError, "row index 6 out of bounds for 6 rows"),
    ("float key", lambda h: h.__setitem__(3.0, NEW[0]), ValueError, "key must be an int, slice, column name"),
    ("mixed key", lambda h: h.__setitem__([1, 2.5], NEW[:2]), ValueError, "row-index sequence mixes ints and non-ints"),
    ("empty key", lambda h: h.__setitem__([], NEW[:0]), ValueError, "empty sequence is ambiguous"),
    ("row from a dict", lambda h: h.__setitem__(0, {"J": 1}), ValueError, "value must be a structured numpy record"),
    ("two records for one row", lambda h: h.__setitem__(0, NEW[:2]), ValueError,
     r"expected scalar record or shape-\(1,\) ndarray, got shape \[2\]"),
    ("negative step", lambda h: h.__setitem__(slice(None, None, -1), NEW), ValueError,
     "negative or zero step is not supported"),
    ("slice from a list", lambda h: h.__setitem__(slice(5, 5), [1, 2]), ValueError,
     "value must be a structured numpy ndarray with one element per selected row"),
    ("slice of wrong length", lambda h: h.__setitem__(slice(0, 3), NEW[:5]), ValueError, "5"),
    ("row list length", lambda h: h.__setitem__([1, 2], NEW[:3]), ValueError,
     r"row list has 2 entries but value has length 3"),
    ("no such column", lambda h: h.__setitem__("nosuch", col("J")), ValueError,
     "TableHDU\\[name\\] = value: no column named 'nosuch'"),
    ("column of another dtype", lambda h: h.__setitem__("J", NEW["K"]), ValueError, "column 'J'"),
    ("duplicate column", lambda h: h.__setitem__(["J", "j"], two(["J"], 6)), ValueError,
     "duplicate column name 'j'"),
    ("missing field", lambda h: h.__setitem__(["J", "D"], two(["J"], 6)), ValueError,
     "value structured dtype is missing field 'D'"),
    ("second column bad, first not written", lambda h: h.__setitem__(["J", "D"], two(["J", "K"], 6).astype(
        [("J", "i4"), ("D", "i8")])), ValueError, "column 'D'"),
    ("no such cell column", lambda h: h["NOSUCH"].__setitem__(0, 1), ValueError,
     r"TableHDU\[\(row, col\)\] = value: no column named 'NOSUCH'"),
    ("text too long", lambda h: h["TEXT"].__setitem__(0, "abcdef"), ValueError,
     "text of 6 characters does not fit its 5-character field"),
    ("float into an integer", lambda h: h["J"].__setitem__(0, 1.5), ValueError, "holds integers"),
    ("integer out of range", lambda h: h["I2"].__setitem__(0, 40000), ValueError,
     r"value 40000 is out of range for the column \(-32768 \.\. 32767\)"),
    ("negative into unsigned", lambda h: h["U16"].__setitem__(1, -1), ValueError, "value -1 is out of range"),
    ("huge integer", lambda h: h["K"].__setitem__(0, 2 ** 70), ValueError, "holds integers"),
    ("logical from 2", lambda h: h["FLAG"].__setitem__(0, 2), ValueError, "value 2 is out of range"),
    ("complex into real", lambda h: h["D"].__setitem__(0, 1j), ValueError, "holds real numbers"),
    ("text into a number", lambda h: h["D"].__setitem__(0, "1.5"), ValueError, "holds real numbers"),
    ("non-ASCII text", lambda h: h["TEXT"].__setitem__(0, "\u00e9"), ValueError, "non-ASCII"),
    ("last cell bad, none written", lambda h: h["J"].__setitem__([0, 1, 2], [1, 2, 3.5]), ValueError,
     "holds integers"),
    ("cell broadcast", lambda h: h["VEC"].__setitem__(3, [1, 2]), ValueError, "broadcast"),
    ("cells not indexable", lambda h: h["J"].__setitem__([1, 2], 5), ValueError,
     r"value must be indexable \(ndarray, list, ...\) for slice/fancy row writes"),
    ("cells too few", lambda h: h["J"].__setitem__([1, 2], [1]), ValueError,
     "value has length 1 but row selector picks 2 rows"),
    ("subset rows from a list", lambda h: h[["J", "D"]].__setitem__(slice(0, 2), [1, 2]), ValueError,
     "value must be a structured numpy ndarray for slice/fancy-row column-subset writes"),
    ("subset missing field", lambda h: h[["J", "D"]].__setitem__(slice(0, 2), two(["J", "K"], 2)), ValueError,
     "value is missing field 'D'"),
    ("bool subset key", lambda h: h["J"].__setitem__(True, 1), ValueError, "row key must be an int, slice"),
]


@pytest.mark.parametrize("case, call, exc, match", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_leave_the_bytes_unchanged(case, call, exc, match):
    f = fixed_table()
    refuse(f, lambda: call(f[1]), exc, match)


def test_a_column_with_general_scaling_is_refused():
    a = np.zeros(3, [("x", ">i2"), ("y", ">i4")])
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a, cards=[kv("TSCAL1", 2.0), kv("TZERO1", 1.0)])), "r+")
    h = f[1]
    for call in (lambda: h.__setitem__("x", np.zeros(3, "i2")), lambda: h["x"].__setitem__(0, 1),
                 lambda: h.__setitem__(0, np.zeros(1, [("x", "i2"), ("y", "i4")]))):
        refuse(f, call, ValueError, "scaling")
    h["y"][1] = 5  # the unscaled column still takes values
    assert list(h.read()["y"]) == [0, 5, 0]


def test_delete_is_refused():
    f = fixed_table()
    for target in (f[1], f[1]["J"], f[1][["J"]]):
        refuse(f, lambda: target.__delitem__(0), NotImplementedError, "can't delete item")


def test_a_tainted_file_refuses_assignment_before_the_key_is_read(tmp_path):
    path = tmp_path / "t.fits"
    path.write_bytes(vla_file([[1, 2], [3]], after=False))
    with skyloom.FITS(path, "r+") as f:
        f[1]._force_taint()
        before = path.read_bytes()
        with pytest.raises(OSError, match="indeterminate state"):
            f[1][True] = 1  # a key that would be refused on its own
        assert path.read_bytes() == before


@pytest.mark.parametrize("kind", ["binary", "ascii"])
def test_a_file_truncated_by_another_process_after_an_assignment_refuses_the_next_unchanged(kind, tmp_path):
    # The first assignment proves the file writable and sees its length; a
    # later one must still find the data unit gone before writing a byte.
    path = tmp_path / "t.fits"
    rows = fixed_rows(2000, 3)[["J", "D"]]
    with skyloom.FITS(str(path), "w+") as f:
        if kind == "binary":
            f.write_table(rows)
        else:
            f.create_ascii_table_hdu([("J", "i4"), ("D", "f8")], len(rows))
    cut = walk_hdus(path.read_bytes())[1]["data_start"] + BLOCK
    with skyloom.FITS(str(path), "r+") as f:
        h = f[1]
        h[0] = rows[1]
        h[1] = rows[0]
        os.truncate(path, cut)
        refuse(f, lambda: h.__setitem__(len(rows) - 1, rows[0]), OSError,
               r"table data unit ends at byte \d+, past the end of the file \(\d+ bytes\)")
        assert path.stat().st_size == cut
        # Refused before a byte changed, so not tainted: the next call meets
        # the same refusal, not the taint error.
        refuse(f, lambda: h.__setitem__(2, rows[2]), OSError, "past the end of the file")


# ---- variable-length cells ------------------------------------------------------------

def vla_table(kind="P", extra=(), after=True):
    return skyloom.FITS.from_bytes(vla_file([[1, 2], [3], [4, 5, 6]], kind=kind, extra=extra, after=after), "r+")


@pytest.mark.parametrize("kind", ["P", "Q"])
def test_longer_and_shorter_cells_go_to_the_heap_end_and_repack_restores_the_packed_size(kind, tmp_path):
    f = vla_table(kind)
    h = f[1]
    old = f.to_bytes()
    _, old_heap, vals = decode_vla(old, 1, 2, kind)
    assert vals["PCOUNT"] == "24"
    h["v"][1] = np.array([7, 8, 9, 10], "i4")   # longer
    h["v"][2] = np.array([11], "i4")            # shorter
    descs, heap, vals = decode_vla(f.to_bytes(), 1, 2, kind)
    assert descs == [(2, 0), (4, 24), (1, 40)]
    assert vals["PCOUNT"] == "44"
    assert heap[:24] == old_heap  # the replaced cells stay until repack
    assert heap[24:] == encode_cell("J", [7, 8, 9, 10]) + encode_cell("J", [11])
    assert f[2].read().tolist() == [7, 8, 9]  # the HDU after the table is intact
    fitsverify(f.to_bytes(), tmp_path)
    h.repack()
    descs, heap, vals = decode_vla(f.to_bytes(), 1, 2, kind)
    assert vals["PCOUNT"] == str(4 * (2 + 4 + 1))
    assert [list(c) for c in h.read()["v"]] == [[1, 2], [7, 8, 9, 10], [11]]


VLA_FORMS = [
    ("cell", lambda h, c: h["v"].__setitem__(1, c[0]), {1: 0}),
    ("cells", lambda h, c: h["v"].__setitem__([2, 0], [c[0], c[1]]), {2: 0, 0: 1}),
    ("column", lambda h, c: h.__setitem__("V", object_column(c[0], c[1], c[2])), {0: 0, 1: 1, 2: 2}),
    ("columns", lambda h, c: h.__setitem__(["v", "id"], np.array(
        [(c[0], 10), (c[1], 11), (c[2], 12)], [("v", object), ("id", "i4")])), {0: 0, 1: 1, 2: 2}),
    ("row", lambda h, c: h.__setitem__(2, np.array([(9, c[0])], [("id", "i4"), ("v", object)])), {2: 0}),
    ("slice", lambda h, c: h.__setitem__(slice(0, 3, 2), np.array([(9, c[0]), (8, c[1])],
                                                                  [("id", "i4"), ("v", object)])), {0: 0, 2: 1}),
    ("row list", lambda h, c: h.__setitem__([1, 0], np.array([(9, c[0]), (8, c[1])], [("id", "i4"), ("v", object)])),
     {1: 0, 0: 1}),
    ("subset rows", lambda h, c: h[["v"]].__setitem__(slice(1, 3), np.array([(c[0],), (c[1],)], [("V", object)])),
     {1: 0, 2: 1}),
]


@pytest.mark.parametrize("form, assign, placed", VLA_FORMS, ids=[v[0] for v in VLA_FORMS])
def test_every_vla_form_appends_new_cells_at_the_old_heap_end(form, assign, placed, tmp_path):
    cells = [np.arange(5, dtype="i4") * 3, np.zeros(0, "i4"), np.array([-1, 2**31 - 1], "i4")]
    f = vla_table()
    h = f[1]
    want = [list(c) for c in h.read()["v"]]
    assign(h, cells)
    for row, k in placed.items():
        want[row] = list(cells[k])
    assert [list(c) for c in h.read()["v"]] == want
    descs, heap, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    # New cells packed back to back from the old PCOUNT (24), in the order the assignment lists them.
    cursor = 24
    for row, k in placed.items():
        assert descs[row] == (len(cells[k]), cursor)
        cursor += 4 * len(cells[k])
    assert int(vals["PCOUNT"]) == cursor
    assert heap[24:] == b"".join(encode_cell("J", cells[k]) for k in placed.values())
    fitsverify(f.to_bytes(), tmp_path)


def test_a_heap_crossing_a_block_moves_the_next_hdu_and_only_the_cell_bytes_change():
    f = vla_table()
    before = f.to_bytes()
    f[1]["v"][0] = np.arange(1000, dtype="i4")
    after = f.to_bytes()
    hb, ha = walk_hdus(before), walk_hdus(after)
    assert len(after) == len(before) + BLOCK
    assert after[ha[2]["header_start"]:] == before[hb[2]["header_start"]:]
    descs, heap, vals = decode_vla(after, 1, 2, "P")
    assert descs[0] == (1000, 24) and vals["PCOUNT"] == str(24 + 4000)
    ds = hb[1]["data_start"]
    # Outside row 0's descriptor, the PCOUNT card and the new heap bytes nothing changed.
    assert after[ds + 12:ds + 36 + 24] == before[ds + 12:ds + 36 + 24]


def test_empty_cells_write_descriptors_and_leave_the_header_alone():
    f = vla_table()
    before = f.to_bytes()
    f[1]["v"][[0, 2]] = [np.zeros(0, "i4"), np.zeros(0, "i4")]
    descs, _, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    assert descs == [(0, 24), (1, 8), (0, 24)] and vals["PCOUNT"] == "24"
    hs = walk_hdus(before)[1]["data_start"]
    assert f.to_bytes()[:hs] == before[:hs]


def test_a_declared_maximum_is_raised_from_the_quoted_value_only():
    raw = vla_file([[1, 2], [3]], after=False)
    plain = "TFORM2  = '1PJ     '".ljust(80).encode()
    assert raw.count(plain) == 1
    raw = raw.replace(plain, "TFORM2  = '1PJ(2)'           / cells (up to 9)".ljust(80).encode())
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[1]["v"][0] = np.arange(5, dtype="i4")
    assert card_values(walk_hdus(f.to_bytes())[1]["cards"])["TFORM2"] == "1PJ(5)"
    f[1]["v"][1] = np.arange(3, dtype="i4")  # within the declared maximum: the card stays
    assert card_values(walk_hdus(f.to_bytes())[1]["cards"])["TFORM2"] == "1PJ(5)"
    assert [list(c) for c in f[1].read()["v"]] == [list(range(5)), [0, 1, 2]]


VLA_REFUSALS = [
    ("list cell", lambda h: h["v"].__setitem__(0, [1, 2]), ValueError, "column 'v' row 0: VLA cell must be a numpy"),
    ("wrong cell dtype names the table row", lambda h: h["v"].__setitem__([0, 2], [np.zeros(1, "i4"),
                                                                                    np.zeros(1, "i8")]),
     ValueError, "column 'v' row 2: VLA cell dtype kind 'i' itemsize 8"),
    ("column of floats", lambda h: h.__setitem__("v", np.zeros(3)), ValueError,
     "column 'v': VLA column write requires an Object-dtype ndarray"),
    ("column of wrong shape", lambda h: h.__setitem__("v", np.empty((3, 1), object)), ValueError,
     r"column 'v': value must have shape \(3,\); got \[3, 1\]"),
    ("column from a list", lambda h: h.__setitem__("v", [1, 2, 3]), ValueError, "column 'v': value must be a numpy"),
    ("empty slice with values", lambda h: h.__setitem__(slice(0, 0), [1, 2]), ValueError,
     "slice selects 0 rows but value has length 2"),
    ("slice length", lambda h: h.__setitem__(slice(0, 2), np.zeros(3, [("id", "i4"), ("v", object)])), ValueError,
     "slice selects 2 rows but value has length 3"),
    ("row without the column", lambda h: h.__setitem__(0, np.zeros(1, [("id", "i4")])), ValueError,
     "missing field 'v'"),
]


@pytest.mark.parametrize("case, call, exc, match", VLA_REFUSALS, ids=[r[0] for r in VLA_REFUSALS])
def test_vla_refusals_leave_the_bytes_unchanged(case, call, exc, match):
    f = vla_table()
    refuse(f, lambda: call(f[1]), exc, match)


def test_an_empty_slice_without_a_length_does_nothing():
    f = vla_table()
    before = f.to_bytes()
    f[1][0:0] = 5
    assert f.to_bytes() == before


@pytest.mark.parametrize("call", [
    lambda h: h["v"].__setitem__(0, np.arange(3, dtype="i4")),
    lambda h: h.__setitem__(0, np.array([(1, np.arange(3, dtype="i4"))], [("id", "i4"), ("v", object)])),
    lambda h: h.__setitem__("v", object_column(*[np.zeros(1, "i4")] * 3)),
])
def test_a_heap_that_does_not_follow_the_rows_is_refused(call):
    heap = b"".join(encode_cell("J", c) for c in ([1, 2], [3], [4, 5, 6]))
    f = skyloom.FITS.from_bytes(vla_file([[1, 2], [3], [4, 5, 6]], extra=[kv("THEAP", 100)], heap=bytes(64) + heap,
                                         descs=[(2, 0), (1, 8), (3, 12)]), "r+")
    assert [list(c) for c in f[1].read()["v"]] == [[1, 2], [3], [4, 5, 6]]
    refuse(f, lambda: call(f[1]), ValueError, "THEAP = 100")
    f[1]["id"][0] = 5  # fixed cells do not touch the heap
    assert f[1].read()["id"][0] == 5


def test_a_p_descriptor_past_two_gigabytes_is_refused_before_the_heap_grows(tmp_path):
    path = tmp_path / "big.fits"
    head = p_heap_of_two_gigabytes(path)
    size = path.stat().st_size
    with skyloom.FITS(str(path), "r+") as f:
        with pytest.raises(ValueError, match="heap_format='Q'"):
            f[1]["v"][0] = np.arange(2, dtype="i4")
        f[1]["id"][0] = 3
    assert path.stat().st_size == size
    with open(path, "rb") as fh:
        assert fh.read(len(head) - BLOCK) == head[:len(head) - BLOCK]


def test_concurrent_cell_assignments_never_share_heap_bytes():
    n = 40
    f = skyloom.FITS.from_bytes(vla_file([[0]] * n, after=True), "r+")
    h = f[1]
    errors = []

    def work(r):
        try:
            for _ in range(3):
                while True:
                    try:
                        h["v"][r] = np.full(r + 1, r, "i4")
                        break
                    except RuntimeError as e:
                        # Another assignment holds the table, or changed it while this value was prepared.
                        assert "Already borrowed" in str(e) or "retry the call" in str(e)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(r,)) for r in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    descs, heap, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    assert int(vals["PCOUNT"]) == 4 * n + 3 * 4 * sum(r + 1 for r in range(n))
    spans = sorted((off, off + 4 * cnt) for cnt, off in descs)
    assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:]))
    for r, cell in enumerate(h.read()["v"]):
        assert list(cell) == [r] * (r + 1)


# ---- files written by other software --------------------------------------------------

def test_cells_of_every_type_in_a_fixture_table(fixtures, tmp_path):
    f = skyloom.FITS.from_bytes((fixtures / "bintable_types.fits").read_bytes(), "r+")
    h = f[1]
    want = h.read()
    values = {"flag": True, "bits": np.arange(13) % 3 == 0, "u8": 250, "i16": -32768, "i32": 2**31 - 1,
              "i64": -2**63, "f32": 0.25, "f64": -1e300, "c64": 1 - 1j, "c128": 2j, "name": "abcdefghij",
              "mat": [[1, 2, 3], [4, 5, 6]], "u16": 65535, "withnull": -999}
    for name, v in values.items():
        h[name][1] = v
        want[name][1] = v
    refuse(f, lambda: h["scaled"].__setitem__(1, 2.5), ValueError, "scaling")
    back = h.read()
    for name in want.dtype.names:
        np.testing.assert_array_equal(back[name], want[name], err_msg=name)
    npz = np.load(fixtures / "bintable_types.npz")
    for name in ("i32", "f64", "name"):  # the other rows stay as the fixture holds them
        np.testing.assert_array_equal(np.delete(back[name], 1, axis=0), np.delete(npz[name], 1, axis=0))
    fitsverify(f.to_bytes(), tmp_path)


def test_vla_cells_of_a_fixture_table(fixtures, tmp_path):
    f = skyloom.FITS.from_bytes((fixtures / "bintable_vla.fits").read_bytes(), "r+")
    h = f[1]
    npz = np.load(fixtures / "bintable_vla.npz")
    h["vj"][2] = np.arange(5, dtype="i4")              # past the declared maximum of 3
    h["vd"][[0, 7]] = [np.array([0.5]), np.zeros(0)]   # the Q column
    vals = card_values(walk_hdus(f.to_bytes())[1]["cards"])
    assert vals["TFORM2"] == "1PJ(5)" and vals["TFORM3"] == "QD(3)"
    assert int(vals["PCOUNT"]) == 116 + 20 + 8
    h.repack()
    back = h.read()
    for r in range(8):
        np.testing.assert_array_equal(back["vj"][r], np.arange(5) if r == 2 else npz[f"vj_{r}"])
        np.testing.assert_array_equal(back["vd"][r], {0: [0.5], 7: []}.get(r, npz[f"vd_{r}"]))
    fitsverify(f.to_bytes(), tmp_path)


def test_pcount_rewrite_keeps_a_header_that_reserves_more_blocks_than_its_cards_need():
    a = np.zeros(2, [("id", ">i4"), ("v", ">i4", (2,))])
    a["v"] = [(1, 0), (1, 4)]
    heap = np.array([5, 6], ">i4").tobytes()
    hdr = ["XTENSION= 'BINTABLE'", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 12), kv("NAXIS2", 2),
           kv("PCOUNT", 8), kv("GCOUNT", 1), kv("TFIELDS", 2), kv("TTYPE1", "id"), kv("TFORM1", "J"),
           kv("TTYPE2", "v"), kv("TFORM2", "1PJ")] + [""] * 40  # END lands in the second block
    raw = fits_bytes(header_bytes(hdr) + pad_data(a.tobytes() + heap),
                     header_bytes(["XTENSION= 'IMAGE   '", kv("BITPIX", 16), kv("NAXIS", 1), kv("NAXIS1", 3),
                                   kv("PCOUNT", 0), kv("GCOUNT", 1)]) + pad_data(np.array([7, 8, 9], ">i2").tobytes()))
    f = skyloom.FITS.from_bytes(raw, "r+")
    before = walk_hdus(f.to_bytes())
    assert before[1]["header_blocks"] == 2
    f[1]["v"][1] = np.arange(3, dtype="i4")
    after = walk_hdus(f.to_bytes())
    assert [(h["header_start"], h["header_blocks"], h["data_start"]) for h in after] == \
        [(h["header_start"], h["header_blocks"], h["data_start"]) for h in before]
    assert card_values(after[1]["cards"])["PCOUNT"] == "20"
    assert [list(c) for c in f[1].read()["v"]] == [[5], [0, 1, 2]]
    assert f[2].read().tolist() == [7, 8, 9]


@pytest.mark.parametrize("rows", [slice(None), slice(3, 40003), [*range(10, 30), 5, *range(31, 60)]])
def test_long_runs_of_one_column_change_only_that_column(rows):
    # Runs of consecutive rows are patched a strip at a time (about 1 MiB of rows each); the bytes around the
    # field must come back as they were.
    n = 50000
    a = np.zeros(n, [("a", "i8"), ("b", "f8"), ("c", "S4")])
    a["a"] = np.arange(n)
    a["b"] = -np.arange(n) * 0.5
    a["c"] = b"abcd"
    f = skyloom.FITS("mem://", "w+")
    f.write_table(a)
    h = f[1]
    before = f.to_bytes()
    want = h.read()
    k = len(range(n)[rows]) if isinstance(rows, slice) else len(rows)
    new = np.arange(k, dtype="f8") + 0.25
    if isinstance(rows, slice) and rows == slice(None):
        h["b"] = new
    else:
        h["b"][rows] = new
    want["b"][rows] = new
    back = h.read()
    for name in ("a", "b", "c"):
        np.testing.assert_array_equal(back[name], want[name])
    after = f.to_bytes()
    diff = np.flatnonzero(np.frombuffer(before, "u1") != np.frombuffer(after, "u1"))
    ds = walk_hdus(before)[1]["data_start"]
    assert ((diff - ds) % 20 >= 8).all() and ((diff - ds) % 20 < 16).all()
