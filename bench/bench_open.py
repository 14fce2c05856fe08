"""Open a file of 1,000 small HDUs and count them, against a peer reader.

Run with a built skyloom on sys.path; the peer column appears when astropy
is importable (install it only in a throwaway benchmark environment).
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from conftest import header_bytes, pad_data  # noqa: E402

import skyloom  # noqa: E402
from timing import best_of  # noqa: E402


def build(path, n=1000):
    parts = [header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                           "NAXIS   =                    0", "EXTEND  =                    T"])]
    for i in range(n - 1):
        parts.append(header_bytes(["XTENSION= 'IMAGE   '", "BITPIX  =                   16",
                                   "NAXIS   =                    1", "NAXIS1  =                   10",
                                   "PCOUNT  =                    0", "GCOUNT  =                    1",
                                   f"EXTNAME = 'E{i:<7}'"]))
        parts.append(pad_data(bytes(20)))
    with open(path, "wb") as fh:
        fh.write(b"".join(parts))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "many.fits")
        build(path)
        ours = best_of(lambda: len(skyloom.FITS(path)), repeat=7)
        print(f"skyloom: len(FITS(p)) over 1000 HDUs: {ours * 1e3:.2f} ms")
        try:
            from astropy.io import fits as peer
        except ImportError:
            print("peer: astropy not importable; ratio skipped")
            return
        theirs = best_of(lambda: len(peer.open(path)), repeat=3)
        print(f"peer: {theirs * 1e3:.2f} ms; skyloom is {theirs / ours:.1f}x faster (goal >= 20x)")


if __name__ == "__main__":
    main()
