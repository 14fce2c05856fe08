"""Binary-table columns inserted and deleted in place: fixed-width and
variable-length, at any position; every other column, the heap and later
HDUs unchanged; refusals that leave the bytes as they were."""
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import bintable_hdu, fits_bytes, kv, walk_hdus

BLOCK = 2880


def fitsverify_ok(path):
    out = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True).stdout
    assert "Verification found 0 warning(s) and 0 error(s)." in out, out


def base_table(n=7):
    d = np.zeros(n, [("id", "i4"), ("vec", "f8", (2,)), ("name", "S5")])
    d["id"] = np.arange(n)
    d["vec"] = np.arange(2 * n).reshape(n, 2) / 4
    d["name"] = [f"n{i}".encode() for i in range(n)]
    return d


def vla_cells(n, dtype="i4"):
    return np.array([np.arange(i % 4, dtype=dtype) * (i + 1) for i in range(n)] + [None], dtype=object)[:-1]


def make_file(path, n=7, with_vla=True):
    f = skyloom.FITS(str(path), "w+")
    f.write_table(base_table(n), extname="T")
    if with_vla:
        f[1].insert_column("var", vla_cells(n), inner_dtype="i4")
    f.write_image(np.arange(12, dtype="i2").reshape(3, 4), extname="IMG")
    return f


def check_unchanged(t, n=7, with_vla=True):
    got = t.read()
    d = base_table(n)
    assert got["id"].tolist() == d["id"].tolist()
    assert got["vec"].tolist() == d["vec"].tolist()
    assert got["name"].tolist() == [x.decode() for x in d["name"]]
    if with_vla:
        assert [c.tolist() for c in got["var"]] == [c.tolist() for c in vla_cells(n)]


def card_map(raw, index):
    out = {}
    for c in walk_hdus(raw)[index]["cards"]:
        if len(c) > 8 and c[8] == "=":
            out[c[:8].strip()] = c[10:].split(" /")[0].strip().strip("'").strip()
    return out


@pytest.mark.parametrize("kw,index", [({}, 4), ({"position": 0}, 0), ({"after": "ID"}, 1), ({"before": -1}, 3),
                                      ({"after": -1}, 4)])
def test_insert_fixed_column_anywhere(tmp_path, kw, index):
    path = tmp_path / "t.fits"
    with make_file(path) as f:
        f[1].header["TLMIN1"] = 0
        f[1].header["TCTYP2"] = "RA---TAN"
        f[1].insert_column("flux", np.linspace(0, 1, 7, dtype=">f4"), unit="Jy", **kw)
        t = f[1]
        assert t.colnames.index("flux") == index
        assert t.read()["flux"].tolist() == np.linspace(0, 1, 7, dtype="f4").tolist()
        check_unchanged(t)
        assert f["IMG"].read().tolist() == np.arange(12).reshape(3, 4).tolist()
        id_col = t.colnames.index("id") + 1
        vec_col = t.colnames.index("vec") + 1
        assert t.header[f"TLMIN{id_col}"] == 0 and t.header[f"TCTYP{vec_col}"] == "RA---TAN"
        assert t.units["flux"] == "Jy"
    raw = path.read_bytes()
    vals = card_map(raw, 1)
    assert vals["TFIELDS"] == "5" and vals["NAXIS1"] == str(4 + 16 + 5 + 8 + 4)
    # An independent decode of the stored rows.
    h = walk_hdus(raw)[1]
    fields = {"id": ">i4", "vec": (">f8", (2,)), "name": "S5", "var": (">i4", (2,)), "flux": ">f4"}
    names = [None] * 5
    for k, v in vals.items():
        if k.startswith("TTYPE"):
            names[int(k[5:]) - 1] = v
    dt = np.dtype([(nm, *(fields[nm] if isinstance(fields[nm], tuple) else (fields[nm],))) for nm in names])
    rows = np.frombuffer(raw, dt, count=7, offset=h["data_start"])
    assert rows["flux"].tolist() == np.linspace(0, 1, 7, dtype="f4").tolist()
    assert rows["id"].tolist() == list(range(7))
    fitsverify_ok(path)


@pytest.mark.parametrize("inner,heap", [("f8", "P"), ("i2", "q"), ("?", None), ("u1", "Q")])
def test_insert_variable_length_column_keeps_the_old_heap(tmp_path, inner, heap):
    path = tmp_path / "v.fits"
    cells = vla_cells(7, "i8").tolist()
    data = np.array([np.asarray(c).astype(inner) for c in cells] + [None], dtype=object)[:-1]
    with make_file(path) as f:
        old_pcount = f[1].header["PCOUNT"]
        f[1].insert_column("more", data, inner_dtype=inner, heap_format=heap, position=1)
        t = f[1]
        check_unchanged(t)
        assert [c.tolist() for c in t.read()["more"]] == [np.asarray(c).astype(inner).tolist() for c in cells]
        assert t.header["PCOUNT"] >= old_pcount
        assert f["IMG"].read().tolist() == np.arange(12).reshape(3, 4).tolist()
        assert t.header["TFORM2"].startswith("1" + (heap or "P").upper())
    fitsverify_ok(path)


def test_header_growth_and_many_inserts_move_later_hdus(tmp_path):
    path = tmp_path / "g.fits"
    with make_file(path) as f:
        for k in range(12):
            f[1].insert_column(f"c{k}", np.full(7, k, "i2"))
        check_unchanged(f[1])
        assert f[1]._offsets[1] == 2
        assert f[1].read()["c11"].tolist() == [11] * 7
        assert f["IMG"].read().tolist() == np.arange(12).reshape(3, 4).tolist()
    fitsverify_ok(path)


@pytest.mark.parametrize("key,left", [("vec", ["id", "name", "var"]), (0, ["vec", "name", "var"]),
                                      (-1, ["id", "vec", "name"]), ("VAR", ["id", "vec", "name"])])
def test_delete_renumbers_and_moves_later_hdus_back(tmp_path, key, left):
    path = tmp_path / "d.fits"
    n = 400  # rows wide enough that losing a column frees a block
    with make_file(path, n) as f:
        f[1].header["TLMIN4"] = 1
        f[1].header["TUNIT3"] = "label"
        size_before = len(f.to_bytes())
        f[1].delete_column(key)
        t = f[1]
        assert list(t.colnames) == left
        got = t.read()
        d = base_table(n)
        for name in left:
            if name == "var":
                assert [c.tolist() for c in got["var"]] == [c.tolist() for c in vla_cells(n)]
            elif name == "name":
                assert got["name"].tolist() == [x.decode() for x in d["name"]]
            else:
                assert got[name].tolist() == d[name].tolist()
        assert f["IMG"].read().tolist() == np.arange(12).reshape(3, 4).tolist()
        hdr = dict(t.header.items())
        if "var" in left:
            assert hdr[f"TLMIN{left.index('var') + 1}"] == 1
        if "name" in left:
            assert hdr[f"TUNIT{left.index('name') + 1}"] == "label"
        assert not any(k.endswith("4") and k[:5] in ("TTYPE", "TFORM", "TLMIN") for k in hdr)
        raw = f.to_bytes()
        assert len(raw) < size_before or key in ("VAR", -1)
        h = walk_hdus(raw)[1]
        vals = card_map(raw, 1)
        end = h["data_start"] + int(vals["NAXIS1"]) * n + int(vals["PCOUNT"])
        assert raw[end:end + (-end % BLOCK)] == b"\0" * (-end % BLOCK)
    fitsverify_ok(path)


def test_theap_at_the_end_of_the_rows_follows_the_rows():
    d = base_table(3)
    raw = fits_bytes(bintable_hdu(d.astype([("id", ">i4"), ("vec", ">f8", (2,)), ("name", "S5")]),
                                  cards=[kv("THEAP", 25 * 3)]))
    f = skyloom.FITS.from_bytes(raw, "r+")
    f[1].insert_column("x", np.ones(3, "i2"))
    assert f[1].header["THEAP"] == 27 * 3
    f[1].delete_column("id")
    assert f[1].header["THEAP"] == 23 * 3
    moved = fits_bytes(bintable_hdu(d.astype([("id", ">i4"), ("vec", ">f8", (2,)), ("name", "S5")]),
                                    cards=[kv("THEAP", 25 * 3 + 8)], pcount=8, heap=b"\0" * 8))
    g = skyloom.FITS.from_bytes(moved, "r+")
    with pytest.raises(ValueError, match="non-default THEAP=83"):
        g[1].insert_column("x", np.ones(3, "i2"))
    assert g.to_bytes() == moved


@pytest.mark.parametrize("args,kw,exc,message", [
    (("", np.zeros(7)), {}, ValueError, "insert_column: column name must be non-empty"),
    ((" ID ", np.zeros(7)), {}, ValueError, "insert_column: column ' ID ' already exists"),
    (("x", np.zeros(7)), {"position": 1, "after": "id"}, ValueError,
     "insert_column: at most one of position=, after=, before= may be specified"),
    (("x", np.zeros(7)), {"position": -1}, ValueError,
     "insert_column: position=-1 out of range (table has 4 columns; valid positions are 0..=4)"),
    (("x", np.zeros(7)), {"inner_dtype": "f4"}, ValueError,
     "insert_column: inner_dtype= is only valid when data is an Object-dtype ndarray (VLA column)"),
    (("x", vla_cells(7)), {}, ValueError,
     "insert_column: VLA (Object dtype) columns require the inner_dtype= kwarg (e.g. 'f4', 'i4', '?' / 'bool')"),
    (("x", vla_cells(7)), {"inner_dtype": "i4", "heap_format": "PQ"}, ValueError,
     "insert_column: heap_format must be 'P' or 'Q', got 'PQ'"),
    (("x", vla_cells(6)), {"inner_dtype": "i4"}, ValueError,
     "insert_column: VLA data must be a 1-D Object ndarray of shape (7,); got [6]"),
    (("x", np.array(5, dtype=object)), {"inner_dtype": "f4"}, ValueError,
     "insert_column: data must have at least one dimension (rows)"),
    (("x", np.array(5.0)), {}, ValueError, "insert_column: data must have at least one dimension (rows)"),
    (("x", vla_cells(7)), {"inner_dtype": "f8"}, ValueError, None),
    (("x", np.array(["ok"] * 6 + ["\u00e9"])), {}, ValueError, None),
    (("x", np.zeros(6)), {}, ValueError, None),
    (("x", np.zeros(7, "i1")), {}, ValueError, None),
    (("x\u00e9", np.zeros(7)), {}, ValueError, None),
    (("x", np.zeros(7)), {"before": "nope"}, ValueError, "column 'nope' not found in table"),
    (("x", [1] * 7), {}, TypeError,
     "insert_column: data must be a numpy ndarray (an Object-dtype ndarray for a variable-length column); got list"),
])
def test_insert_refusals_leave_the_file_unchanged(tmp_path, args, kw, exc, message):
    f = make_file(tmp_path / "r.fits")
    before = f.to_bytes()
    with pytest.raises(exc) as e:
        f[1].insert_column(*args, **kw)
    if message:
        assert str(e.value) == message
    assert f.to_bytes() == before
    f.close()


@pytest.mark.parametrize("key,message", [
    (9, "column index 9 out of range (table has 4 columns)"),
    ("nope", "column 'nope' not found in table"),
    (1.5, "column key must be a string name or integer index"),
])
def test_delete_refusals_leave_the_file_unchanged(tmp_path, key, message):
    f = make_file(tmp_path / "r.fits")
    before = f.to_bytes()
    with pytest.raises(ValueError) as e:
        f[1].delete_column(key)
    assert str(e.value) == message
    assert f.to_bytes() == before
    f.close()


def test_edits_of_empty_tables_and_the_last_column():
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu([("a", "i4")], 0)
    f[1].insert_column("b", np.zeros(0, "f8"))
    f[1].insert_column("v", np.zeros(0, object), inner_dtype="?", bit_packed=True)
    assert f[1].colnames == ("a", "b", "v")
    assert f[1].header["TFORM3"] == "1PX(0)"
    for key in ("a", 0, 0):
        f[1].delete_column(key)
    vals = card_map(f.to_bytes(), 1)
    assert (vals["TFIELDS"], vals["NAXIS1"]) == ("0", "0")
    with pytest.raises(ValueError, match="delete_column: table has no columns to delete"):
        f[1].delete_column(0)


def test_a_table_of_999_columns_takes_no_more():
    f = skyloom.FITS("mem://", "w+")
    f.create_table_hdu([(f"c{i}", "u1") for i in range(999)], 1)
    before = f.to_bytes()
    with pytest.raises(ValueError, match="already has 999 columns"):
        f[1].insert_column("more", np.zeros(1, "u1"))
    assert f.to_bytes() == before


def test_edits_refuse_a_tainted_file(tmp_path):
    f = make_file(tmp_path / "x.fits")
    f[1]._force_taint()
    with pytest.raises(OSError, match="indeterminate state"):
        f[1].insert_column("x", np.zeros(7))
    with pytest.raises(OSError, match="indeterminate state"):
        f[1].delete_column(0)


def test_a_data_unit_shorter_than_its_header_says_is_refused_unchanged():
    d = base_table(3).astype([("id", ">i4"), ("vec", ">f8", (2,)), ("name", "S5")])
    raw = fits_bytes(bintable_hdu(d, nrows=200))  # 200 rows declared, 3 stored
    f = skyloom.FITS.from_bytes(raw, "r+")
    for call in (lambda: f[1].insert_column("x", np.zeros(200)), lambda: f[1].delete_column(0)):
        with pytest.raises(OSError, match="past the end of the file"):
            call()
    assert f.to_bytes() == raw
    assert f[1].header["TFIELDS"] == 3  # not tainted


def test_append_into_padding_the_file_lacks_is_refused_unchanged():
    # The last block of the file was cut inside the padding: appended rows
    # would land past its end, so the append is refused before the header
    # says more rows.
    d = np.arange(4, dtype=">i4").view([("n", ">i4")])
    raw = fits_bytes(bintable_hdu(d))
    short = raw[:len(raw) - 100]
    f = skyloom.FITS.from_bytes(short, "r+")
    with pytest.raises(OSError, match="past the end of the file"):
        f[1].append({"n": np.arange(1000, dtype="i4")[:700]})
    assert f.to_bytes() == short
    f[1].append({"n": np.array([7], "i4")})  # rows that fit still go in
    assert f[1].read()["n"].tolist() == [0, 1, 2, 3, 7]


def _edit_file(path, vla):
    """A BINTABLE of 10 rows (and a heap of 80 bytes with `vla`) whose data unit starts at byte 5760 and
    keeps room in its last block, so that an edit rewrites it in place without growing the file."""
    if vla:
        d = np.zeros(10, [("a", ">i4"), ("v", ">i4", (2,))])
        d["v"][:, 0] = 2
        d["v"][:, 1] = np.arange(10) * 8
        hdu = bintable_hdu(d, tforms={"v": "1PE(2)"}, heap=np.arange(20, dtype=">f4").tobytes())
    else:
        d = np.zeros(100, [("a", ">i4"), ("b", ">f8")])
        hdu = bintable_hdu(d)
    path.write_bytes(fits_bytes(hdu))


@pytest.mark.parametrize("vla,limit,action,message", [
    (False, 600, "f[1].insert_column('z', np.zeros(100, 'i2'))", "insert_column: row rewrite failed: {}"),
    (False, 300, "f[1].delete_column('b')", "delete_column: row rewrite failed: {}"),
    (True, 150, "f[1].insert_column('z', np.zeros(10, 'i2'))", "insert_column: heap move failed: {}"),
])
def test_io_failures_inside_column_edits_name_the_step_and_taint(tmp_path, vla, limit, action, message):
    import errno
    import os
    from conftest import run_under_file_size_limit
    path = tmp_path / "edit.fits"
    _edit_file(path, vla)
    out = run_under_file_size_limit(path, 5760 + limit, action)
    assert out == ["error: " + message.format(os.strerror(errno.EFBIG)) + "; close + reopen", "tainted: True"]
