"""ZHECKSUM and ZDATASUM of compressed images and tables agree with fpack and
funpack: the sums fpack stored verify, and the sums skyloom writes survive
`funpack -C` (which puts them back as CHECKSUM and DATASUM on the HDU it
restores).

The verdicts of the ck_* fixtures are astropy's on the file `funpack -C`
restores from them (tests/fixtures/make_checksum_fixtures.py), so these tests
need neither astropy nor funpack to check skyloom against them; where funpack
is installed they also check the restored files, with skyloom's own reader of
uncompressed checksums, fitsverify and (when found) astropy."""
import json
import shutil
import subprocess
import sys

import numpy as np
import pytest

import skyloom
from skyloom import Quantize, Rice1
from conftest import FIXTURES, astropy_python, fixture_with_card, walk_hdus, with_cards, needs, run_process

MANIFEST = json.loads((FIXTURES / "manifest.json").read_text())
CK = sorted(n for n in MANIFEST if n.startswith("ck_"))
WITH_SUMS = [n for n in CK if MANIFEST[n]["verdicts"]["checksum"] is not None]

needs_funpack = needs("funpack", "fitsverify")


def verdicts(hdu):
    return hdu.verify_checksum(), hdu.verify_datasum()


def expected(name):
    v = MANIFEST[name]["verdicts"]
    return v["checksum"], v["datasum"]


def restored_index(name):
    return 0 if "primary" in name else 1


def funpack_kept_sums(path, tmp_path):
    """The file `funpack -C` restores from `path` (stored sums kept as they are)."""
    out = tmp_path / (path.name + ".restored.fits")
    out.unlink(missing_ok=True)
    subprocess.run(["funpack", "-C", "-O", str(out), str(path)], check=True, capture_output=True)
    return out


def fitsverify_output(path):
    r = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True, text=True)
    return r.stdout + r.stderr


ASTROPY_VERDICTS = """
import json, sys
from astropy.io import fits
with fits.open(sys.argv[1], disable_image_compression=True) as f:
    h = f[int(sys.argv[2])]
    print(json.dumps([{1: True, 0: False, 2: None}[v] for v in (h.verify_checksum(), h.verify_datasum())]))
"""


def astropy_verdicts(path, index):
    """astropy's verdicts on HDU `index` of `path` (without astropy the test
    stops here, skipped: see conftest.oracle)."""
    out = subprocess.run([astropy_python(), "-c", ASTROPY_VERDICTS, str(path), str(index)], capture_output=True,
                         text=True, check=True)
    return tuple(json.loads(out.stdout))


def restored_verdicts(restored, index):
    """skyloom's verdicts on the uncompressed HDU funpack restored."""
    with skyloom.FITS(str(restored)) as f:
        return verdicts(f[index])


@pytest.mark.parametrize("name", CK)
def test_fpack_written_sums_get_the_verdicts_of_the_restored_file(name):
    with skyloom.FITS(str(FIXTURES / name)) as f:
        assert verdicts(f[1]) == expected(name)


@needs_funpack
@pytest.mark.parametrize("name", CK)
def test_funpack_restores_the_verdicts_skyloom_gives(name, tmp_path):
    path = tmp_path / name
    shutil.copy(FIXTURES / name, path)
    restored = funpack_kept_sums(path, tmp_path)
    assert restored_verdicts(restored, restored_index(name)) == expected(name)
    assert astropy_verdicts(restored, restored_index(name)) == expected(name)


@pytest.mark.parametrize("name", ["ck_rice_i16.fits.fz", "ck_gzip1_primary.fits.fz", "ck_table.fits.fz"])
def test_a_changed_header_byte_breaks_only_the_checksum(name, tmp_path):
    raw = fixture_with_card(tmp_path, name, 1, "OBSERVER", "B. Observer")
    with skyloom.FITS.from_bytes(raw) as f:
        assert verdicts(f[1]) == (False, True)


def changed(data):
    """`data` with one value changed (a permutation of whole words would
    leave a ones'-complement sum as it was)."""
    data = data.copy()
    if data.dtype.names:
        data[data.dtype.names[0]][3] += 1
    else:
        data[1, 2] += 1
    return data


@pytest.mark.parametrize("name", ["ck_rice_i16.fits.fz", "ck_hcomp_i16.fits.fz", "ck_table.fits.fz"])
def test_changed_data_breaks_both(name):
    f = skyloom.FITS.from_bytes((FIXTURES / name).read_bytes(), "r+")
    h = f[1]
    h.write(changed(h.read()))
    assert verdicts(h) == (False, False)


def skyloom_image(path, compress, quantize=None, dtype="i2"):
    rng = np.random.default_rng(7)
    data = rng.normal(300, 20, (26, 37)).astype(dtype)
    with skyloom.FITS(str(path), "w+") as f:
        f.write_image(data, compress=compress, quantize=quantize, extname="SCI")


def skyloom_table(path):
    t = np.zeros(300, dtype=[("a", ">i4"), ("b", ">f8"), ("c", "S5")])
    t["a"] = np.arange(300)
    t["b"] = np.arange(300) * 0.25
    t["c"] = [b"r%d" % i for i in range(300)]
    with skyloom.FITS(str(path), "w+") as f:
        f.write_table(t, compress=True, extname="CAT")


SKYLOOM_WRITTEN = {
    "skyloom_rice_i16.fits": lambda p: skyloom_image(p, Rice1()),
    "skyloom_quant_f32.fits": lambda p: skyloom_image(p, Rice1(), Quantize(), "f4"),
    "skyloom_table.fits": skyloom_table,
}


def set_card(h):
    h.header["OBSERVER"] = "edited by skyloom"


def remove_cards(h, n=1):
    # leaves blank cards of reserved room before END on disk; 40 of them a
    # whole spare block, which unpackers pass on to an image they restore
    for k in range(n):
        h.header[f"TEMP{k}"] = k
    h.add_checksum()
    for k in range(n):
        del h.header[f"TEMP{k}"]


def remove_40_cards(h):
    remove_cards(h, 40)


def rewrite_data(h):
    h.write(changed(h.read()))


@needs_funpack
@pytest.mark.parametrize("edit", [set_card, remove_cards, remove_40_cards, rewrite_data])
@pytest.mark.parametrize("name", CK + list(SKYLOOM_WRITTEN))
def test_add_checksum_survives_funpack(name, edit, tmp_path):
    path = tmp_path / name
    if name in SKYLOOM_WRITTEN:
        SKYLOOM_WRITTEN[name](path)
    else:
        shutil.copy(FIXTURES / name, path)
    with skyloom.FITS(str(path), "r+") as f:
        edit(f[1])
        f[1].add_checksum()
        assert verdicts(f[1]) == (True, True)
    # also the compressed table's own CHECKSUM and DATASUM, where it has them
    assert "verification OK" in fitsverify_output(path), fitsverify_output(path)
    restored = funpack_kept_sums(path, tmp_path)
    index = restored_index(name)
    with skyloom.FITS(str(restored)) as f:
        assert "CHECKSUM" in f[index].header and "DATASUM" in f[index].header
    assert restored_verdicts(restored, index) == (True, True)
    assert "verification OK" in fitsverify_output(restored), fitsverify_output(restored)
    assert astropy_verdicts(restored, index) == (True, True)


def ones_complement_sum(raw):
    words = np.frombuffer(raw, ">u4").astype(np.uint64)
    s = int(words.sum())
    while s >> 32:
        s = (s & 0xFFFFFFFF) + (s >> 32)
    return s


@pytest.mark.parametrize("name", ["ck_table.fits.fz", "ck_rice_i16.fits.fz"])
def test_add_checksum_refreshes_the_stored_tables_own_sums(name):
    f = skyloom.FITS.from_bytes((FIXTURES / name).read_bytes(), "r+")
    h = f[1]
    h.write(changed(h.read()))
    h.header["OBSERVER"] = "edited by skyloom"
    h.add_checksum()
    raw = f.to_bytes()
    hdu = walk_hdus(raw)[1]
    data = raw[hdu["data_start"]:hdu["data_start"] + hdu["data_size"]]
    data += b"\0" * (-len(data) % 2880)
    header = raw[hdu["header_start"]:hdu["data_start"]]
    assert h.header["DATASUM"] == str(ones_complement_sum(data))
    assert ones_complement_sum(header + data) == 0xFFFFFFFF


def test_skyloom_image_keeps_the_original_mandatory_keywords_for_unpackers(tmp_path):
    # funpack drops the sums of an image header without ZTENSION.
    path = tmp_path / "sky.fits"
    skyloom_image(path, Rice1())
    with skyloom.FITS(str(path), "r+") as f:
        pixels = f[1].read()
        assert "ZTENSION" not in f[1].header
        f[1].add_checksum()
        assert (f[1].header["ZTENSION"], f[1].header["ZPCOUNT"], f[1].header["ZGCOUNT"]) == ("IMAGE", 0, 1)
        keys = [c[:8].rstrip() for c in walk_hdus(f.to_bytes())[1]["cards"]]
        at = keys.index("ZTENSION")
        assert keys[at:at + 7] == ["ZTENSION", "ZBITPIX", "ZNAXIS", "ZNAXIS1", "ZNAXIS2", "ZPCOUNT", "ZGCOUNT"]
        f[1].add_checksum()  # a second call adds nothing
        assert [c[:8].rstrip() for c in walk_hdus(f.to_bytes())[1]["cards"]].count("ZTENSION") == 1
        np.testing.assert_array_equal(f[1].read(), pixels)


@needs_funpack
def test_image_header_that_cannot_keep_ztension_still_verifies(tmp_path):
    # EXTNAME ahead of ZBITPIX: ZTENSION there would restore a header that
    # opens with EXTNAME, so add_checksum leaves the cards as they are and
    # sums the header funpack makes afresh (which then drops the sums).
    path = tmp_path / "moved.fits"
    skyloom_image(path, Rice1())
    raw = bytearray(path.read_bytes())
    h = walk_hdus(bytes(raw))[1]
    cards = [raw[p:p + 80] for p in range(h["header_start"], h["data_start"], 80)]
    keys = [bytes(c[:8]).decode().rstrip() for c in cards]
    cards.insert(keys.index("ZBITPIX"), cards.pop(keys.index("EXTNAME")))
    raw[h["header_start"]:h["data_start"]] = b"".join(cards)
    path.write_bytes(raw)
    with skyloom.FITS(str(path), "r+") as f:
        f[1].add_checksum()
        assert "ZTENSION" not in f[1].header
        assert verdicts(f[1]) == (True, True)
        f[1].header["OBSERVER"] = "edited"
        assert verdicts(f[1]) == (False, True)
    restored = funpack_kept_sums(path, tmp_path)
    assert "verification OK" in fitsverify_output(restored), fitsverify_output(restored)


# A damaged count in the header must not drive the restored header's loops:
# each call answers at once (the child's time limit only stops a hang).
@pytest.mark.parametrize("name, values", [
    ("ck_table.fits.fz", {"TFIELDS": 4294967296}),
    ("ck_rice_i16.fits.fz", {"ZNAXIS": 4294967296}),
])
def test_a_huge_count_in_a_damaged_header_is_answered_at_once(fixtures, tmp_path, name, values):
    path = tmp_path / name
    path.write_bytes(with_cards((fixtures / name).read_bytes(), 1, values))
    script = ("import sys, skyloom\n"
              "h = skyloom.FITS(sys.argv[1])[1]\n"
              "for check in (h.verify_checksum, h.verify_datasum):\n"
              "    try:\n"
              "        check()\n"
              "    except (ValueError, OSError, NotImplementedError) as e:\n"
              "        print(type(e).__name__)\n")
    out = run_process([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr


# Tables with variable-length columns: funpack writes a variable-length
# column's TFORMn afresh with its longest cell when the heap is not empty,
# so ZHECKSUM must be summed over that card, and ZDATASUM over the heap as
# funpack lays it (each cell at its original offset, zero between).

def cells(lengths, dtype):
    out = np.empty(len(lengths), object)
    out[:] = [(np.arange(n) % 7 + 1).astype(dtype) for n in lengths]
    return out


def grow_first_cell(h):
    # its old place stays in the original heap as zeros
    h["v"][0] = np.arange(9, dtype="i4") + 100


VLA_TABLES = {
    # name: (columns {name: (lengths, element dtype)}, heap format, ztilelen, edit, restored TFORMs of v and w)
    "pj": ({"v": ([1, 2, 0, 2, 1], "i4")}, "P", None, None, ["1PJ(2)"]),
    "qj": ({"v": ([1, 2, 0, 2, 1], "i4")}, "Q", None, None, ["1QJ(2)"]),
    "pb": ({"v": ([3, 0, 5], "u1")}, "P", None, None, ["1PB(5)"]),
    "qi": ({"v": ([3, 0, 5], "i2")}, "Q", None, None, ["1QI(5)"]),
    "pk": ({"v": ([0, 4, 1], "i8")}, "P", None, None, ["1PK(4)"]),
    "pe_long_cell": ({"v": ([1, 12345, 0], "f4")}, "P", None, None, ["1PE(12345)"]),
    "qd": ({"v": ([7, 3], "f8")}, "Q", None, None, ["1QD(7)"]),
    "pl": ({"v": ([2, 0, 4], "?")}, "P", None, None, ["1PL(4)"]),
    "qc": ({"v": ([1, 3, 0], "c8")}, "Q", None, None, ["1QC(3)"]),
    "all_empty_p": ({"v": ([0, 0, 0], "i4")}, "P", None, None, ["1PJ"]),
    "all_empty_q": ({"v": ([0, 0, 0], "f8")}, "Q", None, None, ["1QD"]),
    "empty_beside_cells": ({"v": ([0, 0, 0, 0], "i4"), "w": ([0, 9, 0, 1], "f8")}, "P", None, None,
                           ["1PJ(0)", "1PD(9)"]),
    "tiles": ({"v": ([1, 2, 30, 2, 1, 0, 7], "i2"), "w": ([5, 0, 0, 0, 0, 0, 1], "i4")}, "Q", 2, None,
              ["1QI(30)", "1QJ(5)"]),
    "grown_cell": ({"v": ([1, 2, 0], "i4")}, "P", None, grow_first_cell, ["1PJ(9)"]),
}


def write_vla_table(path, name):
    columns, heap, ztilelen, edit, _ = VLA_TABLES[name]
    data = {"a": np.arange(len(next(iter(columns.values()))[0]), dtype="i2")}
    data.update({c: cells(lengths, dtype) for c, (lengths, dtype) in columns.items()})
    with skyloom.FITS(str(path), "w+") as f:
        f.write_table(data, var_dtypes={c: dtype for c, (_, dtype) in columns.items()}, heap_format=heap,
                      compress=True, ztilelen=ztilelen, extname="VT")
        if edit:
            edit(f[1])


def assert_sums_survive_funpack(path, tmp_path):
    """add_checksum's sums verify here and in the file funpack restores, and
    fitsverify finds nothing there; returns the restored file (for the
    caller's own checks, then astropy's verdicts, last)."""
    with skyloom.FITS(str(path), "r+") as f:
        f[1].add_checksum()
        assert verdicts(f[1]) == (True, True)
    restored = funpack_kept_sums(path, tmp_path)
    assert restored_verdicts(restored, 1) == (True, True)
    assert "verification OK" in fitsverify_output(restored), fitsverify_output(restored)
    return restored


@needs_funpack
@pytest.mark.parametrize("name", VLA_TABLES)
def test_variable_length_sums_survive_funpack(name, tmp_path):
    path = tmp_path / f"{name}.fits"
    write_vla_table(path, name)
    restored = assert_sums_survive_funpack(path, tmp_path)
    with skyloom.FITS(str(restored)) as f:
        assert [f[1].header[f"TFORM{n}"] for n in range(2, f[1].header["TFIELDS"] + 1)] == VLA_TABLES[name][4]
    assert astropy_verdicts(restored, 1) == (True, True)


@needs_funpack
@pytest.mark.parametrize("zform, restored_tform", [
    # a declared longest cell, stale or not, gives way to the real one
    ("ZFORM2  = '1PJ(7)  '           / original column TFORM", "TFORM2  = '1PJ(2)  '           / original column TFORM"),
    ("ZFORM2  = '1PJ(2)'/x", "TFORM2  = '1PJ(2)  '           / x"),
    ("ZFORM2  = 'PJ      '", "TFORM2  = 'PJ(2)   '"),
    # the comment: one blank after the slash dropped, the rest kept, cut at column 80
    ("ZFORM2  =       '1PJ'     /    spaced comment", "TFORM2  = '1PJ(2)  '           /    spaced comment"),
    ("ZFORM2  = '1PJ' / a 'quoted' / slash", "TFORM2  = '1PJ(2)  '           / a 'quoted' / slash"),
    ("ZFORM2  = '1PJ' /", "TFORM2  = '1PJ(2)  '"),
    ("ZFORM2  = '1PJ' / " + "c" * 62, "TFORM2  = '1PJ(2)  '           / " + "c" * 47),
])
def test_variable_length_tform_is_restored_as_funpack_writes_it(zform, restored_tform, tmp_path):
    path = tmp_path / "zform.fits"
    write_vla_table(path, "pj")
    raw = bytearray(path.read_bytes())
    h = walk_hdus(bytes(raw))[1]
    at = h["header_start"] + 80 * [c[:8].rstrip() for c in h["cards"]].index("ZFORM2")
    raw[at:at + 80] = zform.ljust(80).encode()
    path.write_bytes(raw)
    restored = assert_sums_survive_funpack(path, tmp_path)
    keys = [c[:8].rstrip() for c in walk_hdus(restored.read_bytes())[1]["cards"]]
    assert walk_hdus(restored.read_bytes())[1]["cards"][keys.index("TFORM2")] == restored_tform
    assert astropy_verdicts(restored, 1) == (True, True)


@needs_funpack
def test_fpack_variable_length_sums_get_the_verdicts_of_the_restored_file(tmp_path):
    # skyloom writes TFORMn without the longest cell and fpack keeps it so in
    # ZFORMn; funpack restores the TFORMn with it, so the checksum fpack
    # stored no longer holds there, and skyloom says so on fpack's file.
    path = tmp_path / "plain.fits"
    n = 3000
    with skyloom.FITS(str(path), "w+") as f:
        f.write_table({"a": np.arange(n, dtype="i4"), "v": cells(np.arange(n) % 11, "i4")},
                      var_dtypes={"v": "i4"}, heap_format="Q")
        f[1].add_checksum()
        assert f[1].header["TFORM2"] == "1QJ"
    subprocess.run(["fpack", "-table", str(path)], check=True, capture_output=True)
    packed = tmp_path / "plain.fits.fz"
    with skyloom.FITS(str(packed)) as f:
        assert f[1].header["ZFORM2"] == "1QJ"
        mine = verdicts(f[1])
    restored = funpack_kept_sums(packed, tmp_path)
    assert mine == restored_verdicts(restored, 1) == (False, True)
    assert astropy_verdicts(restored, 1) == (False, True)
