"""In-place edits of a compressed image against a peer (astropy's
compressed-image update, when importable), in one run.

Image: 16384 x 16384 int16 (noise of sigma 30 around 1000), RICE_1 in
256 x 256 tiles, written once into a scratch file (copied for every peer
run). Measured:
  - region update: assign one 256 x 256 region (one tile) and close; the
    peer opens in update mode, assigns the same region and closes;
  - extend: 64 rows in 16 batches through extending();
  - repack after 100 region updates, against reading the heap once plus
    writing it once (a plain read and write of that many bytes).
Goals: region update >= 100x faster than the peer and under 5 ms; repack
within 2x of one heap read plus one heap write.

Run: PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_compressed_image_edit.py [N]
"""
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import skyloom  # noqa: E402
from skyloom import Rice1  # noqa: E402
from timing import best_of  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 16384
T = 256


def main():
    try:
        from astropy.io import fits as peer
    except ImportError:
        peer = None
    tmp = tempfile.mkdtemp(prefix="sky-zedit-")
    try:
        src = os.path.join(tmp, "src.fits")
        rng = np.random.default_rng(7)
        image = rng.normal(1000, 30, (N, N)).astype("i2")
        f = skyloom.FITS(src, "w+")
        f.write_image(image, compress=Rice1(tile_shape=(T, T)))
        f.close()
        del image
        region = rng.normal(1000, 30, (T, T)).astype("i2")
        r0, c0 = (N // 2 // T) * T, (N // 3 // T) * T

        ours_path = os.path.join(tmp, "ours.fits")
        shutil.copy(src, ours_path)
        g = skyloom.FITS(ours_path, "r+")
        hdu = g[1]
        k = [0]

        def ours():
            k[0] += 1
            hdu[r0:r0 + T, c0:c0 + T] = region + np.int16(k[0] % 7)
        t_ours = best_of(ours, 20)
        g.close()

        def ours_open_close():
            h = skyloom.FITS(ours_path, "r+")
            h[1][r0:r0 + T, c0:c0 + T] = region
            h.close()
        t_ours_oc = best_of(ours_open_close, 10)

        t_peer = None
        if peer is not None:
            peer_path = os.path.join(tmp, "peer.fits")
            shutil.copy(src, peer_path)

            def theirs():
                with peer.open(peer_path, mode="update") as hl:
                    hl[1].data[r0:r0 + T, c0:c0 + T] = region
            t_peer = best_of(theirs, 2)

        # extend: 64 rows in 16 batches
        ext_path = os.path.join(tmp, "ext.fits")
        shutil.copy(src, ext_path)
        rows = rng.normal(1000, 30, (64, N)).astype("i2")

        def extend():
            h = skyloom.FITS(ext_path, "r+")
            e = h[1]
            with e.extending():
                for b in range(16):
                    e.extend(rows[4 * b:4 * b + 4])
            h.close()
        t0 = time.perf_counter()
        extend()
        t_extend = time.perf_counter() - t0

        # repack after 100 updates
        rp_path = os.path.join(tmp, "repack.fits")
        shutil.copy(src, rp_path)
        h = skyloom.FITS(rp_path, "r+")
        e = h[1]
        for i in range(100):
            rr, cc = rng.integers(0, N // T, 2) * T
            e[rr:rr + T, cc:cc + T] = region
        h.close()
        size = os.path.getsize(rp_path)
        h = skyloom.FITS(rp_path, "r+")
        t0 = time.perf_counter()
        h[1].repack()
        h.close()
        t_repack = time.perf_counter() - t0
        live = os.path.getsize(rp_path)
        base_path = os.path.join(tmp, "copy.bin")

        def read_write_heap():
            with open(rp_path, "rb") as fh:
                data = fh.read(live)
            with open(base_path, "wb") as fh:
                fh.write(data)
                fh.flush()
        t_base = best_of(read_write_heap, 3)

        print(f"image {N}x{N} int16 RICE_1, tiles {T}x{T}")
        print(f"region update (one tile), file open:      {t_ours * 1e3:8.2f} ms  goal < 5 ms")
        print(f"region update with open + close:          {t_ours_oc * 1e3:8.2f} ms")
        if t_peer is not None:
            print(f"peer update (open, assign, close):        {t_peer * 1e3:8.2f} ms  "
                  f"peer/sky = {t_peer / t_ours_oc:.1f}x (open+close), {t_peer / t_ours:.1f}x (open file)"
                  "  goal >= 100x")
        else:
            print("peer not importable: no ratio")
        print(f"extend 64 rows in 16 batches (extending): {t_extend * 1e3:8.2f} ms")
        print(f"repack after 100 updates ({size} -> {live} bytes): {t_repack * 1e3:8.2f} ms; "
              f"heap read+write {t_base * 1e3:.2f} ms; ratio {t_repack / t_base:.2f}  goal <= 2")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
