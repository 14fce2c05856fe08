"""Compressed-image reads against a peer reader and funpack, in one run.

Files (made with fpack from uncompressed images written here):
  - 4096 x 4096 int16, Gaussian noise (sigma 30), RICE_1 row tiles
  - the same with 256 x 256 tiles
  - 4096 x 4096 float32 (the same noise), quantized by fpack (RICE_1, row tiles)
  - 16384 x 16384 int16, RICE_1, 256 x 256 tiles, for a 256 x 256 cut-out

Measured: skyloom read() of each whole image (tile cache cleared before each
run), the peer's whole read (astropy, when importable), funpack of the whole
file as a process, and the cut-out with skyloom (and the peer's section).
Goals: whole reads >= 1.5x faster than the peer; the cut-out >= 20x faster
than a whole read of its image.

Run: PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_compressed_image.py
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import header_bytes, pad_data  # noqa: E402

import skyloom  # noqa: E402
from timing import best_of  # noqa: E402

CUT = (slice(5000, 5256), slice(7000, 7256))  # touches 4 tiles of 256 x 256


def write_plain(path, array):
    bitpix = {np.dtype("int16"): 16, np.dtype("float32"): -32}[array.dtype]
    cards = ["SIMPLE  =                    T", f"BITPIX  = {bitpix:>20}", "NAXIS   =                    2",
             f"NAXIS1  = {array.shape[1]:>20}", f"NAXIS2  = {array.shape[0]:>20}"]
    with open(path, "wb") as fh:
        fh.write(header_bytes(cards))
        fh.write(pad_data(array.astype(array.dtype.newbyteorder(">")).tobytes()))


def fpack(src, dst, *args):
    subprocess.run(["fpack", *args, "-O", dst, src], check=True)


def ours_whole(path):
    f = skyloom.FITS(path)
    hdu = f[1]

    def run():
        hdu.clear_tile_cache()
        return hdu.read()
    return run


def ours_whole_uncached(path):
    f = skyloom.FITS(path)
    hdu = f[1]
    hdu.set_tile_cache_size(0)
    return hdu.read


def peer_whole(peer, path):
    def run():
        with peer.open(path) as hl:
            return hl[1].data
    return run


def funpack_run(path, tmp):
    out = os.path.join(tmp, "funpacked.fits")

    def run():
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["funpack", "-O", out, path], check=True)
    return run


def main():
    try:
        from astropy.io import fits as peer
    except ImportError:
        peer = None
    have_funpack = shutil.which("funpack") and shutil.which("fpack")
    if not have_funpack:
        print("fpack/funpack not found; cannot make the files")
        return
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as tmp:
        noise = rng.normal(1000, 30, size=(4096, 4096))
        i16 = os.path.join(tmp, "i16.fits")
        f32 = os.path.join(tmp, "f32.fits")
        write_plain(i16, noise.astype(np.int16))
        write_plain(f32, noise.astype(np.float32))
        files = {
            "int16 4096^2 RICE_1 row tiles": os.path.join(tmp, "i16_rows.fits.fz"),
            "int16 4096^2 RICE_1 256x256 tiles": os.path.join(tmp, "i16_tiles.fits.fz"),
            "float32 4096^2 quantized RICE_1": os.path.join(tmp, "f32_q.fits.fz"),
        }
        fpack(i16, files["int16 4096^2 RICE_1 row tiles"], "-r")
        fpack(i16, files["int16 4096^2 RICE_1 256x256 tiles"], "-r", "-t", "256,256")
        fpack(f32, files["float32 4096^2 quantized RICE_1"], "-r")
        big_src = os.path.join(tmp, "big.fits")
        big = os.path.join(tmp, "big.fits.fz")
        write_plain(big_src, rng.normal(1000, 30, size=(16384, 16384)).astype(np.int16))
        fpack(big_src, big, "-r", "-t", "256,256")
        os.remove(big_src)

        print(f"{'image':36} {'skyloom':>9} {'peer':>9} {'funpack':>9}  ratios (peer/skyloom, funpack/skyloom)"
              f"  [skyloom with the tile cache disabled]")
        for label, path in files.items():
            ours = best_of(ours_whole(path))
            uncached = best_of(ours_whole_uncached(path))
            theirs = best_of(peer_whole(peer, path)) if peer else float("nan")
            unpack = best_of(funpack_run(path, tmp), repeat=3)
            if peer:
                a, b = ours_whole(path)(), peer_whole(peer, path)()
                assert np.array_equal(a, b, equal_nan=True), label
            print(f"{label:36} {ours * 1e3:7.1f}ms {theirs * 1e3:7.1f}ms {unpack * 1e3:7.1f}ms  "
                  f"{theirs / ours:5.2f}x (goal >= 1.5x), {unpack / ours:5.2f}x  "
                  f"[{uncached * 1e3:.1f}ms, {theirs / uncached:.2f}x]")

        f = skyloom.FITS(big)
        hdu = f[1]

        def cut():
            hdu.clear_tile_cache()
            return hdu[CUT]
        t_cut = best_of(cut, repeat=20)
        t_whole = best_of(ours_whole(big), repeat=2)
        print(f"16384^2 int16 256x256 tiles: cut-out {t_cut * 1e3:.2f} ms, whole read {t_whole * 1e3:.0f} ms: "
              f"cut-out {t_whole / t_cut:.0f}x faster than the whole read (goal >= 20x); "
              f"tiles cached by one cut-out: {hdu.tile_cache_used // (256 * 256 * 2)}")
        if peer:
            def peer_cut():
                with peer.open(big) as hl:
                    return hl[1].section[CUT]
            t_peer_cut = best_of(peer_cut, repeat=5)
            assert np.array_equal(peer_cut(), cut())
            print(f"peer cut-out (section): {t_peer_cut * 1e3:.2f} ms: skyloom {t_peer_cut / t_cut:.1f}x faster")
            t_peer_whole = best_of(peer_whole(peer, big), repeat=2)
            print(f"16384^2 whole read: peer {t_peer_whole * 1e3:.0f} ms: skyloom {t_peer_whole / t_whole:.2f}x faster")


if __name__ == "__main__":
    main()
