"""Image HDU bytes built independently of the library, for the image tests."""
import numpy as np
import pytest

import skyloom
from conftest import header_bytes, pad_data, walk_hdus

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
    """A whole file: one primary image holding `stored`."""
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


MASKED_MSG = ("MaskedArray input requires BLANK to be set in the header so masked positions can be filled "
              "with the sentinel value.  Set it at create time with `create_image_hdu(..., blank=<sentinel>)`, "
              "or fill the masked positions yourself before write.")
NONFINITE_MSG = ("cannot write non-finite values (NaN/Inf) to integer BITPIX={} HDU with BSCALE/BZERO scaling: "
                 "reverse transform produced non-finite stored values")
OVERFLOW_MSG = ("values overflow BITPIX={} stored range [{}, {}] after reverse BSCALE/BZERO transform "
                "(rounded half-to-even)")


def hdu_of(shape, bitpix, extra=(), fill=0):
    """A writable in-memory file holding one primary image, and that HDU."""
    stored = np.full(shape, fill, CODES[bitpix])
    f = skyloom.FITS.from_bytes(image_file(stored, bitpix, extra), "r+")
    return f, f[0]


def stored_values(f, index=0):
    raw = f.to_bytes()
    info = walk_hdus(raw)[index]
    h = f[index]
    return stored_of(raw, h.bitpix, h.shape, info["data_start"])


def refuse(f, exc, op):
    """Runs op, expects exc, and checks the file's bytes did not change."""
    before = f.to_bytes()
    with pytest.raises(exc) as info:
        op()
    assert f.to_bytes() == before
    return str(info.value)
