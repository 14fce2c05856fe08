"""Values a compressed image cannot store as asked: pixels wider than the
RICE_1 sample width (BYTEPIX) the header declares, 64-bit pixels under
RICE_1, quantization steps so coarse that the restored values would be
infinite, and tile lengths longer than the image. Each is refused with the
file left as it was, or stored so that every reader gets the values back."""
import subprocess

import numpy as np
import pytest

import skyloom
from skyloom import Gzip1, Gzip2, Hcompress1, Plio1, Quantize, Rice1
from conftest import astropy_python, fitsverify, needs, refuse, walk_hdus, with_cards

needs_tools = needs("funpack", "fitsverify")


def funpack_pixels(raw, tmp_path, index):
    src, out = tmp_path / "packed.fits", tmp_path / "funpacked.fits"
    src.write_bytes(raw)
    out.unlink(missing_ok=True)
    subprocess.run(["funpack", "-O", str(out), str(src)], check=True, capture_output=True)
    return skyloom.FITS(str(out))[index].read()


def checked_by_peers(f, tmp_path, index, expected):
    """fitsverify accepts the file and funpack decodes HDU `index` to `expected`, as we do."""
    raw = f.to_bytes()
    fitsverify(raw, tmp_path)
    np.testing.assert_array_equal(funpack_pixels(raw, tmp_path, index), expected)
    np.testing.assert_array_equal(skyloom.FITS.from_bytes(raw)[index].read(), expected)


def reopened_with(f, **cards):
    """The file of `f` with cards of HDU 1 changed, opened for writing."""
    return skyloom.FITS.from_bytes(with_cards(f.to_bytes(), 1, cards), "r+")


# --- RICE_1 sample width -------------------------------------------------

def narrow_rice_i4():
    """A 4 x 5 'i4' RICE_1 image whose header declares 2-byte samples, with
    tiles written at that width."""
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i4", (4, 5), compress=Rice1(tile_shape=(2, 5)))
    g = reopened_with(f, ZVAL2=2)
    g[1].write(np.arange(20, dtype="i4").reshape(4, 5) - 10)
    return g


def rice_i8():
    """A 4 x 5 'i8' image created as GZIP_2 whose ZCMPTYPE was changed to
    RICE_1 (no BYTEPIX card)."""
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i8", (4, 5), compress=Gzip2(tile_shape=(2, 5)))
    return reopened_with(f, ZCMPTYPE="RICE_1")


TOO_WIDE = (r"^RICE_1 encode: pixel value {} does not fit the image's RICE_1 sample width "
            r"\(BYTEPIX = 2: -32768 to 32767\); nothing was written")
NO_64_BIT = r"^RICE_1 does not support 64-bit pixels \(BYTEPIX=8\)"

RICE_REFUSALS = [
    (narrow_rice_i4, "write", lambda h: h.write(np.arange(20, dtype="i4").reshape(4, 5) + 100000),
     ValueError, TOO_WIDE.format(100000)),
    (narrow_rice_i4, "write", lambda h: h.write(np.full((4, 5), -32769, "i4")), ValueError, TOO_WIDE.format(-32769)),
    (narrow_rice_i4, "setitem", lambda h: h.__setitem__((0, 0), 70000), ValueError, TOO_WIDE.format(70000)),
    (narrow_rice_i4, "setitem", lambda h: h.__setitem__((slice(None), 4), np.array([0, 1, 2, 32768], "i4")), ValueError,
     TOO_WIDE.format(32768)),
    (narrow_rice_i4, "extend", lambda h: h.extend(np.full((3, 5), 2**31 - 1, "i4")), ValueError,
     TOO_WIDE.format(2**31 - 1)),
    (rice_i8, "write", lambda h: h.write(np.arange(20, dtype="i8").reshape(4, 5) + 2**40), NotImplementedError,
     NO_64_BIT),
    (rice_i8, "write", lambda h: h.write(np.arange(20, dtype="i8").reshape(4, 5)), NotImplementedError, NO_64_BIT),
    (rice_i8, "extend", lambda h: h.extend(np.ones((1, 5), "i8")), NotImplementedError, NO_64_BIT),
]


@pytest.mark.parametrize("make,writer,call,exc,match", RICE_REFUSALS,
                         ids=[f"{m.__name__}-{w}-{i}" for i, (m, w, *_) in enumerate(RICE_REFUSALS)])
def test_values_the_rice_sample_width_cannot_hold_are_refused(make, writer, call, exc, match):
    # They were cut to the sample width: 100000 read back as -31072.
    f = make()
    refuse(f, lambda: call(f[1]), exc, match)


@needs_tools
def test_values_that_fit_the_declared_rice_sample_width_are_written(tmp_path):
    f = narrow_rice_i4()
    h = f[1]
    want = np.arange(20, dtype="i4").reshape(4, 5) - 10
    want[0, 0], want[3, 4] = -32768, 32767
    h[0, 0] = -32768
    h[3, 4] = 32767
    h.extend(np.full((2, 5), -7, "i4"))
    want = np.vstack([want, np.full((2, 5), -7, "i4")])
    checked_by_peers(f, tmp_path, 1, want)


@needs_tools
@pytest.mark.parametrize("bytepix", [1, 2])
def test_a_quantized_image_declaring_rice_samples_below_4_bytes_is_stored_losslessly(tmp_path, bytepix):
    # The quantized integers were cut to the declared width (the ramp's
    # millions of steps, the null value of the NaN), and other readers take
    # the null value cut to that width as a null: every tile is kept exactly.
    rng = np.random.default_rng(5)
    data = rng.standard_normal((8, 64)).astype("f4")
    data[:4] += np.linspace(0, 1e6, 256, dtype="f4").reshape(4, 64)
    data[6, 3] = np.nan
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("f4", data.shape, compress=Rice1(tile_shape=(4, 64)), quantize=Quantize())
    g = reopened_with(f, ZVAL2=bytepix)
    g[1].write(data)
    g[1][7, 0:2] = np.array([5.5, -1e30], "f4")
    data[7, 0:2] = [5.5, -1e30]
    checked_by_peers(g, tmp_path, 1, data)


# --- quantization steps that cannot be restored --------------------------

def noisy(dtype, shape=(64, 64)):
    rng = np.random.default_rng(11)
    return (100 + 7 * rng.standard_normal(shape)).astype(dtype)


def write_image(data, level):
    f = skyloom.FITS("mem://", "w+")
    f.write_image(data, compress=Rice1(tile_shape=(16, 64)), quantize=Quantize(level=level))
    return f


def create_then_write(data, level):
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu(data.dtype, data.shape, compress=Gzip2(tile_shape=(16, 64)), quantize=Quantize(level=level))
    f[1].write(data)
    return f


def write_then_extend(data, level):
    f = skyloom.FITS("mem://", "w+")
    f.write_image(data[:16], compress=Rice1(tile_shape=(16, 64)), quantize=Quantize(level=level))
    f[1].extend(data[16:])
    return f


@needs_tools
@pytest.mark.parametrize("writer", [write_image, create_then_write, write_then_extend])
@pytest.mark.parametrize("dtype,level", [("f4", 1e-40), ("f4", 1e-38), ("f8", 1e-310)])
def test_a_step_too_coarse_to_restore_finite_values_stores_the_tile_losslessly(tmp_path, writer, dtype, level):
    # Quantize(level=1e-40) made a step of about 7e40: float32 pixels read
    # back as inf, here and in funpack.
    data = noisy(dtype)
    f = writer(data, level)
    checked_by_peers(f, tmp_path, 1, data)


@needs_tools
def test_a_usual_level_still_quantizes(tmp_path):
    data = noisy("f4")
    f = write_image(data, 4.0)
    got = f[1].read()
    assert not np.array_equal(got, data) and np.all(np.isfinite(got))
    np.testing.assert_allclose(got, data, atol=7)
    np.testing.assert_array_equal(funpack_pixels(f.to_bytes(), tmp_path, 1), got)


# --- tile lengths longer than the image ----------------------------------

CONFIGS = {
    "RICE_1": lambda t: Rice1(tile_shape=t),
    "GZIP_1": lambda t: Gzip1(tile_shape=t),
    "GZIP_2": lambda t: Gzip2(tile_shape=t),
    "PLIO_1": lambda t: Plio1(tile_shape=t),
    "HCOMPRESS_1": lambda t: Hcompress1(tile_shape=t),
}


def ztiles(raw, index=1):
    cards = walk_hdus(raw)[index]["cards"]
    values = {c[:8].strip(): c[10:].split("/")[0].strip() for c in cards if c[8:9] == "="}
    return int(values["ZTILE1"]), int(values["ZTILE2"])


@needs_tools
@pytest.mark.parametrize("algorithm", sorted(CONFIGS))
@pytest.mark.parametrize("tile,clipped", [((2**40, 16), (8, 16)), ((4, 2**40), (4, 16)), ((9, 17), (8, 16)),
                                          ((2**63 - 1, 2**63 - 1), (8, 16))])
def test_a_tile_longer_than_the_image_is_clipped_to_it(tmp_path, algorithm, tile, clipped):
    # ZTILE2 = 1099511627776 was written, and other readers could not open the file.
    data = (np.arange(128, dtype="i2").reshape(8, 16) % 50)
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(data, compress=CONFIGS[algorithm](tile))
    assert ztiles(f.to_bytes()) == clipped[::-1]
    assert hdu.compression.tile_shape == clipped
    checked_by_peers(f, tmp_path, 1, data)
    g = skyloom.FITS("mem://", "w+")
    g.create_image_hdu("i2", data.shape, compress=CONFIGS[algorithm](tile))
    g[1].write(data)
    assert ztiles(g.to_bytes()) == clipped[::-1]
    checked_by_peers(g, tmp_path, 1, data)


@pytest.mark.parametrize("tile,kept", [((16, 2**40), (16, 40)), ((2**40, 40), (2**31 - 1, 40))])
def test_an_image_created_without_rows_keeps_its_slow_tile_length_for_extending(tmp_path, tile, kept):
    # Up to the largest ZTILEn other readers hold.
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i2", (0, 40), compress=Rice1(tile_shape=tile))
    assert ztiles(f.to_bytes()) == kept[::-1]
    rows = np.arange(120, dtype="i2").reshape(3, 40)
    f[1].extend(rows)
    fitsverify(f.to_bytes(), tmp_path)
    np.testing.assert_array_equal(skyloom.FITS.from_bytes(f.to_bytes())[1].read(), rows)


@pytest.mark.parametrize("tile,match", [((0, 16), r"tile_shape\[0\] = 0 \(must be positive\)"),
                                        ((8, -1), r"tile_shape\[1\] = -1 \(must be positive\)")])
def test_tile_lengths_below_one_are_refused(tile, match):
    with pytest.raises(ValueError, match=match):
        Rice1(tile_shape=tile)


def written_whole(data):
    f = skyloom.FITS("mem://", "w+")
    f.write_image(data, compress=Rice1(tile_shape=(2**40, 16)))
    return f


def extended_from_empty(data):
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu(data.dtype, (0, 16), compress=Rice1(tile_shape=(2**40, 16)))
    f[1].extend(data)
    return f


@needs("astropy")
@pytest.mark.parametrize("make", [written_whole, extended_from_empty])
def test_astropy_opens_a_file_whose_tiles_were_clipped(tmp_path, make):
    python = astropy_python()
    path = tmp_path / "t.fits"
    path.write_bytes(make(np.arange(128, dtype="i4").reshape(8, 16)).to_bytes())
    script = ("import sys, numpy as np; from astropy.io import fits; "
              "d = fits.open(sys.argv[1])[1].data; "
              "assert (d == np.arange(128).reshape(8, 16)).all(), d")
    r = subprocess.run([python, "-c", script, str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
