"""Reading tile-compressed images: fixtures written by other software,
slices, the tile cache, scaling and null masks, and damaged files."""
import gzip
import struct
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import FIXTURES, header_bytes, pad_data, walk_hdus, needs

IMAGE_FIXTURES = [
    "rice_i16", "rice_i32_tiles", "rice_u8", "gzip1_i32", "gzip2_i16", "plio_mask",
    "hcomp_i16", "hcomp_i16_s", "quant_f32_d1", "quant_f32_d2", "quant_f32_nodither",
    "gzip2_f32_lossless", "rice_f32_cube",
]

PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8",
           "NAXIS   =                    0", "EXTEND  =                    T"]


def fixture_bytes(name):
    return (FIXTURES / f"{name}.fits.fz").read_bytes()


def expected(name):
    return np.load(FIXTURES / f"{name}.npy")


def kv(key, value):
    """One card; strings quoted, bools as T/F, numbers right-aligned."""
    if isinstance(value, bool):
        text = f"{'T' if value else 'F':>20}"
    elif isinstance(value, str):
        text = "'" + value.ljust(8) + "'"
    else:
        text = f"{value:>20}"
    return f"{key:<8}= {text}"


def edit_hdu1(raw, *, add=(), replace=None, drop=()):
    """The file with HDU 1's header rebuilt: cards replaced by keyword,
    dropped, or added before END. The data unit is kept as it is."""
    hdus = walk_hdus(raw)
    h = hdus[1]
    replace = replace or {}
    cards = []
    for c in h["cards"]:
        key = c[:8].strip()
        if c == "END" or key in drop:
            continue
        cards.append(kv(key, replace[key]) if key in replace else c)
    cards.extend(add)
    data = raw[h["data_start"]:h["data_start"] + h["data_size"]]
    tail = raw[h["data_start"] + h["data_size"] + (-h["data_size"] % 2880):]
    return raw[:h["header_start"]] + header_bytes(cards) + pad_data(data) + tail


def hdu1_data(raw):
    h = walk_hdus(raw)[1]
    return h, bytearray(raw[h["data_start"]:h["data_start"] + h["data_size"]])


def build_zimage(dims, tile_shape, zbitpix, rows, columns, *, cmptype="GZIP_1", extra=()):
    """A compressed image made here: `rows` is one dict per tile giving each
    column's value (bytes for descriptor columns, numbers otherwise);
    `columns` lists (TTYPE, TFORM) in order."""
    heap = bytearray()
    table = bytearray()
    for row in rows:
        for name, tform in columns:
            value = row.get(name)
            if "P" in tform:
                if isinstance(value, tuple):  # a raw (count, offset) descriptor
                    table += struct.pack(">II", *value)
                elif value is None:
                    table += struct.pack(">II", 0, 0)
                else:
                    table += struct.pack(">II", len(value), len(heap))
                    heap += value
            elif tform == "1D":
                table += struct.pack(">d", value)
            elif tform == "1J":
                table += struct.pack(">i", value)
            else:
                raise AssertionError(tform)
    naxis1 = len(table) // max(len(rows), 1) if rows else 8
    cards = ["XTENSION= 'BINTABLE'", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", naxis1),
             kv("NAXIS2", len(rows)), kv("PCOUNT", len(heap)), kv("GCOUNT", 1),
             kv("TFIELDS", len(columns))]
    for n, (name, tform) in enumerate(columns, 1):
        cards += [kv(f"TTYPE{n}", name), kv(f"TFORM{n}", tform)]
    cards += [kv("ZIMAGE", True), kv("ZCMPTYPE", cmptype), kv("ZBITPIX", zbitpix),
              kv("ZNAXIS", len(dims))]
    for n, d in enumerate(reversed(dims), 1):
        cards.append(kv(f"ZNAXIS{n}", d))
    for n, t in enumerate(reversed(tile_shape), 1):
        cards.append(kv(f"ZTILE{n}", t))
    cards += list(extra)
    return header_bytes(PRIMARY) + header_bytes(cards) + pad_data(bytes(table) + bytes(heap))


def gz(array, dtype):
    return gzip.compress(np.ascontiguousarray(array).astype(dtype).tobytes())


def open_bytes(raw, mode="r"):
    return skyloom.FITS.from_bytes(raw, mode=mode)


# ---- fixtures written by other software ------------------------------------

@pytest.mark.parametrize("name", IMAGE_FIXTURES)
def test_fixture_reads_exactly(name):
    want = expected(name)
    with skyloom.FITS(str(FIXTURES / f"{name}.fits.fz")) as f:
        hdu = f[1]
        assert type(hdu) is skyloom.CompressedImageHDU
        got = hdu.read()
        assert got.dtype == want.dtype.newbyteorder("=")
        assert got.shape == want.shape
        assert np.array_equal(got, want, equal_nan=True)
        assert hdu.shape == want.shape
        assert hdu.ndim == want.ndim
        assert hdu.size == want.size
        assert len(hdu) == want.shape[0]
        assert hdu.dtype == got.dtype


def test_getters_of_a_tiled_image():
    with skyloom.FITS(str(FIXTURES / "rice_i32_tiles.fits.fz")) as f:
        hdu = f[1]
        assert hdu.bitpix == 32
        assert hdu.n_tiles == 5 * 7
        assert hdu.unit is None
        assert hdu.tile_cache_size == 33554432
        assert hdu.tile_cache_used == 0


def test_repr_lines():
    with skyloom.FITS(str(FIXTURES / "rice_i16.fits.fz")) as f:
        text = repr(f[1])
    lines = text.split("\n")
    assert lines[1:6] == ["  extension: 1", "  type: COMPRESSED_IMAGE_HDU",
                          "  extname: COMPRESSED_IMAGE", "  image info:", "    data type: i2"]
    assert lines[6] == "    dims: [65, 101]"
    assert lines[7].startswith("  compression: Rice1(")
    assert text.endswith("\n")


def test_repr_shows_raw_zcmptype_it_cannot_rebuild():
    raw = edit_hdu1(fixture_bytes("rice_i16"), replace={"ZCMPTYPE": "MYSTERY"})
    with open_bytes(raw) as f:
        text = repr(f[1])
    assert "  compression: MYSTERY\n" in text
    assert "    dims: [65, 101]\n" in text


# ---- slices ------------------------------------------------------------------

SLICE_KEYS = [
    np.s_[5:20, 30:70], np.s_[3], np.s_[:, 7], np.s_[3, 7], np.s_[::3, 1::7], np.s_[..., 50],
    np.s_[-1], np.s_[10:10], np.s_[60:200, 90:], np.s_[0:65:64, 0:101:100], np.s_[...],
    np.s_[17:49, 33], np.s_[1:64:5, 2:99:13],
]


@pytest.mark.parametrize("name", ["rice_i32_tiles", "rice_i16", "quant_f32_d1"])
@pytest.mark.parametrize("key", SLICE_KEYS, ids=repr)
def test_slice_equals_slice_of_full_read(name, key):
    with skyloom.FITS(str(FIXTURES / f"{name}.fits.fz")) as f:
        full = f[1].read()
        f[1].clear_tile_cache()
        got = f[1][key]
    want = full[key]
    assert np.shape(got) == np.shape(want)
    assert np.array_equal(got, want, equal_nan=True)


@pytest.mark.parametrize("key", [np.s_[1, 2, 3], np.s_[:, 4], np.s_[2, ::2, 1:5], np.s_[..., 0], np.s_[-1, -1]])
def test_cube_slices(key):
    want = expected("rice_f32_cube")
    with skyloom.FITS(str(FIXTURES / "rice_f32_cube.fits.fz")) as f:
        got = f[1][key]
    assert np.array_equal(got, want[key], equal_nan=True)


def test_integer_key_gives_a_numpy_scalar():
    with skyloom.FITS(str(FIXTURES / "rice_i16.fits.fz")) as f:
        v = f[1][3, 7]
    assert isinstance(v, np.int16)
    assert v == expected("rice_i16")[3, 7]


@pytest.mark.parametrize("key, tiles", [
    (np.s_[0:16, 0:16], [(16, 16)]),
    (np.s_[20:25, 40:45], [(16, 16)]),
    (np.s_[64, 100], [(1, 5)]),          # the corner tile is clipped to 1 x 5
    (np.s_[15:17, 0:3], [(16, 16), (16, 16)]),
    (np.s_[0:65:32, 0], [(16, 16), (16, 16), (1, 16)]),
    (np.s_[5:5, :], []),
])
def test_slice_decodes_only_the_tiles_it_touches(key, tiles):
    with skyloom.FITS(str(FIXTURES / "rice_i32_tiles.fits.fz")) as f:
        hdu = f[1]
        hdu[key]
        assert hdu.tile_cache_used == sum(a * b * 4 for a, b in tiles)


def test_cache_evicts_under_its_byte_bound():
    with skyloom.FITS(str(FIXTURES / "rice_i32_tiles.fits.fz")) as f:
        hdu = f[1]
        hdu.set_tile_cache_size(2500)
        assert hdu.tile_cache_size == 2500
        hdu.read()
        # What a least-recently-used walk in tile order leaves: the last
        # tiles that fit, here the 7 clipped tiles of the bottom row (1 x 16,
        # the last 1 x 5) and the last two tiles of the row above (16 x 16,
        # 16 x 5), int32.
        assert hdu.tile_cache_used == (6 * 16 + 5 + 16 * 16 + 16 * 5) * 4
        hdu.read()
        assert hdu.tile_cache_used == (6 * 16 + 5 + 16 * 16 + 16 * 5) * 4
        hdu.set_tile_cache_size(1024)
        assert hdu.tile_cache_used <= 1024
        # A tile larger than the whole budget is never kept.
        hdu.set_tile_cache_size(1000)
        hdu.clear_tile_cache()
        hdu[0:16, 0:16]
        assert hdu.tile_cache_used == 0


def test_cache_size_zero_disables_caching_and_clear_empties():
    want = expected("rice_i32_tiles")
    with skyloom.FITS(str(FIXTURES / "rice_i32_tiles.fits.fz")) as f:
        hdu = f[1]
        hdu.read()
        assert hdu.tile_cache_used == want.size * 4
        hdu.clear_tile_cache()
        assert hdu.tile_cache_used == 0
        assert hdu.tile_cache_size == 33554432
        hdu.set_tile_cache_size(0)
        for _ in range(2):
            assert np.array_equal(hdu.read(), want)
            assert np.array_equal(hdu[3:40, 7:90], want[3:40, 7:90])
            assert hdu.tile_cache_used == 0


@pytest.mark.parametrize("value, exc", [(-1, OverflowError), (1.5, TypeError), ("10", TypeError)])
def test_set_tile_cache_size_refuses_bad_values(value, exc):
    with skyloom.FITS(str(FIXTURES / "rice_i16.fits.fz")) as f:
        with pytest.raises(exc, match="bytes"):
            f[1].set_tile_cache_size(value)
        assert f[1].tile_cache_size == 33554432


def test_tiles_kept_by_a_whole_read_serve_slices_after_close():
    want = expected("rice_i32_tiles")
    f = skyloom.FITS(str(FIXTURES / "rice_i32_tiles.fits.fz"))
    hdu = f[1]
    hdu.set_tile_cache_size(2500)
    hdu.read()
    f.close()
    assert np.array_equal(hdu[64, :], want[64, :])
    assert np.array_equal(hdu[50:64, 96:], want[50:64, 96:])
    with pytest.raises(OSError, match="file is closed"):
        hdu[0, 0]


def test_cached_tiles_serve_reads_after_close():
    want = expected("rice_i16")
    f = skyloom.FITS(str(FIXTURES / "rice_i16.fits.fz"))
    hdu = f[1]
    hdu[0:10]
    f.close()
    assert np.array_equal(hdu[2:8, 5:50], want[2:8, 5:50])
    with pytest.raises(OSError, match="file is closed"):
        hdu[20:30]


def test_taint_refuses_reads():
    f = open_bytes(fixture_bytes("rice_i16"), mode="r+")
    hdu = f[1]
    hdu.shape
    hdu._force_taint()
    with pytest.raises(OSError, match="indeterminate state"):
        hdu.read()
    with pytest.raises(OSError, match="indeterminate state"):
        hdu[0]


# ---- arguments ------------------------------------------------------------------

def test_read_argument_types():
    with skyloom.FITS(str(FIXTURES / "rice_i16.fits.fz")) as f:
        with pytest.raises(TypeError, match="scale"):
            f[1].read(scale=1)
        with pytest.raises(TypeError, match="mask_blank"):
            f[1].read(mask_blank="yes")


def test_delete_item_is_refused():
    with skyloom.FITS(str(FIXTURES / "rice_i16.fits.fz")) as f:
        with pytest.raises(NotImplementedError, match="^can't delete item$"):
            del f[1][0]


def test_mask_blank_on_float_image_is_refused():
    with skyloom.FITS(str(FIXTURES / "quant_f32_d1.fits.fz")) as f:
        with pytest.raises(ValueError) as e:
            f[1].read(mask_blank=True)
    assert str(e.value) == (
        "mask_blank=True is not valid on float ZBITPIX (-32); the FITS standard forbids BLANK on "
        "floating-point arrays (NaN serves that role).  Use mask_blank=False, or post-process with "
        "numpy.isnan.")


def test_mask_blank_without_zblank_masks_nothing():
    with skyloom.FITS(str(FIXTURES / "rice_i16.fits.fz")) as f:
        got = f[1].read(mask_blank=True)
    assert isinstance(got, np.ma.MaskedArray)
    assert not np.ma.getmaskarray(got).any()
    assert np.array_equal(got.data, expected("rice_i16"))


# ---- scaling and null values ------------------------------------------------------

def test_bzero_32768_gives_uint16_and_dtype_stays_stored():
    raw = edit_hdu1(fixture_bytes("rice_i16"), add=[kv("BZERO", 32768), kv("BSCALE", 1)])
    stored = expected("rice_i16")
    with open_bytes(raw) as f:
        hdu = f[1]
        got = hdu.read()
        assert got.dtype == np.uint16
        assert np.array_equal(got, (stored.astype(np.int32) + 32768).astype(np.uint16))
        assert hdu.dtype == np.int16
        raw_read = hdu.read(scale=False)
        assert raw_read.dtype == np.int16 and np.array_equal(raw_read, stored)
        assert hdu[4, 9] == np.uint16(int(stored[4, 9]) + 32768)


def test_bscale_bzero_give_float64():
    raw = edit_hdu1(fixture_bytes("rice_u8"), add=[kv("BSCALE", 0.5), kv("BZERO", 100.0)])
    stored = expected("rice_u8")
    with open_bytes(raw) as f:
        got = f[1].read()
        assert got.dtype == np.float64
        assert np.array_equal(got, stored * 0.5 + 100.0)
        assert np.array_equal(f[1][10:20, ::3], (stored * 0.5 + 100.0)[10:20, ::3])


def test_zblank_keyword_masks_stored_values_before_scaling():
    stored = expected("rice_i16")
    blank = int(stored[10, 10])
    raw = edit_hdu1(fixture_bytes("rice_i16"), add=[kv("ZBLANK", blank), kv("BZERO", 32768)])
    with open_bytes(raw) as f:
        got = f[1].read(mask_blank=True)
    assert isinstance(got, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(got), stored == blank)
    assert np.ma.getmaskarray(got).sum() >= 1
    assert got.dtype == np.uint16
    assert np.array_equal(got.data, (stored.astype(np.int32) + 32768).astype(np.uint16))


def test_zblank_column_gives_each_tile_its_own_null():
    pix = np.arange(4 * 6, dtype=np.int16).reshape(4, 6) % 5
    tiles = [pix[0:2], pix[2:4]]
    nulls = [3, 0]
    rows = [{"COMPRESSED_DATA": gz(t, ">i2"), "ZBLANK": n} for t, n in zip(tiles, nulls)]
    raw = build_zimage([4, 6], [2, 6], 16, rows, [("COMPRESSED_DATA", "1PB"), ("ZBLANK", "1J")])
    with open_bytes(raw) as f:
        got = f[1].read(mask_blank=True)
    want_mask = np.concatenate([tiles[0] == 3, tiles[1] == 0])
    assert np.array_equal(got.data, pix)
    assert np.array_equal(np.ma.getmaskarray(got), want_mask)


QUANT_COLUMNS = [("COMPRESSED_DATA", "1PB"), ("ZSCALE", "1D"), ("ZZERO", "1D")]


def dequantized(ints, zscale, zzero, null):
    out = (ints.astype(np.float64) * zscale + zzero).astype(np.float32)
    out[ints == null] = np.nan
    return out


@pytest.mark.parametrize("declared, null", [
    (None, -2147483647),
    (-2147483647, -2147483647),
    (-2147483648, -2147483648),
    (-5, -5),
])
def test_quantized_floats_honour_the_zblank_keyword(declared, null):
    ints = np.array([[7, -2147483647, -2147483648, -5], [100, 0, -1, 2]], dtype=np.int32)
    rows = [{"COMPRESSED_DATA": gz(ints[i:i + 1], ">i4"), "ZSCALE": 0.25, "ZZERO": 10.0} for i in range(2)]
    extra = [kv("ZQUANTIZ", "NO_DITHER")]
    if declared is not None:
        extra.append(kv("ZBLANK", declared))
    raw = build_zimage([2, 4], [1, 4], -32, rows, QUANT_COLUMNS, extra=extra)
    with open_bytes(raw) as f:
        got = f[1].read()
    assert got.dtype == np.float32
    assert np.array_equal(got, dequantized(ints, 0.25, 10.0, null), equal_nan=True)


def test_quantized_floats_honour_a_zblank_column():
    ints = np.array([[1, -2147483648, -2147483647], [1, -2147483648, -2147483647]], dtype=np.int32)
    nulls = [-2147483648, -2147483647]
    rows = [{"COMPRESSED_DATA": gz(ints[i:i + 1], ">i4"), "ZSCALE": 2.0, "ZZERO": -1.0, "ZBLANK": nulls[i]}
            for i in range(2)]
    raw = build_zimage([2, 3], [1, 3], -32, rows, QUANT_COLUMNS + [("ZBLANK", "1J")],
                       extra=[kv("ZQUANTIZ", "NO_DITHER"), kv("ZBLANK", 99)])
    with open_bytes(raw) as f:
        got = f[1].read()
    want = np.vstack([dequantized(ints[0], 2.0, -1.0, nulls[0]), dequantized(ints[1], 2.0, -1.0, nulls[1])])
    assert np.array_equal(got, want, equal_nan=True)


def test_gzip_fallback_tile_holds_raw_floats():
    floats = np.array([[1.5, np.nan, -3.25, 1e30]], dtype=np.float32)
    ints = np.array([[4, 5, 6, 7]], dtype=np.int32)
    columns = QUANT_COLUMNS + [("GZIP_COMPRESSED_DATA", "1PB")]
    rows = [{"GZIP_COMPRESSED_DATA": gz(floats, ">f4"), "ZSCALE": 2.0, "ZZERO": 1.0},
            {"COMPRESSED_DATA": gz(ints, ">i4"), "ZSCALE": 2.0, "ZZERO": 1.0}]
    raw = build_zimage([2, 4], [1, 4], -32, rows, columns, extra=[kv("ZQUANTIZ", "NO_DITHER")])
    with open_bytes(raw) as f:
        got = f[1].read()
    assert np.array_equal(got[0], floats[0], equal_nan=True)
    assert np.array_equal(got[1], ints[0] * np.float32(2.0) + np.float32(1.0))


def test_zero_length_axis_reads_as_empty():
    raw = build_zimage([0, 5], [1, 5], 16, [], [("COMPRESSED_DATA", "1PB")])
    with open_bytes(raw) as f:
        got = f[1].read()
        assert got.shape == (0, 5) and got.dtype == np.int16
        assert f[1][:, 2].shape == (0,)


def test_unwritten_tiles_say_so():
    raw = build_zimage([2, 3], [1, 3], 16, [{}, {}], [("COMPRESSED_DATA", "1PB")])
    with open_bytes(raw) as f:
        with pytest.raises(ValueError, match=r"^ZIMAGE tile 0 has no data in any of COMPRESSED_DATA / "
                                             r"GZIP_COMPRESSED_DATA / UNCOMPRESSED_DATA$"):
            f[1].read()


# ---- damaged and hostile files ----------------------------------------------------

def first_descriptor_set(raw, count=None, offset=None):
    h, data = hdu1_data(raw)
    if count is not None:
        data[0:4] = struct.pack(">I", count)
    if offset is not None:
        data[4:8] = struct.pack(">I", offset)
    start = h["data_start"]
    return raw[:start] + bytes(data) + raw[start + len(data):]


def assert_refused_unchanged(raw, exc, pattern, action=lambda h: h.read()):
    f = open_bytes(raw, mode="r+")
    with pytest.raises(exc, match=pattern):
        action(f[1])
    assert f.to_bytes() == raw
    f.close()


@pytest.mark.parametrize("count, offset", [(0x7FFFFFFF, 0), (16, 0xFFFFFFFF), (0xFFFFFFFF, 0xFFFFFFFF)])
def test_descriptor_past_the_heap_is_refused(count, offset):
    raw = first_descriptor_set(fixture_bytes("rice_i16"), count, offset)
    assert_refused_unchanged(raw, ValueError, "ZIMAGE tile 0: COMPRESSED_DATA descriptor .* ends past the heap")
    assert_refused_unchanged(raw, ValueError, "ends past the heap", lambda h: h[0, 0:3])


@pytest.mark.parametrize("column", ["GZIP_COMPRESSED_DATA", "UNCOMPRESSED_DATA"])
def test_fallback_descriptors_past_the_heap_are_refused(column):
    good = np.arange(4, dtype=">i2").tobytes()
    rows = [{column: (0x40000000, 0)}, {"UNCOMPRESSED_DATA": good}]
    columns = [("COMPRESSED_DATA", "1PB"), (column, "1PB")]
    if column == "GZIP_COMPRESSED_DATA":
        columns.append(("UNCOMPRESSED_DATA", "1PB"))
    raw = build_zimage([2, 4], [1, 4], 16, rows, columns)
    assert_refused_unchanged(raw, ValueError, f"ZIMAGE tile 0: {column} descriptor .* ends past the heap")
    with open_bytes(raw) as f:
        assert np.array_equal(f[1][1], np.arange(4, dtype=np.int16))


def test_other_tiles_still_read_beside_a_damaged_one():
    raw = first_descriptor_set(fixture_bytes("rice_i16"), 0x7FFFFFFF)
    with open_bytes(raw) as f:
        assert np.array_equal(f[1][1:], expected("rice_i16")[1:])


def test_truncated_heap_is_an_os_error():
    raw = fixture_bytes("rice_i32_tiles")
    h = walk_hdus(raw)[1]
    cut = raw[:h["data_start"] + h["data_size"] // 2]
    f = skyloom.FITS.from_bytes(cut, lenient=True)
    with pytest.raises(OSError, match=r"COMPRESSED_DATA blob of \d+ bytes at byte \d+ ends past the end of the file"):
        f[1].read()
    assert np.array_equal(f[1][0:16, 0:16], expected("rice_i32_tiles")[0:16, 0:16])


@pytest.mark.parametrize("replace, pattern", [
    ({"ZTILE1": 0}, r"^ZTILE1=0 must be > 0 for an axis of 101 pixels \(ZNAXIS1\)$"),
    ({"ZTILE2": -4}, r"^ZTILE2=-4 must be > 0 for an axis of 65 pixels \(ZNAXIS2\)$"),
    ({"ZNAXIS": 9}, r"^compressed image HDU has ZNAXIS=9; at most MAX_NAXIS=8 axes are supported$"),
    ({"ZNAXIS": 2000000000}, "ZNAXIS=2000000000"),
    ({"NAXIS2": 64}, r"^ZIMAGE row count NAXIS2=64 disagrees with tile count 65$"),
    ({"ZBITPIX": 24}, r"^unsupported ZBITPIX 24$"),
    ({"ZCMPTYPE": "RICE_2"}, r"^unknown ZCMPTYPE 'RICE_2'$"),
    ({"ZQUANTIZ": "dither"}, r"^unsupported ZQUANTIZ 'dither'$"),
])
def test_bad_headers_are_value_errors(replace, pattern):
    name = "quant_f32_d1" if "ZQUANTIZ" in replace else "rice_i16"
    raw = edit_hdu1(fixture_bytes(name), replace=replace)
    assert_refused_unchanged(raw, ValueError, pattern)
    assert_refused_unchanged(raw, ValueError, pattern, lambda h: h.shape)
    assert_refused_unchanged(raw, ValueError, pattern, lambda h: h[0])


def test_missing_zbitpix_and_zcmptype():
    raw = edit_hdu1(fixture_bytes("rice_i16"), drop=("ZCMPTYPE",))
    assert_refused_unchanged(raw, ValueError, "^compressed HDU missing ZCMPTYPE$")
    raw = edit_hdu1(fixture_bytes("rice_i16"), drop=("ZBITPIX",))
    assert_refused_unchanged(raw, ValueError, "^compressed image HDU missing ZBITPIX$")


def test_gzip_tile_claiming_a_huge_extent_is_refused_before_allocating():
    blob = gz(np.zeros(4), ">i2")
    raw = build_zimage([1, 400_000_000], [1, 400_000_000], 16, [{"COMPRESSED_DATA": blob}],
                       [("COMPRESSED_DATA", "1PB")])
    with open_bytes(raw) as f:
        with pytest.raises(ValueError, match="cannot inflate to the 800000000 bytes of the tile"):
            f[1][0, 0:4]


def test_uncompressed_payload_of_wrong_length():
    data = np.arange(6, dtype=">i2").tobytes()
    rows = [{"UNCOMPRESSED_DATA": data[:-1]}]
    raw = build_zimage([1, 6], [1, 6], 16, rows, [("COMPRESSED_DATA", "1PB"), ("UNCOMPRESSED_DATA", "1PB")])
    with open_bytes(raw) as f:
        with pytest.raises(ValueError, match=r"^ZIMAGE tile 0: UNCOMPRESSED_DATA payload is 11 bytes but expected "
                                             r"12 \(6 pixels \* 2 bytes/pixel\)$"):
            f[1].read()
    raw = build_zimage([1, 6], [1, 6], 16, [{"UNCOMPRESSED_DATA": data}],
                       [("COMPRESSED_DATA", "1PB"), ("UNCOMPRESSED_DATA", "1PB")])
    with open_bytes(raw) as f:
        assert np.array_equal(f[1].read(), np.arange(6, dtype=np.int16).reshape(1, 6))


@pytest.mark.parametrize("name, cls, fields", [
    ("rice_i32_tiles", "Rice1", {"tile_shape": (16, 16), "heap_format": "P", "blocksize": 32}),
    ("gzip1_i32", "Gzip1", {"tile_shape": (1, 101), "level": None}),
    ("gzip2_i16", "Gzip2", {"tile_shape": (1, 101), "level": None}),
    ("hcomp_i16", "Hcompress1", {"tile_shape": (24, 101), "scale": 0, "smooth": False}),
    # SCALE written as the real -8.0, the writer's mark of an absolute scale
    # of 8; the pixels decode with each tile stream's own scale.
    ("hcomp_i16_s", "Hcompress1", {"tile_shape": (24, 101), "scale": 8, "smooth": False}),
    ("plio_mask", "Plio1", {"tile_shape": (1, 101)}),
])
def test_compression_is_read_back_from_the_header(name, cls, fields):
    with skyloom.FITS(str(FIXTURES / f"{name}.fits.fz")) as f:
        c = f[1].compression
    assert type(c) is getattr(skyloom, cls)
    for k, v in fields.items():
        assert getattr(c, k) == v


def test_compression_equals_the_matching_config_object():
    with skyloom.FITS(str(FIXTURES / "rice_i32_tiles.fits.fz")) as f:
        assert f[1].compression == skyloom.Rice1(tile_shape=(16, 16))


def test_heap_format_q_is_read_back():
    raw = edit_hdu1(fixture_bytes("gzip2_i16"), replace={"TFORM1": "1QB(343)"})
    with open_bytes(raw) as f:
        assert f[1].compression.heap_format == "Q"


# ---- files compressed by other software, checked against their source ---------------

@needs("fpack")
@pytest.mark.parametrize("tiles", ["25,25", "77,1", "10,30"])
def test_quantized_floats_with_nulls_in_2d_tiles_match_their_source(tmp_path, tiles):
    # Checked against the image that was compressed, not against another
    # reader's decode: pixels placed at the wrong spots of their tile differ
    # from their source by about the noise (sigma 5, so somewhere by far
    # more than 2), a quantized pixel by at most half a step (noise / 4).
    rng = np.random.default_rng(7)
    src = rng.normal(50, 5, (90, 77)).astype(np.float32)
    src[3, 4] = np.nan
    src[40, 60:70] = np.nan
    src[10, :5] = 0
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    2",
             "NAXIS1  =                   77", "NAXIS2  =                   90"]
    plain = tmp_path / "src.fits"
    plain.write_bytes(header_bytes(cards) + pad_data(src.astype(">f4").tobytes()))
    packed = tmp_path / "src.fits.fz"
    subprocess.run(["fpack", "-r", "-q", "4", "-t", tiles, "-O", str(packed), str(plain)], check=True)
    with skyloom.FITS(str(packed)) as f:
        got = f[1].read()
        assert f[1].compression.tile_shape == tuple(int(t) for t in reversed(tiles.split(",")))
    assert got.dtype == np.float32
    assert np.array_equal(np.isnan(got), np.isnan(src))
    finite = ~np.isnan(src)
    assert np.abs(got[finite] - src[finite]).max() < 2.0  # steps here are about 1.25
