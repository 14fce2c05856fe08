"""ImageHDU reads: whole images, selections, scaling, masks, getters."""
import os

import numpy as np
import pytest

import skyloom
from conftest import FIXTURES, header_bytes
from image_helpers import image_file, image_hdu_bytes, kv

CUBE = np.load(FIXTURES / "img_f64_cube.npy")
UINT16 = np.load(FIXTURES / "img_uint16.npy")

FLOAT_MASK_MSG = (
    "mask_blank=True is not valid on float BITPIX ({}); the FITS standard forbids BLANK on "
    "floating-point arrays (NaN serves that role).  Use mask_blank=False, or post-process with "
    "numpy.isnan.")
NO_DATA = "HDU has NAXIS=0 (no data section)"


def open_bytes(raw, mode="r"):
    return skyloom.FITS.from_bytes(raw, mode)


# ---- files written by other software -------------------------------------

def test_fixture_uint16_reads_as_unsigned():
    with skyloom.FITS(FIXTURES / "img_uint16.fits") as f:
        h = f[0]
        a = h.read()
        assert a.dtype == np.uint16
        np.testing.assert_array_equal(a, UINT16)
        # The HDU's own type stays the stored one.
        assert h.dtype == np.dtype("int16") and h.bitpix == 16
        raw = h.read(scale=False)
        assert raw.dtype == np.int16
        np.testing.assert_array_equal(raw.view(np.uint16) ^ np.uint16(0x8000), UINT16)


def test_fixture_scaled_blank_physical_raw_and_mask():
    physical = np.load(FIXTURES / "img_scaled_blank.npy")
    stored = np.load(FIXTURES / "img_scaled_blank.raw.npy")
    mask = np.load(FIXTURES / "img_scaled_blank.mask.npy")
    assert mask.any()
    with skyloom.FITS(FIXTURES / "img_scaled_blank.fits") as f:
        h = f[0]
        a = h.read()
        assert a.dtype == np.float64
        np.testing.assert_array_equal(a, physical)  # BLANK pixels scaled too, not NaN
        raw = h.read(scale=False)
        assert raw.dtype == np.int16
        np.testing.assert_array_equal(raw, stored)
        m = h.read(mask_blank=True)
        assert isinstance(m, np.ma.MaskedArray)
        np.testing.assert_array_equal(m.mask, mask)
        np.testing.assert_array_equal(m.data, physical)
        m_raw = h.read(scale=False, mask_blank=True)
        np.testing.assert_array_equal(m_raw.data, stored)
        np.testing.assert_array_equal(m_raw.mask, mask)


@pytest.mark.parametrize("name", ["img_f64_cube.fits", "img_f64_cube.fits.gz"])
def test_fixture_cube_with_nan_and_inf(name):
    assert np.isnan(CUBE).any() and np.isinf(CUBE).any()
    with skyloom.FITS(FIXTURES / name) as f:
        h = f["CUBE"]
        a = h.read()
        assert a.dtype == np.float64 and a.shape == (4, 5, 6)
        np.testing.assert_array_equal(a, CUBE)
        assert (h.shape, h.ndim, h.size, len(h), h.bitpix) == ((4, 5, 6), 3, 120, 4, -64)


# ---- selections ---------------------------------------------------------------

SELECTIONS = [
    (), Ellipsis, 0, -1, 3, slice(None), slice(1, 3), slice(None, None, 2), slice(1, None, 3),
    slice(-3, -1), slice(10, 20), slice(2, 2), (0, 0), (1, 2, 3), (-1, -2, -3), (0, slice(None), 2),
    (Ellipsis, 1), (1, Ellipsis), (Ellipsis, slice(None, None, 2), 0), (slice(None), slice(1, 4)),
    (slice(1, 3), slice(None), slice(None, None, 5)), (2, slice(None, None, 2), slice(4, 100)),
    (np.int64(1), np.int32(-1)), (slice(0, 4), slice(0, 5), slice(0, 6)), (Ellipsis, 5),
    (slice(None, None, 10), 0, 0),
]


@pytest.mark.parametrize("key", SELECTIONS, ids=repr)
def test_selection_matches_numpy_indexing(key):
    with skyloom.FITS(FIXTURES / "img_f64_cube.fits") as f:
        got = f[1][key]
    want = CUBE[key]
    assert np.asarray(got).dtype == want.dtype
    assert np.shape(got) == np.shape(want)
    np.testing.assert_array_equal(got, want)
    if np.ndim(want) == 0:
        assert isinstance(got, np.generic)


@pytest.mark.parametrize("key", [(slice(3, 9), slice(None, None, 5)), 7, (slice(None), -1), (2, 3)], ids=repr)
def test_selection_is_scaled_like_numpy_of_the_scaled_image(key):
    with skyloom.FITS(FIXTURES / "img_uint16.fits") as f:
        got = f[0][key]
    assert np.asarray(got).dtype == np.uint16
    np.testing.assert_array_equal(got, UINT16[key])


def test_empty_selection_keeps_the_native_dtype_and_needs_no_file():
    f = skyloom.FITS(FIXTURES / "img_uint16.fits")
    h = f[0]
    assert h[3:7].dtype == np.uint16
    f.close()
    e = h[2:2]
    assert e.dtype == np.int16 and e.shape == (0, 24)
    assert h[:, 5:5].shape == (18, 0)


@pytest.mark.parametrize("key,exc,msg", [
    (4, IndexError, "index 4 out of bounds for axis of size 4"),
    (-5, IndexError, "index -5 out of bounds for axis of size 4"),
    ((0, 5), IndexError, "index 5 out of bounds for axis of size 5"),
    ((0, 0, -7), IndexError, "index -7 out of bounds for axis of size 6"),
    (slice(None, None, -1), ValueError, "negative or zero step is not supported"),
    (slice(None, None, 0), ValueError, "negative or zero step is not supported"),
    ((0, slice(1, 2, np.int64(0))), ValueError, "negative or zero step is not supported"),
    ((Ellipsis, Ellipsis), ValueError, "an index can only have a single ellipsis"),
    ([1, 2], ValueError, "unsupported index type (expected int, slice, or Ellipsis)"),
    (1.5, ValueError, "unsupported index type (expected int, slice, or Ellipsis)"),
    ("1", ValueError, "unsupported index type (expected int, slice, or Ellipsis)"),
    (np.array([1]), ValueError, "unsupported index type (expected int, slice, or Ellipsis)"),
    (2 ** 70, ValueError, "unsupported index type (expected int, slice, or Ellipsis)"),
    ((0, 0, 0, 0), ValueError, "too many indices for array: HDU has 3 axes, got 4 explicit"),
    ((0, Ellipsis, 0, 0, 0), ValueError, "too many indices for array: HDU has 3 axes, got 4 explicit"),
    # The first bad entry decides.
    ((9, 1.5), IndexError, "index 9 out of bounds for axis of size 4"),
    ((1.5, 9), ValueError, "unsupported index type (expected int, slice, or Ellipsis)"),
], ids=repr)
def test_selection_refusals(key, exc, msg):
    with skyloom.FITS(FIXTURES / "img_f64_cube.fits") as f:
        with pytest.raises(exc) as info:
            f[1][key]
    assert str(info.value) == msg


# ---- scaling conventions -------------------------------------------------------

@pytest.mark.parametrize("bitpix,bzero,stored,want,dtype", [
    (8, "-128", [0, 128, 255], [-128, 0, 127], np.int8),
    (16, "32768", [-32768, 0, 32767], [0, 32768, 65535], np.uint16),
    (32, "2147483648", [-2 ** 31, -1, 2 ** 31 - 1], [0, 2 ** 31 - 1, 2 ** 32 - 1], np.uint32),
    (64, "9223372036854775808", [-2 ** 63, -1, 0, 2 ** 63 - 1], [0, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1],
     np.uint64),
    (16, "32768.5", [0, 2], [32768.5, 32770.5], np.float64),
    (16, "-0.0", [5, -5], [5, -5], np.int16),
    (-32, "1.0", [1.5, -2.0], [2.5, -1.0], np.float64),
])
def test_unsigned_and_general_scaling_on_read(bitpix, bzero, stored, want, dtype):
    stored = np.array(stored, dtype={8: "u1", 16: "i2", 32: "i4", 64: "i8", -32: "f4"}[bitpix])
    raw = image_file(stored, bitpix, [kv("BSCALE", "1"), kv("BZERO", bzero)])
    h = open_bytes(raw)[0]
    a = h.read()
    assert a.dtype == dtype
    assert a.tolist() == want
    assert h[1] == want[1]
    np.testing.assert_array_equal(h.read(scale=False), stored)


def test_general_scaling_gives_float64():
    raw = image_file(np.array([3, -4], "i2"), 16, [kv("BSCALE", "2"), kv("BZERO", "1")])
    a = open_bytes(raw)[0].read()
    assert a.dtype == np.float64 and a.tolist() == [7.0, -7.0]


def test_mask_blank_without_blank_gives_nomask():
    for extra in ([], [kv("BLANK", "'abc'")], [kv("BLANK", "3.5")]):
        h = open_bytes(image_file(np.arange(6, dtype="i2").reshape(2, 3), 16, extra))[0]
        m = h.read(mask_blank=True)
        assert isinstance(m, np.ma.MaskedArray)
        assert m.mask is np.ma.nomask


def test_mask_blank_compares_stored_values():
    stored = np.array([0, 5, 0, -32768], "i2")
    h = open_bytes(image_file(stored, 16, [kv("BZERO", "32768"), kv("BLANK", "0")]))[0]
    m = h.read(mask_blank=True)
    assert m.mask.tolist() == [True, False, True, False]
    assert m.data.tolist() == [32768, 32773, 32768, 0]


@pytest.mark.parametrize("bitpix", [-32, -64])
def test_mask_blank_refused_on_float_images(bitpix):
    h = open_bytes(image_file(np.zeros(3), bitpix))[0]
    with pytest.raises(ValueError) as info:
        h.read(mask_blank=True)
    assert str(info.value) == FLOAT_MASK_MSG.format(bitpix)


def test_bool_arguments_are_strict():
    h = open_bytes(image_file(np.zeros(3, "u1"), 8))[0]
    with pytest.raises(TypeError, match="scale"):
        h.read(scale=1)
    with pytest.raises(TypeError, match="mask_blank"):
        h.read(mask_blank="yes")
    assert h.read(scale=np.bool_(False)).dtype == np.uint8


# ---- layout, empty images, failures ----------------------------------------------

def test_extension_reads_at_its_own_data_start():
    a = np.arange(12, dtype="i4").reshape(3, 4)
    b = np.arange(20, dtype="f4").reshape(5, 4) / 4
    raw = (image_hdu_bytes(a, 32) + image_hdu_bytes(b, -32, ["EXTNAME = 'B       '"], primary=False))
    f = open_bytes(raw)
    np.testing.assert_array_equal(f[0].read(), a)
    np.testing.assert_array_equal(f["B"].read(), b)
    np.testing.assert_array_equal(f["B"][1:3, ::3], b[1:3, ::3])


def test_naxis_zero_answers_getters_and_refuses_reads():
    h = open_bytes(header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                                 "NAXIS   =                    0"]))[0]
    assert (len(h), h.size, h.shape, h.ndim, h.bitpix, h.unit) == (0, 0, (), 0, 8, None)
    for op in (h.read, lambda: h[0], lambda: h[()]):
        with pytest.raises(ValueError) as info:
            op()
        assert str(info.value) == NO_DATA
    assert repr(h) == ("  file: mem://\n  extension: 0\n  type: IMAGE_HDU\n  image info:\n"
                       "    data type: u1\n    dims: []\n")


def test_repr_shows_extname_and_unit():
    raw = image_hdu_bytes(np.zeros(1, "u1"), 8) + image_hdu_bytes(
        np.zeros((2, 3), "f4"), -32, ["EXTNAME = 'SCI     '", "BUNIT   = 'adu/s   '"], primary=False)
    h = open_bytes(raw)[1]
    assert h.unit == "adu/s"
    assert repr(h) == ("  file: mem://\n  extension: 1\n  type: IMAGE_HDU\n  extname: SCI\n  image info:\n"
                       "    data type: f4\n    dims: [2, 3]\n    unit: adu/s\n")


def test_zero_length_axis_reads_empty_scaled_without_the_file():
    raw = header_bytes(["SIMPLE  =                    T", "BITPIX  =                   16",
                        "NAXIS   =                    2", "NAXIS1  =                    4",
                        "NAXIS2  =                    0", "BZERO   =                32768"])
    f = open_bytes(raw)
    h = f[0]
    f.close()
    a = h.read()
    assert a.dtype == np.uint16 and a.shape == (0, 4)


def test_closed_file_keeps_getters_and_refuses_reads():
    f = skyloom.FITS(FIXTURES / "img_uint16.fits")
    h = f[0]
    f.close()
    assert (h.shape, h.dtype, len(h)) == ((18, 24), np.dtype("i2"), 18)
    for op in (h.read, lambda: h[0]):
        with pytest.raises(OSError) as info:
            op()
        assert str(info.value) == "file is closed"


def test_truncated_data_unit_fails_but_a_selection_inside_reads():
    data = np.arange(100 * 50, dtype=">i2").reshape(100, 50)
    raw = header_bytes(["SIMPLE  =                    T", "BITPIX  =                   16",
                        "NAXIS   =                    2", "NAXIS1  =                   50",
                        "NAXIS2  =                  100"]) + data.tobytes()[:4000]
    h = open_bytes(raw)[0]
    with pytest.raises(OSError) as info:
        h.read()
    assert str(info.value) == "HDU 0: data unit cut short: bytes 2880 to 12880 were wanted but the file is 6880 bytes long"
    np.testing.assert_array_equal(h[:40], data[:40])
    with pytest.raises(OSError) as info:
        h[40]
    assert str(info.value) == "HDU 0: data unit cut short: bytes 2880 to 6980 were wanted but the file is 6880 bytes long"


@pytest.mark.parametrize("shape", [(8, 16), (512, 256)])  # held and released byte work
def test_a_file_cut_short_by_another_program_after_a_read_fails_the_same(tmp_path, shape):
    data = np.arange(shape[0] * shape[1], dtype="i2").reshape(shape)
    path = tmp_path / "cut.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(data)
    with skyloom.FITS(path, "r") as f:
        h = f[0]
        np.testing.assert_array_equal(h.read(), data)  # the file's length is seen
        os.truncate(path, 2880 + data.nbytes // 2)
        end = 2880 + data.nbytes
        for op, want_end in ((h.read, end), (lambda: h[shape[0] // 2:, :], end), (lambda: h[-1], end)):
            with pytest.raises(OSError) as info:
                op()
            assert str(info.value) == (f"HDU 0: data unit cut short: bytes 2880 to {want_end} were wanted but the "
                                       f"file is {2880 + data.nbytes // 2} bytes long")
        np.testing.assert_array_equal(h[:shape[0] // 4], data[:shape[0] // 4])


def test_hostile_shape_is_refused_before_allocation():
    # 2^62 elements: far beyond the file; must fail cleanly, not allocate.
    raw = header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                        "NAXIS   =                    2", "NAXIS1  =           4294967296",
                        "NAXIS2  =           1073741824"])
    h = open_bytes(raw, "r")[0]
    short = "^HDU 0: data unit cut short: bytes 2880 to 4611686018427390784 were wanted but the file is 2880 bytes long$"
    with pytest.raises(OSError, match=short):
        h.read()
    with pytest.raises(OSError, match=short):
        h[-1, -1]


def test_taint_is_tested_on_a_metadata_miss_only():
    taint_msg = "indeterminate state"
    f = skyloom.FITS(FIXTURES / "img_uint16.fits")
    h = f[0]
    h.read()  # fills the metadata cache
    h._force_taint()
    np.testing.assert_array_equal(h.read(), UINT16)
    assert h.shape == (18, 24)
    with pytest.raises(OSError, match=taint_msg):
        h.unit
    with pytest.raises(OSError, match=taint_msg):
        repr(h)
    g = skyloom.FITS(FIXTURES / "img_uint16.fits")[0]
    g._force_taint()
    with pytest.raises(OSError, match=taint_msg):
        g.read()


def test_extending_is_a_noop_context():
    h = open_bytes(image_file(np.zeros(3, "u1"), 8))[0]
    with h.extending() as x:
        assert x is h
