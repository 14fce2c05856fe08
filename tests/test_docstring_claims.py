"""The docstrings' claims that drift most easily, each checked against its call.

Every row names the callable whose docstring makes the claim, a phrase of
that docstring, and what the call does: the exception type it raises (and
a pattern of its message), or a check of what it returns.
"""

import re

import numpy as np
import pytest

import skyloom
from conftest import FIXTURES, bintable_hdu, fits_bytes, kv
from test_checksum import hdu_bytes, ones_complement_sum
from test_table_edit import vla_cells

NO_DATA = ("ZIMAGE tile {} has no data in any of COMPRESSED_DATA / GZIP_COMPRESSED_DATA / "
           "UNCOMPRESSED_DATA")


def flat(doc):
    return " ".join(doc.split())


def doc_of(owner):
    return flat(owner.__doc__ or "")


@pytest.fixture
def f():
    f = skyloom.FITS("mem://", "w+")
    f.write_image(np.arange(12, dtype="f4").reshape(3, 4))
    f.write_table({"a": np.arange(5), "s": np.array(list("abcde"))}, extname="T")
    f.write_image(np.arange(12, dtype="i2").reshape(3, 4), compress="GZIP_2", extname="CI")
    f.write_table({"a": np.arange(5)}, compress=True, extname="CT")
    f.create_ascii_table_hdu(np.dtype([("a", "i4")]), 5, extname="A")
    h = f["T"].header
    h["OBJECT"] = ("M31", "target")
    h["NOCOM"] = 5
    h.add_comment("first")
    yield f
    f.close()


MASK = np.array([True, False, True, False, True])


def table_with_nulls():
    """A table whose integer column has TNULL -99 (set in row 1) and whose float column holds a NaN in row 1."""
    a = np.zeros(3, np.dtype([("n", ">i4"), ("x", ">f8")]))
    a["n"] = [1, -99, 3]
    a["x"] = [1.0, np.nan, 2.0]
    return skyloom.FITS.from_bytes(fits_bytes(bintable_hdu(a, cards=[kv("TNULL1", -99)])))[1]


def own_sum_after_add_checksum(fixture):
    """HDU 1 of an fpack fixture (whose storing table has CHECKSUM) after add_checksum(): the
    ones'-complement sum of its bytes (all ones when CHECKSUM holds) and whether ZHECKSUM is there."""
    f = skyloom.FITS.from_bytes((FIXTURES / fixture).read_bytes(), "r+")
    f[1].add_checksum()
    return ones_complement_sum(hdu_bytes(f.to_bytes(), 1)), "ZHECKSUM" in f[1].header


def pcount_after_deleting(key, var_columns):
    """PCOUNT of a table with column `id` and the variable-length columns `var_columns` after
    delete_column(key), then after repack()."""
    f = skyloom.FITS("mem://", "w+")
    h = f.write_table({"id": np.arange(7, dtype="i4"), **{c: vla_cells(7) for c in var_columns}},
                      var_dtypes={c: "i4" for c in var_columns})
    heap = h.header["PCOUNT"]
    h.delete_column(key)
    deleted = h.header["PCOUNT"]
    h.repack()
    return heap, deleted, h.header["PCOUNT"]


def raises(exc, pattern=""):
    return ("raises", exc, pattern)


def returns(check):
    return ("returns", check)


# (id, owner of the docstring, phrase of it, call on the fixture file, outcome)
CLAIMS = [
    ("unknown mode is OSError", skyloom.FITS, "OSError for an unknown mode",
     lambda f: skyloom.FITS("mem://", "x"), raises(OSError, r"^Unsupported mode 'x'")),
    ("__init__ other mode is OSError", skyloom.FITS.__init__, "Raises OSError for another mode",
     lambda f: skyloom.FITS("mem://", "a"), raises(OSError, r"^Unsupported mode 'a'")),
    ("mode of the wrong type", skyloom.FITS, "TypeError for arguments of the wrong type",
     lambda f: skyloom.FITS("mem://", 5), raises(TypeError)),
    ("from_bytes w+ is ValueError", skyloom.FITS.from_bytes, "ValueError for another mode (\"w+\" included)",
     lambda f: skyloom.FITS.from_bytes(f.to_bytes(), "w+"), raises(ValueError, r"^from_bytes supports mode")),
    ("from_bytes str is TypeError", skyloom.FITS.from_bytes, "TypeError when `data` is a str",
     lambda f: skyloom.FITS.from_bytes("SIMPLE"), raises(TypeError)),
    ("from_bytes item out of range", skyloom.FITS.from_bytes, "an int item outside 0..255",
     lambda f: skyloom.FITS.from_bytes([300]), raises(ValueError)),
    ("from_bytes 'r' takes changes", skyloom.FITS.from_bytes, "either takes changes",
     lambda f: skyloom.FITS.from_bytes(f.to_bytes()).write_image(np.zeros(2)).shape, returns(lambda r: r == (2,))),
    ("sync after close does nothing", skyloom.FITS.sync, "does nothing once the file is closed",
     lambda f: (f.close(), f.sync())[1], returns(lambda r: r is None)),
    ("to_bytes after close", skyloom.FITS.to_bytes, "Raises OSError when the file is closed",
     lambda f: (f.close(), f.to_bytes()), raises(OSError, r"^file is closed$")),
    ("to_dict keyword entry", skyloom.FITSHeader.to_dict, "{'value': value, 'comment': str",
     lambda f: f["T"].header.to_dict()["OBJECT"], returns(lambda r: r == {"value": "M31", "comment": "target"})),
    ("to_dict entry without comment", skyloom.FITSHeader.to_dict, "(\"\" when none)",
     lambda f: f["T"].header.to_dict()["NOCOM"], returns(lambda r: r == {"value": 5, "comment": ""})),
    ("to_dict commentary", skyloom.FITSHeader.to_dict, "map to lists of their texts",
     lambda f: f["T"].header.to_dict()["COMMENT"], returns(lambda r: r == ["first"])),
    ("to_dict skip_protected", skyloom.FITSHeader.to_dict, "are left out",
     lambda f: sorted(f["T"].header.to_dict(skip_protected=True)),
     returns(lambda r: "NAXIS" not in r and "TFORM1" not in r and "OBJECT" in r)),
    ("to_dict skip_protected type", skyloom.FITSHeader.to_dict, "TypeError when `skip_protected` is not a bool",
     lambda f: f["T"].header.to_dict(skip_protected=1), raises(TypeError)),
    ("header get non-str key", skyloom.FITSHeader.get, "TypeError when `key` is not a str",
     lambda f: f["T"].header.get(5), raises(TypeError)),
    ("comment_of commentary key", skyloom.FITSHeader.comment_of, "ValueError for COMMENT, HISTORY",
     lambda f: f["T"].header.comment_of("COMMENT"), raises(ValueError)),
    ("comment_of absent key", skyloom.FITSHeader.comment_of, "KeyError when the key is absent",
     lambda f: f["T"].header.comment_of("NOPE"), raises(KeyError)),
    ("update list source", skyloom.FITSHeader.update, "ValueError for a source without items()",
     lambda f: f["T"].header.update([("A", 1)]), raises(ValueError)),
    ("edit outside with", skyloom.FITSHeaderEdit.add_comment, "Raises ValueError outside a `with` block",
     lambda f: f["T"].header.edit().add_comment("x"), raises(ValueError)),
    ("table read bool mask", skyloom.TableHDU.read, "a numpy bool array with one entry per row",
     lambda f: f["T"].read(rows=MASK)["a"], returns(lambda r: r.tolist() == [0, 2, 4])),
    ("table read bool mask of another length", skyloom.TableHDU.read, "a bool mask of another length",
     lambda f: f["T"].read(rows=MASK[:3]), raises(ValueError, r"^boolean row mask has shape \(3,\)")),
    ("table read list of bools", skyloom.TableHDU.read, "a list of bools",
     lambda f: f["T"].read(rows=[True, False, True, False, True]), raises(ValueError)),
    ("table read duplicates dropped", skyloom.TableHDU.read, "the result keeps their order, duplicates dropped",
     lambda f: f["T"].read(rows=[3, 1, 3])["a"], returns(lambda r: r.tolist() == [3, 1])),
    ("table read row out of range", skyloom.TableHDU.read, "Raises IndexError for a row out of range",
     lambda f: f["T"].read(rows=[9]), raises(IndexError)),
    ("table column write bool mask", skyloom.SingleColumnSubset.write, "a sequence of ints or a bool mask",
     lambda f: (f["T"]["a"].write(np.array([7, 7, 7]), rows=MASK), f["T"].read_column("a"))[1],
     returns(lambda r: r.tolist() == [7, 1, 7, 3, 7])),
    ("table read masks TNULL cells", skyloom.TableHDU.read,
     "masking the cells of integer columns (B, I, J, K) that hold their TNULL",
     lambda f: table_with_nulls().read(mask_null=True).mask["n"], returns(lambda r: r.tolist() == [False, True, False])),
    ("table read leaves NaN unmasked", skyloom.TableHDU.read, "NaN is left unmasked",
     lambda f: table_with_nulls().read(mask_null=True), returns(lambda r: r.mask["x"].tolist() == [False] * 3
                                                                  and np.isnan(r.data["x"][1]))),
    ("table read_column masks as read", skyloom.TableHDU.read_column, "`mask_null` as for read()",
     lambda f: [np.ma.getmaskarray(table_with_nulls().read_column(c, mask_null=True)).tolist() for c in "nx"],
     returns(lambda r: r == [[False, True, False], [False] * 3])),
    ("compressed table nrows counts rows", skyloom.CompressedTableHDU.nrows, "the table it stores (ZNAXIS2)",
     lambda f: (lambda h: (h.nrows, h.header["ZNAXIS2"]))(f.write_table({"a": np.arange(5)}, compress=True,
                                                                        ztilelen=2)),
     returns(lambda r: r == (5, 5))),
    ("compressed table NAXIS2 counts tiles", skyloom.CompressedTableHDU.nrows,
     "the NAXIS2 of the storing table counts tiles (n_tiles)",
     lambda f: (lambda h: (h.header["NAXIS2"], h.n_tiles))(f.write_table({"a": np.arange(5)}, compress=True,
                                                                         ztilelen=2)),
     returns(lambda r: r == (3, 3))),
    ("compressed table read bool mask", skyloom.CompressedTableHDU.read, "a numpy bool array with one entry per row",
     lambda f: f["CT"].read(rows=MASK)["a"], returns(lambda r: r.tolist() == [0, 2, 4])),
    ("ascii table read bool mask", skyloom.AsciiTableHDU.read, "a numpy bool array with one entry per row",
     lambda f: len(f["A"].read(rows=MASK)), returns(lambda r: r == 3)),
    ("table shape", skyloom.TableHDU.shape, "The 1-tuple (nrows,)",
     lambda f: f["T"].shape, returns(lambda r: r == (5,))),
    ("iter chunksize 0", skyloom.TableHDU.iter, "ValueError for a chunksize of 0",
     lambda f: f["T"].iter(chunksize=0), raises(ValueError)),
    ("iter negative chunksize", skyloom.TableHDU.iter, "OverflowError for a negative one",
     lambda f: f["T"].iter(chunksize=-1), raises(OverflowError)),
    ("compressed table mask_null", skyloom.CompressedTableHDU.read, "NotImplementedError for mask_null=True",
     lambda f: f["CT"].read(mask_null=True), raises(NotImplementedError)),
    ("compressed table delete_column", skyloom.CompressedTableHDU.delete_column, "always raises NotImplementedError",
     lambda f: f["CT"].delete_column("a"), raises(NotImplementedError)),
    ("compressed table insert_column name type", skyloom.CompressedTableHDU.insert_column,
     "TypeError first when `_name` is not a str",
     lambda f: f["CT"].insert_column(5, np.arange(5)), raises(TypeError)),
    ("compressed image write start", skyloom.CompressedImageHDU.write, "NotImplementedError for a `start`",
     lambda f: f["CI"].write(np.zeros((3, 4), "i2"), start=(0, 0)), raises(NotImplementedError)),
    ("compressed image cache size negative", skyloom.CompressedImageHDU.set_tile_cache_size,
     "OverflowError for a negative value", lambda f: f["CI"].set_tile_cache_size(-1), raises(OverflowError)),
    ("compressed image cache default", skyloom.CompressedImageHDU.tile_cache_size, "32 MiB unless set",
     lambda f: f["CI"].tile_cache_size, returns(lambda r: r == 32 << 20)),
    ("image read without axes", skyloom.ImageHDU.read, "ValueError for an HDU without axes",
     lambda f: (lambda g: (g.create_table_hdu(np.dtype([("a", "i4")]), 1), g[0].read()))(skyloom.FITS("mem://", "w+")),
     raises(ValueError, r"NAXIS=0")),
    ("image mask_blank on floats", skyloom.ImageHDU.read, "mask_blank on a float image",
     lambda f: f[0].read(mask_blank=True), raises(ValueError)),
    ("image write not contiguous", skyloom.ImageHDU.write, "the array is not C-contiguous",
     lambda f: f[0].write(np.zeros((3, 8), "f4")[:, ::2]), raises(ValueError, r"C-contiguous")),
    ("image write str start", skyloom.ImageHDU.write, "TypeError for a str start",
     lambda f: f[0].write(np.zeros((1, 1), "f4"), start="a"), raises(TypeError)),
    ("verify_checksum without the card", skyloom.ImageHDU.verify_checksum, "None when the card is absent",
     lambda f: f[0].verify_checksum(), returns(lambda r: r is None)),
    ("compressed image add_checksum adds no own sums", skyloom.CompressedImageHDU.add_checksum,
     "it adds none, so a compressed image skyloom wrote gets ZDATASUM and ZHECKSUM alone",
     lambda f: (f["CI"].add_checksum(), [k in f["CI"].header for k in ("ZDATASUM", "ZHECKSUM", "DATASUM", "CHECKSUM")])[1],
     returns(lambda r: r == [True, True, False, False])),
    ("compressed image add_checksum refreshes own sums", skyloom.CompressedImageHDU.add_checksum,
     "refresh the stored table's own DATASUM and CHECKSUM where it has them",
     lambda f: own_sum_after_add_checksum("ck_rice_i16_nosum.fits.fz"), returns(lambda r: r == (0xFFFFFFFF, True))),
    ("delete_column keeps the heap", skyloom.TableHDU.delete_column, "its heap cells stay until repack()",
     lambda f: pcount_after_deleting("v", ["v", "w"]), returns(lambda r: r[0] == r[1] > r[2] > 0)),
    ("delete_column of the last variable-length column", skyloom.TableHDU.delete_column,
     "deleting the last variable-length column drops the whole heap at once (PCOUNT 0)",
     lambda f: pcount_after_deleting("v", ["v"]), returns(lambda r: r[0] > 0 and r[1:] == (0, 0))),
    ("extver default", skyloom.HDU.extver, "(1 when the header has none)",
     lambda f: f[0].extver, returns(lambda r: r == 1)),
    ("RICE_1 on i8", skyloom.FITS.create_image_hdu, "NotImplementedError for codec/dtype pairs not written",
     lambda f: f.create_image_hdu("i8", [4, 4], compress="RICE_1"), raises(NotImplementedError)),
    ("quantize without compress", skyloom.FITS.create_image_hdu, "quantize without compress",
     lambda f: f.create_image_hdu("f4", [4], quantize=skyloom.Quantize()), raises(ValueError)),
    ("write of a list", skyloom.FITS.write, "Raises ValueError for any other data",
     lambda f: f.write([1, 2]), raises(ValueError)),
    ("write_table names with a dict", skyloom.FITS.write_table, "names with a dict",
     lambda f: f.write_table({"a": np.arange(2)}, names=["a"]), raises(ValueError)),
    ("Quantize level not finite", skyloom.Quantize.__init__, "a level that is not finite",
     lambda f: skyloom.Quantize(level=float("inf")), raises(ValueError)),
    ("Quantize str level", skyloom.Quantize.__init__, "TypeError for arguments of the wrong type",
     lambda f: skyloom.Quantize(level="high"), raises(TypeError)),
    ("Gzip1 negative level", skyloom.Gzip1.__init__, "OverflowError for a negative level",
     lambda f: skyloom.Gzip1(level=-1), raises(OverflowError)),
    ("Gzip1 str tile shape", skyloom.Gzip1.__init__, "(a str tile shape included)",
     lambda f: skyloom.Gzip1(tile_shape="ab"), raises(TypeError)),
    ("Hcompress1 1-D tile", skyloom.Hcompress1.__init__, "not 2-D",
     lambda f: skyloom.Hcompress1(tile_shape=[4]), raises(ValueError)),
    ("Quantize seed 0 recorded as 1", skyloom.Quantize, "so the default 0 gives 1",
     lambda f: f.write_image(np.linspace(0, 1, 64, dtype="f4").reshape(8, 8), compress="RICE_1",
                             quantize=skyloom.Quantize(seed=0)).header["ZDITHER0"], returns(lambda r: r == 1)),
    ("gzip level not recorded in the file", skyloom.Gzip2.level, "None on HDUs read back from a file",
     lambda f: skyloom.FITS.from_bytes(f.to_bytes())["CI"].compression, returns(lambda r: r.level is None)),
    ("is_protected_key non-str", skyloom.is_protected_key, "Raises TypeError when `key` is not a str",
     lambda f: skyloom.is_protected_key(5), raises(TypeError)),
]


@pytest.mark.parametrize("owner, phrase, call, outcome", [c[1:] for c in CLAIMS], ids=[c[0] for c in CLAIMS])
def test_docstring_claim_holds(f, owner, phrase, call, outcome):
    assert phrase in doc_of(owner)
    if outcome[0] == "raises":
        _, exc, pattern = outcome
        with pytest.raises(exc) as info:
            call(f)
        assert type(info.value) is exc
        assert re.search(pattern, str(info.value))
    else:
        assert outcome[1](call(f))


# ---- a new compressed image has no tiles until its pixels are written -------

ALGORITHMS = [
    ("RICE_1", "i2", None),
    ("RICE_1", "i4", None),
    ("GZIP_1", "i4", None),
    ("GZIP_2", "i2", None),
    ("PLIO_1", "i2", None),
    ("HCOMPRESS_1", "i4", None),
    ("RICE_1", "f4", skyloom.Quantize()),
    ("GZIP_2", "f8", skyloom.Quantize(level=8.0)),
    ("GZIP_1", "f4", None),
]


@pytest.mark.parametrize("algorithm, dtype, quantize", ALGORITHMS)
@pytest.mark.parametrize("how, key, tile", [
    ("read", None, 0),
    ("whole slice", (slice(None), slice(None)), 0),
    ("section", (slice(10, 40, 3), slice(100, None)), 10),
])
def test_unwritten_compressed_image_says_so(algorithm, dtype, quantize, how, key, tile):
    assert NO_DATA.format(0) in doc_of(skyloom.FITS.create_image_hdu)
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu(dtype, [48, 400], compress=algorithm, quantize=quantize)
    hdu = f[1]
    before = f.to_bytes()
    with pytest.raises(ValueError, match="^" + re.escape(NO_DATA.format(
            tile if algorithm != "HCOMPRESS_1" else 0)) + "$"):
        hdu.read() if key is None else hdu[key]
    assert f.to_bytes() == before


def test_a_partly_written_compressed_image_names_its_first_unwritten_tile():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i4", [4, 10000], compress=skyloom.Rice1(tile_shape=[1, 10000]))
    f[1].extend(np.ones((1, 10000), "i4"))
    assert np.array_equal(f[1][4:], np.ones((1, 10000), "i4"))
    with pytest.raises(ValueError, match="^" + re.escape(NO_DATA.format(0)) + "$"):
        f[1].read()
    with pytest.raises(ValueError, match="^" + re.escape(NO_DATA.format(2)) + "$"):
        f[1][2:]


# ---- write_image / write_table / write with header= --------------------------

WRITERS = {
    "write_image": lambda f, h: f.write_image(np.ones((2, 3), "i2"), extname="ARG", header=h),
    "write_image compressed": lambda f, h: f.write_image(np.ones((2, 3), "i2"), extname="ARG",
                                                         compress="RICE_1", header=h),
    "write image": lambda f, h: f.write(np.ones((2, 3), "i2"), extname="ARG", header=h),
    "write_table": lambda f, h: f.write_table({"a": np.arange(3)}, extname="ARG", header=h),
    "write_table compressed": lambda f, h: f.write_table({"a": np.arange(3)}, extname="ARG", compress=True,
                                                         header=h),
    "write table": lambda f, h: f.write({"a": np.arange(3)}, extname="ARG", header=h),
}
IMAGE_WRITERS = ["write_image", "write_image compressed", "write image"]

REFUSED_IN_A_MAPPING = ["SIMPLE", "XTENSION", "EXTEND", "BITPIX", "NAXIS", "NAXIS1", "PCOUNT", "GCOUNT",
                        "TFIELDS", "TTYPE1", "ZIMAGE", "CHECKSUM", "COMMENT", "HISTORY", ""]


def doc_claims_for(writer):
    text = doc_of(skyloom.FITS.write_image)
    assert "a protected keyword" in text and "raises ValueError and nothing is written" in text
    assert "BSCALE, BZERO and BLANK are dropped" in text
    assert "EXTNAME and EXTVER in `header` replace `extname` and `extver`" in text
    if writer.startswith("write_table"):
        assert "BSCALE, BZERO and BLANK are copied like any other keyword" in doc_of(skyloom.FITS.write_table)
    if writer.startswith("write "):
        assert "an image drops BSCALE, BZERO and BLANK, a table keeps them" in doc_of(skyloom.FITS.write)


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("key", REFUSED_IN_A_MAPPING)
def test_header_mapping_refuses_protected_and_commentary_keys(writer, key):
    doc_claims_for(writer)
    f = skyloom.FITS("mem://", "w+")
    f.write_image(np.zeros(2, "i2"))
    before = f.to_bytes()
    value = "text" if key in ("COMMENT", "HISTORY", "") else 1
    with pytest.raises(ValueError, match=r"protected keyword|commentary key"):
        WRITERS[writer](f, {key: value})
    assert f.to_bytes() == before
    assert len(f) == 1


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("key, value", [("BSCALE", 2.0), ("BZERO", 10.0), ("BLANK", -1)])
@pytest.mark.parametrize("source", ["mapping", "FITSHeader"])
def test_header_scaling_keys_are_dropped_for_images_and_copied_for_tables(writer, key, value, source):
    doc_claims_for(writer)
    f = skyloom.FITS("mem://", "w+")
    if source == "mapping":
        h = {key: value}
    else:
        g = skyloom.FITS("mem://", "w+")
        g.write_image(np.zeros(2, "i2"))
        g[0].header[key] = value
        h = g[0].header
    hdu = WRITERS[writer](f, h)
    got = hdu.header.get(key)
    if writer in IMAGE_WRITERS:
        assert got is None
        assert np.array_equal(hdu.read(), np.ones((2, 3), "i2"))
    else:
        assert got == value


@pytest.mark.parametrize("writer", list(WRITERS))
def test_header_from_a_fits_header_skips_protected_and_commentary_cards(writer):
    doc_claims_for(writer)
    g = skyloom.FITS("mem://", "w+")
    g.write_table({"zz": np.arange(7, dtype="f8"), "yy": np.arange(7, dtype="f8")}, extname="SRC")
    src = g[1].header
    src["OBSERVER"] = ("someone", "who")
    src.add_comment("source comment")
    src.add_history("source history")
    f = skyloom.FITS("mem://", "w+")
    hdu = WRITERS[writer](f, src)
    h = hdu.header
    assert h["OBSERVER"] == "someone" and h.comment_of("OBSERVER") == "who"
    assert hdu.extname == "SRC"
    assert "source comment" not in h.get("COMMENT", [])
    assert "source history" not in h.get("HISTORY", [])
    assert h.get("TTYPE1") != "zz"
    if writer not in IMAGE_WRITERS:
        assert h["TFIELDS"] == 1


@pytest.mark.parametrize("writer", list(WRITERS))
def test_header_extname_and_extver_replace_the_arguments(writer):
    doc_claims_for(writer)
    f = skyloom.FITS("mem://", "w+")
    hdu = WRITERS[writer](f, {"EXTNAME": "FROMHDR", "EXTVER": 5, "OBJECT": "M31"})
    assert hdu.extname == "FROMHDR"
    assert hdu.extver == 5
    assert hdu.header["OBJECT"] == "M31"
