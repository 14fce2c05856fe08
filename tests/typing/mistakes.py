"""Mistakes a type checker must report, each on the line marked "# E" (checked by tests/test_stub_types.py)."""

import numpy as np

import skyloom

x = np.zeros((2, 2), dtype="f4")
with skyloom.FITS("mem://", "w+") as f:
    f.write_image(x, extname=5)  # E: an int where a str is typed
    f.write_image(x, extnam="SCI")  # E: a misspelt keyword
    f.write_table({"a": x}, extver="2")  # E: a str where an int is typed
    f.create_image_hdu("f4", (2, 2), blank="0")  # E
    f.write_image(x, compress=5)  # E: not a compression setting
    f.write_image(x, quantize="dither1")  # E
    f.write_imag(x)  # E: the context manager yields a FITS
    print(f[1.5])  # E: neither a position nor a name
    f.create_table_hdu(np.dtype([("a", "i4")]), nrows="3")  # E
    image = f.write_image(x)
    hdr = image.header
    hdr.add_comment(5)  # E
    hdr.get(0)  # E
    image.read(scale="yes")  # E
    image.write(x, start=3)  # E
    table = f.write_table({"a": np.arange(3)})
    table.read(colums=["a"])  # E
    table.read_column(0)  # E
    print(image.n_tiles)  # E: a plain write_image gives a plain ImageHDU
    f.write_image(x, compress=None).repack()  # E
    print(f.write_table({"a": np.arange(3)}, compress=False).ztile_rows)  # E
    print(table.compression)  # E
    print(table.read().mask)  # E: a read without mask_null gives a plain array
    print(image.read(mask_blank=bool(x.size)).mask)  # E: a flag known only at run time may give one
    print(table.read_column("a", scale=False).mask)  # E
skyloom.Quantize(level="high")  # E: a str level
skyloom.Quantize(method=2)  # E
skyloom.Rice1(blocksize="32")  # E
skyloom.Gzip2(level="9")  # E
skyloom.Hcompress1(smooth="no", scale=1)  # E
skyloom.FITS("x.fits", mode=1)  # E
skyloom.FITS(3)  # E
skyloom.FITS.from_bytes("SIMPLE")  # E
skyloom.is_protected_key(b"NAXIS")  # E
