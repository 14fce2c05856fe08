"""TableIter: row and chunk iteration over a table HDU."""
import numpy as np
import pytest

import skyloom
from conftest import bintable_hdu, fits_bytes


def table(n=10, extra=()):
    dt = np.dtype([("x", ">i4"), ("y", ">f8")] + list(extra))
    a = np.zeros(n, dt)
    a["x"] = np.arange(n)
    a["y"] = np.arange(n) / 4
    return a


def open_file(a):
    return skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a)))


def test_row_mode_yields_every_record():
    f = open_file(table())
    hdu = f[1]
    rows = list(hdu)
    assert len(rows) == 10
    assert all(isinstance(r, np.void) for r in rows)
    np.testing.assert_array_equal(np.array(rows, dtype=hdu.dtype), hdu.read())
    assert [r["x"] for r in hdu.iter(columns=["x"])] == list(range(10))
    assert hdu.iter(columns=["x"]).__next__().dtype.names == ("x",)


def test_chunk_mode_sizes_and_remaining_length():
    hdu = open_file(table())[1]
    it = hdu.iter(chunksize=3)
    assert iter(it) is it
    lengths = []
    sizes = []
    for chunk in it:
        sizes.append(len(chunk))
        lengths.append(len(it))
    assert sizes == [3, 3, 3, 1]
    assert len(hdu.iter(chunksize=3)) == 4
    assert lengths == [3, 2, 1, 0]
    np.testing.assert_array_equal(np.concatenate(list(hdu.iter(chunksize=4))), hdu.read())


def test_row_mode_remaining_length():
    hdu = open_file(table(5))[1]
    it = iter(hdu)
    assert len(it) == 5
    next(it)
    next(it)
    assert len(it) == 3
    assert len(list(it)) == 3
    assert len(it) == 0
    with pytest.raises(StopIteration):
        next(it)


def test_zero_row_table_stops_at_once():
    hdu = open_file(table(0))[1]
    it = hdu.iter()
    assert len(it) == 0
    assert list(it) == []
    assert list(hdu.iter(chunksize=2)) == []


def test_chunksize_zero_is_refused():
    hdu = open_file(table())[1]
    with pytest.raises(ValueError) as e:
        hdu.iter(chunksize=0)
    assert str(e.value) == ("chunksize must be a positive integer; omit chunksize (or pass None) to iterate one "
                            "row at a time")
    with pytest.raises(OverflowError):
        hdu.iter(chunksize=-1)
    assert len(list(hdu.iter(chunksize=None))) == 10


def test_unknown_column_fails_at_first_step_not_at_creation():
    hdu = open_file(table())[1]
    it = hdu.iter(columns=["nope"])
    with pytest.raises(ValueError, match="^unknown column name: 'nope'"):
        next(it)


def test_closed_file_mid_iteration_raises_and_keeps_position():
    f = open_file(table())
    it = f[1].iter(chunksize=4)
    first = next(it)
    assert first["x"].tolist() == [0, 1, 2, 3]
    f.close()
    with pytest.raises(OSError, match="^file is closed$"):
        next(it)
    assert len(it) == 2  # the failed step is retried, not skipped


def test_row_mode_reads_batches_by_record_size():
    # 2.4 MB records: 8 MiB buys three records per read.
    big = np.dtype([("x", ">i4"), ("y", ">f8"), ("z", ">i4", (600_000,))])
    a = np.zeros(5, big)
    a["x"] = np.arange(5)
    f = open_file(a)
    it = iter(f[1])
    assert next(it)["x"] == 0
    assert len(it) == 4
    next(it)
    next(it)
    f.close()  # the fourth record needs a new read
    with pytest.raises(OSError, match="^file is closed$"):
        next(it)


def test_iteration_sees_the_rows_of_its_creation_only():
    hdu = open_file(table(3))[1]
    it = hdu.iter(chunksize=1)
    assert len(it) == 3
    assert [c["x"][0] for c in it] == [0, 1, 2]


def test_iter_as_a_class_method_takes_table_objects_only():
    hdu = open_file(table(4))[1]
    it = skyloom.TableHDU.iter(hdu, chunksize=2, columns=["y"], scale=False)
    chunks = list(it)
    assert [len(c) for c in chunks] == [2, 2] and chunks[0].dtype.names == ("y",)
    with pytest.raises(TypeError):
        skyloom.TableHDU.iter(object())
