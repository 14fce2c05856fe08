"""Values a table column cannot hold unchanged are refused before any byte changes.

Text outside printable ASCII in A fields, finite values beyond float32 in E and C cells and inputs that are
not arrays, for every writer that takes them; what the writers do accept passes fitsverify and reads back
the same in astropy.
"""
import json
import re
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import astropy_python, fitsverify, refuse, needs

DT = [("s", "S4"), ("u", "U4"), ("e", "f4"), ("c", "c8")]


def rows_with(col=None, value=None, n=3, dt=DT):
    """n rows of printable text; row 1 of `col` holds `value`."""
    d = np.zeros(n, dt)
    for name in d.dtype.names:
        if d.dtype[name].kind == "S":
            d[name] = [b"ok%d" % i for i in range(n)]
        elif d.dtype[name].kind == "U":
            d[name] = ["ok%d" % i for i in range(n)]
    if col is not None:
        d[col][1] = value
    return d


def column_with(col, value, dt=DT):
    return np.ascontiguousarray(rows_with(col, value, dt=dt)[col])


def binary_file():
    f = skyloom.FITS("mem://", "w+")
    f.write_table(rows_with())
    return f


def compressed_file():
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(np.dtype(DT), compress=skyloom.Gzip1())
    f[1].append(rows_with())
    return f


ASCII_DT = [("s", "S4"), ("x", "f8")]


def ascii_file():
    f = skyloom.FITS("mem://", "w+")
    f.create_ascii_table_hdu(np.dtype(ASCII_DT), 3)
    f[1].write(rows_with(dt=ASCII_DT))
    return f


def vla_file():
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu([("id", "i4"), ("v", "O")], 3, var_dtypes={"v": "A"})
    f[1].write({"id": np.arange(3, dtype="i4"), "v": cells("ok0", "ok1", "ok2")})
    return f


def cells(*values):
    out = np.empty(len(values), object)
    for i, v in enumerate(values):
        out[i] = v
    return out


def in_appending(f, data):
    with f[1].appending():
        f[1].append(data)


# (text, index of the first refused character)
BAD_TEXT = [
    (b"\xff", 0),
    (b"a\x00b", 1),  # a NUL inside the text is no padding
    (b"ab\x7f", 2),
    ("\x01", 0),
    ("a\nb", 1),
    ("a\x00b", 1),
    ("\u00e9", 0),
]


def fixed_message(col, row, text, i):
    """The refusal of binary and compressed A cells."""
    if isinstance(text, bytes):
        b = text[i]
        kind = "non-ASCII" if b >= 0x80 else "control"
        return f"column '{col}' row {row} char {i}: {kind} byte 0x{b:02X}; FITS A columns hold printable ASCII"
    cp = ord(text[i])
    if cp >= 0x80:
        return f"column '{col}' row {row} char {i}: non-ASCII Unicode codepoint U\\+{cp:04X}"
    return f"column '{col}' row {row} char {i}: control character U\\+{cp:04X}; FITS A columns hold printable ASCII"


def field_message(col, row, text, i, what):
    """The refusal of ASCII-table A fields and variable-length A cells: the byte of the stored text."""
    b = (text if isinstance(text, bytes) else text.encode("utf-8"))[i]
    kind = "non-ASCII" if b >= 0x80 else "control"
    return f"column '{col}' row {row}: {what} contains {kind} byte 0x{b:02X} at position {i}"


def text_col(text):
    return "s" if isinstance(text, bytes) else "u"


# (id, make file, call(f, text) -> None, message(text, i))
TEXT_WRITERS = [
    ("write", binary_file, lambda f, t: f[1].write(rows_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("append", binary_file, lambda f, t: f[1].append(rows_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("write_table", binary_file, lambda f, t: f.write_table(rows_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("column", binary_file, lambda f, t: f[1].__setitem__(text_col(t), column_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("cell", binary_file, lambda f, t: f[1][text_col(t)].__setitem__(2, t),
     lambda t, i: fixed_message(text_col(t), 2, t, i)),
    ("cells", binary_file, lambda f, t: f[1][text_col(t)].__setitem__([2, 0], [t, t]),
     lambda t, i: fixed_message(text_col(t), 2, t, i)),
    ("row", binary_file, lambda f, t: f[1].__setitem__(2, rows_with(text_col(t), t)[1:2]),
     lambda t, i: fixed_message(text_col(t), 2, t, i)),
    ("masked rows", binary_file,
     lambda f, t: f[1].__setitem__(np.array([False, True, True]), rows_with(text_col(t), t)[:2]),
     lambda t, i: fixed_message(text_col(t), 2, t, i)),
    ("insert_column", binary_file,
     lambda f, t: f[1].insert_column("n", column_with(text_col(t), t)),
     lambda t, i: fixed_message("n", 1, t, i)),
    ("compressed write", compressed_file, lambda f, t: f[1].write(rows_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("compressed append", compressed_file, lambda f, t: f[1].append(rows_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("compressed appending()", compressed_file, lambda f, t: in_appending(f, rows_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("compressed cell", compressed_file, lambda f, t: f[1][text_col(t)].__setitem__(2, t),
     lambda t, i: fixed_message(text_col(t), 2, t, i)),
    ("compressed cells", compressed_file,
     lambda f, t: f[1][text_col(t)].__setitem__([2, 0], column_with(text_col(t), t)[[1, 0]]),
     lambda t, i: fixed_message(text_col(t), 2, t, i)),
    ("compressed row", compressed_file, lambda f, t: f[1].__setitem__(2, rows_with(text_col(t), t)[1:2]),
     lambda t, i: fixed_message(text_col(t), 2, t, i)),
    ("compressed column", compressed_file,
     lambda f, t: f[1].__setitem__(text_col(t), column_with(text_col(t), t)),
     lambda t, i: fixed_message(text_col(t), 1, t, i)),
    ("ascii write", ascii_file, lambda f, t: f[1].write(rows_with("s", t, dt=ASCII_DT) if isinstance(t, bytes)
                                                       else {"s": np.array(["a", t, "b"]), "x": np.zeros(3)}),
     lambda t, i: field_message("s", 1, t, i, "A field")),
    ("ascii append", ascii_file, lambda f, t: f[1].append({"s": np.array([b"a", t, b"b"] if isinstance(t, bytes)
                                                                          else ["a", t, "b"]), "x": np.zeros(3)}),
     lambda t, i: field_message("s", 1, t, i, "A field")),
    ("ascii column", ascii_file, lambda f, t: f[1].__setitem__("s", np.array(["a", t, "b"] if isinstance(t, str)
                                                                             else [b"a", t, b"b"])),
     lambda t, i: field_message("s", 1, t, i, "A field")),
    ("ascii cell", ascii_file, lambda f, t: f[1]["s"].__setitem__(1, t),
     lambda t, i: field_message("s", r"\d+", t, i, "A field")),
    ("ascii insert_column", ascii_file,
     lambda f, t: f[1].insert_column("n", np.array(["a", t, "b"] if isinstance(t, str) else [b"a", t, b"b"])),
     lambda t, i: field_message("n", 1, t, i, "A field")),
    ("vla write", vla_file, lambda f, t: f[1].write({"id": np.arange(3, dtype="i4"), "v": cells("a", t, "b")}),
     lambda t, i: field_message("v", 1, t, i, "VLA string cell")),
    ("vla append", vla_file, lambda f, t: f[1].append({"id": np.arange(3, dtype="i4"), "v": cells("a", t, "b")}),
     lambda t, i: field_message("v", 1, t, i, "VLA string cell")),
    ("vla cell", vla_file, lambda f, t: f[1]["v"].__setitem__(2, t),
     lambda t, i: field_message("v", 2, t, i, "VLA string cell")),
]


@pytest.mark.parametrize("text, index", BAD_TEXT, ids=[repr(t) for t, _ in BAD_TEXT])
@pytest.mark.parametrize("make, call, message", [w[1:] for w in TEXT_WRITERS], ids=[w[0] for w in TEXT_WRITERS])
def test_text_outside_printable_ascii_is_refused_by_every_writer(make, call, message, text, index):
    f = make()
    refuse(f, lambda: call(f, text), ValueError, message(text, index))


@pytest.mark.parametrize("make, prefix", [(binary_file, r"TableHDU\[\(row, col\)\] = value: column 's': "),
                                          (compressed_file, r"CompressedTableHDU\['s'\]\[rows\] = value: ")],
                         ids=["binary", "compressed"])
@pytest.mark.parametrize("text", [b"toolong", "toolong"])
def test_a_cell_text_longer_than_its_field_is_refused_not_cut(make, prefix, text):
    f = make()
    refuse(f, lambda: f[1]["s"].__setitem__(1, text), ValueError,
           prefix + "text of 7 characters does not fit its 4-character field")


# Every printable character, and NUL padding after the text of a bytes value.
GOOD_BYTES = [b" !\"#", b"~}|{", b"a\x00\x00", b"", b"Zz09"]
GOOD_STR = [" !\"#", "~}|{", "a", "", "Zz09"]


def printable_rows():
    d = np.zeros(5, DT)
    d["s"] = GOOD_BYTES
    d["u"] = GOOD_STR
    return d


def astropy_columns(raw, tmp_path, name):
    """HDU 1 of `raw` as read by astropy: {column: [values as str]} (without astropy the test stops here,
    skipped: see conftest.oracle)."""
    py = astropy_python()
    path = tmp_path / name
    path.write_bytes(raw)
    code = ("import json, sys\nfrom astropy.io import fits\n"
            "d = fits.open(sys.argv[1])[1].data\n"
            "out = {n: [v.decode('ascii') if isinstance(v, bytes) else repr(v) if not isinstance(v, str) else v "
            "for v in d[n].tolist()] for n in d.columns.names}\n"
            "print(json.dumps(out))")
    out = subprocess.run([py, "-c", code, str(path)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


@needs("fitsverify")
@pytest.mark.parametrize("writer", ["write", "append", "column", "cells"])
def test_printable_text_and_nul_padding_are_written_and_read_back_by_peers(tmp_path, writer):
    f = skyloom.FITS("mem://", "w+")
    d = printable_rows()
    if writer == "append":
        f.create_table_hdu(np.dtype(DT), 0)
        f[1].append(d)
    else:
        f.write_table(np.zeros(5, DT))
        if writer == "write":
            f[1].write(d)
        elif writer == "column":
            f[1]["s"] = np.ascontiguousarray(d["s"])
            f[1]["u"] = np.ascontiguousarray(d["u"])
        else:
            f[1]["s"][[4, 0, 1, 2, 3]] = list(d["s"][[4, 0, 1, 2, 3]])
            f[1]["u"][:] = d["u"]
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    got = skyloom.FITS.from_bytes(raw)[1].read()
    assert list(got["s"]) == [t.rstrip("\x00") for t in map(bytes.decode, GOOD_BYTES)]
    assert list(got["u"]) == GOOD_STR
    peer = astropy_columns(raw, tmp_path, "peer.fits")
    assert peer["s"] == [t.rstrip("\x00") for t in map(bytes.decode, GOOD_BYTES)]
    assert peer["u"] == GOOD_STR


@needs("fitsverify")
def test_printable_text_in_ascii_and_variable_length_cells_passes_the_peers(tmp_path):
    f = ascii_file()
    f[1]["s"] = np.array([b" !~", b"a\x00\x00", b"{|}"])
    f.create_table_hdu([("id", "i4"), ("v", "O")], 3, var_dtypes={"v": "A"})
    f[2].write({"id": np.arange(3, dtype="i4"), "v": cells(" ~", b"ab", "")})
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    back = skyloom.FITS.from_bytes(raw)
    assert list(back[1].read()["s"]) == [" !~", "a", "{|}"]
    assert list(back[2].read()["v"]) == [" ~", "ab", ""]
    peer = astropy_columns(raw, tmp_path, "peer.fits")
    assert [t.rstrip(" ") for t in peer["s"]] == [" !~", "a", "{|}"]  # blank-padded fields


# ---- Finite values beyond float32 -------------------------------------------------------------------

F32_RANGE = r"is out of range for the column \(float32: -3.4028235e\+38 .. 3.4028235e\+38\)"
# 2**128 - 2**103: the least value float32 rounds to infinity
F32_OVERFLOW = 340282356779733661637539395458142568448.0
F32_LARGEST_BELOW = np.nextafter(F32_OVERFLOW, 0.0)

FLOAT_REFUSALS = [
    ("cell", binary_file, lambda f: f[1]["e"].__setitem__(1, 1e300), "1e\\+300"),
    ("negative cell", binary_file, lambda f: f[1]["e"].__setitem__(1, -1e39), "-1e\\+39"),
    ("the first value that rounds to inf", binary_file, lambda f: f[1]["e"].__setitem__(0, F32_OVERFLOW),
     re.escape(str(F32_OVERFLOW))),
    ("cells", binary_file, lambda f: f[1]["e"].__setitem__([0, 2], [1.0, 1e300]), "1e\\+300"),
    ("all rows", binary_file, lambda f: f[1]["e"].__setitem__(slice(None), np.array([0, np.nan, 1e300])),
     "1e\\+300"),
    ("complex real part", binary_file, lambda f: f[1]["c"].__setitem__(1, complex(1e300, 0)), "1e\\+300"),
    ("complex imaginary part", binary_file, lambda f: f[1]["c"].__setitem__(1, complex(0, -1e300)), "-1e\\+300"),
    ("longdouble", binary_file, lambda f: f[1]["e"].__setitem__(1, np.longdouble("1e400")), "1e\\+400"),
    ("compressed cell", compressed_file, lambda f: f[1]["e"].__setitem__(1, 1e300), "1e\\+300"),
]


@pytest.mark.parametrize("make, call, value", [r[1:] for r in FLOAT_REFUSALS], ids=[r[0] for r in FLOAT_REFUSALS])
def test_finite_values_beyond_float32_are_refused(make, call, value):
    f = make()
    refuse(f, lambda: call(f), ValueError, f"'[ec]'.*: value {value} " + F32_RANGE)


@needs("fitsverify")
@pytest.mark.parametrize("make", [binary_file, compressed_file], ids=["binary", "compressed"])
def test_non_finite_values_and_the_largest_float32_are_stored_as_given(tmp_path, make):
    f = make()
    given = [np.nan, np.inf, -np.inf, F32_LARGEST_BELOW]
    for row, v in zip([0, 1, 2, 0], given):
        f[1]["e"][row] = v
        f[1]["c"][row] = complex(v, -v)
        got = f[1]["e"][row]
        want = np.float32(v)
        assert (np.isnan(got) and np.isnan(want)) or got == want
    assert f[1]["e"][0] == np.finfo(np.float32).max
    fitsverify(f.to_bytes(), tmp_path)


def test_whole_float64_columns_into_float32_keep_their_refusal():
    f = binary_file()
    refuse(f, lambda: f[1].__setitem__("e", np.full(3, 1e300)), ValueError,
           "column 'e' \\(E\\): expected input dtype kind 'f' itemsize 4, got kind 'f' itemsize 8")


# ---- Inputs that are not arrays ---------------------------------------------------------------------


class ArrayOnly:
    """Exposes numpy's array protocol and nothing else."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)


INSERT_ACCEPTS = "must be a numpy ndarray \\(an Object-dtype ndarray for a variable-length column\\)"

TYPE_REFUSALS = [
    ("insert_column generator", binary_file, lambda f: f[1].insert_column("n", (x for x in range(3))),
     "insert_column: data " + INSERT_ACCEPTS + "; got generator"),
    ("insert_column __array__", binary_file, lambda f: f[1].insert_column("n", ArrayOnly(np.arange(3.0))),
     "insert_column: data " + INSERT_ACCEPTS + "; got ArrayOnly"),
    ("ascii insert_column generator", ascii_file, lambda f: f[1].insert_column("n", (x for x in range(3))),
     "insert_column: data must be a numpy ndarray; got generator"),
    ("ascii insert_column __array__", ascii_file, lambda f: f[1].insert_column("n", ArrayOnly(np.arange(3.0))),
     "insert_column: data must be a numpy ndarray; got ArrayOnly"),
    ("compressed append dict", compressed_file,
     lambda f: f[1].append({n: ArrayOnly(rows_with()[n]) for n in ("s", "u", "e", "c")}),
     "CompressedTableHDU.append: column 's' must be a numpy ndarray; got ArrayOnly"),
    ("compressed append list, a later column", compressed_file,
     lambda f: f[1].append([rows_with()["s"], ArrayOnly(rows_with()["u"]), rows_with()["e"], rows_with()["c"]],
                           names=["s", "u", "e", "c"]),
     "CompressedTableHDU.append: column 'u' must be a numpy ndarray; got ArrayOnly"),
    ("compressed appending()", compressed_file,
     lambda f: in_appending(f, {n: ArrayOnly(rows_with()[n]) for n in ("s", "u", "e", "c")}),
     "compressed appending\\(\\): column 's' must be a numpy ndarray; got ArrayOnly"),
]


@pytest.mark.parametrize("make, call, message", [r[1:] for r in TYPE_REFUSALS], ids=[r[0] for r in TYPE_REFUSALS])
def test_inputs_that_are_not_arrays_are_refused_with_type_error(make, call, message):
    f = make()
    refuse(f, lambda: call(f), TypeError, "^" + message + "$")
