"""Tile-compressed binary tables (ZTABLE = T): reads, subsets, refusals."""
import struct
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import FIXTURES, bintable_hdu, card_values, fits_bytes, kv, walk_hdus
from ztable_helpers import assert_same, fpack_table, needs_fpack, replace_card, ztable_file, ztable_hdu

CTABLE = FIXTURES / "ctable.fits.fz"


def open_bytes(raw):
    return skyloom.FITS.from_bytes(raw)


def ctable_hdu():
    return skyloom.FITS(str(CTABLE))[1]


def expected_ctable():
    d = np.load(FIXTURES / "ctable.npz")
    return {k: d[k] for k in d}


# A table of every fixed column kind, big-endian as stored.
MIXED = np.dtype([("b", "u1"), ("i", ">i2"), ("j", ">i4"), ("k", ">i8"), ("e", ">f4"), ("d", ">f8"),
                  ("c", ">c8"), ("m", ">c16"), ("l", "S1"), ("a", "S7"), ("v", ">i4", (3,)), ("x", "u1", (2,))])
MIXED_TFORMS = {"l": "1L", "c": "1C", "m": "1M", "x": "16X"}


def mixed_table(n, seed=1):
    rng = np.random.default_rng(seed)
    a = np.zeros(n, MIXED)
    for name in "bijk":
        a[name] = rng.integers(0, 100, n)
    a["k"] -= 2**40
    a["e"] = rng.normal(size=n)
    a["d"] = rng.normal(size=n)
    a["c"] = rng.normal(size=n) + 1j * rng.normal(size=n)
    a["m"] = rng.normal(size=n) - 2j
    a["l"] = np.where(rng.integers(0, 2, n) == 1, b"T", b"F")
    a["a"] = [b"r%d" % i for i in range(n)]
    a["v"] = rng.integers(-5, 5, (n, 3))
    a["x"] = rng.integers(0, 256, (n, 2))
    return a


def plain_read(hdu_bytes, **kw):
    """The plain-table read of the same rows: the model every compressed read must equal."""
    return open_bytes(fits_bytes(hdu_bytes))[1].read(**kw)


# ---- Files other software wrote ------------------------------------------------------


def test_fpack_fixture_reads_to_its_expected_columns():
    h = ctable_hdu()
    assert type(h) is skyloom.CompressedTableHDU
    want = expected_ctable()
    got = h.read()
    assert got.dtype.names == tuple(want)
    for name, values in want.items():
        assert np.array_equal(got[name], values), name
        assert np.array_equal(h.read_column(name), values)
    assert (len(h), h.nrows, h.shape, h.ncols, h.n_tiles, h.ztile_rows) == (301, 301, (301,), 4, 1, 301)
    assert h.compression == {"i32": "RICE_1", "i16": "GZIP_2", "f64": "GZIP_2", "name": "GZIP_1"}
    assert h.colnames == ("i32", "i16", "f64", "name")


@pytest.mark.parametrize("key", [slice(10, 20), slice(None, None, -7), [300, 0, 150, 0], range(5, 300, 37)])
def test_fixture_row_selections_match_the_expected_columns(key):
    h = ctable_hdu()
    want = expected_ctable()
    rows = list(dict.fromkeys(np.arange(301)[key] if isinstance(key, slice) else
                              [r % 301 for r in key]))
    got = h.read(rows=key)
    for name, values in want.items():
        assert np.array_equal(got[name], values[rows])
    assert np.array_equal(h[key]["i16"] if not isinstance(key, range) else h[list(key)]["i16"], want["i16"][rows])


@needs_fpack
def test_every_fixed_column_kind_written_by_fpack_reads_as_the_source(tmp_path):
    src = bintable_hdu(mixed_table(1000), tforms=MIXED_TFORMS)
    packed = fpack_table(tmp_path, src)
    h = open_bytes(packed)[1]
    assert type(h) is skyloom.CompressedTableHDU
    assert h.compression["j"] == "RICE_1"
    assert_same(h.read(), plain_read(src))
    assert_same(h.read(rows=[999, 3, 500]), plain_read(src, rows=[999, 3, 500]))
    assert_same(h.read(columns=["X", "v"], scale=False), plain_read(src, columns=["X", "v"], scale=False))
    assert h.dtype == plain_read(src).dtype


def vla_source(n, seed=2):
    """A table with P and Q columns of several inner types, and its heap."""
    rng = np.random.default_rng(seed)
    kinds = [("pj", ">i4", "1PJ(6)", "P"), ("pe", ">f4", "1PE(6)", "P"), ("qd", ">f8", "1QD(6)", "Q"),
             ("pb", "u1", "1PB(6)", "P")]
    dt = [("x", ">f8")] + [(name, ">i4" if k == "P" else ">i8", (2,)) for name, _, _, k in kinds]
    a = np.zeros(n, dt)
    a["x"] = np.arange(n)
    heap = b""
    for r in range(n):
        for name, code, _, _ in kinds:
            count = int(rng.integers(0, 6))
            cell = rng.integers(0, 200, count).astype(code)
            a[name][r] = (count, len(heap))
            heap += cell.tobytes()
    return bintable_hdu(a, tforms={name: tf for name, _, tf, _ in kinds}, heap=heap)


@needs_fpack
def test_variable_length_columns_written_by_fpack_read_as_the_source(tmp_path):
    src = vla_source(400)
    h = open_bytes(fpack_table(tmp_path, src))[1]
    assert_same(h.read(), plain_read(src))
    assert_same(h.read(rows=slice(390, 3, -9)), plain_read(src, rows=slice(390, 3, -9)))
    cells = h.read_column("pe", rows=[7, 1])
    want = plain_read(src, columns=["pe"], rows=[7, 1])["pe"]
    assert all(np.array_equal(g, w) for g, w in zip(cells, want))


# ---- Tiles: only what is touched is decoded ------------------------------------------


def tiled(n=1000, tile_len=100, **kw):
    data = mixed_table(n)[["i", "d", "a"]]
    return data, ztable_file(data, tile_len, algos={"i": "GZIP_2", "d": "GZIP_2"}, **kw)


def test_reads_across_tiles_equal_the_source():
    data, raw = tiled(1000, 64)
    h = open_bytes(raw)[1]
    assert (h.n_tiles, h.ztile_rows) == (16, 64)
    got = h.read()
    for name in ("i", "d"):
        assert np.array_equal(got[name], data[name])
    assert list(h.read(rows=[999, 0, 63, 64])["a"]) == ["r999", "r0", "r63", "r64"]


# Rows wide enough that a tile spans many blocks of the result, so that the
# read converts each tile's rows in many pieces, over several windows of
# tiles decoded together.
WIDE = np.dtype([("a", "S1500"), ("j", ">i4"), ("b", "S1500")])


def wide_table(n):
    a = np.zeros(n, WIDE)
    a["a"] = [b"a%d" % i for i in range(n)]
    a["j"] = np.arange(n) * 7 - 300
    a["b"] = [b"b%d" % (n - i) for i in range(n)]
    return a


@pytest.mark.parametrize("rows", [None, slice(37, 941, 3), slice(None, None, -5), [999, 0, 64, 63, 500, 64]])
def test_wide_rows_over_many_tiles_read_like_the_plain_table(rows):
    data = wide_table(1000)
    h = open_bytes(ztable_file(data, 64, algos={"j": "GZIP_2"}))[1]
    assert_same(h.read(rows=rows), plain_read(bintable_hdu(data), rows=rows))


@pytest.mark.parametrize("bad, reported", [
    ({"b": 3, "a": 50}, ("a", 50)),      # one tile: column order first, then row
    ({"a": 150, "b": 3}, ("b", 3)),      # an earlier tile first
    ({"a": 900, "b": 20}, ("b", 20)),    # an earlier window of tiles first
    ({"a": 704, "b": 640}, ("b", 640)),  # a later tile of the same window never first
])
def test_a_read_reports_the_first_non_ascii_cell_in_tile_then_column_order(bad, reported):
    data = wide_table(1000)
    for name, row in bad.items():
        data[name][row] = b"ok\xff"
    h = open_bytes(ztable_file(data, 64))[1]
    name, row = reported
    with pytest.raises(ValueError, match=rf"column '{name}' row {row} contains non-ASCII byte 0xFF at position 2"):
        h.read()


def with_corrupt_blob(raw, tile, column):
    """The file bytes with the middle of the blob of (tile, column) overwritten."""
    h = walk_hdus(raw)[1]
    v = card_values(h["cards"])
    start, width = h["data_start"], int(v["NAXIS1"])
    heap = start + int(v.get("THEAP", width * int(v["NAXIS2"])))
    at = start + tile * width + 16 * column
    count, offset = struct.unpack(">qq", raw[at:at + 16])
    out = bytearray(raw)
    middle = heap + offset + count // 2
    out[middle:middle + 8] = b"\xff" * 8
    return bytes(out)


@pytest.mark.parametrize("text_row, blob_tile, reported", [
    (100, 12, "column 'a' row 100 contains non-ASCII"),  # tile 1's text, while later windows decode
    (900, 1, "GZIP"),                                      # tile 1's blob before tile 14's text
])
def test_a_window_that_fails_reports_its_fault_before_any_later_windows(text_row, blob_tile, reported):
    data = wide_table(1000)
    data["a"][text_row] = b"ok\xff"
    raw = with_corrupt_blob(ztable_file(data, 64, algos={"j": "GZIP_2"}), blob_tile, 1)
    with pytest.raises(ValueError, match=reported):
        open_bytes(raw)[1].read()


@pytest.mark.parametrize("rows, tiles, columns", [
    ([5], 1, ["i"]),             # one tile, one column
    ([5, 99], 1, ["i", "d"]),    # both rows in tile 0
    ([99, 100], 2, ["d"]),       # a tile boundary
    (slice(250, 260), 1, None),  # one tile, every column
])
def test_a_few_rows_decode_only_the_tiles_and_columns_touched(rows, tiles, columns):
    _, raw = tiled()
    h = open_bytes(raw)[1]
    h.read(rows=rows, columns=columns)
    ncols = len(columns) if columns else 3
    per_row = {"i": 2, "d": 8, "a": 7}
    chosen = columns or ["i", "d", "a"]
    assert h.tile_cache_used == tiles * 100 * sum(per_row[c] for c in chosen)
    assert ncols == len(chosen)


def test_tile_cache_controls():
    _, raw = tiled()
    h = open_bytes(raw)[1]
    assert h.tile_cache_size == 32 * 2**20
    h.read(rows=[1])
    assert h.tile_cache_used > 0
    h.clear_tile_cache()
    assert h.tile_cache_used == 0 and h.tile_cache_size == 32 * 2**20
    h.set_tile_cache_size(0)
    h.read()
    assert h.tile_cache_used == 0
    with pytest.raises(OverflowError):
        h.set_tile_cache_size(-1)


def test_eight_byte_p_descriptors_of_other_writers_read_like_q_descriptors():
    data, raw_q = tiled(300, 70)
    raw_p = ztable_file(data, 70, algos={"i": "GZIP_2", "d": "GZIP_2"}, desc="P")
    assert_same(open_bytes(raw_p)[1].read(), open_bytes(raw_q)[1].read())


def test_empty_table_reads_as_an_empty_array():
    data = mixed_table(0)[["i", "d"]]
    h = open_bytes(ztable_file(data, 10))[1]
    got = h.read()
    assert len(h) == 0 and got.shape == (0,) and got.dtype.names == ("i", "d")
    assert list(h) == []


# ---- Decoded tiles: every element width, cold, cached and uncached --------------------

# One column of each element width GZIP_2 regroups (2, 4 and 8 bytes; complex
# columns as plain bytes), scalar and vector, with the unsigned convention
# and scaling on a 2-byte column.
PLANES = np.dtype([("i", ">i2"), ("u", ">i2"), ("s", ">i2"), ("j", ">i4"), ("e", ">f4"), ("k", ">i8"),
                   ("d", ">f8"), ("v", ">i2", (3,)), ("w", ">f8", (2,)), ("c", ">c8"), ("m", ">c16"),
                   ("b", "u1")])
PLANE_CARDS = [kv("TZERO2", 32768), kv("TSCAL3", 0.5), kv("TZERO3", -3.0)]


def planes_table(n, seed=3):
    rng = np.random.default_rng(seed)
    a = np.zeros(n, PLANES)
    for name in "iusv":
        a[name] = rng.integers(-2**15, 2**15, a[name].shape)
    a["j"] = rng.integers(-2**31, 2**31, n)
    a["k"] = rng.integers(-2**63, 2**63, n, dtype=np.int64)
    a["e"] = rng.normal(size=n)
    a["d"] = rng.normal(size=n) * 1e300
    a["w"] = rng.normal(size=(n, 2))
    a["c"] = rng.normal(size=n) + 1j * rng.normal(size=n)
    a["m"] = rng.normal(size=n) - 1j * rng.normal(size=n)
    a["b"] = rng.integers(0, 256, n)
    return a


def planes_expected(a, rows):
    """The values a read must give, from numpy alone."""
    sel = a[rows] if rows is not None else a
    want = {name: sel[name] for name in a.dtype.names}
    want["u"] = sel["u"].astype(np.int32) + 32768
    want["s"] = sel["s"] * 0.5 - 3.0
    return want


# 1000 rows in tiles of 37: the last tile holds one row, and each tile's
# elements fill whole 16-element groups and leave a tail.
@pytest.mark.parametrize("rows", [None, slice(30, 80), slice(998, 1000), [999, 36, 37, 0, 500, 74, 73],
                                  slice(None, None, -3)])
@pytest.mark.parametrize("algo", ["GZIP_2", "GZIP_1"])
def test_every_element_width_reads_alike_cold_cached_and_uncached(rows, algo):
    a = planes_table(1000)
    raw = ztable_file(a, 37, algos={name: algo for name in PLANES.names}, cards=PLANE_CARDS)
    want = planes_expected(a, rows)
    h = open_bytes(raw)[1]
    first = h.read(rows=rows)
    again = h.read(rows=rows)  # every tile from the cache
    assert h.tile_cache_used > 0
    h.set_tile_cache_size(0)
    uncached = h.read(rows=rows)
    for got in (first, again, uncached):
        assert got.dtype["u"] == np.dtype("u2") and got.dtype["s"] == np.dtype("f8")
        for name, values in want.items():
            assert np.array_equal(got[name], values), name
    subset = open_bytes(raw)[1].read(rows=rows, columns=["m", "k", "u"])
    assert subset.dtype.names == ("m", "k", "u")
    for name in subset.dtype.names:
        assert np.array_equal(subset[name], want[name]), name


@needs_fpack
def test_gzip2_tiles_read_like_what_funpack_restores(tmp_path):
    # Complex and byte columns left out: funpack refuses GZIP_2 for them.
    a = planes_table(1000)[["i", "u", "s", "j", "e", "k", "d", "v", "w"]]
    raw = ztable_file(a, 37, algos={name: "GZIP_2" for name in a.dtype.names}, cards=PLANE_CARDS)
    h = open_bytes(raw)[1]
    plain = funpacked(raw, tmp_path)[1]
    for rows in (None, slice(30, 80), [999, 36, 37, 0]):
        assert_same(h.read(rows=rows), plain.read(rows=rows))
        assert_same(h.read(rows=rows), plain.read(rows=rows))  # from the cache


def text_cells(n, width, seed):
    """Text cells with NULs, trailing and leading blanks, and full cells."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(33, 127, (n, width)).astype("u1")
    for r in range(n):
        kind = r % 5
        if kind == 1:
            cells[r, rng.integers(0, width):] = 32
        elif kind == 2:
            cells[r, rng.integers(0, width)] = 0
        elif kind == 3:
            cells[r, :rng.integers(0, width + 1)] = 32
    return [bytes(c) for c in cells]


def text_rule(cell):
    return cell.split(b"\0")[0].rstrip(b" ").decode("ascii")


@pytest.mark.parametrize("width", [1, 2, 3, 4, 5, 12, 14, 16, 17, 33])
@pytest.mark.parametrize("algo", ["GZIP_1", "GZIP_2"])
def test_text_columns_of_every_width_read_like_the_text_rule(width, algo):
    n = 300
    a = np.zeros(n, [("t", f"S{width}"), ("j", ">i4")])
    cells = text_cells(n, width, width)
    a["t"] = cells
    a["j"] = np.arange(n)
    h = open_bytes(ztable_file(a, 64, algos={"t": algo}))[1]
    want = [text_rule(c) for c in cells]
    for _ in range(2):  # decoded, then from the cache
        got = h.read()
        assert got.dtype["t"] == np.dtype(f"U{width}")
        assert got["t"].tolist() == want
        assert h.read(rows=[n - 1, 0, 63, 64])["t"].tolist() == [want[r] for r in (n - 1, 0, 63, 64)]
    # The last cell of a tile's slab, and the very last of the table, are
    # checked like any other.
    for row in (63, n - 1):
        bad = a.copy()
        cell = bytearray(b"x" * width)
        cell[-1] = 0xC3
        bad["t"][row] = bytes(cell)
        h = open_bytes(ztable_file(bad, 64, algos={"t": algo}))[1]
        with pytest.raises(ValueError, match=rf"column 't' row {row} contains non-ASCII byte 0xC3 "
                                             rf"at position {width - 1} "):
            h.read()


# ---- Python interface ---------------------------------------------------------------


def test_items_and_subsets_follow_numpy_indexing():
    h = ctable_hdu()
    want = expected_ctable()
    assert h[5]["i32"] == want["i32"][5]
    assert h[-1]["name"] == want["name"][-1]
    assert h["I32"][7] == want["i32"][7]
    assert np.array_equal(h[" i16 "][0:3], want["i16"][:3])
    pair = h[["f64", "I32"]]
    assert pair.read(rows=[4]).dtype.names == ("f64", "i32")
    assert np.array_equal(pair[2:6]["f64"], want["f64"][2:6])
    assert pair[3]["i32"] == want["i32"][3]
    assert repr(pair) == '<CompressedTableColumns ["f64", "I32"] of HDU #1>'
    assert repr(h["nope"]) == "<CompressedTableColumn 'nope' of HDU #1>"
    with pytest.raises(ValueError, match="unknown column name: 'nope'"):
        h["nope"][0]
    with pytest.raises(ValueError, match="got bool"):
        h["i32"][True]
    with pytest.raises(IndexError, match="row index 301 out of range for table with 301 rows"):
        h[301]


def test_iteration_by_rows_and_chunks():
    h = ctable_hdu()
    want = expected_ctable()
    rows = list(h)
    assert len(rows) == 301 and rows[10]["i16"] == want["i16"][10]
    chunks = list(h.iter(chunksize=100, columns=["name"]))
    assert [len(c) for c in chunks] == [100, 100, 100, 1]
    assert np.array_equal(np.concatenate(chunks)["name"], want["name"])


def test_repr_describes_the_uncompressed_table():
    text = repr(ctable_hdu())
    assert "  type: BINARY_TBL (compressed)\n" in text
    assert "  rows: 301\n  tiles: 1\n  rows per tile: 301\n" in text
    assert "  compression: i32=RICE_1, i16=GZIP_2, f64=GZIP_2, name=GZIP_1\n" in text
    assert text.endswith("  column info:\n    i32     i4\n    i16     i2\n    f64     f8\n    name    U8\n")


def test_repr_and_compression_survive_a_missing_algorithm_card():
    h = open_bytes(hostile({"ZCTYP2": None}))[1]
    assert h.compression == {"i": "GZIP_1", "d": "UNKNOWN"}
    text = repr(h)
    assert "  rows: 300\n  tiles: 3\n  rows per tile: 100\n" in text
    assert "  compression: i=GZIP_1, d=UNKNOWN\n" in text
    assert text.endswith("    i    i2\n    d    f8\n")
    with pytest.raises(ValueError, match="compressed table missing ZCTYP2 card"):
        len(h)


@pytest.mark.parametrize("call, message", [
    (lambda h: h.read(mask_null=True), r"CompressedTableHDU.read\(mask_null=True\): TNULL masking"),
    (lambda h: h.read_column("i32", mask_null=True, as_bytes=True), r"read_column\(mask_null=True\)"),
    (lambda h: h.read_column("name", as_bytes=True), r"read_column\(as_bytes=True\): raw-byte decode"),
    (lambda h: h["i32"].read(mask_null=True), r"CompressedTableHDU\[name\].read\(mask_null=True\)"),
    (lambda h: h[["i32"]].read(mask_null=True), r"CompressedTableHDU\[\[names\]\].read\(mask_null=True\)"),
    (lambda h: h.insert_column("A", None), "insert_column.*schema edits on compressed tables are not planned"),
    (lambda h: h.delete_column(0), "delete_column.*schema edits on compressed tables are not planned"),
    (lambda h: h.__delitem__(0), "can't delete item"),
])
def test_unsupported_options_are_refused(call, message):
    with pytest.raises(NotImplementedError, match=message):
        call(ctable_hdu())


def test_insert_column_name_must_be_str():
    with pytest.raises(TypeError, match="_name"):
        ctable_hdu().insert_column(1, None)


def test_no_plain_table_method_falls_through():
    # A TableHDU method the compressed class does not define would read or
    # write the tile storage as if it were the table.
    data_methods = {"__getitem__", "__setitem__", "__delitem__", "__len__", "__iter__", "__repr__"}
    plain = {k for k in vars(skyloom.TableHDU) if not k.startswith("_") or k in data_methods}
    assert plain - set(vars(skyloom.CompressedTableHDU)) == set()


# ---- Hostile headers -----------------------------------------------------------------


def hostile(override=None, cards=(), data=None, tile_len=100, **kw):
    data = mixed_table(300)[["i", "d"]] if data is None else data
    return ztable_file(data, tile_len, override=override, cards=cards, **kw)


@pytest.mark.parametrize("raw, exc, message", [
    (hostile({"ZTILELEN": 0}), ValueError, "no positive ZTILELEN"),
    (hostile({"ZTILELEN": -5}), ValueError, "no positive ZTILELEN"),
    (hostile({"NAXIS2": 2}), ValueError, "NAXIS2 = 2 but ZNAXIS2 = 300 rows in tiles of ZTILELEN = 100"),
    (hostile({"ZTILELEN": 7}), ValueError, "make 43 tiles"),
    (hostile({"ZNAXIS2": 10**15}), ValueError, "make 10000000000000 tiles"),
    (hostile({"NAXIS1": 16}), ValueError, "NAXIS1 = 16 but its 2 descriptor columns take 32 bytes"),
    (hostile({"TFORM2": "1PJ"}), ValueError, "must be heap descriptors"),
    (hostile({"ZCTYP2": "HCOMPRESS_1"}), ValueError,
     "ZCTYP2 = 'HCOMPRESS_1' — only GZIP_1, GZIP_2, and RICE_1 are valid for compressed tables"),
    (hostile({"ZCTYP1": "NOPE"}), ValueError, "unknown ZCMPTYPE 'NOPE'"),
    (hostile({"ZCTYP2": None}), ValueError, "compressed table missing ZCTYP2 card"),
    (hostile({"PCOUNT": 10**12}), OSError, "extends past the end of the file"),
])
def test_hostile_headers_are_refused_before_anything_is_decoded(raw, exc, message):
    h = open_bytes(raw)[1]
    for call in (lambda: h.read(), lambda: h.read(rows=[0]), lambda: h["i"][0:2], lambda: next(h.iter(chunksize=50))):
        with pytest.raises(exc, match=message):
            call()
    assert h.tile_cache_used == 0


def set_descriptor(raw, tile, column, count, offset, ncols=2):
    """The file with one 1QB descriptor rewritten (the table follows the primary and one header block)."""
    data_start = 2880 * 2
    at = data_start + tile * 16 * ncols + 16 * column
    return raw[:at] + np.array([count, offset], ">i8").tobytes() + raw[at + 16:]


@pytest.mark.parametrize("count, offset, message", [
    (10**9, 0, "reaches past the heap"),
    (20, 10**15, "reaches past the heap"),
    (-1, 0, "reaches past the heap"),  # read unsigned
    (16, -1, "reaches past the heap"),
    (0, 0, "0 compressed bytes cannot hold the tile's 800 decoded bytes"),
])
def test_bad_descriptors_are_refused_before_the_blob_is_read(count, offset, message):
    raw = set_descriptor(hostile(), 1, 1, count, offset)
    h = open_bytes(raw)[1]
    with pytest.raises(ValueError, match=message):
        h.read(rows=[150])
    assert np.array_equal(h.read(rows=[5])["d"], mixed_table(300)["d"][[5]])


def test_tiny_heap_claiming_a_huge_table_is_refused_without_allocating_it():
    data = mixed_table(10)[["d"]]
    raw = ztable_file(data, 10**12, override={"ZNAXIS2": 10**12})
    with pytest.raises(ValueError, match="compressed bytes cannot hold"):
        open_bytes(raw)[1].read()


def test_tiles_sharing_one_blob_cannot_claim_more_than_memory():
    # 65536 tiles of 2**24 one-byte rows, every descriptor pointing at the
    # same 16 KiB gzip member of 16 MiB of zeros: each tile is sound, the
    # whole table is a terabyte.
    import gzip
    blob = gzip.compress(bytes(2**24))
    tiles = np.zeros(2**16, [("b", ">i8", (2,))])
    tiles["b"][:, 0] = len(blob)
    cards = [kv("ZTABLE", True), kv("ZTILELEN", 2**24), kv("ZNAXIS1", 1), kv("ZNAXIS2", 2**40), kv("ZPCOUNT", 0),
             kv("ZFORM1", "1B"), kv("ZCTYP1", "GZIP_1")]
    h = open_bytes(fits_bytes(bintable_hdu(tiles, tforms={"b": "1QB"}, cards=cards, heap=blob)))[1]
    assert h[2**39]["b"] == 0 and h.read(rows=[5, 2**40 - 1])["b"].tolist() == [0, 0]
    with pytest.raises(ValueError, match=r"compressed table read of 1099511627776 rows needs .* more than this "
                                         r"machine's memory"):
        h.read()


def test_truncated_file_is_an_os_error():
    raw = ztable_file(mixed_table(3000)[["d"]], 1000)
    h = open_bytes(raw[:2880 * 4])[1]
    with pytest.raises(OSError, match=r"data unit \(\d+ bytes\) extends past the end of the file"):
        h.read(rows=[0])


def test_corrupt_blob_is_a_value_error_naming_the_codec():
    raw = bytearray(hostile())
    heap = 2880 * 2 + 3 * 32
    raw[heap + 12:heap + 20] = b"\xff" * 8
    with pytest.raises(ValueError, match="GZIP"):
        open_bytes(bytes(raw))[1].read()


# ---- New compressed tables -----------------------------------------------------------

NEW_DTYPE = [("a", "f8"), ("b", "i4"), ("c", "S10"), ("e", "f4", (2,)), ("u", "u2"), ("ok", "?")]


def new_file():
    return skyloom.FITS("mem://", "w+")


def header_of(hdu):
    return dict(hdu.header.items())


def funpacked(raw, tmp_path):
    """funpack's decompressed file of `raw`, opened with skyloom."""
    src = tmp_path / "new.fits.fz"
    src.write_bytes(raw)
    out = tmp_path / "new.fits"
    subprocess.run(["funpack", "-O", str(out), str(src)], check=True, capture_output=True)
    return skyloom.FITS(str(out))


@needs_fpack
@pytest.mark.parametrize("nrows, ztilelen, tiles", [(10, 4, 3), (10, 50, 1), (7, None, 1), (1, 1, 1)])
def test_new_table_has_readable_zero_tiles(tmp_path, nrows, ztilelen, tiles):
    f = new_file()
    f.create_table_hdu(NEW_DTYPE, nrows, compress=True, ztilelen=ztilelen, extname="Z")
    plain = new_file()
    plain.create_table_hdu(NEW_DTYPE, nrows)
    h = f[1]
    assert type(h) is skyloom.CompressedTableHDU
    assert (len(h), h.n_tiles, h.ztile_rows) == (nrows, tiles, min(ztilelen or nrows, nrows))
    assert_same(h.read(), plain[1].read())
    raw = f.to_bytes()
    # funpack, an independent reader, decodes every zero tile to the zero table.
    assert_same(funpacked(raw, tmp_path)[1].read(), plain[1].read())
    out = subprocess.run(["fitsverify", "-q", str(tmp_path / "new.fits.fz")], capture_output=True, text=True)
    assert "verification OK" in out.stdout, out.stdout


@needs_fpack
@pytest.mark.parametrize("heap_format", ["P", "Q"])
def test_new_table_with_variable_length_columns_has_empty_cells(tmp_path, heap_format):
    kw = dict(var_dtypes={"v": "f4", "w": "i4"}, heap_format=heap_format)
    dtype = [("x", "f8"), ("v", "O"), ("w", "O")]
    f = new_file()
    f.create_table_hdu(dtype, 9, compress=True, ztilelen=4, **kw)
    plain = new_file()
    plain.create_table_hdu(dtype, 9, **kw)
    assert header_of(f[1])["ZFORM2"] == f"1{heap_format}E"
    assert_same(f[1].read(), plain[1].read())
    assert_same(funpacked(f.to_bytes(), tmp_path)[1].read(), plain[1].read())


def test_new_table_header_names_each_column_and_its_algorithm():
    f = new_file()
    f.create_table_hdu(NEW_DTYPE, 10, compress={"C": "GZIP_1", "a": skyloom.Gzip1(level=9)}, ztilelen=4,
                       units={"a": "deg"})
    d = header_of(f[1])
    assert (d["NAXIS1"], d["NAXIS2"], d["ZTILELEN"], d["ZNAXIS2"], d["ZPCOUNT"]) == (96, 3, 4, 10, 0)
    assert [d[f"ZFORM{i}"] for i in range(1, 7)] == ["1D", "1J", "10A", "2E", "1I", "1L"]
    assert [d[f"TFORM{i}"] for i in range(1, 7)] == ["1QB"] * 6
    assert f[1].compression == {"a": "GZIP_1", "b": "RICE_1", "c": "GZIP_1", "e": "GZIP_2", "u": "GZIP_2",
                                "ok": "GZIP_1"}
    assert d["PCOUNT"] > 0 and d["TZERO5"] == 32768 and d["TUNIT1"] == "deg"
    assert f[1].units["a"] == "deg" and f[1].dtype == new_file_plain_dtype()


def new_file_plain_dtype():
    g = new_file()
    g.create_table_hdu(NEW_DTYPE, 1)
    return g[1].dtype


@pytest.mark.parametrize("compress", [True, np.bool_(True), "GZIP_1", skyloom.Gzip1(level=1),
                                      {"B": "RICE_1"}])
def test_compress_forms_make_compressed_tables(compress):
    f = new_file()
    f.create_table_hdu(NEW_DTYPE, 5, compress=compress)
    assert type(f[1]) is skyloom.CompressedTableHDU
    assert len(f[1].read()) == 5


@pytest.mark.parametrize("compress", [None, False, np.bool_(False)])
def test_compress_none_or_false_makes_a_plain_table(compress):
    f = new_file()
    f.create_table_hdu(NEW_DTYPE, 2, compress=compress)
    assert type(f[1]) is skyloom.TableHDU


def test_table_without_rows_has_no_tile():
    f = new_file()
    f.create_table_hdu([("a", "f8")], compress=True)
    d = header_of(f[1])
    assert (d["NAXIS2"], d["PCOUNT"], d["ZNAXIS2"], d["ZTILELEN"]) == (0, 0, 0, 1250000)
    assert len(f.to_bytes()) == 2 * 2880
    assert f[1].read().shape == (0,)


@pytest.mark.parametrize("compress, exc, match", [
    ("RICE_1", ValueError, r"compress= column 'a' \(TFORM letter 'D'\): RICE_1 is not a valid algorithm for this "
                           r"column type\.  Allowed for this dtype: GZIP_1, GZIP_2\."),
    ({"ok": "GZIP_2"}, ValueError, r"column 'ok' \(TFORM letter 'L'\): GZIP_2 .* Allowed for this dtype: GZIP_1\."),
    ("HCOMPRESS_1", ValueError, "compress= column 'a': HCOMPRESS_1 is an image-only algorithm"),
    (skyloom.Plio1(), ValueError, "PLIO_1 is an image-only algorithm"),
    ({"x": "GZIP_1"}, ValueError, "compress= dict key 'x' does not match any column in the table"),
    ({1: "GZIP_1"}, ValueError, r"compress= dict keys must be strings \(column names\)"),
    ("BOGUS", ValueError, "unknown compression algorithm name 'BOGUS'"),
    (1, TypeError, "compress= must be a compression-config object"),
    ([1], TypeError, "compress= must be a compression-config object"),
])
def test_compress_refusals_write_nothing(compress, exc, match):
    f = new_file()
    f.create_table_hdu([("z", "i4")], 1)
    before = f.to_bytes()
    with pytest.raises(exc, match=match):
        f.create_table_hdu(NEW_DTYPE, 3, compress=compress)
    assert f.to_bytes() == before and len(f) == 2


@pytest.mark.parametrize("nrows, ztilelen, match", [
    (2**40, 1, "need a descriptor table of 35184372088832 bytes, more than this machine's memory"),
    (2**40, 2**40, "a tile of 1099511627776 rows holds a column of 8796093022208 bytes, more than"),
])
def test_tables_too_large_to_build_are_refused_before_anything_is_written(nrows, ztilelen, match):
    f = new_file()
    f.create_table_hdu([("z", "i4")], 1)
    before = f.to_bytes()
    with pytest.raises(ValueError, match=match):
        f.create_table_hdu([("a", "f8"), ("b", "S4")], nrows, compress=True, ztilelen=ztilelen)
    assert f.to_bytes() == before and len(f) == 2


def test_many_tiles_share_their_zero_blob():
    f = new_file()
    f.create_table_hdu([("a", "f8"), ("b", "S4")], 10**8, compress=True)
    h = f[1]
    assert h.n_tiles == 121 and len(f.to_bytes()) < 10 * 2880
    assert h[12345678].tolist() == (0.0, "") and h[-1].tolist() == (0.0, "")


@pytest.mark.parametrize("ztilelen", [0, -3])
def test_ztilelen_must_be_positive(ztilelen):
    f = new_file()
    with pytest.raises(ValueError, match=f"ztilelen must be > 0, got {ztilelen}"):
        f.create_table_hdu(NEW_DTYPE, 3, compress=True, ztilelen=ztilelen)
    assert len(f) == 0 and f.to_bytes() == b""


def test_new_table_reopens_as_compressed(tmp_path):
    path = tmp_path / "z.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.create_table_hdu(NEW_DTYPE, 6, compress=True, ztilelen=4)
    with skyloom.FITS(str(path)) as g:
        assert type(g[1]) is skyloom.CompressedTableHDU
        assert np.array_equal(g[1].read_column("b"), np.zeros(6, "i4"))
