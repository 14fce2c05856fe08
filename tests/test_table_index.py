"""TableHDU subscripts and the ColumnSubset / SingleColumnSubset handles (read side)."""
import numpy as np
import pytest

import skyloom
from conftest import bintable_hdu, fits_bytes


def table_hdu(n=6):
    dt = np.dtype([("RA", ">f8"), ("dec", ">f8"), ("id", ">i4"), ("vec", ">i2", (3,))])
    a = np.zeros(n, dt)
    a["RA"] = np.arange(n) * 1.5
    a["dec"] = -np.arange(n)
    a["id"] = np.arange(n) + 100
    a["vec"] = np.arange(3 * n).reshape(n, 3)
    f = skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a), bintable_hdu(a)))
    return f, f[1]


def test_integer_keys_give_records():
    f, hdu = table_hdu()
    full = hdu.read()
    assert hdu[3] == full[3]
    assert isinstance(hdu[3], np.void)
    assert hdu[-1] == full[-1]
    assert hdu[np.int64(2)] == full[2]
    with pytest.raises(IndexError, match="^row index 6 out of range for table with 6 rows$"):
        hdu[6]


@pytest.mark.parametrize("key,rows", [
    (slice(1, 4), [1, 2, 3]),
    ([4, 0], [4, 0]),
    ((2, 2, 5), [2, 5]),
    (np.array([5, 1]), [5, 1]),
    (range(3), [0, 1, 2]),
    ((i for i in [3, 1]), [3, 1]),
])
def test_row_keys_give_structured_arrays(key, rows):
    f, hdu = table_hdu()
    np.testing.assert_array_equal(hdu[key], hdu.read()[rows])


MASK_RULE = "a boolean row mask must be a numpy bool array with one entry per row"


@pytest.mark.parametrize("key,message", [
    (True, "TableHDU[key] requires a slice, an int (row index), a str/bytes column name, an iterable of ints "
           "(rows), or an iterable of str/bytes (columns); " + MASK_RULE),
    (1.5, "TableHDU[key] requires a slice, an int (row index), a str/bytes column name, an iterable of ints "
          "(rows), or an iterable of str/bytes (columns)"),
    (None, "TableHDU[key] requires a slice, an int (row index), a str/bytes column name, an iterable of ints "
           "(rows), or an iterable of str/bytes (columns)"),
    ([], "TableHDU[key] received an empty sequence (ambiguous: rows or columns?); pass a non-empty selection or "
         "use read() with explicit rows=/columns="),
    (["RA", 1], "TableHDU[key] sequence mixes column names and non-string elements; pass all str/bytes (columns) "
                "or all int (rows)"),
    ([True, False], "TableHDU[key] sequence elements must be all int (rows) or all str/bytes (columns); " + MASK_RULE),
    (np.ones(3, bool), "boolean row mask has shape (3,) but the table has 6 rows; " + MASK_RULE),
    ([1, "RA"], "rows= entries must be integers"),
    (b"R\xc3", "bytes-like column name contains non-ASCII bytes"),
])
def test_key_refusals(key, message):
    f, hdu = table_hdu()
    with pytest.raises(ValueError) as e:
        hdu[key]
    assert str(e.value) == message


def test_name_keys_give_handles_that_read_their_columns():
    f, hdu = table_hdu()
    full = hdu.read()
    ra = hdu["RA"]
    assert isinstance(ra, skyloom.SingleColumnSubset)
    np.testing.assert_array_equal(ra.read(), full["RA"])
    np.testing.assert_array_equal(hdu[b"RA"].read(), full["RA"])
    assert ra[0] == full["RA"][0]
    assert ra[-1] == full["RA"][-1]
    np.testing.assert_array_equal(ra[1:3], full["RA"][1:3])
    np.testing.assert_array_equal(hdu["vec"][2], full["vec"][2])
    np.testing.assert_array_equal(ra.read(rows=[5, 0]), full["RA"][[5, 0]])

    both = hdu[["id", b"dec"]]
    assert isinstance(both, skyloom.ColumnSubset)
    r = both.read()
    assert r.dtype.names == ("id", "dec")
    np.testing.assert_array_equal(r["id"], full["id"])
    rec = both[2]
    assert isinstance(rec, np.void) and rec["id"] == 102
    assert len(both[1:3]) == 2
    np.testing.assert_array_equal(both.read(rows=slice(None, None, -1))["dec"], full["dec"][::-1])


@pytest.mark.parametrize("key", [True, np.True_, np.False_])
def test_handle_subscript_refuses_bool(key):
    f, hdu = table_hdu()
    for handle in (hdu["RA"], hdu[["RA"]]):
        with pytest.raises(ValueError) as e:
            handle[key]
        assert str(e.value) == "subset index must be int, slice, or iterable of int; got bool"


def test_handle_on_missing_name_fails_only_when_used():
    f, hdu = table_hdu()
    h = hdu["nope"]
    with pytest.raises(ValueError, match="^unknown column name: 'nope'"):
        h.read()
    hs = hdu[["RA", "nope"]]
    with pytest.raises(ValueError, match="^unknown column name: 'nope'"):
        hs[0]


def test_handle_reprs():
    f, hdu = table_hdu()
    assert repr(hdu["RA"]) == "<TableColumn 'RA' of HDU #1>"
    assert repr(f[2]["dec"]) == "<TableColumn 'dec' of HDU #2>"
    assert repr(hdu[["RA", "dec"]]) == '<TableColumns ["RA", "dec"] of HDU #1>'
    assert repr(hdu[['a"b', "c\\d", "e\nf", "g\x01"]]) == (
        '<TableColumns ["a\\"b", "c\\\\d", "e\\nf", "g\\u{1}"] of HDU #1>')


def test_deleting_items_is_refused():
    f, hdu = table_hdu()
    before = f.to_bytes()
    for target, key in ((hdu, 0), (hdu["RA"], 0), (hdu[["RA"]], 0)):
        with pytest.raises(NotImplementedError) as e:
            del target[key]
        assert str(e.value) == "can't delete item"
    assert f.to_bytes() == before


def test_handles_read_after_close_fail_in_storage():
    f, hdu = table_hdu()
    h = hdu["RA"]
    f.close()
    with pytest.raises(OSError, match="^file is closed$"):
        h.read()


def test_appending_context_yields_the_hdu():
    f, hdu = table_hdu()
    with hdu.appending() as h:
        assert h is hdu
    with hdu.extending() as h:
        assert h is hdu
