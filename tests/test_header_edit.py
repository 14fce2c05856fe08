"""FITSHeaderEdit: batched header edits committed in one write."""
import threading

import pytest

from skyloom import FITS
from conftest import header_bytes, pad_data

TAINT = ("this FITS file is in an indeterminate state after a mid-write I/O failure; the on-disk header may "
         "be partially overwritten \u2014 close the FITS object and reopen the file to recover")
NOT_ACTIVE = "FITSHeaderEdit must be used inside a `with header.edit():` block"
COMMITTED = "FITSHeaderEdit has already been committed"

PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8",
           "NAXIS   =                    1", "NAXIS1  =                    6",
           "EXPTIME =                 10.0 / seconds", "OBJECT  = 'M31     '",
           "HISTORY one", "HISTORY two", "        blank text", ""]


def open_file():
    raw = header_bytes(PRIMARY) + pad_data(b"abcdef")
    return FITS.from_bytes(raw, "r+")


def test_clean_block_commits_once():
    f = open_file()
    h = f[0].header
    before, gen = f.to_bytes(), h._generation
    with h.edit() as e:
        assert e is not None
        e["EXPTIME"] = 30.0
        e["FILTER"] = ("r", "band")
        e.add_comment("note")
        del e["OBJECT"]
        assert e["EXPTIME"] == 30.0 and h["EXPTIME"] == 10.0   # staged vs live
        assert f.to_bytes() == before                          # nothing written yet
    assert h._generation == gen + 1
    back = FITS.from_bytes(f.to_bytes())[0].header
    assert back["EXPTIME"] == 30.0 and back.comment_of("EXPTIME") == "seconds"
    assert back["FILTER"] == "r" and back["COMMENT"] == ["note"] and "OBJECT" not in back
    assert h["EXPTIME"] == e["EXPTIME"] == 30.0


def test_same_cards_as_one_by_one_mutations():
    def apply(target):
        target["A"] = 1
        target["LONG"] = "z" * 100
        target.set_comment("EXPTIME", "changed")
        target.add_history("three")
        del target["HISTORY"]
        target.add_blank("more")
        target.update({"B": 2.5, "C": ("c", "cc")})

    one = open_file()
    apply(one[0].header)
    batched = open_file()
    with batched[0].header.edit() as e:
        apply(e)
    assert batched.to_bytes() == one.to_bytes()


def test_block_without_mutations_still_writes_once():
    f = open_file()
    h = f[0].header
    gen = h._generation
    with h.edit():
        pass
    assert h._generation == gen + 1
    e = h.edit()
    f.close()
    with pytest.raises(OSError, match="^file is closed$"):
        with e:
            pass
    assert repr(e).endswith(", pending>")


def test_exception_in_block_discards_and_allows_retry():
    f = open_file()
    h = f[0].header
    before = f.to_bytes()
    e = h.edit()
    with pytest.raises(RuntimeError, match="inside"):
        with e:
            e["A"] = 1
            raise RuntimeError("inside")
    assert f.to_bytes() == before and "A" not in h
    assert repr(e) == f"<FITSHeaderEdit: {len(h.cards) + 1} cards, pending>"
    with e:
        e["B"] = 2
    assert h["A"] == 1 and h["B"] == 2


def test_gate_messages_and_repr_states():
    f = open_file()
    h = f[0].header
    e = h.edit()
    n = len(h.cards)
    assert repr(e) == f"<FITSHeaderEdit: {n} cards, pending>"
    with pytest.raises(ValueError) as err:
        e["A"] = 1
    assert err.value.args[0] == NOT_ACTIVE
    with e:
        assert repr(e) == f"<FITSHeaderEdit: {n} cards, active>"
        e["A"] = 1
    assert repr(e) == f"<FITSHeaderEdit: {n + 1} cards, committed>"
    for action in (lambda: e.__setitem__("B", 1), lambda: e.__delitem__("A"), lambda: e.add_comment("x"),
                   lambda: e.update({}), lambda: e.set_comment("A", "c")):
        with pytest.raises(ValueError) as err:
            action()
        assert err.value.args[0] == NOT_ACTIVE
        with e:
            with pytest.raises(ValueError) as err:
                action()
            assert err.value.args[0] == COMMITTED
    assert repr(e).endswith(", committed>")
    assert e["A"] == 1      # reads work in every state


def test_refusals_inside_the_block():
    f = open_file()
    h = f[0].header
    before = f.to_bytes()
    with h.edit() as e:
        with pytest.raises(ValueError) as err:
            e["COMMENT"] = "x"
        assert err.value.args[0] == ("subscript assignment to commentary key 'COMMENT' is not supported; use "
                                     "add_comment(text) / add_history(text) / add_blank(text) to append")
        with pytest.raises(ValueError, match=r"^'NAXIS' is a protected keyword .* cannot be set directly"):
            e["naxis"] = 2
        with pytest.raises(ValueError, match=r"^'NAXIS1' is a protected keyword managed by skyloom and cannot be "
                                             r"deleted directly"):
            del e["NAXIS1"]
        with pytest.raises(ValueError, match=r"\(0x09\)"):
            e.add_comment("a\tb")
        del e["HISTORY"]
        assert "HISTORY" not in e
        with pytest.raises(KeyError) as err:
            del e["HISTORY"]
        assert err.value.args[0] == "'HISTORY' not in header"
        assert e[""] == ["blank text"] and "" in e
        with pytest.raises(TypeError, match="key"):
            e[3] = 1
        with pytest.raises(TypeError, match="copy_commentary"):
            e.update({}, copy_commentary=0)
    back = FITS.from_bytes(f.to_bytes())[0].header
    assert "HISTORY" not in back and back["NAXIS"] == 1
    assert len(f.to_bytes()) == len(before)


def test_empty_key_not_contained_with_only_blank_cards():
    f = FITS.from_bytes(header_bytes(PRIMARY[:4] + [""]) + pad_data(b"abcdef"), "r+")
    e = f[0].header.edit()
    assert "" not in e
    with pytest.raises(KeyError):
        e[""]


def test_update_keeps_steps_before_a_failure():
    f = open_file()
    h = f[0].header
    with h.edit() as e:
        with pytest.raises(ValueError, match="unsupported value type for key 'C'"):
            e.update({"A": 1, "B": 2, "C": object()})
        assert e["A"] == 1 and e["B"] == 2
    assert h["A"] == 1 and h["B"] == 2 and "C" not in h


def test_no_mapping_surface():
    e = open_file()[0].header.edit()
    for name in ("__len__", "__iter__", "keys", "get"):
        assert not hasattr(e, name)


def test_tainted_file_refuses_the_commit():
    f = open_file()
    h = f[0].header
    before = f.to_bytes()
    e = h.edit()
    with pytest.raises(OSError) as err:
        with e:
            e["A"] = 1
            f[0]._force_taint()
    assert err.value.args[0] == TAINT
    assert f.to_bytes() == before
    assert repr(e).endswith(", pending>")


def test_changes_made_during_the_block_survive_the_commit():
    f = open_file()
    h = f[0].header
    with h.edit() as e:
        e["STAGED"] = 1
        del e["OBJECT"]
        h["OTHER"] = "kept"            # committed through another object meanwhile
        f[0].header["EXPTIME"] = 99.0  # a key the block does not touch
        del f[0].header["OBJECT"]      # the block's deletion is already done
    back = FITS.from_bytes(f.to_bytes())[0].header
    assert back["OTHER"] == "kept" and back["STAGED"] == 1
    assert back["EXPTIME"] == 99.0 and "OBJECT" not in back
    assert e["OTHER"] == "kept"        # the staged list now shows what was written


def test_structural_cards_written_during_the_block_survive():
    f = open_file()
    h = f[0].header
    with h.edit() as e:
        e["A"] = 1
        f[0].add_checksum()            # a write inside the block changes protected cards
    assert h["A"] == 1 and "DATASUM" in h and "CHECKSUM" in h
    assert f[0].verify_datasum() is True


def test_naxis_change_inside_the_block_is_kept():
    import numpy as np
    f = FITS.from_bytes(header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                                      "NAXIS   =                    2", "NAXIS1  =                    3",
                                      "NAXIS2  =                    2"]) + pad_data(bytes(6)), "r+")
    h = f[0].header
    with h.edit() as e:
        e["A"] = 1
        f[0].extend(np.ones((2, 3), dtype=np.uint8))
    assert h["NAXIS2"] == 4 and h["A"] == 1
    back = FITS.from_bytes(f.to_bytes())[0]
    assert back.header["NAXIS2"] == 4 and back.header["A"] == 1
    assert back.read().tolist() == [[0, 0, 0]] * 2 + [[1, 1, 1]] * 2


def test_failed_replay_writes_nothing():
    f = open_file()
    h = f[0].header
    e = h.edit()
    with pytest.raises(KeyError):
        with e:
            e.set_comment("OBJECT", "gone")
            del f[0].header["OBJECT"]
    assert "OBJECT" not in h and repr(e).endswith(", pending>")


def test_edit_from_another_thread_during_the_block():
    f = open_file()
    h = f[0].header
    with h.edit() as e:
        e["MINE"] = 1
        t = threading.Thread(target=lambda: h.__setitem__("THEIRS", 2))
        t.start()
        t.join()
    assert h["MINE"] == 1 and h["THEIRS"] == 2


def test_reentrant_use_during_a_mutation_is_refused_not_deadlocked():
    e = open_file()[0].header.edit()

    class Sneaky:
        def __index__(self):
            return len(e["HISTORY"])

    with e:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            e["N"] = Sneaky()
        e["N"] = 2
    assert e["N"] == 2


def _grow(h):
    with h.edit() as e:
        for i in range(40):
            e[f"K{i}"] = i


@pytest.mark.parametrize("edit", [
    lambda h: h.__setitem__("NEWKEY", 1),
    lambda h: h.__delitem__("EXTNAME"),
    _grow,
])
@pytest.mark.parametrize("cut", [0, 2000, 2880 * 3 + 100])
def test_a_header_edit_of_an_hdu_another_program_cut_short_is_refused_untouched(tmp_path, edit, cut):
    import os
    import re
    import numpy as np
    path = tmp_path / "cut.fits"
    with FITS(str(path), "w+") as f:
        f.write_image(np.arange(20000, dtype="i4"), extname="IMG")
    f = FITS(str(path), "r+")
    h = f[0].header
    os.truncate(path, cut)
    before = path.read_bytes()
    with pytest.raises(OSError, match="^" + re.escape(
            f"header write: the file is {cut} bytes long but this HDU's data unit ends at byte 82880; the file "
            "was cut short (by another program?), nothing was written") + "$"):
        edit(h)
    assert path.read_bytes() == before
    assert h["EXTNAME"] == "IMG" and "NEWKEY" not in h  # not tainted, the cards as they were
    f.close()
