"""Tile-compressed table bytes built independently of the library.

GZIP_1 blobs are gzip members of the column's big-endian cells, GZIP_2
blobs the same bytes regrouped into byte planes (most significant first),
following the published table compression layout. RICE_1 is left to fpack.
"""
import gzip
import struct
import subprocess

import numpy as np
from numpy.lib.recfunctions import repack_fields
import pytest

from conftest import bintable_hdu, fits_bytes, kv, tform_for, needs

ELEM = {"A": 1, "B": 1, "L": 1, "C": 1, "M": 1, "X": 1, "I": 2, "E": 4, "J": 4, "D": 8, "K": 8}

needs_fpack = needs("fpack")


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


def assert_same(got, want):
    assert got.dtype == want.dtype
    assert len(got) == len(want)
    for name in want.dtype.names:
        if want.dtype[name] == object:
            for g, w in zip(got[name], want[name]):
                assert np.array_equal(g, w) and np.asarray(g).dtype == np.asarray(w).dtype
        else:
            assert np.array_equal(got[name], want[name]), name


def fpack_table(tmp_path, hdu_bytes, name="t.fits"):
    """The bytes fpack -table makes of a file holding `hdu_bytes`."""
    src = tmp_path / name
    src.write_bytes(fits_bytes(hdu_bytes))
    subprocess.run(["fpack", "-table", "-O", str(src) + ".fz", str(src)], check=True, capture_output=True)
    return (tmp_path / (name + ".fz")).read_bytes()


# ---- Independent decoding of what a writer stored -------------------------------------

WIDTH = {"L": 1, "A": 1, "B": 1, "I": 2, "J": 4, "E": 4, "K": 8, "D": 8, "C": 8, "M": 16}


def split_tform(tform):
    """(repeat, letter, var kind or None) of a TFORM such as 3J, 16X, 1PE(6)."""
    i = 0
    while i < len(tform) and tform[i].isdigit():
        i += 1
    repeat = int(tform[:i] or 1)
    rest = tform[i:]
    if rest[0] in "PQ":
        return repeat, rest[1], rest[0]
    return repeat, rest[0], None


def cell_width(tform):
    repeat, letter, var = split_tform(tform)
    if var:
        return 8 if var == "P" else 16
    if letter == "X":
        return (repeat + 7) // 8
    return repeat * WIDTH[letter]


def ungzip2(blob, elem):
    raw = gzip.decompress(blob)
    if elem == 1:
        return raw
    return np.frombuffer(raw, "u1").reshape(elem, -1).T.tobytes()


def _unpack(blob, algo, elem):
    if algo == "GZIP_1":
        return gzip.decompress(blob)
    if algo == "GZIP_2":
        return ungzip2(blob, elem)
    return None  # RICE_1: left to funpack


def decode_ztable(raw, index=1):
    """The compressed table at HDU `index` of the file bytes `raw`, decoded by
    the published layout without the library: {column name: the column's
    big-endian cells of every row, concatenated (None for RICE_1)} for fixed
    columns, {name: [raw cell bytes per row]} for variable-length ones."""
    from conftest import card_values, walk_hdus
    h = walk_hdus(raw)[index]
    v = card_values(h["cards"])
    ncols, naxis1, naxis2 = int(v["TFIELDS"]), int(v["NAXIS1"]), int(v["NAXIS2"])
    ztilelen, znaxis2 = int(v["ZTILELEN"]), int(v["ZNAXIS2"])
    data = raw[h["data_start"]:h["data_start"] + h["data_size"]]
    heap = data[naxis1 * naxis2:]
    out = {}
    offset = 0
    for c in range(1, ncols + 1):
        name = v.get(f"TTYPE{c}", f"COL{c}")
        dsize = 16 if v[f"TFORM{c}"].startswith("1Q") else 8
        repeat, letter, var = split_tform(v[f"ZFORM{c}"])
        algo = v[f"ZCTYP{c}"]
        pieces = []
        for t in range(naxis2):
            rows = min(ztilelen, znaxis2 - t * ztilelen)
            d = data[t * naxis1 + offset:t * naxis1 + offset + dsize]
            count, off = struct.unpack(">qq" if dsize == 16 else ">II", d)
            blob = heap[off:off + count]
            if var:
                od = 8 if var == "P" else 16
                dual = gzip.decompress(blob)
                assert len(dual) == rows * (od + 16)
                for r in range(rows):
                    n = struct.unpack(">II" if od == 8 else ">qq", dual[r * od:(r + 1) * od])[0]
                    ln, st = struct.unpack(">qq", dual[rows * od + 16 * r:rows * od + 16 * r + 16])
                    stored = heap[st:st + ln]
                    elem = WIDTH[letter]
                    pieces.append(stored if ln == n * elem else _unpack(stored, algo, elem))
            else:
                elem = 1 if letter in "CMX" else WIDTH[letter]
                pieces.append(_unpack(blob, algo, elem))
        offset += dsize
        if var:
            out[name] = pieces
        else:
            out[name] = None if any(p is None for p in pieces) else b"".join(pieces)
    return out


def plain_columns(raw, index=1):
    """The same {name: bytes / [cell bytes]} view of an uncompressed table."""
    from conftest import card_values, walk_hdus
    h = walk_hdus(raw)[index]
    v = card_values(h["cards"])
    ncols, naxis1, naxis2 = int(v["TFIELDS"]), int(v["NAXIS1"]), int(v["NAXIS2"])
    data = raw[h["data_start"]:h["data_start"] + h["data_size"]]
    rows = np.frombuffer(data[:naxis1 * naxis2], "u1").reshape(naxis2, naxis1)
    heap = data[int(v.get("THEAP", naxis1 * naxis2)):]
    out = {}
    offset = 0
    for c in range(1, ncols + 1):
        name = v.get(f"TTYPE{c}", f"COL{c}")
        tform = v[f"TFORM{c}"]
        w = cell_width(tform)
        cells = rows[:, offset:offset + w]
        _, letter, var = split_tform(tform)
        if var:
            fmt = ">II" if var == "P" else ">qq"
            out[name] = []
            for r in range(naxis2):
                n, off = struct.unpack(fmt, cells[r].tobytes())
                out[name].append(heap[off:off + n * WIDTH[letter]])
        else:
            out[name] = np.ascontiguousarray(cells).tobytes()
        offset += w
    return out
