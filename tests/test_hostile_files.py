"""Hostile and damaged files: every read answers with a clear ValueError or
OSError, never a crash, an internal error or an attempt to allocate memory
that the file cannot justify."""
import gzip
import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import skyloom
from conftest import BLOCK, PRIMARY_CARDS, fixture_with_card, header_bytes, kv, pad_data, refuse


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


# ---- edits of damaged files ------------------------------------------------

def image_hdu_bytes(naxis1, naxis2, extra=(), primary=True):
    first = ["SIMPLE  =                    T"] if primary else ["XTENSION= 'IMAGE   '"]
    cards = first + [kv("BITPIX", 16), kv("NAXIS", 2), kv("NAXIS1", naxis1), kv("NAXIS2", naxis2)]
    if not primary:
        cards += [kv("PCOUNT", 0), kv("GCOUNT", 1)]
    return header_bytes(cards + list(extra))


# The image declares more rows than the file holds: the data unit runs past
# the end of the file. A pixel write used to grow the file to a length that
# is no whole number of blocks (or, for a header declaring terabytes, to
# fail allocating that much); it is refused and nothing changes.
@pytest.mark.parametrize("naxis2", [1000, 2**40])
@pytest.mark.parametrize("action", [
    lambda h: h.write(np.ones((2, 3), dtype=">i2")),
    lambda h: h.write(np.ones((1, 3), dtype=">i2"), start=[1, 0]),
    lambda h: h.__setitem__((slice(0, 2), slice(None)), 7),
    lambda h: h.__setitem__(0, np.arange(3, dtype=">i2")),
    lambda h: h.extend(np.ones((1, 3), dtype=">i2")),
], ids=["write", "write-start", "assign-scalar", "assign-array", "extend"])
def test_pixel_write_into_a_data_unit_past_the_end_of_the_file_is_refused(naxis2, action):
    raw = image_hdu_bytes(3, naxis2) + pad_data(bytes(12))  # 2 of the declared rows are present
    f = skyloom.FITS.from_bytes(raw, "r+")
    with pytest.raises(OSError, match=r"^image data unit ends at byte \d+, past the end of the file "
                                      rf"\({len(raw)} bytes\)$"):
        action(f[0])
    assert f.to_bytes() == raw
    assert f[0][0:2].tolist() == [[0, 0, 0], [0, 0, 0]]


def test_extend_into_padding_the_file_lacks_is_refused():
    # 2 rows of 3 present, the file cut inside the padding block: 20 more
    # rows fit the old block, yet are not in the file.
    raw = (image_hdu_bytes(3, 2) + bytes(12) + bytes(100))
    f = skyloom.FITS.from_bytes(raw, "r+")
    with pytest.raises(OSError, match=r"^image data unit ends at byte 3012, past the end of the file \(2992 bytes\)$"):
        f[0].extend(np.ones((20, 3), dtype=">i2"))
    assert f.to_bytes() == raw
    f[0].extend(np.ones((1, 3), dtype=">i2"))  # what the file holds may still grow
    assert skyloom.FITS.from_bytes(f.to_bytes())[0].read().tolist() == [[0, 0, 0]] * 2 + [[1, 1, 1]]


def test_pixel_write_into_a_whole_data_unit_still_works():
    raw = image_hdu_bytes(3, 2) + pad_data(bytes(12))
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[0][1, :] = 5
    f[0].extend(np.ones((1, 3), dtype=">i2"))
    out = f.to_bytes()
    assert len(out) % BLOCK == 0
    assert skyloom.FITS.from_bytes(out)[0].read().tolist() == [[0, 0, 0], [5, 5, 5], [1, 1, 1]]


# An IMAGE extension whose (non-conforming) PCOUNT or GCOUNT makes its data
# unit larger than the image: extend used to open room at the image's end,
# inside that unit, leaving the next HDU inside the grown one (the file then
# listed one HDU fewer).
@pytest.mark.parametrize("pcount, gcount", [(0, 4), (100, 1)])
def test_extend_of_an_image_whose_data_unit_is_larger_is_refused(pcount, gcount):
    cards = ["XTENSION= 'IMAGE   '", kv("BITPIX", 16), kv("NAXIS", 2), kv("NAXIS1", 3), kv("NAXIS2", 2),
             kv("PCOUNT", pcount), kv("GCOUNT", gcount)]
    raw = (header_bytes(PRIMARY_CARDS) + header_bytes(cards) + pad_data(bytes(2 * gcount * (pcount + 6))) +
           image_hdu_bytes(3, 1, primary=False) + pad_data(bytes(6)))
    f = skyloom.FITS.from_bytes(raw, "r+")
    assert len(f) == 3
    with pytest.raises(ValueError, match=r"^ImageHDU.extend: the data unit declares PCOUNT = \d+ and GCOUNT = \d+; "
                                         r"only an image with PCOUNT = 0 and GCOUNT = 1 can grow$"):
        f[1].extend(np.ones((5, 3), dtype=">i2"))
    assert f.to_bytes() == raw and len(skyloom.FITS.from_bytes(f.to_bytes())) == 3


# A table header edited to declare a data unit other than its rows and heap
# (GCOUNT 3, BITPIX 16, NAXIS 1 leaving NAXIS2 out): the writers resized it by
# its rows and heap, the header went on declaring another size, and the next
# open lost the HDU after it. Every resize is refused before anything changes.
TABLE_RESIZES = {"append": lambda t: t.append(np.concatenate([t.read()] * 400)),
                 "insert_column": lambda t: t.insert_column("NEW", np.zeros(t.nrows)),
                 "delete_column": lambda t: t.delete_column(0)}
DAMAGED_TABLES = [(name, key, value, edit) for name, key, value in [("header_conventions.fits", "GCOUNT", 3),
                                                                   ("bintable_vla.fits", "BITPIX", 16),
                                                                   ("ascii_table.fits", "GCOUNT", 3)]
                  for edit in sorted(TABLE_RESIZES)]
DAMAGED_TABLES += [("header_conventions.fits", "NAXIS", 1, "append"), ("ctable.fits.fz", "NAXIS", 1, "append")]


@pytest.mark.parametrize("name,key,value,edit", DAMAGED_TABLES)
def test_a_table_declaring_another_data_unit_is_not_resized(tmp_path, name, key, value, edit):
    raw = fixture_with_card(tmp_path, name, 1, key, value)
    f = skyloom.FITS.from_bytes(raw, "r+")
    f.write_image(np.arange(6, dtype="i2"))
    refuse(f, lambda: TABLE_RESIZES[edit](f[1]), ValueError,
           r"^the header (declares|would declare) a data unit of \d+ bytes \(BITPIX, NAXISn, PCOUNT, GCOUNT\), "
           r"not the \d+ bytes of its (new )?content; it cannot be resized$")
    assert skyloom.FITS.from_bytes(f.to_bytes())[2].read().tolist() == list(range(6))


# PLIO_1 (and HCOMPRESS_1) code a constant tile of any size in a few bytes:
# a damaged ZNAXIS1/ZTILE1 asked for terabytes when a tile was decoded or a
# checksum line built, and failed with MemoryError. Bounded by the machine.
HUGE_TILE_CALLS = {"read": (lambda h: h.read(), "compressed image selection of 71468255805440 pixels needs "
                                                  "142936511610880 bytes, more than this machine's memory"),
                   "slice": (lambda h: h[0, :3], "ZIMAGE tile 0: its 1099511627776 pixels are more than this "
                                                 "machine's memory; ZNAXISn or ZTILEn is damaged"),
                   "add_datasum": (lambda h: h.add_datasum(), "compressed checksum: an image line of "
                                                              "2199023255552 bytes is more than this machine's memory")}


@pytest.mark.parametrize("call", sorted(HUGE_TILE_CALLS))
def test_a_compressed_tile_larger_than_memory_is_refused(tmp_path, call):
    fn, match = HUGE_TILE_CALLS[call]
    f = skyloom.FITS.from_bytes(fixture_with_card(tmp_path, "plio_mask.fits.fz", 1, "ZNAXIS1", 2**40, ZTILE1=2**40),
                                "r+")
    refuse(f, lambda: fn(f[1]), ValueError, "^" + re.escape(match))


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs the whole address space")
def test_an_address_space_limit_bounds_what_a_header_may_ask_for(tmp_path):
    # Under RLIMIT_AS the process cannot use more than the limit: a 4 GiB
    # tile is refused with the same clear error, not std::bad_alloc.
    fixture_with_card(tmp_path, "plio_mask.fits.fz", 1, "ZNAXIS1", 2**31, ZTILE1=2**31)
    code = ("import resource, skyloom; resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
            f"f = skyloom.FITS({str(tmp_path / 'plio_mask.fits.fz')!r})\n"
            "try:\n    f[1][0, :3]\nexcept ValueError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert out.stdout.startswith("ZIMAGE tile 0: its 2147483648 pixels are more than this machine's memory"), \
        out.stdout + out.stderr


def test_append_after_a_last_data_unit_declaring_terabytes_is_an_os_error():
    # Appending zero-extends a short last data unit to its declared size; an
    # in-memory file that cannot grow that far answers as a full disk would,
    # not with MemoryError, and keeps its bytes.
    raw = header_bytes(PRIMARY_CARDS) + image_hdu_bytes(2**20, 2**25, primary=False) + pad_data(bytes(10))
    f = skyloom.FITS.from_bytes(raw, "r+")
    with pytest.raises(OSError, match=r"^in-memory file cannot grow to \d+ bytes: out of memory$"):
        f.create_image_hdu("i2", [3])
    assert f.to_bytes() == raw and len(f) == 2


# A table header edited to declare 2**53 rows: an assignment through a row
# key expanded that key against NAXIS2 before anything checked the file, and
# asked for petabytes of row numbers (MemoryError). The file is checked first.
@pytest.mark.parametrize("name, column, what", [("header_conventions.fits", "x", "table"),
                                                ("ascii_table.fits", "ival", "ASCII table")])
@pytest.mark.parametrize("assign", [
    lambda t, c: t[c].__setitem__(slice(None, None, -1), 1),
    lambda t, c: t[c].__setitem__(slice(0, None, 2), 1),
    lambda t, c: t[[c]].__setitem__(slice(None), np.zeros(1, dtype=[(c, "i4")])),
    lambda t, c: t[c].__setitem__(slice(None), [1]),
], ids=["reversed", "stepped", "column-subset", "whole-column"])
def test_row_keys_of_a_table_declaring_more_rows_than_the_file_holds_are_refused(tmp_path, name, column, what,
                                                                                  assign):
    raw = fixture_with_card(tmp_path, name, 1, "NAXIS2", 2**53)
    f = skyloom.FITS.from_bytes(raw, "r+")
    refuse(f, lambda: assign(f[1], column), OSError,
           rf"^{what} data unit ends at byte \d+, past the end of the file \({len(raw)} bytes\)$")


@pytest.mark.parametrize("index,read", [
    (0, lambda h: h.read()),
    (1, lambda h: h.read()),
    (1, lambda h: h.read_column("a")),
    (2, lambda h: h.read()),
    (2, lambda h: h["a"][:]),
])
def test_a_data_unit_cut_short_by_another_program_names_the_hdu_the_bytes_and_the_file_length(tmp_path, index,
                                                                                            read):
    path = tmp_path / "cut.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(np.arange(2000, dtype="i4"))
        f.create_table_hdu(np.dtype([("a", "f8")]), 500)
        f.create_ascii_table_hdu(np.dtype([("a", "f8")]), 500)
    f = skyloom.FITS(str(path))
    h = f[index]
    start = [2880, 2880 * 5, 2880 * 8][index]
    end = start + [8000, 4000, 12500][index]
    os.truncate(path, end - 100)
    with pytest.raises(OSError) as info:
        read(h)
    assert str(info.value) == (f"HDU {index}: data unit cut short: bytes {start} to {end} were wanted but the "
                               f"file is {end - 100} bytes long")
    f.close()
