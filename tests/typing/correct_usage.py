"""Everyday calls a type checker must accept without casts (checked by tests/test_stub_types.py)."""

import pathlib

import numpy as np

import skyloom


def tour(path: pathlib.Path) -> None:
    image = np.arange(12, dtype="f4").reshape(3, 4)
    table = {"id": np.arange(3, dtype="i4"), "flux": np.array([1.5, 2.5, 3.5])}

    with skyloom.FITS(path, "w+") as f:
        primary = f.write_image(image, extname="SCI", header={"OBSERVER": "A. Astronomer"})
        primary.write(image * 2)
        primary[0:2, 1:] = np.zeros((2, 3), dtype="f4")
        print(primary.shape[0], primary.dtype.itemsize, primary.bitpix, primary.header["NAXIS"])
        t = f.write_table(table, extname="CAT", units={"flux": "Jy"})
        t.append({"id": np.array([4], dtype="i4"), "flux": np.array([4.5])})
        f.create_image_hdu("i2", (2, 2), extname="EMPTY", blank=-1)
        f.create_table_hdu(np.dtype([("a", "i4")]), 5, extname="ZEROS")
        f.create_ascii_table_hdu(np.dtype([("n", "i4"), ("s", "U8")]), 2, formats={"n": "I6"})
        f.write_image(image, compress=skyloom.Rice1(tile_shape=(1, 4)), quantize=skyloom.Quantize(level=8, method="dither2"))
        f.write_image(image.astype("i2"), compress="GZIP_2")
        f.write_table(table, compress=True, ztilelen=2)
        f.write_table(table, compress={"flux": skyloom.Gzip2(level=9), "id": "RICE_1"})
        f.create_image_hdu("f4", (4, 4), compress=skyloom.Hcompress1(scale=0, smooth=False), quantize=skyloom.Quantize())
        f.create_image_hdu("u1", (4, 4), compress=skyloom.Plio1(heap_format="Q"))
        f.write(np.ones(3), extname="ANY")

        # Writers return the kind they create: a compressed one's own members need no check of the kind.
        zi = f.write_image(image.astype("i2"), compress="RICE_1", extname="ZI")
        print(zi.n_tiles, zi.compression.zcmptype, zi.tile_cache_size, zi.tile_cache_used)
        zi.set_tile_cache_size(1 << 20)
        zi.clear_tile_cache()
        grow: skyloom.CompressedImageExtendContext = zi.extending()
        with grow:
            zi.extend(np.zeros((1, 4), dtype="i2"))
        zi.repack()
        zt = f.write_table(table, compress=skyloom.Gzip2(), extname="ZT")
        print(zt.n_tiles, zt.ztile_rows, zt.compression["flux"], zt.tile_cache_used)
        appending: skyloom.CompressedTableAppendContext = zt.appending()
        with appending:
            zt.append(table)
        zt.repack()
        plain: skyloom.TableHDU = f.write_table(table, compress=False)
        print(plain.nrows)
        # A setting known only at run time gives the common kind.
        algorithm: str | None = "GZIP_1" if plain.nrows else None
        maybe_compressed: skyloom.ImageHDU = f.write_image(image, compress=algorithm)
        compress_table: bool = plain.nrows > 1
        print(maybe_compressed.shape, f.write_table(table, compress=compress_table).nrows)
        f.sync()

    # Lookups whose kind depends on the file: every kind's methods type-check.
    with skyloom.FITS(str(path), "r+", lenient=True) as f:
        print(len(f), 0 in f, "SCI" in f, f.filename, f.closed)
        sci = f["SCI"]
        pixels = sci.read(scale=False)
        print(pixels.mean(), sci[:, 1:].tolist(), sci[0, 0], sci[..., 0])
        cat = f["CAT"]
        rows = cat.read(rows=slice(0, 2), columns=["flux"])
        print(rows["flux"].sum(), cat.read(rows=[0, 2]).shape, cat.read_column("id", rows=[1]))
        print(cat["flux"].read(), cat["flux"][0:2], cat[["id", "flux"]].read(rows=range(2)))
        cat["flux"].write(np.array([1.0, 2.0, 3.0, 4.0]), rows=None)
        cat[0] = np.array([(9, 9.5)], dtype=cat.dtype)
        for record in cat:
            print(record["id"])
        for chunk in cat.iter(chunksize=2, columns=["id"]):
            print(chunk)
        print(cat.colnames, cat.nrows, cat.ncols, cat.units, cat.dtype.names)
        cat.insert_column("flag", np.zeros(4, dtype=bool), after="id", bit_packed=True)
        cat.delete_column("flag")
        for hdu in f:
            print(hdu.index, hdu.extname, hdu.extver, hdu.has_data, hdu.verify_checksum())
            if hdu.extname in ("SCI", "CAT"):
                hdu.add_checksum()
        for hdu in f.hdus:
            print(repr(hdu))
        ztable = f[7]
        with ztable.appending() as z:
            z.append(table)
        print(ztable.compression, ztable.n_tiles)
        zimage = f[5]
        with zimage.extending():
            zimage.extend(np.zeros((1, 4), dtype="f4"))
        print(zimage.compression.zcmptype, zimage.tile_cache_size)
        zimage.set_tile_cache_size(0)

        # Typed handles: an annotation narrows a lookup without a cast.
        typed: skyloom.ImageHDU = f[0]
        print(typed.read(mask_blank=False).shape, typed.ndim, typed.size)
        table_hdu: skyloom.TableHDU = f["CAT"]
        print(table_hdu.read(mask_null=True))

        # Masking reads give masked arrays.
        print(table_hdu.read(mask_null=True).mask, table_hdu.read_column("id", mask_null=True).mask)
        img: skyloom.ImageHDU = f["EMPTY"]
        print(img.read(mask_blank=True).mask, img.read(mask_blank=False).sum())
        column: skyloom.SingleColumnSubset = table_hdu["id"]
        print(column.read(mask_null=True).mask, table_hdu[["id"]].read(mask_null=True).mask)
        plain_or_masked = table_hdu.read(mask_null=bool(table_hdu.nrows))
        print(plain_or_masked.shape)

        # Headers: get and set.
        hdr = f[0].header
        hdr["OBJECT"] = "M31"
        hdr["EXPTIME"] = (30.0, "seconds")
        exptime = hdr.get("EXPTIME", 0.0)
        print(exptime, hdr.get("MISSING"), "OBJECT" in hdr, list(hdr), hdr.keys(), hdr.comment_of("EXPTIME"))
        hdr.set_comment("OBJECT", "target")
        hdr.add_history("made by the tour")
        hdr.update({"AIRMASS": 1.2}, copy_commentary=False)
        with hdr.edit() as h:
            h["FILTER"] = "V"
            h.add_comment("staged")
        print(hdr.to_dict(skip_protected=True), str(hdr), hdr.cards[0], skyloom.is_protected_key("NAXIS"))
        del hdr["FILTER"]

    data = pathlib.Path(path).read_bytes()
    copy = skyloom.FITS.from_bytes(data, "r")
    print(copy.to_bytes()[:80])
    copy.close()
    gzip = skyloom.Gzip2(tile_shape=[16, 16], level=None)
    rice = skyloom.Rice1(blocksize=16)
    print(skyloom.Gzip1() == gzip, gzip.tile_shape, rice.heap_format, skyloom.Quantize(seed=7).zquantiz, skyloom.__version__)
