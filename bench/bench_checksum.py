"""verify_datasum() on a 256 MiB image against reading the same bytes.

The floor is the time to read the data unit into memory in the same run
(the file is in the page cache for both): a positional read of the bytes
into one preallocated buffer. Goal: verify_datasum() within 1.5x of it.
Run with a built skyloom on sys.path.
"""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import header_bytes  # noqa: E402

import skyloom  # noqa: E402
from timing import best_of  # noqa: E402

MIB = 1 << 20
SIZE = 256 * MIB


def build(path):
    n = SIZE // 8
    header = header_bytes(["SIMPLE  =                    T", "BITPIX  =                  -64",
                           "NAXIS   =                    1", f"NAXIS1  = {n:>20}"])
    rng = np.random.default_rng(7)
    with open(path, "wb") as fh:
        fh.write(header)
        for _ in range(SIZE // (16 * MIB)):
            fh.write(rng.random(16 * MIB // 8).astype(">f8").tobytes())
        fh.write(bytes(-SIZE % 2880))
    return len(header)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.fits")
        data_start = build(path)
        with skyloom.FITS(path, "r+") as f:
            f[0].add_datasum()
        f = skyloom.FITS(path)
        hdu = f[0]
        assert hdu.verify_datasum() is True

        size = SIZE + (-SIZE % 2880)  # the padded data unit, as verify reads it
        buf = bytearray(size)
        view = memoryview(buf)
        fd = os.open(path, os.O_RDONLY)
        try:
            def read_all():
                done = 0
                while done < size:
                    done += os.preadv(fd, [view[done:]], data_start + done)
            read = best_of(read_all, repeat=7)
        finally:
            os.close(fd)
        verify = best_of(hdu.verify_datasum, repeat=7)
        gib = SIZE / (1 << 30)
        print(f"read 256 MiB into memory: {read * 1e3:.1f} ms ({gib / read:.2f} GiB/s)")
        print(f"verify_datasum():         {verify * 1e3:.1f} ms ({gib / verify:.2f} GiB/s)")
        print(f"ratio verify / read: {verify / read:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
