"""Writers of tile-compressed images (new images, region updates, extends, the
drains of extending(), heap repacks, ZDATASUM / ZHECKSUM) and ImageHDU.extend
do their byte work with the interpreter lock released: a pure-Python thread
runs during a long call;
several threads writing different HDUs of one file, and one HDU through one
object, leave exactly the bytes their calls must give (decoded by funpack
and numpy, checked by fitsverify), with readers and Python threads beside;
errors raised in that work are the same on every thread and change
nothing."""
import subprocess

import numpy as np
import pytest

import skyloom
from conftest import walk_hdus, needs
from test_threads import (assert_python_runs_inside_writes, assert_writes_fail_alike_on_threads, cut_file_end,
                          fitsverify_ok, python_worker, run_threads)

needs_tools = needs("funpack", "fitsverify")

WIDTH = 512                      # the compressed images' rows: 512 i4 (2 KiB)
TILE = (32, WIDTH)               # 64 KiB tiles


def noisy(rows, seed=0):
    """Rows that RICE_1 cannot squeeze much, so heaps stay large."""
    n = np.arange(rows * WIDTH, dtype="i8").reshape(rows, WIDTH) + seed
    return ((n * 7919) % 1000003 - 500000).astype(">i4")


def filled(rows, value, width=WIDTH, dtype=">i4"):
    return np.full((rows, width), value, dtype)


def ramp(first, rows, width=WIDTH):
    """Rows first..first+rows-1, row r holding r."""
    return np.repeat(np.arange(first, first + rows, dtype=">i4")[:, None], width, axis=1)


def stored_images(path, tmp_path):
    """Every HDU's pixels as funpack writes them uncompressed, decoded from
    the bytes by the FITS block rules and numpy (big-endian)."""
    out = tmp_path / "funpacked.fits"
    out.unlink(missing_ok=True)
    subprocess.run(["funpack", "-O", str(out), str(path)], check=True, capture_output=True)
    raw = out.read_bytes()
    images = []
    for h in walk_hdus(raw):
        values = {c[:8].strip(): c[10:].split("/")[0].strip() for c in h["cards"] if len(c) > 9 and c[8] == "="}
        naxis = int(values["NAXIS"])
        shape = tuple(int(values[f"NAXIS{n}"]) for n in range(naxis, 0, -1))
        dtype = {16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8", 8: ">u1"}[int(values["BITPIX"])]
        images.append(np.frombuffer(raw, dtype, count=h["data_size"] // np.dtype(dtype).itemsize,
                                    offset=h["data_start"]).reshape(shape))
    return images


# ---- a pure-Python thread runs during a long write --------------------------

def long_file(path):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(noisy(512), extname="Z", compress=skyloom.Rice1(tile_shape=TILE))
        # Small tiles: an assignment's own work is small, but the blocks its
        # heap grows by move the 1 MiB image behind it.
        f.write_image(np.zeros((64, 256), ">i2"), extname="ZS", compress=skyloom.Rice1(tile_shape=(1, 256)))
        f.write_image(np.zeros((64, 2048), ">f8"), extname="IMG")


# Inputs made before the timed calls: numpy releases the lock itself while
# it computes them.
WHOLE = noisy(512, seed=3)
MORE = noisy(256, seed=5)
REPLACE = noisy(512, seed=11)
IMAGE_ROWS = np.ones((256, 2048), ">f8")
FEW_ROWS = (noisy(20)[:, :256] % 30000).astype(">i2")  # 10 KiB that RICE_1 keeps near that size


def assign_whole(f):
    f["Z"][:, :] = WHOLE


def extend_rows(f):
    f["Z"].extend(MORE)


def extend_in_context(f):
    z = f["Z"]
    with z.extending():
        z.extend(MORE)


def orphan_heap(f):
    f["Z"][:, :] = REPLACE


def repack(f):
    f["Z"].repack()


def assign_few_rows(f):
    f["ZS"][0:20, :] = FEW_ROWS


def extend_image(f):
    f["IMG"].extend(IMAGE_ROWS)


def clear_cache(f):
    f["Z"].clear_tile_cache()


# Native-order pixels that GZIP_2 squeezes to a few KiB: the encode is the
# whole of the call's work, its writes next to none.
ZEROS = np.zeros((1024, 2048), "i4")


def write_new_compressed(f):
    f.write_image(ZEROS, compress=skyloom.Gzip2(tile_shape=(32, 2048)))


# kind: (set-up run before each timed call, the timed call)
LONG_WRITES = {
    "compressed add_datasum": (clear_cache, lambda f: f["Z"].add_datasum()),
    "compressed add_checksum": (clear_cache, lambda f: f["Z"].add_checksum()),
    "compressed region update": (None, assign_whole),
    "compressed small region update before a large HDU": (None, assign_few_rows),
    "compressed extend": (None, extend_rows),
    "compressed extending() drain": (None, extend_in_context),
    "compressed repack": (orphan_heap, repack),
    "image extend": (None, extend_image),
    "compressed write_image": (None, write_new_compressed),
}


@pytest.mark.parametrize("kind", sorted(LONG_WRITES))
def test_python_thread_runs_during_a_long_write(tmp_path, kind):
    # As the long-read test of test_threads: with a 30 s switch interval the
    # counter gets the interpreter lock only when the writing thread lets go
    # of it. The inputs are already contiguous big-endian, so numpy has no
    # copy to make (it would release the lock itself).
    setup, call = LONG_WRITES[kind]
    path = tmp_path / "long.fits"
    long_file(path)
    assert_python_runs_inside_writes(path, setup, call, kind)


# ---- many writers of one file ---------------------------------------------

ROUNDS = 12
ZA_ROWS = 128                    # assigned row by row from two threads through one object
ZB_START, ZB_PER_CALL = 3, 40    # extended: row r holds r
ZC_START, ZC_PER_CALL = 2, 48    # extended inside extending(), every batch drained
ZD_ROWS = 128                    # assigned a band, then repacked, by one thread
IMG_START, IMG_PER_CALL = 4, 16  # ImageHDU.extend: row r holds r
ZW_ROWS = 64                     # rewritten whole


def za_value(k, r):
    return k * 1000 + r + 1


def build_shared(path):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(ramp(0, IMG_START, 4096), extname="IMG")
        f.write_image(np.zeros((ZA_ROWS, WIDTH), ">i4"), extname="ZA", compress=skyloom.Rice1(tile_shape=TILE))
        f.write_image(ramp(0, ZB_START), extname="ZB",
                      compress=skyloom.Gzip2(tile_shape=(24, WIDTH)))
        f.write_image(ramp(0, ZC_START), extname="ZC",
                      compress=skyloom.Rice1(tile_shape=(20, WIDTH)))
        f.write_image(noisy(ZD_ROWS), extname="ZD", compress=skyloom.Rice1(tile_shape=TILE))
        f.write_image(noisy(ZW_ROWS), extname="ZW", compress=skyloom.Rice1(tile_shape=TILE))


@needs_tools
def test_writers_of_one_file_on_many_threads_leave_exact_bytes(tmp_path):
    path = tmp_path / "shared.fits"
    build_shared(path)
    f = skyloom.FITS(path, "r+")
    za, zb, zc, zd, zw, img = f["ZA"], f["ZB"], f["ZC"], f["ZD"], f["ZW"], f["IMG"]
    zc._set_pending_cap_for_testing(0)

    def assign(parity):
        # Each call decodes, patches and encodes a 64 KiB tile that the other
        # thread patches too (even and odd rows share every tile).
        def run():
            for k in range(ROUNDS):
                for r in range(parity, ZA_ROWS, 16):
                    za[r, :] = np.full(WIDTH, za_value(k, r), ">i4")
        run.__name__ = f"assign_{parity}"
        return run

    def band_assign():
        # A whole 32-row band per call, its value read back from the band.
        for k in range(ROUNDS):
            za[64:96, :] = ramp(64, 32) + np.int32(k * 1000 + 1)

    def extend_zb():
        for c in range(ROUNDS):
            first = ZB_START + c * ZB_PER_CALL
            zb.extend(ramp(first, ZB_PER_CALL))

    def stream_zc():
        with zc.extending():
            for c in range(ROUNDS):
                first = ZC_START + c * ZC_PER_CALL
                zc.extend(ramp(first, ZC_PER_CALL))

    def edit_and_repack_zd():
        for k in range(ROUNDS):
            zd[k * 8:(k + 1) * 8, :] = noisy(8, seed=k + 100)
            zd.repack()

    def rewrite_zw():
        for k in range(ROUNDS):
            zw.write(noisy(ZW_ROWS, seed=k + 200))

    def extend_img():
        for c in range(ROUNDS):
            first = IMG_START + c * IMG_PER_CALL
            img.extend(ramp(first, IMG_PER_CALL, 4096))

    def edit_za_header():
        # Each card is a committed header change: the assignments prepared
        # against the header before it start again.
        for n in range(30):
            za.header[f"EDIT{n}"] = n

    def read_za():
        # Every row whole: as built, or one of the values written into it.
        for _ in range(30):
            got = za.read()
            for r in range(ZA_ROWS):
                row = got[r]
                assert (row == row[0]).all(), r
                assert row[0] == 0 or (row[0] - r - 1) % 1000 == 0, (r, row[0])

    spinners = [python_worker(n) for n in range(2)]
    # The band writer and the row writers overlap on rows 64..95; the band
    # goes first and alone, the rows after it, so the end state is fixed.
    run_threads([band_assign], beside=[s[0] for s in spinners])
    run_threads([assign(0), assign(1), extend_zb, stream_zc, edit_and_repack_zd, rewrite_zw, extend_img,
                 edit_za_header, read_za, read_za],
                beside=[s[0] for s in spinners])
    assert all(rounds for _, rounds in spinners)
    raw_seen = f.to_bytes()
    f.close()
    assert path.read_bytes() == raw_seen
    fitsverify_ok(path)

    expect_za = np.zeros((ZA_ROWS, WIDTH), ">i4")
    expect_za[64:96] = np.arange(64, 96)[:, None] + (ROUNDS - 1) * 1000 + 1
    for r in range(0, ZA_ROWS, 16):
        expect_za[r] = za_value(ROUNDS - 1, r)
    for r in range(1, ZA_ROWS, 16):
        expect_za[r] = za_value(ROUNDS - 1, r)
    zb_rows = ZB_START + ROUNDS * ZB_PER_CALL
    zc_rows = ZC_START + ROUNDS * ZC_PER_CALL
    img_rows = IMG_START + ROUNDS * IMG_PER_CALL
    expect_zd = noisy(ZD_ROWS)
    for k in range(ROUNDS):
        expect_zd[k * 8:(k + 1) * 8] = noisy(8, seed=k + 100)

    _, got_img, got_za, got_zb, got_zc, got_zd, got_zw = stored_images(path, tmp_path)
    np.testing.assert_array_equal(got_img, ramp(0, img_rows, 4096))
    np.testing.assert_array_equal(got_za, expect_za)
    np.testing.assert_array_equal(got_zb, ramp(0, zb_rows))
    np.testing.assert_array_equal(got_zc, ramp(0, zc_rows))
    np.testing.assert_array_equal(got_zd, expect_zd)
    np.testing.assert_array_equal(got_zw, noisy(ZW_ROWS, seed=ROUNDS - 1 + 200))
    with skyloom.FITS(path) as g:
        np.testing.assert_array_equal(g["ZA"].read(), expect_za)
        assert [g["ZA"].header[f"EDIT{n}"] for n in range(30)] == list(range(30))
        np.testing.assert_array_equal(g["ZD"].read(), expect_zd)


def datasum(pixels):
    """The ones'-complement sum of the pixels as a FITS image stores them:
    big-endian 32-bit words, padded with zeros to 2880 bytes."""
    raw = pixels.astype(">i4").tobytes()
    raw += b"\0" * (-len(raw) % 2880)
    total = int(np.frombuffer(raw, ">u4").astype(np.uint64).sum())
    while total >> 32:
        total = (total & 0xFFFFFFFF) + (total >> 32)
    return total


@needs_tools
def test_compressed_checksums_beside_rewrites_sum_one_whole_image(tmp_path):
    # One thread replaces the whole image, alternating two; another adds
    # ZDATASUM / ZHECKSUM meanwhile. Each sum is taken under the file's
    # mutation lock, so it is the sum of one image or the other, never of
    # tiles from both, and the header write lands before any rewrite.
    first, second = noisy(256, seed=1), noisy(256, seed=2)
    path = tmp_path / "sums.fits"
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(first, extname="Z", compress=skyloom.Rice1(tile_shape=TILE))
    f = skyloom.FITS(path, "r+")
    z = f["Z"]
    sums = []
    rewrites = 16

    def rewrite():
        for k in range(rewrites):
            z[:, :] = second if k % 2 == 0 else first

    def add_sums():
        for k in range(30):
            z.clear_tile_cache()
            z.add_checksum() if k % 2 else z.add_datasum()
            sums.append(int(z.header["ZDATASUM"]))

    spin, rounds = python_worker(0)
    run_threads([rewrite, add_sums], beside=[spin])
    assert rounds
    assert set(sums) <= {datasum(first), datasum(second)}, set(sums)
    # After the last rewrite (the first image again): sums that verify.
    z.add_checksum()
    assert int(z.header["ZDATASUM"]) == datasum(first)
    assert z.verify_datasum() is True and z.verify_checksum() is True
    f.close()
    fitsverify_ok(path)


# ---- errors inside the released byte work ------------------------------------

def error_file(path, img_last):
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(noisy(128), extname="Z", compress=skyloom.Rice1(tile_shape=TILE))
        f["Z"][0:8, :] = filled(8, 5)  # an orphaned tile, for repack to reclaim
        f.write_image(np.zeros((4, 4096), ">i4"), extname="IMG")
        if not img_last:
            f.write_image(np.zeros(4, "i2"), extname="TAIL")


def read_only(path):
    error_file(path, img_last=False)
    return "r"


def truncated(path):
    # The last HDU's data unit ends past the end of the file.
    error_file(path, img_last=True)
    cut_file_end(path)
    return "r+"


def cut_z(path):
    # The compressed image is last, and its heap is cut short.
    with skyloom.FITS(path, "w+") as f:
        f.write_image(np.zeros(4, "i2"))
        f.write_image(noisy(128), extname="Z", compress=skyloom.Rice1(tile_shape=TILE))
    cut_file_end(path)
    return "r+"


# (writer, damage): the writers whose byte work runs released, on a file
# that refuses them from inside that work. (An extending() context is one
# per HDU, so its drain is not called from several threads here.)
ERROR_CASES = {
    "region update, read-only": (lambda f: f["Z"].__setitem__(slice(0, 64), noisy(64)), read_only),
    "extend, read-only": (lambda f: f["Z"].extend(noisy(64)), read_only),
    "repack, read-only": (lambda f: f["Z"].repack(), read_only),
    "image extend, read-only": (lambda f: f["IMG"].extend(np.ones((16, 4096), ">i4")), read_only),
    "image extend, truncated": (lambda f: f["IMG"].extend(np.ones((16, 4096), ">i4")), truncated),
    "region update, cut heap": (lambda f: f["Z"].__setitem__(slice(0, 64), noisy(64)), cut_z),
    "extend, cut heap": (lambda f: f["Z"].extend(noisy(64)), cut_z),
    "repack, cut heap": (lambda f: f["Z"].repack(), cut_z),
    "add_datasum, read-only": (lambda f: f["Z"].add_datasum(), read_only),
    "add_checksum, cut heap": (lambda f: f["Z"].add_checksum(), cut_z),
}


@pytest.mark.parametrize("case", sorted(ERROR_CASES))
def test_errors_inside_released_writes_are_the_same_on_every_thread(tmp_path, case):
    call, damage = ERROR_CASES[case]
    path = tmp_path / "refused.fits"
    mode = damage(path)
    # Extends, drains and repacks hold their HDU exclusively: a call that
    # meets another thread's waits for it, so every call reaches the work
    # that refuses it.
    assert_writes_fail_alike_on_threads(path, mode, call, times=10)
