"""Per-HDU DATASUM and CHECKSUM: verification of files written by other
software, adding both cards, and the sums checked by independent code."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from skyloom import FITS
from conftest import BLOCK, FIXTURES, header_bytes, pad_data, walk_hdus

FITSVERIFY = "/usr/bin/fitsverify"


def ones_complement_sum(data):
    """The 32-bit ones'-complement sum of big-endian words (independent)."""
    assert len(data) % 4 == 0
    total = int(np.frombuffer(data, dtype=">u4").astype(np.uint64).sum())
    while total >> 32:
        total = (total & 0xFFFFFFFF) + (total >> 32)
    return total


def encode_checksum(value):
    """The 16-character ASCII form of a 32-bit value (independent)."""
    excluded = list(range(0x3A, 0x41)) + list(range(0x5B, 0x61))
    out = [0] * 16
    for i in range(4):
        byte = (value >> (24 - 8 * i)) & 0xFF
        q, r = byte // 4 + 0x30, byte % 4
        ch = [q + r, q, q, q]
        changed = True
        while changed:
            changed = False
            for ex in excluded:
                for j in (0, 2):
                    if ch[j] == ex or ch[j + 1] == ex:
                        ch[j] += 1
                        ch[j + 1] -= 1
                        changed = True
        for j in range(4):
            out[4 * j + i] = ch[j]
    text = bytes(out).decode("ascii")
    return text[-1] + text[:-1]


def hdu_bytes(raw, index):
    h = walk_hdus(raw)[index]
    end = h["data_start"] + h["data_size"] + (-h["data_size"] % BLOCK)
    return raw[h["header_start"]:end]


def data_bytes(raw, index):
    h = walk_hdus(raw)[index]
    return raw[h["data_start"]:h["data_start"] + h["data_size"] + (-h["data_size"] % BLOCK)]


def fitsverify_checksum_complaints(path):
    res = subprocess.run([FITSVERIFY, str(path)], capture_output=True, text=True)
    lines = (res.stdout + res.stderr).splitlines()
    lines = [ln for ln in lines if not ln.startswith("File:")]
    complaints = [ln for ln in lines if "CHECKSUM" in ln.upper() or "DATASUM" in ln.upper()]
    summary = [ln for ln in lines if ln.startswith("**** Verification found")]
    assert len(summary) == 1, res.stdout
    errors = int(re.search(r"and (\d+) error", summary[0]).group(1))
    return complaints, errors, res.stdout


def arange_primary():
    cards = ["SIMPLE  =                    T", "BITPIX  =                   64",
             "NAXIS   =                    1", "NAXIS1  =                  100"]
    return header_bytes(cards) + pad_data(np.arange(100, dtype=">i8").tobytes())


def full_header_image():
    """A primary image whose header is exactly 36 cards, then an extension."""
    cards = ["SIMPLE  =                    T", "BITPIX  =                   16",
             "NAXIS   =                    1", "NAXIS1  =                    5",
             "EXTEND  =                    T"] + [f"KEY{i:02d}   = {i:>20}" for i in range(30)]
    ext = ["XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    1",
           "NAXIS1  =                    4", "PCOUNT  =                    0", "GCOUNT  =                    1"]
    return (header_bytes(cards) + pad_data(np.arange(5, dtype=">i2").tobytes()) +
            header_bytes(ext) + pad_data(b"wxyz"))


@pytest.mark.parametrize("name, expected", [
    ("header_conventions.fits", [(True, False), (True, True)]),
    ("checksum_bad_data.fits", [(False, False), (True, True)]),
])
def test_fixture_checksums_verify_as_documented(name, expected):
    f = FITS(str(FIXTURES / name))
    assert [(h.verify_datasum(), h.verify_checksum()) for h in f] == expected


def test_add_checksum_sums_to_all_ones_and_passes_fitsverify(tmp_path):
    path = tmp_path / "c.fits"
    shutil.copy(FIXTURES / "header_conventions.fits", path)
    with FITS(str(path), "r+") as f:
        for h in f:
            h.add_checksum()
            assert h.verify_datasum() is True and h.verify_checksum() is True
    raw = path.read_bytes()
    for i in range(2):
        assert ones_complement_sum(hdu_bytes(raw, i)) == 0xFFFFFFFF
    assert FITS(str(path))[0].header["DATASUM"] == "4150"
    complaints, errors, out = fitsverify_checksum_complaints(path)
    assert complaints == [] and errors == 0, out


def test_header_change_after_add_checksum_breaks_only_checksum():
    f = FITS.from_bytes((FIXTURES / "header_conventions.fits").read_bytes(), "r+")
    h = f[1]
    h.add_checksum()
    h.header["NEWKEY"] = 1
    assert h.verify_checksum() is False and h.verify_datasum() is True
    h.add_checksum()
    assert h.verify_checksum() is True


def test_data_change_breaks_both():
    f = FITS.from_bytes(arange_primary(), "r+")
    f[0].add_checksum()
    f[0].write(np.arange(100, dtype=np.int64)[::-1].copy() * 2)
    assert f[0].verify_datasum() is False and f[0].verify_checksum() is False


def test_arange_datasum_is_4950():
    f = FITS.from_bytes(arange_primary(), "r+")
    f[0].add_datasum()
    h = f[0].header
    assert h["DATASUM"] == "4950" and h.comment_of("DATASUM") == "data unit checksum"
    assert f[0].verify_datasum() is True and f[0].verify_checksum() is None
    assert ones_complement_sum(data_bytes(f.to_bytes(), 0)) == 4950


def test_cards_order_and_texts():
    f = FITS.from_bytes(arange_primary(), "r+")
    f[0].add_checksum()
    cards = f[0].header.cards
    assert [c[:8] for c in cards[-3:]] == ["DATASUM ", "CHECKSUM", "END"]
    assert cards[-2].rstrip().endswith("/ HDU checksum")
    # Again: CHECKSUM replaced in place with the same text.
    before = f.to_bytes()
    f[0].add_checksum()
    assert f.to_bytes() == before


def test_primary_without_data():
    raw = header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                        "NAXIS   =                    0"])
    f = FITS.from_bytes(raw, "r+")
    f[0].add_datasum()
    assert f[0].header["DATASUM"] == "0"
    f[0].add_checksum()
    out = f.to_bytes()
    assert len(out) == BLOCK and ones_complement_sum(out) == 0xFFFFFFFF
    assert f[0].verify_checksum() is True


@pytest.mark.parametrize("cards, datasum, checksum", [
    ([], None, None),
    (["DATASUM = 'abc     '"], None, None),
    (["DATASUM =                 1234"], None, None),
    (["DATASUM = '4950    '", "CHECKSUM= 'anything'"], True, False),
    (["DATASUM = '4951    '"], False, None),
])
def test_unreadable_cards_count_as_absent(cards, datasum, checksum):
    base = ["SIMPLE  =                    T", "BITPIX  =                   64",
            "NAXIS   =                    1", "NAXIS1  =                  100"]
    raw = header_bytes(base + cards) + pad_data(np.arange(100, dtype=">i8").tobytes())
    f = FITS.from_bytes(raw)
    assert f[0].verify_datasum() is datasum
    assert f[0].verify_checksum() is checksum


def test_binary_table_datasum_covers_rows_heap_and_fill():
    raw = (FIXTURES / "bintable_vla.fits").read_bytes()
    f = FITS.from_bytes(raw, "r+")
    f[1].add_datasum()
    assert int(f[1].header["DATASUM"]) == ones_complement_sum(data_bytes(raw, 1))
    f[1].add_checksum()
    assert ones_complement_sum(hdu_bytes(f.to_bytes(), 1)) == 0xFFFFFFFF


def test_ascii_table_checksum():
    f = FITS.from_bytes((FIXTURES / "ascii_table.fits").read_bytes(), "r+")
    f[1].add_checksum()
    assert f[1].verify_checksum() is True and f[1].verify_datasum() is True
    assert ones_complement_sum(hdu_bytes(f.to_bytes(), 1)) == 0xFFFFFFFF


def test_add_checksum_grows_a_full_header(tmp_path):
    raw = full_header_image()
    path = tmp_path / "g.fits"
    path.write_bytes(raw)
    with FITS(str(path), "r+") as f:
        f[0].add_checksum()
        f[1].add_checksum()
        assert f[0]._offsets == (0, 2, 2 * BLOCK)
        assert f[1].verify_checksum() is True and f[0].verify_checksum() is True
    out = path.read_bytes()
    assert len(out) == len(raw) + BLOCK
    walked = walk_hdus(out)
    assert walked[0]["header_blocks"] == 2
    assert data_bytes(out, 1) == data_bytes(raw, 1)
    for i in range(2):
        assert ones_complement_sum(hdu_bytes(out, i)) == 0xFFFFFFFF
    complaints, errors, text = fitsverify_checksum_complaints(path)
    assert complaints == [] and errors == 0, text


def test_checksum_after_cards_were_removed_from_a_grown_header():
    """A header with more reserved blocks than its cards need: CHECKSUM covers
    the whole reserved area, as it lies on disk."""
    f = FITS.from_bytes(full_header_image(), "r+")
    h = f[0].header
    h["EXTRA1"] = 1
    for i in range(5):
        del h[f"KEY{i:02d}"]
    f[0].add_checksum()
    raw = f.to_bytes()
    assert walk_hdus(raw)[0]["header_blocks"] == 2
    assert ones_complement_sum(hdu_bytes(raw, 0)) == 0xFFFFFFFF
    assert FITS.from_bytes(raw)[0].verify_checksum() is True


def test_memory_and_disk_give_the_same_bytes(tmp_path):
    raw = full_header_image()
    path = tmp_path / "d.fits"
    path.write_bytes(raw)
    with FITS(str(path), "r+") as f:
        f[0].add_checksum()
    mem = FITS.from_bytes(raw, "r+")
    mem[0].add_checksum()
    assert mem.to_bytes() == path.read_bytes()


def test_lenient_file_verifies_the_bytes_on_disk():
    cards = ["SIMPLE  =                    T", "BITPIX  =                    8",
             "NAXIS   =                    1", "NAXIS1  =                    3",
             "OBJECT  = 'Cafe    '           / caf\u00e9 in the comment",
             "CHECKSUM= '0000000000000000'   / HDU checksum"]
    raw = bytearray(b"".join(c.encode("latin-1").ljust(80) for c in cards + ["END"]).ljust(BLOCK))
    raw += pad_data(b"xyz")
    value = encode_checksum(~ones_complement_sum(bytes(raw)) & 0xFFFFFFFF).encode("ascii")
    pos = raw.index(b"0000000000000000")
    raw[pos:pos + 16] = value
    raw = bytes(raw)
    assert ones_complement_sum(raw) == 0xFFFFFFFF
    f = FITS.from_bytes(raw, lenient=True)
    assert "_" in f[0].header.cards[4]          # the byte was replaced in memory
    assert f[0].verify_checksum() is True


def test_truncated_data_unit_fails_without_writing(tmp_path):
    path = tmp_path / "t.fits"
    path.write_bytes(arange_primary())
    with FITS(str(path), "r+") as f:
        f[0].add_checksum()
        os.truncate(path, BLOCK + 400)
        before, cards = path.read_bytes(), f[0].header.cards
        for call in (f[0].add_datasum, f[0].add_checksum, f[0].verify_checksum, f[0].verify_datasum):
            with pytest.raises(OSError, match=r"^HDU 0: data unit cut short: bytes (0|2880) to 5760 were wanted but "
                                              r"the file is 3280 bytes long$"):
                call()
        assert path.read_bytes() == before and f[0].header.cards == cards


def test_closed_and_tainted_files_refuse():
    f = FITS.from_bytes(arange_primary(), "r+")
    hdu = f[0]
    hdu.add_checksum()
    f.close()
    for call in (hdu.add_datasum, hdu.verify_datasum, hdu.verify_checksum, hdu.add_checksum):
        with pytest.raises(OSError, match="^file is closed$"):
            call()
    g = FITS.from_bytes(arange_primary(), "r+")
    g[0]._force_taint()
    for call in (g[0].add_datasum, g[0].verify_datasum, g[0].add_checksum):
        with pytest.raises(OSError, match="indeterminate state"):
            call()
