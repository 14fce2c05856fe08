"""Writing tile-compressed images: creation headers, whole writes checked by
funpack and fitsverify, quantized floats and their dither, rewrites that
resize the data unit, checksums of the equivalent uncompressed image, and
refusals that leave the file as it was."""
import hashlib
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

import skyloom
from skyloom import Gzip1, Gzip2, Hcompress1, Plio1, Quantize, Rice1
from conftest import FIXTURES, refuse, walk_hdus, needs, oracle

needs_tools = needs("funpack", "fitsverify")


def funpack_pixels(path, tmp_path):
    out = tmp_path / "funpacked.fits"
    out.unlink(missing_ok=True)
    subprocess.run(["funpack", "-O", str(out), str(path)], check=True, capture_output=True)
    f = skyloom.FITS(str(out))
    return f[len(f) - 1].read()


def fitsverify_ok(path):
    r = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and "verification OK" in r.stdout, r.stdout + r.stderr


def pixels_for(dtype, shape=(23, 37), seed=3):
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return (100 + 7 * rng.standard_normal(shape)).astype(dt)
    info = np.iinfo(dt)
    lo, hi = max(info.min, -30000), min(info.max, 30000)
    a = rng.integers(lo, hi, shape, endpoint=True).astype(dt)
    a.flat[0] = info.min
    a.flat[1] = info.max
    return a


def write_new(path, data, **kw):
    f = skyloom.FITS(str(path), "w+")
    hdu = f.write_image(data, **kw)
    f.close()
    return hdu


LOSSLESS = [
    (Rice1(), ["u1", "i1", "i2", "u2", "i4", "u4"]),
    (Rice1(blocksize=16, tile_shape=(5, 8)), ["i2", "i4"]),
    (Gzip1(), ["u1", "i1", "i2", "u2", "i4", "u4", "f4", "f8"]),
    (Gzip2(level=9, tile_shape=(4, 37)), ["u1", "i2", "u2", "i4", "f4", "f8"]),
    (Hcompress1(), ["u1", "i2", "i4"]),
    (Plio1(), ["u1", "i2", "i4"]),
]
LOSSLESS_CASES = [(c, d) for c, ds in LOSSLESS for d in ds]


@needs_tools
@pytest.mark.parametrize("config,dtype", LOSSLESS_CASES, ids=[f"{type(c).__name__}-{d}" for c, d in LOSSLESS_CASES])
def test_lossless_write_decodes_in_funpack_to_the_input(tmp_path, config, dtype):
    data = pixels_for(dtype)
    if isinstance(config, Plio1):
        data = np.abs(data.astype("i8")).clip(0, 30000).astype(dtype)
    path = tmp_path / "c.fits"
    write_new(path, data, compress=config)
    fitsverify_ok(path)
    got = funpack_pixels(path, tmp_path)
    assert got.dtype == data.dtype
    np.testing.assert_array_equal(got, data)
    np.testing.assert_array_equal(skyloom.FITS(str(path))[1].read(), data)


@needs_tools
@pytest.mark.parametrize("config,dtype,kw", [
    (Rice1(tile_shape=(5, 8)), "i2", {}),       # tiles cut out of rows, short edge tiles
    (Gzip2(tile_shape=(4, 37)), "i4", {}),      # tiles of whole rows
    (Gzip1(), "f8", {}),                        # lossless floats
    (Rice1(), "f4", {"quantize": Quantize()}),  # quantized floats
    (Hcompress1(tile_shape=(8, 8)), "u2", {}),  # the unsigned convention
    (Rice1(), "u1", {}),
])
def test_the_file_does_not_depend_on_the_inputs_byte_order_or_layout(tmp_path, config, dtype, kw):
    data = pixels_for(dtype)
    forms = [data, data.astype(data.dtype.newbyteorder()), np.asfortranarray(data),
             np.repeat(data, 2, axis=1)[:, ::2]]
    written = []
    for k, form in enumerate(forms):
        path = tmp_path / f"c{k}.fits"
        write_new(path, form, compress=config, **kw)
        written.append(path.read_bytes())
        f = skyloom.FITS.from_bytes(written[0], "r+")
        f[1].write(form)  # a rewrite of the same pixels leaves the same bytes
        assert f.to_bytes() == written[0]
    assert all(w == written[0] for w in written)
    fitsverify_ok(tmp_path / "c0.fits")
    if data.dtype.kind != "f":
        np.testing.assert_array_equal(funpack_pixels(tmp_path / "c0.fits", tmp_path), data)


@pytest.mark.parametrize("config,shuffled", [(Gzip1(), False), (Gzip2(), True)])
@pytest.mark.parametrize("dtype", ["i8", "u8"])
def test_64_bit_gzip_tiles_decode_with_zlib(config, shuffled, dtype):
    # funpack has no 64-bit integer images: each tile is inflated here.
    data = pixels_for(dtype, (5, 9))
    f = skyloom.FITS("mem://", "w+")
    f.write_image(data, compress=config)
    raw = f.to_bytes()
    h = walk_hdus(raw)[1]
    table = raw[h["data_start"]:]
    stored = (data.view("u8") ^ np.uint64(1 << 63)).view("i8") if dtype == "u8" else data
    for row in range(5):
        count, offset = struct.unpack(">II", table[8 * row:8 * row + 8])
        blob = table[40 + offset:40 + offset + count]
        plain = zlib.decompress(blob, 31)
        if shuffled:
            plain = np.frombuffer(plain, "u1").reshape(8, 9).T.copy().tobytes()
        np.testing.assert_array_equal(np.frombuffer(plain, ">i8"), stored[row])
    np.testing.assert_array_equal(f[1].read(), data)


@needs_tools
def test_plio_of_unsigned_16_bit_images_stores_the_unsigned_values(tmp_path):
    data = (np.arange(30 * 40, dtype="u2").reshape(30, 40) * 53).astype("u2")
    path = tmp_path / "p.fits"
    write_new(path, data, compress=Plio1())
    np.testing.assert_array_equal(funpack_pixels(path, tmp_path), data)
    np.testing.assert_array_equal(skyloom.FITS(str(path))[1].read(), data)


@needs_tools
@pytest.mark.parametrize("config", [Rice1(), Gzip1(), Gzip2(), Hcompress1(tile_shape=(8, 40)),
                                    Rice1(tile_shape=(3, 7))])
@pytest.mark.parametrize("method,seed", [("dither1", 0), ("dither1", 9379), ("dither2", 17), ("no_dither", 0)])
@pytest.mark.parametrize("dtype", ["f4", "f8"])
def test_quantized_write_decodes_in_funpack_as_skyloom_reads_it(tmp_path, config, method, seed, dtype):
    data = pixels_for(dtype, (24, 40))
    # funpack restores the rows after the first of a tile narrower than the
    # image as zeros when the tile holds a null (its own files too): such
    # tiles get no NaN.
    nan_ok = config.tile_shape is None or config.tile_shape[1] == 40
    if nan_ok:
        data[3, 4] = np.nan
    data[5, :6] = 0.0
    path = tmp_path / "q.fits"
    write_new(path, data, compress=config, quantize=Quantize(level=4.0, method=method, seed=seed))
    fitsverify_ok(path)
    mine = skyloom.FITS(str(path))[1].read()
    theirs = funpack_pixels(path, tmp_path)
    np.testing.assert_array_equal(theirs, mine)  # NaN positions included
    assert np.isnan(mine[3, 4]) == nan_ok
    finite = np.isfinite(data)
    assert np.max(np.abs(mine[finite] - data[finite])) < 7.0  # quantized: near the input
    if method == "dither2":
        assert np.all(mine[5, :6] == 0.0)


@needs_tools
def test_lossy_hcompress_decodes_in_funpack_as_skyloom_reads_it(tmp_path):
    data = pixels_for("i2", (40, 48))
    path = tmp_path / "h.fits"
    write_new(path, data, compress=Hcompress1(scale=12))
    mine = skyloom.FITS(str(path))[1].read()
    np.testing.assert_array_equal(funpack_pixels(path, tmp_path), mine)
    assert not np.array_equal(mine, data)


def test_unquantizable_tiles_fall_back_to_exact_gzip(tmp_path):
    data = np.full((4, 10), 5.5, dtype="f4")  # each row constant: no step
    data[1, 0] = np.inf
    data[2] = np.arange(10, dtype="f4")
    data[3, 3] = np.nan
    path = tmp_path / "f.fits"
    write_new(path, data, compress=Rice1(), quantize=Quantize())
    got = skyloom.FITS(str(path))[1].read()
    np.testing.assert_array_equal(got[0], data[0])
    assert got[1, 0] == np.inf  # the fallback tile keeps it exactly
    assert np.isnan(got[3, 3])


def test_creation_header_cards():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("f8", (10, 10), compress=Rice1(), quantize=Quantize())
    h = f[1].header
    assert (h["TFIELDS"], h["NAXIS1"], h["ZQUANTIZ"], h["ZDITHER0"], h["ZBLANK"]) == \
        (4, 32, "SUBTRACTIVE_DITHER_1", 1, -2147483647)
    assert (h["ZNAME1"], h["ZVAL1"], h["ZNAME2"], h["ZVAL2"]) == ("BLOCKSIZE", 32, "BYTEPIX", 4)
    f.create_image_hdu("i4", (100, 200), compress=Gzip2(heap_format="Q"))
    h = f[2].header
    assert (h["ZTILE1"], h["ZTILE2"], h["NAXIS2"], h["NAXIS1"], h["TFORM1"]) == (200, 1, 100, 16, "1QB")
    f.create_image_hdu("u2", (30, 40), compress=Plio1())
    assert (f[3].header["TFORM1"], f[3].header["BZERO"]) == ("1PI", 32768)


@pytest.mark.parametrize("dims,tile", [((100, 100), 16), ((35, 40), 24), ((20, 40), 20), ((166323, 8), 17), ((1048323, 4), 19)])
def test_hcompress_default_tiles_leave_no_short_last_tile(dims, tile):
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i2", dims, compress=Hcompress1())
    assert f[1].header["ZTILE2"] == tile
    assert dims[0] % tile == 0 or dims[0] % tile >= 4


def test_rewrite_with_the_same_data_is_byte_identical():
    data = pixels_for("i2")
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(data, compress=Rice1())
    before = f.to_bytes()
    hdu.write(data)
    assert f.to_bytes() == before


def test_rewrite_resizes_the_data_unit_and_moves_what_follows():
    noisy = pixels_for("i4", (64, 64))
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((64, 64), "i4"), compress=Gzip1())
    f.write_image(np.arange(12, dtype="i2"), extname="AFTER")
    small = len(f.to_bytes())
    hdu.write(noisy)
    assert len(f.to_bytes()) > small
    np.testing.assert_array_equal(hdu.read(), noisy)
    np.testing.assert_array_equal(f["AFTER"].read(), np.arange(12))
    hdu.write(np.zeros((64, 64), "i4"))
    assert len(f.to_bytes()) == small
    g = skyloom.FITS.from_bytes(f.to_bytes())
    np.testing.assert_array_equal(g[1].read(), np.zeros((64, 64)))
    np.testing.assert_array_equal(g["AFTER"].read(), np.arange(12))


def test_rewrite_of_an_opened_file_uses_its_header_settings(tmp_path):
    data = pixels_for("f4", (20, 30))
    path = tmp_path / "q.fits"
    write_new(path, data, compress=Rice1(tile_shape=(5, 30)), quantize=Quantize(level=16.0, seed=77))
    f = skyloom.FITS(str(path), "r+")
    f[1].write(data * 2)
    assert f[1].header["ZDITHER0"] == 77
    f.close()
    np.testing.assert_allclose(skyloom.FITS(str(path))[1].read(), data * 2, atol=3.0)


@needs_tools
def test_three_column_quantized_layout_of_other_writers_is_rewritten_in_place(tmp_path):
    # COMPRESSED_DATA, ZSCALE, ZZERO (no fallback column), as fpack writes.
    path = tmp_path / "q.fits"
    shutil.copy(FIXTURES / "quant_f32_d1.fits.fz", path)
    f = skyloom.FITS(str(path), "r+")
    new = (f[1].read() * 0.5 + 3).astype("f4")
    f[1].write(new)
    mine = f[1].read()
    f.close()
    np.testing.assert_allclose(mine, new, atol=1.0)
    np.testing.assert_array_equal(funpack_pixels(path, tmp_path), mine)


@needs_tools
def test_checksums_equal_those_of_the_equivalent_uncompressed_image(tmp_path):
    data = pixels_for("u2", (3, 5, 7))
    path = tmp_path / "c.fits"
    f = skyloom.FITS(str(path), "w+")
    f.create_image_hdu("u1", ())  # an empty primary: both images are extensions
    plain = f.write_image(data, extname="SCI")
    plain.add_checksum()
    hdu = f.write_image(data, extname="ZSCI", compress=Gzip2(tile_shape=(2, 2, 7)))
    assert hdu.verify_checksum() is None and hdu.verify_datasum() is None
    hdu.add_checksum()
    assert hdu.verify_checksum() is True and hdu.verify_datasum() is True
    assert hdu.header["ZDATASUM"] == plain.header["DATASUM"]
    f.close()
    fitsverify_ok(path)
    # ZHECKSUM is the CHECKSUM of the image funpack restores from this header.
    out = tmp_path / "restored.fits"
    subprocess.run(["funpack", "-C", "-O", str(out), str(path)], check=True, capture_output=True)
    with skyloom.FITS(str(out)) as g:
        restored = g[2]
        assert restored.header["DATASUM"] == plain.header["DATASUM"]
        assert (restored.verify_checksum(), restored.verify_datasum()) == (True, True)
        np.testing.assert_array_equal(restored.read(), data)
    fitsverify_ok(out)


def test_checksums_of_a_quantized_image_cover_the_restored_values():
    data = pixels_for("f4", (12, 20))
    data[2, 2] = np.nan
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(data, compress=Rice1(), quantize=Quantize())
    hdu.add_datasum()
    plain = f.write_image(hdu.read())
    plain.add_datasum()
    assert hdu.header["ZDATASUM"] == plain.header["DATASUM"]
    hdu.write(data + 1)
    assert hdu.verify_datasum() is False


@needs_tools
def test_add_checksum_refreshes_the_tables_own_checksums(tmp_path):
    # fpack writes CHECKSUM and DATASUM on the table itself.
    path = tmp_path / "r.fits"
    shutil.copy(FIXTURES / "rice_i16.fits.fz", path)
    f = skyloom.FITS(str(path), "r+")
    assert "CHECKSUM" in f[1].header
    f[1].add_checksum()
    assert f[1].verify_checksum() is True
    f.close()
    fitsverify_ok(path)


@pytest.mark.parametrize("data,kw,error,match", [
    (np.ones((4, 5), "i8"), {"compress": Rice1()}, NotImplementedError, "RICE_1 does not support 64-bit"),
    (-np.ones((4, 5), "i2"), {"compress": Plio1()}, ValueError, "PLIO"),
    (np.ones((4, 5), "f4"), {"compress": Rice1()}, ValueError, "unquantized float compression"),
    (np.ones((4, 5), "i2"), {"compress": Rice1(), "quantize": Quantize()}, ValueError, "quantize= is only valid"),
    (np.ones((4, 5), "f4"), {"compress": Gzip1(), "blank": 0}, ValueError, "blank= is not valid on float"),
    (np.ones((4, 5), "u2"), {"compress": Gzip1(), "blank": 70000}, ValueError, "outside the legal BITPIX=16"),
    (np.ma.masked_array(np.ones((4, 5), "i2"), mask=np.eye(4, 5, dtype=bool)), {"compress": Gzip1()},
     ValueError, "MaskedArray input requires ZBLANK"),
    (np.ones((4, 3), "i2"), {"compress": Hcompress1()}, ValueError, "HCOMPRESS_1 minimum of 4"),
    (np.ones((4, 5), "i2"), {"compress": "LZW"}, ValueError, "unknown compression algorithm name 'LZW'"),
])
def test_write_image_refusals_leave_no_hdu(data, kw, error, match):
    f = skyloom.FITS("mem://", "w+")
    f.write_image(np.zeros(3, "i2"))
    refuse(f, lambda: f.write_image(data, **kw), error, match)
    # an empty file gets no primary either
    g = skyloom.FITS("mem://", "w+")
    refuse(g, lambda: g.write_image(data, **kw), error, match)


@pytest.mark.parametrize("data,match", [
    (np.ones((4, 6), "i2"), r"compressed image write: input shape \[4, 6\] != image shape \[4, 5\]"),
    (np.ones((4, 5), "f8"), r"input dtype 'f8' does not match the HDU's ZBITPIX=16 \(expected 'i2'\)"),
    (np.ones((4, 5), "u2"), r"input dtype 'u2' does not match the HDU's ZBITPIX=16 \(expected 'i2'\)"),
])
def test_hdu_write_refusals_leave_the_file_unchanged(data, match):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.arange(20, dtype="i2").reshape(4, 5), compress=Rice1())
    refuse(f, lambda: hdu.write(data), ValueError, match)
    np.testing.assert_array_equal(hdu.read(), np.arange(20).reshape(4, 5))


def test_hdu_write_refuses_start():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((4, 5), "i2"), compress=Rice1())
    refuse(f, lambda: hdu.write(np.zeros((4, 5), "i2"), start=[0, 0]), NotImplementedError, "start= is not supported")
    refuse(f, lambda: hdu.write(np.zeros((4, 5), "i2"), start="0"), TypeError, "str")


def test_plio_refusal_of_values_it_cannot_code_leaves_the_hdu_as_it_was():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.ones((4, 5), "i4"), compress=Plio1())
    bad = np.ones((4, 5), "i4")
    bad[2, 2] = 1 << 28
    refuse(f, lambda: hdu.write(bad), ValueError, "PLIO")


def test_unsigned_input_under_the_unsigned_convention_is_stored_as_its_signed_counterpart():
    data = np.array([[0, 1, 65535, 32768]], dtype="u2")
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(data, compress=Rice1())
    np.testing.assert_array_equal(hdu.read(), data)
    np.testing.assert_array_equal(hdu.read(scale=False), (data.astype("i4") - 32768).astype("i2"))
    other = f.write_image(np.zeros((1, 4), "<i4"), compress=Gzip2())
    other.write(np.array([[1, -2, 3, -4]], dtype="<i4"))
    np.testing.assert_array_equal(other.read(), [[1, -2, 3, -4]])


def test_reads_after_a_write_see_the_new_pixels():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((8, 8), "i2"), compress=Rice1())
    hdu.read()
    hdu.write(np.ones((8, 8), "i2"))
    np.testing.assert_array_equal(hdu.read(), np.ones((8, 8)))


def test_compression_reports_the_creation_settings_until_reopened(tmp_path):
    path = tmp_path / "g.fits"
    f = skyloom.FITS(str(path), "w+")
    f.write_image(np.zeros((4, 5), "i2"), compress=Gzip1(level=9))
    assert f[1].compression.level == 9
    f.close()
    assert skyloom.FITS(str(path))[1].compression.level is None


@needs_tools
@pytest.mark.parametrize("drop_bytepix", [False, True])
def test_rice_tiles_are_encoded_with_the_declared_bytepix(tmp_path, drop_bytepix):
    # An fpack file of 32-bit samples declared as a 16-bit image: with its
    # BYTEPIX = 4 pair, or with none (which means 4). A rewrite keeps 32-bit
    # samples, so funpack reads what skyloom wrote.
    from test_compressed_image_other_writers import edit_cards, fpack
    packed = fpack(tmp_path, np.arange(350, dtype="i4").reshape(7, 50) - 100, "-r")
    edit_cards(packed, replace={"ZBITPIX": "16"}, drop={"ZNAME2", "ZVAL2"} if drop_bytepix else ())
    new = (np.arange(350, dtype="i2").reshape(7, 50) * 37 - 6000).astype("i2")
    f = skyloom.FITS(str(packed), "r+")
    f[1].write(new)
    f.close()
    np.testing.assert_array_equal(funpack_pixels(packed, tmp_path), new)
    np.testing.assert_array_equal(skyloom.FITS(str(packed))[1].read(), new)


@pytest.mark.parametrize("config", [Rice1(), Gzip1(), Gzip2(), Plio1()], ids=lambda c: type(c).__name__)
@pytest.mark.parametrize("shape", [(0,), (0, 3)])
def test_an_image_without_pixels_is_written_and_extended(tmp_path, config, shape):
    # No pixels, no tiles: the writer and extend copy empty tile tables, and
    # the tile length on the fast axis must still be a real one (a ZTILEn of
    # 0 crashed another FITS verifier and made extend refuse).
    path = tmp_path / "empty.fits"
    f = skyloom.FITS(str(path), "w+")
    hdu = f.write_image(np.zeros(shape, "i2"), compress=config)
    assert hdu.read().shape == shape
    assert hdu.header["ZTILE1"] == max(shape[-1], 1)  # the fast axis
    rows = np.arange(2 * int(np.prod(shape[1:])), dtype="i2").reshape((2,) + shape[1:])
    hdu.extend(rows)
    f.close()
    np.testing.assert_array_equal(skyloom.FITS(str(path))[1].read(), rows)
    oracle("fitsverify")
    fitsverify_ok(path)


# ---- the bytes of a new compressed image ------------------------------------
# write_image(compress=...) encodes and writes its tiles a chunk at a time;
# the file must hold exactly the bytes of the whole image encoded at once.
# The SHA-256 of each new file below was taken from the writer that encoded
# the whole image in memory before writing it. The pixels are exact
# integer arithmetic (no random generator, no libm), so they are the same
# on every machine.

def grid(shape, dtype, modulus=997):
    i, j = np.indices(shape, dtype="i8")
    v = (i * 7919 + j * 104729 + (i * j) % 13) % modulus
    if np.dtype(dtype).kind == "f":
        return (v / 8.0 - 40).astype(dtype)
    return v.astype(dtype)


def floats_with_nulls(shape, dtype):
    a = grid(shape, dtype)
    a[3, 5] = np.nan
    a[7] = 2.5            # a row of one value: a tile the quantizer declines
    a[-1, -1] = np.inf
    return a


def masked_ints(shape):
    a = grid(shape, "i2")
    return np.ma.masked_array(a, mask=(a % 11) == 0)


NEW_IMAGES = {
    # name: (pixels, write_image keywords, SHA-256 of the new file)
    "int8 RICE_1": (
        lambda: grid((100, 130), "i1", 200), {"compress": Rice1()},
        "3ffda5a863ec51ce6cb5e74420282cd51728f409775a96d94e535293692a3f63"),
    "uint8 GZIP_1": (
        lambda: grid((61, 70), "u1", 250), {"compress": Gzip1(tile_shape=(8, 70))},
        "0c06cfd917bd720fa61238cf1f7ea2abf34ee0741106564b074af830150f1cb3"),
    "int16 RICE_1 tiles cut from rows": (
        lambda: grid((301, 257), "i2"), {"compress": Rice1(tile_shape=(16, 100))},
        "f817500ba9707f482562c4b34b20f5b3941b27e9f4dfb4cbf4627dbdee57b3ba"),
    "int16 RICE_1 with nulls": (
        lambda: masked_ints((50, 64)), {"compress": Rice1(), "blank": -32768},
        "c70b3821696903b83c356ceae306d9a568769efcaf9c0e7763ae4b84975a5e96"),
    "int16 HCOMPRESS_1": (
        lambda: grid((64, 200), "i2"), {"compress": Hcompress1(tile_shape=(16, 200))},
        "024bc81150ebd5faa607459979ea42da7f53d9f86a91f9ac46a0c449a050574f"),
    "int16 PLIO_1": (
        lambda: grid((60, 90), "i2", 100), {"compress": Plio1()},
        "4ad3cb3a8fd525466f989e5e42f6a0e98427d33c32277a5bd8dd143eb725978f"),
    "uint16 RICE_1": (
        lambda: grid((40, 50), "u2", 60000), {"compress": Rice1()},
        "2a49f768f4140b176ac595bf0037ba321bab0ba8c2d4f2c2f5b9ebc50d82cf6b"),
    "int32 GZIP_2 tiles of 7 rows": (
        lambda: grid((200, 333), "i4", 100003), {"compress": Gzip2(tile_shape=(7, 333))},
        "76bc3592a35d821d7de8df06685f54976208219ecd45823051891e784ab395d0"),
    "float32 RICE_1 quantized with NaN and fallback tiles": (
        lambda: floats_with_nulls((90, 128), "f4"), {"compress": Rice1(tile_shape=(1, 64)), "quantize": Quantize()},
        "a7319166161e1b0f34360bd0f8c14f2fbc4656bb64cf3a464d6f5858084367fd"),
    "float32 GZIP_2 quantized dither2": (
        lambda: floats_with_nulls((40, 64), "f4"),
        {"compress": Gzip2(tile_shape=(4, 64)), "quantize": Quantize(level=8.0, method="dither2")},
        "3d907f701d62b3ba6e022df49a6ab60eacead908d94ef9a3dfb99e1b07ccec11"),
    "float64 GZIP_2 lossless with NaN": (
        lambda: floats_with_nulls((33, 47), "f8"), {"compress": Gzip2()},
        "fad2f150a0577d1114fea099de87badb4455e7d01e502c00152e16155375dd62"),
    "float64 GZIP_1 quantized": (
        lambda: floats_with_nulls((30, 77), "f8"), {"compress": Gzip1(tile_shape=(5, 77)), "quantize": Quantize()},
        "947b327cac07342779f70b9b24edb63a739307c3f95b723a38d830fbb7d7dbc5"),
    # Tens of chunks of tiles, encoded on several threads (2.2 MB of pixels).
    "int16 RICE_1 in chunks": (
        lambda: grid((1000, 1100), "i2"), {"compress": Rice1()},
        "c671494797a7fd89577fbe903f2e5e01197e8792fad56a1bd4239336fa2545d2"),
}


def new_image_bytes(tmp_path, pixels, kw):
    path = tmp_path / "new.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(np.arange(6, dtype="i2").reshape(2, 3))
        f.write_image(pixels, extname="NEW", header={"OBSERVER": "someone"}, **kw)
    return path


@pytest.mark.parametrize("name", sorted(NEW_IMAGES))
def test_a_new_compressed_image_has_the_bytes_of_the_whole_encode(tmp_path, name):
    make, kw, digest = NEW_IMAGES[name]
    pixels = make()
    path = new_image_bytes(tmp_path, pixels, kw)
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest
    got = skyloom.FITS(str(path))["NEW"].read()
    if "quantize" not in kw:
        keep = ~np.ma.getmaskarray(pixels)
        np.testing.assert_array_equal(got[keep], np.ma.getdata(pixels)[keep])
    oracle("fitsverify")
    fitsverify_ok(path)


@pytest.mark.parametrize("where", ["mem://", "file"])
def test_a_tile_refused_after_earlier_chunks_were_written_leaves_no_trace(tmp_path, where):
    data = grid((1000, 1100), "i2", 100)  # about 30 row tiles to a chunk
    data[-1, -1] = -5                      # PLIO_1 codes no negative value: the last tile is refused
    f = skyloom.FITS("mem://" if where == "mem://" else str(tmp_path / "f.fits"), "w+")
    f.write_image(np.arange(6, dtype="i2").reshape(2, 3))
    refuse(f, lambda: f.write_image(data, compress=Plio1()), ValueError, "PLIO")
    hdu = f.write_image(data[:2], compress=Plio1())  # the file is not tainted
    np.testing.assert_array_equal(hdu.read(), data[:2])
    if where == "file":
        f.close()
        fitsverify_ok(tmp_path / "f.fits")
