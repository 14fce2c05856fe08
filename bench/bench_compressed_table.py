"""Compressed-table reads against funpack + astropy, in one run.

File: a 2,000,000-row table of mixed column kinds (B, I, J, K, E, D, L, 12A,
3J), written here uncompressed and compressed by `fpack -table`. (Complex
columns are left out: funpack cannot decode the GZIP_2 blobs fpack writes for
them, so the peer could not read the file.)

Measured: skyloom read() of the whole table (tile cache cleared before each
run); a 100-row read from the middle of the table (cache cleared); a 1-row
read of the same tile (the cost of decoding that one tile); and the only
other way to read the file, funpack to a temporary file followed by an
astropy read of every column (astropy, when importable; else funpack alone).
Floors, measured in the same run: inflating every GZIP blob of the file with
zlib on one thread (the RICE_1 blobs, which zlib cannot decode, are left
out, so the floor is below the full decode), and copying the result into a
fresh array (np.empty + one assignment: what a read pays at least once every
tile is cached).

Goals: the whole read >= 15x faster than funpack + astropy, <= 2x the
inflate floor with the tile cache cleared, <= 1.3x the copy floor with every
tile cached; the 100-row read decodes only the tile holding it and costs
<= 1.5x decoding that tile.

Run: PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_compressed_table.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import bintable_hdu, card_values, fits_bytes, walk_hdus  # noqa: E402

import skyloom  # noqa: E402
from timing import best_of  # noqa: E402

NROWS = 2_000_000
KINDS = np.dtype([("flag", "u1"), ("i16", ">i2"), ("i32", ">i4"), ("i64", ">i8"), ("f32", ">f4"), ("f64", ">f8"),
                  ("ok", "S1"), ("name", "S12"), ("vec", ">i4", (3,))])


def mixed_rows(n, rng):
    a = np.zeros(n, KINDS)
    a["flag"] = rng.integers(0, 4, n)
    a["i16"] = rng.integers(-300, 300, n)
    a["i32"] = np.cumsum(rng.integers(-5, 6, n))
    a["i64"] = np.arange(n) * 1000 + 2**40
    a["f32"] = rng.normal(size=n)
    a["f64"] = np.linspace(0, 1, n) + rng.normal(scale=1e-3, size=n)
    a["ok"] = np.where(rng.integers(0, 2, n) == 1, b"T", b"F")
    a["name"] = np.char.add(b"src", (np.arange(n) % 100000).astype("S6"))
    a["vec"] = rng.integers(-1000, 1000, (n, 3))
    return a


def gzip_blobs(path):
    """Every GZIP_1/GZIP_2 blob of the compressed table in `path`, read with
    the file's own descriptors (1PB or 1QB, big-endian count then offset)."""
    with open(path, "rb") as fh:
        raw = fh.read()
    hdu = walk_hdus(raw)[1]
    v = card_values(hdu["cards"])
    width, nrows = int(v["NAXIS1"]), int(v["NAXIS2"])
    heap = hdu["data_start"] + int(v.get("THEAP", width * nrows))
    rows = np.frombuffer(raw, np.uint8, width * nrows, hdu["data_start"]).reshape(nrows, width)
    blobs, at = [], 0
    for i in range(1, int(v["TFIELDS"]) + 1):
        kind = v[f"TFORM{i}"].lstrip("0123456789")[0]
        size = 16 if kind == "Q" else 8
        desc = np.ascontiguousarray(rows[:, at:at + size]).view(">i8" if kind == "Q" else ">i4").reshape(nrows, 2)
        at += size
        if v.get(f"ZCTYP{i}", "").startswith("GZIP"):
            blobs += [raw[heap + int(o):heap + int(o) + int(n)] for n, o in desc]
    return blobs


def main():
    try:
        from astropy.io import fits as peer
    except ImportError:
        peer = None
    if not (shutil.which("fpack") and shutil.which("funpack")):
        print("fpack/funpack not found; cannot make the file")
        return
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "mixed.fits")
        packed = src + ".fz"
        with open(src, "wb") as fh:
            fh.write(fits_bytes(bintable_hdu(mixed_rows(NROWS, rng), tforms={"ok": "1L"})))
        subprocess.run(["fpack", "-table", "-O", packed, src], check=True, capture_output=True)
        f = skyloom.FITS(packed)
        hdu = f[1]
        tile = hdu.ztile_rows
        print(f"{NROWS} rows, {hdu.n_tiles} tiles of {tile} rows, compression {hdu.compression}")
        print(f"file sizes: plain {os.path.getsize(src) / 2**20:.1f} MiB, packed {os.path.getsize(packed) / 2**20:.1f} MiB")

        def whole():
            hdu.clear_tile_cache()
            return hdu.read()
        mid_tile = hdu.n_tiles // 2
        first = mid_tile * tile + min(tile // 3, max(tile - 100, 0))
        rows = slice(first, first + 100)

        def hundred():
            hdu.clear_tile_cache()
            return hdu.read(rows=rows)

        def one_tile():
            hdu.clear_tile_cache()
            return hdu.read(rows=[first])

        unpacked = os.path.join(tmp, "unpacked.fits")

        def peer_read():
            if os.path.exists(unpacked):
                os.remove(unpacked)
            subprocess.run(["funpack", "-O", unpacked, packed], check=True)
            if peer is None:
                return None
            with peer.open(unpacked, memmap=False) as hl:
                data = hl[1].data
                return [np.array(data[name]) for name in data.names]

        ours = best_of(whole, repeat=3)
        theirs = best_of(peer_read, repeat=3)
        label = "funpack + astropy" if peer else "funpack alone (astropy not importable)"
        got = whole()
        if peer:
            with peer.open(src) as hl:
                want = hl[1].data
                for name in ("i16", "i32", "i64", "f64", "vec"):
                    assert np.array_equal(got[name], want[name]), name
        blobs = gzip_blobs(packed)
        inflate = best_of(lambda: [zlib.decompress(b, 47) for b in blobs], repeat=3)
        # Every decoded tile must fit in the cache for the cached figure
        # (the default 32 MiB holds about three of this file's tiles, and a
        # whole read through a cache smaller than the table decodes every
        # tile again).
        default_cache = hdu.tile_cache_size
        hdu.set_tile_cache_size(2 * NROWS * KINDS.itemsize)
        hdu.read()
        assert hdu.tile_cache_used == NROWS * KINDS.itemsize, "every tile must be cached"
        cached = best_of(hdu.read, repeat=5)
        hdu.set_tile_cache_size(default_cache)

        def copy_floor():
            out = np.empty(got.shape, got.dtype)
            out[...] = got
            return out
        copied = best_of(copy_floor, repeat=5)
        print(f"load average {os.getloadavg()}")
        print(f"whole read: skyloom {ours * 1e3:.0f} ms, {label} {theirs * 1e3:.0f} ms: "
              f"skyloom {theirs / ours:.2f}x faster (goal >= 15x)")
        print(f"  tile cache cleared: inflate floor ({len(blobs)} GZIP blobs, zlib, one thread) "
              f"{inflate * 1e3:.0f} ms: skyloom / floor = {ours / inflate:.2f}x (goal <= 2x)")
        print(f"  every tile cached: skyloom {cached * 1e3:.0f} ms, copy floor {copied * 1e3:.0f} ms: "
              f"skyloom / floor = {cached / copied:.2f}x (goal <= 1.3x)")

        t_hundred = best_of(hundred, repeat=20)
        hundred()
        cached_tiles = hdu.tile_cache_used
        t_tile = best_of(one_tile, repeat=20)
        one_tile()
        assert cached_tiles == hdu.tile_cache_used, "the 100 rows must lie in one tile"
        print(f"100-row read from tile {mid_tile}: {t_hundred * 1e3:.2f} ms; decoding that one tile (1-row read) "
              f"{t_tile * 1e3:.2f} ms: ratio {t_hundred / t_tile:.2f} (goal <= 1.5); "
              f"bytes decoded {cached_tiles} (one tile: {tile * KINDS.itemsize})")


if __name__ == "__main__":
    main()
