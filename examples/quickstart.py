"""A short tour of skyloom: open a FITS file and list its HDUs."""

import pathlib
import tempfile

import skyloom


def write_small_file(path):
    """Two HDUs written by hand: an empty primary and a named 8-bit image."""
    def card(text):
        return text.ljust(80).encode("ascii")

    def header(cards):
        raw = b"".join(card(c) for c in cards + ["END"])
        return raw + b" " * (-len(raw) % 2880)

    primary = header(["SIMPLE  =                    T", "BITPIX  =                    8",
                      "NAXIS   =                    0", "EXTEND  =                    T"])
    image = header(["XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                    "NAXIS   =                    2", "NAXIS1  =                    4",
                    "NAXIS2  =                    3", "PCOUNT  =                    0",
                    "GCOUNT  =                    1", "EXTNAME = 'SCI     '"])
    data = bytes(range(12)) + b"\0" * (2880 - 12)
    path.write_bytes(primary + image + data)


with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "example.fits"
    write_small_file(path)
    with skyloom.FITS(path) as fits:
        print(f"skyloom {skyloom.__version__}: {path.name} has {len(fits)} HDUs")
        print(repr(fits), end="")
        sci = fits["sci"]
        print(f"HDU named SCI is #{sci.index}, has data: {sci.has_data}")
