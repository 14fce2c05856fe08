"""Image HDU bytes built independently of the library, for the image tests."""
import numpy as np

from conftest import header_bytes, pad_data

CODES = {8: "u1", 16: "i2", 32: "i4", 64: "i8", -32: "f4", -64: "f8"}


def image_cards(bitpix, shape, extra=(), primary=True):
    cards = ["SIMPLE  =                    T" if primary else "XTENSION= 'IMAGE   '",
             f"BITPIX  = {bitpix:>20}", f"NAXIS   = {len(shape):>20}"]
    cards += [f"NAXIS{n:<3}= {d:>20}" for n, d in enumerate(reversed(shape), 1)]
    if not primary:
        cards += ["PCOUNT  =                    0", "GCOUNT  =                    1"]
    return cards + list(extra)


def image_hdu_bytes(stored, bitpix, extra=(), primary=True):
    """Header and padded big-endian data of one image HDU holding `stored`."""
    stored = np.asarray(stored)
    code = CODES[bitpix]
    data = stored.astype(">" + code if code != "u1" else "u1").tobytes()
    return header_bytes(image_cards(bitpix, stored.shape, extra, primary)) + pad_data(data)


def image_file(stored, bitpix, extra=()):
    return image_hdu_bytes(stored, bitpix, extra)


def stored_of(raw, bitpix, shape, hdu_data_start):
    """The stored values of an image at `hdu_data_start` in `raw`, in native order."""
    code = CODES[bitpix]
    n = int(np.prod(shape)) * np.dtype(code).itemsize
    dt = np.dtype(code).newbyteorder(">") if code != "u1" else np.dtype("u1")
    return np.frombuffer(raw[hdu_data_start:hdu_data_start + n], dtype=dt).reshape(shape).astype(code)


def kv(key, value):
    """A value card: key, '= ', value right-aligned to column 30."""
    return f"{key:<8}= {value:>20}"
