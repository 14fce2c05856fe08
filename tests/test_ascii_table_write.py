"""New ASCII tables, whole-table writes and appends: exact header cards,
blank data units, field texts checked byte for byte, refusals that leave
the file unchanged, and files that fitsverify accepts."""
import json
import re
import subprocess
import threading

import numpy as np
import pytest

import skyloom
from conftest import astropy_python, refuse, walk_hdus

BLOCK = 2880


def fitsverify_ok(path):
    out = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True).stdout
    assert "Verification found 0 warning(s) and 0 error(s)." in out, out


def new_table(dtype, nrows=0, **kw):
    f = skyloom.FITS("mem://", "w+")
    f.create_ascii_table_hdu(dtype, nrows, **kw)
    return f


def card_values(raw, index):
    """{keyword: value text} of one HDU, by an independent walk of the bytes."""
    out = {}
    for c in walk_hdus(raw)[index]["cards"]:
        if len(c) > 8 and c[8] == "=":
            out[c[:8].strip()] = c[10:].split(" /")[0].strip().strip("'").strip()
    return out


def rows_text(raw, index):
    """The stored rows of one HDU as text lines of NAXIS1 characters."""
    h = walk_hdus(raw)[index]
    vals = card_values(raw, index)
    w, n = int(vals["NAXIS1"]), int(vals["NAXIS2"])
    data = raw[h["data_start"]:h["data_start"] + w * n].decode("ascii")
    return [data[i * w:(i + 1) * w] for i in range(n)]


def test_new_table_cards_layout_and_blank_data_unit():
    f = new_table([("a", "i4"), ("b", "f8"), ("c", "S5")], 3, extname="CAT", extver=2, units={"b": "m"})
    raw = f.to_bytes()
    cards = [c for c in walk_hdus(raw)[1]["cards"]]
    assert cards[:8] == [
        "XTENSION= 'TABLE   '           / ASCII table extension",
        "BITPIX  =                    8 / 8-bit bytes",
        "NAXIS   =                    2 / 2-dimensional ASCII table",
        "NAXIS1  =                   50 / width of table in bytes",
        "NAXIS2  =                    3 / number of rows in table",
        "PCOUNT  =                    0 / size of special data area",
        "GCOUNT  =                    1 / one data group (required keyword)",
        "TFIELDS =                    3 / number of columns"]
    vals = card_values(raw, 1)
    assert (vals["EXTNAME"], vals["EXTVER"]) == ("CAT", "2")
    assert [vals[f"TFORM{i}"] for i in (1, 2, 3)] == ["I20", "D25.17", "A5"]
    assert [vals[f"TBCOL{i}"] for i in (1, 2, 3)] == ["1", "21", "46"]
    assert vals["TUNIT2"] == "m" and "TUNIT1" not in vals
    h = walk_hdus(raw)[1]
    assert raw[h["data_start"]:] == b" " * BLOCK  # ASCII data units are blank text
    assert len(f) == 2 and f[1].read().tolist() == [(0, 0.0, "")] * 3


@pytest.mark.parametrize("field,tform,tzero", [
    ("u1", "I20", None), ("u2", "I20", None), ("u4", "I20", None), ("u8", "I20", "9223372036854775808"),
    ("i2", "I20", None), ("f4", "E15.7", None), ("U3", "A3", None), ("S7", "A7", None),
])
def test_default_formats(field, tform, tzero):
    vals = card_values(new_table([("x", field)]).to_bytes(), 1)
    assert vals["TFORM1"] == tform
    assert vals.get("TZERO1") == tzero


@pytest.mark.parametrize("dtype,kw,message", [
    ("f8", {}, "create_ascii_table_hdu: dtype must be a numpy structured dtype with named fields (got a plain dtype)"),
    ([("x", "f8", (3,))], {}, "column 'x': ASCII tables do not support subarray fields (every column must be a "
     "scalar dtype). Use BINTABLE (create_table_hdu) for subarrays."),
    ([("x", "i1")], {}, "column 'x': int8 (i1) has no clear ASCII-table TFORM width.  Up-cast to i2/i4/i8 "
     "explicitly."),
    ([("x", "S0")], {}, "column 'x': zero-length string column rejected"),
    ([("x", "?")], {}, "column 'x': bool (b1) has no native ASCII-table TFORM letter (FITS ASCII tables don't "
     "define a boolean type). Convert to int explicitly (e.g. .astype('i4')) before passing to "
     "create_ascii_table_hdu."),
    ([("x", "c8")], {}, "column 'x': numpy dtype kind 'c' itemsize 8 not supported for ASCII tables "
     "(supported: i2/i4/i8/u1/u2/u4/u8/f4/f8/S*/U*)"),
    ([("flux", "f8")], {"formats": {"FLUX": "I5"}},
     "column 'flux': formats= override letter 'I' is incompatible with input dtype kind 'f'"),
    ([("flux", "f8")], {"formats": {"nope": "I5"}},
     "formats= contains entry 'NOPE' that does not match any column in the dtype"),
    ([("flux", "f8")], {"formats": {"flux": "F12"}}, "formats['flux']: 'F12' missing decimals modifier "
     "(need 'Fw.d' form)"),
    ([("flux", "f8")], {"formats": {"flux": "X5"}}, "formats['flux']: 'X5' uses unsupported letter 'X' "
     "(expected A, I, F, E, D)"),
    ([("n", "i4")], {"formats": {"n": "I0"}}, "formats['n']: 'I0' has zero width"),
    ([("n", "i4")], {"formats": {"n": "I5.2"}}, "formats['n']: 'I5.2' has decimals on letter 'I' "
     "(only F/E/D take Fw.d form)"),
    ([("n", "i4")], {"formats": {"n": 5}}, "formats['n'] must be a TFORM string"),
    ([("n", "i4")], {"nrows": -1}, "create_ascii_table_hdu: nrows must be >= 0, got -1"),
    ([("n\u00e9", "i4")], {}, "create_ascii_table_hdu: column name 'n\u00e9' must be printable ASCII text "
     "(characters 0x20 to 0x7E); character 1 is not"),
])
def test_creation_refusals_leave_the_file_unchanged(dtype, kw, message):
    f = skyloom.FITS("mem://", "w+")
    f.write_image(np.zeros(3, "i2"))
    before = f.to_bytes()
    nrows = kw.pop("nrows", 0)
    with pytest.raises(ValueError) as e:
        f.create_ascii_table_hdu(dtype, nrows, **kw)
    assert str(e.value) == message
    assert f.to_bytes() == before and len(f) == 1


TOO_WIDE = "is wider than 65535, the widest ASCII-table field"


@pytest.mark.parametrize("kind,fmt,message", [
    ("f8", "F3.9", "formats['x']: 'F3.9' is too narrow: F with 9 decimals needs a width of at least 12 "
     "(sign, digit, point, decimals)"),
    ("f8", "F2.0", "formats['x']: 'F2.0' is too narrow: F with 0 decimals needs a width of at least 3 "
     "(sign, digit, point, decimals)"),
    ("f4", "E6.0", "formats['x']: 'E6.0' is too narrow: E with 0 decimals needs a width of at least 7 "
     "(sign, digit, point, decimals, exponent E+00)"),
    ("f8", "d7.1", "formats['x']: 'd7.1' is too narrow: D with 1 decimals needs a width of at least 8 "
     "(sign, digit, point, decimals, exponent E+00)"),
    ("f8", "F3.99999999999", "formats['x']: 'F3.99999999999' is too narrow: 99999999999 decimals do not fit "
     "in a field, which is at most 65535 wide"),
    ("i4", "I99999999999", "formats['x']: 'I99999999999' width 99999999999 " + TOO_WIDE),
    ("S1", "A65536", "formats['x']: 'A65536' width 65536 " + TOO_WIDE),
    ("f8", "F65536.2", "formats['x']: 'F65536.2' width 65536 " + TOO_WIDE),
    ("S70000", None, "column 'x': a string field of 70000 characters is wider than 65535, the widest "
     "ASCII-table field; use BINTABLE (create_table_hdu) for longer strings"),
])
@pytest.mark.parametrize("path", ["create_ascii_table_hdu", "insert_column"])
def test_formats_readers_would_refuse_are_refused_unchanged(path, kind, fmt, message):
    f = new_table([("a", "i2")], 3)
    f[1].write({"a": [1, 2, 3]})
    formats = None if fmt is None else {"x": fmt}
    if path == "create_ascii_table_hdu":
        call = lambda: f.create_ascii_table_hdu([("x", kind)], 2, formats=formats)
    else:
        call = lambda: f[1].insert_column("x", np.zeros(3, kind), format=fmt)
    refuse(f, call, ValueError, "^" + re.escape(message) + "$")


NARROWEST = {"f": ("F3.0", "f8"), "g": ("F4.1", "f8"), "e": ("E7.0", "f4"), "h": ("E8.1", "f8"),
             "d": ("D8.1", "f8"), "i": ("I2", "i4"), "s": ("A1", "S1")}


def test_narrowest_formats_hold_negative_numbers_and_peers_read_them(tmp_path):
    dt = [(k, v[1]) for k, v in NARROWEST.items()]
    path = tmp_path / "narrow.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.create_ascii_table_hdu(dt, 0, formats={k: NARROWEST[k][0] for k, _ in dt})
        d = np.zeros(3, dt)
        for k, _ in dt:
            d[k] = [-1, 0, 7] if k not in "gs" else ([-1, 0.5, 7] if k == "g" else [b"a", b"b", b"c"])
        f[1].append(d)
        f[1].insert_column("z", np.array([-1.0, 2.0, 3.0]), format="F3.0")
        assert f[1].formats["z"] == "F3.0"
        expect = [(-1.0, -1.0, -1.0, -1.0, -1.0, -1, "a", -1.0), (0.0, 0.5, 0.0, 0.0, 0.0, 0, "b", 2.0),
                  (7.0, 7.0, 7.0, 7.0, 7.0, 7, "c", 3.0)]
        assert f[1].read().tolist() == expect
        rows = rows_text(f.to_bytes(), 1)
    assert rows[0] == "-1.-1.0-1.E+00-1.0E+00-1.0E+00-1a-1."
    fitsverify_ok(path)
    out = subprocess.run([astropy_python(), "-c", "import json, sys; from astropy.io import fits; "
                          "print(json.dumps(fits.open(sys.argv[1])[1].data.tolist()))", str(path)],
                         capture_output=True, text=True, check=True).stdout
    assert [tuple(r) for r in json.loads(out)] == expect


def test_the_widest_field_is_taken():
    f = new_table([("w", "i2"), ("s", "S65535")], 1, formats={"w": "I65535"})
    f[1].write({"w": [-5], "s": [b"end"]})
    assert f[1].formats == {"w": "I65535", "s": "A65535"}
    assert f[1].read().tolist() == [(-5, "end")]


def test_format_overrides_and_units_by_exact_name():
    f = new_table([("flux", "f8"), ("n", "i1"), ("s", "S0"), ("k", "u2")],
                  formats={"FLUX": "f12.4", "n": "I4", "s": "A3", "K": "I6"}, units={"FLUX": "Jy", "n": 5})
    vals = card_values(f.to_bytes(), 1)
    assert [vals[f"TFORM{i}"] for i in (1, 2, 3, 4)] == ["F12.4", "I4", "A3", "I6"]
    assert "TUNIT1" not in vals and "TUNIT2" not in vals and "TZERO4" not in vals
    assert f[1].formats == {"flux": "F12.4", "n": "I4", "s": "A3", "k": "I6"}


def sample(n=4):
    d = np.zeros(n, [("i", "i4"), ("d", "f8"), ("s", "S6"), ("u", "u8"), ("e", "f4"), ("t", "U3")])
    d["i"] = np.arange(n) * 1000 - 7
    d["d"] = np.linspace(-1e300, 0.3, n)
    d["s"] = [b"ab", b"", b"xyzzy!", b"q"][:n] + [b"z"] * max(0, n - 4)
    d["u"] = [0, 2**64 - 1, 5, 2**63][:n] + [1] * max(0, n - 4)
    d["e"] = np.float32(0.1) * np.arange(n)
    d["t"] = ["x", "yy", "", "zzz"][:n] + ["w"] * max(0, n - 4)
    return d


def test_write_reads_back_and_matches_an_independent_parse(tmp_path):
    d = sample()
    path = tmp_path / "t.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.create_ascii_table_hdu(d.dtype, len(d))
        f[1].write(d)
        got = f[1].read()
    for name in ("i", "d", "u", "e"):
        assert got[name].tolist() == d[name].tolist()
    assert got["s"].tolist() == [b.decode() for b in d["s"]]
    assert got["t"].tolist() == d["t"].tolist()
    raw = path.read_bytes()
    rows = rows_text(raw, 1)
    # I20, D25.17, A6, I20 (u8 stored minus 2^63), E15.7, A3.
    assert rows[0] == ("                  -7" + "-1.00000000000000005E+300" + "ab    " +
                       "-9223372036854775808" + "  0.0000000E+00" + "x  ")
    assert rows[1][51:71] == " 9223372036854775807"
    assert [float(r[20:45]) for r in rows] == d["d"].tolist()
    assert [int(r[:20]) for r in rows] == d["i"].tolist()
    assert [int(r[51:71]) + 2**63 for r in rows] == d["u"].tolist()
    h = walk_hdus(raw)[1]
    assert raw[h["data_start"] + 4 * 89:h["data_start"] + BLOCK] == b" " * (BLOCK - 4 * 89)
    fitsverify_ok(path)


def test_float_texts_round_trip_and_fixed_point_rounds_half_even():
    f = new_table([("f", "f8"), ("d", "f8")], 4, formats={"f": "F8.0"})
    vals = [2.5, 3.5, -0.4, 0.3]
    f[1].write({"f": vals, "d": vals})
    rows = rows_text(f.to_bytes(), 1)
    assert [r[:8] for r in rows] == ["      2.", "      4.", "     -0.", "      0."]
    assert f[1].read()["d"].tolist() == vals


def test_appends_move_following_hdus_and_equal_one_write(tmp_path):
    d = sample(7)
    whole = new_table(d.dtype, len(d))
    whole[1].write(d)
    image = np.arange(30, dtype="i2").reshape(5, 6)
    path = tmp_path / "a.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.create_ascii_table_hdu(d.dtype)
        f.write_image(image, extname="IMG")
        for lo, hi in ((0, 1), (1, 3), (3, 3), (3, 7)):
            f[1].append(d[lo:hi])
        assert len(f[1]) == 7
        assert f["IMG"].read().tolist() == image.tolist()
    raw = path.read_bytes()
    a, b = walk_hdus(raw)[1], walk_hdus(whole.to_bytes())[1]
    assert raw[a["data_start"]:a["data_start"] + BLOCK] == whole.to_bytes()[b["data_start"]:b["data_start"] + BLOCK]
    fitsverify_ok(path)


def test_append_of_many_rows_grows_by_whole_blocks():
    f = new_table([("s", "S100")])
    f[1].append({"s": [b"x" * 100] * 100})
    raw = f.to_bytes()
    h = walk_hdus(raw)[1]
    assert len(raw) - h["data_start"] == 4 * BLOCK
    assert raw[h["data_start"] + 10000:] == b" " * 1520
    f[1].append({"s": [b"y"]})
    assert len(f[1]) == 101 and f[1].read(rows=[100])["s"].tolist() == ["y"]


@pytest.mark.parametrize("op,data,names,exc,message", [
    ("append", {"n": [123456], "s": ["a"]}, None, ValueError,
     "column 'n' row 0: integer value 123456 does not fit in width 5 (TFORM I5); widen the format or check the data"),
    ("append", {"n": [1, 2], "s": ["a", "toolong"]}, None, ValueError,
     "column 's' row 1: text of 7 characters does not fit in width 3 (TFORM A3); widen the format or shorten the "
     "text"),
    ("append", {"n": [1], "s": ["\u00e9"]}, None, ValueError,
     "column 's' row 0: A field contains non-ASCII byte 0xC3 at position 0"),
    ("append", {"n": [1], "s": [5]}, None, ValueError, "column 's' row 0: A field cell must be bytes or str, got int64"),
    ("append", {"n": [1]}, None, ValueError, "data dict missing column 's'"),
    ("append", {"n": [1], "s": ["a"], "x": [1]}, None, ValueError,
     "data dict has extra column 'X' not in the table schema"),
    ("append", {"n": [1, 2], "s": ["a"]}, None, ValueError, "column 's': expected 2 rows, got 1"),
    ("append", {}, None, ValueError, "data dict is empty"),
    ("append", [[1], ["a"]], None, ValueError, "when data is a list/tuple, names= is required"),
    ("append", [[1], ["a"]], ["n"], ValueError, "names= length 1 does not match data length 2"),
    ("append", np.zeros(1, [("n", "i4"), ("s", "S1")]), ["n"], ValueError,
     "names= is only valid with list/tuple data, not a structured ndarray"),
    ("append", np.zeros(1, [("n", "i4"), ("s", "S1"), ("z", "i2")]), None, ValueError,
     "data ndarray has extra columns not in the table schema: [\"Z\"]"),
    ("append", 5, None, TypeError, None),
    ("append", {"n": [1.5], "s": ["a"]}, None, TypeError, None),
    ("write", {"n": [1, 2, 3], "s": ["a", "b", "c"]}, None, ValueError, "column 'n': expected 2 rows, got 3"),
    ("write", np.zeros(2, "i4"), None, ValueError, "data ndarray must be structured (dtype must have named fields)"),
    ("write", "text", None, ValueError, "data must be a structured numpy ndarray, a dict {name: ndarray}, or a "
     "list/tuple of ndarrays with names=[...]"),
])
def test_refusals_change_nothing(op, data, names, exc, message):
    f = new_table([("n", "i4"), ("s", "S3")], 2, formats={"n": "I5"})
    f.write_image(np.ones(4, "i2"))
    before = f.to_bytes()
    with pytest.raises(exc) as e:
        getattr(f[1], op)(data, names=names)
    if message is not None:
        assert str(e.value) == message
    assert f.to_bytes() == before and len(f[1]) == 2


def test_unsigned_column_refuses_negative_values():
    f = new_table([("u", "u8")], 1)
    before = f.to_bytes()
    with pytest.raises(OverflowError):
        f[1].write({"u": np.array([-1], "i8")})
    assert f.to_bytes() == before


def test_input_forms_fold_case_and_later_keys_win():
    f = new_table([("Ab", "i2"), ("cd", "S2")])
    t = f[1]
    t.append({"AB": [1], "ab": [2], "CD": ["x"]})
    t.append([["y"], [3]], names=["Cd", "aB"])
    t.append([[4], [5], ["z"]], names=["ab", "AB", "cd"])
    t.append([[6], ["w"], [0]], names=("ab", "cd", "zzz"))
    rec = np.zeros(1, [("CD", "S2"), ("aB", "i2")])
    rec["aB"], rec["CD"] = 7, b"v"
    t.append(rec)
    assert t.read().tolist() == [(2, "x"), (3, "y"), (5, "z"), (6, "w"), (7, "v")]
    t.extend({"ab": [8], "cd": ["u"]})
    assert len(t) == 6


def test_write_ignores_names_with_a_structured_array_and_zero_rows_change_nothing():
    f = new_table([("n", "i2")], 1)
    f[1].write(np.array([(9,)], [("n", "i2")]), names=["ignored"])
    assert f[1].read()["n"].tolist() == [9]
    before = f.to_bytes()
    gen_before = f[1].header["NAXIS2"]
    f[1].append({"n": []})
    assert f.to_bytes() == before and f[1].header["NAXIS2"] == gen_before
    empty = new_table([("n", "i2")], 0)
    before = empty.to_bytes()
    empty[1].write({"n": []})
    assert empty.to_bytes() == before


def test_read_only_file_refuses_writes_unchanged_and_untainted(tmp_path):
    path = tmp_path / "ro.fits"
    with skyloom.FITS(str(path), "w+") as f:
        f.create_ascii_table_hdu([("n", "i2")], 2)
    before = path.read_bytes()
    with skyloom.FITS(str(path), "r") as f:
        for op in ("write", "append"):
            with pytest.raises(OSError):
                getattr(f[1], op)({"n": [1, 2]})
        assert f[1].read()["n"].tolist() == [0, 0]  # still readable: not tainted
    assert path.read_bytes() == before


def test_tainted_file_refuses_writes():
    f = new_table([("n", "i2")], 1)
    f[1]._force_taint()
    for op in ("write", "append"):
        with pytest.raises(OSError, match="indeterminate state"):
            getattr(f[1], op)({"n": [1]})


def test_concurrent_appends_lose_no_rows():
    f = new_table([("n", "i4"), ("s", "S4")])
    f.write_image(np.zeros(10, "i2"))
    t = f[1]

    def worker(k):
        for j in range(20):
            t.append({"n": [k * 100 + j], "s": ["t%d" % k]})

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    got = sorted(t.read()["n"].tolist())
    assert got == sorted(k * 100 + j for k in range(4) for j in range(20))
    assert f[2].read().tolist() == [0] * 10


def test_append_into_padding_the_file_lacks_is_refused_unchanged():
    f = new_table([("n", "i4")], 2)
    f[1].write({"n": [1, 2]})
    short = f.to_bytes()[:-100]
    g = skyloom.FITS.from_bytes(short, "r+")
    with pytest.raises(OSError, match="past the end of the file"):
        g[1].append({"n": np.arange(140)})
    assert g.to_bytes() == short


def test_a_table_whose_tscal_is_nan_takes_writes():
    # The writers compare the schema they encoded for with the header's
    # again; a NaN TSCAL made that comparison fail on every call ("retry the
    # call" forever).
    from conftest import PRIMARY_CARDS, header_bytes
    cards = ["XTENSION= 'TABLE   '", "BITPIX  =                    8", "NAXIS   =                    2",
             "NAXIS1  =                   10", "NAXIS2  =                    2", "PCOUNT  =                    0",
             "GCOUNT  =                    1", "TFIELDS =                    1", "TTYPE1  = 'A       '",
             "TBCOL1  =                    1", "TFORM1  = 'F10.2   '", "TSCAL1  =                  NAN"]
    data = b"      1.00      2.00"
    f = skyloom.FITS.from_bytes(header_bytes(PRIMARY_CARDS) + header_bytes(cards) + data.ljust(BLOCK), "r+")
    t = f[1]
    t.append({"A": [0.0]})
    t[0] = np.zeros(1, [("A", "f8")])[0]
    t.insert_column("B", np.array([7, 8, 9], "i4"), format="I3")
    assert rows_text(f.to_bytes(), 1) == ["      0.00  7", "      2.00  8", "      0.00  9"]
