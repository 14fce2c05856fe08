"""Binary tables with variable-length (P/Q) columns, write side: bulk writes,
appends and heap repacking, checked against descriptors and heap bytes
decoded independently with numpy."""

import numpy as np
import pytest

import skyloom
from conftest import (BLOCK, FIXTURES, bintable_hdu, card_values, fits_bytes, fitsverify, header_bytes, kv, pad_data,
                      refuse, walk_hdus)

INNER = {"L": "?", "X": "?", "B": "u1", "I": "i2", "J": "i4", "K": "i8", "E": "f4", "D": "f8", "C": "c8",
         "M": "c16", "A": "S1"}


def decode_vla(raw, index, column, kind):
    """(descriptors, heap bytes) of VLA column number `column` (1-based) of HDU `index`, decoded with numpy."""
    h = walk_hdus(raw)[index]
    vals = card_values(h["cards"])
    width, rows, pcount = int(vals["NAXIS1"]), int(vals["NAXIS2"]), int(vals["PCOUNT"])
    widths = {"L": 1, "X": 1, "B": 1, "A": 1, "I": 2, "J": 4, "E": 4, "K": 8, "D": 8, "C": 8, "M": 16}
    off = 0
    for i in range(1, column):
        t = vals[f"TFORM{i}"]
        if t[0] == "1" and t[1] in "PQ":
            off += 8 if t[1] == "P" else 16
        else:
            rep = int(t[:-1] or 1)
            off += (rep + 7) // 8 if t[-1] == "X" else rep * widths[t[-1]]
    main = raw[h["data_start"]:h["data_start"] + width * rows]
    dt = np.dtype(">i4" if kind == "P" else ">i8")
    n = 8 if kind == "P" else 16
    descs = [tuple(np.frombuffer(main[r * width + off:r * width + off + n], dt)) for r in range(rows)]
    heap = raw[h["data_start"] + width * rows:h["data_start"] + width * rows + pcount]
    return descs, heap, vals


def encode_cell(letter, cell):
    """The FITS heap bytes of one cell, encoded independently."""
    if letter == "A":
        return cell if isinstance(cell, bytes) else cell.encode("ascii")
    if letter == "L":
        return np.where(cell, ord("T"), ord("F")).astype("u1").tobytes()
    if letter == "X":
        return np.packbits(cell).tobytes()
    return np.asarray(cell).astype(np.dtype(INNER[letter]).newbyteorder(">")).tobytes()


def sample_cells(letter, n, rng):
    out = np.empty(n, object)
    for r in range(n):
        k = int(rng.integers(0, 6))
        if letter == "A":
            out[r] = "".join(chr(c) for c in rng.integers(33, 127, k))
        elif letter in "LX":
            out[r] = rng.integers(0, 2, k).astype(bool)
        elif letter in "CM":
            out[r] = (rng.standard_normal(k) + 1j * rng.standard_normal(k)).astype(INNER[letter])
        elif letter in "ED":
            out[r] = rng.standard_normal(k).astype(INNER[letter])
        else:
            info = np.iinfo(INNER[letter])
            out[r] = rng.integers(info.min, info.max, k, dtype=INNER[letter], endpoint=True)
    return out


def var_dtype(letter):
    return "S1" if letter == "A" else INNER[letter]


@pytest.mark.parametrize("kind", ["P", "Q"])
@pytest.mark.parametrize("letter", list("LXBIJKEDCMA"))
def test_every_inner_type_round_trips_through_write_and_appends(letter, kind, tmp_path):
    rng = np.random.default_rng(ord(letter))
    cells = sample_cells(letter, 30, rng)
    cells[3] = cells[3][:0]  # empty cells keep their place
    ids = np.arange(30, dtype="i4")
    f = skyloom.FITS("mem://", "w+")
    f.write_table({"id": ids[:10], "v": cells[:10]}, var_dtypes={"v": var_dtype(letter)}, heap_format=kind,
                  bit_columns=["V"] if letter == "X" else None)
    f.write_image(np.arange(5, dtype="i2"), extname="AFTER")
    h = f[1]
    h.append({"id": ids[10:21], "v": cells[10:21]})
    h.append([ids[21:], cells[21:]], names=["id", "v"])
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    back = h.read()
    for r in range(30):
        got, want = back["v"][r], cells[r]
        if letter == "A":
            assert got == want, r
        else:
            np.testing.assert_array_equal(got, want, err_msg=str(r))
    # Independent decode: the cells of each call packed row-major after the heap before it.
    descs, heap, vals = decode_vla(raw, 1, 2, kind)
    assert int(vals["PCOUNT"]) == len(heap) == sum(len(encode_cell(letter, c)) for c in cells)
    pos = 0
    for r, (n, off) in enumerate(descs):
        data = encode_cell(letter, cells[r])
        assert (n, off) == (len(cells[r]), pos), r
        assert heap[off:off + len(data)] == data, r
        pos += len(data)
    np.testing.assert_array_equal(f["AFTER"].read(), np.arange(5, dtype="i2"))


def test_vla_fixture_rewritten_from_its_npz_reads_back_equal(tmp_path):
    want = np.load(FIXTURES / "bintable_vla.npz")
    raw = (FIXTURES / "bintable_vla.fits").read_bytes()
    n = len(want["id"])
    vj = np.empty(n, object)
    vd = np.empty(n, object)
    for r in range(n):
        vj[r], vd[r] = want[f"vj_{r}"], want[f"vd_{r}"]
    # Into the fixture's own table, through its P and Q columns, reversed first so every cell moves.
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[1].write({"id": want["id"][::-1].copy(), "vj": vj[::-1].copy(), "vd": vd[::-1].copy()})
    f[1].write({"id": want["id"], "vj": vj, "vd": vd})
    fitsverify(f.to_bytes(), tmp_path)
    for g in (f, skyloom.FITS.from_bytes(f.to_bytes())):
        back = g[1].read()
        np.testing.assert_array_equal(back["id"], want["id"])
        for r in range(n):
            np.testing.assert_array_equal(back["vj"][r], want[f"vj_{r}"])
            np.testing.assert_array_equal(back["vd"][r], want[f"vd_{r}"])


def vla_file(cells, letter="J", kind="P", extra=(), heap=None, descs=None, after=True):
    """A table (id, v) with explicit descriptors and heap, and an image after it."""
    dd = ">i4" if kind == "P" else ">i8"
    a = np.zeros(len(cells), [("id", ">i4"), ("v", dd, (2,))])
    a["id"] = np.arange(len(cells))
    if heap is None:
        heap, descs = b"", []
        for c in cells:
            descs.append((len(c), len(heap)))
            heap += encode_cell(letter, c)
    a["v"] = descs
    hdus = [bintable_hdu(a, tforms={"v": f"1{kind}{letter}"}, heap=heap, cards=list(extra))]
    if after:
        hdus.append(header_bytes(["XTENSION= 'IMAGE   '", kv("BITPIX", 16), kv("NAXIS", 1), kv("NAXIS1", 3),
                                  kv("PCOUNT", 0), kv("GCOUNT", 1), kv("EXTNAME", "AFTER")])
                    + pad_data(np.array([7, 8, 9], ">i2").tobytes()))
    return fits_bytes(*hdus)


def cells_of(h):
    return [list(c) for c in h.read()["v"]]


def test_append_keeps_old_cells_and_moves_the_heap_past_the_new_rows():
    raw = vla_file([[1, 2], [3], []])
    f = skyloom.FITS.from_bytes(raw, "r+")
    new = np.empty(2, object)
    new[0], new[1] = np.array([4, 5, 6], "i4"), np.array([], "i4")
    f[1].append({"id": np.array([3, 4], "i4"), "v": new})
    assert cells_of(f[1]) == [[1, 2], [3], [], [4, 5, 6], []]
    descs, heap, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    assert descs == [(2, 0), (1, 8), (0, 12), (3, 12), (0, 24)]
    assert vals["PCOUNT"] == "24" and vals["NAXIS2"] == "5"
    assert f["AFTER"].read().tolist() == [7, 8, 9]


def test_write_shrinks_the_data_unit_and_the_next_hdu_follows():
    big = [np.arange(400) for _ in range(4)]  # 6400 heap bytes: three blocks with the rows
    f = skyloom.FITS.from_bytes(vla_file(big), "r+")
    assert walk_hdus(f.to_bytes())[2]["header_start"] - walk_hdus(f.to_bytes())[1]["data_start"] == 3 * BLOCK
    small = np.empty(4, object)
    for r in range(4):
        small[r] = np.arange(r, dtype="i4")
    f[1].write({"id": np.arange(4, dtype="i4"), "v": small})
    out = f.to_bytes()
    hd = walk_hdus(out)
    assert hd[2]["header_start"] - hd[1]["data_start"] == BLOCK
    g = skyloom.FITS.from_bytes(out)
    assert cells_of(g[1]) == [list(range(r)) for r in range(4)]
    assert g["AFTER"].read().tolist() == [7, 8, 9]


def test_a_declared_maximum_follows_longer_cells():
    f = skyloom.FITS.from_bytes(vla_file([[1], [2]], extra=[]), "r+")
    # TFORM2 = '1PJ' declares no maximum: left as it is.
    cells = np.empty(2, object)
    cells[0], cells[1] = np.arange(5, dtype="i4"), np.arange(1, dtype="i4")
    f[1].write({"id": np.arange(2, dtype="i4"), "v": cells})
    assert card_values(walk_hdus(f.to_bytes())[1]["cards"])["TFORM2"] == "1PJ"
    a = np.zeros(1, [("id", ">i4"), ("v", ">i4", (2,))])
    raw = fits_bytes(bintable_hdu(a, tforms={"v": "1PE(3)"}, heap=b""))
    g = skyloom.FITS.from_bytes(raw, "r+")
    cell = np.empty(1, object)
    cell[0] = np.arange(7, dtype="f4")
    g[1].append({"id": np.array([1], "i4"), "v": cell})
    assert card_values(walk_hdus(g.to_bytes())[1]["cards"])["TFORM2"] == "1PE(7)"
    assert list(g[1].read()["v"][1]) == list(range(7))


@pytest.mark.parametrize("old, new", [("1PX", "1PX(12)"), ("1PX(7)", "1PX(12)"), ("1PX(20)", "1PX(20)")])
def test_write_of_a_bit_column_records_its_longest_cell(old, new):
    a = np.zeros(2, [("id", ">i4"), ("v", ">i4", (2,))])
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a, tforms={"v": old})), "r+")
    cells = np.empty(2, object)
    cells[0], cells[1] = np.ones(5, bool), np.ones(12, bool)
    f[1].write({"id": np.arange(2, dtype="i4"), "v": cells})
    assert card_values(walk_hdus(f.to_bytes())[1]["cards"])["TFORM2"] == new


def test_a_theap_at_the_end_of_the_rows_follows_an_append_and_another_is_refused():
    a = np.zeros(2, [("id", ">i4"), ("v", ">i4", (2,))])
    a["v"] = [(1, 0), (1, 4)]
    heap = np.array([10, 20], ">i4").tobytes()
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a, tforms={"v": "1PJ"}, heap=heap,
                                                        cards=[kv("THEAP", 24)])), "r+")
    cell = np.empty(1, object)
    cell[0] = np.array([30], "i4")
    f[1].append({"id": np.array([2], "i4"), "v": cell})
    assert card_values(walk_hdus(f.to_bytes())[1]["cards"])["THEAP"] == "36"
    assert cells_of(skyloom.FITS.from_bytes(f.to_bytes())[1]) == [[10], [20], [30]]
    g = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a, tforms={"v": "1PJ"}, heap=heap + bytes(8),
                                                        cards=[kv("THEAP", 32)])), "r+")
    refuse(g, lambda: g[1].append({"id": np.array([2], "i4"), "v": cell}), ValueError, "THEAP = 32")
    refuse(g, lambda: g[1].write({"id": np.arange(2, dtype="i4"), "v": np.concatenate([cell, cell])}),
           ValueError, "THEAP = 32")


def object_column(*cells):
    out = np.empty(len(cells), object)
    for i, c in enumerate(cells):
        out[i] = c
    return out


CELL_REFUSALS = [
    ("J", object_column([1, 2], np.array([1], "i4")), "column 'v' row 0: VLA cell must be a numpy ndarray"),
    ("J", object_column(np.zeros((2, 2), "i4"), np.zeros(1, "i4")),
     r"column 'v' row 0: VLA cell must be 1-D, got shape \[2, 2\]"),
    ("B", object_column(np.zeros(2, "u1"), np.zeros(2, "i1")),
     r"column 'v' row 1: VLA cell dtype kind 'i' itemsize 1 does not match expected inner type 'B' "
     r"\(kind 'u' itemsize 1\)"),
    ("J", object_column(np.zeros(1, "i4"), np.arange(8, dtype="i4")[::2]),
     "column 'v' row 1: VLA cell ndarray must be C-contiguous"),
    ("A", object_column("ok", "a\u00e9"),
     r"column 'v' row 1: VLA string cell contains non-ASCII byte 0xC3 at position 1; A cells hold printable ASCII "
     r"\(0x20-0x7E\), NUL only as padding after the text"),
    ("A", object_column("ok", b"a\xff"), "column 'v' row 1: VLA string cell contains non-ASCII byte 0xFF at position 1"),
    ("A", object_column(b"a\x00b", "ok"), "column 'v' row 0: VLA string cell contains control byte 0x00 at position 1"),
    ("A", object_column("ok", "line\n"), "column 'v' row 1: VLA string cell contains control byte 0x0A at position 4"),
    ("A", object_column("ok", 5), "column 'v' row 1: VLA string cell must be a Python str \\(ASCII\\) or bytes; "
                                  "got int"),
]


@pytest.mark.parametrize("letter, cells, match", CELL_REFUSALS)
@pytest.mark.parametrize("method", ["write", "append"])
def test_refused_cells_change_nothing(letter, cells, match, method):
    f = skyloom.FITS.from_bytes(vla_file([b"x", b"y"] if letter == "A" else [[1], [2]], letter=letter), "r+")
    data = {"id": np.arange(2, dtype="i4"), "v": cells}
    refuse(f, lambda: getattr(f[1], method)(data), ValueError, match)


def test_input_row_counts_are_checked_per_column():
    f = skyloom.FITS.from_bytes(vla_file([[1], [2], [3]]), "r+")
    refuse(f, lambda: f[1].write({"id": np.arange(2, dtype="i4"), "v": object_column([1], [2])}), ValueError,
           r"column 'id': input has 2 rows but table NAXIS2=3")
    refuse(f, lambda: f[1].append({"id": np.arange(2, dtype="i4"), "v": object_column(np.zeros(1, "i4"))}),
           ValueError, r"column 'v': input has 1 rows but append_nrows=2")


def p_heap_of_two_gigabytes(path):
    """A one-row (id, 1PJ v) table whose heap is 2 GiB (sparse: declared, not written); its header and data start."""
    a = np.zeros(1, [("id", ">i4"), ("v", ">i4", (2,))])
    heap_size = 2 ** 31
    head = fits_bytes(bintable_hdu(a, tforms={"v": "1PJ"}, heap=b"", pcount=heap_size))
    with open(path, "wb") as fh:
        fh.write(head)
        fh.truncate(len(head) - BLOCK + (-(-(8 + heap_size) // BLOCK)) * BLOCK)
    return head


def test_a_p_descriptor_past_two_gigabytes_is_refused_before_anything_is_written(tmp_path):
    path = tmp_path / "big.fits"
    head = p_heap_of_two_gigabytes(path)
    size = path.stat().st_size
    with skyloom.FITS(str(path), "r+") as f:
        with pytest.raises(ValueError, match="heap_format='Q'"):
            f[1].append({"id": np.array([1], "i4"), "v": object_column(np.arange(2, dtype="i4"))})
        assert len(f[1]) == 1
    assert path.stat().st_size == size
    with open(path, "rb") as fh:
        assert fh.read(len(head) - BLOCK) == head[:len(head) - BLOCK]


# ---- repack ------------------------------------------------------------------------------

# Heaps are gathered in memory up to a bound; with a bound of 0 the cells move
# inside the file (in place, or gathered when they cannot).
REPACKS = [pytest.param(lambda h: h.repack(), id="in-memory"),
           pytest.param(lambda h: h._repack_for_testing(0), id="in-file")]


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_in_place_drops_orphans(repack):
    # Rows 0-2 hold 10-byte cells at 0, 10, 20; row 0 then points at a new 5-byte cell at 30.
    heap = bytes(range(35))
    f = skyloom.FITS.from_bytes(vla_file([0, 0, 0], letter="B", heap=heap,
                                         descs=[(5, 30), (10, 10), (10, 20)]), "r+")
    before = cells_of(f[1])
    repack(f[1])
    descs, heap2, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    assert descs == [(5, 0), (10, 5), (10, 15)] and vals["PCOUNT"] == "25"
    assert heap2 == bytes(range(30, 35)) + bytes(range(10, 30))
    assert cells_of(f[1]) == before
    assert f["AFTER"].read().tolist() == [7, 8, 9]


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_of_shared_cells_gives_each_descriptor_its_own_copy(repack):
    heap = bytes(range(8))
    f = skyloom.FITS.from_bytes(vla_file([0, 0], letter="B", heap=heap, descs=[(8, 0), (8, 0)]), "r+")
    repack(f[1])
    descs, heap2, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    assert descs == [(8, 0), (8, 8)] and heap2 == heap + heap and vals["PCOUNT"] == "16"


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_moves_a_cell_of_more_than_a_mebibyte_over_its_own_old_place(repack):
    big = (np.arange(1_500_000) % 251).astype("u1").tobytes()
    small = b"0123456789abcdef"
    heap = big + bytes(100) + small
    # Row 0 holds the small cell (at the end), row 1 the big one (at 0): the big one moves up by 16.
    f = skyloom.FITS.from_bytes(vla_file([0, 0], letter="B", heap=heap,
                                         descs=[(16, len(big) + 100), (len(big), 0)]), "r+")
    repack(f[1])
    descs, heap2, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    assert descs == [(16, 0), (len(big), 16)]
    assert heap2 == small + big
    assert f["AFTER"].read().tolist() == [7, 8, 9]


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_of_an_already_compact_heap_writes_nothing(repack):
    heap = bytes(range(20))
    f = skyloom.FITS.from_bytes(vla_file([0, 0], letter="B", heap=heap, descs=[(10, 10), (10, 0)]), "r+")
    before = f.to_bytes()
    repack(f[1])
    assert f.to_bytes() == before


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_of_empty_cells_gives_an_empty_heap(repack):
    f = skyloom.FITS.from_bytes(vla_file([0, 0], letter="B", heap=bytes(100), descs=[(0, 40), (0, 7)]), "r+")
    repack(f[1])
    descs, heap2, vals = decode_vla(f.to_bytes(), 1, 2, "P")
    assert descs == [(0, 0), (0, 0)] and vals["PCOUNT"] == "0"
    assert walk_hdus(f.to_bytes())[2]["header_start"] == walk_hdus(f.to_bytes())[1]["data_start"] + BLOCK


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_refuses_descriptors_past_the_heap_before_any_byte_moves(repack):
    f = skyloom.FITS.from_bytes(vla_file([0, 0], letter="B", heap=bytes(100), descs=[(5, 0), (20, 90)]), "r+")
    refuse(f, lambda: repack(f[1]), ValueError,
           r"repack: column 'v' row 1: descriptor points past heap end \(offset\+bytes=110 > PCOUNT=100\)")


def test_repack_refuses_a_moved_heap():
    f = skyloom.FITS.from_bytes(vla_file([[1], [2]], extra=[kv("THEAP", 32)], heap=bytes(16) + bytes(8),
                                         descs=[(1, 0), (1, 4)]), "r+")
    refuse(f, f[1].repack, ValueError, "repack: file has non-default THEAP=32 \\(main rows end at 24\\)")


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_after_rewrites_and_appends_keeps_every_cell(repack, tmp_path):
    rng = np.random.default_rng(3)
    cells = sample_cells("D", 200, rng)
    f = skyloom.FITS("mem://", "w+")
    f.write_table({"id": np.arange(100, dtype="i4"), "v": cells[:100]}, var_dtypes={"v": "f8"})
    h = f[1]
    h.append({"id": np.arange(100, 200, dtype="i4"), "v": cells[100:]})
    repack(h)
    fitsverify(f.to_bytes(), tmp_path)
    back = h.read()["v"]
    for r in range(200):
        np.testing.assert_array_equal(back[r], cells[r])


def vla_append_long_cell(f, cell):
    v = np.empty(1, object)
    v[0] = cell
    f[1].append({"id": np.array([2], "i4"), "v": v})


def vla_assign_long_cell(f, cell):
    f[1]["v"][0] = cell


@pytest.mark.parametrize("edit,row", [(vla_append_long_cell, 2), (vla_assign_long_cell, 0)])
def test_vla_append_failing_part_way_taints_the_file(tmp_path, edit, row):
    from conftest import each_write_failing
    path = tmp_path / "t.fits"
    cell = np.arange(2000, dtype="i4")
    # The edit grows the heap (and the append the rows in front of it); a
    # failure of its first write (which changes nothing) leaves the file as
    # it was, a failure of any later one taints it.
    runs = each_write_failing(path, vla_file([[1, 2], [3]], after=False), lambda f: edit(f, cell))
    assert runs[0] == (False, True)
    assert len(runs) > 1 and all(tainted for tainted, _ in runs[1:])
    with skyloom.FITS(path) as f:
        np.testing.assert_array_equal(f[1].read()["v"][row], cell)
    fitsverify(path.read_bytes(), tmp_path, "ok.fits")


def test_vla_write_to_a_read_only_file_fails_untainted(tmp_path):
    path = tmp_path / "t.fits"
    path.write_bytes(vla_file([[1, 2], [3]], after=False))
    before = path.read_bytes()
    with skyloom.FITS(str(path), "r") as f:
        with pytest.raises(OSError):
            f[1].write({"id": np.arange(2, dtype="i4"), "v": object_column(np.arange(900, dtype="i4"),
                                                                          np.zeros(0, "i4"))})
        assert len(f[1]) == 2  # not tainted: the header still reads
    assert path.read_bytes() == before


def test_cells_of_several_columns_are_packed_row_major():
    a = object_column(np.array([1, 2], "i2"), np.array([3], "i2"), np.zeros(0, "i2"))
    b = object_column("xyz", "", "w")
    f = skyloom.FITS("mem://", "w+")
    f.write_table({"a": a, "b": b}, var_dtypes={"a": "i2", "b": "A"}, heap_format="Q")
    raw = f.to_bytes()
    da, heap, _ = decode_vla(raw, 1, 1, "Q")
    db, _, _ = decode_vla(raw, 1, 2, "Q")
    # Row 0: a (4 bytes) then b (3); row 1: a (2) then b (0); row 2: a (0) then b (1).
    assert da == [(2, 0), (1, 7), (0, 9)]
    assert db == [(3, 4), (0, 9), (1, 9)]
    assert heap == np.array([1, 2], ">i2").tobytes() + b"xyz" + np.array([3], ">i2").tobytes() + b"w"


@pytest.mark.parametrize("repack", REPACKS)
def test_repack_of_a_header_declaring_rows_the_file_does_not_hold_is_refused(repack):
    a = np.zeros(2, [("id", ">i4"), ("v", ">i4", (2,))])
    a["v"] = [(1, 0), (1, 4)]
    raw = fits_bytes(bintable_hdu(a, tforms={"v": "1PJ"}, heap=bytes(8), nrows=2 ** 32 + 1))
    f = skyloom.FITS.from_bytes(raw, "r+")
    refuse(f, lambda: repack(f[1]), OSError, "past the end of the file")


def test_string_cells_from_bytes_keep_their_nul_padding_and_structured_input_works():
    rows = np.zeros(3, [("id", "i4"), ("s", "O"), ("extra", "f8")])
    rows["id"] = [1, 2, 3]
    rows["s"] = [b"a \x00", "abc", b""]
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu([("id", "i4"), ("s", "O")], 3, var_dtypes={"s": "A"})
    f[1].write(rows)  # the structured array's extra field is no column: left out
    descs, heap, _ = decode_vla(f.to_bytes(), 1, 2, "P")
    assert descs == [(3, 0), (3, 3), (0, 6)]
    assert heap == b"a \x00abc"


def long_cells(letter, n, size, rng):
    """n cells of `size` elements each (size + r for cell r)."""
    out = np.empty(n, object)
    for r in range(n):
        k = size + r
        if letter == "A":
            out[r] = "".join(chr(c) for c in rng.integers(33, 127, k))
        elif letter in "LX":
            out[r] = rng.integers(0, 2, k).astype(bool)
        else:
            out[r] = rng.integers(-100, 100, k).astype(INNER[letter])
    return out


# Reads whose heap bytes are many let go of the interpreter lock for them:
# with many rows (the row pass and the heap fetch in one released scope) or
# with few rows of long cells (the heap fetch in a scope of its own). The
# values are those of reads of one row at a time (which keep the lock) and
# of the input.
@pytest.mark.parametrize("shape", ["many rows", "long cells"])
@pytest.mark.parametrize("letter", list("LXBIJKEDCMA"))
def test_large_reads_of_every_inner_type_give_the_written_cells(letter, shape, tmp_path):
    rng = np.random.default_rng(ord(letter))
    if shape == "many rows":
        cells = sample_cells(letter, 12_000, rng)
    else:
        size = 600_000 if letter == "X" else 80_000 // np.dtype(INNER[letter]).itemsize
        cells = long_cells(letter, 4, size, rng)
    n = len(cells)
    path = tmp_path / "t.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_table({"id": np.arange(n, dtype="i4"), "v": cells}, var_dtypes={"v": var_dtype(letter)},
                      bit_columns=["V"] if letter == "X" else None)
    # The heap the new table got (encoded without the interpreter lock when
    # large), decoded independently.
    descs, heap, _ = decode_vla(path.read_bytes(), 1, 2, "P")
    assert heap == b"".join(encode_cell(letter, c) for c in cells)
    assert [d[0] for d in descs] == [len(c) for c in cells]
    with skyloom.FITS(path, "r") as f:
        h = f[1]
        whole, column = h.read(), h.read_column("v")
        text = h.read_column("v", as_bytes=True) if letter == "A" else None
        for r in list(range(3)) + [n - 1]:
            one = h.read(rows=[r])["v"][0]
            for got in (whole["v"][r], column[r]):
                if letter == "A":
                    assert got == one == cells[r]
                else:
                    assert got.dtype == one.dtype and got.shape == one.shape
                    np.testing.assert_array_equal(got, one)
        assert column.dtype == object and column.shape == (n,)
        for r in range(n):
            if letter == "A":
                assert whole["v"][r] == column[r] == cells[r], r
                assert text[r] == cells[r].encode(), r
            else:
                np.testing.assert_array_equal(whole["v"][r], cells[r], err_msg=str(r))
                np.testing.assert_array_equal(column[r], cells[r], err_msg=str(r))
