"""A numpy bool array with one entry per row selects rows, for every row key of every table kind.

Any other key holding booleans is refused naming that rule, never read as the rows 0 and 1.
"""

import numpy as np
import pytest

import skyloom
from conftest import fitsverify, refuse, needs

FLUX = np.array([60.0, 1.0, 70.0, 2.0, 80.0])
DT = [("flux", "f8"), ("id", "i4")]
RULE = "a boolean row mask must be a numpy bool array with one entry per row"


def model():
    d = np.zeros(5, DT)
    d["flux"] = FLUX
    d["id"] = np.arange(5)
    return d


def binary():
    f = skyloom.FITS("mem://", "w+")
    f.write_table(model())
    return f


def ascii_():
    f = skyloom.FITS("mem://", "w+")
    f.create_ascii_table_hdu(np.dtype(DT), 5)
    f[1].write(model())
    return f


def compressed():
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu(np.dtype(DT), compress=skyloom.Gzip1(), ztilelen=2)
    f[1].append(model())
    return f


KINDS = [binary, ascii_, compressed]
KIND_IDS = ["binary", "ascii", "compressed"]

# Every read of rows, given the HDU and a row key.
READS = {
    "column subset": lambda h, k: h["flux"][k],
    "read(rows=)": lambda h, k: h.read(rows=k)["flux"],
    "read_column(rows=)": lambda h, k: h.read_column("flux", rows=k),
    "hdu[key]": lambda h, k: h[k]["flux"],
    "columns subset": lambda h, k: h[["flux", "id"]][k]["flux"],
}


@pytest.mark.parametrize("read", list(READS.values()), ids=list(READS))
@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_a_mask_selects_the_rows_where_it_is_true_in_file_order(make, read):
    h = make()[1]
    mask = h["flux"][:] > 50
    np.testing.assert_array_equal(read(h, mask), [60.0, 70.0, 80.0])
    np.testing.assert_array_equal(read(h, np.array([False, True, False, False, False])), [1.0])
    # A subclass (a masked array) selects by its values, not by its own mask.
    np.testing.assert_array_equal(read(h, np.ma.masked_array(mask, mask=[True] * 5)), [60.0, 70.0, 80.0])


@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_a_mask_matching_no_row_reads_none(make):
    h = make()[1]
    none = np.zeros(5, bool)
    assert len(h["flux"][none]) == 0
    assert len(h.read(rows=none)) == 0


# (key, message): every key holding bools that is not a mask of one entry per row.
def bad_keys(nrows):
    return [
        ([True, False, True, False, True], "entries are bools|must be all int|contains a bool"),
        (np.array([True, False]), rf"boolean row mask has shape \(2,\) but the table has {nrows} rows"),
        (np.ones((5, 1), bool), rf"boolean row mask has shape \(5, 1\) but the table has {nrows} rows"),
        (np.ones(6, bool), rf"boolean row mask has shape \(6,\) but the table has {nrows} rows"),
        (np.array(True), r"boolean row mask has shape \(\) but the table has"),
    ]


@pytest.mark.parametrize("read", list(READS.values()), ids=list(READS))
@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_other_boolean_keys_are_refused_naming_the_rule(make, read):
    h = make()[1]
    for key, message in bad_keys(5):
        with pytest.raises(ValueError, match=message) as e:
            read(h, key)
        assert str(e.value).endswith(RULE)


@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_a_single_bool_is_never_row_one(make):
    h = make()[1]
    for key in (True, np.bool_(True)):
        for call in (lambda: h.read(rows=key), lambda: h.read_column("flux", rows=key), lambda: h[key]):
            with pytest.raises(ValueError, match=RULE):
                call()
        with pytest.raises(ValueError, match="got bool"):
            h["flux"][key]


@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_integer_keys_keep_their_rules(make):
    h = make()[1]
    np.testing.assert_array_equal(h["flux"][[4, 0, 4, 2]], [80.0, 60.0, 70.0])  # repeats dropped, first order
    np.testing.assert_array_equal(h["flux"][np.array([1, 0, 1])], [1.0, 60.0])


# Every assignment taking a row key: (hdu, key, values of the selected rows in order) -> None.
ASSIGNS = {
    "column cells": lambda h, k, v: h["flux"].__setitem__(k, np.array(v, "f8")),
    "rows": lambda h, k, v: h.__setitem__(k, np.array([(x, i) for x, i in zip(v, range(len(v)))], DT)),
    "subset write(rows=)": lambda h, k, v: h["flux"].write(np.array(v, "f8"), rows=k),
    "columns subset rows": lambda h, k, v: h[["flux"]].__setitem__(k, np.array([(x,) for x in v], [("flux", "f8")])),
}


@needs("fitsverify")
@pytest.mark.parametrize("assign", list(ASSIGNS.values()), ids=list(ASSIGNS))
@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_assignment_through_a_mask_changes_exactly_the_selected_rows(tmp_path, make, assign):
    f = make()
    h = f[1]
    mask = h["flux"][:] > 50
    assign(h, mask, [-1.0, -2.0, -3.0])
    np.testing.assert_array_equal(h["flux"][:], [-1.0, 1.0, -2.0, 2.0, -3.0])
    fitsverify(f.to_bytes(), tmp_path)
    before = f.to_bytes()
    assign(h, np.zeros(5, bool), [])
    assert f.to_bytes() == before


@pytest.mark.parametrize("assign", list(ASSIGNS.values()), ids=list(ASSIGNS))
@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_assignment_refuses_other_boolean_keys_unchanged(make, assign):
    f = make()
    for key, message in bad_keys(5) + [(True, RULE)]:
        values = [1.0] * (len(key) if isinstance(key, list) else 1)
        refuse(f, lambda: assign(f[1], key, values), ValueError, message)
        with pytest.raises(ValueError) as e:
            assign(f[1], key, values)
        assert str(e.value).endswith(RULE)
