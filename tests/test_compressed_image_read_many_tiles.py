"""Compressed reads that touch many tiles (whole reads, large slices): the
tiles are decoded on a few threads, and the result, the errors and the tile
cache must be exactly those of a walk over the tiles one after another."""
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import header_bytes, pad_data, needs
from test_compressed_image_read import build_zimage, gz, open_bytes

needs_fpack = needs("fpack")


def source_image(dtype, shape, seed=3):
    rng = np.random.default_rng(seed)
    y, x = np.indices(shape)
    base = (x * 7 + y * 3) % 2000 + rng.normal(0, 20, shape)
    return base.astype(dtype)


def packed(tmp_path, src, args):
    bitpix = {np.dtype(np.int16): 16, np.dtype(np.int32): 32, np.dtype(np.float32): -32}[src.dtype]
    cards = ["SIMPLE  =                    T", f"BITPIX  = {bitpix:>20}", "NAXIS   =                    2",
             f"NAXIS1  = {src.shape[1]:>20}", f"NAXIS2  = {src.shape[0]:>20}"]
    plain = tmp_path / "src.fits"
    plain.write_bytes(header_bytes(cards) + pad_data(src.astype(src.dtype.newbyteorder(">")).tobytes()))
    out = tmp_path / "src.fits.fz"
    subprocess.run(["fpack", *args, "-O", str(out), str(plain)], check=True)
    return out


def read_in_small_pieces(hdu, rows_per_piece):
    """The image assembled from slices small enough to be decoded on the
    calling thread alone: the reference for the threaded walk."""
    n = hdu.shape[0]
    return np.concatenate([hdu[r:r + rows_per_piece] for r in range(0, n, rows_per_piece)])


@needs_fpack
@pytest.mark.parametrize("dtype, args", [
    (np.int16, ["-r", "-t", "64,64"]),       # 256 square tiles
    (np.int16, ["-r", "-t", "1000,1"]),      # one tile per row
    (np.int32, ["-g", "-t", "100,30"]),      # clipped tiles at both edges
    (np.int16, ["-h", "-t", "128,128"]),     # HCOMPRESS
])
def test_many_tile_integer_reads_equal_their_source(tmp_path, dtype, args):
    src = source_image(dtype, (1030, 1000))
    with skyloom.FITS(str(packed(tmp_path, src, args))) as f:
        hdu = f[1]
        assert np.array_equal(hdu.read(), src)
        hdu.clear_tile_cache()
        for key in [np.s_[10:1020, 3:999], np.s_[::3, 1::2], np.s_[:, 500], np.s_[900:, 7:]]:
            assert np.array_equal(hdu[key], src[key]), key


@needs_fpack
@pytest.mark.parametrize("tiles", ["128,128", "1000,1"])
def test_many_tile_quantized_reads_equal_the_tile_by_tile_walk(tmp_path, tiles):
    src = source_image(np.float32, (1030, 1000))
    src[5, 7] = np.nan
    with skyloom.FITS(str(packed(tmp_path, src, ["-r", "-q", "4", "-t", tiles]))) as f:
        hdu = f[1]
        whole = hdu.read()
        hdu.clear_tile_cache()
        pieces = read_in_small_pieces(hdu, 128)
    assert whole.dtype == np.float32
    assert whole.tobytes() == pieces.tobytes()
    assert np.isnan(whole[5, 7])
    finite = ~np.isnan(src)
    assert np.abs(whole[finite] - src[finite]).max() < 10.0


ROWS, COLS, TILE_ROWS = 1024, 512, 16   # 64 tiles of 16 KiB: 1 MiB in all
TILE_BYTES = TILE_ROWS * COLS * 2


def rows_image():
    return (np.arange(ROWS * COLS, dtype=np.int64).reshape(ROWS, COLS) % 9973 - 4000).astype(np.int16)


def build_rows(damaged=(), nulls=None):
    """The image above as GZIP_1 tiles of 16 rows; tiles in `damaged` get
    no data, or a blob past the heap (odd tile numbers); with `nulls`, a
    ZBLANK column giving each tile its own null value."""
    pix = rows_image()
    rows, columns = [], [("COMPRESSED_DATA", "1PB")]
    if nulls is not None:
        columns.append(("ZBLANK", "1J"))
    for t in range(ROWS // TILE_ROWS):
        row = {"COMPRESSED_DATA": gz(pix[t * TILE_ROWS:(t + 1) * TILE_ROWS], ">i2")}
        if t in damaged:
            row = {} if t % 2 == 0 else {"COMPRESSED_DATA": (0x7FFFFFFF, 0)}
        if nulls is not None:
            row["ZBLANK"] = int(nulls[t])
        rows.append(row)
    return build_zimage([ROWS, COLS], [TILE_ROWS, COLS], 16, rows, columns)


def test_per_tile_null_masks_of_a_many_tile_read():
    pix = rows_image()
    nulls = [pix[t * TILE_ROWS + t % TILE_ROWS, t] for t in range(ROWS // TILE_ROWS)]
    with open_bytes(build_rows(nulls=nulls)) as f:
        got = f[1].read(mask_blank=True)
    want = np.concatenate([pix[t * TILE_ROWS:(t + 1) * TILE_ROWS] == nulls[t] for t in range(len(nulls))])
    assert np.array_equal(got.data, pix)
    assert np.array_equal(np.ma.getmaskarray(got), want)


@pytest.mark.parametrize("damaged", [{5, 40}, {40, 63}, {0, 1, 2}, {63}, {6}])
def test_the_lowest_damaged_tile_is_the_error_and_the_cache_keeps_the_tiles_before_it(damaged):
    raw = build_rows(damaged)
    first = min(damaged)
    pattern = (rf"^ZIMAGE tile {first} has no data in any of" if first % 2 == 0
               else rf"^ZIMAGE tile {first}: COMPRESSED_DATA descriptor .* ends past the heap")
    f = open_bytes(raw, mode="r+")
    hdu = f[1]
    for _ in range(2):
        with pytest.raises(ValueError, match=pattern):
            hdu.read()
        # What the tile-by-tile walk leaves: every tile before the failing
        # one decoded and cached, nothing of the failing one or after it.
        assert hdu.tile_cache_used == first * TILE_BYTES
    assert f.to_bytes() == raw
    assert len(f) == 2
    if first > 0:
        assert np.array_equal(hdu[:first * TILE_ROWS], rows_image()[:first * TILE_ROWS])
    f.close()


@pytest.mark.parametrize("kept, warm", [
    (1, []),
    (5, []),
    (17, []),
    (5, [np.s_[0:16], np.s_[1008:1024]]),      # the first and last tiles cached before
    (5, [np.s_[960:976], np.s_[0:1]]),          # a tile the walk keeps, then the first
])
def test_a_many_tile_read_leaves_the_cache_as_the_tile_by_tile_walk(kept, warm):
    want = rows_image()
    f = open_bytes(build_rows())
    hdu = f[1]
    hdu.set_tile_cache_size(kept * TILE_BYTES + 100)
    for key in warm:
        hdu[key]
    assert np.array_equal(hdu.read(), want)
    assert hdu.tile_cache_used == kept * TILE_BYTES
    f.close()
    # Exactly the last `kept` tiles are still served, the one before is not.
    start = ROWS - kept * TILE_ROWS
    assert np.array_equal(hdu[start:], want[start:])
    with pytest.raises(OSError, match="file is closed"):
        hdu[start - 1]


def test_a_many_tile_read_after_close_uses_only_cached_tiles():
    f = open_bytes(build_rows())
    hdu = f[1]
    hdu.set_tile_cache_size(8 * TILE_BYTES)
    f.close()
    with pytest.raises(OSError, match="file is closed"):
        hdu.read()
    assert hdu.tile_cache_used == 0


def test_many_tile_reads_from_several_threads_agree():
    from concurrent.futures import ThreadPoolExecutor
    want = rows_image()
    with open_bytes(build_rows()) as f:
        hdu = f[1]
        hdu.set_tile_cache_size(3 * TILE_BYTES)

        def work(i):
            if i % 3 == 2:
                hdu.clear_tile_cache()
            return hdu.read() if i % 2 == 0 else hdu[::2, 1::3]

        with ThreadPoolExecutor(4) as pool:
            for i, got in enumerate(pool.map(work, range(24))):
                assert np.array_equal(got, want if i % 2 == 0 else want[::2, 1::3])
        assert hdu.tile_cache_used <= 3 * TILE_BYTES
