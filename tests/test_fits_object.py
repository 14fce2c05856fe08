"""The FITS object: lookup by position and EXTNAME, membership, iteration,
repr, to_bytes, close, sync and the context-manager protocol."""
import numpy as np
import pytest

import skyloom
from conftest import header_bytes, pad_data, walk_hdus

TAINT = ("this FITS file is in an indeterminate state after a mid-write I/O failure; the on-disk header "
         "may be partially overwritten \u2014 close the FITS object and reopen the file to recover")
INDEX_TYPE = "FITS index must be int (HDU position) or str/bytes (EXTNAME)"
MEMBER_TYPE = "FITS membership test key must be int (HDU position) or str/bytes (EXTNAME)"

PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8",
           "NAXIS   =                    0"]


def ext(name, ver=None):
    cards = ["XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    1",
             "NAXIS1  =                    5", "PCOUNT  =                    0", "GCOUNT  =                    1",
             f"EXTNAME = '{name:<8}'"]
    if ver is not None:
        cards.append(f"EXTVER  = {ver:>20}")
    return header_bytes(cards) + pad_data(b"\x01" * 5)


def four_hdus():
    """Primary, SCI (ver 1), lower-case 'err', SCI (ver 2)."""
    return header_bytes(PRIMARY) + ext("SCI", 1) + ext("err") + ext("SCI", 2)


@pytest.fixture
def f():
    return skyloom.FITS.from_bytes(four_hdus(), "r+")


def raises(exc, message, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value) == message


# ---- lookup and membership by position ------------------------------------

@pytest.mark.parametrize("key, pos", [(0, 0), (3, 3), (-1, 3), (-4, 0), (np.int64(2), 2), (np.uint8(1), 1)])
def test_position_lookup_returns_the_same_object(f, key, pos):
    assert f[key] is f.hdus[pos]
    assert f[key] is f[key]
    assert f[key].index == pos
    assert key in f


@pytest.mark.parametrize("key", [4, -5, 2**62, -(2**63)])
def test_position_out_of_range(f, key):
    raises(ValueError, f"HDU index {key} out of range", f.__getitem__, key)
    assert key not in f


@pytest.mark.parametrize("key", [1.0, None, 2**64, [1], object()])
def test_unsupported_key_types(f, key):
    raises(ValueError, INDEX_TYPE, f.__getitem__, key)
    raises(ValueError, MEMBER_TYPE, f.__contains__, key)


@pytest.mark.parametrize("key", [True, False, np.True_, np.False_])
def test_bool_keys_are_refused(f, key):
    # A numpy bool is refused like a Python bool, before the integer-index
    # protocol (which numpy 1.x still offers on its bool).
    raises(ValueError, "FITS index must be int (HDU position) or str (EXTNAME); got bool", f.__getitem__, key)
    raises(ValueError, "FITS membership test key must be int (HDU position) or str (EXTNAME); got bool",
           f.__contains__, key)


# ---- lookup by EXTNAME -----------------------------------------------------

class Str(str):
    pass


class Bytes(bytes):
    pass


@pytest.mark.parametrize("key, pos", [
    ("SCI", 1), ("sci", 1), ("  Sci\t", 1), (b"SCI", 1), (b" sci ", 1), (Str("sci"), 1), (Bytes(b"SCI"), 1),
    ("ERR", 2), ("err", 2), (b"Err", 2),
])
def test_name_lookup_trimmed_and_case_insensitive(f, key, pos):
    assert f[key] is f[pos]
    assert key in f


def test_name_lookup_returns_first_of_equal_names(f):
    assert f["SCI"].extver == 1 and f["SCI"].index == 1


@pytest.mark.parametrize("key", ["nope", " nope ", "SCI2", "", b"XX"])
def test_name_not_found_shows_key_as_given(f, key):
    text = key.decode() if isinstance(key, bytes) else key
    raises(ValueError, f"no HDU named '{text}'", f.__getitem__, key)
    assert key not in f


@pytest.mark.parametrize("key", [b"\xffSCI", b"SC\x80"])
def test_non_ascii_bytes_key(f, key):
    raises(ValueError, "FITS EXTNAME lookup key must be ASCII", f.__getitem__, key)
    raises(ValueError, "FITS EXTNAME lookup key must be ASCII", f.__contains__, key)


def test_name_lookup_ignores_taint_and_close(f):
    h = f["err"]
    f[0]._force_taint()
    assert f["ERR"] is h and "err" in f
    f.close()
    assert f["ERR"] is h and f[-1].index == 3


def test_primary_without_extname_is_skipped():
    f = skyloom.FITS.from_bytes(header_bytes(PRIMARY))
    assert "PRIMARY" not in f and 0 in f


# ---- iteration, len, hdus ----------------------------------------------------

def test_iteration_is_a_snapshot_in_file_order():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("u1", [])
    f.create_image_hdu("u1", [2], extname="A")
    it = iter(f)
    first = next(it)
    f.create_image_hdu("u1", [2], extname="B")  # not visited by the running iteration
    assert [first] + list(it) == [f[0], f[1]]
    assert list(f) == f.hdus == [f[0], f[1], f[2]]
    assert [h.index for h in f] == [0, 1, 2]
    assert len(f) == 3


# ---- repr -------------------------------------------------------------------

def test_repr_open_and_closed(f):
    assert repr(f) == ("  file: mem://\n  mode: r+\n  extnum  hdutype     extname\n"
                       "  0       IMAGE_HDU   \n  1       IMAGE_HDU   SCI\n"
                       "  2       IMAGE_HDU   err\n  3       IMAGE_HDU   SCI\n")
    f.close()
    assert repr(f) == "  file: mem://\n  mode: r+\n  status: closed\n"


def test_repr_of_local_file_and_kind_labels(tmp_path):
    binhdr = ["XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    2",
              "NAXIS1  =                    0", "NAXIS2  =                    0", "PCOUNT  =                    0",
              "GCOUNT  =                    1", "TFIELDS =                    0"]
    ascii_hdr = ["XTENSION= 'TABLE   '"] + binhdr[1:]
    other = ["XTENSION= 'A3DTABLE'"] + binhdr[1:]
    p = tmp_path / "k.fits"
    p.write_bytes(header_bytes(PRIMARY) + header_bytes(binhdr + ["EXTNAME = 'T'"]) + header_bytes(ascii_hdr)
                  + header_bytes(other))
    with skyloom.FITS(str(p)) as g:
        assert repr(g) == (f"  file: {p}\n  mode: r\n  extnum  hdutype     extname\n"
                           "  0       IMAGE_HDU   \n  1       BINARY_TBL  T\n"
                           "  2       ASCII_TBL   \n  3       UNKNOWN     \n")


def test_repr_of_tainted_file(f):
    f[1]._force_taint()
    raises(OSError, TAINT, repr, f)
    f.close()
    assert repr(f).endswith("  status: closed\n")
    assert repr(skyloom.FITS("mem://", "w+")) == "  file: mem://\n  mode: w+\n  extnum  hdutype     extname\n"


# ---- to_bytes --------------------------------------------------------------

def test_to_bytes_round_trips_through_from_bytes():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i2", [3, 4], extname="SCI")
    f.create_image_hdu("f8", [2], extname="ERR", extver=2)
    raw = f.to_bytes()
    g = skyloom.FITS.from_bytes(raw)
    assert g.to_bytes() == raw
    assert [h._offsets for h in g] == [h._offsets for h in f]
    assert [(h.extname, h.extver, h.has_data) for h in g] == [(h.extname, h.extver, h.has_data) for h in f]
    assert [(e["header_start"], e["header_blocks"], e["data_start"]) for e in walk_hdus(raw)] == \
        [h._offsets for h in f]


def test_to_bytes_of_local_file_reads_whole_file(tmp_path):
    p = tmp_path / "a.fits"
    p.write_bytes(four_hdus())
    with skyloom.FITS(p) as g:
        assert g.to_bytes() == four_hdus()


# ---- close, sync and the context manager ----------------------------------

def test_close_is_idempotent_and_keeps_hdus(f):
    hdus = f.hdus
    assert f.close() is None
    assert f.close() is None
    assert f.closed and len(f) == 4 and f.hdus == hdus
    raises(OSError, "file is closed", f.to_bytes)
    raises(OSError, "file is closed", f.create_image_hdu, "u1", [1])
    assert f.sync() is None  # a closed plain file needs nothing


def test_hdus_outlive_close():
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i2", [2, 3], extname="SCI", extver=4)
    h = f[0]
    f.close()
    del f
    assert (h.index, h.extname, h.extver, h.has_data) == (0, "SCI", 4, True)
    raises(OSError, "file is closed", h.read)


def test_plain_file_stays_open_for_its_hdus(tmp_path):
    p = tmp_path / "a.fits"
    p.write_bytes(four_hdus())
    f = skyloom.FITS(p)
    h = f[1]
    del f  # not closed: the HDU still reaches the file
    assert h.read().tolist() == [1, 1, 1, 1, 1]


def test_with_closes_and_propagates(tmp_path):
    p = tmp_path / "a.fits"
    with skyloom.FITS(p, "w+") as g:
        assert g.__enter__() is g
        g.create_image_hdu("u1", [4])
    assert g.closed
    with pytest.raises(KeyError):
        with skyloom.FITS(p, "r") as g:
            raise KeyError("inside")
    assert g.closed
    h = skyloom.FITS(p)
    assert h.__exit__(None, None, None) is False and h.closed


def test_sync_of_plain_files(tmp_path):
    m = skyloom.FITS("mem://", "w+")
    m.create_image_hdu("u1", [1])
    assert m.sync() is None
    p = tmp_path / "a.fits"
    g = skyloom.FITS(p, "w+")
    g.create_image_hdu("u1", [3], extname="X")
    g.sync()
    assert p.read_bytes() == g.to_bytes()
    g.close()
    g.sync()
