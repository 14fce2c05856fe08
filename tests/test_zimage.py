"""Compression settings classes: keyword-only constructors, validation
messages, getters, repr, equality and hashing, and immutability."""
import math
import warnings

import pytest

import skyloom._engine as sk

ALGORITHM_CLASSES = [sk.Gzip1, sk.Gzip2, sk.Rice1, sk.Hcompress1, sk.Plio1]


@pytest.mark.parametrize("obj, text", [
    (sk.Gzip1(), "Gzip1(tile_shape=None, heap_format='P', level=None)"),
    (sk.Gzip2(level=0), "Gzip2(tile_shape=None, heap_format='P', level=0)"),
    (sk.Rice1(tile_shape=(1, 100), heap_format="q"), "Rice1(tile_shape=[1, 100], heap_format='Q', blocksize=32)"),
    (sk.Rice1(blocksize=16), "Rice1(tile_shape=None, heap_format='P', blocksize=16)"),
    (sk.Hcompress1(tile_shape=[16, 32], scale=4, smooth=True),
     "Hcompress1(tile_shape=[16, 32], heap_format='P', scale=4, smooth=True)"),
    (sk.Hcompress1(), "Hcompress1(tile_shape=None, heap_format='P', scale=0, smooth=False)"),
    (sk.Plio1(heap_format="Q"), "Plio1(tile_shape=None, heap_format='Q')"),
    (sk.Quantize(), "Quantize(level=4, method='dither1', seed=0)"),
    (sk.Quantize(level=-0.5, method="no_dither", seed=10000), "Quantize(level=-0.5, method='no_dither', seed=10000)"),
    (sk.Quantize(level=0.1, method="dither2", seed=7), "Quantize(level=0.1, method='dither2', seed=7)"),
])
def test_repr(obj, text):
    assert repr(obj) == text


def test_getters_of_a_rice_config():
    r = sk.Rice1(tile_shape=(1, 100), heap_format="q", blocksize=64)
    assert r.tile_shape == (1, 100)
    assert isinstance(r.tile_shape, tuple)
    assert r.heap_format == "Q"
    assert r.blocksize == 64
    assert r.zcmptype == "RICE_1"


@pytest.mark.parametrize("cls, zcmptype", [
    (sk.Gzip1, "GZIP_1"), (sk.Gzip2, "GZIP_2"), (sk.Rice1, "RICE_1"), (sk.Hcompress1, "HCOMPRESS_1"),
    (sk.Plio1, "PLIO_1"),
])
def test_defaults_and_zcmptype(cls, zcmptype):
    c = cls()
    assert c.tile_shape is None
    assert c.heap_format == "P"
    assert c.zcmptype == zcmptype


def test_getters_of_gzip_hcompress_and_quantize():
    assert sk.Gzip1().level is None
    assert sk.Gzip2(level=9).level == 9
    h = sk.Hcompress1(scale=3, smooth=True)
    assert (h.scale, h.smooth) == (3, True)
    q = sk.Quantize()
    assert (q.level, q.method, q.seed, q.zquantiz) == (4.0, "dither1", 0, "SUBTRACTIVE_DITHER_1")
    assert isinstance(sk.Quantize(level=2).level, float)


@pytest.mark.parametrize("text, method, zquantiz", [
    ("no_dither", "no_dither", "NO_DITHER"),
    ("  NoDither ", "no_dither", "NO_DITHER"),
    ("DITHER_1", "dither1", "SUBTRACTIVE_DITHER_1"),
    ("subtractive_dither_1", "dither1", "SUBTRACTIVE_DITHER_1"),
    ("dither2", "dither2", "SUBTRACTIVE_DITHER_2"),
    ("Subtractive_Dither_2", "dither2", "SUBTRACTIVE_DITHER_2"),
])
def test_quantize_method_spellings(text, method, zquantiz):
    q = sk.Quantize(method=text)
    assert (q.method, q.zquantiz) == (method, zquantiz)


@pytest.mark.parametrize("cls", ALGORITHM_CLASSES + [sk.Quantize])
def test_constructors_are_keyword_only(cls):
    with pytest.raises(TypeError):
        cls((1, 100))


LEVEL_MSG = "level must be in 0..=9 (0=none, 1=fastest, 9=best), or None for the codec default (6).  Got {}."
METHOD_MSG = ("Quantize: unknown method '{}'; expected one of 'no_dither', 'dither1', 'dither2'.  For unquantized "
              "lossless storage, pass quantize=None (or omit the kwarg) instead of constructing a Quantize.")


@pytest.mark.parametrize("make, message", [
    (lambda: sk.Gzip1(tile_shape=()), "tile_shape must be a non-empty sequence of positive integers (got an empty tuple)"),
    (lambda: sk.Plio1(tile_shape=[]), "tile_shape must be a non-empty sequence of positive integers (got an empty tuple)"),
    (lambda: sk.Rice1(tile_shape=(4, 0)), "tile_shape[1] = 0 (must be positive)"),
    (lambda: sk.Gzip2(tile_shape=(-3, 5), heap_format="X"), "tile_shape[0] = -3 (must be positive)"),
    (lambda: sk.Hcompress1(tile_shape=(2, 2, 2), heap_format="bad"),
     "Hcompress1 only supports 2-D tiles; got tile_shape with 3 dimensions"),
    (lambda: sk.Hcompress1(tile_shape=(100,)), "Hcompress1 only supports 2-D tiles; got tile_shape with 1 dimensions"),
    (lambda: sk.Plio1(heap_format="PQ"), "heap_format must be 'P' or 'Q', got 'PQ'"),
    (lambda: sk.Rice1(heap_format=""), "heap_format must be 'P' or 'Q', got ''"),
    (lambda: sk.Gzip1(level=10), LEVEL_MSG.format(10)),
    (lambda: sk.Gzip2(level=99), LEVEL_MSG.format(99)),
    (lambda: sk.Rice1(blocksize=0), "blocksize must be > 0, got 0"),
    (lambda: sk.Rice1(blocksize=-5), "blocksize must be > 0, got -5"),
    (lambda: sk.Rice1(blocksize=4294967296), "blocksize 4294967296 exceeds u32::MAX"),
    (lambda: sk.Hcompress1(scale=-1), "scale must be >= 0, got -1"),
    (lambda: sk.Hcompress1(scale=2147483648), "scale 2147483648 exceeds i32::MAX"),
    (lambda: sk.Quantize(method="dither3"), METHOD_MSG.format("dither3")),
    (lambda: sk.Quantize(level=math.inf, method=" Dither3 "), METHOD_MSG.format("dither3")),
    (lambda: sk.Quantize(level=math.inf), "Quantize: level must be finite, got inf"),
    (lambda: sk.Quantize(level=math.nan), "Quantize: level must be finite, got NaN"),
])
def test_validation_messages(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


@pytest.mark.parametrize("seed", [-1, 10001, 2**40])
def test_quantize_seed_outside_the_dither_range_is_refused(seed):
    with pytest.raises(ValueError, match=r"^Quantize: seed must be in 0\.\.=10000"):
        sk.Quantize(seed=seed)


@pytest.mark.parametrize("seed", [0, 1, 2, 10000])
def test_quantize_seed_in_range(seed):
    assert sk.Quantize(seed=seed).seed == seed


@pytest.mark.parametrize("make, exc, fragment", [
    (lambda: sk.Gzip1(tile_shape="100"), TypeError, "tile_shape"),
    (lambda: sk.Rice1(tile_shape=5), TypeError, "tile_shape"),
    (lambda: sk.Rice1(tile_shape=(1.5, 2)), TypeError, "tile_shape"),
    (lambda: sk.Rice1(tile_shape=(2**70, 2)), OverflowError, "tile_shape"),
    (lambda: sk.Gzip1(level=-1), OverflowError, "level"),
    (lambda: sk.Gzip2(level=2**32), OverflowError, "level"),
    (lambda: sk.Gzip1(level=1.0), TypeError, "level"),
    (lambda: sk.Plio1(heap_format=b"P"), TypeError, "heap_format"),
    (lambda: sk.Rice1(blocksize="32"), TypeError, "blocksize"),
    (lambda: sk.Rice1(blocksize=2**64), OverflowError, "blocksize"),
    (lambda: sk.Hcompress1(smooth=1), TypeError, "smooth"),
    (lambda: sk.Quantize(method=2), TypeError, "method"),
    (lambda: sk.Quantize(level="4"), TypeError, "level"),
    (lambda: sk.Quantize(seed=1.0), TypeError, "seed"),
])
def test_argument_types(make, exc, fragment):
    with pytest.raises(exc) as e:
        make()
    assert fragment in str(e.value)


def test_equality_is_field_wise_within_one_class():
    assert sk.Gzip1(level=6) == sk.Gzip1(level=6)
    assert sk.Gzip1() != sk.Gzip1(level=6)
    assert sk.Gzip1(level=6) != sk.Gzip2(level=6)
    assert not (sk.Gzip1() == sk.Gzip2())
    assert sk.Rice1(tile_shape=(1, 10)) == sk.Rice1(tile_shape=[1, 10], heap_format="p")
    assert sk.Rice1(tile_shape=(1, 10)) != sk.Rice1()
    assert sk.Hcompress1(smooth=True) != sk.Hcompress1()
    assert sk.Plio1() == sk.Plio1()
    assert sk.Quantize(method="nodither") == sk.Quantize(method="no_dither")
    assert sk.Quantize(seed=1) != sk.Quantize()


def test_comparison_with_other_types_is_not_implemented():
    assert sk.Gzip1().__eq__(5) is NotImplemented
    assert sk.Quantize().__ne__("x") is NotImplemented
    assert sk.Plio1() != "PLIO_1"
    with pytest.raises(TypeError):
        sk.Rice1() < sk.Rice1()


def test_equal_objects_hash_alike():
    assert hash(sk.Gzip2(level=3)) == hash(sk.Gzip2(level=3))
    assert len({sk.Rice1(), sk.Rice1(), sk.Rice1(blocksize=8)}) == 2
    assert len({sk.Quantize(), sk.Quantize(level=4)}) == 1


@pytest.mark.parametrize("obj, attr, value", [
    (sk.Gzip1(), "level", 3),
    (sk.Rice1(), "blocksize", 8),
    (sk.Hcompress1(), "scale", 2),
    (sk.Plio1(), "tile_shape", (1, 2)),
    (sk.Quantize(), "seed", 5),
    (sk.Quantize(), "method", "dither2"),
])
def test_objects_are_immutable(obj, attr, value):
    before = repr(obj)
    with pytest.raises(AttributeError):
        setattr(obj, attr, value)
    with pytest.raises(AttributeError):
        obj.new_attribute = 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(TypeError):
            obj.__init__()  # a second initialisation is refused
    assert repr(obj) == before


def test_classes_are_documented():
    for cls in ALGORITHM_CLASSES + [sk.Quantize]:
        assert cls.__doc__
    assert "slowest" in sk.Rice1.tile_shape.__doc__
    assert "None" in sk.Gzip1.level.__doc__
