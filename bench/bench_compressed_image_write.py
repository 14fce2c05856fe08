"""Compressed-image writes against fpack (whole process) and a peer writer
(astropy's compressed writer, when importable), in one run.

Images: 4096 x 4096 int16 (noise of sigma 30 around 1000) written with
RICE_1, GZIP_2 and HCOMPRESS_1 (lossless), and the same noise as float32
quantized (level 4, SUBTRACTIVE_DITHER_1, RICE_1), all in row tiles except
HCOMPRESS_1 (16-row tiles for every writer).

Measured: skyloom write_image(compress=...) into a new file (open, write,
close), the peer's CompImageHDU written to a new file, and fpack of the
uncompressed file as a process; plus the compressed sizes of skyloom and
fpack. Goals: RICE_1 >= 2x faster than the peer and faster than fpack, its
size within 1% of fpack's; every codec faster than the peer.

Memory: a MEM_N x MEM_N int16 image (MEM_N from the environment, default
16384) written with RICE_1 by each writer in a fresh process; the peak
resident memory beyond the input (ru_maxrss after the write less after the
input was made), and fpack's whole peak. Goal: skyloom's extra peak <= 0.35x
the input.

Run: PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_compressed_image_write.py
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import skyloom  # noqa: E402
from skyloom import Gzip2, Hcompress1, Quantize, Rice1  # noqa: E402
from timing import best_of  # noqa: E402

N = 4096


def images():
    rng = np.random.default_rng(7)
    noise = rng.normal(1000, 30, (N, N))
    return noise.astype("i2"), noise.astype("f4")


CASES = [
    # name, which image, skyloom kwargs, fpack flags, peer kwargs
    ("int16 RICE_1", 0, {"compress": Rice1()}, ["-r"], {"compression_type": "RICE_1"}),
    ("int16 GZIP_2", 0, {"compress": Gzip2()}, ["-g2"], {"compression_type": "GZIP_2"}),
    ("int16 HCOMPRESS_1", 0, {"compress": Hcompress1(tile_shape=(16, N))}, ["-h", "-t", f"{N},16"],
     {"compression_type": "HCOMPRESS_1", "tile_shape": (16, N)}),
    ("float32 RICE_1 q=4 dither1", 1, {"compress": Rice1(), "quantize": Quantize(level=4.0, method="dither1")},
     ["-r", "-q", "4"], {"compression_type": "RICE_1", "quantize_level": 4.0,
                         "quantize_method": 1}),
]


MEM_SCRIPT = """
import os, resource, sys
import numpy as np
n, who, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
a = np.random.default_rng(7).integers(900, 1100, (n, n), dtype=np.int16)
if who == "plain":
    import skyloom
    with skyloom.FITS(out, "w+") as f:
        f.write_image(a)
    sys.exit(0)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if who == "skyloom":
    import skyloom
    with skyloom.FITS(out, "w+") as f:
        f.write_image(a, compress=skyloom.Rice1())
else:
    from astropy.io import fits
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(a, compression_type="RICE_1")]).writeto(out, overwrite=True)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) * 1024)
"""


def memory_report(tmp, peer):
    n = int(os.environ.get("MEM_N", 16384))
    size = n * n * 2
    out = os.path.join(tmp, "mem.fits")

    def extra(who):
        r = subprocess.run([sys.executable, "-c", MEM_SCRIPT, str(n), who, out], check=True, capture_output=True,
                           text=True, env=dict(os.environ))
        return int(r.stdout.strip()) if who != "plain" else 0
    line = f"memory, {n} x {n} int16 RICE_1 ({size / 2**20:.0f} MiB input): "
    ours = extra("skyloom")
    line += f"skyloom extra peak {ours / 2**20:.0f} MiB = {ours / size:.2f}x input (goal <= 0.35x)"
    if peer is not None:
        theirs = extra("astropy")
        line += f"; astropy extra peak {theirs / 2**20:.0f} MiB = {theirs / size:.2f}x"
    if shutil.which("fpack"):
        extra("plain")
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        subprocess.run(["fpack", "-r", "-O", out + ".fz", out], check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        line += f"; fpack peak {max(after, before) / 1024:.0f} MiB (whole process)"
        os.remove(out + ".fz")
    os.remove(out)
    print(line)


def main():
    try:
        from astropy.io import fits as peer
    except ImportError:
        peer = None
    have_fpack = shutil.which("fpack") is not None
    tmp = tempfile.mkdtemp()
    arrays = images()
    plain = []
    for k, a in enumerate(arrays):
        p = os.path.join(tmp, f"plain{k}.fits")
        f = skyloom.FITS(p, "w+")
        f.write_image(a)
        f.close()
        plain.append(p)

    print(f"load average {os.getloadavg()}")
    print(f"{'case':28} {'skyloom':>9} {'peer':>9} {'fpack':>9}   peer/sky fpack/sky   size sky/fpack")
    for name, k, kw, flags, peer_kw in CASES:
        a = arrays[k]
        out = os.path.join(tmp, "sky.fits")

        def ours():
            if os.path.exists(out):
                os.remove(out)
            f = skyloom.FITS(out, "w+")
            f.write_image(a, **kw)
            f.close()
        t_ours = best_of(ours, 3)
        size_ours = os.path.getsize(out)

        t_peer = float("nan")
        if peer is not None:
            pout = os.path.join(tmp, "peer.fits")

            def theirs():
                hdu = peer.CompImageHDU(a, **peer_kw)
                peer.HDUList([peer.PrimaryHDU(), hdu]).writeto(pout, overwrite=True)
            t_peer = best_of(theirs, 3)

        t_fpack = float("nan")
        size_fpack = float("nan")
        if have_fpack:
            fout = os.path.join(tmp, "fpack.fits.fz")

            def fp():
                if os.path.exists(fout):
                    os.remove(fout)
                subprocess.run(["fpack", *flags, "-O", fout, plain[k]], check=True)
            t_fpack = best_of(fp, 3)
            size_fpack = os.path.getsize(fout)
        print(f"{name:28} {t_ours * 1e3:8.1f}ms {t_peer * 1e3:8.1f}ms {t_fpack * 1e3:8.1f}ms"
              f"   {t_peer / t_ours:8.2f} {t_fpack / t_ours:9.2f}   {size_ours / size_fpack:14.4f}")
    memory_report(tmp, peer)
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
