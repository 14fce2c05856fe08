"""Tile-compressed binary tables (ZTABLE = T)."""
import pytest

import skyloom

from conftest import FIXTURES

CTABLE = FIXTURES / "ctable.fits.fz"


def ctable_hdu():
    f = skyloom.FITS(str(CTABLE))
    return f, f[1]


# Methods a compressed table does not have yet: each names what is missing
# instead of treating the tile storage as the table.
NOT_YET = [
    ("add_datasum", lambda h: h.add_datasum(), "checksums"),
    ("add_checksum", lambda h: h.add_checksum(), "checksums"),
    ("verify_datasum", lambda h: h.verify_datasum(), "checksums"),
    ("verify_checksum", lambda h: h.verify_checksum(), "checksums"),
    ("appending", lambda h: h.appending(), "writing"),
    ("extending", lambda h: h.extending(), "writing"),
]

NOT_YET_READS = [
    ("read", lambda h: h.read(), "reading"),
    ("read", lambda h: h.read(rows=[0]), "reading"),
    ("read_column", lambda h: h.read_column("i32"), "reading"),
    ("__getitem__", lambda h: h[0], "reading"),
    ("__getitem__", lambda h: h["i32"], "reading"),
    ("__getitem__", lambda h: h[0:3], "reading"),
    ("iter", lambda h: h.iter(chunksize=10), "reading"),
    ("__iter__", lambda h: list(h), "reading"),
    ("__len__", lambda h: len(h), "reading"),
    ("nrows", lambda h: h.nrows, "reading"),
    ("shape", lambda h: h.shape, "reading"),
    ("dtype", lambda h: h.dtype, "column description"),
    ("colnames", lambda h: h.colnames, "column description"),
]


@pytest.mark.parametrize("method, call, missing", NOT_YET + NOT_YET_READS)
def test_missing_methods_name_what_is_missing(tmp_path, method, call, missing):
    path = tmp_path / "c.fits"
    path.write_bytes(CTABLE.read_bytes())
    before = path.read_bytes()
    with skyloom.FITS(str(path), "r+") as f:
        h = f[1]
        assert type(h) is skyloom.CompressedTableHDU
        with pytest.raises(NotImplementedError, match=f"CompressedTableHDU.{method}: .*{missing}"):
            call(h)
    assert path.read_bytes() == before
