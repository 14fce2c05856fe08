"""Tile-compressed tables written: bulk write, append, the appending() buffer."""
import os
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import FIXTURES, fitsverify, refuse, walk_hdus, card_values, needs
from ztable_helpers import assert_same, decode_ztable, plain_columns, replace_card, ztable_file
from conftest import kv

needs_funpack = needs("funpack")

# Every fixed column kind (X through bit_columns) and the algorithms each may use.
FIXED = [("b", "u1", ()), ("i", "i2", ()), ("j", "i4", ()), ("k", "i8", ()), ("e", "f4", ()), ("d", "f8", ()),
         ("c", "c8", ()), ("m", "c16", ()), ("l", "?", ()), ("a", "S7", ()), ("v", "i4", (3,)), ("x", "?", (10,)),
         ("u", "u2", ())]
LEGAL = {"b": "GZIP_1 GZIP_2 RICE_1", "i": "GZIP_1 GZIP_2 RICE_1", "j": "GZIP_1 GZIP_2 RICE_1",
         "k": "GZIP_1 GZIP_2", "e": "GZIP_1 GZIP_2", "d": "GZIP_1 GZIP_2", "c": "GZIP_1 GZIP_2",
         "m": "GZIP_1 GZIP_2", "l": "GZIP_1", "a": "GZIP_1", "v": "GZIP_1 GZIP_2 RICE_1", "x": "GZIP_1",
         "u": "GZIP_1 GZIP_2 RICE_1"}


def fixed_rows(n, seed=1, names=None):
    rng = np.random.default_rng(seed)
    fields = [f for f in FIXED if names is None or f[0] in names]
    a = np.zeros(n, [(name, t, shape) if shape else (name, t) for name, t, shape in fields])
    for name in a.dtype.names:
        kind = a.dtype[name].base.kind
        shape = a[name].shape
        if kind in "iu":
            info = np.iinfo(a.dtype[name].base)
            a[name] = rng.integers(max(info.min, -10**6), min(info.max, 10**6), shape)
        elif kind == "f":
            a[name] = rng.normal(size=shape)
        elif kind == "c":
            a[name] = rng.normal(size=shape) + 1j * rng.normal(size=shape)
        elif kind == "b":
            a[name] = rng.integers(0, 2, shape).astype(bool)
        else:
            a[name] = [b"r%d" % (i * 7919 % 10**6) for i in range(n)]
    return a


def new_table(dtype, nrows, compress=True, ztilelen=64, **kw):
    f = skyloom.FITS("mem://", "w+")
    bits = ["x"] if "x" in np.dtype(dtype).names else None
    f.create_table_hdu(dtype, nrows, compress=compress, ztilelen=ztilelen, bit_columns=bits, **kw)
    return f


def plain_twin(data, **kw):
    """The same rows as an uncompressed table: the model of every read and of the stored cells."""
    f = skyloom.FITS("mem://", "w+")
    f.write_table(data, bit_columns=["x"] if "x" in data.dtype.names else None, **kw)
    return f


def funpacked(raw, tmp_path, name="w"):
    src = tmp_path / f"{name}.fits.fz"
    src.write_bytes(raw)
    out = tmp_path / f"{name}.fits"
    subprocess.run(["funpack", "-O", str(out), str(src)], check=True, capture_output=True)
    return skyloom.FITS(str(out))


def algorithms(algo):
    return {name: (algo if algo in LEGAL[name].split() else "GZIP_1") for name, _, _ in FIXED}


# ---- Bulk write ----------------------------------------------------------------------


@pytest.mark.parametrize("algo", ["GZIP_1", "GZIP_2", "RICE_1"])
def test_every_fixed_kind_round_trips_and_is_stored_as_the_plain_cells(tmp_path, algo):
    data = fixed_rows(300)
    f = new_table(data.dtype, 300, compress=algorithms(algo))
    f[1].write(data)
    plain = plain_twin(data)
    assert_same(f[1].read(), plain[1].read())
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    # Each gzip column, decoded without the library, holds exactly the plain table's cells.
    stored = decode_ztable(raw)
    want = plain_columns(plain.to_bytes())
    for name in data.dtype.names:
        if stored[name] is not None:
            assert stored[name] == want[name], name
    assert sum(v is None for v in stored.values()) == (5 if algo == "RICE_1" else 0)


@needs_funpack
@pytest.mark.parametrize("algo", ["GZIP_1", "GZIP_2", "RICE_1"])
def test_funpack_decodes_a_multi_tile_write_to_the_same_rows(tmp_path, algo):
    # funpack cannot decode M columns, nor C and B columns under GZIP_2:
    # those are checked by the independent decoder above.
    names = [n for n, _, _ in FIXED if n != "m" and not (n in "cb" and algo == "GZIP_2")]
    data = fixed_rows(1000, names=names)
    f = new_table(data.dtype, 1000, compress={k: v for k, v in algorithms(algo).items() if k in names}, ztilelen=97)
    f[1].write(data)
    assert f[1].n_tiles == 11
    assert_same(funpacked(f.to_bytes(), tmp_path)[1].read(), plain_twin(data)[1].read())


def vla_rows(n, seed=3, empty_every=4):
    rng = np.random.default_rng(seed)
    dt = [("t", "f8"), ("pj", "O"), ("qd", "O"), ("pa", "O"), ("pb", "O")]
    a = np.zeros(n, dt)
    a["t"] = np.arange(n)
    for r in range(n):
        k = 0 if r % empty_every == 0 else int(rng.integers(1, 40))
        a["pj"][r] = np.arange(k, dtype="i4") * 3
        a["qd"][r] = rng.normal(size=k)
        a["pa"][r] = "s" * (r % 13)
        a["pb"][r] = rng.integers(0, 256, r % 6).astype("u1")
    return a


VLA_KW = dict(var_dtypes={"pj": "i4", "qd": "f8", "pa": "S", "pb": "u1"})


def vla_table(n, compress=True, ztilelen=16, heap_format=None):
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(vla_rows(1).dtype, n, compress=compress, ztilelen=ztilelen, heap_format=heap_format,
                       **VLA_KW)
    return f


@pytest.mark.parametrize("compress", [True, "GZIP_1", {"pj": "RICE_1", "qd": "GZIP_2", "pb": "GZIP_2"}])
def test_variable_length_columns_round_trip_and_store_the_plain_cells(tmp_path, compress):
    data = vla_rows(100)
    f = vla_table(100, compress=compress)
    f[1].write(data)
    got = f[1].read()
    assert np.array_equal(got["t"], data["t"])
    for name in ("pj", "qd", "pb"):
        assert all(np.array_equal(g, w) for g, w in zip(got[name], data[name])), name
    assert list(got["pa"]) == list(data["pa"])
    plain = plain_twin(data, **VLA_KW)
    stored = decode_ztable(f.to_bytes())
    want = plain_columns(plain.to_bytes())
    for name in ("pj", "qd", "pa", "pb"):
        if name != "pj" or compress == "GZIP_1":  # RICE_1 cells are left to funpack
            assert stored[name] == want[name], name
    h = card_values(walk_hdus(f.to_bytes())[1]["cards"])
    assert int(h["ZPCOUNT"]) == int(card_values(walk_hdus(plain.to_bytes())[1]["cards"])["PCOUNT"])
    fitsverify(f.to_bytes(), tmp_path)


@needs_funpack
def test_funpack_decodes_written_variable_length_columns(tmp_path):
    # Compressed A cells (PA) are beyond funpack: those are decoded above.
    data = vla_rows(200)[["t", "pj", "qd", "pb"]]
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(data.dtype, 200, compress=True, ztilelen=16,
                       var_dtypes={"pj": "i4", "qd": "f8", "pb": "u1"})
    f[1].write(data)
    got = funpacked(f.to_bytes(), tmp_path)[1].read()
    for name in ("pj", "qd", "pb"):
        assert all(np.array_equal(g, w) for g, w in zip(got[name], data[name])), name


def test_incompressible_cell_is_stored_raw_and_an_empty_cell_has_no_blob():
    data = vla_rows(3)[["t", "pb"]]
    data["pb"][0] = np.array([], "u1")
    data["pb"][1] = np.array([7, 200, 3], "u1")
    data["pb"][2] = np.zeros(1000, "u1")
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(data.dtype, 3, compress=True, var_dtypes={"pb": "u1"})
    f[1].write(data)
    raw = f.to_bytes()
    h = walk_hdus(raw)[1]
    heap = raw[h["data_start"] + 32:h["data_start"] + h["data_size"]]
    # The 3 random bytes are stored raw; the 1000 zeros compressed.
    assert bytes([7, 200, 3]) in heap and len(heap) < 1000
    assert [len(c) for c in decode_ztable(raw)["pb"]] == [0, 3, 1000]


def test_rewrite_to_a_smaller_heap_shrinks_the_data_unit_and_moves_the_next_hdu_back():
    rng = np.random.default_rng(5)
    data = np.zeros(5000, [("d", "f8")])
    data["d"] = rng.normal(size=5000)
    f = new_table(data.dtype, 5000, compress="GZIP_1", ztilelen=1000)
    f.write_image(np.arange(100, dtype="i2"))
    f[1].write(data)
    big = len(f.to_bytes())
    data["d"] = 1.0
    f[1].write(data)
    raw = f.to_bytes()
    hdus = walk_hdus(raw)
    pcount = int(card_values(hdus[1]["cards"])["PCOUNT"])
    assert hdus[1]["data_size"] == 5 * 16 + pcount
    assert hdus[2]["header_start"] == hdus[1]["data_start"] + -(-hdus[1]["data_size"] // 2880) * 2880
    assert len(raw) < big
    assert np.array_equal(f[2].read(), np.arange(100, dtype="i2"))
    assert np.all(f[1].read()["d"] == 1.0)


def test_write_of_an_empty_table_rewrites_the_header_with_no_tile():
    f = new_table([("a", "f8")], 0)
    f[1].write(np.zeros(0, [("a", "f8")]))
    d = card_values(walk_hdus(f.to_bytes())[1]["cards"])
    assert (d["NAXIS2"], d["PCOUNT"], d["ZPCOUNT"]) == ("0", "0", "0")


def test_gzip_level_of_the_creation_setting_is_used_and_rice_keeps_block_32():
    data = fixed_rows(500, names=["d", "j"])
    sizes = {}
    for level in (1, 9):
        f = new_table(data.dtype, 500, compress={"d": skyloom.Gzip2(level=level), "j": skyloom.Rice1(blocksize=16)})
        f[1].write(data)
        sizes[level] = len(f.to_bytes())
        assert_same(f[1].read(), data)
    assert sizes[9] <= sizes[1]


def test_write_table_with_compress_writes_the_rows(tmp_path):
    data = fixed_rows(50)
    f = skyloom.FITS("mem://", "w+")
    h = f.write_table(data, compress=True, ztilelen=16, bit_columns=["x"])
    assert type(h) is skyloom.CompressedTableHDU and h.n_tiles == 4
    assert_same(h.read(), plain_twin(data)[1].read())


def test_write_table_refuses_bad_input_before_the_hdu_exists():
    f = skyloom.FITS("mem://", "w+")
    f.write_table(np.zeros(2, [("z", "i4")]))
    data = np.zeros(2, [("a", "U3")])
    data["a"] = ["ok", "é"]
    refuse(f, lambda: f.write_table(data, compress=True), ValueError, "non-ASCII")


WRITE_REFUSALS = [
    (lambda d: d[:299], ValueError, r"does not have first axis == nrows \(300\)"),
    (lambda d: d.astype([(n, "f8") if n == "j" else (n, d.dtype[n]) for n in d.dtype.names]), ValueError,
     r"column 'j'.*expected input dtype kind 'i'"),
    (lambda d: d[["b", "i"]], ValueError, "missing"),
    (lambda d: np.zeros(300), ValueError, "structured"),
]


@pytest.mark.parametrize("make, exc, match", WRITE_REFUSALS)
def test_write_refusals_leave_the_file_unchanged(make, exc, match):
    data = fixed_rows(300)
    f = new_table(data.dtype, 300)
    f[1].write(data)
    refuse(f, lambda: f[1].write(make(data)), exc, match)
    assert_same(f[1].read(), plain_twin(data)[1].read())


def test_non_ascii_text_in_the_last_row_is_refused_and_the_table_stays_readable():
    dt = [("a", "U4"), ("n", "i4")]
    data = np.zeros(40, dt)
    data["a"] = "ab"
    f = new_table(dt, 40, ztilelen=7)
    f[1].write(data)
    data["a"][-1] = "aé"
    refuse(f, lambda: f[1].write(data), ValueError, "non-ASCII Unicode codepoint U\\+00E9")
    assert list(f[1].read()["a"]) == ["ab"] * 40


@pytest.mark.parametrize("heap_format, refused", [("P", True), ("Q", False)])
def test_p_descriptors_refuse_offsets_from_2_31_before_anything_changes(heap_format, refused):
    # ZPCOUNT near the P limit: the second cell's original offset would not fit 32 bits.
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu([("v", "O")], 0, compress=True, ztilelen=2, var_dtypes={"v": "u1"},
                       heap_format=heap_format)
    raw = f.to_bytes()
    g = skyloom.FITS.from_bytes(raw[:2880] + replace_card(raw[2880:], "ZPCOUNT", 2**31 - 2))
    v = np.empty(2, object)
    v[0] = np.ones(5, "u1")
    v[1] = np.ones(5, "u1")
    if refused:
        refuse(g, lambda: g[1].append({"v": v}), ValueError, "heap_format='Q'")
    else:
        g[1].append({"v": v})
        assert g[1].header["ZPCOUNT"] == 2**31 + 8


# ---- Append --------------------------------------------------------------------------


def appended(n0, z, adds, names=("j", "d", "a", "l")):
    data = fixed_rows(n0 + sum(adds), names=names)
    f = new_table(data.dtype, n0, ztilelen=z)
    if n0:
        f[1].write(data[:n0])
    at = n0
    for k in adds:
        f[1].append(data[at:at + k])
        at += k
    return f, data


@pytest.mark.parametrize("n0, z, adds, tiles", [
    (10, 4, [1], 3),        # merged into the partial tile
    (10, 4, [7], 5),        # completes it, then a full tile and a one-row tile
    (8, 4, [3], 3),         # last tile full: nothing merged
    (0, 4, [9], 3),         # empty table
    (10, 4, [1] * 9, 5),    # many single rows
    (5, 1000, [2000, 3], 402),  # ztilelen lowered to the 5 rows created
])
def test_appends_merge_the_partial_tile_and_add_whole_tiles(n0, z, adds, tiles):
    f, data = appended(n0, z, adds)
    h = f[1]
    assert (len(h), h.n_tiles) == (len(data), tiles)
    assert_same(h.read(), plain_twin(data)[1].read())
    d = card_values(walk_hdus(f.to_bytes())[1]["cards"])
    assert int(d["ZNAXIS2"]) == len(data) and int(d["NAXIS2"]) == tiles


@pytest.mark.parametrize("z, ntiles, how", [(64, 37, "write"), (1, 9, "write"), (500, 3, "write"),
                                            (4096, 12, "write"), (4096, 12, "write_table")])
def test_a_write_of_many_tiles_equals_the_same_tiles_appended_one_by_one(z, ntiles, how):
    # The tiles of one call are compressed together on several threads (a
    # call of 1 MiB and more: the 4096-row tiles, where each append of one
    # tile stays on one thread), and its cells converted in blocks of rows;
    # the file must be the one a tile-at-a-time pass builds.
    names = ("b", "i", "j", "k", "e", "d", "a", "l", "v", "u")
    data = fixed_rows(z * ntiles, seed=5, names=names)
    if how == "write":
        whole = new_table(data.dtype, len(data), ztilelen=z)
        whole[1].write(data)
    else:
        whole = skyloom.FITS("mem://", "w+")
        whole.write_table(data, compress=True, ztilelen=z)
    one_by_one = new_table(data.dtype, 0, ztilelen=z)
    for t in range(ntiles):
        one_by_one[1].append(data[t * z:(t + 1) * z])
    assert whole.to_bytes() == one_by_one.to_bytes()
    assert_same(whole[1].read(), plain_twin(data)[1].read())


def padded_rows(n):
    """Rows of a structured array with gaps between its fields."""
    data = fixed_rows(n, seed=9, names=("i", "d", "a", "v"))
    names = data.dtype.names
    dt = np.dtype({"names": names, "formats": [data.dtype[k] for k in names],
                   "offsets": [0, 8, 24, 40], "itemsize": 64})
    out = np.zeros(n, dt)
    for k in names:
        out[k] = data[k]
    return out


# Inputs whose columns are not contiguous arrays: the fields are read where
# they lie (or through a copy), and the file is the one their contiguous
# copy gives. 120,000 rows: the cells are converted in several blocks.
STRIDED_INPUTS = {
    "structured fields": lambda a: a,
    "fields with gaps": lambda a: padded_rows(len(a)),
    "every third row": lambda a: np.concatenate([a, a, a])[::3],
    "big-endian fields": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "dict of strided columns": lambda a: {k: np.concatenate([a[k], a[k]])[::2] for k in a.dtype.names},
    "Fortran-ordered cells": lambda a: {k: np.asfortranarray(a[k]) for k in a.dtype.names},
}


@pytest.mark.parametrize("kind", sorted(STRIDED_INPUTS))
@pytest.mark.parametrize("how", ["write", "write_table"])
def test_strided_inputs_give_the_file_of_their_contiguous_copy(kind, how):
    given = STRIDED_INPUTS[kind](fixed_rows(120_000, seed=7, names=("i", "d", "a", "v")))
    names = list(given) if isinstance(given, dict) else list(given.dtype.names)
    copy = {k: np.ascontiguousarray(given[k]) for k in names}

    def written(data):
        if how == "write_table":
            f = skyloom.FITS("mem://", "w+")
            f.write_table(data, compress=True, ztilelen=10_000)
            return f
        dt = [(k, copy[k].dtype.newbyteorder("="), copy[k].shape[1:]) for k in names]
        f = new_table(dt, 120_000, ztilelen=10_000)
        f[1].write(data)
        return f

    f = written(given)
    assert f.to_bytes() == written(copy).to_bytes()
    got = f[1].read()
    for k in names:
        want = copy[k].astype("U") if copy[k].dtype.kind == "S" else copy[k]  # text reads back as str
        np.testing.assert_array_equal(got[k], want)


def test_the_first_refused_cell_is_named_by_column_then_row():
    # Column 'a' is refused late, column 's' at its first row and column
    # 'n' (a float for an integer column) before any cell is converted: the
    # call names the cell a column-by-column pass meets first.
    n = 100_000  # several conversion blocks
    dt = [("a", "S4"), ("s", "S4"), ("n", "i4")]
    f = new_table(dt, n, ztilelen=5000)
    data = np.zeros(n, dt)
    data["a"] = b"ok"
    data["s"] = b"ok"
    f[1].write(data)
    bad = data.copy()
    bad["a"][n - 3] = b"\xffz"
    bad["s"][0] = b"\xfe"
    wrong_n = {"a": bad["a"], "s": bad["s"], "n": np.zeros(n, "f8")}
    for given in (bad, wrong_n):
        refuse(f, lambda: f[1].write(given), ValueError, f"column 'a' row {n - 3} ")
    refuse(f, lambda: f[1].write({"a": data["a"], "s": bad["s"], "n": data["n"]}), ValueError, "column 's' row 0 ")
    g = skyloom.FITS("mem://", "w+")
    refuse(g, lambda: g.write_table(bad, compress=True), ValueError, f"column 'a' row {n - 3} ")


@needs_funpack
def test_funpack_decodes_an_appended_table_and_the_following_hdu_moves_and_stays_valid(tmp_path):
    f, data = appended(10, 4, [1, 7, 30])
    f.write_image(np.arange(12, dtype="i4").reshape(3, 4), extname="AFTER")
    image = f[2]
    f[1].append(fixed_rows(25, seed=9, names=("j", "d", "a", "l")))
    data = np.concatenate([data, fixed_rows(25, seed=9, names=("j", "d", "a", "l"))])
    assert np.array_equal(image.read(), np.arange(12, dtype="i4").reshape(3, 4))
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    g = funpacked(raw, tmp_path)
    assert_same(g[1].read(), plain_twin(data)[1].read())
    assert np.array_equal(g["AFTER"].read(), np.arange(12, dtype="i4").reshape(3, 4))
    # The bytes after the heap up to the block end are zero.
    h = walk_hdus(raw)[1]
    end = h["data_start"] + h["data_size"]
    assert raw[end:end + (-h["data_size"] % 2880)] == b"\0" * (-h["data_size"] % 2880)


def test_append_leaves_old_blobs_as_orphans_and_pcount_grows():
    f, _ = appended(10, 4, [])
    before = int(f[1].header["PCOUNT"])
    f[1].append(fixed_rows(1, names=("j", "d", "a", "l")))
    assert int(f[1].header["PCOUNT"]) > before
    assert f[1].tile_cache_used == 0


def test_variable_length_append_continues_the_original_heap(tmp_path):
    data = vla_rows(45)
    f = vla_table(20, ztilelen=8)
    f[1].write(data[:20])
    f[1].append(data[20:23])
    f[1].append(data[23:])
    got = f[1].read()
    for name in ("pj", "qd", "pb"):
        assert all(np.array_equal(g, w) for g, w in zip(got[name], data[name])), name
    assert list(got["pa"]) == list(data["pa"])
    plain = plain_twin(data, **VLA_KW)
    assert decode_ztable(f.to_bytes())["qd"] == plain_columns(plain.to_bytes())["qd"]
    assert f[1].header["ZPCOUNT"] == plain[1].header["PCOUNT"]
    fitsverify(f.to_bytes(), tmp_path)


def test_zero_rows_change_nothing_not_even_the_header_generation():
    f, data = appended(10, 4, [])
    before = f.to_bytes()
    f[1].append(data[:0])
    f[1].append({"j": data["j"][:0], "d": None, "a": None, "l": None})  # the rest is not even looked at
    assert f.to_bytes() == before


APPEND_REFUSALS = [
    (lambda d: {"j": d["j"], "d": d["d"][:4], "a": d["a"], "l": d["l"]}, ValueError,
     r"column 'd' input shape \[4\] does not have first axis == 5"),
    (lambda d: d.astype([("j", "f8"), ("d", "f8"), ("l", "?"), ("a", "S7")]), ValueError,
     "expected input dtype kind 'i'"),
    (lambda d: {"j": d["j"]}, ValueError, "missing column 'd'"),
]


@pytest.mark.parametrize("make, exc, match", APPEND_REFUSALS)
def test_append_refusals_leave_the_file_unchanged(make, exc, match):
    f, _ = appended(10, 4, [])
    data = fixed_rows(5, names=("j", "d", "a", "l"))
    refuse(f, lambda: f[1].append(make(data)), exc, match)


def test_append_to_a_read_only_file_fails_untainted(tmp_path):
    f, data = appended(10, 4, [])
    path = tmp_path / "ro.fits"
    path.write_bytes(f.to_bytes())
    with skyloom.FITS(str(path), "r") as g:
        with pytest.raises(OSError):
            g[1].append(data[:3])
        assert len(g[1].read()) == 10
    assert path.read_bytes() == f.to_bytes()


@pytest.mark.parametrize("cards, override, match", [
    ([kv("THEAP", 5000)], None, r"non-default THEAP=5000 \(main rows end at 48\)"),
    ((), {"BITPIX": -32}, r"declares a data unit of \d+ bytes, not the \d+ bytes of its descriptor table"),
    ((), {"GCOUNT": 2}, "declares a data unit"),
])
def test_table_whose_data_unit_is_not_descriptors_and_heap_is_refused(cards, override, match):
    data = fixed_rows(10, names=("j",)).astype([("j", ">i4")])
    g = skyloom.FITS.from_bytes(ztable_file(data, 4, cards=cards, override=override), "r+", lenient=True)
    refuse(g, lambda: g[1].append(data[:2]), ValueError, match)
    refuse(g, lambda: g[1].write(data), ValueError, match)
    refuse(g, g[1].repack, ValueError, match)


# ---- appending() ---------------------------------------------------------------------


def ctx_table(n0=10, z=4, cap=0):
    f, data = appended(n0, z, [])
    f[1]._set_pending_cap_for_testing(cap)
    return f, data


@pytest.mark.parametrize("n0, batches, seen, final", [
    (10, [7], [16], 17),         # completes tile 2 and one whole tile; 1 row left for exit
    (10, [1, 1], [10, 12], 12),  # 1 row cannot complete the tile; 2 can
    (8, [3, 2], [8, 12], 13),    # full last tile: whole tiles only
])
def test_drains_are_tile_aligned(n0, batches, seen, final):
    f, _ = ctx_table(n0)
    h = f[1]
    rows = fixed_rows(sum(batches), seed=4, names=("j", "d", "a", "l"))
    lengths = []
    at = 0
    with h.appending() as same:
        assert same is h
        for k in batches:
            h.append(rows[at:at + k])
            at += k
            lengths.append(len(h))
    assert lengths == seen and len(h) == final
    assert_same(h.read()[n0:], plain_twin(rows)[1].read())


def test_default_cap_buffers_everything_until_exit():
    f, data = ctx_table(cap=32 * 2**20)
    f[1]._set_pending_cap_for_testing(32 * 2**20)
    h = f[1]
    before = f.to_bytes()
    rows = fixed_rows(50, seed=6, names=("j", "d", "a", "l"))
    with h.appending():
        for i in range(50):
            h.append(rows[i:i + 1])
        assert len(h) == 10 and f.to_bytes() == before
    assert len(h) == 60
    assert_same(h.read()[10:], plain_twin(rows)[1].read())


def test_buffered_batches_are_copies():
    f, _ = ctx_table(cap=2**30)
    rows = fixed_rows(3, seed=7, names=("j", "d", "a", "l"))
    keep = rows.copy()
    with f[1].appending():
        f[1].append(rows)
        rows["j"] = -1
    assert np.array_equal(f[1].read()["j"][10:], keep["j"])


def test_bad_batch_is_refused_when_buffered():
    f, _ = ctx_table(cap=2**30)
    h = f[1]
    good = fixed_rows(2, names=("j", "d", "a", "l"))
    with h.appending():
        h.append(good)
        with pytest.raises(ValueError, match="expected input dtype kind 'i'"):
            h.append(good.astype([("j", "f8"), ("d", "f8"), ("l", "?"), ("a", "S7")]))
        with pytest.raises(ValueError, match="per-column data must have at least one row"):
            h.append(good[:0])
        with pytest.raises(ValueError, match=r"column 1 has 1 rows but column 0 has 2"):
            h.append({"j": good["j"], "d": good["d"][:1], "a": good["a"], "l": good["l"]})
    assert len(h) == 12


def test_exit_appends_the_rest_also_when_the_block_raised():
    f, _ = ctx_table(cap=2**30)
    rows = fixed_rows(3, names=("j", "d", "a", "l"))
    with pytest.raises(KeyError):
        with f[1].appending():
            f[1].append(rows)
            raise KeyError("boom")
    assert len(f[1]) == 13


GUARDED = [
    lambda h: h.read(), lambda h: h.read_column("j"), lambda h: h[0], lambda h: h[0:2],
    lambda h: h.write(np.zeros(10, h.dtype)), lambda h: list(h.iter(chunksize=4)),
]


@pytest.mark.parametrize("call", GUARDED)
def test_inside_the_context_reads_and_writes_are_refused(call):
    f, _ = ctx_table(cap=2**30)
    h = f[1]
    column = h["j"]
    with h.appending():
        with pytest.raises(ValueError, match=r"operation not permitted while inside hdu.appending\(\) context"):
            call(h)
        assert len(h) == 10 and h.nrows == 10 and "rows: 10" in repr(h)
        assert column[0] == column.read()[0]  # column subsets are not guarded


def test_nested_context_and_close_are_refused_and_exit_twice_does_nothing():
    f, _ = ctx_table()
    h = f[1]
    ctx = h.appending()
    with ctx:
        with pytest.raises(ValueError, match=r"this HDU is already inside an appending\(\) context"):
            h.extending().__enter__()
        with pytest.raises(ValueError, match=r"cannot close FITS while HDU at index 1 is inside appending\(\)"):
            f.close()
    assert ctx.__exit__(None, None, None) is False
    with ctx:  # a context can be entered again
        h.append(fixed_rows(1, names=("j", "d", "a", "l")))
    assert len(h) == 11


def test_drain_on_a_read_only_file_fails_untainted(tmp_path):
    f, data = ctx_table()
    path = tmp_path / "ro.fits"
    path.write_bytes(f.to_bytes())
    rows = fixed_rows(3, names=("j", "d", "a", "l"))
    with skyloom.FITS(str(path), "r") as g:
        h = g[1]
        h._set_pending_cap_for_testing(0)
        ctx = h.appending()
        ctx.__enter__()
        h.append(rows[:1])  # cannot complete the partial tile: buffered
        with pytest.raises(OSError):
            h.append(rows[1:])  # the drain fails before anything changes; its rows stay buffered
        with pytest.raises(ValueError, match="inside appending"):
            g.close()
        with pytest.raises(OSError):
            ctx.__exit__(None, None, None)
        assert len(h) == 10 and len(h.read()) == 10
    assert path.read_bytes() == f.to_bytes()


def test_exit_on_a_tainted_file_removes_the_buffer():
    f, _ = ctx_table(cap=2**30)
    h = f[1]
    h.appending().__enter__()
    h.append(fixed_rows(2, names=("j", "d", "a", "l")))
    h._force_taint()
    with pytest.raises(OSError, match="indeterminate state"):
        h.appending().__exit__(None, None, None)
    f.close()  # no buffer left to refuse it


def rewrite_all(h):
    h.write(h.read())


def append_rows(h):
    h.append(h.read()[:5])


def set_cells(h):
    h["V"][0] = np.arange(40, dtype="i4")
    h["ID"][3] = -1


@pytest.mark.parametrize("edit", [rewrite_all, append_rows, set_cells])
def test_writes_drop_the_longest_blob_that_fpack_declared(edit, tmp_path):
    # fpack's TFORMn hold the longest blob of each column ('1QB(165)'); the
    # new blobs may be longer, and fitsverify refuses a descriptor past it.
    f = skyloom.FITS.from_bytes((FIXTURES / "ck_table_vla.fits.fz").read_bytes(), "r+")
    h = f[1]
    assert all("(" in h.header[f"TFORM{n}"] for n in range(1, 5))
    before = h.read()
    edit(h)
    assert [h.header[f"TFORM{n}"] for n in range(1, 5)] == ["1QB"] * 4
    h.add_checksum()  # the fixture's sums, now stale
    fitsverify(f.to_bytes(), tmp_path)
    assert h.read()["W"][7].tolist() == before["W"][7].tolist()


@pytest.mark.parametrize("kept", [1, 10, 2000])
def test_an_append_to_a_last_table_cut_short_inside_its_padding_grows_it_back(tmp_path, kept):
    # Another program cut the file inside the table's last block, past its
    # data: the append that declares more data there extends the file
    # before the new header goes in (it used to refuse the header after
    # marking the file, which then no longer opened).
    path = tmp_path / "cut.fits"
    rows = np.zeros(50, [("K", ">i8")])
    rows["K"] = np.arange(50)
    with skyloom.FITS(path, "w+") as f:
        f.write_table(rows, compress=True, extname="CT")
    with skyloom.FITS(path) as f:
        h = f["CT"]
        data_end = h._offsets[2] + h.header["NAXIS1"] * h.header["NAXIS2"] + h.header["PCOUNT"]
    assert data_end + kept < path.stat().st_size
    os.truncate(path, data_end + kept)
    more = np.zeros(10, [("K", ">i8")])
    more["K"] = np.arange(50, 60)
    with skyloom.FITS(path, "r+") as f:
        f["CT"].append(more)
    assert path.stat().st_size % 2880 == 0
    with skyloom.FITS(path) as f:
        assert f["CT"].read()["K"].tolist() == list(range(60))
    fitsverify(path.read_bytes(), tmp_path, "check.fits")
