"""hdu[i] = record, one row by a plain int from a numpy.void or numpy.record
scalar: the bytes, the refusals and their messages are those of the same
assignment made the general way (a numpy integer key and a one-row array),
also after the table's layout changed between two assignments of records of
one type, and with several threads assigning rows of one table."""
import threading

import numpy as np
import pytest

import skyloom
from conftest import fitsverify, refuse

NROWS = 5

# (id, the column under test, write_table arguments); every table also has
# an "I2" column after it, so a row is more than one field.
KINDS = [
    ("B", ("V", "u1"), {}),
    ("I", ("V", "i2"), {}),
    ("J", ("V", "i4"), {}),
    ("K", ("V", "i8"), {}),
    ("unsigned I", ("V", "u2"), {}),
    ("unsigned J", ("V", "u4"), {}),
    ("unsigned K", ("V", "u8"), {}),
    ("E", ("V", "f4"), {}),
    ("D", ("V", "f8"), {}),
    ("L", ("V", "?"), {}),
    ("A from bytes", ("V", "S7"), {}),
    ("A from str", ("V", "U7"), {}),
    ("fixed array", ("V", "i4", (3,)), {}),
    ("matrix", ("V", "f8", (2, 3)), {}),
    ("C", ("V", "c8"), {}),
    ("M", ("V", "c16"), {}),
    ("X", ("V", "?", (11,)), {"bit_columns": ["V"]}),
]


def rows_of(field, n, seed):
    rng = np.random.default_rng(seed)
    a = np.zeros(n, [field, ("I2", "i2")])
    v = a["V"]
    kind = v.dtype.kind
    if kind in "iu":
        info = np.iinfo(v.dtype)
        a["V"] = rng.integers(info.min, info.max, v.shape, dtype=v.dtype, endpoint=True)
    elif kind == "f":
        a["V"] = rng.standard_normal(v.shape)
    elif kind == "c":
        a["V"] = rng.standard_normal(v.shape) + 1j * rng.standard_normal(v.shape)
    elif kind == "b":
        a["V"] = rng.integers(0, 2, v.shape).astype(bool)
    else:
        words = ["".join(rng.choice(list("abcdefg xyz"), int(k))) for k in rng.integers(0, 8, n)]
        a["V"] = words if kind == "U" else [w.encode() for w in words]
    a["I2"] = rng.integers(-30000, 30000, n)
    return a


def table(rows, **kwargs):
    f = skyloom.FITS("mem://", "w+")
    f.write_table(rows, **kwargs)
    f.write_image(np.arange(3, dtype="i2"))  # an HDU after the table stays put
    return f


def twin(f):
    return skyloom.FITS.from_bytes(f.to_bytes(), "r+")


def general(h, key, array, k):
    """The same assignment taken by the general selection: a numpy key and a one-row array."""
    h[np.int64(key)] = array[k:k + 1]


def outcome(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - compared between the two ways
        return type(e), str(e)
    return None


@pytest.mark.parametrize("kind, field, kwargs", KINDS, ids=[k[0] for k in KINDS])
def test_a_record_row_gives_the_bytes_of_the_general_assignment(kind, field, kwargs, tmp_path):
    start = rows_of(field, NROWS, 1)
    new = rows_of(field, 4, 2)
    ours = table(start, **kwargs)
    theirs = twin(ours)
    model = start.copy()
    for k, key in enumerate([0, 2, -1, NROWS - 2]):
        ours[1][key] = new[k]
        general(theirs[1], key, new, k)
        model[key] = new[k]
        assert ours.to_bytes() == theirs.to_bytes(), key
    back = ours[1].read()
    np.testing.assert_array_equal(back["I2"], model["I2"])
    np.testing.assert_array_equal(back["V"], model["V"].astype(back["V"].dtype))
    fitsverify(ours.to_bytes(), tmp_path)


def record_forms(rows):
    """The same rows as scalars of each kind the assignment takes."""
    swapped = rows.astype(rows.dtype.newbyteorder(">"))
    padded = np.zeros(len(rows), [("I2", "i2"), ("pad", "i8"), ("V", rows.dtype["V"])])[["V", "I2"]]
    padded["V"], padded["I2"] = rows["V"], rows["I2"]
    return {
        "numpy.void": rows,
        "numpy.record": np.rec.array(rows),
        "big-endian record": swapped,
        "record with gaps": padded,
    }


@pytest.mark.parametrize("form", ["numpy.void", "numpy.record", "big-endian record", "record with gaps"])
def test_every_record_form_writes_the_same_row(form):
    start, new = rows_of(("V", "i4", (3,)), NROWS, 3), rows_of(("V", "i4", (3,)), 2, 4)
    ours = table(start)
    theirs = twin(ours)
    values = record_forms(new)[form]
    assert type(values[0]) is (np.record if form == "numpy.record" else np.void)
    ours[1][1] = values[0]
    ours[1][-1] = values[1]
    general(theirs[1], 1, new, 0)
    general(theirs[1], -1, new, 1)
    assert ours.to_bytes() == theirs.to_bytes()


BASE = np.zeros(NROWS, [("J", "i4"), ("TEXT", "S4"), ("U", "u2")])


def one(dtype, **values):
    r = np.zeros(1, dtype)
    for name, v in values.items():
        r[name] = v
    return r


BAD_RECORDS = [
    ("index past the end", NROWS, one(BASE.dtype), IndexError, "row index 5 out of bounds for 5 rows"),
    ("index before the start", -NROWS - 1, one(BASE.dtype), IndexError, "row index -6 out of bounds for 5 rows"),
    ("missing field", 0, one([("J", "i4"), ("TEXT", "S4"), ("X", "u2")]), ValueError,
     r"input dtype is missing field 'U' \(table column\)"),
    ("field too many", 0, one(BASE.dtype.descr + [("Z", "i1")]), ValueError, "input has 4 columns, table has 3"),
    ("float into an integer", 1, one([("J", "f8"), ("TEXT", "S4"), ("U", "u2")]), ValueError, "column 'J'"),
    ("text longer than its field", 1, one([("J", "i4"), ("TEXT", "S9"), ("U", "u2")]), ValueError, "TEXT"),
    ("non-ASCII text", 3, one([("J", "i4"), ("TEXT", "U4"), ("U", "u2")], TEXT="a\u00e9"), ValueError,
     "non-ASCII"),
    ("control byte in text", 2, one(BASE.dtype, TEXT=b"a\x01"), ValueError, "TEXT"),
]


@pytest.mark.parametrize("case, key, record, exc, match", BAD_RECORDS, ids=[b[0] for b in BAD_RECORDS])
def test_a_refused_record_leaves_the_file_unchanged_with_the_general_message(case, key, record, exc, match):
    ours = table(BASE)
    theirs = twin(ours)
    refuse(ours, lambda: ours[1].__setitem__(key, record[0]), exc, match)
    assert outcome(lambda: ours[1].__setitem__(key, record[0])) == outcome(lambda: general(theirs[1], key, record, 0))
    # A refused call leaves nothing behind: a good record still goes in.
    ours[1][0] = one(BASE.dtype, J=7)[0]
    assert ours[1].read()["J"][0] == 7


@pytest.mark.parametrize("value, match", [
    ((1, b"ab", 2), "value must be a structured numpy record"),
    ([1, b"ab", 2], "value must be a structured numpy record"),
    (np.void(b"abcdefghij"), "value's dtype must be a structured dtype with named fields"),
])
def test_values_that_are_not_records_are_refused_as_before(value, match):
    ours = table(BASE)
    refuse(ours, lambda: ours[1].__setitem__(0, value), ValueError, match)


def test_a_truncated_file_is_noticed_by_the_next_record_row(tmp_path):
    # The row's place is checked against the file's length on every call,
    # not against a length seen before.
    path = tmp_path / "t.fits"
    rows = np.zeros(4000, [("J", "i4"), ("D", "f8")])
    with skyloom.FITS(str(path), "w+") as f:
        f.write_table(rows)
    with skyloom.FITS(str(path), "r+") as f:
        h = f[1]
        h[3999] = rows[0]
        with open(path, "r+b") as fh:
            fh.truncate(2880 * 4)
        refuse(f, lambda: h.__setitem__(3999, rows[1]), OSError, "past the end of the file")
        assert path.stat().st_size == 2880 * 4


# ---- a layout change between two assignments of one record type ----------------------------------------

PAIR = np.dtype([("A", "i4"), ("B", "i4")])
LAYOUT_CHANGES = [
    ("column deleted", lambda h: h.delete_column("B")),
    ("column inserted before", lambda h: h.insert_column("Z", np.arange(NROWS, dtype="i2"), position=0)),
    ("column retyped, same names", lambda h: (h.delete_column("B"), h.insert_column("B", np.zeros(NROWS, "i2")))),
    ("columns swapped", lambda h: (h.delete_column("A"), h.insert_column("A", np.zeros(NROWS, "i4")))),
    ("rows appended", lambda h: h.append(np.ones(2, PAIR))),
    ("a card edited", lambda h: h.header.__setitem__("TUNIT1", "m")),
]


@pytest.mark.parametrize("case, change", LAYOUT_CHANGES, ids=[c[0] for c in LAYOUT_CHANGES])
def test_a_layout_change_between_two_assignments_is_followed(case, change):
    values = np.array([(1, 2), (3, 4), (5, 6)], PAIR)
    ours = table(np.zeros(NROWS, PAIR))
    h = ours[1]
    h[0] = values[0]  # the record type is now known for the old layout
    change(h)
    theirs = twin(ours)
    first = outcome(lambda: h.__setitem__(1, values[1]))
    assert first == outcome(lambda: general(theirs[1], 1, values, 1))
    assert ours.to_bytes() == theirs.to_bytes()
    if first is None:
        assert tuple(h.read(rows=[1])[0][["A", "B"]]) == (3, 4)


def test_a_change_through_another_view_of_the_header_is_followed():
    ours = table(np.zeros(NROWS, PAIR))
    h = ours[1]
    h[0] = np.array([(1, 2)], PAIR)[0]
    ours[1].delete_column("A")  # the same HDU reached again through the file
    refuse(ours, lambda: h.__setitem__(1, np.array([(3, 4)], PAIR)[0]), ValueError,
           "input has 2 columns, table has 1")


def test_a_renamed_record_type_is_checked_again():
    ours = table(np.zeros(NROWS, PAIR))
    dt = np.dtype([("A", "i4"), ("B", "i4")])
    values = np.array([(1, 2), (3, 4)], dt)
    ours[1][0] = values[0]
    dt.names = ("A", "C")  # numpy renames the fields of this very dtype in place
    refuse(ours, lambda: ours[1].__setitem__(1, values[1]), ValueError, "input dtype is missing field 'B'")


# ---- threads ----------------------------------------------------------------------------------------------

def test_threads_assigning_rows_of_one_table_leave_exactly_their_rows():
    n, per = 8, 400
    dt = np.dtype([("K", "i8"), ("E", "f4"), ("TEXT", "S6"), ("FLAG", "?")])
    f = table(np.zeros(n * per, dt))
    h = f[1]
    barrier = threading.Barrier(n + 1)

    def rows_of_thread(t):
        r = np.zeros(per, dt)
        r["K"] = np.arange(per) + 1_000_000 * t
        r["E"] = t + 0.5
        r["TEXT"] = b"t%d" % t
        r["FLAG"] = t % 2 == 0
        return r

    def assign(t):
        rows = rows_of_thread(t)
        barrier.wait()
        for k in range(per):
            h[k * n + t] = rows[k]

    def edit_cards():
        barrier.wait()
        for k in range(50):
            h.header["TUNIT1"] = f"u{k}"  # each edit makes a new schema for the writers to follow

    threads = [threading.Thread(target=assign, args=(t,)) for t in range(n)] + [threading.Thread(target=edit_cards)]
    barrier = threading.Barrier(len(threads))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    back = h.read()
    for t in range(n):
        want = rows_of_thread(t)
        got = back[t::n]
        np.testing.assert_array_equal(got["K"], want["K"])
        np.testing.assert_array_equal(got["E"], want["E"])
        np.testing.assert_array_equal(got["TEXT"], want["TEXT"].astype(str))
        np.testing.assert_array_equal(got["FLAG"], want["FLAG"])
