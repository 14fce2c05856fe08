"""ImageHDU.extend: growing the slow axis, moving later HDUs, and refusals."""
import errno
import os
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import header_bytes, pad_data, run_under_file_size_limit, walk_hdus, needs
from image_helpers import image_cards, image_hdu_bytes, kv, stored_of

EXTEND_MSG = ("axis {}: start ({}) + data shape ({}) exceeds HDU dim ({}); extend only grows the slow axis "
              "(numpy axis 0)")


def empty_image(shape, bitpix, extra=(), primary=False):
    """An image HDU whose data unit holds zeros (none when a dimension is 0)."""
    n = int(np.prod(shape)) * abs(bitpix) // 8
    return header_bytes(image_cards(bitpix, shape, extra, primary)) + pad_data(bytes(n))


def file_with(*hdus):
    primary = header_bytes(["SIMPLE  =                    T", "BITPIX  =                    8",
                            "NAXIS   =                    0", "EXTEND  =                    T"])
    return skyloom.FITS.from_bytes(primary + b"".join(hdus), "r+")


def check_layout(f):
    """The HDU objects' offsets agree with an independent walk of the bytes."""
    walked = walk_hdus(f.to_bytes())
    assert len(walked) == len(f)
    for w, h in zip(walked, f):
        assert h._offsets == (w["header_start"], w["header_blocks"], w["data_start"])
    return walked


def test_growth_of_the_last_hdu_goes_block_by_block():
    f = file_with(empty_image((0, 100), 16))
    h = f[1]
    ds = h._offsets[2]
    h.extend(np.ones((10, 100), "i2"))
    assert h.shape == (10, 100) and h.header["NAXIS2"] == 10
    assert len(f.to_bytes()) == ds + 2880
    h.extend(np.full((4, 100), 2, "i2"))
    assert len(f.to_bytes()) == ds + 2880
    h.extend(np.full((1, 100), 3, "i2"))
    assert len(f.to_bytes()) == ds + 5760
    assert h.read()[:, 0].tolist() == [1] * 10 + [2] * 4 + [3]
    check_layout(f)
    again = skyloom.FITS.from_bytes(f.to_bytes())
    np.testing.assert_array_equal(again[1].read(), h.read())


def test_growth_moves_the_following_hdus():
    follower = np.arange(35, dtype=">f4").reshape(5, 7)
    f = file_with(empty_image((3, 500), 32, ["EXTNAME = 'GROW    '"]),
                  image_hdu_bytes(follower, -32, ["EXTNAME = 'NEXT    '"], primary=False))
    nxt = f["NEXT"]
    before = nxt._offsets
    f["GROW"].extend(np.arange(1000, dtype="i4").reshape(2, 500))  # 6000 -> 10000 bytes: one block more
    assert nxt._offsets == (before[0] + 2880, before[1], before[2] + 2880)
    check_layout(f)
    np.testing.assert_array_equal(nxt.read(), follower)
    assert f["GROW"].read()[3:].ravel().tolist() == list(range(1000))
    assert f["GROW"].read()[:3].sum() == 0


def test_start_inside_rewrites_rows_without_growing():
    f = file_with(empty_image((10, 4), 16))
    h = f[1]
    before = f.to_bytes()
    h.extend(np.full((2, 4), 9, "i2"), [3, 0])
    after = f.to_bytes()
    assert len(after) == len(before) and h.shape == (10, 4)
    assert after[:h._offsets[2]] == before[:h._offsets[2]]
    assert h.read()[:, 0].tolist() == [0, 0, 0, 9, 9, 0, 0, 0, 0, 0]


def test_start_beyond_the_end_leaves_zero_rows():
    f = file_with(empty_image((10, 4), 16))
    h = f[1]
    h.write(np.full((10, 4), 1, "i2"))
    h.extend(np.full((2, 4), 7, "i2"), [12, 0])
    assert h.shape == (14, 4)
    assert h.read()[:, 0].tolist() == [1] * 10 + [0, 0, 7, 7]
    h.extend(np.zeros((0, 4), "i2"), [20, 0])
    assert h.shape == (20, 4) and h.read()[14:].sum() == 0


def test_box_on_the_inner_axes():
    f = file_with(empty_image((2, 3, 4), 8))
    h = f[1]
    h.extend(np.full((1, 2, 2), 5, "u1"), [3, 1, 2])
    assert h.shape == (4, 3, 4)
    want = np.zeros((4, 3, 4), "u1")
    want[3, 1:3, 2:4] = 5
    np.testing.assert_array_equal(h.read(), want)


def test_garbage_padding_does_not_leak_into_new_rows():
    """Bytes after the old data in its last block (not zero in this file) are cleared."""
    cards = image_cards(16, (2, 3), primary=True)
    raw = header_bytes(cards) + np.arange(6, dtype=">i2").tobytes() + b"\xff" * (2880 - 12)
    f = skyloom.FITS.from_bytes(raw, "r+")
    h = f[0]
    h.extend(np.full((1, 3), 4, "i2"), [4, 0])
    assert h.read().tolist() == [[0, 1, 2], [3, 4, 5], [0, 0, 0], [0, 0, 0], [4, 4, 4]]
    out = f.to_bytes()
    assert out[2880 + 30:] == bytes(2880 - 30)


@pytest.mark.parametrize("where", ["file", "memory"])
@pytest.mark.parametrize("shape, data_shape", [
    ((2, 3), (1, 3)),        # whole rows inside the old padding: the rest of it is cleared
    ((2, 3), (500, 3)),      # whole rows past the old block: the new padding lands past the end
    ((2, 3), (1, 2)),        # narrower rows: the pixels they leave come from the old padding
    ((1, 1440), (1, 1440)),  # the grown data ends on a block boundary: no padding at all
])
def test_appended_rows_over_garbage_padding(tmp_path, where, shape, data_shape):
    """The data unit after an append is exactly the expected pixels, zero padded to the block."""
    old = np.arange(shape[0] * shape[1], dtype=">i2").reshape(shape)
    raw = header_bytes(image_cards(16, shape)) + old.tobytes() + b"\xff" * (-old.nbytes % 2880)
    expected = np.zeros((shape[0] + data_shape[0], shape[1]), ">i2")
    expected[:shape[0]] = old
    expected[shape[0]:, :data_shape[1]] = 7
    if where == "file":
        p = tmp_path / "g.fits"
        p.write_bytes(raw)
        with skyloom.FITS(p, "r+") as f:
            f[0].extend(np.full(data_shape, 7, "i2"))
        out = p.read_bytes()
    else:
        f = skyloom.FITS.from_bytes(raw, "r+")
        f[0].extend(np.full(data_shape, 7, "i2"))
        out = f.to_bytes()
    (w,) = walk_hdus(out)
    assert out[w["data_start"]:] == pad_data(expected.tobytes())
    np.testing.assert_array_equal(skyloom.FITS.from_bytes(out)[0].read(), expected)


def test_scaled_and_masked_extends():
    f = file_with(empty_image((0, 3), 16, [kv("BZERO", "32768"), kv("BLANK", "-32768")]),
                  empty_image((0, 3), -64, [kv("BSCALE", "2"), kv("BZERO", "1")]))
    u = f[1]
    u.extend(np.ma.MaskedArray(np.array([[0, 65535, 7]], "u2"), mask=[[False, False, True]]))
    m = u.read(mask_blank=True)
    assert m.data.tolist() == [[0, 65535, 0]] and m.mask.tolist() == [[True, False, True]]
    s = f[2]
    s.extend(np.array([[3.0, 5.0, -1.0]]))
    raw = f.to_bytes()
    assert stored_of(raw, -64, (1, 3), s._offsets[2]).tolist() == [[1.0, 2.0, -1.0]]
    assert s.read().tolist() == [[3.0, 5.0, -1.0]]


@pytest.mark.parametrize("data,start,exc,msg", [
    (np.zeros((2, 5), "i2"), None, ValueError, EXTEND_MSG.format(1, 0, 5, 4)),
    (np.zeros((2, 3), "i2"), [10, 2], ValueError, EXTEND_MSG.format(1, 2, 3, 4)),
    (np.zeros(4, "i2"), None, ValueError, "data has 1 axes, HDU has 2"),
    (np.zeros((1, 4), "i2"), [1], ValueError, "start has 1 components, expected 2"),
    (np.zeros((1, 4), "i2"), [-1, 0], ValueError, "start[0] must be >= 0, got -1"),
    (np.zeros((1, 4), "f8"), None, ValueError, "data dtype (f8) does not match HDU BITPIX=16 (expected 'i2')"),
    (np.zeros((1, 4), "i2"), "10", TypeError, "Can't extract `str` to `Vec`"),
    (np.ma.MaskedArray(np.zeros((1, 4), "i2"), mask=True), None, ValueError,
     "MaskedArray input requires BLANK to be set in the header so masked positions can be filled with the "
     "sentinel value.  Set it at create time with `create_image_hdu(..., blank=<sentinel>)`, or fill the "
     "masked positions yourself before write."),
])
def test_refusals_leave_the_file_untouched(data, start, exc, msg):
    f = file_with(empty_image((3, 4), 16), empty_image((2, 2), 8))
    before = f.to_bytes()
    with pytest.raises(exc) as info:
        f[1].extend(data, start)
    assert str(info.value) == msg
    assert f.to_bytes() == before and f[1].shape == (3, 4)


@pytest.mark.parametrize("width, rows", [(400, 10), (1440, 1)])  # new padding / ends on a block boundary
def test_os_refusal_before_growth_does_not_taint(tmp_path, width, rows):
    p = tmp_path / "ro.fits"
    p.write_bytes(empty_image((1, width), 16, primary=True))
    with skyloom.FITS(p, "r") as f:
        h = f[0]
        with pytest.raises(OSError):
            h.extend(np.ones((rows, width), "i2"))  # needs a new block: the file cannot grow
        assert h.unit is None and h.shape == (1, width)
    assert p.read_bytes() == empty_image((1, width), 16, primary=True)


def test_read_only_file_refuses_extend_unchanged_and_untainted(tmp_path):
    p = tmp_path / "ro.fits"
    raw = empty_image((1, 4), 16, primary=True)
    p.write_bytes(raw)
    with skyloom.FITS(p, "r") as f:
        h = f[0]
        with pytest.raises(OSError) as info:
            h.extend(np.ones((3, 4), "i2"))  # fits in the padding: the header write would be the first change
        assert str(info.value) == (f"extend: file '{p}' was opened read-only (mode \"r\"); "
                                   "open it with mode \"r+\" to change it")
        assert h.shape == (1, 4) and h.unit is None  # not tainted
    assert p.read_bytes() == raw


def test_extending_context_returns_the_hdu():
    f = file_with(empty_image((0, 2), 8))
    with f[1].extending() as h:
        for i in range(3):
            h.extend(np.full((1, 2), i, "u1"))
    assert f[1].read().tolist() == [[0, 0], [1, 1], [2, 2]]


@needs("fitsverify")
def test_extended_file_passes_fitsverify(tmp_path):
    p = tmp_path / "grow.fits"
    with skyloom.FITS(p, "w+") as f:
        f.write_image(np.zeros(3, "u1"))
        f.create_image_hdu("f4", (0, 33), extname="GROW")
        f.write_image(np.arange(20, dtype="i8").reshape(4, 5), extname="AFTER")
        for i in range(5):
            f["GROW"].extend(np.full((7 + 11 * i, 33), i, "f4"))
    out = subprocess.run(["fitsverify", str(p)], capture_output=True, text=True).stdout
    assert "and 0 error(s)" in out, out
    with skyloom.FITS(p) as f:
        assert f["GROW"].shape == (145, 33)
        assert f["AFTER"].read().ravel().tolist() == list(range(20))


@pytest.mark.parametrize("rows,limit,tainted,naxis2", [
    (2, 2880 + 1000, True, 1),     # fits the padding: the pixels fail past the limit, the header is never written
    (10, 2 * 2880, False, 1),      # needs a new block: the growth is refused before anything changed
])
def test_failure_part_way_taints_and_a_refused_growth_does_not(tmp_path, rows, limit, tainted, naxis2):
    p = tmp_path / "limit.fits"
    raw = empty_image((1, 400), 16, primary=True)
    p.write_bytes(raw)
    out = run_under_file_size_limit(p, limit, f"h.extend(np.ones(({rows}, 400), 'i2'))")
    # The system's failure of a write is its text alone; the refusal
    # carries the errno and the file's name.
    error = ["error: " + os.strerror(errno.EFBIG)] if tainted else \
        [f"error: [Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}: {str(p)!r}", f"errno: EFBIG {p}"]
    assert out == error + ["tainted: True" if tainted else "not tainted"]
    with skyloom.FITS(p) as f:
        assert f[0].shape == (naxis2, 400)
    if not tainted:
        assert p.read_bytes() == raw


class Reenter:
    """Array-like whose dtype lookup (made while the HDU is borrowed) uses the HDU again."""

    def __init__(self, shape, op):
        self.shape, self.ndim, self.op = shape, len(shape), op

    @property
    def dtype(self):
        self.op()
        return np.dtype("i2")


def test_reentrant_use_is_refused_and_changes_nothing():
    f = file_with(empty_image((2, 3), 16))
    h = f[1]
    before = f.to_bytes()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h.extend(Reenter((1, 3), lambda: h.shape))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h[0] = Reenter((3,), lambda: h.extend(np.zeros((1, 3), "i2")))
    assert f.to_bytes() == before
    h.extend(np.ones((1, 3), "i2"))  # the borrows were released
    assert h.shape == (3, 3)


def test_small_steps_move_a_following_table_and_image():
    rows = np.array([(1, 1.5), (-2, 2.5), (3, -3.5)], dtype=[("A", ">i4"), ("B", ">f4")])
    table = header_bytes(["XTENSION= 'BINTABLE'", kv("BITPIX", "8"), kv("NAXIS", "2"), kv("NAXIS1", "8"),
                          kv("NAXIS2", "3"), kv("PCOUNT", "0"), kv("GCOUNT", "1"), kv("TFIELDS", "2"),
                          "TTYPE1  = 'A       '", "TFORM1  = 'J       '", "TTYPE2  = 'B       '",
                          "TFORM2  = 'E       '", "EXTNAME = 'TAB     '"]) + pad_data(rows.tobytes())
    last = np.arange(12, dtype=">i8").reshape(3, 4)
    f = file_with(empty_image((0, 250), -64, ["EXTNAME = 'GROW    '"]), table,
                  image_hdu_bytes(last, 64, ["EXTNAME = 'LAST    '"], primary=False))
    h = f["GROW"]
    want = np.zeros((0, 250))
    for i in range(12):
        block = np.full((1 + i % 3, 250), float(i))
        h.extend(block)
        want = np.concatenate([want, block])
        assert h.header["NAXIS2"] == len(want)
        walked = check_layout(f)
        assert f"NAXIS2  = {len(want):>20} / length of data axis 2" in walked[1]["cards"]
        t = f["TAB"].read()
        assert t["A"].tolist() == [1, -2, 3] and t["B"].tolist() == [1.5, 2.5, -3.5]
        np.testing.assert_array_equal(f["LAST"].read(), last)
    np.testing.assert_array_equal(h.read(), want)
    again = skyloom.FITS.from_bytes(f.to_bytes())
    np.testing.assert_array_equal(again["GROW"].read(), want)
    assert again["TAB"].read().tolist() == f["TAB"].read().tolist()
    np.testing.assert_array_equal(again["LAST"].read(), last)
