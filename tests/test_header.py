"""FITSHeader: reading header conventions, write-through edits, header growth
on disk, refusals that leave the file untouched, and the taint rule."""
import decimal
import errno
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import skyloom
from skyloom import FITS
from conftest import BLOCK, FIXTURES, header_bytes, pad_data, walk_hdus

TAINT = ("this FITS file is in an indeterminate state after a mid-write I/O failure; the on-disk header may "
         "be partially overwritten \u2014 close the FITS object and reopen the file to recover")

PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8",
           "NAXIS   =                    0", "EXTEND  =                    T"]


def image_ext(name, fill, naxis1=7, naxis2=5, extra=()):
    cards = ["XTENSION= 'IMAGE   '", "BITPIX  =                    8",
             "NAXIS   =                    2", f"NAXIS1  = {naxis1:>20}",
             f"NAXIS2  = {naxis2:>20}", "PCOUNT  =                    0",
             "GCOUNT  =                    1", f"EXTNAME = '{name:<8}'", *extra]
    data = bytes((fill + 13 * i) % 256 for i in range(naxis1 * naxis2))
    return header_bytes(cards) + pad_data(data)


def full_primary():
    """A primary image whose header is exactly 36 cards (END included)."""
    cards = ["SIMPLE  =                    T", "BITPIX  =                    8",
             "NAXIS   =                    1", "NAXIS1  =                   10",
             "EXTEND  =                    T"]
    cards += [f"KEY{i:02d}   = {i:>20}" for i in range(35 - len(cards))]
    assert len(cards) == 35
    return header_bytes(cards) + pad_data(bytes(range(1, 11)))


def simple_file(extra=()):
    return header_bytes(PRIMARY + list(extra)) + image_ext("SCI", 1)


def hdu_span(raw, h):
    end = h["data_start"] + h["data_size"] + (-h["data_size"] % BLOCK)
    return raw[h["header_start"]:end]


@pytest.fixture(params=["memory", "disk"])
def opener(request, tmp_path):
    """Opens raw bytes writable in memory or on disk; returns (fits, read_back)."""
    def open_raw(raw):
        if request.param == "memory":
            f = FITS.from_bytes(raw, "r+")
            return f, f.to_bytes
        path = tmp_path / "x.fits"
        path.write_bytes(raw)
        f = FITS(str(path), "r+")

        def read_back():
            f.sync()
            return path.read_bytes()
        return f, read_back
    return open_raw


# ---- reading -----------------------------------------------------------------

def test_fixture_values_match_other_software():
    expected = json.loads((FIXTURES / "header_conventions.json").read_text())
    h = FITS(str(FIXTURES / "header_conventions.fits"))[0].header
    for key, value in expected.items():
        got = h[key]
        if key == "CPLX":
            assert got == complex(*value) and type(got) is complex
        else:
            assert got == value, key
            assert type(got) is type(value), key
    assert type(h["BIGINT"]) is int
    # HIERARCH keys keep their letter case in the listing and are found in any case.
    assert "ESO DET CHIP TEMP" in h.keys() and "Long Mixed Case Key" in h.keys()
    assert h["long   mixed case KEY"] == "mixed"
    assert h.comment_of("LONGSTR") == "a long string"
    assert h.comment_of("FLT") == "D exponent"
    assert h[""] == ["a blank-keyword commentary card"]


def test_listing_views_agree_on_odd_cards():
    cards = PRIMARY + ["FOO     no value indicator here", "BAR     =                    5",
                       "foo     =                    7", "comment lower-case commentary",
                       "HIERARCH", "HIERARCH Eso Det = 3", "", "        blank keyword text",
                       "NOVAL   =", "COMMENT real comment"]
    f = FITS.from_bytes(header_bytes(cards))
    h = f[0].header
    keys = h.keys()
    assert keys == ["SIMPLE", "BITPIX", "NAXIS", "EXTEND", "FOO", "BAR", "comment", "Eso Det", "", "NOVAL"]
    assert list(iter(h)) == keys and len(h) == len(keys)
    assert h.values() == [h[k] for k in keys]
    assert h.items() == list(zip(keys, h.values()))
    assert all(k in h for k in keys)
    assert h["FOO"] == 7 and h["NOVAL"] is None and h["comment"] == ["real comment"]
    # A keyword that only has a card without "=" is neither listed nor readable.
    assert "HIERARCH" not in h
    with pytest.raises(KeyError):
        h["HIERARCH"]
    assert repr(h) == f"<FITSHeader: {len(keys)} unique keys, {len(cards) + 1} cards>"


def test_repr_len_and_str():
    cards = PRIMARY[:3] + [f"K{i:02d}     = {i:>20}" for i in range(25)]
    cards += [f"COMMENT c{i}" for i in range(6)] + [f"HISTORY h{i}" for i in range(5)]
    h = FITS.from_bytes(header_bytes(cards))[0].header
    assert len(h.cards) == 40
    assert repr(h) == "<FITSHeader: 30 unique keys, 40 cards>"
    assert len(h) == 30
    text = str(h)
    assert text.split("\n") == [c.rstrip() for c in h.cards] and not text.endswith("\n")


def test_cards_is_a_copy_and_to_dict():
    h = FITS.from_bytes(simple_file(["OBJECT  = 'M31     '           / target", "COMMENT hello"]), "r+")[0].header
    cards = h.cards
    cards.append("JUNK")
    assert "JUNK" not in h.cards
    full = h.to_dict()
    assert full["OBJECT"] == {"value": "M31", "comment": "target"}
    assert full["COMMENT"] == ["hello"] and "HISTORY" not in full
    kept = h.to_dict(skip_protected=True)
    assert list(kept) == ["OBJECT", "COMMENT"]


def test_get_and_comment_of():
    h = FITS.from_bytes(simple_file(["EXPTIME =                 30.0 / seconds"]))[0].header
    assert h.get("NOPE") is None and h.get("NOPE", 5) == 5
    assert h.get("exptime") == 30.0
    assert h.comment_of("EXPTIME") == "seconds"
    with pytest.raises(KeyError) as e:
        h.comment_of("NOPE")
    assert e.value.args[0] == "'NOPE' not in header"
    for key in ("COMMENT", "history", ""):
        with pytest.raises(ValueError, match=r"^comment_of\(\) is not defined for commentary keys "
                                             r"\(COMMENT/HISTORY/blank\)$"):
            h.comment_of(key)


@pytest.mark.parametrize("call, arg", [
    (lambda h: h[1], "key"),
    (lambda h: h[None], "key"),
    (lambda h: h.__setitem__(None, 1), "key"),
    (lambda h: h.get(b"X"), "key"),
    (lambda h: h.to_dict(skip_protected=1), "skip_protected"),
    (lambda h: h.update({}, copy_commentary=1), "copy_commentary"),
    (lambda h: h.add_comment(5), "text"),
    (lambda h: h.set_comment("X", 5), "comment"),
    (lambda h: 5 in h, "key"),
])
def test_argument_types_are_strict(call, arg):
    h = FITS.from_bytes(simple_file(), "r+")[0].header
    with pytest.raises(TypeError, match=arg):
        call(h)


@pytest.mark.parametrize("key, protected", [
    ("NAXIS", True), ("naxis1", True), ("  BITPIX ", True), ("TFORM12", True), ("ZVAL1", True),
    ("ZDITHER0", True), ("CHECKSUM", True), ("TFORM", False), ("NAXISA", False), ("ZSCALE", False),
    ("TUNIT1", False), ("OBJECT", False),
])
def test_is_protected_key(key, protected):
    assert skyloom.is_protected_key(key) is protected


def test_is_protected_key_is_the_last_module_attribute():
    assert list(vars(skyloom._engine))[-1] == "is_protected_key"
    with pytest.raises(TypeError, match="key"):
        skyloom.is_protected_key(1)


# ---- write-through -------------------------------------------------------------

def test_set_replace_delete_write_through(opener):
    f, read_back = opener(simple_file())
    h = f[0].header
    h["exptime"] = 30
    assert h["EXPTIME"] == 30 and "exptime" in h
    assert f[0].header["EXPTIME"] == 30          # a second view sees it at once
    cards = FITS.from_bytes(read_back())[0].header.cards
    i = [c[:8] for c in cards].index("EXPTIME ")
    assert cards[i][29] == "0" and cards[i + 1] == "END"
    h["EXPTIME"] = (45.5, "seconds")
    h["EXPTIME"] = 50                            # the comment survives a value change
    again = FITS.from_bytes(read_back())[0].header
    assert again["EXPTIME"] == 50 and again.comment_of("EXPTIME") == "seconds"
    assert [c[:8] for c in again.cards].index("EXPTIME ") == i  # replaced in place
    del h["EXPTIME"]
    assert "EXPTIME" not in FITS.from_bytes(read_back())[0].header


def test_set_comment_and_commentary_round_trip(opener):
    f, read_back = opener(simple_file(["OBJECT  = 'M31     '"]))
    h = f[0].header
    h.set_comment("OBJECT", "the target")
    h.add_comment("x" * 150)
    h.add_history("first")
    h.add_blank("")
    h.add_blank("spaced text")
    back = FITS.from_bytes(read_back())[0].header
    assert back["OBJECT"] == "M31" and back.comment_of("OBJECT") == "the target"
    assert back["COMMENT"] == ["x" * 72, "x" * 72, "x" * 6]
    assert back["HISTORY"] == ["first"]
    assert back[""] == ["spaced text"]
    assert back.cards == [c.rstrip() for c in h.cards]


def test_long_string_and_hierarch_round_trip():
    f = FITS.from_bytes(simple_file(), "r+")
    h = f[0].header
    long_value = "it's " + "abcdefghij" * 20
    h["LONGSTR"] = (long_value, "a comment")
    h["my long key.1"] = 2.5
    h["ESO DET CHIP"] = "x" * 120
    raw = f.to_bytes()
    cards = walk_hdus(raw)[0]["cards"]
    assert any(c.startswith("CONTINUE") for c in cards)
    assert all(len(c) <= 80 for c in h.cards)
    back = FITS.from_bytes(raw)[0].header
    assert back["LONGSTR"] == long_value and back.comment_of("LONGSTR") == "a comment"
    assert back["MY LONG KEY.1"] == 2.5 and "my long key.1" in back.keys()
    assert back["eso det chip"] == "x" * 120
    # Replacing a chained value with a short one removes every old card.
    n = len(h.cards)
    h["LONGSTR"] = "short"
    cards = h.cards
    i = [c[:8] for c in cards].index("LONGSTR ")
    assert len(cards) < n - 1 and not cards[i + 1].startswith("CONTINUE")
    assert FITS.from_bytes(f.to_bytes())[0].header["LONGSTR"] == "short"


@pytest.mark.parametrize("value, read, text", [
    (True, True, "T"),
    (np.bool_(True), True, "T"),
    (np.False_, False, "F"),
    (np.int64(5), 5, "5"),
    (2 ** 64, 2 ** 64, "18446744073709551616"),
    (-(2 ** 70), -(2 ** 70), str(-(2 ** 70))),
    (30.0, 30.0, "30.0"),
    (decimal.Decimal("1.5"), 1.5, "1.5"),
    (1 + 2j, 1 + 2j, "(1.0, 2.0)"),
    (np.complex64(1 + 2j), 1 + 2j, "(1.0, 2.0)"),
    ("O'Brien", "O'Brien", "'O''Brien'"),
])
def test_value_types(value, read, text):
    f = FITS.from_bytes(simple_file(), "r+")
    f[0].header["VAL"] = value
    back = FITS.from_bytes(f.to_bytes())[0].header
    got = back["VAL"]
    assert got == read and type(got) is type(read)
    card = next(c for c in back.cards if c.startswith("VAL "))
    assert card[10:].split("/")[0].strip() == text


def test_values_converted_before_any_lock():
    """A value whose own conversion reads the same header must not hang."""
    h = FITS.from_bytes(simple_file(), "r+")[0].header

    class Sneaky:
        def __index__(self):
            return len(h.keys()) + h["NAXIS"]

    h["COUNT"] = Sneaky()
    assert h["COUNT"] == 4


class Pairs:
    """Not a dict: a mapping-like object whose items() yields what it was given."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return iter(self._items)


def test_update_sources(opener):
    f, read_back = opener(simple_file(["OBJECT  = 'M31     '           / target"]))
    h = f[0].header
    h.update({"exptime": 10, "FILTER": ("r", "band")})
    h.update(Pairs([("AIRMASS", 1.25), ("OBJECT", "M33")]))
    with pytest.raises(ValueError, match=r"update\(\) expects a FITSHeader or a mapping with \.items\(\)"):
        h.update([("AIRMASS", 2.0)])
    back = FITS.from_bytes(read_back())[0].header
    assert back["EXPTIME"] == 10 and back["FILTER"] == "r" and back.comment_of("FILTER") == "band"
    assert back["AIRMASS"] == 1.25
    assert back["OBJECT"] == "M33" and back.comment_of("OBJECT") == "target"


def test_update_from_another_header():
    src = FITS.from_bytes(simple_file(["OBJECT  = 'NGC1    '", "COMMENT source note",
                                       "HISTORY made", "CHECKSUM= 'abc     '"]))[0].header
    f = FITS.from_bytes(simple_file(["OBJECT  = 'M31     '           / target"]), "r+")
    h = f[0].header
    h.update(src)
    assert h["OBJECT"] == "NGC1" and h.comment_of("OBJECT") == ""   # the source's empty comment wins
    assert "COMMENT" not in h and "CHECKSUM" not in h and h["NAXIS"] == 0
    h.update(src, copy_commentary=True)
    assert h["COMMENT"] == ["source note"] and h["HISTORY"] == ["made"]
    h.update(src, copy_commentary=True)
    assert h["COMMENT"] == ["source note", "source note"]


def test_update_with_nothing_to_do_writes_nothing():
    f = FITS.from_bytes(simple_file(["COMMENT only commentary"]), "r+")
    h = f[0].header
    src = FITS.from_bytes(header_bytes(PRIMARY + ["COMMENT x"]))[0].header
    gen = h._generation
    f.close()   # a write would now fail
    h.update({})
    h.update(src)
    assert h._generation == gen


def test_concurrent_setters_lose_nothing():
    f = FITS.from_bytes(simple_file(), "r+")

    def worker(t):
        h = f[0].header
        for i in range(20):
            h[f"T{t}K{i:02d}"] = i
    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    back = FITS.from_bytes(f.to_bytes())[0].header
    assert all(back[f"T{t}K{i:02d}"] == i for t in range(4) for i in range(20))
    assert f[1].extname == "SCI"


# ---- growth -------------------------------------------------------------------

def test_growth_moves_later_hdus_byte_identical(opener):
    raw = full_primary() + image_ext("SCI", 1) + image_ext("ERR", 2)
    before = walk_hdus(raw)
    f, read_back = opener(raw)
    f[0].header["NEWKEY"] = 1
    out = read_back()
    after = walk_hdus(out)
    assert len(out) == len(raw) + BLOCK
    assert after[0]["header_blocks"] == 2 and after[0]["data_start"] == 2 * BLOCK
    assert hdu_span(out, after[0])[2 * BLOCK:] == hdu_span(raw, before[0])[BLOCK:]   # primary data
    for b, a in zip(before[1:], after[1:]):
        assert a["header_start"] == b["header_start"] + BLOCK
        assert hdu_span(out, a) == hdu_span(raw, b)
    assert f[0]._offsets == (0, 2, 2 * BLOCK)
    assert f[2]._offsets == (before[2]["header_start"] + BLOCK, 1, before[2]["data_start"] + BLOCK)
    assert f[2].extname == "ERR"


def test_header_never_shrinks_and_end_stays_in_last_block(opener):
    raw = full_primary() + image_ext("SCI", 1)
    f, read_back = opener(raw)
    h = f[0].header
    h["NEWKEY"] = 1
    grown = read_back()
    del h["NEWKEY"]
    del h["KEY00"]
    del h["KEY01"]
    out = read_back()
    assert len(out) == len(grown)
    walked = walk_hdus(out)
    assert walked[0]["header_blocks"] == 2 and walked[1]["header_start"] == walk_hdus(grown)[1]["header_start"]
    assert hdu_span(out, walked[1]) == hdu_span(grown, walk_hdus(grown)[1])
    reopened = FITS.from_bytes(out)
    assert reopened[0].header.cards == [c.rstrip() for c in h.cards]   # memory equals disk
    assert "KEY00" not in reopened[0].header and reopened[1].extname == "SCI"
    # The room before END is used again before the header grows.
    h["A1"] = 1
    h["A2"] = 2
    assert len(read_back()) == len(grown)
    assert f[0]._offsets == (0, 2, 2 * BLOCK)


def test_blank_room_before_end_is_used_first(opener):
    cards = PRIMARY + [f"K{i:02d}     = {i:>20}" for i in range(26)] + [""] * 5
    raw = header_bytes(cards) + image_ext("SCI", 3)
    assert walk_hdus(raw)[0]["header_blocks"] == 1
    f, read_back = opener(raw)
    h = f[0].header
    for i in range(5):
        h[f"NEW{i}"] = i
    out = read_back()
    assert len(out) == len(raw)
    assert FITS.from_bytes(out)[0].header["NEW4"] == 4
    h["ONEMORE"] = 1
    assert len(read_back()) == len(raw) + BLOCK


def test_growth_of_the_last_hdu_extends_the_file(opener):
    raw = header_bytes(PRIMARY) + header_bytes(
        ["XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    0",
         "PCOUNT  =                    0", "GCOUNT  =                    1"] +
        [f"K{i:02d}     = {i:>20}" for i in range(30)])
    f, read_back = opener(raw)
    f[1].header.add_comment("y" * 72 * 3)
    out = read_back()
    assert len(out) == len(raw) + BLOCK
    assert FITS.from_bytes(out)[1].header["COMMENT"] == ["y" * 72] * 3


# ---- refusals -------------------------------------------------------------------

PROTECTED_SET = ("'{}' is a protected keyword managed by skyloom (file structure, integrity, or compression "
                 "layout) and cannot be set directly; structural changes should go through the dedicated HDU APIs")
PROTECTED_DEL = ("'{}' is a protected keyword managed by skyloom and cannot be deleted directly; structural "
                 "changes should go through the dedicated HDU APIs")
COMMENTARY_SET = ("subscript assignment to commentary key '{}' is not supported; use add_comment(text) / "
                  "add_history(text) / add_blank(text) to append")
NON_PRINTABLE = ("commentary text contains non-printable character ({}); FITS restricts cards to ASCII "
                 "0x20-0x7E")
INVALID_CHAR = ("keyword '{}' contains invalid character '{}' (standard keys allow A-Z/a-z, 0-9, '-', '_'; "
                "HIERARCH long keys additionally allow ' ', '.', '+')")


def _set(key, value):
    def run(h):
        h[key] = value
    return run


def _del(key):
    def run(h):
        del h[key]
    return run


REFUSALS = [
    (_set("SIMPLE", True), ValueError, PROTECTED_SET.format("SIMPLE")),
    (_set("naxis1", 3), ValueError, PROTECTED_SET.format("NAXIS1")),
    (_set("DATASUM", "1"), ValueError, PROTECTED_SET.format("DATASUM")),
    (_del("END"), ValueError, PROTECTED_DEL.format("END")),
    (_del("naxis"), ValueError, PROTECTED_DEL.format("NAXIS")),
    (_set("HISTORY", "x"), ValueError, COMMENTARY_SET.format("HISTORY")),
    (_set("comment", "x"), ValueError, COMMENTARY_SET.format("COMMENT")),
    (_set("", "x"), ValueError, COMMENTARY_SET.format("")),
    (_set("my.key", 1), ValueError, INVALID_CHAR.format("my.key", ".")),
    (_set("a/b", 1), ValueError, INVALID_CHAR.format("a/b", "/")),
    (_set("hierarch", 1), ValueError, None),
    (_set(" hierarch", 1), ValueError, None),
    (_set("  continue", 1), ValueError, "'CONTINUE' is not a valid user keyword; CONTINUE cards carry the rest "
                                        "of a long string value \u2014 pass another key"),
    (lambda h: h.update({"OBJECT": "x", "CONTINUE": 1}), ValueError, None),
    (_set("X", None), ValueError, "unsupported value type for key 'X'; supported types: bool, int, float, "
                                  "complex, str"),
    (_set("X", b"raw"), ValueError, None),
    (_set("X", 10 ** 400), ValueError, None),
    (_set("X", (1, 2)), ValueError, "second element of (value, comment) tuple must be a string"),
    (_set("X", (1, "c", 3)), ValueError, "tuple value must be (value, comment) \u2014 exactly 2 elements"),
    (_set("X", "caf\u00e9"), ValueError, None),
    *[(_set(key, value), ValueError,
        f"value for key '{key.upper()}' is not finite; NaN and infinities cannot be written in a FITS header")
      for key, value in [("X", float("nan")), ("X", float("inf")), ("x", -np.inf), ("X", np.float32("nan")),
                         ("X", (float("-inf"), "c")), ("X", complex(1, float("nan"))),
                         ("X", np.complex64(complex(float("inf"), 0))), ("OBJECT", np.float64("nan")),
                         ("HIERARCH long key", float("nan"))]],
    (lambda h: h.update({"OBJECT": "x", "BAD": float("nan")}), ValueError, None),
    (_del("NOPE"), KeyError, "'NOPE' not in header"),
    (_del("HISTORY"), KeyError, "'HISTORY' not in header"),
    (lambda h: h.set_comment("NOPE", "c"), KeyError, "'NOPE' not in header"),
    (lambda h: h.set_comment("HISTORY", "c"), ValueError,
     "set_comment() is not defined for commentary keys (COMMENT/HISTORY/blank); those cards ARE their text"),
    (lambda h: h.add_comment("tab\there"), ValueError, NON_PRINTABLE.format("0x09")),
    (lambda h: h.add_history("caf\u00e9"), ValueError, NON_PRINTABLE.format("0xE9")),
    (lambda h: h.add_blank("\u20ac5"), ValueError, NON_PRINTABLE.format("0x20AC")),
    (lambda h: h.update({"OBJECT": "x", "BITPIX": 8}), ValueError,
     "'BITPIX' is a protected keyword managed by skyloom (file structure, integrity, or compression layout) "
     "and cannot be set via update(); structural changes should go through the dedicated HDU APIs"),
    (lambda h: h.update({"OBJECT": "x", "comment": "y"}), ValueError,
     "update() does not accept commentary key 'COMMENT'; use add_comment(text) / add_history(text) / "
     "add_blank(text) to append commentary cards"),
    (lambda h: h.update({"OBJECT": "x", "BAD": None}), ValueError, None),
    (lambda h: h.update({"OBJECT": "x", "my.key": 1}), ValueError, None),
    (lambda h: h.update(Pairs([("OBJECT", "x"), ["A", 1]])), ValueError,
     "update() expects pairs of (key, value); got non-tuple"),
    (lambda h: h.update(Pairs([("OBJECT", "x"), ("A", 1, 2)])), ValueError,
     "update() expects pairs of (key, value); got tuple of wrong length"),
    (lambda h: h.update(42), ValueError, "update() expects a FITSHeader or a mapping with .items()"),
    (lambda h: h.update(None), ValueError, "update() expects a FITSHeader or a mapping with .items()"),
    (lambda h: h.update(Pairs([("OBJECT", "x"), (5, 1)])), TypeError, None),
]


@pytest.mark.parametrize("action, exc, message", REFUSALS)
def test_refusals_leave_bytes_unchanged(opener, action, exc, message):
    f, read_back = opener(simple_file(["OBJECT  = 'M31     '"]))
    h = f[0].header
    before, cards = read_back(), h.cards
    with pytest.raises(exc) as e:
        action(h)
    if message is not None:
        assert e.value.args[0] == message
    assert read_back() == before
    assert h.cards == cards


def test_non_finite_value_read_from_a_file_keeps_its_comment_edit():
    f = FITS.from_bytes(simple_file(["BADVAL  =                  NaN / as found"]), "r+")
    h = f[0].header
    h.set_comment("BADVAL", "kept")
    card = next(c for c in FITS.from_bytes(f.to_bytes())[0].header.cards if c.startswith("BADVAL"))
    assert card.split("/")[1].strip() == "kept" and card[10:30].strip() == "NaN"


def test_update_iteration_error_passes_through_unchanged():
    h = FITS.from_bytes(simple_file(), "r+")[0].header

    class Broken:
        def items(self):
            def gen():
                yield ("A", 1)
                raise RuntimeError("boom")
            return gen()
    with pytest.raises(RuntimeError, match="boom"):
        h.update(Broken())
    assert "A" not in h


# ---- taint and closed files -------------------------------------------------

def test_taint_refuses_reads_and_writes():
    f = FITS.from_bytes(simple_file(["COMMENT c"]), "r+")
    h = f[0].header
    f[1]._force_taint()
    assert f[0].header is not None            # the getter itself does not test
    for action in (lambda: h["NAXIS"], lambda: h.get("NOPE"), lambda: "X" in h, lambda: h.keys(),
                   lambda: h.cards, lambda: repr(h), lambda: h.to_dict(), lambda: h.edit(),
                   lambda: h.__setitem__("X", 1), lambda: h.__delitem__("X"), lambda: h.update({}),
                   lambda: h.add_comment("x"), lambda: h.set_comment("X", "y"), lambda: h.comment_of("X")):
        with pytest.raises(OSError) as e:
            action()
        assert e.value.args[0] == TAINT
    with pytest.raises(ValueError):   # the commentary check comes first
        h.comment_of("COMMENT")


def test_closed_file_keeps_cards_readable_and_refuses_writes():
    f = FITS.from_bytes(simple_file(), "r+")
    h = f[0].header
    cards, gen = h.cards, h._generation
    f.close()
    assert h["NAXIS"] == 0
    with pytest.raises(OSError, match="^file is closed$"):
        h["X"] = 1
    assert h.cards == cards and h._generation == gen


def test_failed_growth_on_a_size_limited_file_changes_nothing(tmp_path):
    """The file may not grow (RLIMIT_FSIZE): the growth fails before any byte
    moves, so the file is not tainted and stays as it was."""
    path = tmp_path / "limited.fits"
    path.write_bytes(header_bytes(PRIMARY) + header_bytes(["XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                                   "NAXIS   =                    1", "NAXIS1  =                    3",
                                   "PCOUNT  =                    0", "GCOUNT  =                    1"] +
                                  [f"K{i:02d}     = {i:>20}" for i in range(29)]) + pad_data(b"abc"))
    original = path.read_bytes()
    script = textwrap.dedent("""
        import json, os, resource, signal, sys
        import skyloom
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        path = sys.argv[1]
        f = skyloom.FITS(path, "r+")
        h = f[1].header
        size = os.path.getsize(path)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        out = {}
        try:
            h["NEWKEY"] = 1
        except OSError as e:
            out["error"] = [e.errno, e.strerror, e.filename]
        out["naxis1"] = h["NAXIS1"]
        out["has_new"] = "NEWKEY" in h
        h["K00"] = 99          # fits in place: still allowed
        out["k00"] = h["K00"]
        f.close()
        print(json.dumps(out))
    """)
    env = dict(os.environ)
    res = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, env=env)
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout)
    assert out == {"error": [errno.EFBIG, os.strerror(errno.EFBIG), str(path)], "naxis1": 3, "has_new": False,
                   "k00": 99}
    now = path.read_bytes()
    assert len(now) == len(original)
    changed = [i // 80 for i in range(len(now)) if now[i] != original[i]]
    assert set(changed) == {(BLOCK + 6 * 80) // 80}   # only the K00 card of HDU 1


# ---- writes that touch only what changed -------------------------------------

def serialized_header(cards, blocks):
    raw = b"".join(c.encode("ascii").ljust(80) for c in cards)
    return raw + b" " * (blocks * BLOCK - len(raw))


def junk_after_end_file():
    """A primary header of 3 blocks whose END block holds bytes other
    software left after END, then an image extension."""
    cards = PRIMARY + [f"K{i:03d}    = {i:>20} / card {i}" for i in range(80)]
    head = header_bytes(cards)
    end = head.index(b"END".ljust(80))
    head = head[:end + 80] + b"left behind after END".ljust(80) + head[end + 160:]
    assert len(head) == 3 * BLOCK
    return head + image_ext("SCI", 3)


def set_long_string(h):
    h["LONGSTR"] = "x" * 150


def batched(h):
    with h.edit() as e:
        e["K010"] = "ten"
        del e["K020"]
        e["BATCHED"] = 2.5
        e.add_history("batched history")


HEADER_STEPS = [
    ("same-length value", lambda h: h.__setitem__("K005", 55)),
    ("value in the last block", lambda h: h.__setitem__("K079", -79)),
    ("same value again", lambda h: h.__setitem__("K005", 55)),
    ("new key", lambda h: h.__setitem__("NEWKEY", "new")),
    ("deletion near the top", lambda h: h.__delitem__("K001")),
    ("long string over CONTINUE cards", set_long_string),
    ("comment only", lambda h: h.set_comment("K040", "a new comment")),
    ("history", lambda h: h.add_history("one history card")),
    ("update", lambda h: h.update({"K050": True, "UPD": 1 + 2j})),
    ("batched edit", batched),
]


def test_header_edits_leave_the_bytes_of_a_whole_rewrite(opener):
    # After every edit the header area is exactly the committed cards laid
    # out over the reserved blocks (what a rewrite of the whole area
    # writes), and no byte outside it changed.
    f, read_back = opener(junk_after_end_file())
    h = f[0].header
    before = read_back()
    for name, step in HEADER_STEPS:
        step(h)
        now = read_back()
        (prim, ext), (prim0, ext0) = walk_hdus(now), walk_hdus(before)
        assert prim["header_blocks"] == prim0["header_blocks"] == 3, name
        assert now[:3 * BLOCK] == serialized_header(f[0].header.cards, 3), name
        assert now[3 * BLOCK:] == before[3 * BLOCK:], name
        before = now
    assert h["LONGSTR"] == "x" * 150 and h["K010"] == "ten" and "K020" not in h and "K001" not in h
    f.close()


def test_header_growth_past_reserved_blocks_moves_the_data_as_before(opener):
    f, read_back = opener(junk_after_end_file())
    h = f[0].header
    data = walk_hdus(read_back())[1]
    ext_before = read_back()[data["header_start"]:]
    with h.edit() as e:
        for i in range(40):
            e[f"G{i:03d}"] = i
    now = read_back()
    prim, ext = walk_hdus(now)
    assert prim["header_blocks"] == 4
    assert now[:4 * BLOCK] == serialized_header(h.cards, 4)
    assert now[ext["header_start"]:] == ext_before
    assert f[1].header["EXTNAME"] == "SCI"
    f.close()
