"""Image selections gathered from the file: rows, columns and single elements
read together or apart depending on how far apart they lie, checked against
an independent numpy decode of the file's big-endian bytes."""
import os
import re

import numpy as np
import pytest

import skyloom
from conftest import header_bytes, walk_hdus
from image_helpers import CODES, image_hdu_bytes, kv


# Rows of 700 elements: 700 to 5600 bytes, so that a step of two rows reads
# through the skipped row for small elements and skips it for 8-byte ones.
SHAPE_2D = (60, 700)
SHAPE_3D = (4, 30, 200)

KEYS_2D = [
    Ellipsis,                                       # contiguous: one read
    (slice(10, 30),),                               # full-width rows
    (slice(None, None, 2),),                        # every other row
    (slice(1, None, 7),),                           # rows far apart
    (slice(5, 50, 4), slice(100, 600)),             # stepped cut-out
    (slice(None), slice(10, 20)),                   # narrow columns
    (slice(None), 7),                               # one column
    (slice(None), slice(None, None, 2)),            # inner step: single elements, 21 000 of them
    (slice(None), slice(1, None, 3)),               # inner step 3: more runs than one pass holds
    (slice(None, None, 7), slice(None, None, 5)),   # both stepped
    (slice(3, 4), slice(0, 700, 699)),              # two elements, a row apart
    (59, slice(None, None, 11)),                    # the last row, stepped
    (slice(20, 21), slice(None)),                   # one whole row
    (2, 3),                                         # one element
]
KEYS_3D = [
    (slice(None, None, 2), slice(1, None, 3), slice(None, None, 4)),
    (1, slice(None), slice(5, 150)),
    (slice(None), slice(None, None, 29), 0),
    (Ellipsis, slice(None, None, 2)),
    (slice(None), slice(2, 5), slice(None)),
]

# (extra cards, how the stored values become the result)
SCALINGS = {
    "none": ((), lambda s, bitpix: s),
    "unsigned offset": (None, None),  # filled per BITPIX below
    "bscale and bzero": ((kv("BSCALE", "2.5"), kv("BZERO", "-7.0")),
                         lambda s, bitpix: s.astype(np.float64) * 2.5 + -7.0),
}
UNSIGNED_BZERO = {8: "-128", 16: "32768", 32: "2147483648", 64: "9223372036854775808"}
UNSIGNED_OF = {8: "i1", 16: "u2", 32: "u4", 64: "u8"}


def scaling_for(name, bitpix):
    if name != "unsigned offset":
        return SCALINGS[name]

    def unsigned(s, bitpix):
        bits = np.dtype("u%d" % s.dtype.itemsize).type
        return (s.view(bits) ^ bits(1 << (8 * s.dtype.itemsize - 1))).view(UNSIGNED_OF[bitpix])
    return (kv("BZERO", UNSIGNED_BZERO[bitpix]),), unsigned


def random_stored(shape, bitpix, seed):
    """Stored values from random bytes: every bit pattern, NaNs included."""
    code = CODES[bitpix]
    n = int(np.prod(shape)) * np.dtype(code).itemsize
    raw = np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()
    return np.frombuffer(raw, dtype=code).reshape(shape)


def file_bytes(stored, bitpix, extra):
    """A primary HDU without data, then the image as an extension."""
    primary = header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                            "NAXIS   =                    0", "EXTEND  =                    T"])
    return primary + image_hdu_bytes(stored, bitpix, extra, primary=False)


def decoded_from_bytes(raw, bitpix, shape):
    """The stored values of HDU 1, decoded independently from the bytes."""
    start = walk_hdus(raw)[1]["data_start"]
    code = CODES[bitpix]
    dt = np.dtype(code) if code == "u1" else np.dtype(code).newbyteorder(">")
    n = int(np.prod(shape)) * dt.itemsize
    return np.frombuffer(raw[start:start + n], dtype=dt).reshape(shape).astype(code)


def opened(raw, where, tmp_path):
    if where == "memory":
        return skyloom.FITS.from_bytes(raw, "r")
    path = tmp_path / "img.fits"
    path.write_bytes(raw)
    return skyloom.FITS(path)


def assert_same(got, want):
    got = np.asarray(got)
    assert got.dtype == want.dtype and got.shape == want.shape
    # Bit patterns, so that NaNs of every payload compare too.
    if want.dtype.kind == "f":
        np.testing.assert_array_equal(got.view("u%d" % want.dtype.itemsize),
                                      want.view("u%d" % want.dtype.itemsize))
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("where", ["file", "memory"])
@pytest.mark.parametrize("bitpix,scaling", [
    (bitpix, scaling) for bitpix in (8, 16, 32, 64, -32, -64) for scaling in SCALINGS
    if not (bitpix < 0 and scaling == "unsigned offset")])
def test_selections_equal_the_decoded_bytes(bitpix, scaling, where, tmp_path):
    extra, physical = scaling_for(scaling, bitpix)
    for shape, keys in ((SHAPE_2D, KEYS_2D), (SHAPE_3D, KEYS_3D)):
        raw = file_bytes(random_stored(shape, bitpix, seed=abs(bitpix) + len(shape)), bitpix, extra)
        with np.errstate(all="ignore"):  # random float bytes overflow when scaled
            want_all = np.asarray(physical(decoded_from_bytes(raw, bitpix, shape), bitpix))
        with opened(raw, where, tmp_path) as f, np.errstate(all="ignore"):
            h = f[1]
            for key in keys:
                want = want_all[key]
                got = h[key]
                assert_same(np.asarray(got), np.asarray(want))
                if np.ndim(want) == 0:
                    assert isinstance(got, np.generic)
            # The whole read agrees with the selections.
            assert_same(h.read(), want_all)


@pytest.mark.parametrize("where", ["file", "memory"])
@pytest.mark.parametrize("key", [
    (slice(None), slice(None, None, -1)),
    (slice(None, None, -2), slice(None, None, 2)),
    (slice(None), slice(None, None, 0)),
], ids=repr)
def test_negative_and_zero_steps_are_refused(key, where, tmp_path):
    raw = file_bytes(random_stored((8, 9), 16, seed=3), 16, ())
    with opened(raw, where, tmp_path) as f:
        with pytest.raises(ValueError) as info:
            f[1][key]
        assert str(info.value) == "negative or zero step is not supported"
        assert f.to_bytes() == raw


# Rows 0..39 of 60 present, row 40 cut in the middle.
CUT_AT_ROWS = 40.5


@pytest.mark.parametrize("where", ["file", "memory", "file truncated after open"])
@pytest.mark.parametrize("key,inside", [
    ((slice(None), slice(None, None, 2)), (slice(0, 40), slice(None, None, 2))),
    ((slice(None, None, 2),), (slice(0, 40, 2),)),
    ((slice(None), slice(100, 200)), (slice(0, 40), slice(100, 200))),
    ((slice(None), 650), (slice(0, 41), 5)),
], ids=repr)
def test_selections_past_a_truncated_end_fail_and_those_inside_read(key, inside, where, tmp_path):
    stored = random_stored(SHAPE_2D, 16, seed=5)
    whole = file_bytes(stored, 16, ())
    start = walk_hdus(whole)[1]["data_start"]
    cut = start + int(CUT_AT_ROWS * SHAPE_2D[1]) * 2
    raw = whole[:cut]
    if where == "file truncated after open":
        path = tmp_path / "img.fits"
        path.write_bytes(whole)
        f = skyloom.FITS(path)
        h = f[1]
        os.truncate(path, cut)
    else:
        f = opened(raw, where, tmp_path)
        h = f[1]
    with f:
        with pytest.raises(OSError) as info:
            h[key]
        assert re.fullmatch(rf"HDU 1: data unit cut short: bytes \d+ to \d+ were wanted but the file is {cut} "
                            r"bytes long", str(info.value))
        assert_same(np.asarray(h[inside]), stored[inside])
