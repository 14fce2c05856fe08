"""Tile-compressed table bytes built independently of the library.

GZIP_1 blobs are gzip members of the column's big-endian cells, GZIP_2
blobs the same bytes regrouped into byte planes (most significant first),
following the published table compression layout. RICE_1 is left to fpack.
"""
import gzip
import shutil
import subprocess

import numpy as np
from numpy.lib.recfunctions import repack_fields
import pytest

from conftest import bintable_hdu, fits_bytes, kv, tform_for

ELEM = {"A": 1, "B": 1, "L": 1, "C": 1, "M": 1, "X": 1, "I": 2, "E": 4, "J": 4, "D": 8, "K": 8}

needs_fpack = pytest.mark.skipif(shutil.which("fpack") is None, reason="fpack (libcfitsio-bin) not installed")


def gzip2(raw, elem):
    planes = np.frombuffer(raw, dtype="u1").reshape(-1, elem).T if raw else np.zeros(0, "u1")
    return gzip.compress(np.ascontiguousarray(planes).tobytes())


def column_blob(cells, letter, algo):
    raw = cells.tobytes()
    if algo == "GZIP_1":
        return gzip.compress(raw)
    if algo == "GZIP_2":
        return gzip2(raw, ELEM[letter])
    raise ValueError(algo)


def ztable_hdu(data, tile_len, algos=None, tforms=None, desc="Q", cards=(), override=None):
    """A compressed table HDU holding the big-endian structured array `data`.

    algos: {field: GZIP_1 | GZIP_2} (default GZIP_1); tforms: original
    TFORMs overriding the derived ones; desc: 'Q' (1QB, 16-byte descriptors)
    or 'P' (1PB, 8 bytes); override: {keyword: value} replacing a card of
    the compressed header; cards: extra cards.
    """
    data = repack_fields(data)
    names = list(data.dtype.names)
    tforms = dict(tforms or {})
    algos = dict(algos or {})
    forms = {n: tforms.get(n) or tform_for(data.dtype.fields[n][0]) for n in names}
    nrows = len(data)
    ntiles = 0 if nrows == 0 else -(-nrows // tile_len)
    dfield = (">i8", (2,)) if desc == "Q" else (">i4", (2,))
    table = np.zeros(ntiles, dtype=[(n, *dfield) for n in names])
    heap = b""
    for t in range(ntiles):
        rows = data[t * tile_len:(t + 1) * tile_len]
        for n in names:
            letter = forms[n].lstrip("0123456789")[0]
            blob = column_blob(np.ascontiguousarray(rows[n]), letter, algos.get(n, "GZIP_1"))
            table[n][t] = (len(blob), len(heap))
            heap += blob
    zcards = [kv("ZTABLE", True), kv("ZTILELEN", tile_len), kv("ZNAXIS1", data.dtype.itemsize),
              kv("ZNAXIS2", nrows), kv("ZPCOUNT", 0)]
    zcards += [kv(f"ZFORM{i}", forms[n]) for i, n in enumerate(names, 1)]
    zcards += [kv(f"ZCTYP{i}", algos.get(n, "GZIP_1")) for i, n in enumerate(names, 1)]
    raw = bintable_hdu(table, tforms={n: f"1{desc}B" for n in names}, cards=list(zcards) + list(cards), heap=heap)
    for key, value in (override or {}).items():
        raw = replace_card(raw, key, value)
    return raw


def replace_card(raw, key, value):
    """The HDU bytes with the first card of `key` replaced (None: blanked)."""
    head = bytearray(raw)
    for i in range(0, len(head), 80):
        if head[i:i + 8].decode("ascii").rstrip() == key:
            text = "" if value is None else kv(key, value)
            head[i:i + 80] = text.ljust(80).encode("ascii")
            return bytes(head)
        if head[i:i + 3] == b"END":
            break
    raise KeyError(key)


def ztable_file(data, tile_len, **kw):
    return fits_bytes(ztable_hdu(data, tile_len, **kw))


def fpack_table(tmp_path, hdu_bytes, name="t.fits"):
    """The bytes fpack -table makes of a file holding `hdu_bytes`."""
    src = tmp_path / name
    src.write_bytes(fits_bytes(hdu_bytes))
    subprocess.run(["fpack", "-table", "-O", str(src) + ".fz", str(src)], check=True, capture_output=True)
    return (tmp_path / (name + ".fz")).read_bytes()
