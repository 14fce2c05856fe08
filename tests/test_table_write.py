"""Binary tables, write side: new tables from numpy dtypes, bulk writes, appends,
write_table and FITS.write, checked against bytes decoded independently."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import skyloom
from conftest import (BLOCK, FIXTURES, PRIMARY_CARDS, bintable_hdu, card_values, fits_bytes, fitsverify, header_bytes,
                      each_write_failing, kv, needs, pad_data, refuse, walk_hdus)


# ---- helpers ---------------------------------------------------------------------------


def new_file():
    return skyloom.FITS("mem://", "w+")


def hdu_rows(raw, index):
    """(header values, the NAXIS1 x NAXIS2 row bytes) of HDU `index` of a file."""
    h = walk_hdus(raw)[index]
    vals = card_values(h["cards"])
    n = int(vals["NAXIS1"]) * int(vals["NAXIS2"])
    return vals, raw[h["data_start"]:h["data_start"] + n]


def big_endian(dtype):
    """The FITS row dtype of a native structured dtype (packed, big-endian)."""
    return np.dtype([(n, dtype.fields[n][0].newbyteorder(">")) for n in dtype.names])


MIXED = np.dtype([("id", "i8"), ("flux", "f4"), ("vec", "f8", (3,)), ("flag", "?"), ("name", "S6"),
                  ("u", "u2")])


def mixed_rows(n, start=0):
    a = np.zeros(n, MIXED)
    k = np.arange(start, start + n)
    a["id"] = k * 1000003
    a["flux"] = k * 0.5
    a["vec"] = np.stack([k, -k, k * 2.5], axis=1)
    a["flag"] = k % 3 == 0
    a["name"] = [f"s{i % 97}".encode() for i in k]
    a["u"] = (k * 7919) % 65536
    return a


def table_file(rows, **kw):
    f = new_file()
    f.write_table(rows, **kw)
    return f


# ---- the header of a new table ---------------------------------------------------------


def test_header_of_a_new_table_has_the_documented_cards_in_order():
    f = new_file()
    f.create_table_hdu(np.dtype([("a", "u2"), ("b", "S8"), ("c", "f8", (2, 3))]), 4, extname="CAT", extver=2,
                       units={"a": "m/s", "zz": "kg", "b": 5})
    cards = [c for c in walk_hdus(f.to_bytes())[1]["cards"] if c]
    assert cards == [
        "XTENSION= 'BINTABLE'           / binary table extension",
        "BITPIX  =                    8 / 8-bit bytes",
        "NAXIS   =                    2 / 2-dimensional binary table",
        "NAXIS1  =                   58 / width of table in bytes",
        "NAXIS2  =                    4 / number of rows in table",
        "PCOUNT  =                    0 / size of special data area",
        "GCOUNT  =                    1 / one data group (required keyword)",
        "TFIELDS =                    3 / number of columns",
        "EXTNAME = 'CAT     '           / name of this HDU",
        "EXTVER  =                    2 / extension version",
        "TTYPE1  = 'a       '           / label for column",
        "TFORM1  = '1I      '           / data format of column",
        # The comment does not fit after the value and is cut at column 80.
        "TZERO1  =                32768 / offset for unsigned integer (unsigned-int trick",
        "TUNIT1  = 'm/s     '           / physical unit of column",
        "TTYPE2  = 'b       '           / label for column",
        "TFORM2  = '8A      '           / data format of column",
        "TTYPE3  = 'c       '           / label for column",
        "TFORM3  = '6D      '           / data format of column",
        "TDIM3   = '(3,2)   '           / array dimensions (FORTRAN, fastest-first)",
        "END",
    ]


FIELD_LAYOUTS = [
    # (field, create kwargs, TFORM, TDIM, TZERO, row width)
    (("x", "U3"), {}, "3A", None, None, 3),
    (("x", "S5", (2, 3)), {}, "30A", "(5,3,2)", None, 30),
    (("x", "S5", (4,)), {}, "20A", "(5,4)", None, 20),
    (("x", "?"), {}, "1L", None, None, 1),
    (("x", "?", (3, 4)), {"bit_columns": True}, "12X", "(4,3)", None, 2),
    (("x", "?", (9,)), {"bit_columns": ["X"]}, "9X", None, None, 2),
    (("flag", "?"), {"bit_columns": ("FLAG",)}, "1X", None, None, 1),
    (("x", "u1"), {}, "1B", None, None, 1),
    (("x", "i2"), {}, "1I", None, None, 2),
    (("x", "u4", (5,)), {}, "5J", None, "2147483648", 20),
    (("x", "u8"), {}, "1K", None, "9223372036854775808", 8),
    (("x", "i8", (2, 2)), {}, "4K", "(2,2)", None, 32),
    (("x", "f4"), {}, "1E", None, None, 4),
    (("x", "c8"), {}, "1C", None, None, 8),
    (("x", "c16", (2,)), {}, "2M", None, None, 32),
    (("x", ">f8"), {}, "1D", None, None, 8),
    (("v", "O"), {"var_dtypes": {"v": "?"}, "bit_columns": True}, "1PX", None, None, 8),
    (("v", "O"), {"var_dtypes": {"v": ">f8"}}, "1PD", None, None, 8),
    (("v", "O"), {"var_dtypes": {"v": "S1"}}, "1PA", None, None, 8),
    (("v", "O"), {"var_dtypes": {"v": "i4"}, "heap_format": "q"}, "1QJ", None, None, 16),
]


@pytest.mark.parametrize("field, kwargs, tform, tdim, tzero, width", FIELD_LAYOUTS)
def test_field_layouts(field, kwargs, tform, tdim, tzero, width):
    f = new_file()
    f.create_table_hdu(np.dtype([field]), 2, **kwargs)
    vals = card_values(walk_hdus(f.to_bytes())[1]["cards"])
    assert vals["TFORM1"] == tform
    assert vals.get("TDIM1") == tdim
    assert vals.get("TZERO1") == tzero
    assert vals["NAXIS1"] == str(width)


def test_fields_are_packed_in_name_order_whatever_the_numpy_offsets():
    dt = np.dtype({"names": ["b", "a"], "formats": ["i4", "f8"], "offsets": [16, 0], "itemsize": 40})
    f = new_file()
    f.create_table_hdu(dt, 1)
    h = f[1]
    assert h.colnames == ("b", "a")
    vals = card_values(walk_hdus(f.to_bytes())[1]["cards"])
    assert (vals["NAXIS1"], vals["TFORM1"], vals["TFORM2"]) == ("12", "1J", "1D")


CREATE_REFUSALS = [
    (np.dtype("f8"), {}, ValueError,
     re.escape("create_table_hdu: dtype must be a numpy structured dtype with named fields (got a plain dtype)")),
    ([("a", "f2")], {}, ValueError, "column 'a': numpy dtype kind 'f' itemsize 2 \u2014 float16 has no FITS"),
    ([("a", "i1")], {}, ValueError, "int8 has no native FITS BINTABLE code"),
    ([("a", "M8[s]")], {}, ValueError, "unsupported numpy dtype"),
    ([("a", "S0")], {}, ValueError, "zero-length string column"),
    ([("a", "f8", (0,))], {}, ValueError, "zero dimension"),
    ([("a", "O")], {}, ValueError, "Object dtype requires the inner element type via the var_dtypes= kwarg"),
    ([("a", "O")], {"var_dtypes": {"b": "f4"}}, ValueError, r"via var_dtypes\['a'\] = \.\.\."),
    ([("a", "O")], {"var_dtypes": {"a": 4}}, ValueError, r"var_dtypes\['a'\] must be a string"),
    ([("a", "O")], {"var_dtypes": {"a": "s1"}}, ValueError, r"var_dtypes\['a'\] = 's1': unsupported inner"),
    ([("a", "O", (2,))], {"var_dtypes": {"a": "f4"}}, ValueError, r"got shape \[2\]"),
    ([("a", "f8")], {"var_dtypes": {1: "f4"}}, ValueError, "var_dtypes keys must be strings"),
    ([("x", "f8")], {"var_dtypes": {"X": "f4"}}, ValueError, "var_dtypes contains key 'X' that does not match"),
    ([("a", "f8")], {"bit_columns": ["nope"]}, ValueError,
     "bit_columns contains entry 'NOPE' that does not match any column in the dtype"),
    ([("a", "f8")], {"bit_columns": ["a"]}, ValueError, "bit_columns= entry requires numpy bool"),
    ([("a", "O")], {"var_dtypes": {"a": "f4"}, "bit_columns": ["A"]}, ValueError, "requires bool inner type"),
    ([("a", "f8")], {"bit_columns": [1]}, ValueError, "bit_columns: list entries must be strings"),
    ([("a", "f8")], {"bit_columns": "a"}, ValueError, "bit_columns: must be None, a bool, or a list/tuple"),
    ([("a", "f8")], {"heap_format": "PQ"}, ValueError, "heap_format must be 'P' or 'Q', got 'PQ'"),
    ([("a", "f8")], {"heap_format": ""}, ValueError, "heap_format must be 'P' or 'Q', got ''"),
    ([("a", "f8")], {"ztilelen": 5}, ValueError, "create_table_hdu: ztilelen= requires compress="),
    ([("a", "f8")], {"nrows": -1}, ValueError, "create_table_hdu: nrows must be >= 0, got -1"),
    ([("a", "f8")], {"units": [1]}, TypeError, "units"),
    ([("a", "f8")], {"compress": "HCOMPRESS_1"}, ValueError, "image-only algorithm"),
    ([("caf\u00e9", "f8")], {}, ValueError, "the name of column 1 must be printable ASCII"),
    ([("x" * 69, "f8")], {}, ValueError, "too long to fit on one header card"),
    ([("a", "f8")], {"units": {"a": "\u00b5m"}}, ValueError, "the unit of column 'a' must be printable ASCII"),
    ([("a", "f8")], {"extname": "t\tab"}, ValueError, "extname must be printable ASCII"),
    ([("a", "f8")], {"extname": "e" * 70}, ValueError, "extname is too long"),
    ([("a", "f8")], {"nrows": 2 ** 62}, ValueError, "do not fit"),
]


@pytest.mark.parametrize("dtype, kwargs, exc, match", CREATE_REFUSALS)
def test_create_table_refusals_write_nothing(dtype, kwargs, exc, match):
    f = new_file()
    f.create_table_hdu([("z", "i4")], 1)
    kwargs = dict(kwargs)
    nrows = kwargs.pop("nrows", 2)
    refuse(f, lambda: f.create_table_hdu(dtype, nrows, **kwargs), exc, match)


def test_create_table_in_an_empty_file_writes_the_primary_first():
    f = new_file()
    f.create_table_hdu([("a", "i2"), ("b", "S7"), ("c", "?")], 3)
    raw = f.to_bytes()
    hdus = walk_hdus(raw)
    assert len(f) == 2 and f[1].index == 1 and isinstance(f[1], skyloom.TableHDU)
    assert hdus[0]["data_start"] == BLOCK and hdus[0]["data_size"] == 0
    # 3 rows of 10 bytes: one block of zeros.
    assert len(raw) == 3 * BLOCK
    assert raw[2 * BLOCK:] == bytes(BLOCK)
    assert f[1].read()["b"].tolist() == ["", "", ""]


def test_a_table_of_zero_rows_has_no_data_block():
    f = new_file()
    f.create_table_hdu([("a", "f8")])
    assert len(f.to_bytes()) == 2 * BLOCK
    assert len(f[1]) == 0 and f[1].read().dtype == np.dtype([("a", "f8")])


def test_compress_false_is_a_plain_table_and_ignores_ztilelen():
    f = new_file()
    f.create_table_hdu([("a", "f8")], 2, compress=False, ztilelen=5)
    assert type(f[1]) is skyloom.TableHDU


# ---- round trips of every fixed column kind --------------------------------------------


def sample_values(field, n, rng):
    dt = np.dtype([field])
    a = np.zeros(n, dt)
    base = dt.fields[field[0]][0]
    b = base.base
    size = a[field[0]].size
    if b.kind == "b":
        vals = rng.integers(0, 2, size).astype(bool)
    elif b.kind in "iu":
        info = np.iinfo(b)
        vals = rng.integers(info.min, info.max, size, dtype=b.newbyteorder("="), endpoint=True)
    elif b.kind == "f":
        vals = rng.standard_normal(size).astype(b)
    elif b.kind == "c":
        vals = (rng.standard_normal(size) + 1j * rng.standard_normal(size)).astype(b)
    elif b.kind == "S":
        # No trailing blanks: a reader drops them.
        vals = np.array([bytes(rng.integers(33, 127, rng.integers(0, b.itemsize + 1)).astype(np.uint8))
                         for _ in range(size)], dtype=b)
    else:
        vals = np.array(["".join(map(chr, rng.integers(33, 127, rng.integers(0, b.itemsize // 4 + 1))))
                         for _ in range(size)], dtype=b)
    a[field[0]] = vals.reshape(a[field[0]].shape)
    return a


def fits_encoding(field, values):
    """The FITS bytes of one column's cells, encoded independently with numpy."""
    b = values.dtype.base if values.dtype.subdtype is None else values.dtype.subdtype[0]
    v = values.reshape(len(values), -1) if values.ndim > 1 else values.reshape(len(values), 1)
    if b.kind == "b":
        return np.where(v, ord("T"), ord("F")).astype(np.uint8).tobytes()
    if b.kind == "u" and b.itemsize > 1:
        signed = np.dtype(f">i{b.itemsize}")
        return (v.astype(b.newbyteorder("=")) ^ (1 << (8 * b.itemsize - 1))).astype(b).view(
            b.newbyteorder("=")).astype(b.newbyteorder(">")).view(signed).tobytes()
    if b.kind == "U":
        return np.char.encode(v, "ascii").astype(f"S{b.itemsize // 4}").tobytes()
    return v.astype(b.newbyteorder(">")).tobytes()


ROUND_TRIP_FIELDS = [
    ("l", "?"), ("b", "u1"), ("i", "i2"), ("j", "i4"), ("k", "i8"), ("e", "f4"), ("d", "f8"), ("c", "c8"),
    ("m", "c16"), ("s", "S7"), ("t", "U5"), ("ui", "u2"), ("uj", "u4"), ("uk", "u8"),
    ("mat", "i2", (2, 3)), ("vec", "f8", (4,)), ("smat", "S3", (2, 2)), ("lvec", "?", (5,)),
]


@pytest.mark.parametrize("field", ROUND_TRIP_FIELDS, ids=lambda f: "-".join(map(str, f)))
def test_every_fixed_kind_round_trips_through_write_table_and_append(field, tmp_path):
    rng = np.random.default_rng(7)
    rows = sample_values(field, 50, rng)
    name = field[0]
    f = table_file(rows[:20])
    f[1].append(rows[20:35])
    f[1].append({name: np.ascontiguousarray(rows[name][35:])})
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    back = f[1].read()
    want = rows[name]
    if want.dtype.base.kind == "S" or (want.dtype.subdtype and want.dtype.subdtype[0].kind == "S"):
        want = want.astype(str)
    np.testing.assert_array_equal(back[name], want)
    vals, data = hdu_rows(raw, 1)
    assert vals["NAXIS2"] == "50"
    assert data == fits_encoding(field, rows[name])


def test_uint_convention_stores_offset_values():
    f = table_file(np.array([(0,), (65535,), (32768,)], dtype=[("u", "u2")]))
    _, data = hdu_rows(f.to_bytes(), 1)
    assert data == bytes.fromhex("8000 7fff 0000".replace(" ", ""))


def test_bit_columns_pack_most_significant_bit_first():
    bits = np.zeros((2, 12), bool)
    bits[0, [0, 7, 8, 11]] = True
    bits[1, :] = True
    f = new_file()
    f.write_table({"b": bits}, bit_columns=True)
    _, data = hdu_rows(f.to_bytes(), 1)
    assert data == bytes([0b10000001, 0b10010000, 0xFF, 0xF0])
    np.testing.assert_array_equal(f[1].read()["b"], bits)


def test_complex_and_text_cells_are_stored_big_endian_and_nul_padded():
    f = new_file()
    f.write_table({"c": np.array([1 - 2j], "c8"), "s": np.array(["ab"], "U4")})
    _, data = hdu_rows(f.to_bytes(), 1)
    assert data == bytes.fromhex("3F800000C0000000") + b"ab\0\0"


def test_types_fixture_columns_written_from_its_npz_read_back_equal_and_match_its_bytes(tmp_path):
    want = np.load(FIXTURES / "bintable_types.npz")
    writable = {n: want[n] for n in want.files if n not in ("scaled", "scaled__raw")}
    f = new_file()
    h = f.write_table(writable, bit_columns=["bits"], units={"f64": "m/s"}, extname="TYPES")
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    back = h.read()
    for n in writable:
        np.testing.assert_array_equal(back[n], want[n], err_msg=n)
    # Each column's stored bytes equal the ones the other software wrote.
    ours = h.read(scale=False)
    with skyloom.FITS(FIXTURES / "bintable_types.fits") as ref:
        peer_raw = open(FIXTURES / "bintable_types.fits", "rb").read()
        ref_names = ref[1].colnames
    _, peer_rows = hdu_rows(peer_raw, 1)
    _, our_rows = hdu_rows(raw, 1)
    pv, ov = card_values(walk_hdus(peer_raw)[1]["cards"]), card_values(walk_hdus(raw)[1]["cards"])

    def layout(vals, names):
        out, off = {}, 0
        for i, n in enumerate(names, 1):
            tform = vals[f"TFORM{i}"]
            rep = int(tform[:-1] or 1)
            w = {"X": (rep + 7) // 8, "L": rep, "B": rep, "A": rep, "I": 2 * rep, "J": 4 * rep, "K": 8 * rep,
                 "E": 4 * rep, "D": 8 * rep, "C": 8 * rep, "M": 16 * rep}[tform[-1]]
            out[n] = (off, w)
            off += w
        return out, off

    pl, pw = layout(pv, ref_names)
    ol, ow = layout(ov, ours.dtype.names)
    for n in writable:
        for r in range(len(ours)):
            a = peer_rows[r * pw + pl[n][0]: r * pw + pl[n][0] + pl[n][1]]
            b = our_rows[r * ow + ol[n][0]: r * ow + ol[n][0] + ol[n][1]]
            assert a == b, (n, r)


def test_writing_a_scaled_column_is_refused_with_bytes_unchanged():
    f = skyloom.FITS.from_bytes(open(FIXTURES / "bintable_types.fits", "rb").read(), "r+")
    h = f[1]
    data = h.read()
    refuse(f, lambda: h.write(data), ValueError,
           "column 'scaled' has TSCAL/TZERO scaling other than the unsigned-int trick; writing scaled columns "
           "is not yet supported")


# ---- bulk writes -----------------------------------------------------------------------


def test_input_forms_and_field_orders_write_identical_bytes():
    rows = mixed_rows(40)
    reference = table_file(rows).to_bytes()
    forms = [
        lambda h: h.write(rows),
        lambda h: h.write({n: np.ascontiguousarray(rows[n]) for n in reversed(MIXED.names)}),
        lambda h: h.write([np.ascontiguousarray(rows[n]) for n in MIXED.names], names=list(MIXED.names)),
        lambda h: h.write(tuple(np.ascontiguousarray(rows[n]) for n in MIXED.names[::-1]),
                          names=MIXED.names[::-1]),
        # Fields in another order, and with a gap byte: the cell-by-cell path.
        lambda h: h.write(rows[list(reversed(MIXED.names))].copy()),
        lambda h: h.write(np.array(rows, dtype={"names": list(MIXED.names),
                                                "formats": [MIXED.fields[n][0] for n in MIXED.names],
                                                "offsets": [MIXED.fields[n][1] + 1 for n in MIXED.names],
                                                "itemsize": MIXED.itemsize + 1})),
        # Big-endian input, structured (fields and subarrays) and per column.
        lambda h: h.write(rows.astype(big_endian(MIXED))),
        lambda h: h.write({n: np.ascontiguousarray(rows[n]).astype(rows[n].dtype.newbyteorder(">"))
                           for n in MIXED.names}),
    ]
    for form in forms:
        f = new_file()
        f.create_table_hdu(MIXED, 40)
        form(f[1])
        assert f.to_bytes() == reference


def test_rows_of_many_batches_and_wide_rows():
    # 100-byte rows: 10485 per batch; the rows span several batches.
    dt = np.dtype([("a", "f8", (12,)), ("b", "i4")])
    rows = np.zeros(25000, dt)
    rows["a"] = np.arange(25000 * 12).reshape(25000, 12)
    rows["b"] = np.arange(25000)
    f = table_file(rows)
    _, data = hdu_rows(f.to_bytes(), 1)
    assert data == rows.astype(big_endian(dt)).tobytes()
    # Rows wider than 1 MiB: one per batch.
    wide = np.zeros(3, [("w", "u1", (1100000,))])
    wide["w"][1] = 7
    f = table_file(wide)
    np.testing.assert_array_equal(f[1].read()["w"], wide["w"])


def test_write_keeps_the_header_and_a_later_hdu():
    f = table_file(mixed_rows(5))
    f.write_image(np.arange(6, dtype="i4").reshape(2, 3))
    before = f.to_bytes()
    f[1].write(mixed_rows(5, start=100))
    after = f.to_bytes()
    h_before, h_after = walk_hdus(before), walk_hdus(after)
    assert [h["cards"] for h in h_before] == [h["cards"] for h in h_after]
    assert after[h_after[2]["header_start"]:] == before[h_before[2]["header_start"]:]
    np.testing.assert_array_equal(f[1].read()["id"], mixed_rows(5, start=100)["id"])


WRITE_REFUSALS = [
    (lambda rows: rows[:3], ValueError, r"TableHDU.write: input has 3 rows but table NAXIS2=5"),
    (lambda rows: rows[["id", "flux"]], ValueError, "input has 2 columns, table has 6"),
    (lambda rows: rows.astype([(("FLUX" if n == "flux" else n), MIXED.fields[n][0]) for n in MIXED.names]),
     ValueError, r"input dtype is missing field 'flux' \(table column\)"),
    (lambda rows: rows.astype([(n, "f4" if n == "id" else MIXED.fields[n][0]) for n in MIXED.names]),
     ValueError, r"column 'id' \(K\): expected input dtype kind 'i' itemsize 8, got kind 'f' itemsize 4"),
    (lambda rows: rows.astype([(n, "i2" if n == "u" else MIXED.fields[n][0]) for n in MIXED.names]),
     ValueError, r"column 'u' \(I \+ TZERO unsigned-int trick\): expected u16 input"),
    (lambda rows: rows.astype([(n, "S4" if n == "name" else MIXED.fields[n][0]) for n in MIXED.names]),
     ValueError, r"column 'name' \(A, 6 chars/string\): expected numpy S6 or U6 input"),
    (lambda rows: rows.reshape(5, 1), ValueError, r"structured input must be 1-D, got shape \[5, 1\]"),
    (lambda rows: rows[0:1].reshape(()), ValueError, r"structured input must be 1-D, got shape \[\]"),
    (lambda rows: np.concatenate([rows, rows])[::2], ValueError, "input ndarray must be C-contiguous"),
    (lambda rows: np.zeros(5), ValueError, "structured input must have named fields"),
    (lambda rows: [1, 2], ValueError, "when data is a list/tuple, names= is required"),
    (lambda rows: 7, ValueError, "data must be a structured numpy ndarray, a dict"),
    (lambda rows: {n: np.ascontiguousarray(rows[n]) for n in MIXED.names} | {"zz": 1, 3: 4}, ValueError,
     "TableHDU.write: dict has extra key 'zz' not in table columns"),
    (lambda rows: {3: 1}, ValueError, "TableHDU.write: dict keys must be strings"),
    (lambda rows: {n: np.ascontiguousarray(rows[n]) for n in MIXED.names[1:]}, ValueError,
     "TableHDU.write: dict is missing column 'id'"),
    (lambda rows: {n: np.ascontiguousarray(rows[n])[:4] if n == "flag" else np.ascontiguousarray(rows[n])
                   for n in MIXED.names}, ValueError,
     r"column 'flag': array shape \[4\] does not have first axis == nrows \(5\)"),
    (lambda rows: {n: np.ascontiguousarray(rows[n])[:, 0] if n == "vec" else np.ascontiguousarray(rows[n])
                   for n in MIXED.names}, ValueError,
     r"column 'vec': per-cell shape \[\] does not match table column expected shape \[3\]"),
    (lambda rows: {n: np.asfortranarray(np.zeros((5, 3))) if n == "vec" else np.ascontiguousarray(rows[n])
                   for n in MIXED.names}, ValueError, "column 'vec': ndarray must be C-contiguous"),
    (lambda rows: {n: list(rows[n]) if n == "id" else np.ascontiguousarray(rows[n]) for n in MIXED.names},
     ValueError, "column 'id': value must be a numpy ndarray"),
]


@pytest.mark.parametrize("make, exc, match", WRITE_REFUSALS)
@pytest.mark.parametrize("method", ["write", "append"])
def test_refused_inputs_change_nothing(make, exc, match, method):
    rows = mixed_rows(5)
    f = table_file(rows)
    f.write_image(np.zeros(3, "i2"))
    data = make(rows)
    if method == "append" and isinstance(data, np.ndarray) and data.shape == (3,):
        pytest.skip("3 rows is a valid append")
    refuse(f, lambda: getattr(f[1], method)(data), exc, match)


NAMES_REFUSALS = [
    (["id", "id"], "TableHDU.write: duplicate name 'id' in names list"),
    (["id", "zz"], "TableHDU.write: names list has extra entry 'zz' not in table columns"),
    ("id", "TableHDU.write: names= must be a sequence of strings"),
    ([1, 2], "TableHDU.write: names= must be a sequence of strings"),
    (["id"], r"TableHDU.write: len\(data\)=2 != len\(names\)=1"),
]


@pytest.mark.parametrize("names, match", NAMES_REFUSALS)
def test_list_input_name_refusals(names, match):
    f = table_file(np.zeros(2, [("id", "i4"), ("x", "f4")]))
    cols = [np.zeros(2, "i4"), np.zeros(2, "f4")]
    refuse(f, lambda: f[1].write(cols, names=names), ValueError, match)
    refuse(f, lambda: f[1].write({"id": cols[0], "x": cols[1]}, names=["id", "x"]), ValueError,
           "names= is only valid with list/tuple data, not dict")
    refuse(f, lambda: f[1].write(np.zeros(2, [("id", "i4"), ("x", "f4")]), names=["id", "x"]), ValueError,
           "names= is only valid with list/tuple data, not a structured ndarray")
    refuse(f, lambda: f[1].write([], names=[]), ValueError, "column 'id' is missing from names list")


@pytest.mark.parametrize("method", ["write", "append"])
def test_non_ascii_text_is_refused_before_any_byte_changes(method):
    dt = np.dtype([("k", "i4"), ("s", "U4")])
    rows = np.zeros(30000, dt)  # 8-byte rows: 131072 per batch; the bad cell is late in the input
    rows["s"] = "ok"
    rows["s"][20000] = "ab\u00e9"
    f = new_file()
    f.create_table_hdu(dt, 30000)
    f.write_image(np.zeros(2, "u1"))
    refuse(f, lambda: getattr(f[1], method)(rows), ValueError,
           "TableHDU.write: column 's' row 20000 char 2: non-ASCII Unicode codepoint U\\+00E9; FITS A columns "
           "are restricted to 7-bit ASCII")


def test_writes_after_a_header_change_use_the_new_header():
    f = table_file(np.zeros(2, [("a", "i4")]))
    f[1].header["TUNIT1"] = "m"
    f[1].write(np.array([(5,), (6,)], [("a", "i4")]))
    assert f[1].read()["a"].tolist() == [5, 6]


def test_bad_variable_length_cells_are_refused_by_write_and_append():
    f = new_file()
    f.create_table_hdu([("v", "O")], 2, var_dtypes={"v": "f4"})
    for call in (lambda: f[1].write({"v": np.zeros(2, object)}), lambda: f[1].append({"v": np.zeros(1, object)})):
        refuse(f, call, ValueError, "column 'v' row 0: VLA cell must be a numpy ndarray")


# ---- appends ---------------------------------------------------------------------------


def fixed_table_file(nrows, heap=b"", extra=()):
    """An empty primary, a 16-byte-row table of `nrows` rows (id, x) and an image after it."""
    a = np.zeros(nrows, [("id", ">i8"), ("x", ">f8")])
    a["id"] = np.arange(nrows)
    a["x"] = np.arange(nrows) * 0.25
    img = header_bytes(["XTENSION= 'IMAGE   '", kv("BITPIX", 16), kv("NAXIS", 1), kv("NAXIS1", 3),
                        kv("PCOUNT", 0), kv("GCOUNT", 1), kv("EXTNAME", "AFTER")]) + pad_data(
        np.array([1, 2, 3], ">i2").tobytes())
    return fits_bytes(bintable_hdu(a, heap=heap, cards=extra), img)


def new_rows(n, start):
    a = np.zeros(n, [("id", "i8"), ("x", "f8")])
    a["id"] = np.arange(start, start + n)
    a["x"] = np.arange(start, start + n) * 0.25
    return a


@pytest.mark.parametrize("n, grows", [(3, False), (200, True)])
def test_append_before_another_hdu_moves_it_only_when_the_extent_grows(n, grows, tmp_path):
    raw = fixed_table_file(10)
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[1].append(new_rows(n, 10))
    out = f.to_bytes()
    fitsverify(out, tmp_path)
    before, after = walk_hdus(raw), walk_hdus(out)
    shift = 2880 if grows else 0
    assert after[2]["header_start"] == before[2]["header_start"] + shift
    assert out[after[2]["header_start"]:] == raw[before[2]["header_start"]:]
    assert card_values(after[1]["cards"])["NAXIS2"] == str(10 + n)
    _, rows = hdu_rows(out, 1)
    assert rows == new_rows(10 + n, 0).astype([("id", ">i8"), ("x", ">f8")]).tobytes()
    # The rest of the data unit is zero.
    end = after[1]["data_start"] + 16 * (10 + n)
    assert set(out[end:after[2]["header_start"]]) <= {0}
    assert f[2].read().tolist() == [1, 2, 3] and f[2].extname == "AFTER"
    np.testing.assert_array_equal(f[1].read()["id"], np.arange(10 + n))


def test_many_small_appends_give_the_bytes_of_one_write(tmp_path):
    rows = mixed_rows(1000)
    one = table_file(rows)
    one.write_image(np.arange(4, dtype="f4"))
    many = table_file(rows[:0])
    many.write_image(np.arange(4, dtype="f4"))
    for s in range(0, 1000, 37):
        many[1].append(rows[s:s + 37])
    assert many.to_bytes() == one.to_bytes()
    fitsverify(many.to_bytes(), tmp_path)


# Appends one row at a time to table T (of `width` 8-byte cells per row)
# between two marker lookups, so that strace's log of the run shows which
# calls the appends made and nothing else: the first append runs before the
# marker, as every later one finds the caches it fills.
APPENDS_TRACED = textwrap.dedent("""
    import os, sys
    import numpy as np, skyloom
    path, width, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    row = np.zeros(1, [("K", ">i8", (width,) if width > 1 else ())])
    with skyloom.FITS(path, "r+") as f:
        t = f["T"]
        t.append(row)
        os.path.exists(path + ".begin")
        for _ in range(n):
            t.append(row)
        os.path.exists(path + ".end")
""")

FSTAT_CALLS = {"fstat", "fstat64", "newfstatat", "statx"}


def append_calls(path, log, width, n):
    """The system calls on the file at `path` that `n` one-row appends made
    (strace -y names each descriptor's file), by kind (the ways of asking
    for its length counted as "fstat"), and the reads of the process's file
    size limit (prlimit64)."""
    done = subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(log), sys.executable, "-c", APPENDS_TRACED,
                           str(path), str(width), str(n)], capture_output=True, text=True, timeout=300)
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip("strace cannot trace here: " + done.stderr.strip()[:200])
    assert done.returncode == 0, done.stderr
    on_file = re.compile(r"(?:\d+\s+)?(\w+)\(\d+<" + re.escape(str(path)) + r">")
    counts, inside = {}, False
    for line in log.read_text().splitlines():
        if str(path) + ".begin" in line or str(path) + ".end" in line:
            inside = str(path) + ".begin" in line
            continue
        m = on_file.match(line) or re.match(r"(?:\d+\s+)?(prlimit64)\(", line)
        if inside and m:
            name = "fstat" if m.group(1) in FSTAT_CALLS else m.group(1)
            counts[name] = counts.get(name, 0) + 1
    return counts


# Per append. Inside the table's padding: the length checks (the room for
# the rows, the data unit against the file, the header write's own check),
# the marks and their restore, the header and the row. Growing by a block,
# which moves the image after the table: the reservation after the end (the
# file size limit first), the length change, the moved image, two syncs. A
# file system that cannot preallocate makes an fstatvfs instead of the
# fallocate, not counted here.
@needs("strace")
@pytest.mark.parametrize("width, rows, budget", [
    (1, 10, {"fstat": 6, "pread64": 4, "pwrite64": 5}),
    (360, 30, {"fstat": 7, "pread64": 4, "pwrite64": 7, "fallocate": 1, "ftruncate": 1, "fsync": 2,
               "prlimit64": 1}),
], ids=["inside the padding", "moving the image"])
def test_one_row_appends_make_a_fixed_number_of_system_calls(tmp_path, width, rows, budget):
    path = tmp_path / "t.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(np.zeros((4, 4), "i2"))
        f.write_table(np.zeros(rows, [("K", ">i8", (width,) if width > 1 else ())]), extname="T")
        f.write_image(np.arange(64 * 64, dtype="i4").reshape(64, 64), extname="IMG")
    n = 40
    counts = append_calls(path, tmp_path / "calls.log", width, n)
    counts.pop("fstatvfs", None)
    assert counts.get("pwrite64", 0) >= n, counts  # the appends were traced
    over = {k: (v, n * budget.get(k, 0)) for k, v in counts.items() if v > n * budget.get(k, 0)}
    assert not over, f"calls over the budget of {n} appends (made, budget): {over}"
    with skyloom.FITS(str(path)) as f:
        assert f["T"].nrows == rows + n + 1
        assert f["IMG"].read().ravel().tolist() == list(range(64 * 64))


def test_append_to_the_last_hdu_extends_the_file(tmp_path):
    path = tmp_path / "t.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_table(new_rows(10, 0))
        f[1].append(new_rows(300, 10))
        assert len(f[1]) == 310
    raw = path.read_bytes()
    assert len(raw) == BLOCK + BLOCK + 2 * BLOCK  # primary, table header, 4960 bytes of rows
    with skyloom.FITS(str(path)) as f:
        np.testing.assert_array_equal(f[1].read()["id"], np.arange(310))
    fitsverify(raw, tmp_path, "v.fits")


def test_append_keeps_the_heap_after_the_last_row():
    heap = bytes(range(100))
    f = skyloom.FITS.from_bytes(fixed_table_file(10, heap=heap), "r+")
    f[1].append(new_rows(5, 10))
    out = f.to_bytes()
    h = walk_hdus(out)[1]
    vals = card_values(h["cards"])
    assert (vals["NAXIS2"], vals["PCOUNT"]) == ("15", "100")
    start = h["data_start"] + 15 * 16
    assert out[start:start + 100] == heap
    np.testing.assert_array_equal(f[1].read()["x"], np.arange(15) * 0.25)


def test_append_follows_a_default_theap_and_refuses_another():
    heap = b"\x01" * 32
    f = skyloom.FITS.from_bytes(fixed_table_file(4, heap=heap, extra=[kv("THEAP", 64)]), "r+")
    f[1].append(new_rows(2, 4))
    h = walk_hdus(f.to_bytes())[1]
    assert card_values(h["cards"])["THEAP"] == "96"
    assert f.to_bytes()[h["data_start"] + 96:h["data_start"] + 128] == heap
    g = skyloom.FITS.from_bytes(fixed_table_file(4, heap=heap, extra=[kv("THEAP", 72)]), "r+")
    refuse(g, lambda: g[1].append(new_rows(2, 4)), ValueError, "THEAP = 72")


def test_append_reads_pcount_and_naxis2_by_whole_keyword():
    raw = fixed_table_file(4, extra=[kv("PCOUNTX", 2880), kv("NAXIS22", 9)])
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[1].append(new_rows(3, 4))
    vals = card_values(walk_hdus(f.to_bytes())[1]["cards"])
    assert (vals["NAXIS2"], vals["PCOUNT"], vals["PCOUNTX"], vals["NAXIS22"]) == ("7", "0", "2880", "9")
    np.testing.assert_array_equal(f[1].read()["id"], np.arange(7))


def test_append_into_a_full_last_header_block_grows_the_header():
    # 36 cards exactly: END fills the last slot of the block.
    extra = [f"COMMENT {i}" for i in range(36 - 13)]
    raw = fixed_table_file(2, extra=extra)
    assert walk_hdus(raw)[1]["header_blocks"] == 1
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[1].append(new_rows(1, 2))
    out = f.to_bytes()
    hdus = walk_hdus(out)
    assert walk_hdus(raw)[0]["cards"] == hdus[0]["cards"]
    np.testing.assert_array_equal(f[1].read()["id"], np.arange(3))
    assert f[2].read().tolist() == [1, 2, 3]


def test_append_with_reserved_header_blocks_leaves_no_stale_cards():
    f = skyloom.FITS.from_bytes(fixed_table_file(2), "r+")
    h = f[1]
    for i in range(40):
        h.header[f"KEY{i}"] = i
    for i in range(40):
        del h.header[f"KEY{i}"]
    blocks = walk_hdus(f.to_bytes())[1]["header_blocks"]
    h.append(new_rows(2, 2))
    out = f.to_bytes()
    hd = walk_hdus(out)[1]
    assert hd["header_blocks"] == blocks
    assert not any(c.startswith("KEY") for c in hd["cards"])
    assert card_values(hd["cards"])["NAXIS2"] == "4"
    np.testing.assert_array_equal(f[1].read()["id"], np.arange(4))


def test_append_of_zero_rows_changes_nothing_but_checks_the_input():
    f = table_file(mixed_rows(3))
    gen = f.to_bytes()
    f[1].append(mixed_rows(0))
    assert f.to_bytes() == gen
    refuse(f, lambda: f[1].append({n: np.zeros(0 if n == "id" else 3, MIXED.fields[n][0].base)
                                   for n in MIXED.names}),
           ValueError, r"does not have first axis == nrows \(0\)")
    refuse(f, lambda: f[1].append({}), ValueError, "data dict is empty")
    refuse(f, lambda: f[1].append([], names=[]), ValueError, "data list/tuple is empty")


def test_extend_is_append_and_appending_yields_the_hdu():
    a, b = table_file(mixed_rows(3)), table_file(mixed_rows(3))
    a[1].append(mixed_rows(4, 3))
    b[1].extend(mixed_rows(4, 3))
    assert a.to_bytes() == b.to_bytes()
    with a[1].appending() as h:
        assert h is a[1]


def test_append_on_a_tainted_file_is_refused_before_reading_the_input():
    f = table_file(mixed_rows(3))
    f[1]._force_taint()
    with pytest.raises(OSError, match="indeterminate state"):
        f[1].append(object())
    with pytest.raises(OSError, match="indeterminate state"):
        f[1].write(object())


def test_append_failing_part_way_taints_the_file(tmp_path):
    a = np.zeros(10, [("id", ">i8"), ("x", ">f8")])
    path = tmp_path / "t.fits"
    # The append grows the data unit; a failure of its first write (which
    # changes nothing) leaves the file as it was, a failure of any later one
    # taints it.
    runs = each_write_failing(path, fits_bytes(bintable_hdu(a)),
                              lambda f: f[1].append(np.zeros(400, [("id", "i8"), ("x", "f8")])))
    assert runs[0] == (False, True)
    assert len(runs) > 1 and all(tainted for tainted, _ in runs[1:])
    with skyloom.FITS(path) as f:
        assert f[1].nrows == 410
    fitsverify(path.read_bytes(), tmp_path, "ok.fits")


# ---- write_table and FITS.write ----------------------------------------------------------


def test_write_table_from_dict_and_list_keeps_the_column_order():
    a = np.arange(3, dtype="i4")
    s = np.array(["x", "yy", "zzz"])
    f = new_file()
    h1 = f.write_table({"s": s, "a": a})
    h2 = f.write_table([a, s], names=("a", "s"), extname="L")
    assert h1.colnames == ("s", "a") and h2.colnames == ("a", "s")
    assert h2.read()["s"].tolist() == ["x", "yy", "zzz"] and h2.extname == "L"
    assert f[2] is h2


WRITE_TABLE_REFUSALS = [
    (lambda: ({"a": np.zeros(3), "b": np.zeros(4)}, {}), ValueError,
     r"write_table: column lengths disagree \(column 'b' has 4 rows, previous columns had 3\)"),
    (lambda: ({"a": np.zeros(0), "b": np.zeros(4)}, {}), ValueError, "column lengths disagree"),
    (lambda: ([np.zeros(2), np.zeros(2)], {"names": ["a"]}), ValueError,
     "write_table: names= length 1 does not match data length 2"),
    (lambda: ([np.zeros(2)], {"names": "a"}), ValueError, "write_table: names= must be a list/tuple of strings"),
    (lambda: ([np.zeros(2)], {}), ValueError, r"write_table: list/tuple input requires names="),
    (lambda: ([], {"names": []}), ValueError, r"write_table: empty list/tuple input \(no columns\)"),
    (lambda: ({}, {}), ValueError, r"write_table: dict input is empty \(no columns\)"),
    (lambda: ({"a": np.zeros(2)}, {"names": ["a"]}), ValueError, "write_table: names= is not valid with dict"),
    (lambda: ({3: np.zeros(2)}, {}), ValueError, r"write_table: dict keys must be strings \(column names\)"),
    (lambda: (np.zeros(3), {}), ValueError,
     r"write_table: ndarray must have a structured dtype \(with named fields\); got a plain dtype"),
    (lambda: (np.zeros(3, [("a", "f8")]), {"names": ["a"]}), ValueError,
     "write_table: names= is not valid with structured ndarray input"),
    (lambda: (5, {}), ValueError,
     r"write_table: data must be a structured ndarray, dict, or list/tuple of ndarrays \+ names="),
    (lambda: ({"s": np.array(["ok", "caf\u00e9"])}, {}), ValueError, "row 1 char 3: non-ASCII"),
    (lambda: ({"a": [1, 2]}, {}), ValueError, "column 'a': value must be a numpy ndarray"),
    (lambda: ({"caf\u00e9": np.zeros(2)}, {}), ValueError, "must be printable ASCII"),
    (lambda: ({"a": np.zeros(2)}, {"extname": "\u00e9"}), ValueError, "extname must be printable ASCII"),
    (lambda: ({"a": np.zeros(2)}, {"header": 5}), ValueError, "update"),
    (lambda: ({"v": np.zeros(2, object)}, {"var_dtypes": {"v": "f8"}}), ValueError,
     "column 'v' row 0: VLA cell must be a numpy ndarray"),
]


@pytest.mark.parametrize("make, exc, match", WRITE_TABLE_REFUSALS)
def test_write_table_refusals_leave_no_new_hdu(make, exc, match):
    data, kwargs = make()
    f = new_file()
    f.write_image(np.zeros(2, "i2"))
    refuse(f, lambda: f.write_table(data, **kwargs), exc, match)
    empty = new_file()
    refuse(empty, lambda: empty.write_table(data, **kwargs), exc, match)


def test_write_table_copies_the_header_after_the_rows():
    f = new_file()
    h = f.write_table({"a": np.arange(2, dtype="i2")}, header={"OBSERVER": "me", "TUNIT1": "s"})
    assert h.header["OBSERVER"] == "me" and h.units == {"a": "s"}
    assert h.read()["a"].tolist() == [0, 1]


def test_fits_write_picks_a_table_for_structured_arrays_and_dicts():
    f = new_file()
    t = f.write(mixed_rows(2), extname="S")
    d = f.write({"a": np.arange(3.0)})
    assert type(t) is skyloom.TableHDU and type(d) is skyloom.TableHDU
    assert f[1].extname == "S" and len(f) == 3
    np.testing.assert_array_equal(f[2].read()["a"], np.arange(3.0))


def test_written_tables_read_back_after_reopening(tmp_path):
    path = tmp_path / "t.fits"
    rows = mixed_rows(500)
    with skyloom.FITS(str(path), "w+") as f:
        f.write_table(rows[:100], extname="MIX")
        f[1].append(rows[100:])
    with skyloom.FITS(str(path)) as f:
        back = f["MIX"].read()
    for n in ("id", "flux", "vec", "flag", "u"):
        np.testing.assert_array_equal(back[n], rows[n])
    assert back["name"].tolist() == rows["name"].astype(str).tolist()


def test_append_to_a_header_declaring_rows_the_file_does_not_hold_is_refused():
    a = np.zeros(2, [("id", ">i8"), ("x", ">f8")])
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a, nrows=2 ** 59)), "r+")
    refuse(f, lambda: f[1].append(new_rows(1, 0)), OSError,
           "table data unit ends at byte 9223372036854781568, past the end of the file")
