"""Item assignment of tile-compressed tables: hdu[key] = value and the column handles."""
import struct

import numpy as np
import pytest

import skyloom
from conftest import card_values, fitsverify, fixture_with_card, refuse, walk_hdus, oracle
from test_compressed_table_write import fixed_rows, funpacked, plain_twin, vla_rows, VLA_KW
from ztable_helpers import assert_same, fpack_table, needs_fpack

NAMES = ("j", "d", "a", "l", "u", "v")


def table(n=10, z=4):
    data = fixed_rows(n, names=NAMES)
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(data.dtype, n, compress=True, ztilelen=z)
    f[1].write(data)
    return f, data


def descriptors(raw):
    """{(tile, column): (length, offset)} of the compressed table at HDU 1."""
    h = walk_hdus(raw)[1]
    v = card_values(h["cards"])
    ncols, naxis2 = int(v["TFIELDS"]), int(v["NAXIS2"])
    out = {}
    for t in range(naxis2):
        for c in range(ncols):
            at = h["data_start"] + t * 16 * ncols + 16 * c
            out[t, c] = struct.unpack(">qq", raw[at:at + 16])
    return out


# (key, value maker, model update) — the model is numpy assignment on a full read.
CASES = [
    (3, lambda d: d[5], lambda m, d: m.__setitem__(3, d[5])),
    (-1, lambda d: d[0], lambda m, d: m.__setitem__(-1, d[0])),
    (slice(2, 9, 3), lambda d: d[[0, 1, 2]], lambda m, d: m.__setitem__(slice(2, 9, 3), d[[0, 1, 2]])),
    (slice(5, 5), lambda d: d[:0], lambda m, d: None),
    ([9, 0, 9], lambda d: d[[1, 2, 3]], lambda m, d: m.__setitem__([9, 0], d[[3, 2]])),
    ("D", lambda d: d["d"][::-1].copy(), lambda m, d: m.__setitem__("d", d["d"][::-1])),
    (["l", "J"], lambda d: d[["l", "j"]][::-1].copy(),
     lambda m, d: [m.__setitem__(n, d[n][::-1]) for n in ("l", "j")]),
]


@pytest.mark.parametrize("key, make, model", CASES)
def test_assignment_equals_the_same_change_on_a_full_read(tmp_path, key, make, model):
    f, data = table()
    h = f[1]
    want = h.read()
    src = want.copy()
    h[key] = make(src)
    model(want, src)
    assert_same(h.read(), want)
    fitsverify(f.to_bytes(), tmp_path)


@pytest.mark.parametrize("z, row, tiles", [(4, 3, {0}), (2, 3, {1}), (4, 9, {2})])
def test_one_row_touches_only_its_tile(z, row, tiles):
    f, data = table(10, z)
    before = f.to_bytes()
    old = descriptors(before)
    pcount = int(f[1].header["PCOUNT"])
    f[1][row] = data[0]
    new = descriptors(f.to_bytes())
    changed = {t for (t, c) in old if old[t, c] != new[t, c]}
    assert changed == tiles
    grown = int(f[1].header["PCOUNT"]) - pcount
    assert grown == sum(new[t, c][0] for (t, c) in new if t in tiles)
    # The old blobs are still where they were (orphans until a repack).
    h = walk_hdus(before)[1]
    heap = h["data_start"] + 16 * len(NAMES) * len({t for t, _ in old})
    assert f.to_bytes()[heap:heap + pcount] == before[heap:heap + pcount]


@needs_fpack
def test_funpack_decodes_assignments_on_our_tables_and_on_fpack_tables(tmp_path):
    from conftest import bintable_hdu
    ours, data = table(50, 8)
    ours[1][[3, 17, 49]] = data[[0, 1, 2]]
    ours[1]["d"][20:30] = np.arange(10.0)
    src = bintable_hdu(data.astype(data.dtype.newbyteorder(">")),
                       tforms={"l": "1L", "u": "1I", "v": "3J"}, cards=["TZERO6  =                32768"])
    theirs = skyloom.FITS.from_bytes(fpack_table(tmp_path, src), "r+")
    theirs[1][[3, 17, 49]] = theirs[1].read()[[0, 1, 2]]
    theirs[1]["D"][20:30] = np.arange(10.0)
    for k, f in enumerate((ours, theirs)):
        want = f[1].read()
        got = funpacked(f.to_bytes(), tmp_path, f"a{k}")[1].read()
        assert_same(got, want)
        assert np.array_equal(got["d"][20:30], np.arange(10.0))


def test_single_cells_broadcast_into_the_column_type():
    f, data = table()
    h = f[1]
    h["u"][3] = 40000        # the unsigned column takes its unsigned values
    h["d"][7] = 1.5
    h["v"][2] = 4            # broadcast over the cell's 3 values
    h["a"][[2, 2]] = np.array(["p", "q"], "U7")  # the later value wins
    got = h.read()
    assert got["u"][3] == 40000 and got["d"][7] == 1.5 and list(got["v"][2]) == [4, 4, 4]
    assert got["a"][2] == "q"
    with pytest.raises(OverflowError):
        h["u"][0] = 70000


def test_variable_length_cells_continue_the_original_heap(tmp_path):
    data = vla_rows(20)
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(data.dtype, 20, compress=True, ztilelen=8, **VLA_KW)
    f[1].write(data)
    zp = int(f[1].header["ZPCOUNT"])
    f[1]["pj"][5] = np.array([9, 9, 9], "i4")
    f[1]["qd"][[0, 19]] = np.array([np.arange(4.0), np.zeros(0)] + [None], dtype=object)[:2]
    got = f[1].read()
    assert list(got["pj"][5]) == [9, 9, 9] and list(got["qd"][0]) == [0, 1, 2, 3] and len(got["qd"][19]) == 0
    assert int(f[1].header["ZPCOUNT"]) == zp + 12 + 32
    for r in range(20):
        if r not in (0, 5, 19):
            assert np.array_equal(got["pj"][r], data["pj"][r]) and np.array_equal(got["qd"][r], data["qd"][r])
    fitsverify(f.to_bytes(), tmp_path)


def test_assignment_into_a_tile_never_written_starts_from_empty_cells():
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu([("v", "O")], 4, compress=True, ztilelen=4, var_dtypes={"v": "f4"})
    f[1]["v"][1] = np.array([1.5], "f4")
    assert [len(c) for c in f[1].read()["v"]] == [0, 1, 0, 0]


REFUSALS = [
    (10, lambda d: d[0], IndexError, "CompressedTableHDU row index 10 out of bounds for 10 rows"),
    (slice(None, None, -1), lambda d: d, ValueError, "negative or zero step is not supported"),
    (slice(5, 5), lambda d: 3, ValueError, r"CompressedTableHDU\[slice\] = value: value must be a numpy ndarray"),
    (slice(0, 4), lambda d: d[:3], ValueError, r"expected length 4, got 3"),
    (["a", "A"], lambda d: d[["a"]], ValueError, "duplicate column name 'A'"),
    (["a", "d"], lambda d: d["d"], ValueError, "value must be a structured ndarray with named fields"),
    ("nope", lambda d: d["d"], ValueError, "no column named 'nope'"),
    ("j", lambda d: d["d"], ValueError, "expected input dtype kind 'i'"),
    (0, lambda d: d[["j"]][0], ValueError, "missing"),
]


@pytest.mark.parametrize("key, make, exc, match", REFUSALS)
def test_refusals_leave_the_file_unchanged(key, make, exc, match):
    f, data = table()
    refuse(f, lambda: f[1].__setitem__(key, make(data)), exc, match)


@pytest.mark.parametrize("key, match", [
    (True, "row key must be an int, slice, or iterable of ints"),
    ([1, True], "row iterable contains a bool"),
    (slice(None, None, -2), "subset write: negative or zero slice step"),
])
def test_subset_key_refusals(key, match):
    f, data = table()
    refuse(f, lambda: f[1]["d"].__setitem__(key, 1.0), ValueError, match)


def test_empty_subset_keys_change_nothing():
    f, _ = table()
    before = f.to_bytes()
    f[1]["d"][[]] = np.zeros(0)
    f[1][["d"]][5:5] = np.zeros(0, [("d", "f8")])
    assert f.to_bytes() == before


def test_hostile_algorithm_is_refused_by_the_validator_first():
    from ztable_helpers import ztable_file
    data = fixed_rows(10, names=("j",)).astype([("j", ">i4")])
    g = skyloom.FITS.from_bytes(ztable_file(data, 4, override={"ZCTYP1": "HCOMPRESS_1"}), "r+")
    refuse(g, lambda: g[1].__setitem__(0, data[0]), ValueError, "only GZIP_1, GZIP_2, and RICE_1 are valid")


def test_subset_writes_and_the_appending_guard():
    f, data = table()
    h = f[1]
    col, pair = h["d"], h[["d", "j"]]
    with h.appending():
        col[0:3] = np.zeros(3)                      # handles write at once
        with pytest.raises(ValueError, match="inside hdu.appending"):
            col.write(np.zeros(10))                 # through the HDU: refused
        with pytest.raises(ValueError, match="inside hdu.appending"):
            h[0] = data[0]
    pair.write(np.zeros(2, [("d", "f8"), ("j", "i4")]), rows=[8, 9])
    got = h.read()
    assert list(got["d"][:3]) == [0, 0, 0] and list(got["d"][8:]) == [0, 0] and list(got["j"][8:]) == [0, 0]
    col.write(np.full(10, 2.0))
    assert (h.read()["d"] == 2.0).all()
    col[0:5] = np.arange(10.0)[::2]  # a strided view is taken through a copy
    assert list(h.read()["d"][:5]) == [0, 2, 4, 6, 8]


# ---- Repack ------------------------------------------------------------------------


def fresh_pcount(data, z, **kw):
    g = skyloom.FITS("mem://", "w+")
    g.create_table_hdu(data.dtype, len(data), compress=True, ztilelen=z, **kw)
    g[1].write(data)
    return int(g[1].header["PCOUNT"])


def test_repack_returns_pcount_to_the_fresh_write_size_and_moves_the_next_hdu_back(tmp_path):
    f, data = table(200, 16)
    f.write_image(np.arange(6, dtype="i2"), extname="AFTER")
    after = f["AFTER"]
    for r in range(0, 200, 7):
        f[1][r] = data[(r + 1) % 200]
    f[1].append(data[:30])
    want = f[1].read()
    grown = len(f.to_bytes())
    f[1].repack()
    assert_same(f[1].read(), want)
    assert int(f[1].header["PCOUNT"]) == fresh_pcount(want, 16)
    assert len(f.to_bytes()) < grown
    assert np.array_equal(after.read(), np.arange(6, dtype="i2"))
    fitsverify(f.to_bytes(), tmp_path)
    oracle("funpack")
    assert_same(funpacked(f.to_bytes(), tmp_path)[1].read(), want)


def test_repack_of_a_compact_table_writes_nothing():
    f, _ = table(50, 8)
    f[1].read()
    before = f.to_bytes()
    f[1].repack()
    assert f.to_bytes() == before and f[1].tile_cache_used > 0


def test_repack_with_variable_length_columns(tmp_path):
    data = vla_rows(40)
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(data.dtype, 40, compress=True, ztilelen=8, **VLA_KW)
    f[1].write(data)
    for r in (1, 9, 33):
        f[1]["pj"][r] = np.arange(5, dtype="i4")
    f[1].append(data[:3])
    want = f[1].read()
    zp = f[1].header["ZPCOUNT"]
    f[1].repack()
    got = f[1].read()
    for name in ("pj", "qd", "pb"):
        assert all(np.array_equal(g, w) for g, w in zip(got[name], want[name])), name
    assert list(got["pa"]) == list(want["pa"]) and f[1].header["ZPCOUNT"] == zp
    assert int(f[1].header["PCOUNT"]) <= fresh_pcount(want, 8, **VLA_KW) + 64
    fitsverify(f.to_bytes(), tmp_path)


def test_repack_refuses_a_descriptor_past_the_heap_and_changes_nothing():
    f, data = table(20, 8)
    f[1][0] = data[1]
    raw = bytearray(f.to_bytes())
    h = walk_hdus(bytes(raw))[1]
    pcount = int(card_values(h["cards"])["PCOUNT"])
    at = h["data_start"] + 16 * 1  # tile 0, column 1: offset far past the heap
    raw[at:at + 16] = struct.pack(">qq", 10, pcount - 5)
    g = skyloom.FITS.from_bytes(bytes(raw), "r+")
    refuse(g, g[1].repack, ValueError, "points past heap end")


def test_repack_inside_appending_is_refused():
    f, _ = table()
    with f[1].appending():
        with pytest.raises(ValueError, match="inside hdu.appending"):
            f[1].repack()


# ---- Checksums ---------------------------------------------------------------------


def funpack_datasum(f, tmp_path, name):
    """DATASUM of funpack's uncompressed output of `f`, computed by the plain-table path."""
    import subprocess
    src = tmp_path / f"{name}.fits.fz"
    src.write_bytes(f.to_bytes())
    out = tmp_path / f"{name}.fits"
    subprocess.run(["funpack", "-O", str(out), str(src)], check=True, capture_output=True)
    with skyloom.FITS(str(out), "r+") as g:
        g[1].add_datasum()
        return g[1].header["DATASUM"]


@needs_fpack
def test_zdatasum_equals_the_datasum_of_funpacks_uncompressed_table(tmp_path):
    f, data = table(300, 64)
    f[1][[5, 200]] = data[[0, 1]]
    f[1].add_datasum()
    assert f[1].header["ZDATASUM"] == funpack_datasum(f, tmp_path, "fixed")
    assert f[1].header.comment_of("ZDATASUM") == "data unit checksum"
    assert f[1].verify_datasum() is True
    v = vla_rows(60)[["t", "pj", "qd", "pb"]]
    g = skyloom.FITS("mem://", "w+")
    g.create_table_hdu(v.dtype, 60, compress=True, ztilelen=16, var_dtypes={"pj": "i4", "qd": "f8", "pb": "u1"})
    g[1].write(v)
    g[1].append(v[:5])
    g[1].add_checksum()
    assert g[1].header["ZDATASUM"] == funpack_datasum(g, tmp_path, "vla")


@pytest.mark.parametrize("zpcount", [7, 2**62, 2**63 - 1])
def test_checksums_of_a_declared_heap_of_zeros_take_no_time(tmp_path, zpcount):
    # The uncompressed heap ZPCOUNT declares holds zeros beyond its cells;
    # summed 64 KiB at a time, a heap of 2^62 bytes never finished. Zeros
    # after the rows change no word of the sum: ZDATASUM stays the fixture's.
    want = skyloom.FITS.from_bytes(fixture_with_card(tmp_path, "ctable.fits.fz", 1, "ZPCOUNT", 0), "r+")
    want[1].add_datasum()
    f = skyloom.FITS.from_bytes(fixture_with_card(tmp_path, "ctable.fits.fz", 1, "ZPCOUNT", zpcount), "r+")
    f[1].add_checksum()
    assert f[1].header["ZDATASUM"] == want[1].header["ZDATASUM"]
    assert (f[1].verify_datasum(), f[1].verify_checksum()) == (True, True)


def test_add_checksum_verifies_until_the_data_changes():
    f, data = table(20, 8)
    h = f[1]
    assert (h.verify_datasum(), h.verify_checksum()) == (None, None)
    h.add_checksum()
    assert (h.verify_datasum(), h.verify_checksum()) == (True, True)
    assert h.header.comment_of("ZHECKSUM") == "checksum of equivalent uncompressed HDU"
    assert h.header.comment_of("ZDATASUM") == "checksum of uncompressed data"
    assert "DATASUM" not in h.header and "CHECKSUM" not in h.header
    h.append(data[:1])
    assert (h.verify_datasum(), h.verify_checksum()) == (False, False)
    h.add_checksum()
    assert h.verify_checksum() is True
    h.repack()  # the data is the same: the sums still hold
    assert (h.verify_datasum(), h.verify_checksum()) == (True, True)


def test_checksum_of_an_empty_table_and_the_appending_guard():
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu([("a", "f8")], 0, compress=True)
    f[1].add_datasum()
    assert f[1].header["ZDATASUM"] == "0"
    with f[1].appending():
        for m in ("add_datasum", "add_checksum", "verify_datasum", "verify_checksum"):
            with pytest.raises(ValueError, match="inside hdu.appending"):
                getattr(f[1], m)()
