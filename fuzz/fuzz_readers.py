"""Bounded mutation fuzzer of the read paths.

Takes every file of the test fixtures (.fits, .fz and .gz), mutates it
(byte flips, edits of structural card values, inserted cards, heap
descriptors, truncations, duplicated or dropped blocks), opens the result
with FITS.from_bytes (strict and lenient) and drives every read path:
len/iter/repr, header listings, image read() and slices, table read(),
read_column(), iter() and [] on rows and columns (variable-length ones too),
compressed image read() and slices, compressed table reads per tile with
their subsets and tile-cache controls, and the checksum verifiers.

With --mutating, each case is instead opened for update ("r+", strict and
lenient) and edited: header assignments of every value kind (long strings,
HIERARCH keys, commentary cards, comments), deletions, update(), edit()
blocks (some abandoned, some writing pixels inside), DATASUM and CHECKSUM,
image write(), item assignment, extend() and extending(), new HDUs
(create_image_hdu, write_image with and without compress=, write,
create_table_hdu with compress=). After every edit the file must still
list its HDUs: those before the edited one unchanged, those after it
unchanged but shifted by whole blocks, the edited one's data unit untouched
by a header edit, a failed edit (other than update(), which keeps the steps
before a failure) without effect; a fresh CHECKSUM must verify; and the
final bytes must reopen with the HDUs it had plus those created. Some cases
are edited in a file on disk, beside a second object of the file opened
"r" before the edits: after every edit, each HDU it reads must read as the
writer's does then (header cards, and pixels of a small image), or be
refused as out of date; and an object opened after the edit must list and
read every HDU as the writer does, never refused as out of date.

A Python exception is an acceptable answer to a bad file. A finding is a
crash, a sanitizer report, a hang past the per-case timeout, a MemoryError
or a SystemError (an internal error), or a huge allocation (stopped by the
memory cap: RLIMIT_AS in a normal build, the allocator's own cap in a
sanitizer build). One kind of huge file is the user's own: a header edited
to declare a huge data unit, then an append, which zero-extends the file to
the declared end. Such a file (past SNAPSHOT_LIMIT) is no longer copied and
compared, and in a sanitizer build a case stopped by the memory caps while
it holds one (or whose input declares one), or inside in-memory storage
growth, is counted apart as a limit of the run (the release run, under
RLIMIT_AS, checks that such growth refuses cleanly and that nothing else
allocates from a declared size).

Cases run in child processes so that a crash or a hang costs one case; the
parent restarts the child after the culprit. Every case is reproducible from
(seed, index); findings are saved with the child's stderr.

Normal build:
    scripts/dev-build fuzz
    PYTHONPATH=build/dev-fuzz/pkg python3 fuzz/fuzz_readers.py --seconds 300
Sanitizer build (the SKYLOOM_SANITIZE CMake option):
    SKYLOOM_SANITIZE=ON scripts/dev-build asan-fuzz
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \\
    ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build/dev-asan-fuzz/pkg \\
    python3 fuzz/fuzz_readers.py --seconds 600 --iterations 20000 --workers 3
Mutating paths: add --mutating to either command (and to --replay).
Replay one case in-process (prints what each call raised):
    python3 fuzz/fuzz_readers.py --replay SEED:INDEX     or  --replay-file case.bin

The run stops by itself after --iterations cases or --seconds seconds,
whichever comes first, and exits 1 when there were findings, 2 when it
proved nothing: no case ran, or the children cannot import skyloom (the
reason is the last line on stderr).
"""
import argparse
import gzip
import hashlib
import os
import pathlib
import queue
import random
import re
import subprocess
import sys
import zlib
import tempfile
import threading
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
BLOCK = 2880
CARD = 80

# ---------------------------------------------------------------- corpus


def load_corpus():
    """[(name, bytes, is_gz)]: every fixture file, .gz ones both as they are and unpacked."""
    out = []
    for p in sorted(FIXTURES.iterdir()):
        if p.suffix not in (".fits", ".fz", ".gz"):
            continue
        raw = p.read_bytes()
        if p.suffix == ".gz":
            out.append((p.name, raw, True))
            out.append((p.name + ":unpacked", gzip.decompress(raw), False))
        else:
            out.append((p.name, raw, False))
    return out + generated_corpus()


def generated_corpus():
    """Compressed tables the fixtures lack: several tiles, 8-byte P descriptors, and (when fpack is
    installed) variable-length columns as fpack -table writes them. Built with the tests' helpers."""
    import shutil
    import numpy as np
    sys.path.insert(0, str(ROOT / "tests"))
    try:
        from conftest import bintable_hdu, fits_bytes
        from ztable_helpers import fpack_table, ztable_file
    except ImportError:  # the helpers need pytest; without it the fixtures alone make the corpus
        return []
    rows = np.zeros(40, [("i", ">i2"), ("d", ">f8"), ("s", "S5")])
    rows["i"] = np.arange(40)
    rows["d"] = np.arange(40) / 3
    rows["s"] = [b"r%d" % i for i in range(40)]
    out = [("gen:ztable_tiles", ztable_file(rows, 7, algos={"i": "GZIP_2"}), False),
           ("gen:ztable_p", ztable_file(rows, 16, desc="P"), False)]
    if shutil.which("fpack"):
        vla = np.zeros(400, [("x", ">f8"), ("pj", ">i4", (2,)), ("qd", ">i8", (2,))])
        heap = b""
        for r in range(400):
            for name, code in (("pj", ">i4"), ("qd", ">f8")):
                cell = np.arange(r % 4, dtype=code)
                vla[name][r] = (len(cell), len(heap))
                heap += cell.tobytes()
        with tempfile.TemporaryDirectory() as tmp:
            packed = fpack_table(pathlib.Path(tmp), bintable_hdu(vla, tforms={"pj": "1PJ(3)", "qd": "1QD(3)"},
                                                                  heap=heap))
        out.append(("gen:ztable_vla_fpack", packed, False))
    return out


# ---------------------------------------------------------------- header walk (tolerant)


def card_text(raw, pos):
    return raw[pos:pos + CARD].decode("latin-1")


def card_value(text):
    if len(text) < 10 or text[8:10] != "= ":
        return None
    v = text[10:]
    if v.lstrip().startswith("'"):
        m = re.match(r"\s*'((?:[^']|'')*)'", v)
        return m.group(1).replace("''", "'").rstrip() if m else None
    return v.split("/")[0].strip()


def declared_size(cards):
    """Bytes of the data unit that the cards {key: (value, offset)} declare, or None when they make no sense."""
    try:
        def ival(k, d=0):
            return int(cards[k][0]) if k in cards else d
        naxis = ival("NAXIS")
        if naxis > 999:  # a mutated NAXIS must not make the walk itself loop for ever
            return None
        if naxis <= 0:
            return 0
        prod = 1
        for i in range(1, naxis + 1):
            prod *= ival(f"NAXIS{i}")
        return abs(ival("BITPIX")) // 8 * max(ival("GCOUNT", 1), 1) * (ival("PCOUNT") + prod)
    except (ValueError, TypeError):
        return None


def walk(raw, limit=64):
    """Tolerant walk: [{start, data, cards: {key: (value, card offset)}, end_pos}] until it stops making sense."""
    out = []
    pos = 0
    while pos + BLOCK <= len(raw) and len(out) < limit:
        cards = {}
        p = pos
        end_pos = None
        while p + CARD <= len(raw):
            t = card_text(raw, p)
            if t.rstrip() == "END":
                end_pos = p
                break
            key = t[:8].strip()
            if key and key not in cards:
                cards[key] = (card_value(t), p)
            p += CARD
            if p - pos > 200 * BLOCK:
                break
        if end_pos is None:
            break
        data = (end_pos // BLOCK + 1) * BLOCK
        hdu = dict(start=pos, data=data, cards=cards, end_pos=end_pos)
        out.append(hdu)
        size = declared_size(cards)
        if size is None or size < 0 or size > len(raw):
            break
        pos = data + size + (-size % BLOCK)
    return out


TFORM_RE = re.compile(r"^\s*(\d*)\s*([LXBIJKAEDCMPQ])\s*([LXBIJKAEDCM]?)")
WIDTH = dict(L=1, X=0, B=1, I=2, J=4, K=8, A=1, E=4, D=8, C=8, M=16, P=8, Q=16)


def columns(hdu):
    """[(byte offset in the row, 'P'/'Q'/None, repeat)] of a BINTABLE header, or []."""
    cards = hdu["cards"]
    try:
        n = int(cards.get("TFIELDS", ("0",))[0])
    except (ValueError, TypeError):
        return []
    out = []
    off = 0
    for i in range(1, min(n, 999) + 1):
        tf = cards.get(f"TFORM{i}", (None,))[0]
        m = TFORM_RE.match(tf or "")
        if not m:
            return out
        rep = int(m.group(1)) if m.group(1) else 1
        code = m.group(2)
        if code == "X":
            w = (rep + 7) // 8
        else:
            w = rep * WIDTH[code]
        out.append((off, code if code in "PQ" else None, rep))
        off += w
    return out


# ---------------------------------------------------------------- mutations

INTS = [0, 1, 2, -1, -2, 3, 7, 8, 9, 16, 31, 32, 33, 63, 64, 65, 255, 256, 999, 1000, 2879, 2880, 2881,
        32767, 32768, 65535, 65536, 2**24, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**40,
        2**53, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**64 + 1, -2**31, -2**63, 10**30]
BITPIX = [8, 16, 32, 64, -32, -64, 0, 1, 7, 12, -8, -16, 24, 128, -128, 2**31 - 1]
TFORMS = ["0J", "J", "2J", "1PJ(5)", "1PJ", "PJ(2147483647)", "1QD(3)", "QD", "3PE", "X", "0X", "13X",
          "1000000X", "2147483648A", "99999999999J", "P", "PX(3)", "PA(9)", "1QK(-1)", "rA", "", "A", "0A",
          "9223372036854775807B", "1PB(0)", "1PB(99999999)", "1QB", "1PD", "1PC(2)", "1PM(2)", "1PL(4)",
          "8A", "1E", "1D", "1C", "1M", "1L", "2K", "Z", "1PJ(-3)", "-1J", "1P", "1Q(3)"]
TDIMS = ["(0)", "(2,3)", "(3,2)", "(2147483647,2147483647)", "()", "(1,", "(-1)", "(1,1,1,1,1,1,1,1,1,1,1,1)",
         "(4294967296,1)", "(a,b)", "(1)", "(100)", "(2,2,2)", "(0,5)", "(18446744073709551616)", ""]
ZCMPTYPES = ["RICE_1", "RICE_ONE", "GZIP_1", "GZIP_2", "PLIO_1", "HCOMPRESS_1", "NOCOMPRESS", "BOGUS", "",
             "rice_1", "HCOMPRESS", "GZIP_3"]
ZQUANTIZ = ["NO_DITHER", "SUBTRACTIVE_DITHER_1", "SUBTRACTIVE_DITHER_2", "NONE", "BOGUS", ""]
FLOATS = ["0.0", "-0.0", "1E300", "-1E300", "1E-320", "NaN", "INF", "0.5", "1.5", "-8.0", "1D400", "2.0", "1E20"]

# Keywords whose values are edited, with the kind of replacement.
INT_KEYS = re.compile(r"^(NAXIS\d*|PCOUNT|GCOUNT|THEAP|TFIELDS|ZNAXIS\d*|ZTILE\d+|ZTILELEN|ZPCOUNT|ZGCOUNT|"
                      r"ZVAL\d+|ZBLANK|BLANK|TNULL\d+|ZDITHER0|ZNAXIS|ZHECKSUM|EXTVER|BLOCKSIZE|BYTEPIX|"
                      r"TBCOL\d+)$")
FLOAT_KEYS = re.compile(r"^(BSCALE|BZERO|TSCAL\d+|TZERO\d+|ZSCALE|ZZERO|ZVAL\d+)$")


def fmt_card(key, value, quoted=False):
    if quoted:
        text = f"{key:<8}= '" + str(value).replace("'", "''").ljust(8) + "'"
    else:
        text = f"{key:<8}= {value:>20}"
    return text[:CARD].ljust(CARD).encode("latin-1")


def int_value(rng, old):
    if rng.random() < 0.25 and old is not None:
        try:
            v = int(old)
            return str(v + rng.choice([-2, -1, 1, 2, v, -v]))
        except ValueError:
            pass
    r = rng.random()
    if r < 0.85:
        return str(rng.choice(INTS))
    return rng.choice(["1.5", "'abc'", "", "T", "1E3", "0x10", "+5", "-0", "00000000000000000000000003"])


def edit_value(rng, key, old):
    """(text, quoted) for a new value of card `key`."""
    if key in ("BITPIX", "ZBITPIX"):
        return str(rng.choice(BITPIX)), False
    if re.match(r"^(TFORM|ZFORM)\d+$", key):
        return rng.choice(TFORMS), True
    if re.match(r"^TDIM\d+$", key):
        return rng.choice(TDIMS), True
    if key == "ZCMPTYPE" or re.match(r"^ZCTYP\d+$", key):
        return rng.choice(ZCMPTYPES), True
    if key == "ZQUANTIZ":
        return rng.choice(ZQUANTIZ), True
    if re.match(r"^ZNAME\d+$", key):
        return rng.choice(["BLOCKSIZE", "BYTEPIX", "SCALE", "SMOOTH", "NOISEBIT", "BOGUS"]), True
    if key in ("ZIMAGE", "ZTABLE", "SIMPLE", "EXTEND", "ZSIMPLE", "GROUPS"):
        return rng.choice(["T", "F", "1", "'T'"]), False
    if key in ("XTENSION", "ZTENSION"):
        return rng.choice(["BINTABLE", "IMAGE", "TABLE", "A3DTABLE", "FOO", ""]), True
    if FLOAT_KEYS.match(key) and (not INT_KEYS.match(key) or rng.random() < 0.5):
        return rng.choice(FLOATS), False
    return int_value(rng, old), False


def editable_cards(raw, hdus):
    out = []
    for h in hdus:
        for key, (val, pos) in h["cards"].items():
            if (INT_KEYS.match(key) or FLOAT_KEYS.match(key) or key in ("BITPIX", "ZBITPIX", "ZCMPTYPE",
                    "ZQUANTIZ", "ZIMAGE", "ZTABLE", "XTENSION", "SIMPLE", "GROUPS", "ZSIMPLE", "ZTENSION")
                    or re.match(r"^(TFORM|ZFORM|TDIM|ZNAME|ZCTYP)\d+$", key)):
                out.append((key, val, pos))
    return out


def m_card_edit(rng, raw, hdus):
    cands = editable_cards(raw, hdus)
    if not cands:
        return m_byte_flip(rng, raw, hdus)
    key, val, pos = rng.choice(cands)
    text, quoted = edit_value(rng, key, val)
    raw[pos:pos + CARD] = fmt_card(key, text, quoted)
    return f"edit {key}={text}"


def m_insert_card(rng, raw, hdus):
    """Add a structural card (THEAP, TDIMn, ZTILEn, BLOCKSIZE via ZNAMEn/ZVALn, ...) before END."""
    if not hdus:
        return m_byte_flip(rng, raw, hdus)
    h = rng.choice(hdus)
    ncol = max(1, len(columns(h)))
    i = rng.randint(1, ncol)
    choices = [("THEAP", None), (f"TDIM{i}", "tdim"), (f"ZTILE{rng.randint(1, 4)}", None),
               (f"ZNAXIS{rng.randint(1, 4)}", None), (f"TFORM{i}", "tform"), ("BLOCKSIZE", None),
               (f"ZNAME{rng.randint(1, 3)}", "zname"), (f"ZVAL{rng.randint(1, 3)}", None), ("ZBLANK", None),
               ("BLANK", None), (f"TNULL{i}", None), (f"TSCAL{i}", "float"), (f"TZERO{i}", "float"),
               ("ZQUANTIZ", "zq"), ("ZDITHER0", None), ("BSCALE", "float"), ("BZERO", "float"),
               ("ZTILELEN", None)]
    key, kind = rng.choice(choices)
    if kind == "tdim":
        card = fmt_card(key, rng.choice(TDIMS), True)
    elif kind == "tform":
        card = fmt_card(key, rng.choice(TFORMS), True)
    elif kind == "zname":
        card = fmt_card(key, rng.choice(["BLOCKSIZE", "BYTEPIX", "SCALE", "SMOOTH"]), True)
    elif kind == "zq":
        card = fmt_card(key, rng.choice(ZQUANTIZ), True)
    elif kind == "float":
        card = fmt_card(key, rng.choice(FLOATS))
    else:
        card = fmt_card(key, int_value(rng, None))
    end = h["end_pos"]
    if (end + CARD) % BLOCK != 0 and end + 2 * CARD <= len(raw):
        raw[end + CARD:end + 2 * CARD] = raw[end:end + CARD]
        raw[end:end + CARD] = card
    elif end - CARD >= h["start"] + 4 * CARD:
        raw[end - CARD:end] = card
    return f"insert {card.decode('latin-1').rstrip()}"


def m_descriptor(rng, raw, hdus):
    """Set a P/Q heap descriptor (count or offset) of some row to an awkward value."""
    cands = []
    for h in hdus:
        if h["cards"].get("XTENSION", (None,))[0] != "BINTABLE":
            continue
        try:
            naxis1 = int(h["cards"]["NAXIS1"][0])
            naxis2 = int(h["cards"]["NAXIS2"][0])
        except (KeyError, ValueError, TypeError):
            continue
        for off, kind, _ in columns(h):
            if kind and naxis2 > 0:
                cands.append((h, naxis1, naxis2, off, kind))
    if not cands:
        return m_byte_flip(rng, raw, hdus)
    h, naxis1, naxis2, off, kind = rng.choice(cands)
    row = rng.randrange(naxis2)
    width = 4 if kind == "P" else 8
    which = rng.randrange(2)
    pos = h["data"] + row * naxis1 + off + which * width
    if pos + width > len(raw):
        return "descriptor (out of file)"
    v = rng.choice(INTS + [rng.randrange(0, 1 << 16), len(raw), len(raw) - h["data"]])
    v &= (1 << (8 * width)) - 1
    raw[pos:pos + width] = v.to_bytes(width, "big")
    return f"descriptor row {row} col@{off} {'count' if which == 0 else 'offset'}={v}"


def m_byte_flip(rng, raw, hdus):
    if not raw:
        return "flip (empty)"
    n = rng.choice([1, 1, 1, 2, 4, 16])
    where = []
    for _ in range(n):
        # Half of the flips hit the data/heap parts, where headers say little.
        if hdus and rng.random() < 0.5:
            h = rng.choice(hdus)
            lo = h["data"]
            pos = rng.randrange(lo, len(raw)) if lo < len(raw) else rng.randrange(len(raw))
        else:
            pos = rng.randrange(len(raw))
        if rng.random() < 0.5:
            raw[pos] ^= 1 << rng.randrange(8)
        else:
            raw[pos] = rng.choice([0, 0xFF, 0x7F, 0x80, 0x20, 0x27, 0x3D, rng.randrange(256)])
        where.append(pos)
    return f"flip {where}"


def m_truncate(rng, raw, hdus):
    n = len(raw)
    if n == 0:
        return "truncate (empty)"
    r = rng.random()
    if r < 0.3:
        cut = rng.randrange(n)
    elif r < 0.6:
        cut = rng.randrange(n // BLOCK + 1) * BLOCK
    else:
        cut = max(0, n - rng.randint(1, 4 * BLOCK))
    del raw[cut:]
    return f"truncate {cut}"


def m_block(rng, raw, hdus):
    nblocks = len(raw) // BLOCK
    if nblocks == 0:
        return m_truncate(rng, raw, hdus)
    b = rng.randrange(nblocks)
    chunk = raw[b * BLOCK:(b + 1) * BLOCK]
    r = rng.random()
    if r < 0.5:
        at = rng.randrange(nblocks + 1) * BLOCK
        raw[at:at] = chunk
        return f"dup block {b} at {at}"
    if r < 0.8:
        del raw[b * BLOCK:(b + 1) * BLOCK]
        return f"drop block {b}"
    raw[b * BLOCK:(b + 1) * BLOCK] = b"\0" * BLOCK
    return f"zero block {b}"


MUTATORS = [(m_card_edit, 30), (m_insert_card, 10), (m_descriptor, 12), (m_byte_flip, 25), (m_truncate, 10),
            (m_block, 8)]


def mutate(rng, data):
    raw = bytearray(data)
    steps = []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
        hdus = walk(bytes(raw))
        fn = rng.choices([m for m, _ in MUTATORS], [w for _, w in MUTATORS])[0]
        steps.append(fn(rng, raw, hdus))
    return bytes(raw), steps


def make_case(corpus, seed, index):
    """(bytes, how it opens: 'bytes' or 'gzpath', description) of case `index`."""
    rng = random.Random(seed * 1_000_003 + index)
    name, data, is_gz = corpus[index % len(corpus)]
    if is_gz:
        if rng.random() < 0.5:
            # Damage the gzip stream itself.
            raw = bytearray(data)
            steps = [rng.choice([m_byte_flip, m_truncate])(rng, raw, [])]
            return bytes(raw), "gzpath", f"{name}: gz {steps}"
        out, steps = mutate(rng, gzip.decompress(data))
        return gzip.compress(out, compresslevel=1), "gzpath", f"{name}: inner {steps}"
    out, steps = mutate(rng, data)
    return out, "bytes", f"{name}: {steps}"


# ---------------------------------------------------------------- the read paths

ACCEPTED = (ValueError, OSError, TypeError, KeyError, IndexError, NotImplementedError, OverflowError,
            RuntimeError, EOFError, AttributeError)


class Finding(Exception):
    pass


def call(fn, *args, **kw):
    """Run one read; Python errors are answers, MemoryError and SystemError are findings."""
    try:
        return fn(*args, **kw)
    except MemoryError as e:
        raise Finding(f"MemoryError: {e}") from e
    except SystemError as e:
        raise Finding(f"SystemError: {e}") from e
    except RecursionError as e:
        raise Finding(f"RecursionError: {e}") from e
    except ACCEPTED as e:
        if isinstance(e, RuntimeError) and "Already borrowed" in str(e):
            raise Finding(f"RuntimeError: {e}") from e
        return None
    except Exception as e:  # unusual exception types are worth a look
        raise Finding(f"{type(e).__name__}: {e}") from e


def exercise_ascii_table(hdu):
    for attr in ("nrows", "ncols", "dtype", "colnames", "units", "formats"):
        call(getattr, hdu, attr)
    call(len, hdu)
    for kw in ({}, {"scale": False}, {"mask_null": True}):
        call(lambda: hdu.read(**kw))
    n = call(lambda: hdu.nrows) or 0
    for rows in ([0], [-1], [n - 1, 0], slice(1, 4), slice(None, None, -2), [10**12]):
        call(lambda: hdu.read(rows=rows))
    for name in (call(lambda: list(hdu.colnames)) or [])[:40]:
        call(lambda: hdu.read_column(name))
        call(lambda: hdu.read_column(name, as_bytes=True))
        call(lambda: hdu.read_column(name, mask_null=True, scale=False))
        call(lambda: hdu.read_column(name, rows=[n - 1]))
    call(lambda: drain(iter(hdu)))
    call(lambda: drain(hdu.iter(chunksize=3)))


def drain(it, limit=2000):
    n = 0
    for _ in it:
        n += 1
        if n >= limit:
            break
    return n


def exercise_header(hdu):
    h = call(lambda: hdu.header)
    if h is None:
        return
    call(repr, h)
    call(str, h)
    call(len, h)
    call(lambda: list(h.items()))
    call(lambda: list(h.values()))
    call(lambda: h.cards)
    call(lambda: h.to_dict())
    keys = call(lambda: list(h.keys())) or []
    for k in keys[:200]:
        call(lambda: h[k])
        call(lambda: h.comment_of(k))
        call(lambda: k in h)


def image_keys(shape):
    keys = [0, -1, 1, slice(None), slice(1, 3), slice(None, None, 2), slice(None, None, -1), slice(5, 2),
            Ellipsis, (Ellipsis, 0), (slice(None), 0), (0, 0), (-1, -1, -1), (slice(0, 2),) * 3, 10**20,
            (Ellipsis, slice(None, None, 2)), (slice(None, None, 3), Ellipsis, slice(1, None, 5000))]
    if shape:
        keys.append(tuple(slice(0, min(d, 2)) for d in shape))
        keys.append(tuple(max(d - 1, 0) for d in shape))
    return keys


def exercise_image(hdu, compressed):
    for attr in ("shape", "ndim", "size", "dtype", "bitpix", "unit"):
        call(getattr, hdu, attr)
    call(len, hdu)
    if compressed:
        for attr in ("compression", "n_tiles", "tile_cache_size", "tile_cache_used"):
            call(getattr, hdu, attr)
    call(lambda: hdu.read())
    call(lambda: hdu.read(scale=False))
    call(lambda: hdu.read(mask_blank=True))
    shape = call(lambda: hdu.shape) or ()
    for k in image_keys(shape):
        call(lambda: hdu[k])
    if compressed:
        call(lambda: hdu.clear_tile_cache())
        call(lambda: hdu.set_tile_cache_size(0))
        call(lambda: hdu[0])
        call(lambda: hdu.set_tile_cache_size(1 << 20))


def exercise_table(hdu, compressed=False):
    for attr in ("shape", "nrows", "ncols", "dtype", "colnames", "units"):
        call(getattr, hdu, attr)
    call(len, hdu)
    call(lambda: hdu.read())
    call(lambda: hdu.read(scale=False))
    call(lambda: hdu.read(mask_null=True))
    n = call(lambda: hdu.nrows) or 0
    names = call(lambda: list(hdu.colnames)) or []
    rowsets = [[0], [-1], [n - 1, 0], slice(1, 4), slice(None, None, -2), [10**12], [0, 0]]
    for rows in rowsets:
        call(lambda: hdu.read(rows=rows))
    for name in names[:40]:
        call(lambda: hdu.read_column(name))
        call(lambda: hdu.read_column(name, as_bytes=True))
        call(lambda: hdu.read_column(name, mask_null=True, scale=False))
        call(lambda: hdu.read_column(name, rows=[n - 1]))
        call(lambda: hdu.read_column(name, rows=slice(0, 3)))
        call(lambda: hdu[name][:])
        call(lambda: hdu[name][0])
        call(lambda: hdu[name][-1])
        call(lambda: hdu[name][1:3])
        call(lambda: repr(hdu[name]))
    if len(names) >= 2:
        call(lambda: hdu[names[:2]][:])
        call(lambda: hdu[names[-2:]][0])
        call(lambda: hdu[names[:2]].read(rows=[0]))
        call(lambda: repr(hdu[names[:2]]))
    for k in (0, -1, 1, slice(0, 3), slice(None), slice(None, None, -1), [0, 1], 10**15):
        call(lambda: hdu[k])
    call(lambda: drain(iter(hdu)))
    call(lambda: drain(hdu.iter(chunksize=3)))
    call(lambda: drain(hdu.iter(chunksize=1, columns=names[:1])))
    call(lambda: drain(hdu.iter(scale=False)))
    if compressed:
        for attr in ("compression", "n_tiles", "ztile_rows", "tile_cache_used"):
            call(getattr, hdu, attr)
        call(lambda: hdu.clear_tile_cache())
        call(lambda: hdu.set_tile_cache_size(0))
        call(lambda: hdu.read(rows=[n - 1, 0]))
        call(lambda: hdu.set_tile_cache_size(1 << 20))
        for name in names[:8]:
            call(lambda: hdu[[name]].read(rows=slice(None, None, 3)))


def exercise(skyloom, data, how, lenient, tmpdir):
    if how == "gzpath":
        path = os.path.join(tmpdir, "case.fits.gz")
        with open(path, "wb") as fh:
            fh.write(data)
        f = call(skyloom.FITS, path, "r", lenient=lenient)
    else:
        f = call(skyloom.FITS.from_bytes, data, lenient=lenient)
    if f is None:
        return
    call(len, f)
    call(repr, f)
    hdus = call(lambda: list(f)) or []
    call(lambda: f.to_bytes())
    for i, hdu in enumerate(hdus[:16]):
        call(repr, hdu)
        for attr in ("index", "extname", "extver", "has_data"):
            call(getattr, hdu, attr)
        call(lambda: f[i])
        exercise_header(hdu)
        kind = type(hdu).__name__
        if kind in ("ImageHDU", "CompressedImageHDU"):
            exercise_image(hdu, kind == "CompressedImageHDU")
        elif kind in ("TableHDU", "CompressedTableHDU"):
            exercise_table(hdu, kind == "CompressedTableHDU")
        elif kind == "AsciiTableHDU":
            exercise_ascii_table(hdu)
        for m in ("verify_datasum", "verify_checksum"):
            call(lambda: getattr(hdu, m)())
    call(f.close)


# ---------------------------------------------------------------- the mutating paths (--mutating)

# What a header edit may be asked to store: every value kind, long strings
# (CONTINUE), awkward characters, (value, comment) pairs and non-values.
NEW_KEYS = ["NEWKEY", "A", "XXXXXXXX", "XXXXXXXXX", "ESO DET CHIP NAME", "HIERARCH ESO X", "my.key", "lower",
            "", " ", "A B", "KEY\x00", "K\u00c9Y", "CONTINUE", "COMMENT", "HISTORY", "END", "SIMPLE", "NAXIS",
            "NAXIS1", "NAXIS3", "BITPIX", "XTENSION", "PCOUNT", "GCOUNT", "EXTEND", "CHECKSUM", "DATASUM",
            "BZERO", "BSCALE", "BLANK", "ZIMAGE", "ZBITPIX", "TFORM1", "TTYPE1", "TFIELDS", "THEAP", "EXTNAME",
            "EXTVER", "H" * 70, "H " * 40, "HIERARCH", "HIERARCH A B C", "LONGSTRN", "ZTILE1", "ZQUANTIZ"]
STRINGS = ["", " ", "x", "it's", "'" * 100, "x" * 67, "x" * 68, "x" * 69, "x" * 70, "&" * 90, "a&" * 100,
           "x" * 5000, "\u00e9", "a\x00b", "line\nbreak", "text / slash", "'&'", " lead", "trail   ", "\x7f"]


def header_value(rng):
    import numpy as np
    r = rng.random()
    if r < 0.2:
        return rng.choice(INTS)
    if r < 0.35:
        return rng.choice([1.5, -0.0, float("nan"), float("inf"), -float("inf"), 1e308, 5e-324, 1e-300,
                           0.1, 123456789.123456789])
    if r < 0.4:
        return rng.choice([True, False])
    if r < 0.45:
        return rng.choice([complex(1, 2), complex(float("nan"), float("inf")), 0j])
    if r < 0.7:
        return rng.choice(STRINGS)
    if r < 0.85:
        return (header_value(rng), rng.choice(["", "c", "c" * 70, "c" * 200, "\u00e9", "a/b", "'"]))
    return rng.choice([None, b"x", [1, 2], (), (1, 2, 3), np.int64(5), np.float32(1.5), np.bool_(True),
                       np.uint64(2**64 - 1), np.float64("nan"), object()])


def header_key(rng, h):
    keys = call(lambda: list(h.keys())) or []
    if keys and rng.random() < 0.5:
        return rng.choice(keys)
    return rng.choice(NEW_KEYS)


def header_text(rng):
    return rng.choice(["note", "", "x" * 72, "x" * 73, "y" * 200, "\u00e9", "tab\there", None, 5])


def apply_header_op(rng, target, h, other):
    """One header edit on `target` (a header or an edit block); (description, callable)."""
    r = rng.random()
    if r < 0.4:
        k, v = header_key(rng, h), header_value(rng)
        return f"set {k!r:.40}={v!r:.40}", lambda: target.__setitem__(k, v)
    if r < 0.55:
        k = header_key(rng, h)
        return f"del {k!r:.40}", lambda: target.__delitem__(k)
    if r < 0.65:
        k, t = header_key(rng, h), header_text(rng)
        return f"set_comment {k!r:.40}", lambda: target.set_comment(k, t)
    if r < 0.8:
        m, t = rng.choice(["add_comment", "add_history", "add_blank"]), header_text(rng)
        return f"{m} {t!r:.20}", lambda: getattr(target, m)(t)
    if r < 0.93:
        d = {header_key(rng, h): header_value(rng) for _ in range(rng.randint(1, 4))}
        return f"update {list(d)!r:.60}", lambda: target.update(d)
    cc = rng.random() < 0.5
    return f"update(header, copy_commentary={cc})", lambda: target.update(other, copy_commentary=cc)


def pixel_data(rng, dtype, shape):
    import numpy as np
    shape = tuple(shape) if shape else ()
    r = rng.random()
    if r < 0.5 and shape:
        n = rng.randint(1, max(1, min(4, shape[0] if shape[0] else 1)))
        sub = (n,) + shape[1:]
    elif r < 0.7:
        sub = rng.choice([(), (1,), (3,), (2, 2), (0,), (1, 1, 1, 1)])
    else:
        sub = shape
    if int(np.prod(sub)) > 1 << 20:
        sub = (1,) + tuple(sub[1:]) if sub else ()
        if int(np.prod(sub)) > 1 << 20:
            sub = (2,)
    dt = rng.choice([dtype, dtype, ">f8", "<i2", "u1", "i8", "u8", "f4", "c8", "?", "S4", "O", "<u2", "u4"])
    try:
        a = np.zeros(sub, dtype=dt)
    except (TypeError, ValueError, MemoryError):
        a = np.zeros(sub, dtype="f8")
    if a.size and a.dtype.kind in "iuf":
        fill = rng.choice([1, -1, 127, 255, 32768, 2**31, 2**63 - 1])
        try:
            a[...] = np.array(fill).astype(a.dtype)
        except (OverflowError, ValueError):
            pass
        if a.dtype.kind == "f" and rng.random() < 0.3:
            a.flat[0] = rng.choice([float("nan"), float("inf"), 1e300])
    if rng.random() < 0.15 and a.ndim:
        a = a[::-1]  # a non-contiguous view
    return a


def image_op(rng, f, hdu):
    """(description, callable, kind) of one data edit of image `hdu`: kind 'data' (in place) or 'extend'."""
    dtype = call(lambda: hdu.dtype) or "u1"
    shape = call(lambda: hdu.shape) or ()
    r = rng.random()
    if r < 0.3:
        a = pixel_data(rng, dtype, shape)
        start = rng.choice([None, None, 0, 1, -1, 2**40, 2**63, (0,) * len(shape), tuple(1 for _ in shape),
                            (0,), "0", 1.5])
        return f"write {a.dtype}{a.shape} start={start!r}", lambda: hdu.write(a, start), "data"
    if r < 0.6:
        k = rng.choice(image_keys(shape))
        v = rng.choice([0, 1, -1, 1e300, float("nan"), 2**70, "x", None, pixel_data(rng, dtype, shape)])
        return f"hdu[{k!r:.40}] = {type(v).__name__}", lambda: hdu.__setitem__(k, v), "data"
    if r < 0.85:
        a = pixel_data(rng, dtype, shape)
        if rng.random() < 0.2:
            start = rng.choice([0, 1, -1, 2**40, shape[0] if shape else 0])
            return f"extend {a.dtype}{a.shape} start={start}", lambda: hdu.extend(a, start), "extend"
        return f"extend {a.dtype}{a.shape}", lambda: hdu.extend(a), "extend"
    a, b = pixel_data(rng, dtype, shape), pixel_data(rng, dtype, shape)

    def both():
        with hdu.extending():
            hdu.extend(a)
            hdu.extend(b)
    return f"extending: {a.shape} {b.shape}", both, "extend+"  # the first extend stays when the second fails


def ascii_op(rng, hdu):
    """(description, callable, kind) of one data edit of ASCII table `hdu`: 'data' (write) or 'extend' (append)."""
    import numpy as np
    names = call(lambda: list(hdu.colnames)) or ["x"]
    n = min(rng.choice([0, 1, 3, call(lambda: hdu.nrows) or 0]), 5000)  # inputs the harness can hold
    values = [np.arange(n), np.arange(n) * 1.5 - 7, np.full(n, 2**62), np.full(n, float("nan")),
              np.array(["ab"] * n), np.array([b"\xe9"] * n), ["x" * 30] * n, np.zeros(n, "u8"), np.zeros((n, 2))]
    data = {name: rng.choice(values) for name in names}
    if rng.random() < 0.2:
        data = rng.choice([{}, {"nope": [1]}, np.zeros(n, [(names[0], "i4")]), [np.arange(n)], 5])
    r = rng.random()
    if r < 0.3:
        return f"ascii write {type(data).__name__} n={n}", lambda: hdu.write(data), "data"
    if r < 0.5:
        return f"ascii append {type(data).__name__} n={n}", lambda: hdu.append(data), "extend"
    if r < 0.7:
        key = rng.choice([0, -1, 10**6, slice(None), slice(0, 2), [0, 0], names[0], names, [True], 1.5])
        value = rng.choice([call(lambda: hdu.read(rows=[0])), call(lambda: hdu.read()), 5, "x", values[0]])
        return f"ascii [{key!r:.30}] = {type(value).__name__}", lambda: hdu.__setitem__(key, value), "data"
    if r < 0.8:
        key = rng.choice([0, [0, 1], slice(None, None, 2), -1])
        value = rng.choice([1, "abc", [1, 2], float("nan"), values[1]])
        name = rng.choice(names + ["nope"])
        return f"ascii [{name!r}][{key!r}] = ...", lambda: hdu[name].__setitem__(key, value), "data"
    if r < 0.9:
        kw = rng.choice([{}, {"position": 0}, {"after": names[0]}, {"before": -1}, {"format": "I3"}, {"unit": "m"}])
        col = rng.choice([np.arange(n), np.zeros(n, "f4"), np.array(["s"] * n), np.zeros(n, object), [1] * n])
        return (f"ascii insert_column {kw}", lambda: hdu.insert_column(rng.choice(["NEW", names[0], ""]), col, **kw),
                "extend")
    key = rng.choice([0, -1, names[0], 10**3, "nope"])
    return f"ascii delete_column {key!r}", lambda: hdu.delete_column(key), "extend"


def table_inputs(hdu):
    """(row count, rows read (or a stand-in), per-column dict, non-ASCII text dict, input choices) of a table."""
    import numpy as np
    n = call(lambda: len(hdu))
    rows = call(lambda: hdu.read()) if n is not None and n <= 5000 else None
    if rows is None or not rows.dtype.names:
        rows = np.zeros(2, [("a", "i4")])
    cols = {name: np.ascontiguousarray(rows[name]) for name in rows.dtype.names}
    text = {name: np.full(len(rows), "\u00e9") for name in rows.dtype.names}
    choices = [rows, rows[:1], rows[::-1].copy(), cols, text, rows.astype(rows.dtype.newbyteorder(">")),
               np.zeros(3), 5, [], {"x": np.zeros(2)}]
    return n, rows, cols, text, choices


def table_op(rng, f, hdu):
    """(description, callable, kind) of one data edit of binary table `hdu`: a whole write (in place) or
    an append (the data unit grows, later HDUs move)."""
    import numpy as np
    n, rows, cols, text, choices = table_inputs(hdu)
    choices += [[rows[name] for name in rows.dtype.names]]
    data = rng.choice(choices)
    names = list(rows.dtype.names) if isinstance(data, list) and rng.random() < 0.8 else None
    r = rng.random()
    if r < 0.1:
        # The heap may shrink or grow (shared cells get a copy each): later HDUs move.
        return "table repack", rng.choice([hdu.repack, lambda: hdu._repack_for_testing(0)]), "extend"
    if r < 0.25 and n is not None and n <= 5000:
        kw = rng.choice([{}, {"position": 0}, {"after": 0}, {"before": -1}, {"unit": "m"}, {"bit_packed": True}])
        col = rng.choice([np.arange(n), np.zeros(n, "f4"), np.array(["s"] * n), np.zeros((n, 2), "i2"),
                          np.zeros(n, "?"), np.zeros(n, "i1"), [1] * n])
        if rng.random() < 0.3:
            col = np.array([np.arange(i % 3, dtype="f4") for i in range(n)] + [None], dtype=object)[:-1]
            kw = dict(kw, inner_dtype=rng.choice(["f4", "i4", "f8"]), heap_format=rng.choice([None, "Q", "x"]))
        name = rng.choice(["NEW", "new2", list(rows.dtype.names)[0], ""])
        return f"table insert_column {name} {kw}", lambda: hdu.insert_column(name, col, **kw), "extend"
    if r < 0.35:
        key = rng.choice([0, -1, 10**3, "nope", list(rows.dtype.names)[-1]])
        return f"table delete_column {key!r}", lambda: hdu.delete_column(key), "extend"
    if r < 0.5:
        return table_assign_op(rng, hdu, rows, cols)
    if r < 0.7:
        return f"table write {type(data).__name__}", lambda: hdu.write(data, names=names), "extend"
    return f"table append {type(data).__name__}", lambda: hdu.append(data, names=names), "extend"


def row_mask(rng, n):
    """A boolean row selection: usually one flag per row (any number of them set), sometimes of the wrong length
    (refused) or given as a list."""
    import numpy as np
    length = n if rng.random() < 0.8 else rng.choice([0, n + 1, max(n - 1, 0)])
    mask = np.array([rng.random() < 0.5 for _ in range(length)], dtype=bool)
    return mask.tolist() if rng.random() < 0.2 else mask


def table_assign_op(rng, hdu, rows, cols):
    """One item assignment of binary table `hdu`: rows, columns or cells. New variable-length cells grow the heap
    (later HDUs move), so the kind is 'extend'."""
    import numpy as np
    names = list(rows.dtype.names)
    name = rng.choice(names + ["nope"])
    cell = np.array([np.arange(i % 4, dtype=rng.choice(["i4", "f8", "i2"])) for i in range(3)] + [None],
                    dtype=object)[:-1]
    r = rng.random()
    if r < 0.4:
        key = rng.choice([0, -1, 10**6, slice(None), slice(0, 2), slice(None, None, 2), slice(None, None, -1), [0, 0],
                          [1, 0], (i for i in [0]), names[0], names[-1], names, names[:1] * 2, True, 1.5, [],
                          row_mask(rng, len(rows))])
        value = rng.choice([rows[:1], rows[:2], rows, rows[::-1].copy(), rows[0] if len(rows) else 5,
                            cols.get(names[0]), cols.get(names[-1]), cell, rows.astype(rows.dtype.newbyteorder(">")),
                            5, "x", np.zeros(3), [1, 2]])
        return f"table [{key!r:.30}] = {type(value).__name__}", lambda: hdu.__setitem__(key, value), "extend"
    key = rng.choice([0, -1, 10**6, [0, 1], [1, 1], slice(None, None, -1), slice(0, 0), (i for i in [0, 1]), True,
                      row_mask(rng, len(rows))])
    if r < 0.8:
        value = rng.choice([1, -1, 1.5, "abc", "\u00e9", [1, 2], 2**70, np.arange(3, dtype="i4"), cell[1], cell,
                            np.zeros(2, object), rows[name][:2] if name in names else 0])
        return f"table [{name!r}][{key!r:.20}] = ...", lambda: hdu[name].__setitem__(key, value), "extend"
    pick = rng.choice([names, names[:1], [names[-1], "nope"]])
    value = rng.choice([rows[:1], rows[:2], rows[0] if len(rows) else 5, [1, 2], np.zeros(2)])
    return f"table [{pick!r:.30}][{key!r:.20}] = ...", lambda: hdu[pick].__setitem__(key, value), "extend"


def ztable_op(rng, f, hdu):
    """(description, callable, kind) of one data edit of compressed table `hdu`: a whole write, an append
    (the partial last tile merged, later HDUs move) or batches through appending()."""
    _, rows, cols, text, choices = table_inputs(hdu)
    choices += [rows[:0]]
    data = rng.choice(choices)
    r = rng.random()
    if r < 0.08:
        return "ztable repack", hdu.repack, "extend"
    if r < 0.2:
        return f"ztable write {type(data).__name__}", lambda: hdu.write(data), "extend"
    if r < 0.45:
        names = list(rows.dtype.names)
        key = rng.choice([0, -1, 10**6, slice(None), slice(0, 2), slice(None, None, -1), [0, 0], names[0], names,
                          [True], 1.5, row_mask(rng, len(rows))])
        value = rng.choice([rows[:1], rows[0] if len(rows) else 5, rows, 5, "x", cols[names[0]], text[names[0]]])
        if rng.random() < 0.4:
            sub = rng.choice([names[0], names[-1], "nope", names])
            return (f"ztable [{sub!r:.30}][{key!r:.30}] = {type(value).__name__}",
                    lambda: hdu[sub].__setitem__(key, value), "extend")
        return f"ztable [{key!r:.30}] = {type(value).__name__}", lambda: hdu.__setitem__(key, value), "extend"
    if r < 0.65:
        return f"ztable append {type(data).__name__}", lambda: hdu.append(data), "extend"
    batches = [rng.choice(choices) for _ in range(rng.randint(1, 4))]
    cap = rng.choice([0, 1, 2**25])
    fail = rng.random() < 0.2

    def block():
        hdu._set_pending_cap_for_testing(cap)
        with hdu.appending():
            for b in batches:
                attempt(hdu.append, b)
            if fail:
                raise KeyError("abandon the block")

    # A drain may write some batches before a later one fails.
    return f"ztable appending {[type(b).__name__ for b in batches]} cap={cap} fail={fail}", block, "extend+"


def append_op(rng, f, other_header):
    import numpy as np
    r = rng.random()
    # No size that a caller could really ask for beyond the memory cap: sizes past 2**64 bytes must be refused.
    dims = rng.choice([(3,), (2, 3), (0,), (1, 1, 1), (), (2**62, 8), (2**40, 2**40, 2**40), (5, 0), (-1,),
                       (1,) * 10, (2**64,), (1,) * 1000])
    dt = rng.choice(["u1", "i2", ">i4", "i8", "f4", "f8", "u2", "u4", "u8", "i1", "c8", "?", "S2"])
    name = rng.choice([None, "SCI", "", "x" * 80, "\u00e9", 5])
    if r < 0.45:
        blank = rng.choice([None, None, 0, -1, 2**40, 1.5])
        return (f"create_image_hdu {dt} {dims} extname={name!r:.20} blank={blank}",
                lambda: f.create_image_hdu(dt, dims, extname=name, blank=blank))
    if r < 0.9:
        try:
            a = np.arange(int(np.prod(dims)) if 0 <= int(np.prod(dims)) <= 64 else 6).astype(dt)
        except (TypeError, ValueError):
            a = np.arange(6, dtype="i2")
        hdr = other_header if rng.random() < 0.5 else None
        comp = rng.choice([None, None, None, "RICE_1", "GZIP_1", "GZIP_2", "HCOMPRESS_1", "PLIO_1", 5])
        quant = None
        if comp is not None and rng.random() < 0.5:
            from skyloom import Quantize
            quant = Quantize(level=rng.choice([4.0, 0.0, -0.5]), method=rng.choice(["dither1", "dither2", "no_dither"]))
        return (f"write_image {a.dtype}{a.shape} compress={comp} quantize={quant is not None} "
                f"header={'yes' if hdr is not None else 'no'}",
                lambda: f.write_image(a, extname=name, header=hdr, compress=comp, quantize=quant))
    if r < 0.95:
        adt = rng.choice([[("a", "i4"), ("b", "f8"), ("c", "S5")], [("u", "u8")], "f8", [("x", "i1")]])
        nrows = rng.choice([0, 2, -1, 2**62])
        fmts = rng.choice([None, {"a": "F3.1"}, {"a": "I3"}, {"zz": "I3"}])
        return (f"create_ascii_table_hdu {adt} nrows={nrows} formats={fmts}",
                lambda: f.create_ascii_table_hdu(adt, nrows, extname=name, formats=fmts))
    if r < 0.97:
        compress = rng.choice([True, "GZIP_2", "RICE_1", {"a": "GZIP_1"}, {"nope": "GZIP_1"}, "HCOMPRESS_1", 1])
        # A compressed table of 2**40 zero rows is created in a moment (its
        # tiles share one blob) and is what the caller asked for, but a
        # checksum of it decodes every row: the sizes asked for stay ones a
        # case can finish with; 2**62 rows must be refused.
        nrows = rng.choice([0, 1, 7, 1000, 2**16, 2**62])
        ztilelen = rng.choice([None, 1, 3, 0, 2**40])
        dtype = rng.choice([[("a", "f8"), ("b", "i4")], [("a", "i2", (3,)), ("s", "S5"), ("ok", "?")]])
        return (f"create_table_hdu compress={compress!r:.20} nrows={nrows} ztilelen={ztilelen}",
                lambda: f.create_table_hdu(dtype, nrows, extname=name, compress=compress, ztilelen=ztilelen))
    a = rng.choice([np.arange(4, dtype="f4"), np.zeros(2, dtype=[("a", "i4"), ("b", "f8")]), {"c": np.arange(3)},
                    {"s": np.array(["x", "\u00e9"])}, {"u": np.arange(3, dtype="u8"), "v": np.zeros((3, 2), "c8")}])
    if rng.random() < 0.3:
        bits = rng.choice([None, True, ["c"]])
        return (f"write_table {type(a).__name__} bit_columns={bits}",
                lambda: f.write_table(a, extname=name, bit_columns=bits))
    return f"write {type(a).__name__}", lambda: f.write(a, extname=name)


def attempt(fn, *args, **kw):
    """(True, result) or (False, exception): call() that tells a failure from a None result."""
    try:
        return True, fn(*args, **kw)
    except MemoryError as e:
        raise Finding(f"MemoryError: {e}") from e
    except SystemError as e:
        raise Finding(f"SystemError: {e}") from e
    except RecursionError as e:
        raise Finding(f"RecursionError: {e}") from e
    except ACCEPTED as e:  # RuntimeError "Already borrowed" refuses a reentrant edit: an answer here
        if VERBOSE:
            print(f"    {type(e).__name__}: {str(e)[:160]}")
        return False, e
    except Exception as e:
        raise Finding(f"{type(e).__name__}: {e}") from e


VERBOSE = False


TOO_BIG = "too big to copy"
# Files past this size are not compared. Only a header edited to declare a
# huge data unit makes one (an append zero-extends a short last data unit
# to its declared end, as it must): every op would then copy it twice, and
# those copies, not the engine, would meet the child's memory cap (the
# sanitizer's RSS limit) and its case timeout.
SNAPSHOT_LIMIT = 64 << 20


def too_big():
    """Called when the file of the current case has grown past SNAPSHOT_LIMIT (the child tells the parent)."""


def snapshot(f):
    """(bytes, [(header start, data start, end)] per HDU), None when the layout cannot be listed, or TOO_BIG."""
    try:
        ok, raw = attempt(f.to_bytes)
    except Finding as e:
        # A copy the child's memory cap refuses (see SNAPSHOT_LIMIT).
        if str(e).startswith("MemoryError"):
            too_big()
            return TOO_BIG
        raise
    if not ok:
        return None
    if len(raw) > SNAPSHOT_LIMIT:
        too_big()
        return TOO_BIG
    ok, hdus = attempt(lambda: [h._offsets for h in f])
    if not ok:
        return None
    out = []
    for j, (hs, hb, ds) in enumerate(hdus):
        end = hdus[j + 1][0] if j + 1 < len(hdus) else len(raw)
        out.append((hs, ds, end))
    return raw, out


def same_bytes(a, a0, a1, b, b0, b1, chunk=1 << 24):
    """a[a0:a1] == b[b0:b1] without copying either range whole: a data unit a
    header declares can be hundreds of MiB, and two copies of it beside the
    two snapshots would push the child past its memory cap."""
    if a1 - a0 != b1 - b0:
        return False
    va, vb = memoryview(a), memoryview(b)
    for k in range(0, a1 - a0, chunk):
        n = min(chunk, a1 - a0 - k)
        if va[a0 + k:a0 + k + n].tobytes() != vb[b0 + k:b0 + k + n].tobytes():
            return False
    return True


def check_layout(before, after, op, i, kind):
    """The untouched HDUs of `before` must be in `after` unchanged (those after an edited one only shifted)."""
    (old, lo), (new, ln) = before, after
    # A table appended to an empty file brings the empty primary HDU with it.
    want = len(lo) + (kind == "append") * (2 if not lo and len(ln) == 2 else 1)
    if len(ln) != want:
        raise Finding(f"{op}: {len(ln)} HDUs after it, expected {want}")
    if kind == "append":
        stop = ln[len(lo)][0]
        if ln[:len(lo)] and [x[:2] for x in ln[:len(lo)]] != [x[:2] for x in lo]:
            raise Finding(f"{op}: existing HDUs moved by an append")
        keep = min(stop, len(old))
        if len(new) < keep or not same_bytes(new, 0, keep, old, 0, keep):
            raise Finding(f"{op}: bytes of existing HDUs changed by an append")
        return
    for j in range(i):
        if ln[j] != lo[j]:
            raise Finding(f"{op}: HDU {j} before the edited HDU {i} moved: {lo[j]} -> {ln[j]}")
        hs, ds, end = lo[j]
        if not same_bytes(new, hs, min(end, len(new)), old, hs, end):
            raise Finding(f"{op}: HDU {j} before the edited HDU {i} changed bytes")
    shifts = set()
    for j in range(i + 1, len(lo)):
        (hs, ds, end), (hs2, ds2, end2) = lo[j], ln[j]
        shifts.add(hs2 - hs)
        if ds2 - hs2 != ds - hs or not same_bytes(new, hs2, end2, old, hs, end):
            raise Finding(f"{op}: HDU {j} after the edited HDU {i} changed bytes ({lo[j]} -> {ln[j]})")
    if len(shifts) > 1 or any(s % BLOCK for s in shifts) or (kind == "data" and shifts - {0}):
        raise Finding(f"{op}: HDUs after the edited HDU {i} shifted by {sorted(shifts)}")
    if i < len(lo):
        (hs, ds, end), (hs2, ds2, end2) = lo[i], ln[i]
        if hs2 != hs:
            raise Finding(f"{op}: edited HDU {i} moved from {hs} to {hs2}")
        if kind == "header" and not same_bytes(new, ds2, end2, old, ds, end):
            raise Finding(f"{op}: header edit of HDU {i} changed its data unit")
        if kind == "data" and (ds2, end2) != (ds, end):
            raise Finding(f"{op}: data write of HDU {i} moved its data unit")


def check_header_area(f, op, i, after):
    """After a header edit the edited header area holds exactly its cards laid out over its blocks, as a
    rewrite of the whole area leaves it (the edit writes only the blocks that change)."""
    ok, cards = attempt(lambda: f[i].header.cards)
    if not ok or any(not c.isascii() for c in cards):
        return  # cards read back lossily: nothing exact to compare
    raw, layout = after
    hs, ds, _ = layout[i]
    area = b"".join(c.encode("ascii")[:80].ljust(80) for c in cards)
    area += b" " * (-len(area) % BLOCK)
    if raw[hs:ds] != area:
        raise Finding(f"{op}: header area of HDU {i} differs from its cards laid out")


def run_op(f, op, fn, i, kind, state, log):
    """Run one edit and check what it left; state['snap'] is the layout before it (or None).

    kind: 'header', 'data' (pixels in place), 'extend' or 'append'; a trailing '+' marks an edit of
    several steps, whose failure may keep the steps before it."""
    log.append(op)
    partial = kind.endswith("+")
    kind = kind.rstrip("+")
    before = state["snap"] if state["snap"] is not TOO_BIG else None
    ok, res = attempt(fn)
    after = snapshot(f) if before is not None else None
    if after is TOO_BIG:  # nothing to compare from here on (see snapshot())
        after = None
        before = None
    if before is not None and after is not None:
        if not ok and after[0] != before[0] and not partial:
            tainted = not attempt(lambda: f[0].header)[0]
            if not tainted:
                raise Finding(f"{op}: failed ({type(res).__name__}: {str(res)[:80]}) yet changed the file")
        if after[0] != before[0] or len(after[1]) != len(before[1]):
            check_layout(before, after, op, i, kind)
        if ok and kind == "header" and i < len(after[1]) and after[0] != before[0]:
            check_header_area(f, op, i, after)
    elif before is not None and after is None and ok:
        raise Finding(f"{op}: succeeded but the file can no longer be listed")
    if state.get("watcher") is not None:
        check_watcher(f, state["watcher"], op)
    if state.get("opener") is not None:
        check_fresh_object(f, state["opener"], op)
    state["snap"] = after
    if kind == "append" and before is not None and after is not None:
        state["created"] += len(after[1]) - len(before[1])
    elif ok:
        state["created"] += kind == "append"
    return ok, res


def check_watcher(f, watcher, op):
    """Each HDU the second object `watcher` reads reads as the writer `f`'s does now (its cards, and the
    pixels of a small uncompressed image), or is refused: never as it was before `op`. (Other refusals,
    of a damaged HDU, are answers as any read's are.)"""
    import numpy as np
    ok, hdus = attempt(lambda: list(f))
    if not ok:
        return
    for j, (old, new) in enumerate(zip(watcher, hdus)):
        seen = call(lambda: old.header.cards)
        now = call(lambda: new.header.cards)
        if seen is None or now is None:
            continue
        if seen != now:
            raise Finding(f"{op}: a second object reads HDU {j}'s header as it was before the edit")
        if type(old).__name__ != "ImageHDU" or type(new).__name__ != "ImageHDU":
            continue
        shape = call(lambda: old.shape) or ()
        if not shape or int(np.prod(shape)) > 1 << 16:
            continue
        pixels, current = call(old.read), call(new.read)
        if pixels is not None and current is not None and not (
                pixels.shape == current.shape and (pixels.view("u1") == current.view("u1")).all()):
            raise Finding(f"{op}: a second object reads HDU {j}'s pixels as they were before the edit")


def check_fresh_object(f, opener, op):
    """An object opened beside the writer `f` after `op` lists the HDUs `f` lists, and reads each as `f`
    does (cards, and the pixels of a small uncompressed image): its picture is taken as it opens, so it
    is never refused as out of date."""
    ok, hdus = attempt(lambda: list(f))
    if not ok:
        return
    opened, g = attempt(opener)
    if not opened:
        return  # a file the writer left damaged refuses every open alike
    try:
        listed = call(lambda: list(g))
        if listed is None:
            return
        if len(listed) != len(hdus):
            raise Finding(f"{op}: an object opened after the edit lists {len(listed)} HDUs, the writer {len(hdus)}")
        for j, (fresh, new) in enumerate(zip(listed, hdus)):
            ok_new, now = attempt(lambda: new.header.cards)
            ok_fresh, seen = attempt(lambda: fresh.header.cards)
            if not ok_fresh and "was moved, or its header changed" in str(seen):
                raise Finding(f"{op}: an object opened after the edit is refused HDU {j} as out of date")
            # (A card the writer set keeps its padded image; one read back is trimmed.)
            if ok_new and ok_fresh and [str(c).rstrip() for c in seen] != [str(c).rstrip() for c in now]:
                raise Finding(f"{op}: an object opened after the edit reads HDU {j}'s header unlike the writer")
    finally:
        attempt(g.close)


def case_rng(seed, index, lenient):
    """The edits of case (seed, index): reproducible, and different for the strict and lenient opens."""
    return random.Random(f"{seed}:{index}:{lenient}")


def exercise_mutating(skyloom, data, how, lenient, tmpdir, rng):
    """Open the case for update and drive the editing paths, checking the file after every edit."""
    path = None
    watcher = None
    if how == "gzpath":
        path = os.path.join(tmpdir, "case.fits.gz")
        with open(path, "wb") as fh:
            fh.write(data)
        ok, f = attempt(skyloom.FITS, path, "r+", lenient=lenient)
    elif zlib.crc32(data) % 10 < 3:
        # On disk, beside a second object that keeps its first picture.
        path = os.path.join(tmpdir, "case.fits")
        with open(path, "wb") as fh:
            fh.write(data)
        ok, f = attempt(skyloom.FITS, path, "r+", lenient=lenient)
        if ok:
            opened, w = attempt(skyloom.FITS, path, "r", lenient=lenient)
            watcher = call(lambda: list(w)) if opened else None
    else:
        ok, f = attempt(skyloom.FITS.from_bytes, data, "r+", lenient=lenient)
    if not ok:
        return
    opener = (lambda: skyloom.FITS(path, "r", lenient=lenient)) if watcher is not None else None
    state = dict(snap=snapshot(f), created=0, watcher=watcher, opener=opener)
    n0 = len(state["snap"][1]) if state["snap"] not in (None, TOO_BIG) else None
    log = []
    try:
        for _ in range(rng.randint(3, 9)):
            hdus = call(lambda: list(f)) or []
            r = rng.random()
            if not hdus or r < 0.1:
                op, fn = append_op(rng, f, call(lambda: hdus[0].header) if hdus else None)
                run_op(f, op, fn, len(hdus), "append", state, log)
                continue
            i = rng.randrange(len(hdus))
            hdu = hdus[i]
            h = call(lambda: hdu.header)
            kind_name = type(hdu).__name__
            if h is None:
                continue
            other = call(lambda: rng.choice(hdus).header)
            if r < 0.55:
                op, fn = apply_header_op(rng, h, h, other)
                run_op(f, f"[{i}] {op}", fn, i, "header+" if op.startswith("update") else "header", state, log)
            elif r < 0.7:
                sub_seed, nsub = rng.randrange(1 << 32), rng.randint(1, 5)

                def staged(target):
                    r2 = random.Random(sub_seed)
                    return [apply_header_op(r2, target, h, other) for _ in range(nsub)]

                data_op = image_op(rng, f, hdu) if kind_name == "ImageHDU" and rng.random() < 0.2 else None
                fail = rng.random() < 0.15

                def block():
                    with h.edit() as e:
                        for _, fn2 in staged(e):
                            attempt(fn2)
                        if data_op:
                            attempt(data_op[1])
                        if fail:
                            raise KeyError("abandon the block")

                run_op(f, f"[{i}] edit block {[d for d, _ in staged(None)]} data={data_op[0] if data_op else None} "
                       f"fail={fail}", block, i, "extend+" if data_op else "header", state, log)
            elif r < 0.8:
                m = rng.choice(["add_datasum", "add_checksum", "verify_datasum", "verify_checksum"])
                if not hasattr(hdu, m):
                    continue
                ok, _ = run_op(f, f"[{i}] {m}", getattr(hdu, m), i, "header", state, log)
                if ok and m.startswith("add_"):
                    what = "verify_" + m[4:]
                    ok2, res = attempt(getattr(hdu, what))
                    if ok2 and res is not True:
                        raise Finding(f"[{i}] {what}() is {res!r} right after {m}()")
            elif kind_name == "TableHDU" and rng.random() < 0.7:
                op, fn, kind = table_op(rng, f, hdu)
                run_op(f, f"[{i}] {op}", fn, i, kind, state, log)
            elif kind_name == "CompressedTableHDU" and rng.random() < 0.7:
                op, fn, kind = ztable_op(rng, f, hdu)
                run_op(f, f"[{i}] {op}", fn, i, kind, state, log)
            elif kind_name in ("ImageHDU", "CompressedImageHDU"):
                op, fn, kind = image_op(rng, f, hdu)
                if kind_name == "CompressedImageHDU" and kind == "data":
                    kind = "extend"  # a whole write re-encodes every tile: the data unit may change size
                if kind_name == "CompressedImageHDU" and rng.random() < 0.3:
                    op, fn, kind = "repack", hdu.repack, "extend"
                if kind_name == "CompressedImageHDU" and kind == "extend+":
                    attempt(hdu._set_pending_cap_for_testing, rng.choice([0, 1, 2**25]))
                run_op(f, f"[{i}] {op}", fn, i, kind, state, log)
            elif kind_name == "AsciiTableHDU" and rng.random() < 0.7:
                op, fn, kind = ascii_op(rng, hdu)
                run_op(f, f"[{i}] {op}", fn, i, kind, state, log)
            else:
                op, fn = append_op(rng, f, h)
                run_op(f, op, fn, len(hdus), "append", state, log)
        try:
            final = attempt(f.to_bytes)
        except Finding as e:
            if not str(e).startswith("MemoryError"):  # too large to copy under the cap: see snapshot()
                raise
            final = (False, None)
        if path is not None:
            attempt(f.close)
        if not final[0] or n0 is None or len(final[1]) > SNAPSHOT_LIMIT:
            return
        raw = final[1]
        state["snap"] = None  # the last snapshot's copy is not needed to reopen
        if path is not None:
            ok, g = attempt(skyloom.FITS, path, "r", lenient=lenient)
        else:
            ok, g = attempt(skyloom.FITS.from_bytes, raw, lenient=lenient)
        if not ok:
            raise Finding(f"the edited file no longer opens: {type(g).__name__}: {str(g)[:100]}")
        ok, hdus = attempt(lambda: list(g))
        want = n0 + state["created"]
        if not ok or len(hdus) != want:
            raise Finding(f"the edited file lists {len(hdus) if ok else repr(hdus)[:100]} HDUs, expected {want}")
        for j, hdu in enumerate(hdus):
            ok, e = attempt(lambda: hdu.header.cards)
            if not ok:
                raise Finding(f"the edited file's HDU {j} header no longer reads: {type(e).__name__}: {e}")
    except Finding as e:
        raise Finding(f"{e} | after {log}") from e
    finally:
        attempt(f.close)


# ---------------------------------------------------------------- child: run a range of cases


# The largest file a case may write. A case edited on disk may declare a
# huge data unit and grow the file to it, as a case in memory may; on disk
# the growth is reserved first, so past this size it fails (EFBIG, an
# OSError like any refused growth) instead of filling the disk.
FILE_SIZE_CAP = 4 * SNAPSHOT_LIMIT


def cap_file_sizes():
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the cap fails instead of ending the process
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_CAP, FILE_SIZE_CAP))


def die_with_parent(parent_pid):
    """Ends this worker when the fuzzer's thread that started it ends (Linux).
    A worker runs in a session of its own, so that the kill of a hung one
    takes whatever it started with it; that leaves it out of reach of a kill
    of the fuzzer's session (a test's time limit), which this stands in for."""
    if not sys.platform.startswith("linux") or parent_pid is None:
        return
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL))
    if os.getppid() != parent_pid:  # the fuzzer was gone before that took hold
        os._exit(1)


def kill_session(pid):
    import signal
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:  # no process of it is left
        pass


def child(args):
    global too_big
    die_with_parent(args.parent_pid)
    cap_file_sizes()
    if not args.sanitized:
        import resource
        cap = int(args.mem_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    import faulthandler
    out = sys.stdout
    try:
        import skyloom
    except ImportError as e:
        # Told to the parent as one line: every other child would fail alike.
        out.write(f"NOIMPORT {type(e).__name__}: {e}".replace("\n", " ") + "\n")
        out.flush()
        return 3
    corpus = load_corpus()
    out.write("READY\n")
    out.flush()
    with tempfile.TemporaryDirectory() as tmpdir:
        for index in range(args.start, args.stop):
            data, how, desc = make_case(corpus, args.seed, index)
            out.write(f"S {index}\n")
            out.flush()

            def too_big(index=index):
                out.write(f"B {index}\n")
                out.flush()
            faulthandler.dump_traceback_later(args.case_timeout, exit=True)
            for lenient in (False, True):
                try:
                    if args.mutating:
                        exercise_mutating(skyloom, data, how, lenient, tmpdir, case_rng(args.seed, index, lenient))
                    else:
                        exercise(skyloom, data, how, lenient, tmpdir)
                except Finding as e:
                    msg = str(e).replace("\n", " ")[:300]
                    out.write(f"F {index} {msg} (lenient={lenient})\n")
                    out.flush()
            faulthandler.cancel_dump_traceback_later()
            out.write(f"E {index}\n")
            out.flush()
    out.write("DONE\n")
    out.flush()
    return 0


# ---------------------------------------------------------------- parent


def child_env(args):
    env = dict(os.environ)
    if getattr(args, "scratch", None):
        env["TMPDIR"] = args.scratch
    if args.sanitized:
        mb = int(args.mem_gb * 1024)
        extra = (f"detect_leaks=0:exitcode=86:allocator_may_return_null=1:max_allocation_size_mb={mb}:"
                 f"hard_rss_limit_mb={mb}:handle_abort=1")
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":" + extra).strip(":")
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:exitcode=87"
    return env


SRC = re.escape(str(ROOT / "src")) + "/"


def engine_frames(stderr):
    """[(function, file:line)] of the engine's own frames in a sanitizer report, innermost first."""
    return re.findall(r"#\d+ 0x[0-9a-f]+ in (\S+) (" + SRC + r"\S+)", stderr)


def storage_growth_limit(stderr):
    """True when a sanitizer run stopped at the allocator's size cap inside in-memory storage growth.

    An append after a last data unit shorter than its header declares
    zero-extends the file to the declared end, as the user's file asks; in
    memory that is one allocation, refused with OSError when it fails. The
    sanitizer's allocator cannot fail a C++ allocation softly: it aborts at
    its cap instead of throwing. The release run, under RLIMIT_AS, checks
    that the refusal is clean; here it is a limit of the run, not a fault."""
    m = re.search(r"ERROR: AddressSanitizer: (allocator is out of memory|requested allocation size)", stderr)
    if not m:
        return False
    # The first named frame past the allocator and the standard library
    # (a build without debug information names only exported functions).
    for fn in re.findall(r"^\s+#\d+ 0x[0-9a-f]+ in (\S+)", stderr[m.end():], re.M):
        if fn.startswith(("operator", "std::", "__gnu_cxx::", "__interceptor", "malloc")):
            continue
        # Growth is inlined into the storage calls that extend a file.
        return fn in ("grow_memory", "common::Storage::set_len(unsigned", "common::Storage::write_all_at(unsigned")
    return False


def signature(kind, stderr):
    """A short key that groups findings of one cause."""
    frames = engine_frames(stderr)
    m = re.search(r"(runtime error: [^\n]*|ERROR: AddressSanitizer: [\w-]+|ERROR: \w+Sanitizer: [\w-]+)", stderr)
    head = m.group(1) if m else kind
    head = re.sub(r"0x[0-9a-f]+|\d{3,}", "N", head)
    where = frames[0][1] if frames else ""
    if not where:
        m = re.search(r"(" + SRC + r"\S+:\d+)", stderr)
        where = m.group(1) if m else ""
    return f"{head} @ {where}"[:200]


class Runner:
    def __init__(self, args, corpus):
        self.args = args
        self.corpus = corpus
        self.outdir = None  # made at the first finding saved: a clean run leaves no folder behind
        self.lock = threading.Lock()
        self.clean = 0
        self.ran = 0
        self.findings = {}  # signature -> list of (index, desc)
        self.limits = []  # cases stopped at the sanitizer's memory caps by a file grown huge (not findings)
        self.cannot_import = None  # why a child could not import skyloom: no child can run a case then
        self.unstarted = None  # how the first child that stopped before its first case ended

    def declares_huge(self, index):
        """True when a header of case `index` declares a data unit past SNAPSHOT_LIMIT: an append zero-extends
        the file that far, which the user's file asks for (see storage_growth_limit)."""
        data, how, _ = make_case(self.corpus, self.args.seed, index)
        if how == "gzpath":
            try:
                data = gzip.decompress(data)
            except (OSError, EOFError, zlib.error):
                return False
        return any((declared_size(h["cards"]) or 0) > SNAPSHOT_LIMIT for h in walk(data))

    def record(self, index, kind, stderr):
        data, how, desc = make_case(self.corpus, self.args.seed, index)
        sig = signature(kind, stderr) if kind != "python" else stderr
        with self.lock:
            first = sig not in self.findings
            self.findings.setdefault(sig, []).append((index, desc))
            save = first or len(self.findings[sig]) <= 3
            outdir = self.findings_dir() if save else None
        if save:
            h = hashlib.sha1(data).hexdigest()[:10]
            base = outdir / f"case-{self.args.seed}-{index}-{h}"
            base.with_suffix(".bin").write_bytes(data)
            base.with_suffix(".txt").write_text(f"{kind}\nhow: {how}\n{desc}\nsignature: {sig}\n\n{stderr}")
        if first:
            print(f"[finding] case {self.args.seed}:{index} {kind}: {sig}\n          {desc}", flush=True)

    def findings_dir(self):
        """The folder of this run's findings, made on the first call (caller holds the lock). Each run saves
        in a folder of its own, so runs side by side (or one after another) never mix or overwrite their cases."""
        if self.outdir is None:
            if self.args.out:
                self.outdir = pathlib.Path(self.args.out)
                self.outdir.mkdir(parents=True, exist_ok=True)
            else:
                self.outdir = pathlib.Path(tempfile.mkdtemp(prefix="skyloom-fuzz-"))
            print(f"findings are saved in {self.outdir}", flush=True)
        return self.outdir

    def run_range(self, start, stop, deadline):
        """Run cases [start, stop) in child processes, restarting after each crash or hang."""
        args = self.args
        while start < stop and time.time() < deadline and self.cannot_import is None:
            cmd = [sys.executable, __file__, "--child", "--seed", str(args.seed), "--start", str(start),
                   "--stop", str(stop), "--case-timeout", str(args.case_timeout), "--mem-gb", str(args.mem_gb),
                   "--parent-pid", str(os.getpid())]
            if args.sanitized:
                cmd.append("--sanitized")
            if args.mutating:
                cmd.append("--mutating")
            errf = tempfile.TemporaryFile()
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errf, env=child_env(args), text=True,
                                    start_new_session=True)
            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(ln) for ln in proc.stdout] + [lines.put(None)],
                             daemon=True).start()
            current = None
            ready = False  # the child has imported skyloom and loaded the corpus
            flagged = set()
            huge = set()  # cases whose file grew past SNAPSHOT_LIMIT
            outcome = None
            wait = 60.0  # startup (imports under the sanitizer are slow)
            while True:
                if time.time() >= deadline and current is None:
                    outcome = "deadline"
                    break
                try:
                    ln = lines.get(timeout=wait)
                except queue.Empty:
                    outcome = "hang"
                    break
                if ln is None:
                    outcome = "exit"
                    break
                ln = ln.rstrip("\n")
                wait = args.case_timeout + 5.0
                if ln == "READY":
                    ready = True
                elif ln.startswith("NOIMPORT "):
                    with self.lock:
                        self.cannot_import = self.cannot_import or ln.split(" ", 1)[1]
                elif ln.startswith("S "):
                    current = int(ln.split()[1])
                elif ln.startswith("E "):
                    done = int(ln.split()[1])
                    with self.lock:
                        self.ran += 1
                        self.clean += done not in flagged
                    start = done + 1
                    current = None
                elif ln.startswith("B "):
                    huge.add(int(ln.split()[1]))
                elif ln.startswith("F "):
                    _, idx, msg = ln.split(" ", 2)
                    flagged.add(int(idx))
                    self.record(int(idx), "python", re.sub(r" \(lenient=\w+\)$", "", msg))
                elif ln == "DONE":
                    start = stop
            if outcome == "exit":  # its output ended: it is at its exit, and its status tells how that went
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    pass
            # A hung worker (or one stopped at the deadline) takes whatever
            # it started with it; one that ended leaves nothing behind.
            kill_session(proc.pid)
            proc.wait()
            errf.seek(0)
            err = errf.read().decode("utf-8", "replace")
            errf.close()
            # A sanitizer's memory-limit report ends in the process memory
            # map, which would push the report itself out of what is kept.
            err = re.sub(r"(?m)^\t0x[0-9a-f]+-0x[0-9a-f]+\t.*\n", "", err)
            if outcome == "deadline":
                return
            if current is not None:
                kind = "hang" if outcome == "hang" or "Timeout" in err else f"crash rc={proc.returncode}"
                with self.lock:
                    self.ran += 1
                if args.sanitized and outcome != "hang" and (storage_growth_limit(err) or (
                        "AddressSanitizer: hard rss limit exhausted" in err and
                        (current in huge or self.declares_huge(current)))):
                    with self.lock:
                        self.limits.append(current)
                else:
                    self.record(current, kind, err[-20000:])
                start = current + 1
            elif self.cannot_import is not None and not ready:
                return  # told once, by the parent's last line
            elif outcome != "exit" or proc.returncode not in (0, None):
                if not ready:
                    last = err.strip().splitlines()[-1:] or [outcome]
                    with self.lock:
                        self.unstarted = self.unstarted or f"rc={proc.returncode}: {last[0][:200]}"
                if start < stop:
                    print(f"[child] stopped outside a case (rc={proc.returncode}): {err[-2000:]}", flush=True)
                    return


def parent(args):
    corpus = load_corpus()
    # The children's temporary files live in a folder of the parent's, which
    # goes when the run ends: a child stopped by a crash or a hang cannot
    # clean up after itself.
    with tempfile.TemporaryDirectory(prefix="skyloom-fuzz-scratch-") as scratch:
        args.scratch = scratch
        return run_cases(args, corpus)


def run_cases(args, corpus):
    runner = Runner(args, corpus)
    t0 = time.time()
    deadline = t0 + args.seconds
    per = (args.iterations + args.workers - 1) // args.workers
    threads = []
    for w in range(args.workers):
        lo = args.first + w * per
        hi = min(args.first + args.iterations, lo + per)
        th = threading.Thread(target=runner.run_range, args=(lo, hi, deadline))
        th.start()
        threads.append(th)
    last = 0.0
    # Wakes as soon as a worker ends (a short run ends when its last does).
    while alive := [t for t in threads if t.is_alive()]:
        alive[0].join(timeout=1.0)
        if time.time() - last > 60:
            last = time.time()
            print(f"[{time.time() - t0:6.0f}s] ran {runner.ran} clean {runner.clean} "
                  f"distinct findings {len(runner.findings)}", flush=True)
    for t in threads:
        t.join()
    print(f"seed {args.seed}: ran {runner.ran} cases in {time.time() - t0:.0f}s, {runner.clean} clean, "
          f"{sum(len(v) for v in runner.findings.values())} findings in {len(runner.findings)} groups"
          + (f" (saved in {runner.outdir})" if runner.outdir else ""))
    if runner.limits:
        print(f"  {len(runner.limits)} cases stopped at the sanitizer's memory caps holding a file grown as a header "
              f"edited to declare a huge data unit asks (not findings; e.g. {args.seed}:{runner.limits[0]})")
    for sig, cases in sorted(runner.findings.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(cases):5d} x {sig}\n          e.g. {args.seed}:{cases[0][0]} {cases[0][1]}")
    problem = not_run(args, runner)
    if problem:
        print(f"{pathlib.Path(__file__).name}: {problem}", file=sys.stderr, flush=True)
    return 1 if runner.findings else 2 if problem else 0


def not_run(args, runner):
    """Why the run proved nothing, or None. The time limit may cut a run
    short of --iterations on a slow machine, but a run that ran no case (or
    whose children cannot import the package) must not pass for a clean one."""
    if runner.cannot_import is not None:
        return f"the children cannot import skyloom ({runner.cannot_import})"
    if runner.ran:
        return None
    if args.iterations <= 0:
        return "no case ran: --iterations asks for none"
    if runner.unstarted:
        return f"no case ran: every child stopped before its first case ({runner.unstarted})"
    return f"no case ran within --seconds {args.seconds:g}"


def replay(args):
    cap_file_sizes()
    import skyloom
    global call
    seed, index = 0, 0  # the edits of a replayed file come from --seed and --first
    if args.replay_file:
        data = pathlib.Path(args.replay_file).read_bytes()
        how = "gzpath" if data[:2] == b"\x1f\x8b" else "bytes"
        desc = args.replay_file
        seed, index = args.seed, args.first
    else:
        seed, index = (int(x) for x in args.replay.split(":"))
        data, how, desc = make_case(load_corpus(), seed, index)
        if args.save:
            pathlib.Path(args.save).write_bytes(data)
    print(desc, f"({len(data)} bytes, {how})")

    def traced(fn, *a, **kw):
        try:
            return fn(*a, **kw)
        except Exception as e:
            print(f"  {type(e).__name__}: {str(e)[:160]}")
            if isinstance(e, (MemoryError, SystemError)):
                raise Finding(str(e))
            return None

    if args.verbose:
        global VERBOSE
        call = traced
        VERBOSE = True
    with tempfile.TemporaryDirectory() as tmpdir:
        for lenient in (False, True):
            print(f"lenient={lenient}")
            try:
                if args.mutating:
                    exercise_mutating(skyloom, data, how, lenient, tmpdir, case_rng(seed, index, lenient))
                else:
                    exercise(skyloom, data, how, lenient, tmpdir)
            except Finding as e:
                print("FINDING", e)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--iterations", type=int, default=5000, help="cases to run (default 5000)")
    ap.add_argument("--seconds", type=float, default=600.0, help="wall-clock budget (default 600)")
    ap.add_argument("--seed", type=int, default=None, help="seed (default: from the clock)")
    ap.add_argument("--first", type=int, default=0, help="index of the first case")
    ap.add_argument("--workers", type=int, default=2, help="parallel child processes")
    ap.add_argument("--case-timeout", type=float, default=15.0, help="seconds one case may take")
    ap.add_argument("--mem-gb", type=float, default=3.0, help="memory cap of a child, GiB")
    ap.add_argument("--sanitized", action="store_true", default=None,
                    help="sanitizer build (default: detected from LD_PRELOAD)")
    ap.add_argument("--out",
                    help="where findings are saved (default: a new temporary folder, made at the first finding)")
    ap.add_argument("--replay", help="SEED:INDEX: run one case in this process, verbosely")
    ap.add_argument("--replay-file", help="run one saved case in this process")
    ap.add_argument("--save", help="with --replay: write the case bytes here")
    ap.add_argument("--verbose", action="store_true", help="with --replay: print every exception")
    ap.add_argument("--mutating", action="store_true",
                    help="open each case for update and drive the editing paths instead of the read paths")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--stop", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--parent-pid", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.workers < 1:
        ap.error(f"argument --workers: must be at least 1, not {args.workers}")
    if args.sanitized is None:
        args.sanitized = "asan" in os.environ.get("LD_PRELOAD", "")
    if args.seed is None:
        args.seed = int(time.time()) % 100000
    if args.child:
        return child(args)
    if args.replay or args.replay_file:
        replay(args)
        return 0
    return parent(args)


if __name__ == "__main__":
    sys.exit(main())
