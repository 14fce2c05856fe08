"""Binary-table reads: schema, row and column selection, the read engine,
variable-length arrays, masks and the TableHDU getters."""
import resource
import threading
import time

import numpy as np
import pytest

import skyloom
from conftest import BLOCK, FIXTURES, bintable_hdu, fits_bytes, kv, pad_data


def open_table(*hdus):
    return skyloom.FITS.from_bytes(fits_bytes(*hdus))[1]


def sample(n=10):
    """A small table: id (J), flux (E), name (8A)."""
    dt = np.dtype([("id", ">i4"), ("flux", ">f4"), ("name", "S8")])
    a = np.zeros(n, dt)
    a["id"] = np.arange(n) * 10
    a["flux"] = np.arange(n) * 0.5
    a["name"] = [f"row{i}".encode() for i in range(n)]
    return a


def vla_hdu(cells, inner=">i4", letter="J", kind="P", extra_cards=(), ids=True, heap_pad=b""):
    """A table with an id column and one P/Q column holding `cells`."""
    heap = bytearray(heap_pad)
    descs = []
    for c in cells:
        raw = np.asarray(c, inner).tobytes() if not isinstance(c, bytes) else c
        descs.append((len(c), len(heap)))
        heap += raw
    dd = ">i4" if kind == "P" else ">i8"
    fields = [("id", ">i4")] if ids else []
    dt = np.dtype(fields + [("v", dd, (2,))])
    a = np.zeros(len(cells), dt)
    if ids:
        a["id"] = np.arange(len(cells))
    a["v"] = descs
    return bintable_hdu(a, tforms={"v": f"1{kind}{letter}"}, heap=bytes(heap), cards=extra_cards)


# ---- Files written by other software ---------------------------------------------------


def test_every_column_kind_of_the_types_fixture_reads_exactly():
    with skyloom.FITS(FIXTURES / "bintable_types.fits") as f:
        hdu = f[1]
        data = hdu.read()
    want = np.load(FIXTURES / "bintable_types.npz")
    for name in want.files:
        if name == "scaled__raw":
            continue
        np.testing.assert_array_equal(data[name], want[name], err_msg=name)
    assert data.dtype["u16"] == np.uint16
    assert data.dtype["scaled"] == np.float64
    assert data["mat"].shape == (12, 2, 3)
    assert data["bits"].shape == (12, 13)
    assert data.dtype["name"] == np.dtype("U10")
    assert data.dtype.isnative or all(data.dtype[n].isnative for n in data.dtype.names)


def test_types_fixture_raw_values_and_null_mask():
    want = np.load(FIXTURES / "bintable_types.npz")
    with skyloom.FITS(FIXTURES / "bintable_types.fits") as f:
        hdu = f[1]
        raw = hdu.read_column("scaled", scale=False)
        np.testing.assert_array_equal(raw, want["scaled__raw"])
        assert raw.dtype == np.int32
        assert hdu.read(scale=False).dtype["u16"] == np.int16
        masked = hdu.read(mask_null=True)
        assert isinstance(masked, np.ma.MaskedArray)
        np.testing.assert_array_equal(masked["withnull"].mask, want["withnull"] == -999)
        assert not masked["i32"].mask.any()
        col = hdu.read_column("withnull", mask_null=True)
        np.testing.assert_array_equal(col.mask, want["withnull"] == -999)
        assert hdu.units["f64"] == "m/s" and hdu.units["i32"] is None
        assert hdu.colnames[:3] == ("flag", "bits", "u8")
        assert (len(hdu), hdu.nrows, hdu.ncols, hdu.shape) == (12, 12, 15, (12,))
        assert hdu.dtype == hdu.read().dtype


def test_vla_fixture_cells_read_exactly_including_empty_ones():
    want = np.load(FIXTURES / "bintable_vla.npz")
    with skyloom.FITS(FIXTURES / "bintable_vla.fits") as f:
        hdu = f[1]
        data = hdu.read()
        np.testing.assert_array_equal(data["id"], want["id"])
        for r in range(8):
            for name, dtype in (("vj", np.int32), ("vd", np.float64)):
                cell = data[name][r]
                assert cell.dtype == dtype
                np.testing.assert_array_equal(cell, want[f"{name}_{r}"])
        col = hdu.read_column("vd", rows=[7, 1])
        assert col.dtype == object
        np.testing.assert_array_equal(col[0], want["vd_7"])
        np.testing.assert_array_equal(col[1], want["vd_1"])
        assert hdu.dtype["vj"] == object


# ---- Row selection -----------------------------------------------------------------------

MASK_RULE = "a boolean row mask must be a numpy bool array with one entry per row"

ROW_CASES = [
    (None, list(range(10))),
    (slice(2, 8, 3), [2, 5]),
    (slice(None, None, -1), list(range(9, -1, -1))),
    (slice(8, 20), [8, 9]),
    (slice(-3, None), [7, 8, 9]),
    (slice(9, 0, -4), [9, 5, 1]),
    ([5, 2, 5], [5, 2]),
    ([-1], [9]),
    ((1, 3), [1, 3]),
    (range(2, 5), [2, 3, 4]),
    (np.array([3, 1, 3, -10]), [3, 1, 0]),
    (np.arange(10) % 4 == 1, [1, 5, 9]),
    (np.arange(10) < 0, []),
    (lambda: iter([4, 4, 0]), [4, 0]),
]


@pytest.mark.parametrize("rows,expected", ROW_CASES)
def test_row_selection_matches_selecting_from_the_full_read(rows, expected):
    hdu = open_table(bintable_hdu(sample()))
    full = hdu.read()
    fresh = rows if not callable(rows) else None
    got = hdu.read(rows=fresh if fresh is not None or rows is None else rows())
    np.testing.assert_array_equal(got, full[expected])
    got_col = hdu.read_column("name", rows=fresh if fresh is not None or rows is None else rows())
    np.testing.assert_array_equal(got_col, full["name"][expected])


@pytest.mark.parametrize("rows,exc,message", [
    (5, ValueError, "rows= must be a slice or an iterable of integers"),
    (2.5, ValueError, "rows= must be a slice or an iterable of integers"),
    ([1.5], ValueError, "rows= entries must be integers"),
    (["a"], ValueError, "rows= entries must be integers"),
    ([2 ** 70], ValueError, "rows= entries must be integers"),
    ([], ValueError, "rows= selected zero rows; pass None for all rows"),
    (range(0), ValueError, "rows= selected zero rows; pass None for all rows"),
    (slice(20, 30), ValueError, "rows= selected zero rows; pass None for all rows"),
    ([10], IndexError, "row index 10 out of range for table with 10 rows"),
    ([0, -11], IndexError, "row index -11 out of range for table with 10 rows"),
    ([True], ValueError, "rows= entries are bools; " + MASK_RULE),
    (True, ValueError, "rows= must be a slice or an iterable of integers; " + MASK_RULE),
    (np.ones(9, bool), ValueError, "boolean row mask has shape (9,) but the table has 10 rows; " + MASK_RULE),
])
def test_row_selection_refusals(rows, exc, message):
    hdu = open_table(bintable_hdu(sample()))
    with pytest.raises(exc) as e:
        hdu.read(rows=rows)
    assert str(e.value) == message
    with pytest.raises(exc) as e:
        hdu.read_column("id", rows=rows)
    assert str(e.value) == message


def test_zero_slice_step_and_iteration_errors_are_the_interpreters():
    hdu = open_table(bintable_hdu(sample()))
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        hdu.read(rows=slice(None, None, 0))

    def bad():
        yield 1
        raise KeyError("from the iterable")
    with pytest.raises(KeyError, match="from the iterable"):
        hdu.read(rows=bad())


# ---- Column selection --------------------------------------------------------------------


def test_column_selection_is_case_and_blank_insensitive_and_orders_fields():
    hdu = open_table(bintable_hdu(sample()))
    full = hdu.read()
    got = hdu.read(columns=[" NAME ", "Id"])
    assert got.dtype.names == ("name", "id")
    np.testing.assert_array_equal(got["name"], full["name"])
    np.testing.assert_array_equal(hdu.read_column("FLUX "), full["flux"])


@pytest.mark.parametrize("columns,message", [
    ([], "columns= requested an empty list; pass None for all columns"),
    (["id", "ID"], "duplicate column name in request: 'ID'"),
    (["dec"], 'unknown column name: \'dec\'.  Available columns: ["id", "flux", "name"]'),
])
def test_column_selection_refusals(columns, message):
    hdu = open_table(bintable_hdu(sample()))
    with pytest.raises(ValueError) as e:
        hdu.read(columns=columns)
    assert str(e.value) == message


def test_columns_given_as_one_str_is_a_type_error():
    hdu = open_table(bintable_hdu(sample()))
    with pytest.raises(TypeError, match="columns"):
        hdu.read(columns="id")
    assert hdu.read(columns=["id"]).dtype.names == ("id",)


def test_read_column_refusals():
    hdu = open_table(bintable_hdu(sample()))
    with pytest.raises(ValueError) as e:
        hdu.read_column("flux", as_bytes=True)
    assert str(e.value) == ("as_bytes=True is only meaningful for character (A) columns; "
                            "column 'flux' has TFORM type 'E'")
    with pytest.raises(ValueError, match=r"^unknown column name: 'x'\.  Available columns: "):
        hdu.read_column("x")


# ---- Cells ---------------------------------------------------------------------------------


def test_text_cells_and_raw_bytes():
    dt = np.dtype([("s", "S5")])
    a = np.array([(b"AB   ",), (b"AB\0CD",), (b"  AB ",), (b"     ",)], dt)
    hdu = open_table(bintable_hdu(a))
    assert list(hdu.read()["s"]) == ["AB", "AB", "  AB", ""]
    raw = hdu.read_column("s", as_bytes=True)
    assert raw.dtype == np.dtype("S5")
    assert raw.tobytes() == b"AB   AB\0CD  AB      "


def test_non_ascii_text_names_row_and_position():
    dt = np.dtype([("id", ">i4"), ("NAME", "S5")])
    a = np.zeros(6, dt)
    a["NAME"] = b"plain"
    a["NAME"][4] = b"ab\xe9cd"
    hdu = open_table(bintable_hdu(a))
    with pytest.raises(ValueError) as e:
        hdu.read()
    assert str(e.value) == ("column 'NAME' row 4 contains non-ASCII byte 0xE9 at position 2 (read this column "
                            "with table.read_column('NAME', as_bytes=True) to get raw bytes)")
    assert hdu.read_column("NAME", as_bytes=True)[4] == b"ab\xe9cd"
    assert hdu.read(rows=[0, 5])["NAME"].tolist() == ["plain", "plain"]


def text_rule(cell):
    """The text of one stored A string: cut at the first NUL, trailing blanks dropped."""
    return cell.split(b"\0", 1)[0].rstrip(b" ").decode("ascii")


def random_text_cells(rng, n, width):
    """ASCII cells mixing blanks, NULs (with stray bytes after them) and letters."""
    alphabet = np.frombuffer(b"  ab Z~!\t", np.uint8)
    cells = rng.choice(alphabet, size=(n, width))
    nul_at = rng.integers(0, width + 1, n)
    for r in range(n):
        if nul_at[r] < width and r % 3:
            cells[r, nul_at[r]] = 0
            cells[r, nul_at[r] + 1:] = rng.integers(0, 256, width - nul_at[r] - 1)  # ignored after the NUL
        if r % 7 == 0:
            cells[r, rng.integers(0, width):] = 32
    return [bytes(c) for c in cells]


@pytest.mark.parametrize("width", [1, 2, 3, 7, 12, 14, 15, 16, 17, 40])
def test_text_cells_of_every_width_follow_the_text_rule(width):
    rng = np.random.default_rng(width)
    n = 3000  # several conversion blocks
    dt = np.dtype([("id", ">i4"), ("s", f"S{width}"), ("t", "S2")])
    a = np.zeros(n, dt)
    a["id"] = np.arange(n)
    cells = random_text_cells(rng, n, width)
    a["s"] = cells
    a["t"] = b"ok"
    hdu = open_table(bintable_hdu(a, tforms={"s": f"{width}A"}))
    want = [text_rule(c) for c in cells]
    d = hdu.read()
    assert d.dtype["s"] == np.dtype(f"U{width}")
    assert d["s"].tolist() == want
    assert d["t"].tolist() == ["ok"] * n
    rows = rng.permutation(n)[:500]
    assert hdu.read(rows=rows)["s"].tolist() == [want[r] for r in rows]
    assert hdu.read_column("s").tolist() == want
    # A non-ASCII byte inside the text is refused with its row and position.
    bad = bytearray(b"x" * width)
    bad[width - 1] = 0xC3
    a["s"][n - 2] = bytes(bad)
    hdu = open_table(bintable_hdu(a, tforms={"s": f"{width}A"}))
    with pytest.raises(ValueError) as e:
        hdu.read()
    assert str(e.value).startswith(f"column 's' row {n - 2} contains non-ASCII byte 0xC3 at position {width - 1} ")


def test_text_cells_with_tdim_and_unsigned_and_scaled_columns():
    dt = np.dtype([("t", "S6"), ("b", "u1"), ("j", ">i4"), ("k", ">i8")])
    a = np.zeros(2, dt)
    a["t"] = [b"abcdef", b"xy z  "]
    a["b"] = [0, 255]
    a["j"] = [7, -2]
    a["k"] = [-(2 ** 63), 2 ** 63 - 1]
    cards = [kv("TDIM1", "(3,2)"), kv("TZERO2", -128), kv("TSCAL3", 0.1), kv("TZERO3", 1.0),
             kv("TZERO4", 9223372036854775808)]
    hdu = open_table(bintable_hdu(a, cards=cards))
    d = hdu.read()
    assert d.dtype["t"] == np.dtype(("U3", (2,)))
    assert d["t"].tolist() == [["abc", "def"], ["xy", "z"]]
    assert d["b"].tolist() == [-128, 127] and d.dtype["b"] == np.int8
    assert d["j"].tolist() == [7 * 0.1 + 1.0, -2 * 0.1 + 1.0]
    assert d["k"].tolist() == [0, 2 ** 64 - 1] and d.dtype["k"] == np.uint64
    raw = hdu.read(scale=False)
    assert raw["b"].tolist() == [0, 255] and raw["k"].tolist() == [-(2 ** 63), 2 ** 63 - 1]


def test_scaling_on_a_complex_column_is_refused_unless_scale_false():
    a = np.zeros(2, np.dtype([("c", ">c8")]))
    a["c"] = [1 + 2j, 3 - 4j]
    hdu = open_table(bintable_hdu(a, cards=[kv("TZERO1", 1.0)]))
    message = ("column 'c' has TSCAL/TZERO set on a complex column (TFORM='C'); FITS does not unambiguously "
               "specify how to apply scaling to complex values.  Use scale=False to read raw stored values.")
    with pytest.raises(ValueError) as e:
        hdu.read()
    assert str(e.value) == message
    assert hdu.read(scale=False)["c"].tolist() == [1 + 2j, 3 - 4j]


def test_logicals_and_null_masks_by_stored_value():
    dt = np.dtype([("l", "S1"), ("b", "u1"), ("e", ">f4")])
    a = np.zeros(4, dt)
    a["l"] = [b"T", b"F", b"t", b"\0"]
    a["b"] = [255, 1, 255, 0]
    hdu = open_table(bintable_hdu(a, tforms={"l": "1L"}, cards=[kv("TNULL2", 255), kv("TNULL3", 0),
                                                                  kv("TSCAL2", 2.0)]))
    d = hdu.read(mask_null=True)
    assert d["l"].tolist() == [True, False, False, False]
    assert d["b"].mask.tolist() == [True, False, True, False]
    assert d.dtype["b"] == np.float64
    assert not d["e"].mask.any()


def test_zero_row_table_reads_empty_with_full_dtype():
    a = sample(0)
    hdu = open_table(bintable_hdu(a))
    d = hdu.read()
    assert d.shape == (0,) and d.dtype.names == ("id", "flux", "name")
    assert isinstance(hdu.read(mask_null=True), np.ma.MaskedArray)
    assert list(hdu) == [] and len(hdu.iter()) == 0


ZERO_WIDTH = [("0D", "f8"), ("0E", "f4"), ("0J", "i4"), ("0I", "i2"), ("0B", "u1"), ("0L", "?"), ("0X", "?"),
              ("0C", "c8"), ("0M", "c16"), ("0A", "U1")]


@pytest.mark.parametrize("tform, code", ZERO_WIDTH, ids=[t for t, _ in ZERO_WIDTH])
def test_zero_width_column_reads_as_empty_cells(tform, code):
    dt = np.dtype([("id", ">i4"), ("z", ">f8", (0,)), ("tail", ">i2")])
    a = np.zeros(3, dt)
    a["id"], a["tail"] = [1, 2, 3], [7, 8, 9]
    hdu = open_table(bintable_hdu(a, tforms={"z": tform}, cards=[kv("TNULL2", 0)] if tform[1] in "BIJ" else []))
    col = hdu.read_column("z")
    assert col.shape == (3, 0) and col.dtype == np.dtype(code)
    d = hdu.read()
    assert d.dtype["z"].shape == (0,) and d["z"].shape == (3, 0)
    assert d["id"].tolist() == [1, 2, 3] and d["tail"].tolist() == [7, 8, 9]
    assert hdu.read(columns=["z", "tail"], rows=[2])["tail"].tolist() == [9]
    assert hdu[1]["z"].shape == (0,) and hdu["z"][:].shape == (3, 0)
    assert [r["z"].shape for r in hdu] == [(0,)] * 3
    masked = hdu.read(mask_null=True)
    assert masked.data["z"].shape == (3, 0) and masked.mask["z"].shape == (3, 0)
    if tform == "0A":
        assert hdu.read_column("z", as_bytes=True).shape == (3, 0)


def test_zero_width_column_reads_no_bytes():
    # The data unit is cut short after its first row: the zero-width column
    # still reads, since it never touches a byte; the stored one does not.
    dt = np.dtype([("id", ">i4"), ("z", ">f8", (0,))])
    raw = fits_bytes(bintable_hdu(np.zeros(4, dt), tforms={"z": "0D"}))
    hdu = skyloom.FITS.from_bytes(raw[:-2880 + 4])[1]
    assert hdu.read_column("z").shape == (4, 0)
    assert hdu.read(columns=["z"]).shape == (4,)
    with pytest.raises(OSError):
        hdu.read_column("id")


def test_mask_null_without_tnull_gives_no_mask():
    hdu = open_table(bintable_hdu(sample()))
    m = hdu.read(mask_null=True)
    assert isinstance(m, np.ma.MaskedArray)
    assert not any(m.mask[n].any() for n in m.dtype.names)
    assert hdu.read_column("id", mask_null=True).mask is np.ma.nomask


def test_empty_and_repeated_column_names_stay_readable():
    dt = np.dtype([("a", ">i2"), ("b", ">i2"), ("c", ">i2"), ("d", ">i2")])
    a = np.zeros(3, dt)
    for i, n in enumerate(dt.names):
        a[n] = np.arange(3) + 10 * i
    hdu = open_table(bintable_hdu(a, ttypes=["x", "x", "", None]))
    assert hdu.colnames == ("x", "x_2", "COL3", "COL4")
    d = hdu.read()
    assert d["x_2"].tolist() == [10, 11, 12] and d["COL3"].tolist() == [20, 21, 22]
    assert hdu.read_column("col4").tolist() == [30, 31, 32]


def test_overflowing_tform_is_a_value_error_naming_the_column():
    a = np.zeros(1, np.dtype([("a", ">i4")]))
    hdu = open_table(bintable_hdu(a, tforms={"a": "4611686018427387904D"}))
    with pytest.raises(ValueError, match=r"^column 1: TFORM='4611686018427387904D' field width"):
        len(hdu)


# ---- Sizes, batches and I/O failures -------------------------------------------------------


def test_rows_wider_than_one_mebibyte_read_one_per_batch():
    n = 300_000
    dt = np.dtype([("id", ">i2"), ("big", ">i4", (n,))])
    a = np.zeros(3, dt)
    a["id"] = [7, 8, 9]
    a["big"] = np.arange(3 * n).reshape(3, n)
    hdu = open_table(bintable_hdu(a))
    d = hdu.read()
    np.testing.assert_array_equal(d["big"], a["big"])
    np.testing.assert_array_equal(hdu.read(rows=[2, 0])["id"], [9, 7])


def test_tables_of_many_batches_read_every_row():
    n = 150_000  # 24-byte rows: several 1 MiB batches
    dt = np.dtype([("i", ">i8"), ("f", ">f8"), ("s", "S8")])
    a = np.zeros(n, dt)
    a["i"] = np.arange(n)
    a["f"] = np.arange(n) / 3
    a["s"] = np.char.mod(b"%d", np.arange(n) % 1000)
    hdu = open_table(bintable_hdu(a))
    d = hdu.read()
    np.testing.assert_array_equal(d["i"], a["i"])
    np.testing.assert_array_equal(d["f"], a["f"])
    assert d["s"][123456] == "456"
    rows = np.random.default_rng(0).permutation(n)[:5000]
    np.testing.assert_array_equal(hdu.read(rows=rows)["i"], rows)
    np.testing.assert_array_equal(hdu.read(rows=slice(None, None, -7))["i"], a["i"][::-7])


def test_truncated_file_raises_oserror(tmp_path):
    a = sample(100)
    raw = fits_bytes(bintable_hdu(a))
    p = tmp_path / "t.fits"
    p.write_bytes(raw)
    with skyloom.FITS(p) as f:
        hdu = f[1]
        cut = hdu._offsets[2] + 50 * 16 + 3  # inside the rows of the table
        with open(p, "r+b") as fh:
            fh.truncate(cut)
        with pytest.raises(OSError):
            hdu.read()
        with pytest.raises(OSError):
            hdu.read_column("id")
        assert hdu.read(rows=[0])["id"][0] == 0


def test_reads_after_close_raise_file_is_closed():
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(sample())))
    hdu = f[1]
    len(hdu)
    f.close()
    assert len(hdu) == 10
    with pytest.raises(OSError, match="^file is closed$"):
        hdu.read()
    with pytest.raises(OSError, match="^file is closed$"):
        hdu["id"][0]


def test_concurrent_reads_agree():
    hdu = open_table(bintable_hdu(sample(20_000)))
    want = hdu.read()
    errors = []

    def run():
        for _ in range(5):
            if not np.array_equal(hdu.read(), want):
                errors.append("mismatch")
    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---- Variable-length arrays --------------------------------------------------------------


def test_vla_cells_of_every_kind():
    hdu = open_table(vla_hdu([[1.5, 2.5, 3.0], []], inner=">f4", letter="E"))
    d = hdu.read()
    assert d["v"][0].dtype == np.float32 and d["v"][0].tolist() == [1.5, 2.5, 3.0]
    assert d["v"][1].dtype == np.float32 and d["v"][1].size == 0

    hdu = open_table(vla_hdu([[0, -1], [5]], letter="J", extra_cards=[kv("TZERO2", 2147483648)]))
    assert hdu.read()["v"][0].dtype == np.uint32
    assert hdu.read()["v"][0].tolist() == [2 ** 31, 2 ** 31 - 1]
    assert hdu.read(scale=False)["v"][0].dtype == np.int32

    hdu = open_table(vla_hdu([b"ab  ", b""], letter="A"))
    assert hdu.read()["v"].tolist() == ["ab  ", ""]
    assert hdu.read_column("v", as_bytes=True).tolist() == [b"ab  ", b""]

    # 10 bits in 2 bytes: the descriptor counts bits.
    hdu = open_table(bintable_hdu(np.array([(0, (10, 0))], np.dtype([("id", ">i4"), ("v", ">i4", (2,))])),
                                  tforms={"v": "1PX"}, heap=b"\xa5\xc0"))
    assert hdu.read()["v"][0].tolist() == [True, False, True, False, False, True, False, True, True, True]

    hdu = open_table(vla_hdu([b"TFt"], letter="L"))
    assert hdu.read()["v"][0].tolist() == [True, False, False]

    hdu = open_table(vla_hdu([[1 + 2j]], inner=">c16", letter="M", kind="Q"))
    assert hdu.read()["v"][0].tolist() == [1 + 2j]


def test_vla_cells_sharing_heap_bytes_and_a_moved_heap():
    dt = np.dtype([("v", ">i4", (2,)), ("pad", ">i8")])
    a = np.zeros(10, dt)
    a["v"] = [(2, 0)] * 10
    heap = np.array([11, 22], ">i2").tobytes()
    gap = bytes(1000 - 160)
    hdu = open_table(bintable_hdu(a, tforms={"v": "1PI"}, heap=gap + heap, cards=[kv("THEAP", 1000)]))
    d = hdu.read()
    assert all(c.tolist() == [11, 22] for c in d["v"])


def test_vla_reads_follow_rows_and_column_selection():
    cells = [list(range(i)) for i in range(12)]
    hdu = open_table(vla_hdu(cells))
    d = hdu.read(rows=[11, 3], columns=["v"])
    assert d.dtype.names == ("v",)
    assert d["v"][0].tolist() == cells[11] and d["v"][1].tolist() == cells[3]
    assert hdu["v"][5].tolist() == cells[5]


def test_vla_with_tnull_refuses_masks():
    hdu = open_table(vla_hdu([[1]], extra_cards=[kv("TNULL2", -1)]))
    message = ("column 'v' is variable-length and carries TNULL; mask_null=True on variable-length columns is not "
               "yet supported.  Use mask_null=False, or read this column separately.")
    with pytest.raises(ValueError) as e:
        hdu.read(mask_null=True)
    assert str(e.value) == message
    assert hdu.read(columns=["id"], mask_null=True)["id"].tolist() == [0]


@pytest.mark.parametrize("kind,message", [
    # P values are unsigned: the top bit makes a count past the heap, not a negative one.
    ("P", "variable cell descriptor (nelements=2147483648, heap_offset=16) reaches past the end of the heap"),
    ("Q", "variable cell descriptor (nelements=-2147483648, heap_offset=16) has negative values"),
])
def test_descriptor_with_top_bit_set_is_refused(kind, message):
    dd = ">i4" if kind == "P" else ">i8"
    a = np.zeros(1, np.dtype([("v", dd, (2,))]))
    a["v"] = [(-2 ** 31, 16)]
    hdu = open_table(bintable_hdu(a, tforms={"v": f"1{kind}E"}, heap=bytes(64)))
    with pytest.raises(OSError) as e:
        hdu.read()
    assert str(e.value) == message


def test_p_descriptor_reaches_heap_offsets_past_2_gib(tmp_path):
    # Other software writes P heaps of 2-4 GiB; offsets of 2^31 and more must
    # read as the unsigned values they are. The file is sparse: only the
    # header, the rows and the cells hold bytes.
    far = 2 ** 31 + 8
    a = np.zeros(2, np.dtype([("v", ">u4", (2,))]))
    a["v"] = [(3, far), (2, 2 ** 32 - 16)]
    cells = {far: np.array([7, -8, 9], ">i4"), 2 ** 32 - 16: np.array([1, 2], ">i4")}
    heap_size = 2 ** 32 - 8
    head = bintable_hdu(a, tforms={"v": "1PJ"}, heap=b"", pcount=heap_size, payload=a.tobytes())
    header_len = len(head) - len(pad_data(a.tobytes()))
    p = tmp_path / "big_heap.fits"
    with open(p, "wb") as f:
        f.write(fits_bytes(head))
        heap_start = BLOCK + header_len + a.nbytes
        for offset, cell in cells.items():
            f.seek(heap_start + offset)
            f.write(cell.tobytes())
        f.truncate(heap_start + heap_size + (-(a.nbytes + heap_size) % BLOCK))
    with skyloom.FITS(p) as f:
        v = f[1].read()["v"]
    assert v[0].tolist() == [7, -8, 9]
    assert v[1].tolist() == [1, 2]


def max_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


@pytest.mark.parametrize("kind,count,offset,what", [
    ("P", 2 ** 31 - 1, 0, "heap"),
    ("Q", 2 ** 62, 0, "heap"),
    ("Q", 2 ** 63 - 1, 0, "heap"),
    ("P", 1, 2 ** 31 - 1, "heap"),
    ("Q", 4, 2 ** 62, "heap"),
    ("P", 200, 0, "heap"),
])
def test_hostile_descriptors_fail_fast_without_large_allocations(kind, count, offset, what):
    dd = ">i4" if kind == "P" else ">i8"
    a = np.zeros(3, np.dtype([("v", dd, (2,))]))
    a["v"] = [(1, 0), (count, offset), (1, 4)]
    hdu = open_table(bintable_hdu(a, tforms={"v": f"1{kind}D"}, heap=bytes(400)))
    before = max_rss_mib()
    t = time.perf_counter()
    with pytest.raises(OSError) as e:
        hdu.read()
    assert time.perf_counter() - t < 1.0
    assert max_rss_mib() - before < 64
    assert str(e.value).endswith(f"reaches past the end of the {what}")


def test_descriptor_past_the_file_is_refused():
    # PCOUNT claims a heap the file does not hold.
    a = np.zeros(1, np.dtype([("v", ">i4", (2,))]))
    a["v"] = [(1000, 0)]
    raw = fits_bytes(bintable_hdu(a, tforms={"v": "1PD"}, heap=bytes(8), pcount=9000))
    hdu = skyloom.FITS.from_bytes(raw)[1]
    with pytest.raises(OSError, match="reaches past the end of the file$"):
        hdu.read()


# ---- Getters and repr --------------------------------------------------------------------


def test_repr_lists_columns_with_types_shapes_and_units():
    dt = np.dtype([("a", ">f4", (6,)), ("longname", ">f8", (2,)), ("c", ">c8"), ("x", ">i4", (2,))])
    a = np.zeros(1, dt)
    cards = [kv("TDIM1", "(3,2)"), kv("TUNIT1", "deg"), kv("TSCAL3", 2.0), kv("EXTNAME", "EVT")]
    hdu = open_table(bintable_hdu(a, tforms={"longname": "1PD", "x": "1PX"}, cards=cards,
                                  naxis1=24 + 8 + 8 + 8))
    assert repr(hdu) == ("  file: mem://\n  extension: 1\n  type: BINARY_TBL\n  extname: EVT\n  rows: 1\n"
                         "  column info:\n"
                         "    a           f4  array[2,3]  (deg)\n"
                         "    longname    f8  array[var]\n"
                         "    c           c8\n"
                         "    x           X  array[var]\n")


def test_repr_without_extname_or_columns():
    hdu = open_table(bintable_hdu(np.zeros(0, np.dtype([]))))
    lines = repr(hdu).split("\n")
    assert lines[1:] == ["  extension: 1", "  type: BINARY_TBL", "  rows: 0", "  column info:", ""]


# ---- Header changes and checksums ------------------------------------------------------


def test_header_edits_show_in_the_next_read_without_reopening():
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(sample())), "r+")
    hdu = f[1]
    assert hdu.units["flux"] is None
    hdu.header["TUNIT2"] = "Jy"
    assert hdu.units == {"id": None, "flux": "Jy", "name": None}
    assert "(Jy)" in repr(hdu)


def test_checksums_of_tables_written_elsewhere_verify():
    with skyloom.FITS(FIXTURES / "header_conventions.fits") as f:
        assert isinstance(f[1], skyloom.TableHDU)
        assert f[1].verify_datasum() is True
        assert f[1].verify_checksum() is True
        assert len(f[1].read()) == len(f[1])
    with skyloom.FITS(FIXTURES / "checksum_bad_data.fits") as f:
        assert f[1].verify_checksum() is True


def test_checksum_methods_on_a_new_table():
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(sample())), "r+")
    hdu = f[1]
    assert hdu.verify_datasum() is None and hdu.verify_checksum() is None
    hdu.add_checksum()
    assert hdu.verify_datasum() is True and hdu.verify_checksum() is True
    np.testing.assert_array_equal(hdu.read(), open_table(bintable_hdu(sample())).read())


def test_taint_keeps_warm_getters_and_refuses_fresh_snapshots():
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(sample()), bintable_hdu(sample())))
    warm, cold = f[1], f[2]
    assert len(warm) == 10
    warm._force_taint()
    assert warm.nrows == 10 and len(warm.read()) == 10
    with pytest.raises(OSError, match="indeterminate state"):
        repr(warm)
    with pytest.raises(OSError, match="indeterminate state"):
        cold.read()
