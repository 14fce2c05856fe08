"""FITS.create_image_hdu without compression: exact cards, zero data units,
placement after the last HDU, refusals that leave the file unchanged, and
files that an independent verifier accepts."""
import errno
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import skyloom
from conftest import fitsverify, header_bytes, walk_hdus

BLOCK = 2880
TAINT = ("this FITS file is in an indeterminate state after a mid-write I/O failure; the on-disk header "
         "may be partially overwritten \u2014 close the FITS object and reopen the file to recover")

# code -> (BITPIX, BZERO text or None)
TYPES = {
    "u1": (8, None), "i1": (8, "-128"), "i2": (16, None), "u2": (16, "32768"),
    "i4": (32, None), "u4": (32, "2147483648"), "i8": (64, None), "u8": (64, "9223372036854775808"),
    "f4": (-32, None), "f8": (-64, None),
}
# a legal physical blank per integer code and the BLANK card value it becomes
BLANKS = {"u1": (255, 255), "i1": (-128, 0), "i2": (-7, -7), "u2": (0, -32768), "i4": (-2147483648, -2147483648),
          "u4": (0, -2147483648), "i8": (-(2**63), -(2**63)), "u8": (0, -(2**63))}


def value_card(key, value, comment):
    return f"{key:<8}= {value:>20} / {comment}".ljust(80)


def string_card(key, value, comment):
    text = f"{key:<8}= '{value.replace(chr(39), chr(39) * 2):<8}'"
    text = text.ljust(31) + "/ " + comment if len(text) < 32 else text + " / " + comment
    return text.ljust(80)


def expected_cards(code, dims, *, primary, extname=None, extver=None, blank=None):
    bitpix, bzero = TYPES[code]
    cards = [value_card("SIMPLE", "T", "file conforms to FITS standard") if primary
             else string_card("XTENSION", "IMAGE", "image extension"),
             value_card("BITPIX", bitpix, "number of bits per data pixel"),
             value_card("NAXIS", len(dims), "number of data axes")]
    cards += [value_card(f"NAXIS{n}", d, f"length of data axis {n}") for n, d in enumerate(reversed(dims), 1)]
    if primary:
        cards.append(value_card("EXTEND", "T", "FITS dataset may contain extensions"))
    else:
        cards += [value_card("PCOUNT", 0, "required keyword; must = 0"),
                  value_card("GCOUNT", 1, "required keyword; must = 1")]
    if extname is not None:
        cards.append(string_card("EXTNAME", extname, "name of this HDU"))
    if extver is not None:
        cards.append(value_card("EXTVER", extver, "extension version"))
    if bzero is not None:
        cards += [value_card("BSCALE", 1, "default linear scaling"),
                  value_card("BZERO", bzero, "offset for unsigned-int storage")]
    if blank is not None:
        cards.append(value_card("BLANK", blank, "integer sentinel for blank pixels"))
    return cards + ["END".ljust(80)]


def hdu_cards(raw, start):
    cards = []
    while True:
        card = raw[start:start + 80].decode("ascii")
        cards.append(card)
        start += 80
        if card.rstrip() == "END":
            return cards


def unchanged(f, fn, exc, message):
    before = f.to_bytes()
    n = len(f)
    with pytest.raises(exc) as info:
        fn()
    assert str(info.value) == message
    assert f.to_bytes() == before and len(f) == n


def fitsverify_ok(path):
    out = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True).stdout
    assert "Verification found 0 warning(s) and 0 error(s)." in out, out


# ---- exact cards and zero data units ---------------------------------------

@pytest.mark.parametrize("code", TYPES)
def test_first_image_is_the_primary(code):
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu(code, (3, 5))
    raw = f.to_bytes()
    assert hdu_cards(raw, 0) == expected_cards(code, [3, 5], primary=True)
    size = abs(TYPES[code][0]) // 8 * 15
    assert raw == b"".join(c.encode() for c in expected_cards(code, [3, 5], primary=True)).ljust(BLOCK) + \
        bytes(size + (-size % BLOCK))
    assert len(f) == 1 and type(f[0]) is skyloom.ImageHDU and f[0]._offsets == (0, 1, BLOCK)


@pytest.mark.parametrize("code", TYPES)
def test_extension_cards_with_name_version_and_blank(code):
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("u1", [])
    blank = BLANKS.get(code)
    f.create_image_hdu(np.dtype(code), [2, 3, 4], extname="SCI", extver=7, blank=blank and blank[0])
    raw = f.to_bytes()
    want = expected_cards(code, [2, 3, 4], primary=False, extname="SCI", extver=7, blank=blank and blank[1])
    assert hdu_cards(raw, BLOCK) == want
    size = abs(TYPES[code][0]) // 8 * 24
    assert len(raw) == 2 * BLOCK + size + (-size % BLOCK)
    assert raw[2 * BLOCK:] == bytes(len(raw) - 2 * BLOCK)
    h = f[1]
    assert (h.index, h.extname, h.extver, h.has_data, h._offsets) == (1, "SCI", 7, True, (BLOCK, 1, 2 * BLOCK))
    assert f["sci"] is h


@pytest.mark.parametrize("spelling, code", [("<u2", "u2"), (">u2", "u2"), ("=i4", "i4"), ("|u1", "u1"),
                                            (np.float32, "f4"), (np.dtype(">f8"), "f8"), ("int16", "i2"),
                                            (np.uint64, "u8")])
def test_dtype_spellings(spelling, code):
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu(spelling, [1])
    assert hdu_cards(f.to_bytes(), 0) == expected_cards(code, [1], primary=True)


def test_files_written_for_every_type_pass_fitsverify(tmp_path):
    p = tmp_path / "all.fits"
    with skyloom.FITS(p, "w+") as f:
        f.create_image_hdu("i2", [])
        for code in TYPES:
            blank = BLANKS.get(code)
            f.create_image_hdu(code, (3, 5), extname="E" + code, extver=2, blank=blank and blank[0])
        f.create_image_hdu("f4", (0, 7), extname="EMPTY")
    fitsverify_ok(p)
    assert len(walk_hdus(p.read_bytes())) == 12


def test_zero_length_slow_axis_has_no_data_unit():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i2", (0, 100))
    raw = f.to_bytes()
    assert len(raw) == BLOCK
    assert hdu_cards(raw, 0)[3:5] == [value_card("NAXIS1", 100, "length of data axis 1"),
                                      value_card("NAXIS2", 0, "length of data axis 2")]
    assert f[0].has_data is False


def test_header_of_two_blocks():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("u1", [1] * 32)  # 37 cards; 32 axes, as numpy holds before 2.0
    f.create_image_hdu("u1", [2], extname="NEXT")
    raw = f.to_bytes()
    assert f[0]._offsets == (0, 2, 2 * BLOCK)
    assert f[1]._offsets == (3 * BLOCK, 1, 4 * BLOCK)
    assert raw[37 * 80:2 * BLOCK] == b" " * (2 * BLOCK - 37 * 80)
    assert [(e["header_start"], e["header_blocks"], e["data_start"]) for e in walk_hdus(raw)] == \
        [h._offsets for h in f]


def test_long_extname_keeps_value_and_drops_comment():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("u1", [], extname="A" * 68)
    f.create_image_hdu("u1", [], extname="B" * 49)  # the longest that keeps its comment
    f.create_image_hdu("u1", [], extname="it's")
    raw = f.to_bytes()
    assert hdu_cards(raw, 0)[4] == ("EXTNAME = '" + "A" * 68 + "'")
    assert hdu_cards(raw, BLOCK)[5] == string_card("EXTNAME", "B" * 49, "name of this HDU")
    assert hdu_cards(raw, 2 * BLOCK)[5] == string_card("EXTNAME", "it's", "name of this HDU")
    assert [h.extname for h in f] == ["A" * 68, "B" * 49, "it's"]


# ---- refusals: argument checks come before any byte is written -----------

@pytest.fixture
def g():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("u1", [2], extname="FIRST")
    return f


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(dtype="u2", dims=(10, 10), blank=70000), ValueError,
     "blank value 70000 (stored as 37232 after any unsigned-trick transform) is outside the legal BITPIX=16 "
     "stored range [-32768, 32767]"),
    (dict(dtype="u1", dims=(2,), blank=-1), ValueError,
     "blank value -1 (stored as -1 after any unsigned-trick transform) is outside the legal BITPIX=8 stored "
     "range [0, 255]"),
    (dict(dtype="i1", dims=(2,), blank=128), ValueError,
     "blank value 128 (stored as 256 after any unsigned-trick transform) is outside the legal BITPIX=8 stored "
     "range [0, 255]"),
    (dict(dtype="i4", dims=(2,), blank=2**31), ValueError,
     "blank value 2147483648 (stored as 2147483648 after any unsigned-trick transform) is outside the legal "
     "BITPIX=32 stored range [-2147483648, 2147483647]"),
    (dict(dtype="f4", dims=(4, 4), blank=0), ValueError,
     "blank= is not valid on float BITPIX (-32); the FITS standard forbids BLANK on floating-point arrays "
     "(NaN serves that role).  Omit blank= for float images."),
    (dict(dtype="i2", dims=(-1, 5)), ValueError, "dimension 0 must be >= 0, got -1"),
    (dict(dtype="i2", dims=(5, 0)), ValueError, "dimension 1 must be > 0, got 0"),
    (dict(dtype="i2", dims=(5, 3, -2)), ValueError, "dimension 2 must be > 0, got -2"),
    (dict(dtype="c16", dims=(2,)), ValueError,
     "unsupported numpy dtype '<c16'. Supported: 'u1','i1','i2','u2','i4','u4','i8','u8','f4','f8'"),
    (dict(dtype=bool, dims=(2,)), ValueError,
     "unsupported numpy dtype '|b1'. Supported: 'u1','i1','i2','u2','i4','u4','i8','u8','f4','f8'"),
    (dict(dtype="f8", dims=(2,), quantize=object()), ValueError,
     "quantize= is only valid with compress= (it controls the per-tile quantization for tile-compressed float "
     "images); for uncompressed images, omit quantize="),
    (dict(dtype="u1", dims=(2,), extname="caf\u00e9"), ValueError,
     "create_image_hdu: extname must be printable ASCII text (characters 0x20 to 0x7E); character 3 is not"),
    (dict(dtype="u1", dims=(2,), extname="A\nB"), ValueError,
     "create_image_hdu: extname must be printable ASCII text (characters 0x20 to 0x7E); character 1 is not"),
    (dict(dtype="u1", dims=(2,), extname="A" * 69), ValueError,
     "create_image_hdu: extname is too long to fit on one header card (69 characters with quotes doubled; "
     "at most 68 fit)"),
    (dict(dtype="u1", dims=(2,), extname="'" * 35), ValueError,
     "create_image_hdu: extname is too long to fit on one header card (70 characters with quotes doubled; "
     "at most 68 fit)"),
    (dict(dtype="u1", dims=[1] * 1000), ValueError, "create_image_hdu: an image has at most 999 axes, got 1000"),
    (dict(dtype="u1", dims=(2**40, 2**40)), ValueError, "create_image_hdu: image data size: size overflows 64 bits"),
    (dict(dtype="u1", dims="ab"), TypeError, "argument 'dims' must be a sequence of int, not str"),
    (dict(dtype="u1", dims=(2.0,)), TypeError, "argument 'dims' must be a sequence of int; item 0 is float"),
    (dict(dtype="u1", dims=(2,), extname=b"SCI"), TypeError, "argument 'extname' must be str or None, not bytes"),
    (dict(dtype="u1", dims=(2,), extver=1.5), TypeError, "argument 'extver' must be int or None, not float"),
    (dict(dtype="u1", dims=(2,), blank=2**63), ValueError, "argument 'blank' does not fit in a signed 64-bit integer"),
])
def test_refusals_leave_file_unchanged(g, kwargs, exc, message):
    unchanged(g, lambda: g.create_image_hdu(**kwargs), exc, message)


NUMPY_MAX_DIMS = 64 if int(np.__version__.split(".")[0]) >= 2 else 32


@pytest.mark.parametrize("compress", [None, skyloom.Gzip2(), skyloom.Rice1()], ids=["plain", "GZIP_2", "RICE_1"])
@pytest.mark.parametrize("naxis", [NUMPY_MAX_DIMS + 1, 999])
def test_more_axes_than_numpy_holds_are_refused(g, compress, naxis):
    # 999 axes were accepted, and the image could never be read.
    unchanged(g, lambda: g.create_image_hdu("u1", [1] * naxis, compress=compress), ValueError,
              f"create_image_hdu: an image has at most {NUMPY_MAX_DIMS} axes (the most a numpy array holds with "
              f"numpy {np.__version__}), got {naxis}")


@pytest.mark.parametrize("naxis", [7, 9])
@pytest.mark.parametrize("make", [lambda f, n: f.create_image_hdu("u1", [1] * (n - 1) + [3], compress=skyloom.Gzip2()),
                                  lambda f, n: f.write_image(np.zeros([1] * (n - 1) + [3], "u1"),
                                                             compress=skyloom.Gzip2())],
                         ids=["create_image_hdu", "write_image"])
def test_a_compressed_image_of_more_axes_than_readers_take_is_refused(g, make, naxis):
    # create_image_hdu wrote 9 axes, which no read could take back; other
    # readers and fitsverify refuse more than 6.
    unchanged(g, lambda: make(g, naxis), ValueError,
              f"create_image_hdu: a compressed image has at most 6 axes (other FITS readers take no more), got {naxis}")


def test_a_compressed_image_of_6_axes_is_read(g, tmp_path):
    data = np.arange(6, dtype="i2").reshape([1] * 4 + [2, 3])
    g.write_image(data, compress=skyloom.Rice1())
    np.testing.assert_array_equal(g[1].read(), data)
    fitsverify(g.to_bytes(), tmp_path)


def test_an_image_of_as_many_axes_as_numpy_holds_is_read(g, tmp_path):
    g.create_image_hdu("i2", [1] * (NUMPY_MAX_DIMS - 1) + [3])
    assert g[1].read().shape == (1,) * (NUMPY_MAX_DIMS - 1) + (3,)
    fitsverify(g.to_bytes(), tmp_path)


def test_unknown_dtype_propagates_numpy_error(g):
    before = g.to_bytes()
    with pytest.raises(TypeError):
        g.create_image_hdu("not-a-dtype", [1])
    assert g.to_bytes() == before


def test_tainted_file_refuses_creation(g):
    g[0]._force_taint()
    before = len(g)
    with pytest.raises(OSError) as info:
        g.create_image_hdu("u1", [1])
    assert str(info.value) == TAINT and len(g) == before


def test_read_only_local_file_fails_with_os_error(tmp_path):
    p = tmp_path / "ro.fits"
    with skyloom.FITS(p, "w+") as f:
        f.create_image_hdu("u1", [3])
    before = p.read_bytes()
    with skyloom.FITS(p, "r") as f:
        with pytest.raises(OSError) as info:
            f.create_image_hdu("u1", [3])
        assert str(info.value) == (f"create_image_hdu: file '{p}' was opened read-only (mode \"r\"); "
                                   "open it with mode \"r+\" to change it")
        assert len(f) == 1
        # Nothing changed, so the file is not tainted: header reads go on.
        assert f[0].has_data and "IMAGE_HDU" in repr(f)
    assert p.read_bytes() == before


# ---- placement after the last HDU -------------------------------------------

PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    0"]


def image_ext(naxis1, naxis2, name):
    return header_bytes(["XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                         "NAXIS   =                    2", f"NAXIS1  = {naxis1:>20}",
                         f"NAXIS2  = {naxis2:>20}", "PCOUNT  =                    0",
                         "GCOUNT  =                    1", f"EXTNAME = '{name:<8}'"])


def test_append_after_short_last_data_unit(tmp_path):
    # The last data unit declares 10000 bytes (4 blocks) but only 10 are in the file.
    raw = header_bytes(PRIMARY) + image_ext(100, 100, "SHORT") + b"\x07" * 10
    p = tmp_path / "short.fits"
    p.write_bytes(raw)
    with skyloom.FITS(p, "r+") as f:
        f.create_image_hdu("i2", [3], extname="NEW")
        assert f[2]._offsets == (2 * BLOCK + 4 * BLOCK, 1, 7 * BLOCK)
        out = f.to_bytes()
    assert out[:len(raw)] == raw
    assert out[len(raw):6 * BLOCK] == bytes(6 * BLOCK - len(raw))
    assert out[6 * BLOCK:6 * BLOCK + 80].startswith(b"XTENSION= 'IMAGE   '")
    assert len(out) == 8 * BLOCK and out[7 * BLOCK:] == bytes(BLOCK)
    assert [e["header_start"] for e in walk_hdus(out)] == [0, BLOCK, 6 * BLOCK]
    fitsverify_ok(p)


def test_append_drops_stray_bytes_after_last_hdu():
    raw = header_bytes(PRIMARY) + b"x" * 2000
    f = skyloom.FITS.from_bytes(raw, "r+")
    f.create_image_hdu("u1", [5000], extname="NEW")  # the data unit covers where the stray bytes were
    out = f.to_bytes()
    assert f[1]._offsets == (BLOCK, 1, 2 * BLOCK)
    assert len(out) == 4 * BLOCK and out[2 * BLOCK:] == bytes(2 * BLOCK)
    assert b"xx" not in out


def test_many_appends_match_an_independent_walk():
    f = skyloom.FITS("mem://", "w+")
    for i, code in enumerate(TYPES):
        f.create_image_hdu(code, [i + 1, 700], extname=f"H{i}")
    raw = f.to_bytes()
    assert [(e["header_start"], e["header_blocks"], e["data_start"]) for e in walk_hdus(raw)] == \
        [h._offsets for h in f]
    g = skyloom.FITS.from_bytes(raw)
    assert [h.extname for h in g] == [f"H{i}" for i in range(len(TYPES))]


# ---- a real file that refuses to grow (RLIMIT_FSIZE), in a subprocess ------

def test_failed_append_on_disk_is_rolled_back(tmp_path):
    p = tmp_path / "limited.fits"
    with skyloom.FITS(p, "w+") as f:
        f.create_image_hdu("u1", [], extname="P")
    before = p.read_bytes()
    script = textwrap.dedent(f"""
        import resource, signal, skyloom
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (3 * 2880, resource.RLIM_INFINITY))
        f = skyloom.FITS({str(p)!r}, "r+")
        try:
            f.create_image_hdu("u1", [5000])
        except OSError as e:
            print("error:", e.errno, e.strerror, e.filename)
        print(len(f))
        print(repr(f).count("IMAGE_HDU"))   # not tainted: repr still reads headers
        f.create_image_hdu("u1", [10], extname="SMALL")  # fits in the limit
        print(len(f))
        f.close()
    """)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=os.getcwd())
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"error: {errno.EFBIG} {os.strerror(errno.EFBIG)} {p}", "1", "1", "2"]
    raw = p.read_bytes()
    assert raw[:len(before)] == before and len(raw) == 3 * BLOCK
    assert hdu_cards(raw, BLOCK)[-2] == string_card("EXTNAME", "SMALL", "name of this HDU")
