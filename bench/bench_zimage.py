"""Tile codec throughput and compression ratios against fpack/funpack, in one run.

Image: 4096 x 4096 int16, Gaussian noise (mean 1000, sigma 30), tiled by rows
(one 4096-pixel tile per row) for every codec but HCOMPRESS_1, whose tiles
need a 2-D extent (fpack refuses tiles under 4 pixels a side): 16-row tiles.

Measured, per codec (RICE_1, GZIP_1, GZIP_2, HCOMPRESS_1, PLIO_1):
  - ours: encode and decode of every tile through the tile dispatch, in MB/s
    of pixels (32 MiB per pass, best of a few passes), by the small C++
    program bench/bench_zimage.cpp built here against skyloom_core;
  - reference: `fpack` and `funpack` of the same image and tiling, timed as
    whole processes (so they include reading and writing the files);
  - the compression ratio of both (pixel bytes / heap bytes).
Goals: RICE_1 decode at least as fast as funpack per pixel; ratios identical
to fpack's for RICE_1 and PLIO_1.

Run: python3 bench/bench_zimage.py [build dir, default build/dev-zimage]
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from conftest import header_bytes, pad_data  # noqa: E402
from timing import best_of  # noqa: E402

N = 4096
REPS = 3
HROWS = 16
FPACK_FLAGS = {"RICE_1": ["-r"], "GZIP_1": ["-g1"], "GZIP_2": ["-g2"], "HCOMPRESS_1": ["-h"], "PLIO_1": ["-p"]}


def build_program(build_dir, out):
    lib = os.path.join(build_dir, "libskyloom_core.a")
    if not os.path.exists(lib):
        sys.exit(f"{lib} not found: run scripts/dev-build first")
    subprocess.run(["g++", "-O2", "-std=c++20", "-ffp-contract=off", "-I", os.path.join(ROOT, "src"),
                    os.path.join(ROOT, "bench", "bench_zimage.cpp"), lib, "-ldeflate", "-lz", "-o", out], check=True)


def heap_bytes(fz_path):
    """PCOUNT of the compressed image HDU (the heap: all tile streams)."""
    with open(fz_path, "rb") as fh:
        raw = fh.read(2880 * 8)
    m = re.search(rb"PCOUNT  =\s+(\d+)", raw[2880:])
    return int(m.group(1))


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "dev-zimage")
    rng = np.random.default_rng(12345)
    image = np.clip(np.rint(rng.normal(1000, 30, size=(N, N))), -32768, 32767).astype(">i2")
    mb = image.nbytes / 2**20
    with tempfile.TemporaryDirectory() as tmp:
        program = os.path.join(tmp, "bench_zimage")
        build_program(build_dir, program)
        raw = os.path.join(tmp, "image.raw")
        image.tofile(raw)
        plain = os.path.join(tmp, "image.fits")
        cards = ["SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
                 f"NAXIS1  = {N:>20}", f"NAXIS2  = {N:>20}"]
        with open(plain, "wb") as fh:
            fh.write(header_bytes(cards))
            fh.write(pad_data(image.tobytes()))

        ours = {}
        out = subprocess.run([program, raw, str(N), str(N), str(REPS), str(HROWS)], check=True, capture_output=True,
                             text=True)
        for line in out.stdout.splitlines():
            name, enc, dec, total = line.split()
            ours[name] = (float(enc), float(dec), int(total))

        print(f"image {N} x {N} int16, noise sigma 30, row tiles; {mb:.0f} MiB of pixels")
        print(f"{'codec':<12} {'ours enc':>9} {'ours dec':>9} {'fpack':>9} {'funpack':>9}"
              f" {'dec/ref':>8} {'ratio':>7} {'ref ratio':>9}")
        for name, flags in FPACK_FLAGS.items():
            fz = os.path.join(tmp, f"{name}.fits.fz")
            back = os.path.join(tmp, f"{name}.back.fits")

            def pack():
                if os.path.exists(fz):
                    os.remove(fz)
                rows = HROWS if name == "HCOMPRESS_1" else 1
                subprocess.run(["fpack", *flags, "-t", f"{N},{rows}", "-O", fz, plain], check=True)

            def unpack():
                if os.path.exists(back):
                    os.remove(back)
                subprocess.run(["funpack", "-O", back, fz], check=True)

            t_pack = best_of(pack, repeat=REPS)
            t_unpack = best_of(unpack, repeat=REPS)
            enc, dec, total = ours[name]
            ref_total = heap_bytes(fz)
            print(f"{name:<12} {mb / enc:8.0f}M {mb / dec:8.0f}M {mb / t_pack:8.0f}M {mb / t_unpack:8.0f}M"
                  f" {t_unpack / dec:7.1f}x {image.nbytes / total:7.3f} {image.nbytes / ref_total:9.3f}"
                  + ("" if total == ref_total else f"  (heap {total} vs {ref_total} bytes)"))
        print("MB/s of pixels; dec/ref = funpack process time / our decode time (goal >= 1 for RICE_1);"
              " ratio = pixel bytes / heap bytes (goal: equal to fpack's for RICE_1 and PLIO_1)")


if __name__ == "__main__":
    main()
