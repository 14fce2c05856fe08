"""Whole reads of large images, which several threads read and byte-swap in
pieces: every dtype, sizes on both sides of the threshold and piece
boundaries that fall inside rows and elements' runs, files and memory
images, and the same errors as a single read."""
import threading

import numpy as np
import pytest

import skyloom
from conftest import header_bytes
from image_helpers import CODES, image_file, kv

MiB = 1 << 20


def random_stored(bitpix, shape, seed):
    rng = np.random.default_rng(seed)
    code = CODES[bitpix]
    if bitpix < 0:
        return rng.standard_normal(shape).astype(code)
    info = np.iinfo(code)
    return rng.integers(info.min, info.max, size=shape, dtype=code, endpoint=True)


def open_image(raw, where, tmp_path):
    if where == "memory":
        return skyloom.FITS.from_bytes(raw)
    path = tmp_path / "large.fits"
    path.write_bytes(raw)
    return skyloom.FITS(path)


# (bitpix, shape): data sizes just under, at and past 8 MiB (where the pieces
# start), odd row lengths so piece edges fall mid-row, up to four pieces.
CASES = [
    (16, (4095, 1024)),        # 8 MiB - 2 KiB: one read
    (16, (4096, 1024)),        # exactly 8 MiB: two pieces
    (-32, (1031, 2049)),       # just over 8 MiB, odd rows
    (64, (1023, 1029)),
    (32, (3, 1000, 1001)),
    (8, (4100, 4099)),         # 16 MiB of bytes: four pieces, nothing to swap
    (-64, (2_200_001,)),       # 1-D, 17.6 MB
]


@pytest.mark.parametrize("where", ["file", "memory"])
@pytest.mark.parametrize("bitpix,shape", CASES)
def test_large_read_equals_the_stored_values(bitpix, shape, where, tmp_path):
    stored = random_stored(bitpix, shape, seed=abs(bitpix) + len(shape))
    with open_image(image_file(stored, bitpix), where, tmp_path) as f:
        got = f[0].read()
        assert got.dtype == stored.dtype and got.dtype.isnative and got.shape == shape
        np.testing.assert_array_equal(got, stored)


def test_large_scaled_and_masked_read(tmp_path):
    stored = random_stored(16, (2049, 2051), seed=5)
    stored[7, 9] = -1
    raw = image_file(stored, 16, [kv("BZERO", "32768"), kv("BSCALE", "1"), kv("BLANK", "-1")])
    with open_image(raw, "file", tmp_path) as f:
        np.testing.assert_array_equal(f[0].read(scale=False), stored)
        got = f[0].read(mask_blank=True)
        assert got.dtype == np.uint16
        np.testing.assert_array_equal(got.data, (stored.astype(np.int32) + 32768).astype(np.uint16))
        np.testing.assert_array_equal(np.argwhere(got.mask), np.argwhere(stored == -1))


@pytest.mark.parametrize("where", ["file", "memory"])
@pytest.mark.parametrize("cut", [1, 2880, 5 * MiB])
def test_truncated_large_image_gives_the_short_read_error(where, cut, tmp_path):
    shape = (4096, 2048)  # 16 MiB of int16
    data = random_stored(16, shape, seed=3).astype(">i2").tobytes()
    raw = header_bytes(["SIMPLE  =                    T", "BITPIX  =                   16",
                        "NAXIS   =                    2", "NAXIS1  =                 2048",
                        "NAXIS2  =                 4096"]) + data[:-cut]
    with open_image(raw, where, tmp_path) as f:
        with pytest.raises(OSError) as info:
            f[0].read()
        end = 2880 + len(data)
        assert str(info.value) == (f"HDU 0: data unit cut short: bytes 2880 to {end} were wanted but the file is "
                                   f"{end - cut} bytes long")
        # The file stays usable: a selection inside the data still reads.
        np.testing.assert_array_equal(f[0][:3], np.frombuffer(data[:3 * 4096], ">i2").reshape(3, 2048))


def test_threads_reading_one_large_image_each_get_it_whole(tmp_path):
    stored = random_stored(-32, (2048, 2048), seed=11)  # 16 MiB
    results, errors = [], []
    with open_image(image_file(stored, -32), "file", tmp_path) as f:
        h = f[0]

        def reader():
            try:
                for _ in range(3):
                    results.append(np.array_equal(h.read(), stored))
            except Exception as exc:  # reported below
                errors.append(exc)

        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert results == [True] * 12
