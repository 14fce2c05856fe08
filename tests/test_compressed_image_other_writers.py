"""Compressed images as other software writes them: a RICE_1 header without
BYTEPIX, GZIP tiles stored at a wider element width, PLIO_1 of unsigned
16-bit images, and HCOMPRESS_1 parameters written as reals or logicals.
Files are made with fpack (and edited card by card where the writer in
question is not fpack); funpack's decoding is the reference."""
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import needs

pytestmark = needs("fpack", "funpack")


def write_plain(path, arr):
    f = skyloom.FITS(str(path), "w+")
    f.write_image(arr)
    f.close()


def fpack(tmp_path, arr, *flags):
    plain = tmp_path / "plain.fits"
    write_plain(plain, arr)
    packed = tmp_path / "packed.fits.fz"
    subprocess.run(["fpack", *flags, "-O", str(packed), str(plain)], check=True)
    return packed


def funpack_pixels(path, tmp_path):
    """The pixels funpack decodes from HDU 1, with its scaling applied."""
    out = tmp_path / "funpacked.fits"
    out.unlink(missing_ok=True)
    subprocess.run(["funpack", "-O", str(out), str(path)], check=True)
    f = skyloom.FITS(str(out))
    return f[len(f) - 1].read()


def edit_cards(path, replace=(), drop=()):
    """Rewrites HDU 1's header in place: `replace` maps a keyword to its new
    value text, keywords in `drop` are removed; the header keeps its size."""
    raw = bytearray(path.read_bytes())
    replace = dict(replace)
    cards, seen = [], set()
    pos = 2880
    while True:
        key = raw[pos:pos + 8].decode("ascii").strip()
        if key in replace:
            cards.append(f"{key:<8}= {replace[key]:>20}".ljust(80).encode("ascii"))
            seen.add(key)
        elif key in drop:
            seen.add(key)
        else:
            cards.append(bytes(raw[pos:pos + 80]))
        pos += 80
        if key == "END":
            break
    assert seen == set(replace) | set(drop), seen
    end = pos + (-pos % 2880)
    text = b"".join(cards)
    raw[2880:end] = text + b" " * (end - 2880 - len(text))
    path.write_bytes(bytes(raw))


def skyloom_pixels(path):
    return skyloom.FITS(str(path))[1].read()


SMALL_I32 = np.arange(-150, 200, dtype="i4").reshape(7, 50) * 3


def test_rice_without_bytepix_decodes_32_bit_samples(tmp_path):
    # A 16-bit image whose tiles hold 32-bit RICE samples and whose header
    # has no BYTEPIX pair, as writers long produced them.
    packed = fpack(tmp_path, SMALL_I32, "-r")
    edit_cards(packed, replace={"ZBITPIX": "16"}, drop={"ZNAME2", "ZVAL2"})
    expected = funpack_pixels(packed, tmp_path)
    np.testing.assert_array_equal(expected, SMALL_I32.astype("i2"))
    got = skyloom_pixels(packed)
    assert got.dtype == np.dtype("i2")
    np.testing.assert_array_equal(got, expected)


def test_rice_bytepix_given_keeps_its_meaning(tmp_path):
    arr = (SMALL_I32 // 3).astype("i2")
    packed = fpack(tmp_path, arr, "-r")
    np.testing.assert_array_equal(skyloom_pixels(packed), funpack_pixels(packed, tmp_path))


@pytest.mark.parametrize("flag", ["-g", "-g2"])
@pytest.mark.parametrize("zbitpix,dtype", [(16, "i2"), (8, "u1")])
def test_gzip_tiles_stored_at_a_wider_width(tmp_path, flag, zbitpix, dtype):
    arr = SMALL_I32 if dtype == "i2" else (np.abs(SMALL_I32) % 256).astype("i4")
    packed = fpack(tmp_path, arr, flag)
    edit_cards(packed, replace={"ZBITPIX": str(zbitpix)})
    expected = funpack_pixels(packed, tmp_path)
    np.testing.assert_array_equal(expected, arr.astype(dtype))
    np.testing.assert_array_equal(skyloom_pixels(packed), expected)


@pytest.mark.parametrize("flag", ["-g", "-g2"])
def test_gzip_tiles_stored_at_a_narrower_width(tmp_path, flag):
    # 16-bit elements in an image declared 32-bit: widened with their sign.
    arr = (SMALL_I32 // 3).astype("i2")
    packed = fpack(tmp_path, arr, flag)
    edit_cards(packed, replace={"ZBITPIX": "32"})
    np.testing.assert_array_equal(skyloom_pixels(packed), arr.astype("i4"))


@pytest.mark.parametrize("pixels,message", [
    # 200 bytes is no whole element width of 60 pixels
    (60, r"GZIP_1 decode: inflated 200 bytes, not 60 pixels of 1, 2, 4 or 8 bytes"),
    # more than 8 bytes a pixel: inflation stops at the bound
    (20, r"GZIP_1 decode: tile of 20 pixels inflates past 160 bytes \(8 bytes per pixel at most\)"),
])
def test_gzip_tile_of_an_impossible_size_is_refused(tmp_path, pixels, message):
    # Each tile inflates to 50 pixels x 4 bytes; the header declares another
    # tile size.
    packed = fpack(tmp_path, SMALL_I32, "-g")
    edit_cards(packed, replace={"ZNAXIS1": str(pixels), "ZTILE1": str(pixels)})
    with pytest.raises(ValueError, match=message):
        skyloom_pixels(packed)


def test_plio_of_unsigned_16_bit_images_reads_the_original(tmp_path):
    arr = np.arange(350, dtype="u2").reshape(7, 50) * 3 + np.uint16(7)
    arr[3, 10:20] = 0
    packed = fpack(tmp_path, arr, "-p")
    expected = funpack_pixels(packed, tmp_path)
    np.testing.assert_array_equal(expected, arr)
    got = skyloom_pixels(packed)
    assert got.dtype == np.dtype("u2")
    np.testing.assert_array_equal(got, arr)
    # The stored values (BZERO not applied) are the original minus 32768.
    raw = skyloom.FITS(str(packed))[1].read(scale=False)
    np.testing.assert_array_equal(raw, (arr.astype("i4") - 32768).astype("i2"))


def noisy_i16():
    rng = np.random.default_rng(5)
    return (1000 + rng.normal(0, 30, (32, 40))).astype("i2")


@pytest.mark.parametrize("smooth_text,smooth", [("T", True), ("F", False), ("1", True), ("0", False)])
def test_hcompress_smooth_as_integer_or_logical(tmp_path, smooth_text, smooth):
    packed = fpack(tmp_path, noisy_i16(), "-h", "-s", "2.5")
    edit_cards(packed, replace={"ZVAL2": smooth_text})
    expected = funpack_pixels(packed, tmp_path)
    hdu = skyloom.FITS(str(packed))[1]
    np.testing.assert_array_equal(hdu.read(), expected)
    assert hdu.compression.smooth is smooth


def test_hcompress_smoothing_changes_the_pixels(tmp_path):
    # Guards the test above: with this file, smoothing is visible.
    packed = fpack(tmp_path, noisy_i16(), "-h", "-s", "2.5")
    plain = funpack_pixels(packed, tmp_path)
    edit_cards(packed, replace={"ZVAL2": "T"})
    assert not np.array_equal(funpack_pixels(packed, tmp_path), plain)


@pytest.mark.parametrize("scale_text,scale", [("2.0", 2), ("2.5000000E+00", 2), ("-8.0", 8), ("3", 3), ("0.0", 0)])
def test_hcompress_scale_as_integer_or_real(tmp_path, scale_text, scale):
    packed = fpack(tmp_path, noisy_i16(), "-h")
    edit_cards(packed, replace={"ZVAL1": scale_text})
    hdu = skyloom.FITS(str(packed))[1]
    assert hdu.compression.scale == scale
    np.testing.assert_array_equal(hdu.read(), funpack_pixels(packed, tmp_path))
