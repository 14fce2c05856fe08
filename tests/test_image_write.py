"""ImageHDU.write: whole and boxed writes, the reverse transforms, masked
input, and refusals that leave the file untouched."""
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import FIXTURES, needs
from image_helpers import (CODES, MASKED_MSG, NONFINITE_MSG, OVERFLOW_MSG, hdu_of, image_file, image_hdu_bytes,
                           kv, refuse, stored_values)


# ---- whole and boxed writes ----------------------------------------------------------

@pytest.mark.parametrize("bitpix", [8, 16, 32, 64, -32, -64])
def test_whole_write_little_and_big_endian_give_identical_bytes(bitpix):
    code = CODES[bitpix]
    data = (np.arange(60).reshape(3, 4, 5) * 3 - 7).astype(code) if code != "u1" else \
        np.arange(60, dtype="u1").reshape(3, 4, 5)
    outs = []
    for order in ("<", ">"):
        f, h = hdu_of((3, 4, 5), bitpix)
        h.write(data.astype(data.dtype.newbyteorder(order)) if code != "u1" else data)
        outs.append(f.to_bytes())
        np.testing.assert_array_equal(h.read(), data)
    assert outs[0] == outs[1]
    # The bytes on disk are the big-endian values, padding untouched.
    want = image_file(data, bitpix)
    assert outs[0] == want


def test_write_never_changes_the_header_or_the_size():
    f, h = hdu_of((4, 6), 16, [kv("BZERO", "32768")])
    before = f.to_bytes()
    h.write(np.full((4, 6), 7, "u2"))
    after = f.to_bytes()
    assert len(after) == len(before) and after[:2880] == before[:2880]
    assert f[0].read().tolist() == [[7] * 6] * 4


@pytest.mark.parametrize("hdu_shape,data_shape,start", [
    ((100, 64), (10, 64), [5, 0]),
    ((100, 200), (10, 50), [5, 20]),
    ((100, 200), (10, 50), (90, 150)),
    ((4, 5, 6), (2, 1, 6), [1, 4, 0]),
    ((4, 5, 6), (4, 5, 6), None),
    ((4, 5, 6), (1, 1, 1), [3, 4, 5]),
])
def test_box_write_lands_where_numpy_assignment_would(hdu_shape, data_shape, start):
    f, h = hdu_of(hdu_shape, 32, fill=-1)
    data = np.arange(np.prod(data_shape), dtype="<i4").reshape(data_shape)
    h.write(data, start)
    model = np.full(hdu_shape, -1, "i4")
    s = start or [0] * len(hdu_shape)
    model[tuple(slice(a, a + n) for a, n in zip(s, data_shape))] = data
    np.testing.assert_array_equal(stored_values(f), model)


def test_box_write_keyword_arguments_and_numpy_start():
    f, h = hdu_of((6, 4), 8)
    h.write(data=np.ones((2, 2), "u1"), start=np.array([4, 2]))
    assert stored_values(f)[4:, 2:].tolist() == [[1, 1], [1, 1]]
    assert stored_values(f).sum() == 4


def test_empty_input_touches_nothing():
    f, h = hdu_of((4, 5), 16)
    before = f.to_bytes()
    h.write(np.zeros((0, 5), ">i2"))
    h.write(np.zeros((4, 0), "i2"), [0, 5])
    assert f.to_bytes() == before


def test_write_on_a_second_hdu_uses_its_data_start():
    raw = image_hdu_bytes(np.zeros(10, "u1"), 8) + image_hdu_bytes(np.zeros((3, 3), "f4"), -32, primary=False)
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[1].write(np.eye(3, dtype="f4"), [0, 0])
    np.testing.assert_array_equal(f[1].read(), np.eye(3))
    assert f[0].read().tolist() == [0] * 10


# ---- the unsigned convention and general scaling -------------------------------------

@pytest.mark.parametrize("bitpix,bzero,values,stored", [
    (8, "-128", np.array([-128, 0, 127], "i1"), [0, 128, 255]),
    (16, "32768", np.array([0, 32768, 65535], "u2"), [-32768, 0, 32767]),
    (32, "2147483648", np.array([0, 2 ** 32 - 1], ">u4"), [-2 ** 31, 2 ** 31 - 1]),
    (64, "9223372036854775808", np.array([0, 2 ** 63 - 1, 2 ** 64 - 1], "u8"), [-2 ** 63, -1, 2 ** 63 - 1]),
])
def test_unsigned_convention_reverse(bitpix, bzero, values, stored):
    f, h = hdu_of(values.shape, bitpix, [kv("BSCALE", "1"), kv("BZERO", bzero)])
    h.write(values)
    assert stored_values(f).tolist() == stored
    np.testing.assert_array_equal(h.read(), values)
    # The stored type is accepted too, as stored values.
    h.write(np.array(stored, CODES[bitpix])[::-1].copy())
    assert stored_values(f).tolist() == stored[::-1]


def test_general_reverse_rounds_half_to_even():
    f, h = hdu_of((6,), 16, [kv("BSCALE", "2"), kv("BZERO", "0")])
    h.write(np.array([3.0, 5.0, -3.0, 1.0, 7.0, -65536.0]))
    assert stored_values(f).tolist() == [2, 2, -2, 0, 4, -32768]


def test_general_reverse_with_offset():
    f, h = hdu_of((3,), 32, [kv("BSCALE", "0.5"), kv("BZERO", "100")])
    h.write(np.array([100.0, 100.5, 99.0], ">f8"))
    assert stored_values(f).tolist() == [0, 1, -2]


@pytest.mark.parametrize("bitpix,values,msg", [
    (16, [1.0, np.nan], NONFINITE_MSG.format(16)),
    (32, [np.inf, 0.0], NONFINITE_MSG.format(32)),
    (16, [70000.0], OVERFLOW_MSG.format(16, "-32768", "32767")),
    (8, [-2.0], OVERFLOW_MSG.format(8, "0", "255")),
    (64, [2.0 ** 64], OVERFLOW_MSG.format(64, "-9223372036854775808", "9223372036854775807")),
])
def test_general_reverse_refusals_leave_the_file_unchanged(bitpix, values, msg):
    f, h = hdu_of((len(values),), bitpix, [kv("BSCALE", "2"), kv("BZERO", "0")], fill=5)
    assert refuse(f, ValueError, lambda: h.write(np.array(values))) == msg


@pytest.mark.parametrize("bitpix", [-32, -64])
def test_scaled_float_image_round_trips_physical_values(bitpix):
    """float64 input to a float image with BSCALE/BZERO is physical: reverse-scaled."""
    f, h = hdu_of((2, 3), bitpix, [kv("BSCALE", "2.0"), kv("BZERO", "1.0")])
    h.write(np.array([[3.0, 5.0, 1.0], [-1.0, 2.0, 0.0]]))
    assert stored_values(f).tolist() == [[1.0, 2.0, 0.0], [-1.0, 0.5, -0.5]]
    before = f.to_bytes()
    h.write(h.read())
    assert f.to_bytes() == before


def test_scaled_float32_image_takes_float32_as_stored():
    f, h = hdu_of((2,), -32, [kv("BSCALE", "2.0"), kv("BZERO", "1.0")])
    h.write(np.array([3.0, 5.0], "f4"))
    assert stored_values(f).tolist() == [3.0, 5.0]


@pytest.mark.parametrize("bitpix,extra,data,msg", [
    (16, [], np.zeros(2), "data dtype (f8) does not match HDU BITPIX=16 (expected 'i2')"),
    (16, [kv("BZERO", "32768")], np.zeros(2),
     "data dtype (f8) does not match HDU BITPIX=16 (expected 'i2' or scaled 'u2')"),
    (8, [kv("BZERO", "-128")], np.zeros(2, "u2"),
     "data dtype (u2) does not match HDU BITPIX=8 (expected 'u1' or scaled 'i1')"),
    (32, [kv("BSCALE", "2")], np.zeros(2, "f4"),
     "data dtype (f4) does not match HDU BITPIX=32 (expected 'i4' or scaled 'f8')"),
    (-32, [], np.zeros(2, "i4"), "data dtype (i4) does not match HDU BITPIX=-32 (expected 'f4')"),
    (64, [], np.zeros(2, "u8"), "data dtype (u8) does not match HDU BITPIX=64 (expected 'i8')"),
    (16, [], np.zeros(2, "?"), "data dtype (b1) does not match HDU BITPIX=16 (expected 'i2')"),
])
def test_dtype_refusals(bitpix, extra, data, msg):
    f, h = hdu_of((2,), bitpix, extra)
    assert refuse(f, ValueError, lambda: h.write(data)) == msg


# ---- masked input -------------------------------------------------------------------------

def test_masked_all_false_writes_the_data_without_blank():
    f, h = hdu_of((3,), 16)
    h.write(np.ma.MaskedArray(np.array([1, 2, 3], "i2"), mask=[False] * 3))
    h.write(np.ma.MaskedArray(np.array([4, 5, 6], "i2")))  # nomask
    assert stored_values(f).tolist() == [4, 5, 6]


def test_masked_input_needs_blank_on_integer_images():
    f, h = hdu_of((3,), 16)
    data = np.ma.MaskedArray(np.array([1, 2, 3], "i2"), mask=[False, True, False])
    assert refuse(f, ValueError, lambda: h.write(data)) == MASKED_MSG


@pytest.mark.parametrize("bitpix,extra,data,stored", [
    (16, [kv("BLANK", "-99")], np.array([1, 2, 3], "i2"), [1, -99, 3]),
    (16, [kv("BZERO", "32768"), kv("BLANK", "-32768")], np.array([1, 2, 3], "u2"), [-32767, -32768, -32765]),
    (16, [kv("BZERO", "32768"), kv("BLANK", "7")], np.array([1, 2, 3], "i2"), [1, 7, 3]),
    (8, [kv("BZERO", "-128"), kv("BLANK", "255")], np.array([-128, 0, 127], "i1"), [0, 255, 255]),
    (64, [kv("BZERO", "9223372036854775808"), kv("BLANK", "-1")], np.array([0, 5, 2 ** 64 - 1], "u8"),
     [-2 ** 63, -1, 2 ** 63 - 1]),
    (16, [kv("BSCALE", "0.5"), kv("BZERO", "100"), kv("BLANK", "-32768")], np.array([100.0, 0.0, 101.0]),
     [0, -32768, 2]),
])
def test_masked_positions_get_blank_in_stored_space(bitpix, extra, data, stored):
    f, h = hdu_of((3,), bitpix, extra)
    h.write(np.ma.MaskedArray(data, mask=[False, True, False]))
    assert stored_values(f).tolist() == stored


def test_masked_blank_beyond_2_53_is_stored_exactly_under_general_scaling():
    blank = 2 ** 62 + 1  # not representable in float64
    f, h = hdu_of((3,), 64, [kv("BSCALE", "2"), kv("BZERO", "0"), kv("BLANK", str(blank))])
    h.write(np.ma.MaskedArray(np.array([4.0, 0.0, -6.0]), mask=[False, True, False]))
    assert stored_values(f).tolist() == [2, blank, -3]
    assert h.read(mask_blank=True).mask.tolist() == [False, True, False]


def test_masked_blank_outside_the_stored_range_is_refused_under_general_scaling():
    f, h = hdu_of((2,), 16, [kv("BSCALE", "2"), kv("BLANK", "40000")])
    data = np.ma.MaskedArray(np.array([4.0, 0.0]), mask=[False, True])
    assert refuse(f, ValueError, lambda: h.write(data)) == OVERFLOW_MSG.format(16, "-32768", "32767")


def test_masked_float_image_gets_nan():
    f, h = hdu_of((3,), -32)
    h.write(np.ma.MaskedArray(np.array([1, 2, 3], "f4"), mask=[True, False, False]))
    v = stored_values(f)
    assert np.isnan(v[0]) and v[1:].tolist() == [2.0, 3.0]


# ---- argument and geometry refusals -----------------------------------------------------------

@pytest.mark.parametrize("data,start,exc,msg", [
    (np.zeros(5, "i2"), None, ValueError, "data has 1 axes, HDU has 2"),
    (np.zeros((2, 5), "i2"), [1], ValueError, "start has 1 components, expected 2"),
    (np.zeros((2, 5), "i2"), [1, -1], ValueError, "start[1] must be >= 0, got -1"),
    (np.zeros((2, 5), "i2"), [-3, -1], ValueError, "start[0] must be >= 0, got -3"),
    (np.zeros((10, 5), "i2"), [95, 0], ValueError, "axis 0: start (95) + data shape (10) exceeds HDU dim (100)"),
    (np.zeros((2, 6), "i2"), None, ValueError, "axis 1: start (0) + data shape (6) exceeds HDU dim (5)"),
    (np.zeros((2, 5), "i2"), [0, 2 ** 63 - 1], ValueError,
     "axis 1: start (9223372036854775807) + data shape (5) exceeds HDU dim (5)"),
    (np.zeros((2, 5), "i2"), "00", TypeError, "Can't extract `str` to `Vec`"),
])
def test_geometry_refusals(data, start, exc, msg):
    f, h = hdu_of((100, 5), 16)
    assert refuse(f, exc, lambda: h.write(data, start)) == msg


def test_non_contiguous_input_is_refused_not_copied():
    f, h = hdu_of((4, 4), 16)
    view = np.zeros((4, 8), "i2")[:, ::2]
    msg = refuse(f, ValueError, lambda: h.write(view))
    assert msg.startswith("data must be a C-contiguous numpy array (try np.ascontiguousarray): ")
    assert "Error: " in msg


def test_objects_without_dtype_fail_on_the_attribute():
    f, h = hdu_of((2,), 16)
    refuse(f, AttributeError, lambda: h.write({1, 2}))
    refuse(f, TypeError, lambda: h.write(np.zeros(2, "i2"), 5))


def test_closed_and_tainted_files_refuse_writes():
    f, h = hdu_of((2,), 16)
    h2 = skyloom.FITS.from_bytes(f.to_bytes(), "r+")[0]
    f.close()
    with pytest.raises(OSError) as info:
        h.write(np.zeros(2, "i2"))
    assert str(info.value) == "file is closed"
    h2._force_taint()
    with pytest.raises(OSError, match="indeterminate state"):
        h2.write(np.zeros(2, "i2"))


def test_os_refusal_does_not_taint(tmp_path):
    p = tmp_path / "ro.fits"
    p.write_bytes(image_file(np.arange(4, dtype="i2"), 16))
    with skyloom.FITS(p, "r") as f:
        h = f[0]
        with pytest.raises(OSError) as info:
            h.write(np.zeros(4, "i2"))
        assert str(info.value) == (f"write: file '{p}' was opened read-only (mode \"r\"); "
                                   "open it with mode \"r+\" to change it")
        # Not tainted: header work and fresh reads go on.
        assert h.unit is None and h.read().tolist() == [0, 1, 2, 3]
    assert p.read_bytes() == image_file(np.arange(4, dtype="i2"), 16)


# ---- files other software accepts ---------------------------------------------------

def fitsverify_ok(path):
    out = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True).stdout
    return "and 0 error(s)" in out, out


@needs("fitsverify")
def test_written_files_pass_fitsverify(tmp_path):
    p = tmp_path / "w.fits"
    raw = (image_hdu_bytes(np.zeros((30, 40), "i2"), 16, [kv("BZERO", "32768"), kv("BLANK", "-32768"),
                                                          "EXTEND  =                    T"])
           + image_hdu_bytes(np.zeros((5, 6, 7), "f8"), -64, [kv("BSCALE", "2"), kv("BZERO", "1")], primary=False))
    p.write_bytes(raw)
    with skyloom.FITS(p, "r+") as f:
        f[0].write(np.ma.MaskedArray(np.arange(1200, dtype="u2").reshape(30, 40) * 50,
                                     mask=np.arange(1200).reshape(30, 40) % 7 == 0))
        f[0].write(np.full((3, 5), 65535, ">u2"), [10, 20])
        f[1].write(np.linspace(-5, 5, 210).reshape(5, 6, 7))
    ok, out = fitsverify_ok(p)
    assert ok, out
    with skyloom.FITS(p) as f:
        a = f[0].read(mask_blank=True)
        mask = np.arange(1200).reshape(30, 40) % 7 == 0
        mask[10:13, 20:25] = False
        np.testing.assert_array_equal(a.mask, mask)
        assert a[10, 20] == 65535
        np.testing.assert_allclose(f[1].read(), np.linspace(-5, 5, 210).reshape(5, 6, 7))


def test_write_matches_the_fixture_bytes_of_other_software(tmp_path):
    """Writing back what was read reproduces files written elsewhere, byte for byte."""
    for name, index in [("img_uint16.fits", 0), ("img_f64_cube.fits", 1), ("img_scaled_blank.fits", 0)]:
        original = (FIXTURES / name).read_bytes()
        p = tmp_path / name
        p.write_bytes(original)
        with skyloom.FITS(p, "r+") as f:
            h = f[index]
            h.write(h.read(mask_blank=h.bitpix > 0))
        assert p.read_bytes() == original, name
