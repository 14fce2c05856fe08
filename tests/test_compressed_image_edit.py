"""Editing tile-compressed images in place: region updates that re-encode only
the tiles they touch (checked against the same change on a full read, by
funpack, and on files fpack wrote), quantized tiles that keep their scales,
and refusals that leave the file as it was."""
import struct
import subprocess
import threading

import numpy as np
import pytest

import skyloom
from skyloom import Gzip1, Gzip2, Hcompress1, Plio1, Quantize, Rice1
from conftest import fixture_with_card, refuse, walk_hdus, needs

needs_tools = needs("funpack", "fpack", "fitsverify")


def funpack_pixels(path, tmp_path, index=None):
    """The pixels funpack decodes (HDU `index`, else the last)."""
    out = tmp_path / "funpacked.fits"
    out.unlink(missing_ok=True)
    subprocess.run(["funpack", "-O", str(out), str(path)], check=True, capture_output=True)
    f = skyloom.FITS(str(out))
    return f[len(f) - 1 if index is None else index].read()


def fitsverify_ok(path):
    r = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and "verification OK" in r.stdout, r.stdout + r.stderr


def fpack(tmp_path, arr, *flags):
    plain = tmp_path / "plain.fits"
    f = skyloom.FITS(str(plain), "w+")
    f.write_image(arr)
    f.close()
    packed = tmp_path / "packed.fits.fz"
    subprocess.run(["fpack", *flags, "-O", str(packed), str(plain)], check=True, capture_output=True)
    return packed


def table_of(raw, index=1):
    """(cards dict, descriptor table bytes, heap bytes) of HDU `index`, read independently."""
    h = walk_hdus(raw)[index]
    vals = {}
    for c in h["cards"]:
        if len(c) >= 9 and c[8] == "=":
            vals.setdefault(c[:8].strip(), c[10:].split("/")[0].strip())
    naxis1, naxis2, pcount = int(vals["NAXIS1"]), int(vals["NAXIS2"]), int(vals["PCOUNT"])
    ds = h["data_start"]
    return vals, raw[ds:ds + naxis1 * naxis2], raw[ds + naxis1 * naxis2:ds + naxis1 * naxis2 + pcount]


def descriptors(table, naxis1, ntiles, offset=0):
    return [struct.unpack(">II", table[r * naxis1 + offset:r * naxis1 + offset + 8]) for r in range(ntiles)]


def pixels_for(dtype, shape=(23, 37), seed=3, hi=30000):
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return (100 + 7 * rng.standard_normal(shape)).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(max(info.min, -hi), min(info.max, hi), shape, endpoint=True).astype(dt)


CONFIGS = [
    (Rice1(tile_shape=(4, 8)), "i2"),
    (Rice1(), "i4"),
    (Gzip1(tile_shape=(5, 37)), "u2"),
    (Gzip2(tile_shape=(6, 10)), "u1"),
    (Gzip1(tile_shape=(7, 9)), "f4"),
    (Gzip2(), "f8"),
    (Hcompress1(tile_shape=(8, 37)), "i2"),
    (Plio1(tile_shape=(4, 8)), "u2"),
    (Plio1(), "i4"),
]
KEYS = [
    (slice(2, 9), slice(3, 20)),
    (5, slice(None)),
    (slice(None, None, 2), slice(1, None, 3)),
    (Ellipsis, 7),
    (-1, -1),
    (slice(None), slice(None)),
]


def value_for(ref, key, dtype, seed):
    sel = ref[key]
    if np.ndim(sel) == 0:
        return np.asarray(7 if np.dtype(dtype).kind != "f" else 1.25, dtype)[()]
    v = pixels_for(dtype, np.shape(sel), seed=seed, hi=2000)
    if np.dtype(dtype).kind in "ui":
        v = np.abs(v.astype("i8")).astype(dtype)  # PLIO codes non-negative values only
    return v


@needs_tools
@pytest.mark.parametrize("config,dtype", CONFIGS, ids=[f"{type(c).__name__}-{d}" for c, d in CONFIGS])
@pytest.mark.parametrize("key", KEYS, ids=[str(i) for i in range(len(KEYS))])
def test_region_update_equals_the_update_on_a_full_read(tmp_path, config, dtype, key):
    data = pixels_for(dtype, hi=2000)
    if np.dtype(dtype).kind in "ui":
        data = np.abs(data.astype("i8")).astype(dtype)
    path = tmp_path / "c.fits"
    f = skyloom.FITS(str(path), "w+")
    hdu = f.write_image(data, compress=config)
    expected = hdu.read()
    value = value_for(expected, key, dtype, seed=11)
    expected[key] = value
    hdu[key] = value
    np.testing.assert_array_equal(hdu.read(), expected)
    np.testing.assert_array_equal(hdu[key], expected[key])
    f.close()
    np.testing.assert_array_equal(skyloom.FITS(str(path))[1].read(), expected)
    np.testing.assert_array_equal(funpack_pixels(path, tmp_path), expected)
    fitsverify_ok(path)


def test_only_the_touched_tiles_get_new_blobs():
    f = skyloom.FITS("mem://", "w+")
    data = pixels_for("i2", (20, 30))
    hdu = f.write_image(data, compress=Rice1(tile_shape=(5, 10)))
    vals0, table0, heap0 = table_of(f.to_bytes())
    n = int(vals0["NAXIS2"])
    d0 = descriptors(table0, 8, n)
    hdu[6:8, 12:14] = np.full((2, 2), 9, "i2")   # inside tile row 1, tile column 1 -> tile 4
    vals1, table1, heap1 = table_of(f.to_bytes())
    d1 = descriptors(table1, 8, n)
    changed = [t for t in range(n) if d0[t] != d1[t]]
    assert changed == [4]
    count, offset = d1[4]
    assert offset == len(heap0) and len(heap1) == len(heap0) + count  # appended at the heap end
    assert heap1[:len(heap0)] == heap0                                 # old blobs left in place
    data[6:8, 12:14] = 9
    np.testing.assert_array_equal(hdu.read(), data)


@pytest.mark.parametrize("key", [(slice(5, 5), slice(None)), (slice(None), slice(3, 3))])
def test_empty_selection_changes_nothing_and_ignores_the_value(key):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((4, 5), "i2"), compress=Rice1())
    before = f.to_bytes()
    hdu[key] = "not even a number"
    assert f.to_bytes() == before


@pytest.mark.parametrize("dtype,value,stored", [
    ("u2", 100, 100), ("u2", 65535, 65535), ("i1", -5, -5), ("i2", -7, -7), ("f4", 2.5, 2.5), ("u4", 4000000000, 4000000000),
])
def test_a_scalar_is_a_physical_value(dtype, value, stored):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((6, 7), dtype), compress=Gzip1(tile_shape=(2, 7)))
    hdu[0, 0] = value
    hdu[3:5, 1:4] = value
    got = hdu.read()
    assert got[0, 0] == stored and (got[3:5, 1:4] == stored).all()
    assert got.sum(dtype="f8") == 7 * float(stored)


@pytest.mark.parametrize("key,value,error,match", [
    ((slice(0, 2), slice(None)), np.ones((1, 5), "i2"), ValueError,
     r"compressed __setitem__: value shape \[1, 5\] does not match selection shape \[2, 5\]"),
    ((3, slice(None)), np.ones((1, 5), "i2"), ValueError,
     r"compressed __setitem__: value shape \[1, 5\] does not match selection shape \[5\]"),
    ((slice(None), slice(None)), np.ones((4, 5), "f8"), ValueError, "input dtype 'f8' does not match"),
    ((0, 0), 70000, OverflowError, None),
    ((9, 0), 1, IndexError, None),
])
def test_refusals_leave_the_file_unchanged(key, value, error, match):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.arange(20, dtype="i2").reshape(4, 5), compress=Rice1(tile_shape=(2, 5)))
    f.write_image(np.ones(3, "i4"))
    refuse(f, lambda: hdu.__setitem__(key, value), error, match)


@pytest.mark.parametrize("method", ["no_dither", "dither1", "dither2"])
@pytest.mark.parametrize("dtype", ["f4", "f8"])
def test_quantized_tiles_keep_their_scales(method, dtype):
    f = skyloom.FITS("mem://", "w+")
    data = pixels_for(dtype, (16, 20))
    hdu = f.write_image(data, compress=Rice1(tile_shape=(4, 20)), quantize=Quantize(level=4.0, method=method, seed=42))
    back = hdu.read()
    _, table0, _ = table_of(f.to_bytes())
    hdu[:, :] = back                       # the same values: every stored integer stays
    np.testing.assert_array_equal(hdu.read(), back)
    _, table1, _ = table_of(f.to_bytes())
    naxis1 = len(table0) // 4
    for r in range(4):                     # ZSCALE and ZZERO cells unchanged
        assert table1[r * naxis1 + 8:r * naxis1 + 24] == table0[r * naxis1 + 8:r * naxis1 + 24]
    new = back.copy()
    new[5, 3] = back[5, 3] + 20.0
    hdu[5, 3] = new[5, 3]
    got = hdu.read()
    untouched = np.ones(back.shape, bool)
    untouched[5, 3] = False
    np.testing.assert_array_equal(got[untouched], back[untouched])
    assert abs(got[5, 3] - new[5, 3]) < 3.0   # within a quantization step (noise / 4)
    refuse(f, lambda: hdu.__setitem__((0, 0), 1e12), ValueError, "doesn't fit the tile's existing per-tile")


def test_a_quantized_tile_stored_losslessly_stays_lossless():
    f = skyloom.FITS("mem://", "w+")
    data = np.full((4, 10), 3.0, "f4")      # constant tiles cannot be quantized
    data[2:] = 100 + np.random.default_rng(1).standard_normal((2, 10)).astype("f4")
    hdu = f.write_image(data, compress=Rice1(tile_shape=(2, 10)), quantize=Quantize())
    hdu[0, 1] = np.float32(3.14159)
    got = hdu.read()
    assert got[0, 1] == np.float32(3.14159) and got[0, 0] == 3.0


@needs_tools
@pytest.mark.parametrize("flags,dtype", [([], "i2"), (["-r"], "i4"), (["-g"], "i2"), (["-p"], "u2"), (["-h"], "i2"),
                                          ([], "f4")])
def test_region_update_on_an_fpack_file(tmp_path, flags, dtype):
    data = pixels_for(dtype, (40, 50), hi=3000)
    if dtype == "u2":
        data = np.abs(data.astype("i8")).astype("u2")
    packed = fpack(tmp_path, data, *flags)
    f = skyloom.FITS(str(packed), "r+")
    hdu = f[1]
    expected = hdu.read()
    value = (expected[10:14, 20:30] + 1).astype(expected.dtype)
    hdu[10:14, 20:30] = value
    expected[10:14, 20:30] = value
    hdu.add_checksum()   # fpack's own checksums are stale until refreshed
    f.close()
    got_sky = skyloom.FITS(str(packed))[1].read()
    got_fun = funpack_pixels(packed, tmp_path)
    if dtype == "f4":   # quantized by fpack: the new pixels keep within one step of their tile's scale
        np.testing.assert_allclose(got_sky, expected, atol=np.abs(np.diff(np.unique(expected))).max())
        np.testing.assert_array_equal(got_fun, got_sky)
    else:
        np.testing.assert_array_equal(got_sky, expected)
        np.testing.assert_array_equal(got_fun, expected)
    fitsverify_ok(packed)


@needs_tools
def test_growth_moves_the_following_hdu(tmp_path):
    path = tmp_path / "m.fits"
    f = skyloom.FITS(str(path), "w+")
    data = pixels_for("i4", (64, 64))
    hdu = f.write_image(data, compress=Gzip1(tile_shape=(64, 64)))
    after = f.write_image(np.arange(12, dtype="f8").reshape(3, 4), extname="AFTER")
    rng = np.random.default_rng(5)
    for k in range(6):                       # incompressible rows: the heap grows by blocks
        v = rng.integers(-2**31, 2**31 - 1, (8, 64), dtype="i8").astype("i4")
        hdu[8 * k:8 * k + 8, :] = v
        data[8 * k:8 * k + 8, :] = v
    np.testing.assert_array_equal(after.read(), np.arange(12).reshape(3, 4))
    f.close()
    g = skyloom.FITS(str(path))
    np.testing.assert_array_equal(g[1].read(), data)
    np.testing.assert_array_equal(g["AFTER"].read(), np.arange(12).reshape(3, 4))
    fitsverify_ok(path)
    np.testing.assert_array_equal(funpack_pixels(path, tmp_path, 1), data)


def test_concurrent_region_updates_keep_every_update():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((32, 32), "i2"), compress=Rice1(tile_shape=(4, 32)))
    errors = []

    def worker(row):
        try:
            for k in range(10):
                hdu[row, :] = np.full(32, 100 * row + k, "i2")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(r,)) for r in range(0, 32, 4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    got = hdu.read()
    for r in range(0, 32, 4):
        assert (got[r] == 100 * r + 9).all()


EXTEND_CONFIGS = [
    (Rice1(tile_shape=(4, 8)), "i2"),
    (Gzip2(tile_shape=(3, 37)), "u2"),
    (Gzip1(tile_shape=(5, 10)), "f8"),
    (Plio1(tile_shape=(4, 37)), "u2"),
]


@needs_tools
@pytest.mark.parametrize("config,dtype", EXTEND_CONFIGS, ids=[f"{type(c).__name__}-{d}" for c, d in EXTEND_CONFIGS])
@pytest.mark.parametrize("start,batches", [(23, [1, 2, 9]), (20, [4, 8]), (0, [7]), (10, [3, 3, 3, 3])])
def test_extend_appends_rows(tmp_path, config, dtype, start, batches):
    full = pixels_for(dtype, (start + sum(batches), 37), hi=2000)
    if np.dtype(dtype).kind in "ui":
        full = np.abs(full.astype("i8")).astype(dtype)
    path = tmp_path / "e.fits"
    f = skyloom.FITS(str(path), "w+")
    if start:
        hdu = f.write_image(full[:start], compress=config)
    else:
        f.create_image_hdu(dtype, (0, 37), compress=config)
        hdu = f[len(f) - 1]
    after = f.write_image(np.arange(6, dtype="i2"), extname="AFTER")
    n = start
    for b in batches:
        hdu.extend(full[n:n + b])
        n += b
        assert hdu.shape == (n, 37)
    np.testing.assert_array_equal(hdu.read(), full)
    np.testing.assert_array_equal(after.read(), np.arange(6))
    f.close()
    np.testing.assert_array_equal(skyloom.FITS(str(path))[1].read(), full)
    np.testing.assert_array_equal(funpack_pixels(path, tmp_path, 1), full)
    fitsverify_ok(path)


def test_extend_of_a_quantized_image_keeps_the_partial_tiles_scale():
    f = skyloom.FITS("mem://", "w+")
    data = pixels_for("f4", (10, 20))
    hdu = f.write_image(data, compress=Rice1(tile_shape=(4, 20)), quantize=Quantize(level=8.0))
    before = hdu.read()
    more = pixels_for("f4", (7, 20), seed=8)
    hdu.extend(more)
    got = hdu.read()
    np.testing.assert_array_equal(got[:10], before)       # old rows keep their stored integers
    assert np.abs(got[10:] - more).max() < 2.0
    refuse(f, lambda: hdu.extend(np.full((1, 20), 1e12, "f4")), ValueError, "doesn't fit the tile's existing")


@pytest.mark.parametrize("data,error,match", [
    (np.ones((2, 5, 1), "i2"), ValueError, r"compressed extend: input has 3 axes, HDU has 2"),
    (np.ones((0, 5), "i2"), ValueError, r"compressed extend: data.shape\[0\] must be > 0"),
    (np.ones((2, 6), "i2"), ValueError,
     r"compressed extend: data shape\[1\]=6 != image shape\[1\]=5 \(only the slow axis \(numpy axis 0\) can grow\)"),
    (np.ones((2, 5), "f4"), ValueError, "input dtype 'f4' does not match"),
    (np.int16(3), ValueError, "compressed extend: input has 1 axes, HDU has 2"),
])
def test_extend_refusals_leave_the_file_unchanged(data, error, match):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.arange(20, dtype="i2").reshape(4, 5), compress=Rice1(tile_shape=(3, 5)))
    refuse(f, lambda: hdu.extend(data), error, match)


def test_extending_streams_like_one_write():
    rows = pixels_for("i2", (203, 40))
    f = skyloom.FITS("mem://", "w+")
    f.create_image_hdu("i2", (0, 40), compress=Rice1(tile_shape=(16, 40)))
    hdu = f[len(f) - 1]
    hdu._set_pending_cap_for_testing(3000)
    batch = np.empty((7, 40), "i2")
    with hdu.extending() as h:
        assert h is hdu
        for k in range(0, 203, 7):
            n = min(7, 203 - k)
            batch[:n] = rows[k:k + n]       # one array refilled: the buffer keeps copies
            h.extend(batch[:n])
    np.testing.assert_array_equal(hdu.read(), rows)
    g = skyloom.FITS("mem://", "w+")
    one = g.write_image(rows, compress=Rice1(tile_shape=(16, 40)))
    assert hdu.n_tiles == one.n_tiles
    np.testing.assert_array_equal(one.read(), hdu.read())


@pytest.mark.parametrize("cap,written_inside", [(0, 16), (10**9, 10)])
def test_extending_drains_tile_aligned_rows(cap, written_inside):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((10, 4), "i2"), compress=Gzip1(tile_shape=(4, 4)))
    hdu._set_pending_cap_for_testing(cap)
    with hdu.extending():
        hdu.extend(np.ones((9, 4), "i2"))     # need 2, keep (9 - 2) % 4 = 3: drain 6
        assert hdu.shape == (written_inside, 4)
    assert hdu.shape == (19, 4)
    np.testing.assert_array_equal(hdu.read()[10:], 1)


def test_inside_extending_the_readers_and_writers_refuse():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((4, 5), "i2"), compress=Rice1())
    msg = "operation not permitted while inside hdu.extending() context; exit the context first"
    with hdu.extending():
        hdu.extend(np.ones((2, 5), "i2"))
        before = f.to_bytes()
        for call in (hdu.read, lambda: hdu[0], lambda: hdu.__setitem__(0, 1), lambda: hdu.write(np.zeros((4, 5), "i2")),
                     hdu.repack, hdu.add_datasum, hdu.add_checksum, hdu.verify_datasum, hdu.verify_checksum):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == msg
        with pytest.raises(ValueError) as e:
            f.close()
        assert str(e.value) == ("cannot close FITS while HDU at index 1 is inside extending() context; "
                                "exit the context first")
        with pytest.raises(ValueError, match="already inside an extending"):
            hdu.extending().__enter__()
        assert hdu.shape == (4, 5) and len(hdu) == 4 and "COMPRESSED_IMAGE_HDU" in repr(hdu)
        with pytest.raises(NotImplementedError, match="can't delete item"):
            del hdu[0]
        assert f.to_bytes() == before
    assert hdu.shape == (6, 5)
    f.close()


def test_a_block_that_raises_still_writes_its_rows():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((4, 5), "i2"), compress=Rice1())
    with pytest.raises(KeyError):
        with hdu.extending():
            hdu.extend(np.ones((3, 5), "i2"))
            raise KeyError("boom")
    np.testing.assert_array_equal(hdu.read()[4:], 1)


@pytest.mark.parametrize("data,match", [
    (np.ones((2, 6), "i2"), r"data shape\[1\]=6 != image shape\[1\]=5"),
    (np.int16(1), "compressed extend: input has 1 axes, HDU has 2"),
    (np.ones((0, 5), "i2"), r"compressed extending\(\): data.shape\[0\] must be > 0"),
])
def test_a_bad_batch_fails_at_its_own_call(data, match):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.zeros((4, 5), "i2"), compress=Rice1())
    with hdu.extending():
        hdu.extend(np.ones((1, 5), "i2"))
        with pytest.raises(ValueError, match=match):
            hdu.extend(data)
        hdu.extend(np.full((1, 5), 2, "i2"))
    np.testing.assert_array_equal(hdu.read()[4:, 0], [1, 2])


@needs_tools
@pytest.mark.parametrize("flags,dtype", [([], "i2"), (["-p"], "u2"), (["-g"], "i4")])
def test_extend_of_an_fpack_file(tmp_path, flags, dtype):
    data = np.abs(pixels_for(dtype, (30, 50), hi=3000).astype("i8")).astype(dtype)
    packed = fpack(tmp_path, data, *flags)
    f = skyloom.FITS(str(packed), "r+")
    more = np.abs(pixels_for(dtype, (45, 50), seed=4, hi=3000).astype("i8")).astype(dtype)
    f[1].extend(more)
    f[1].add_checksum()
    f.close()
    full = np.concatenate([data, more])
    np.testing.assert_array_equal(skyloom.FITS(str(packed))[1].read(), full)
    np.testing.assert_array_equal(funpack_pixels(packed, tmp_path), full)
    fitsverify_ok(packed)


@needs_tools
@pytest.mark.parametrize("follow", [False, True])
@pytest.mark.parametrize("config,dtype", [(Rice1(tile_shape=(8, 64)), "i2"), (Gzip2(tile_shape=(16, 16)), "f4")])
def test_repack_shrinks_pcount_to_the_fresh_write_size(tmp_path, follow, config, dtype):
    path = tmp_path / "r.fits"
    f = skyloom.FITS(str(path), "w+")
    data = pixels_for(dtype, (64, 64))
    hdu = f.write_image(data, compress=config)
    if follow:
        f.write_image(np.arange(5, dtype="i4"), extname="AFTER")
    rng = np.random.default_rng(2)
    for k in range(12):
        r, c = rng.integers(0, 56, 2)
        v = pixels_for(dtype, (8, 8), seed=k)
        hdu[r:r + 8, c:c + 8] = v
        data[r:r + 8, c:c + 8] = v
    hdu.extend(data[:9])
    data = np.concatenate([data, data[:9]])
    grown = len(f.to_bytes())
    hdu.repack()
    g = skyloom.FITS("mem://", "w+")
    fresh = g.write_image(data, compress=config)
    assert table_of(f.to_bytes())[0]["PCOUNT"] == table_of(g.to_bytes())[0]["PCOUNT"]
    assert len(f.to_bytes()) < grown
    np.testing.assert_array_equal(hdu.read(), data)
    np.testing.assert_array_equal(fresh.read(), data)
    before = f.to_bytes()
    hdu.repack()                               # already compact: untouched
    assert f.to_bytes() == before
    if follow:
        np.testing.assert_array_equal(f["AFTER"].read(), np.arange(5))
    f.close()
    h = skyloom.FITS(str(path))
    np.testing.assert_array_equal(h[1].read(), data)
    if follow:
        np.testing.assert_array_equal(h["AFTER"].read(), np.arange(5))
    fitsverify_ok(path)
    np.testing.assert_array_equal(funpack_pixels(path, tmp_path, 1), data)


def test_repack_refuses_a_descriptor_past_the_heap():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(np.arange(40, dtype="i2").reshape(4, 10), compress=Rice1(tile_shape=(2, 10)))
    hdu[0, 0] = 5
    raw = bytearray(f.to_bytes())
    h = walk_hdus(bytes(raw))[1]
    struct.pack_into(">II", raw, h["data_start"] + 8, 4, 10**6)   # tile 1 points far past the heap
    g = skyloom.FITS.from_bytes(bytes(raw), "r+")
    refuse(g, lambda: g[1].repack(), ValueError,
           r"repack: tile row 1: descriptor points past heap end \(offset\+bytes=1000004 > PCOUNT=")


@pytest.mark.parametrize("edit", ["extend", "assign", "repack"])
def test_a_heap_cut_short_is_refused_before_anything_changes(edit):
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(pixels_for("i4", (40, 100)), compress=Gzip1(tile_shape=(1, 100)))
    hdu[0, 0] = 1                           # an orphan, so repack has work to do
    raw = f.to_bytes()
    h = walk_hdus(raw)[1]
    cut = h["data_start"] + h["data_size"] - 100
    g = skyloom.FITS.from_bytes(raw[:cut - cut % 2880], "r+", lenient=True)
    call = {"extend": lambda: g[1].extend(np.zeros((1, 100), "i4")),
            "assign": lambda: g[1].__setitem__((0, 0), 3),
            "repack": lambda: g[1].repack()}[edit]
    refuse(g, call, ValueError, "past the end of the file")


def test_rows_of_a_drain_that_fails_before_the_file_changes_are_put_back():
    f = skyloom.FITS("mem://", "w+")
    hdu = f.write_image(pixels_for("f4", (10, 20)), compress=Rice1(tile_shape=(4, 20)), quantize=Quantize())
    hdu._set_pending_cap_for_testing(0)
    before = f.to_bytes()
    ctx = hdu.extending()
    ctx.__enter__()
    hdu.extend(pixels_for("f4", (1, 20), seed=5))      # cannot complete the partial tile row yet
    bad = np.full((1, 20), 1e12, "f4")                   # outside the partial tile's stored scale
    with pytest.raises(ValueError, match="doesn't fit the tile's existing"):
        hdu.extend(bad)                                  # the drain fails; its two rows go back
    with pytest.raises(ValueError, match="doesn't fit the tile's existing"):
        ctx.__exit__(None, None, None)                   # so the exit meets them again
    assert f.to_bytes() == before
    f.close()                                            # the context is closed


EDITS = {"write": lambda h: h.write(h.read()), "assign": lambda h: h.__setitem__((0, 0), 3),
         "extend": lambda h: h.extend(np.zeros((1,) + h.shape[1:], h.dtype)), "repack": lambda h: h.repack()}


@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("key,value,follow", [("GCOUNT", 32768, False), ("GCOUNT", 2, True), ("BITPIX", 16, True)])
def test_a_data_unit_other_than_table_and_heap_is_refused_by_every_edit(tmp_path, key, value, follow, edit):
    # A header edited to declare more than its descriptor table and heap: a
    # rewrite sized from table and heap would leave the header declaring
    # another extent, and the next open would lose the HDU after it (one is
    # appended first where the declared unit is small). Every edit refuses at
    # once, before anything changes.
    raw = fixture_with_card(tmp_path, "hcomp_i16.fits.fz", 1, key, value)
    f = skyloom.FITS.from_bytes(raw, "r+")
    if follow:
        f.write_image(np.arange(6, dtype="i2"))
    want = f[1].read()
    refuse(f, lambda: EDITS[edit](f[1]), ValueError,
           r"the header declares a data unit of \d+ bytes, not the 6390 bytes of its descriptor table and heap$")
    again = skyloom.FITS.from_bytes(f.to_bytes())
    np.testing.assert_array_equal(again[1].read(), want)
    assert len(again) == len(f)


def test_the_largest_hcompress_scale_a_header_may_hold_is_coded_without_overflow(tmp_path):
    # SCALE is read saturated to 2^31 - 1; the encoder's rounding by half of
    # it overflowed 32 bits. At that scale the new rows' small coefficients
    # are all coded as zero.
    f = skyloom.FITS.from_bytes(fixture_with_card(tmp_path, "hcomp_i16.fits.fz", 1, "ZVAL1", 2**31 - 1), "r+")
    assert f[1].compression.scale == 2**31 - 1
    f[1].extend(np.full((3, 101), 7, "i2"))
    assert f[1].read()[-3:].tolist() == [[0] * 101] * 3


@pytest.mark.parametrize("edit", ["write", "assign", "extend"])
def test_a_rice_sample_width_other_than_1_2_4_8_is_refused_before_encoding(tmp_path, edit):
    # BYTEPIX = 31 made the resampling of the tile to that width shift a
    # 64-bit value by 240 bits.
    # (The tiles cannot be read at that width either: the write gets new pixels.)
    calls = dict(EDITS, write=lambda h: h.write(np.zeros(h.shape, "i2")))
    f = skyloom.FITS.from_bytes(fixture_with_card(tmp_path, "rice_i16.fits.fz", 1, "ZVAL2", 31), "r+")
    refuse(f, lambda: calls[edit](f[1]), ValueError, r"^compressed write: RICE_1 BYTEPIX = 31 \(must be 1, 2, 4 or 8\)$")


def test_a_whole_write_needs_the_descriptor_table_the_header_declares_in_the_file(tmp_path):
    # NAXIS1 = 2^32 made the new descriptor table (tiles x NAXIS1 bytes) ask
    # for gigabytes; the table the header declares is not in the file, and
    # its kept columns could not be copied anyway.
    f = skyloom.FITS.from_bytes(fixture_with_card(tmp_path, "rice_i16.fits.fz", 1, "NAXIS1", 2**32), "r+")
    refuse(f, lambda: f[1].write(np.zeros(f[1].shape, "i2")), ValueError,
           r"^compressed write: the descriptor table ends past the end of the file$")
