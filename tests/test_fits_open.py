"""Opening FITS files from every local source, and HDU discovery."""
import gzip
import os
import pathlib

import numpy as np
import pytest

import skyloom
from skyloom import _engine
from conftest import FIXTURES, header_bytes, pad_data, walk_hdus

CLASS_ORDER = [
    "FITS", "HDU", "ImageHDU", "CompressedImageHDU", "CompressedImageExtendContext",
    "NoopExtendContext", "TableHDU", "CompressedTableHDU", "CompressedTableAppendContext",
    "CompressedSingleColumnSubset", "CompressedColumnSubset", "ColumnSubset",
    "SingleColumnSubset", "TableIter", "AsciiTableHDU", "AsciiSingleColumnSubset",
    "AsciiColumnSubset", "FITSHeader", "FITSHeaderEdit", "Gzip1", "Gzip2", "Rice1",
    "Hcompress1", "Plio1", "Quantize",
]

PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8",
           "NAXIS   =                    0"]


def image_ext(name=None, naxis1=4, naxis2=3):
    cards = ["XTENSION= 'IMAGE   '", "BITPIX  =                    8",
             "NAXIS   =                    2", f"NAXIS1  = {naxis1:>20}",
             f"NAXIS2  = {naxis2:>20}", "PCOUNT  =                    0",
             "GCOUNT  =                    1"]
    if name:
        cards.append(f"EXTNAME = '{name:<8}'")
    return header_bytes(cards) + pad_data(bytes(naxis1 * naxis2))


def small_file():
    return header_bytes(PRIMARY) + image_ext("SCI") + image_ext("ERR")


def test_module_version_is_the_package_version():
    import tomllib
    with open(pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert _engine.__version__ == skyloom.__version__ == version


def test_module_version_and_class_order():
    assert _engine.__version__ == "0.1.5"
    classes = [k for k, v in vars(_engine).items() if isinstance(v, type)]
    assert classes == CLASS_ORDER
    assert skyloom.FITS is _engine.FITS


@pytest.mark.parametrize("cls", ["HDU", "FITSHeader", "NoopExtendContext"])
def test_base_classes_are_not_constructible(cls):
    with pytest.raises(TypeError):
        getattr(_engine, cls)()


def test_modes_on_local_files(tmp_path):
    p = tmp_path / "a.fits"
    p.write_bytes(small_file())
    for mode in ("r", "r+"):
        with skyloom.FITS(p, mode) as f:
            assert len(f) == 3
    with skyloom.FITS(str(p), "w+") as f:
        assert len(f) == 0
    assert p.stat().st_size == 0
    new = tmp_path / "new.fits"
    skyloom.FITS(new, "w+").close()
    assert new.exists()


def test_bad_mode_refused_before_file_is_touched(tmp_path):
    p = tmp_path / "never.fits"
    with pytest.raises(OSError, match=r"^Unsupported mode 'rw'\. Supported modes: 'r', 'r\+', 'w\+'$"):
        skyloom.FITS(p, "rw")
    assert not p.exists()


def test_missing_file_message(tmp_path):
    p = tmp_path / "missing.fits"
    with pytest.raises(OSError, match=f"^Failed to open '{p}': No such file or directory"):
        skyloom.FITS(str(p))


@pytest.mark.parametrize("name", ["mem://", "memkeep://"])
@pytest.mark.parametrize("mode", ["r", "r+", "w+"])
def test_memory_urls_are_empty(name, mode):
    f = skyloom.FITS(name, mode)
    assert len(f) == 0 and not f.closed
    f.close()
    assert f.closed


def test_mem_url_with_suffix_is_a_local_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError, match="Failed to open 'mem://x'"):
        skyloom.FITS("mem://x")


def test_from_bytes_modes():
    raw = small_file()
    for mode in ("r", "r+"):
        f = skyloom.FITS.from_bytes(raw, mode)
        assert len(f) == 3 and f.filename == "mem://"
    assert len(skyloom.FITS.from_bytes(bytearray(raw))) == 3
    assert len(skyloom.FITS.from_bytes(b"")) == 0
    with pytest.raises(ValueError, match=r"^from_bytes supports mode 'r' or 'r\+' \(got 'w\+'\)"):
        skyloom.FITS.from_bytes(raw, "w+")
    with pytest.raises(TypeError):
        skyloom.FITS.from_bytes("text")


def test_from_bytes_copies_the_input():
    raw = bytearray(small_file())
    f = skyloom.FITS.from_bytes(raw)
    raw[:6] = b"XXXXXX"
    assert len(f) == 3


@pytest.mark.parametrize("members", [1, 3])
@pytest.mark.parametrize("suffix", [".fits.gz", ".fits.GZ"])
def test_gzip_sources(tmp_path, members, suffix):
    raw = small_file()
    cuts = np.linspace(0, len(raw), members + 1).astype(int)
    packed = b"".join(gzip.compress(raw[a:b]) for a, b in zip(cuts[:-1], cuts[1:]))
    p = tmp_path / ("a" + suffix)
    p.write_bytes(packed)
    f = skyloom.FITS(p)
    assert len(f) == 3
    assert f.to_bytes() == raw


def test_gzip_w_plus_creates_empty_file(tmp_path):
    p = tmp_path / "new.fits.gz"
    f = skyloom.FITS(p, "w+")
    assert p.exists() and p.stat().st_size == 0
    f.close()
    assert p.stat().st_size == 0


def test_bad_gzip_content(tmp_path):
    p = tmp_path / "bad.fits.gz"
    p.write_bytes(b"this is not gzip data")
    with pytest.raises(OSError, match=f"^Failed to gunzip '{p}': "):
        skyloom.FITS(p)


def test_name_that_is_only_gz_is_a_plain_file(tmp_path):
    p = tmp_path / ".gz"
    p.write_bytes(small_file())
    assert len(skyloom.FITS(p)) == 3


def test_path_like_and_bytes_filenames(tmp_path):
    p = tmp_path / "a.fits"
    p.write_bytes(small_file())
    assert len(skyloom.FITS(pathlib.Path(p))) == 3
    with pytest.raises(TypeError, match="^filename os.PathLike must resolve to a str path; bytes paths are not supported$"):
        skyloom.FITS(os.fsencode(p))
    with pytest.raises(TypeError, match=r"^filename must be a str or os.PathLike \(e.g. pathlib.Path\)$"):
        skyloom.FITS(42)


@pytest.mark.parametrize("mode", ["r", "r+", "w+"])
@pytest.mark.parametrize("name", ["data.fits\0.gz", "data.fits\0junk"])
def test_null_byte_in_name_is_refused_before_any_file_is_touched(tmp_path, monkeypatch, name, mode):
    # The OS would see the name cut at the NUL: "w+" would truncate data.fits.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.fits").write_bytes(small_file())
    for arg in (name, pathlib.Path(name)):
        with pytest.raises(ValueError, match="^filename must not contain a null byte$"):
            skyloom.FITS(arg, mode)
    assert (tmp_path / "data.fits").read_bytes() == small_file()
    assert sorted(os.listdir(tmp_path)) == ["data.fits"]


def test_name_without_utf8_form_is_refused():
    with pytest.raises(ValueError, match="^filename cannot be encoded as UTF-8$"):
        skyloom.FITS("x\udcff.fits", "w+")


def test_lenient_must_be_bool():
    with pytest.raises(TypeError):
        skyloom.FITS("mem://", lenient=1)
    assert len(skyloom.FITS("mem://", lenient=np.bool_(True))) == 0


def test_non_printable_byte_strict_and_lenient():
    raw = bytearray(header_bytes(PRIMARY) + image_ext("SCI", 1, 1))
    offset = 2880 + 80 * 7 + 20  # inside the EXTNAME card of the extension
    raw[offset] = 0x07
    with pytest.raises(ValueError, match=rf"^non-printable byte 0x07 in header block at byte offset {offset} \(pass lenient=True"):
        skyloom.FITS.from_bytes(bytes(raw))
    f = skyloom.FITS.from_bytes(bytes(raw), lenient=True)
    assert len(f) == 2


@pytest.mark.parametrize(
    "raw, exc, message",
    [
        (header_bytes(PRIMARY)[:2880 - 80] + b" " * 80 + b" " * 2880, OSError, "truncated FITS file"),
        (header_bytes(["XTENSION= 'IMAGE   '"] + PRIMARY[1:]), ValueError,
         "'mem://' is not a FITS file: primary header must start with SIMPLE, found 'XTENSION'"),
        (header_bytes(PRIMARY) + header_bytes(PRIMARY), ValueError,
         "extension header must start with XTENSION, found 'SIMPLE'"),
        (header_bytes(["SIMPLE  =                    T", "NAXIS   =                    0"]), ValueError,
         "missing required BITPIX keyword"),
        (header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8"]), ValueError,
         "missing required NAXIS keyword"),
        (header_bytes(PRIMARY[:2] + ["NAXIS   =                   -1"]), ValueError,
         "NAXIS=-1 out of range (must be 0..999)"),
        (header_bytes(PRIMARY[:2] + ["NAXIS   =                 1000"]), ValueError,
         "NAXIS=1000 out of range (must be 0..999)"),
        (header_bytes(PRIMARY[:2] + ["NAXIS   =                    2", "NAXIS1  =                    3"]),
         ValueError, "missing required NAXIS2 keyword"),
        (header_bytes(PRIMARY[:2] + ["NAXIS   =                    1", "NAXIS1  =                   -3"]),
         ValueError, "NAXIS1=-3 is negative (must be >= 0)"),
        (header_bytes(PRIMARY[:2] + ["NAXIS   =                    2",
                                     "NAXIS1  =  9223372036854775807", "NAXIS2  =                    3"]),
         ValueError, "data size from NAXISn, PCOUNT and GCOUNT: size overflows 64 bits"),
        (b" " * 2880, OSError, "truncated FITS file"),
    ],
    ids=["truncated", "no-simple", "no-xtension", "no-bitpix", "no-naxis", "naxis-neg", "naxis-big",
         "no-naxis2", "negative-naxisn", "overflow", "blank-block"],
)
def test_malformed_headers(raw, exc, message):
    with pytest.raises(exc) as info:
        skyloom.FITS.from_bytes(raw)
    assert str(info.value) == message


def test_empty_file_has_no_hdus_and_a_short_tail_is_ignored():
    assert len(skyloom.FITS.from_bytes(b"")) == 0
    raw = header_bytes(PRIMARY) + b"x" * 2000
    assert len(skyloom.FITS.from_bytes(raw)) == 1


@pytest.mark.parametrize(
    "raw, found",
    [
        (b"\0" * 100, r"\x00" * 8),
        (b"hello\nworld\n" * 300, r"hello\x0awo"),  # longer than a block: refused before the byte scan
        (b"hello\n", r"hello\x0a"),
        (b"SIMPLE", "SIMPLE"),
        (b"simple  = T".ljust(2880), "simple  "),
        (b" " * 160 + b"NAXIS   =".ljust(2720), "NAXIS   "),  # leading blank cards are skipped
        (b"\\SIMPLE ", r"\x5cSIMPLE "),
    ],
    ids=["zeros", "text", "short-text", "short-simple", "lower-case", "after-blank-cards", "backslash"],
)
def test_non_fits_input_is_refused(tmp_path, raw, found):
    message = f"primary header must start with SIMPLE, found '{found}'"
    with pytest.raises(ValueError) as info:
        skyloom.FITS.from_bytes(raw)
    assert str(info.value) == f"'mem://' is not a FITS file: {message}"
    path = tmp_path / "notes.txt"
    path.write_bytes(raw)
    for mode in ("r", "r+"):
        with pytest.raises(ValueError) as info:
            skyloom.FITS(str(path), mode)
        assert str(info.value) == f"'{path}' is not a FITS file: {message}"
    assert path.read_bytes() == raw


def test_short_file_starting_like_fits_is_truncated(tmp_path):
    raw = header_bytes(PRIMARY)[:400]
    path = tmp_path / "cut.fits"
    path.write_bytes(raw)
    with pytest.raises(OSError, match="^truncated FITS file$"):
        skyloom.FITS(str(path), "r+")
    assert path.read_bytes() == raw


def test_trailing_zero_block_strict_and_lenient():
    raw = header_bytes(PRIMARY) + bytes(2880)
    with pytest.raises(ValueError, match="^non-printable byte 0x00"):
        skyloom.FITS.from_bytes(raw)
    with pytest.raises(OSError, match="^truncated FITS file$"):
        skyloom.FITS.from_bytes(raw, lenient=True)


def test_end_in_second_block_and_leading_blank_cards():
    cards = [""] * 2 + PRIMARY + [f"COMMENT {i}" for i in range(31)]
    assert len(cards) == 36  # END becomes the first card of the second block
    raw = header_bytes(cards)
    f = skyloom.FITS.from_bytes(raw)
    assert f[0]._offsets == (0, 2, 5760)


def test_random_groups_primary_opens():
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32",
             "NAXIS   =                    3", "NAXIS1  =                    0",
             "NAXIS2  =                    2", "NAXIS3  =                    1",
             "GROUPS  =                    T", "PCOUNT  =                    1",
             "GCOUNT  =                    5"]
    data = pad_data(bytes(4 * 5 * (1 + 2)))
    raw = header_bytes(cards) + data + image_ext("AFTER", 2, 2)
    f = skyloom.FITS.from_bytes(raw)
    assert len(f) == 2
    assert f[1].extname == "AFTER"
    assert f[1]._offsets[0] == 2880 + 2880


def test_truncated_last_data_unit_still_opens():
    raw = header_bytes(PRIMARY) + image_ext("SCI", 100, 100)[:2880 + 10]
    f = skyloom.FITS.from_bytes(raw)
    assert len(f) == 2 and f[1].has_data


FIXTURE_FILES = sorted(p.name for p in FIXTURES.iterdir() if p.suffix in (".fits", ".fz"))


@pytest.mark.parametrize("name", FIXTURE_FILES)
def test_discovery_matches_independent_walk(name):
    raw = (FIXTURES / name).read_bytes()
    expected = walk_hdus(raw)
    f = skyloom.FITS(FIXTURES / name)
    assert len(f) == len(expected)
    for i, (h, e) in enumerate(zip(f, expected)):
        assert h.index == i
        assert h._offsets == (e["header_start"], e["header_blocks"], e["data_start"])
        name_card = [c for c in e["cards"] if c.startswith("EXTNAME =")]
        want_name = name_card[0].split("'")[1].rstrip() if name_card else None
        assert h.extname == want_name
        ver = [c for c in e["cards"] if c.startswith("EXTVER  =")]
        assert h.extver == (int(ver[0][10:].split("/")[0]) if ver else 1)
        naxis = [c for c in e["cards"] if c.startswith("NAXIS")]
        assert h.has_data == (e["data_size"] > 0 and all(
            int(c[10:].split("/")[0]) > 0 for c in naxis if c[5] != " "))


def test_gzip_fixture_lists_same_hdus_as_plain():
    plain = skyloom.FITS(FIXTURES / "img_f64_cube.fits")
    packed = skyloom.FITS(FIXTURES / "img_f64_cube.fits.gz")
    assert [h._offsets for h in plain] == [h._offsets for h in packed]
    assert packed[1].extname == "CUBE"


def test_class_by_extension_type():
    binhdr = ["XTENSION= 'BINTABLE'", "BITPIX  =                    8",
              "NAXIS   =                    2", "NAXIS1  =                    0",
              "NAXIS2  =                    0", "PCOUNT  =                    0",
              "GCOUNT  =                    1", "TFIELDS =                    0"]
    raw = (header_bytes(PRIMARY) + header_bytes(binhdr + ["ZIMAGE  =                    T"])
           + header_bytes(binhdr + ["ZTABLE  =                    T"]) + header_bytes(binhdr)
           + header_bytes(["XTENSION= 'A3DTABLE'"] + binhdr[1:])
           + header_bytes(["XTENSION='IMAGE   '"] + binhdr[1:]))
    kinds = [type(h).__name__ for h in skyloom.FITS.from_bytes(raw)]
    assert kinds == ["ImageHDU", "CompressedImageHDU", "CompressedTableHDU", "TableHDU", "HDU", "HDU"]


@pytest.mark.parametrize(
    "card, value",
    [("EXTVER  =                    3", 3), ("EXTVER  = 'two'", 1), ("EXTVER  =    4/comment", 4), (None, 1)],
)
def test_extver_lookup(card, value):
    cards = ["XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    0"]
    if card:
        cards.append(card)
    f = skyloom.FITS.from_bytes(header_bytes(PRIMARY) + header_bytes(cards))
    assert f[1].extver == value


def test_extname_keeps_case_and_has_data_rules():
    ext = ["XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    2",
           "NAXIS1  =                    3", "NAXIS2  =                    0", "EXTNAME = 'lower'"]
    f = skyloom.FITS.from_bytes(header_bytes(PRIMARY) + header_bytes(ext))
    assert f[1].extname == "lower"
    assert f[1].has_data is False
    assert f[0].extname is None


def test_taint_blocks_header_reads_but_not_index():
    f = skyloom.FITS.from_bytes(small_file())
    h = f[1]
    h._force_taint()
    assert h.index == 1
    msg = ("this FITS file is in an indeterminate state after a mid-write I/O failure; the on-disk header "
           "may be partially overwritten \u2014 close the FITS object and reopen the file to recover")
    for attr in ("extname", "extver", "has_data"):
        with pytest.raises(OSError) as info:
            getattr(f[2], attr)
        assert str(info.value) == msg
    assert f["sci"] is h  # name lookup does not go through a snapshot


def test_bare_hdu_repr_and_noop_context_propagates_exceptions():
    other = ["XTENSION= 'A3DTABLE'", "BITPIX  =                    8", "NAXIS   =                    0"]
    f = skyloom.FITS.from_bytes(small_file() + header_bytes(other))
    assert type(f[3]) is _engine.HDU and repr(f[3]) == "<HDU #3>"
    h = f[1]
    ctx = h.extending()
    assert type(ctx) is _engine.NoopExtendContext
    with pytest.raises(KeyError, match="inside"):
        with ctx as entered:
            assert entered is h
            raise KeyError("inside")
    assert ctx.__exit__(None, None, None) is False


def test_hdu_outlives_close():
    f = skyloom.FITS.from_bytes(small_file())
    h = f[1]
    f.close()
    assert h.extname == "SCI"
    with pytest.raises(OSError, match="^file is closed$"):
        h._offsets and f.to_bytes()
