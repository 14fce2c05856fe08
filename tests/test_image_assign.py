"""ImageHDU item assignment: hdu[key] = value, and del hdu[key]."""
import errno
import os

import numpy as np
import pytest

import skyloom
from conftest import run_under_file_size_limit
from image_helpers import CODES, NONFINITE_MSG, image_file, kv, refuse, stored_values

SHAPE = (4, 5, 6)
KEYS = [
    Ellipsis, (), 0, -1, (1, 2), (slice(1, 3),), (slice(None), slice(None), slice(None, None, 2)),
    (Ellipsis, 3), (0, Ellipsis, slice(1, 5, 3)), (slice(None, None, 3), -1, slice(2, 3)), (3, 4, 5),
    (slice(2, 10), slice(0, 5), slice(0, 6)), (np.int64(2), slice(None), 0),
]


def model_and_hdu(bitpix=16, extra=()):
    base = np.arange(np.prod(SHAPE)).reshape(SHAPE).astype(CODES[bitpix])
    f = skyloom.FITS.from_bytes(image_file(base, bitpix, extra), "r+")
    return base.copy(), f, f[0]


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_scalar_assignment_matches_numpy(key):
    model, f, h = model_and_hdu()
    h[key] = -7
    model[key] = -7
    np.testing.assert_array_equal(stored_values(f), model)


@pytest.mark.parametrize("key", KEYS, ids=repr)
@pytest.mark.parametrize("order", ["<", ">"])
def test_array_assignment_matches_numpy(key, order):
    model, f, h = model_and_hdu(bitpix=-64)
    rhs = -np.arange(np.size(model[key]), dtype="f8").reshape(np.shape(model[key])) - 0.5
    h[key] = rhs.astype(order + "f8") if rhs.ndim else rhs
    model[key] = rhs
    np.testing.assert_array_equal(stored_values(f), model)


# (BITPIX, scaling cards, a function from integers to physical values of the image's read() dtype)
SCALINGS = {
    "none-i2": (16, [], lambda k: np.asarray(k, "i2")),
    "none-u1": (8, [], lambda k: np.asarray(k % 256, "u1")),
    "unsigned-i1": (8, [kv("BZERO", "-128")], lambda k: np.asarray(k, "i1")),
    "unsigned-u2": (16, [kv("BZERO", "32768")], lambda k: np.asarray(k + 40000, "u2")),
    "unsigned-u8": (64, [kv("BZERO", "9223372036854775808")], lambda k: np.asarray(k, "i8").astype("u8") + 2 ** 63),
    "general-i4": (32, [kv("BSCALE", "0.5"), kv("BZERO", "3")], lambda k: np.asarray(k, "f8") * 0.5 + 3),
    "general-f4": (-32, [kv("BSCALE", "2"), kv("BZERO", "1")], lambda k: np.asarray(k, "f8") * 2 + 1),
    "none-f8": (-64, [], lambda k: np.asarray(k, "f8") + 0.25),
}


@pytest.mark.parametrize("key", KEYS, ids=repr)
@pytest.mark.parametrize("scaling", SCALINGS)
def test_assignment_equals_numpy_for_every_scaling_kind(scaling, key):
    bitpix, extra, physical = SCALINGS[scaling]
    f = skyloom.FITS.from_bytes(image_file(np.zeros(SHAPE, CODES[bitpix]), bitpix, extra), "r+")
    h = f[0]
    model = h.read()
    n = np.size(model[key])
    scalar, array = physical(-5), physical(np.arange(n).reshape(np.shape(model[key])) - 60)
    h[key] = scalar
    model[key] = scalar
    np.testing.assert_array_equal(h.read(), model)
    h[key] = array
    model[key] = array
    got = h.read()
    assert got.dtype == model.dtype
    np.testing.assert_array_equal(got, model)


def test_assignment_in_the_scaled_value_space():
    _, f, h = model_and_hdu(16, [kv("BZERO", "32768")])
    h[0, 0, 0] = 65535
    h[1, 1] = np.full(6, 1, "u2")
    v = stored_values(f)
    assert v[0, 0, 0] == 32767 and v[1, 1].tolist() == [-32767] * 6
    _, f, h = model_and_hdu(16, [kv("BSCALE", "2"), kv("BZERO", "0")])
    h[0, 0] = np.array([2.5, 3.0, 5.0, -1.0, 0.0, 7.0])
    h[1, 1, 1] = 2.5
    v = stored_values(f)
    assert v[0, 0].tolist() == [1, 2, 2, 0, 0, 4] and v[1, 1, 1] == 1
    # A float image with BSCALE/BZERO takes physical values too, scalars included.
    _, f, h = model_and_hdu(-32, [kv("BSCALE", "2"), kv("BZERO", "1")])
    h[0, 0, 0] = 5.0
    h[0, 0, 1] = np.float32(7)
    h[0, 1] = np.full(6, 3.0)
    v = stored_values(f)
    assert v[0, 0, :2].tolist() == [2.0, 3.0] and v[0, 1].tolist() == [1.0] * 6
    assert h[0, 0, 0] == 5.0


def test_scaled_scalar_refusals():
    _, f, h = model_and_hdu(16, [kv("BSCALE", "0.5")])
    assert refuse(f, ValueError, lambda: h.__setitem__((0, 0, 0), float("nan"))) == NONFINITE_MSG.format(16)


@pytest.mark.parametrize("value,exc", [(70000, OverflowError), (-32769, OverflowError), (2 ** 70, OverflowError),
                                       (1.5, TypeError), ("x", TypeError)])
def test_unscaled_scalar_conversion_refusals(value, exc):
    _, f, h = model_and_hdu(16)
    refuse(f, exc, lambda: h.__setitem__(0, value))


def test_unsigned_byte_scalar_range():
    _, f, h = model_and_hdu(8)
    h[0, 0, 0] = 255
    assert stored_values(f)[0, 0, 0] == 255
    refuse(f, OverflowError, lambda: h.__setitem__((0, 0, 0), -1))


def test_masked_assignment_fills_blank():
    _, f, h = model_and_hdu(16, [kv("BLANK", "-1")])
    h[2, 3] = np.ma.MaskedArray(np.arange(6, dtype="i2"), mask=[0, 1, 0, 1, 0, 0])
    assert stored_values(f)[2, 3].tolist() == [0, -1, 2, -1, 4, 5]
    _, f, h = model_and_hdu(16)
    refuse(f, ValueError, lambda: h.__setitem__(0, np.ma.MaskedArray(np.zeros((5, 6), "i2"), mask=True)))


def test_rhs_shape_must_match_exactly():
    _, f, h = model_and_hdu(16)
    msg = refuse(f, ValueError, lambda: h.__setitem__(slice(3, 4), np.zeros((5, 6), "i2")))
    assert msg == "RHS shape [5, 6] does not match indexed output shape [1, 5, 6]"
    msg = refuse(f, ValueError, lambda: h.__setitem__((0, 0), np.zeros((1, 6), "i2")))
    assert msg == "RHS shape [1, 6] does not match indexed output shape [6]"
    h[3:4] = np.ones((1, 5, 6), "i2")
    assert (stored_values(f)[3] == 1).all()


def test_rhs_refusals_leave_the_file_unchanged():
    _, f, h = model_and_hdu(16)
    assert refuse(f, ValueError, lambda: h.__setitem__(0, np.zeros((5, 6)))) == \
        "data dtype (f8) does not match HDU BITPIX=16 (expected 'i2')"
    view = np.zeros((5, 12), "i2")[:, ::2]
    msg = refuse(f, ValueError, lambda: h.__setitem__(0, view))
    assert msg.startswith("RHS must be a C-contiguous numpy array (try np.ascontiguousarray): ")
    assert refuse(f, IndexError, lambda: h.__setitem__(9, 0)) == "index 9 out of bounds for axis of size 4"
    assert refuse(f, ValueError, lambda: h.__setitem__(slice(None, None, -1), 0)) == \
        "negative or zero step is not supported"


def test_empty_selection_accepts_anything_and_writes_nothing():
    _, f, h = model_and_hdu(16)
    before = f.to_bytes()
    h[0:0] = "not even an array"
    h[:, 2:2] = np.zeros(3)
    assert f.to_bytes() == before


def test_delete_is_refused_before_the_key_is_looked_at():
    _, f, h = model_and_hdu(16)
    for key in (0, "nonsense", (1, 2, 3, 4, 5)):
        with pytest.raises(NotImplementedError) as info:
            del h[key]
        assert str(info.value) == "can't delete item"


def test_refused_write_that_changed_nothing_does_not_taint(tmp_path):
    p = tmp_path / "ro.fits"
    raw = image_file(np.zeros((3, 4), "i2"), 16)
    p.write_bytes(raw)
    f = skyloom.FITS(p, "r")
    h = f[0]
    with pytest.raises(OSError) as info:
        h[1] = 5
    assert str(info.value) == (f"item assignment: file '{p}' was opened read-only (mode \"r\"); "
                               "open it with mode \"r+\" to change it")
    # Nothing changed, so nothing is frozen: header work and reads go on.
    assert h.unit is None and h.read().tolist() == [[0] * 4] * 3
    f.close()
    assert p.read_bytes() == raw


def test_write_failing_part_way_taints_the_file(tmp_path):
    p = tmp_path / "limit.fits"
    p.write_bytes(image_file(np.zeros((8, 360), "i2"), 16))  # 720-byte rows; data in two blocks
    limit = 2 * 2880  # rows 0-3 lie below it, rows 4-7 above
    out = run_under_file_size_limit(p, limit, "h[:, 0:2] = 7")
    assert out == ["error: " + os.strerror(errno.EFBIG), "tainted: True"]
    with skyloom.FITS(p) as f:
        got = f[0].read()
    assert (got[:4, :2] == 7).all() and (got[4:] == 0).all() and (got[:, 2:] == 0).all()


MASKED_SCALARS = [np.ma.masked, np.ma.MaskedArray(3.0, mask=True), np.ma.MaskedArray(np.int16(3), mask=True)]


@pytest.mark.parametrize("extra", [[], [kv("BZERO", "32768")], [kv("BSCALE", "2"), kv("BZERO", "10")]],
                         ids=["unscaled", "unsigned", "general"])
@pytest.mark.parametrize("value", MASKED_SCALARS, ids=["masked", "f8", "i2"])
def test_masked_scalar_stores_blank(extra, value):
    _, f, h = model_and_hdu(16, extra + [kv("BLANK", "-999")])
    h[1, 2] = value
    v = stored_values(f)
    assert (v[1, 2] == -999).all() and (v[1, 1] != -999).all()
    assert h.read(mask_blank=True).mask.sum() == 6


def test_unmasked_0d_scalar_is_converted():
    _, f, h = model_and_hdu(16, [kv("BSCALE", "2"), kv("BZERO", "10"), kv("BLANK", "-999")])
    h[0, 0, 0] = np.ma.MaskedArray(14.0, mask=False)
    assert stored_values(f)[0, 0, 0] == 2


@pytest.mark.parametrize("bitpix,bzero,value,exc", [
    (16, "32768", -1.0, OverflowError),
    (16, "32768", 3.5, ValueError),
    (16, "32768", np.nan, ValueError),
    (16, "32768", np.int32(-1), OverflowError),
    (16, "32768", np.int64(65536), OverflowError),
    (8, "-128", np.int16(200), OverflowError),
    (8, "-128", np.uint8(200), OverflowError),
    (8, "-128", np.float64(128.0), OverflowError),
    (16, "32768", np.float32(-1.0), OverflowError),
    (16, "32768", 65536.0, OverflowError),
    (16, "32768", float("inf"), OverflowError),
    (16, "32768", 2 ** 70, OverflowError),
    (64, "9223372036854775808", -1, OverflowError),
    (64, "9223372036854775808", 2 ** 64, OverflowError),
    (64, "9223372036854775808", 1.8446744073709552e19, OverflowError),
    (16, "32768", 1 + 0j, TypeError),
    (16, "32768", np.complex64(1), TypeError),
    (16, "32768", "7", TypeError),
])
def test_unsigned_convention_scalar_must_survive_the_cast(bitpix, bzero, value, exc):
    """numpy would wrap these silently into the scaled type; they are refused instead."""
    _, f, h = model_and_hdu(bitpix, [kv("BZERO", bzero)])
    refuse(f, exc, lambda: h.__setitem__((0, 0, 0), value))


def test_unsigned_convention_takes_exact_scalars_of_any_type():
    _, f, h = model_and_hdu(16, [kv("BZERO", "32768")])
    for i, v in enumerate([3.0, np.float32(7), np.int32(65535), np.uint16(0), True, np.True_]):
        h[0, 0, i] = v
    assert h[0, 0, :6].tolist() == [3, 7, 65535, 0, 1, 1]
    _, f, h = model_and_hdu(64, [kv("BZERO", "9223372036854775808")])
    h[0, 0, 0:3] = [2 ** 64 - 1, 0, 2.0 ** 63]
    assert h[0, 0, :3].tolist() == [2 ** 64 - 1, 0, 2 ** 63]


@pytest.mark.parametrize("bitpix, extra, value, exc", [
    (16, [], np.True_, None),
    (16, [], np.False_, None),
    (-64, [], np.True_, None),
    (-32, [], np.complex128(1 + 2j), TypeError),
    (-64, [], 1 + 0j, TypeError),
    (16, [kv("BSCALE", "2")], np.complex64(2), TypeError),
    (16, [kv("BSCALE", "2")], "4", TypeError),
    (16, [], 1.5, TypeError),
])
def test_scalar_kinds_decided_without_numpy_casts(bitpix, extra, value, exc):
    _, f, h = model_and_hdu(bitpix, extra)
    if exc is None:
        h[0, 0, 0] = value
        assert h[0, 0, 0] == int(bool(value))
    else:
        refuse(f, exc, lambda: h.__setitem__((0, 0, 0), value))


SEQUENCE_CASES = [
    (16, [], (slice(0, 2), 0, 0), [9, -9]),
    (8, [], (0, 0, slice(1, 4)), (1, 2, 255)),
    (-32, [], (0, slice(0, 2), slice(0, 2)), [[0.5, 1], [True, -2.25]]),
    (16, [kv("BZERO", 32768)], (0, 0, slice(0, 3)), [0, 65535, 7]),
    (64, [], (slice(0, 1), 0, slice(0, 2)), [[2 ** 62, -(2 ** 63)]]),
]


@pytest.mark.parametrize("bitpix, extra, key, value", SEQUENCE_CASES)
def test_list_and_tuple_values_are_assigned_element_by_element(bitpix, extra, key, value):
    f = skyloom.FITS.from_bytes(image_file(np.zeros(SHAPE, CODES[bitpix]), bitpix, extra), "r+")
    h = f[0]
    expected = h.read()
    expected[key] = np.array(value, dtype=object).astype(expected.dtype)
    h[key] = value
    np.testing.assert_array_equal(h.read(), expected)


@pytest.mark.parametrize("bitpix, extra, value, exc", [
    (16, [], [1, 70000], OverflowError),
    (16, [kv("BZERO", 32768)], [1, -1], OverflowError),
    (16, [], [1, 1.5], TypeError),
    (16, [], [1, None], TypeError),
    (16, [], [1, "2"], TypeError),
    (-32, [], [1, 2j], TypeError),
    (16, [], [[1, 2], [3]], TypeError),
    (16, [], [1, 2, 3], ValueError),  # shape (3,) against a selection of shape (2,)
])
def test_sequence_value_refusals_leave_the_file_unchanged(bitpix, extra, value, exc):
    f = skyloom.FITS.from_bytes(image_file(np.zeros(SHAPE, CODES[bitpix]), bitpix, extra), "r+")
    refuse(f, exc, lambda: f[0].__setitem__((0, 0, slice(0, 2)), value))


def test_sequences_through_write_and_extend():
    f = skyloom.FITS.from_bytes(image_file(np.zeros((2, 3), "i2"), 16), "r+")
    h = f[0]
    h.write([[1, 2, 3], [4, 5, 6]])
    h.extend(((7, 8, 9),))
    assert h.read().tolist() == [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
    refuse(f, OverflowError, lambda: h.write([[1, 2, 3], [4, 5, 1 << 20]]))
