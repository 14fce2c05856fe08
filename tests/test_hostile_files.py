"""Hostile and damaged files: every read answers with a clear ValueError or
OSError, never a crash, an internal error or an attempt to allocate memory
that the file cannot justify."""
import gzip
import struct

import numpy as np
import pytest

import skyloom
from conftest import PRIMARY_CARDS, header_bytes, kv, pad_data


def zimage_file(dims, tile, cmptype, zbitpix, blobs, rows=None):
    """A compressed image (dims and tile shape in numpy order) whose tile i
    holds blobs[rows[i]] in COMPRESSED_DATA (1PB); rows defaults to one blob
    per tile. Tiles naming the same blob share its heap bytes."""
    rows = range(len(blobs)) if rows is None else rows
    heap = b"".join(blobs)
    starts = [sum(len(b) for b in blobs[:i]) for i in range(len(blobs))]
    table = b"".join(struct.pack(">II", len(blobs[r]), starts[r]) for r in rows)
    cards = ["XTENSION= 'BINTABLE'", kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 8),
             kv("NAXIS2", len(rows)), kv("PCOUNT", len(heap)), kv("GCOUNT", 1), kv("TFIELDS", 1),
             kv("TTYPE1", "COMPRESSED_DATA"), kv("TFORM1", "1PB"), kv("ZIMAGE", True), kv("ZCMPTYPE", cmptype),
             kv("ZBITPIX", zbitpix), kv("ZNAXIS", len(dims))]
    cards += [kv(f"ZNAXIS{n}", d) for n, d in enumerate(reversed(dims), 1)]
    cards += [kv(f"ZTILE{n}", t) for n, t in enumerate(reversed(tile), 1)]
    return header_bytes(PRIMARY_CARDS) + header_bytes(cards) + pad_data(table + heap)


# ---- compressed images whose declared size no tile can fill ----------------

# Two tiles of 2**48 pixels each from a few bytes of heap per tile: more
# than any address space, so the size must be refused before the output
# array is made (it used to end in MemoryError from numpy).
HUGE = [2, 2**24, 2**24]
HUGE_TILE = [1, 2**24, 2**24]
SHORT_GZIP = gzip.compress(b"\0" * 64)


@pytest.mark.parametrize("cmptype, blob", [("GZIP_1", SHORT_GZIP), ("GZIP_2", SHORT_GZIP), ("RICE_1", b"\0" * 16)])
@pytest.mark.parametrize("key", [None, 0, (slice(None), slice(0, 2**22))])
def test_image_larger_than_its_heap_can_decode_is_refused(cmptype, blob, key):
    raw = zimage_file(HUGE, HUGE_TILE, cmptype, 32, [blob, blob])
    with skyloom.FITS.from_bytes(raw) as f:
        h = f[1]
        assert h.shape == tuple(HUGE)
        with pytest.raises(ValueError, match=r"^compressed image selection of \d+ pixels cannot be decoded "
                                             r"from the \d+ bytes of its table and heap"):
            h.read() if key is None else h[key]
        assert f.to_bytes() == raw


def test_small_slice_of_an_oversized_image_reaches_the_tile_check():
    # A selection that fits passes the image-level bound; the tile's own
    # inflation bound then refuses the tile.
    raw = zimage_file(HUGE, HUGE_TILE, "GZIP_1", 32, [SHORT_GZIP, SHORT_GZIP])
    with skyloom.FITS.from_bytes(raw) as f:
        with pytest.raises(ValueError, match=r"^ZIMAGE tile 0: COMPRESSED_DATA blob of \d+ bytes cannot inflate"):
            f[1][0, 0, 0:3]


def test_tiles_sharing_one_blob_may_decode_past_the_heap_size():
    # 100 tiles of 50000 zero pixels all name one small DEFLATE blob: the
    # image is far larger than 1032 x the heap, yet every tile is sound.
    blob = gzip.compress(b"\0" * 100000)
    raw = zimage_file([100, 50000], [1, 50000], "GZIP_1", 16, [blob], rows=[0] * 100)
    with skyloom.FITS.from_bytes(raw) as f:
        got = f[1].read()
        assert got.shape == (100, 50000) and got.dtype == np.int16 and not got.any()
        assert f[1][-1, :3].tolist() == [0, 0, 0]
