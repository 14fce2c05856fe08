"""ASCII table (XTENSION = 'TABLE') reads: schema, field texts written by
other software, scaling, null masks, selections and the class surface."""
import numpy as np
import pytest

import skyloom
from conftest import fits_bytes, header_bytes, kv, pad_data


def ascii_hdu(fields, rows, cards=(), nrows=None, naxis1=None, payload=None, extname=None):
    """A TABLE HDU. fields: (TTYPE or None, TFORM, TBCOL); rows: row texts,
    blank-padded to NAXIS1 (the widest row unless naxis1 is given)."""
    width = naxis1 if naxis1 is not None else max([len(r) for r in rows] + [0])
    hdr = ["XTENSION= 'TABLE   '", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", width),
           kv("NAXIS2", len(rows) if nrows is None else nrows), kv("PCOUNT", 0), kv("GCOUNT", 1),
           kv("TFIELDS", len(fields))]
    if extname:
        hdr.append(kv("EXTNAME", extname))
    for i, (ttype, tform, tbcol) in enumerate(fields, 1):
        if ttype is not None:
            hdr.append(kv(f"TTYPE{i}", ttype))
        hdr += [kv(f"TBCOL{i}", tbcol), kv(f"TFORM{i}", tform)]
    hdr.extend(cards)
    body = b"".join(r.ljust(width).encode("latin-1") for r in rows) if payload is None else payload
    return header_bytes(hdr) + pad_data(body).replace(b"\0", b" ")


def open_table(*hdus, mode="r"):
    return skyloom.FITS.from_bytes(fits_bytes(*hdus), mode)[1]


def test_fixture_written_by_other_software_reads_to_its_expected_columns(fixtures):
    expected = np.load(fixtures / "ascii_table.npz")
    with skyloom.FITS(str(fixtures / "ascii_table.fits")) as f:
        t = f["ASC"]
        got = t.read()
        assert t.colnames == tuple(expected.files)
        assert t.formats == {"ival": "I6", "fval": "F10.3", "eval": "E14.6", "dval": "D20.12", "label": "A5"}
        assert len(t) == t.nrows == len(expected["ival"])
        for name in expected.files:
            want = expected[name]
            if want.dtype.kind == "U":
                want = np.char.rstrip(want)  # trailing blanks are padding, not text
                assert got[name].tolist() == want.tolist()
            else:
                np.testing.assert_allclose(got[name], want, rtol=1e-6 if name == "eval" else 0)
            col = t.read_column(name)
            assert col.dtype == got.dtype[name]
            assert col.tolist() == got[name].tolist()


def test_fields_as_other_software_writes_them():
    # Leading blanks, D exponents, lower-case exponents, blank fields, '+'.
    texts = [("  +42", "   1.5D+03", "2451545.12345", "x    "),
             ("     ", "  -2.5d-1 ", "           .5", "     "),
             ("   -7", "      -1E2", "     -0.00001", "yz   ")]
    rows = ["".join(t) for t in texts]
    t = open_table(ascii_hdu([("I", "I5", 1), ("D", "D10.3", 6), ("F", "F13.5", 16), ("S", "A5", 29)], rows))
    got = t.read()
    assert got["I"].tolist() == [42, 0, -7]
    assert got["D"].tolist() == [1500.0, -0.25, -100.0]
    # F values keep every printed digit: they read as float64.
    assert got.dtype["F"] == np.float64
    assert got["F"].tolist() == [2451545.12345, 0.5, -0.00001]
    assert got["S"].tolist() == ["x", "", "yz"]


@pytest.mark.parametrize("tform,tscal,tzero,scale,stored,dtype,value", [
    ("I20", 1, 9223372036854775808, True, "-9223372036854775808", "u8", 0),
    ("I20", 1, 9223372036854775808, True, "9223372036854775807", "u8", 18446744073709551615),
    ("I20", 1, 9223372036854775808, False, "-5", "i8", -5),
    ("I5", 1, 0.5, True, "3", "f8", 3.5),
    ("I5", 2, 1, True, "3", "f8", 7.0),
    ("E15.7", 2, 0, True, "1.5", "f8", 3.0),
    ("E15.7", 2, 0, False, "1.5", "f4", 1.5),
    ("A5", 2, 1, True, "ab", "U5", "ab"),
])
def test_scaling_decides_type_and_value(tform, tscal, tzero, scale, stored, dtype, value):
    width = int(tform[1:].split(".")[0])
    cards = [kv("TSCAL1", tscal), kv("TZERO1", tzero)]
    t = open_table(ascii_hdu([("X", tform, 1)], [stored.rjust(width) if tform[0] != "A" else stored],
                             cards=cards, naxis1=width))
    col = t.read_column("X", scale=scale)
    assert col.dtype == np.dtype(dtype)
    assert col.tolist() == [value]
    assert t.read(scale=scale)["X"].tolist() == [value]


def test_null_masks_compare_the_stored_text():
    rows = ["  -999 N/A", " -0999 abc", "     5    "]
    t = open_table(ascii_hdu([("N", "I6", 1), ("S", "A3", 8)], rows,
                             cards=[kv("TNULL1", "-999"), kv("TNULL2", "N/A")]))
    plain = t.read()
    assert plain["N"].tolist() == [0, -999, 5]
    masked = t.read(mask_null=True)
    assert isinstance(masked, np.ma.MaskedArray)
    assert masked.mask["N"].tolist() == [True, False, False]
    assert masked.mask["S"].tolist() == [True, False, False]
    assert masked.data["S"].tolist() == ["", "abc", ""]
    col = t.read_column("N", mask_null=True)
    assert col.mask.tolist() == [True, False, False]
    assert col.data.tolist() == [0, -999, 5]


def test_mask_null_without_any_tnull_masks_nothing():
    t = open_table(ascii_hdu([("N", "I3", 1)], ["  1", "  2"]))
    for r in (t.read(mask_null=True), t.read_column("N", mask_null=True)):
        assert isinstance(r, np.ma.MaskedArray)
        assert not np.ma.getmaskarray(r).view(bool).any()


def test_row_selections_read_in_request_order():
    rows = [f"{i:4d}" for i in range(8)]
    t = open_table(ascii_hdu([("N", "I4", 1)], rows))
    assert t.read(rows=[5, 2, 3])["N"].tolist() == [5, 2, 3]
    assert t.read_column("N", rows=slice(None, None, -3)).tolist() == [7, 4, 1]
    assert t.read_column("N", rows=[-1, 0, -1]).tolist() == [7, 0]
    with pytest.raises(IndexError, match=r"row index 8 out of range for table with 8 rows"):
        t.read(rows=[8])
    with pytest.raises(ValueError, match=r"rows= selected zero rows"):
        t.read(rows=[])


@pytest.mark.parametrize("columns,exc,message", [
    ([], ValueError, "columns= requested an empty list; pass None for all columns"),
    (["ra", " RA "], ValueError, "duplicate column name in request: ' RA '"),
    (["ra", "x"], ValueError, "unknown column name: 'x'.  Available columns: [\"RA\", \"DEC\"]"),
    ("RA", TypeError, "argument 'columns': expected a sequence of str, not str"),
])
def test_column_selection_refusals(columns, exc, message):
    t = open_table(ascii_hdu([("RA", "F5.1", 1), ("DEC", "F5.1", 6)], [" 10.5 -3.25"]))
    with pytest.raises(exc) as e:
        t.read(columns=columns)
    assert str(e.value) == message


def test_column_selection_orders_fields_and_keeps_stored_names():
    t = open_table(ascii_hdu([("RA", "F5.1", 1), ("DEC", "F5.1", 6)], [" 10.5 -3.2"]))
    got = t.read(columns=["dec", " ra"])
    assert got.dtype.names == ("DEC", "RA")
    assert got[0].tolist() == (-3.2, 10.5)


def test_raw_bytes_of_text_columns():
    rows = ["ab  1", "  ab2", "    3", "a\xe9b 4"]
    t = open_table(ascii_hdu([("S", "A4", 1), ("N", "I1", 5)], rows))
    assert t.read_column("S", as_bytes=True).tolist() == [b"ab  ", b"  ab", b"    ", b"a\xe9b "]
    assert t.read_column("S", rows=[0, 1, 2]).tolist() == ["ab", "  ab", ""]
    with pytest.raises(ValueError) as e:
        t.read_column("S")
    assert str(e.value) == "column 'S' row 3: A field contains non-ASCII byte 0xE9 at position 1"
    with pytest.raises(ValueError) as e:
        t.read_column("N", as_bytes=True)
    assert str(e.value) == ("as_bytes=True is only meaningful for character (A) columns; "
                            "column 'N' has TFORM type 'I'")


def test_bad_field_text_names_column_and_row():
    t = open_table(ascii_hdu([("N", "I3", 1)], ["  1", "  2", "4 2"]))
    with pytest.raises(ValueError) as e:
        t.read()
    assert str(e.value) == "column 'N' row 2: failed to parse integer from '4 2'"
    assert t.read(rows=[0, 1])["N"].tolist() == [1, 2]


def test_empty_tables():
    t = open_table(ascii_hdu([("N", "I3", 1), ("S", "A2", 4)], [], naxis1=5))
    got = t.read()
    assert got.shape == (0,) and got.dtype.names == ("N", "S")
    no_columns = open_table(ascii_hdu([], [], nrows=4, naxis1=0))
    assert no_columns.read().shape == (4,)
    assert len(no_columns) == 4


def test_short_data_unit_fails_only_past_its_end():
    rows = [f"{i:4d}" for i in range(3)]
    raw = fits_bytes(ascii_hdu([("N", "I4", 1)], rows, nrows=1000))
    t = skyloom.FITS.from_bytes(raw[:len(raw)])[1]
    assert t.read(rows=[0, 2])["N"].tolist() == [0, 2]
    with pytest.raises(OSError):
        t.read()
    with pytest.raises(OSError):
        t.read_column("N", rows=[999])


@pytest.mark.parametrize("cards,message", [
    ([kv("TFIELDS", 1)], "ASCII table missing required TBCOL1 keyword"),
])
def test_header_that_does_not_parse_fails_on_use(cards, message):
    hdr = ["XTENSION= 'TABLE   '", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 4), kv("NAXIS2", 0),
           kv("PCOUNT", 0), kv("GCOUNT", 1)] + cards
    t = skyloom.FITS.from_bytes(fits_bytes(header_bytes(hdr)))[1]
    with pytest.raises(ValueError) as e:
        t.read()
    assert str(e.value) == message
    assert "  rows: 0\n" in repr(t) and "column info" not in repr(t)


def test_repr_units_and_formats():
    cards = [kv("TUNIT1", "deg")]
    t = skyloom.FITS.from_bytes(fits_bytes(ascii_hdu(
        [("RA", "E15.7", 1), ("NAME", "A10", 16)], ["x" * 25] * 3, cards=cards, extname="CAT")), "r+")[1]
    assert repr(t).startswith("  file: ")
    assert repr(t).split("\n", 1)[1] == (
        "  extension: 1\n  type: ASCII_TBL\n  extname: CAT\n  rows: 3\n  column info:\n"
        "    RA      f4  (deg)\n    NAME    U10\n")
    assert t.units == {"RA": "deg", "NAME": None}
    assert t.ncols == 2
    t.header["TUNIT2"] = "m"
    assert t.units == {"RA": "deg", "NAME": "m"}
    assert t.dtype == np.dtype([("RA", "f4"), ("NAME", "U10")])


def test_iteration_and_contexts():
    t = open_table(ascii_hdu([("N", "I2", 1)], [f"{i:2d}" for i in range(5)]))
    assert [r["N"] for r in t] == [0, 1, 2, 3, 4]
    assert [c["N"].tolist() for c in t.iter(chunksize=2)] == [[0, 1], [2, 3], [4]]
    with pytest.raises(ValueError, match="chunksize must be a positive integer"):
        t.iter(chunksize=0)
    with t.appending() as same:
        assert same is t


def test_taint_refuses_reads_but_cached_getters_answer():
    t = open_table(ascii_hdu([("N", "I2", 1)], [" 1"]))
    assert t.nrows == 1
    t._force_taint()
    for call in (t.read, lambda: t.read_column("N")):
        with pytest.raises(OSError, match="indeterminate state"):
            call()
    assert t.nrows == 1


def test_checksums_over_an_ascii_table():
    t = open_table(ascii_hdu([("N", "I2", 1)], [" 1", " 2"]), mode="r+")
    assert t.verify_datasum() is None
    t.add_checksum()
    assert t.verify_datasum() is True and t.verify_checksum() is True
    assert t.read()["N"].tolist() == [1, 2]
