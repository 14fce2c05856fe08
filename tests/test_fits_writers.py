"""FITS.write_image and FITS.write for plain arrays."""
import errno
import os
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import FIXTURES, fitsverify, refuse, run_under_file_size_limit, walk_hdus, needs

WRITE_TYPE_MSG = ("FITS.write() accepts a numpy ndarray (image or structured) or a {{name: array}} dict (table); "
                  "got {}.  For lists of arrays with names=, or any of the type-specific kwargs (compress=, "
                  "blank=, var_dtypes=, ...), use FITS.write_image() / FITS.write_table().")

DTYPES = ["u1", "i1", "i2", "u2", "i4", "u4", "i8", "u8", "f4", "f8"]


def sample(code, shape=(3, 4)):
    """Values spread over the whole range of the type."""
    n = int(np.prod(shape))
    if code[0] == "f":
        return (np.linspace(-1e3, 1e3, n) / 7).astype(code).reshape(shape)
    info = np.iinfo(code)
    step = (int(info.max) - int(info.min)) // (n - 1)
    return np.array([int(info.min) + i * step for i in range(n)], code).reshape(shape)


@pytest.mark.parametrize("code", DTYPES)
def test_write_image_round_trips_every_type(code):
    data = sample(code)
    f = skyloom.FITS("mem://", "w+")
    h0 = f.write_image(data)
    h1 = f.write_image(data.astype(data.dtype.newbyteorder(">")), extname="BIG")
    assert len(f) == 2 and h0 is f[0] and h1 is f["BIG"]
    for h in (h0, h1):
        got = h.read()
        assert got.dtype == np.dtype(code) and got.shape == data.shape
        np.testing.assert_array_equal(got, data)
    raw = f.to_bytes()
    g = skyloom.FITS.from_bytes(raw)
    np.testing.assert_array_equal(g[1].read(), data)


def test_write_image_of_a_nested_list_uses_numpys_default_integer():
    f = skyloom.FITS("mem://", "w+")
    h = f.write_image([[1, 2, 3], [4, 5, 6]])
    assert h.bitpix == 64 and h.read().tolist() == [[1, 2, 3], [4, 5, 6]]


def test_write_image_keeps_the_mask_through_blank():
    f = skyloom.FITS("mem://", "w+")
    data = np.ma.MaskedArray(np.array([1, 2, 3, 65535], "u2"), mask=[False, True, False, False])
    h = f.write_image(data, blank=65535)
    m = h.read(mask_blank=True)
    assert m.mask.tolist() == [False, True, False, True]
    assert m.data.tolist() == [1, 65535, 3, 65535]
    fl = f.write_image(np.ma.MaskedArray(np.ones(3, "f4"), mask=[True, False, False]))
    assert np.isnan(fl.read()[0])


def test_write_image_without_blank_refuses_a_masked_integer_array_before_creating_the_hdu():
    f = skyloom.FITS("mem://", "w+")
    with pytest.raises(ValueError, match="MaskedArray input requires BLANK"):
        f.write_image(np.ma.MaskedArray(np.arange(3), mask=[0, 1, 0]))
    assert len(f) == 0 and f.to_bytes() == b""


def test_header_copies_cards_but_not_the_scaling_keywords():
    f = skyloom.FITS("mem://", "w+")
    data = np.array([10, 20, 65535], "u2")
    h = f.write_image(data, header={"OBJECT": "M31", "BSCALE": 2.0, "bzero": 5, "BLANK": 3, "EXPTIME": (30.0, "s")})
    hdr = h.header
    assert hdr["OBJECT"] == "M31" and hdr["EXPTIME"] == 30.0 and hdr.comment_of("EXPTIME") == "s"
    assert hdr["BZERO"] == 32768 and hdr["BSCALE"] == 1 and "BLANK" not in hdr
    np.testing.assert_array_equal(h.read(), data)


def test_header_from_another_file_does_not_rescale_the_new_data():
    src = skyloom.FITS(FIXTURES / "img_scaled_blank.fits")[0].header
    assert src["BSCALE"] == 0.5 and src["BLANK"] == -32768
    f = skyloom.FITS("mem://", "w+")
    data = np.arange(6, dtype="f4").reshape(2, 3)
    h = f.write(data, header=src)
    for key in ("BSCALE", "BZERO", "BLANK"):
        assert key not in h.header
    np.testing.assert_array_equal(h.read(), data)
    assert h.read().dtype == np.float32


def test_a_bad_header_source_is_refused_before_the_file_changes():
    f = skyloom.FITS("mem://", "w+")
    before = f.to_bytes()
    with pytest.raises(ValueError, match="'BITPIX' is a protected keyword"):
        f.write_image(np.zeros(3), header={"OBJECT": "x", "BITPIX": 8})
    with pytest.raises(ValueError, match=r"update\(\) expects a FITSHeader or a mapping"):
        f.write(np.zeros(3), header=5)
    assert f.to_bytes() == before and len(f) == 0


@pytest.mark.parametrize("data,name", [([np.zeros(2)], "list"), (5, "int"), ("abc", "str"), ((1, 2), "tuple")])
def test_write_refuses_what_is_neither_an_array_nor_a_dict(data, name):
    f = skyloom.FITS("mem://", "w+")
    with pytest.raises(ValueError) as info:
        f.write(data)
    assert str(info.value) == WRITE_TYPE_MSG.format(name)
    assert len(f) == 0


def test_write_plain_arrays_make_images():
    f = skyloom.FITS("mem://", "w+")
    p = f.write(np.ones((2, 3)))
    e = f.write(np.ma.MaskedArray(np.arange(4, dtype="i2")), extname="SCI")
    assert (p.index, e.index, e.extname) == (0, 1, "SCI")
    assert p.read().tolist() == [[1.0] * 3] * 2
    raw = f.to_bytes()
    assert [h["cards"][0][:8] for h in walk_hdus(raw)] == ["SIMPLE  ", "XTENSION"]


def test_writers_check_argument_types():
    f = skyloom.FITS("mem://", "w+")
    with pytest.raises(TypeError, match="extname"):
        f.write_image(np.zeros(2), extname=5)
    with pytest.raises(TypeError, match="blank"):
        f.write_image(np.zeros(2, "i2"), blank=1.5)
    with pytest.raises(TypeError, match="extname"):
        f.write(np.zeros(2), extname=b"x")
    assert len(f) == 0


def test_writers_refuse_a_tainted_file():
    f = skyloom.FITS("mem://", "w+")
    f.write_image(np.zeros(2))
    f[0]._force_taint()
    with pytest.raises(OSError, match="indeterminate state"):
        f.write_image(np.zeros(2))


@needs("fitsverify")
def test_files_written_by_write_image_pass_fitsverify(tmp_path):
    p = tmp_path / "all.fits"
    with skyloom.FITS(p, "w+") as f:
        for code in DTYPES:
            f.write_image(sample(code, (5, 7)), extname=code.upper())
        f.write_image(np.ma.MaskedArray(np.arange(12, dtype="i4").reshape(3, 4), mask=np.eye(3, 4)), blank=-1,
                      header={"OBJECT": "test", "BSCALE": 3.0})
        f.write(np.zeros((2, 2, 2), "f4"))
    out = subprocess.run(["fitsverify", str(p)], capture_output=True, text=True).stdout
    assert "and 0 error(s)" in out, out
    with skyloom.FITS(p) as f:
        for code in DTYPES:
            np.testing.assert_array_equal(f[code.upper()].read(), sample(code, (5, 7)))


READ_ONLY = [
    ("header set", lambda f: f[0].header.__setitem__("OBSERVER", "me")),
    ("header delete", lambda f: f[0].header.__delitem__("OBJECT")),
    ("header update", lambda f: f[0].header.update({"A": 1})),
    ("set_comment", lambda f: f[0].header.set_comment("OBJECT", "c")),
    ("header commentary", lambda f: f[0].header.add_history("h")),
    ("write_image", lambda f: f.write_image(np.zeros(2, "i2"))),
    ("write", lambda f: f.write(np.zeros(2, "i2"))),
    ("create_image_hdu", lambda f: f.create_image_hdu("i2", [2])),
    ("write", lambda f: f[0].write(np.zeros(4, "i2"))),
    ("item assignment", lambda f: f[0].__setitem__(0, 1)),
    ("extend", lambda f: f[0].extend(np.zeros(2, "i2"))),
    ("add_checksum", lambda f: f[0].add_checksum()),
    ("add_datasum", lambda f: f[0].add_datasum()),
]


@pytest.mark.parametrize("operation, change", READ_ONLY, ids=[f"{i}-{op}" for i, (op, _) in enumerate(READ_ONLY)])
def test_writes_to_a_file_opened_read_only_name_the_operation_and_file(tmp_path, operation, change):
    path = tmp_path / "ro.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(np.arange(4, dtype="i2"))
        f[0].header["OBJECT"] = "M31"
    raw = path.read_bytes()
    with skyloom.FITS(str(path), "r") as f:
        with pytest.raises(OSError) as info:
            change(f)
        assert str(info.value) == (f"{operation}: file '{path}' was opened read-only (mode \"r\"); "
                                   "open it with mode \"r+\" to change it")
        assert info.value.errno is None
        # Refused before any change: not tainted, reads go on.
        assert len(f) == 1 and f[0].read().tolist() == [0, 1, 2, 3] and f[0].header["OBJECT"] == "M31"
    assert path.read_bytes() == raw


GROWING_WRITES = {
    "row append": "f['T'].append(np.zeros(400, [('K', '>i8')]))",
    "image extend": "h.extend(np.ones((10, 400), 'i2'))",
    "header growth": "with f['T'].header.edit() as e:\n    for i in range(40): e[f'NEW{i}'] = i",
    "new HDU": "f.create_image_hdu('u1', [5000])",
}


@pytest.mark.parametrize("write", list(GROWING_WRITES))
def test_growth_past_the_file_size_limit_is_refused_with_efbig_and_the_file_name(tmp_path, write):
    path = tmp_path / "limited.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(np.zeros((1, 400), "i2"))
        f.write_table(np.zeros(10, [("K", ">i8")]), extname="T")
        f.write_image(np.arange(6, dtype="i2"), extname="IMG")
    raw = path.read_bytes()
    out = run_under_file_size_limit(path, len(raw), GROWING_WRITES[write])
    assert out == [f"error: [Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}: {str(path)!r}",
                   f"errno: EFBIG {path}", "not tainted"]
    assert path.read_bytes() == raw


def test_header_edit_block_on_a_file_opened_read_only(tmp_path):
    path = tmp_path / "ro.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(np.arange(4, dtype="i2"))
    raw = path.read_bytes()
    with skyloom.FITS(str(path), "r") as f:
        with pytest.raises(OSError, match=r"^header edit: file '.*ro\.fits' was opened read-only"):
            with f[0].header.edit() as e:
                e["A"] = 1
        assert f[0].read().tolist() == [0, 1, 2, 3]
    assert path.read_bytes() == raw


WRITE_IMAGE_REFUSALS = [
    (lambda f: f.write_image(np.zeros((3, 4), "i2").T), ValueError,
     "data must be a C-contiguous numpy array (try np.ascontiguousarray): ValueError: ndarray is not C-contiguous"),
    (lambda f: f.write(np.zeros((3, 4), "f4")[:, ::2]), ValueError, None),
    (lambda f: f.write_image(np.array(5, "i2")), ValueError, "HDU has NAXIS=0 (no data section)"),
    (lambda f: f.write_image(np.float64(1.5)), ValueError, "HDU has NAXIS=0 (no data section)"),
    (lambda f: f.write_image(np.ma.masked_array(np.zeros(3, "i2"), [0, 1, 0])), ValueError, None),
    (lambda f: f.write_image(np.zeros(3, "i2"), header={"BAD": float("nan")}), ValueError,
     "value for key 'BAD' is not finite; NaN and infinities cannot be written in a FITS header"),
    (lambda f: f.write_image(np.zeros(3, "i2"), header={"LONG": "x" * 30, "TXT": "caf\u00e9"}), ValueError, None),
    (lambda f: f.write(np.zeros(3, "i2"), header={"X": 1 + 1j * float("inf")}), ValueError, None),
]


@pytest.mark.parametrize("existing", [0, 1])
@pytest.mark.parametrize("write, exc, message", WRITE_IMAGE_REFUSALS)
def test_refused_write_image_adds_no_hdu(existing, write, exc, message):
    f = skyloom.FITS("mem://", "w+")
    for _ in range(existing):
        f.write_image(np.arange(3, dtype="i2"))
    before = f.to_bytes()
    with pytest.raises(exc) as info:
        write(f)
    if message is not None:
        assert str(info.value) == message
    assert len(f) == existing and f.to_bytes() == before
    f.write_image(np.arange(2, dtype="u2"), header={"OK": 1})  # the file stays writable
    assert f[existing].read().tolist() == [0, 1] and f[existing].header["OK"] == 1


def _vla_cells():
    cells = np.empty(3, object)
    cells[:] = [np.arange(i + 1, dtype="i4") for i in range(3)]
    return cells


NEW_HDU_WRITERS = {
    "image": lambda f, **kw: f.write_image(np.arange(6, dtype="i2").reshape(2, 3), **kw),
    "compressed_image": lambda f, **kw: f.write_image(np.arange(6, dtype="i2").reshape(2, 3), compress="GZIP_1",
                                                      **kw),
    "table": lambda f, **kw: f.write_table({"K": np.arange(3), "S": np.array([b"a", b"bc", b"d"])}, **kw),
    "vla_table": lambda f, **kw: f.write_table({"K": np.arange(3), "V": _vla_cells()}, var_dtypes={"V": "i4"},
                                               **kw),
    "compressed_table": lambda f, **kw: f.write_table({"K": np.arange(3)}, compress=True, **kw),
}

BAD_HEADERS = [
    ({"TXT": "caf\u00e9"}, "string value contains non-printable character"),
    ({"OK": 1, "BAD": float("nan")}, "value for key 'BAD' is not finite"),
]


@pytest.mark.parametrize("existing", [0, 1])
@pytest.mark.parametrize("header, message", BAD_HEADERS)
@pytest.mark.parametrize("writer", list(NEW_HDU_WRITERS))
def test_header_cards_the_new_hdu_refuses_leave_no_hdu(tmp_path, writer, header, message, existing):
    # The header= cards are part of the new HDU's one change: a card refused
    # while it is applied leaves neither the HDU nor its data behind.
    f = skyloom.FITS(tmp_path / "t.fits", "w+")
    for _ in range(existing):
        f.write_image(np.arange(3, dtype="i2"))
    refuse(f, lambda: NEW_HDU_WRITERS[writer](f, header=header), ValueError, message)
    h = NEW_HDU_WRITERS[writer](f, header={"OBSERVER": "someone"})
    # Into an empty file a plain image is the primary; anything else follows one.
    assert h.header["OBSERVER"] == "someone" and len(f) == (1 if writer == "image" and not existing else 2)
    fitsverify(f.to_bytes(), tmp_path)
