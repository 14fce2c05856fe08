"""A short tour of skyloom: write images to a new file, read them back
whole and by slice, edit a header, and keep a file gzip-compressed."""

import pathlib
import tempfile

import numpy as np

import skyloom

with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "example.fits"

    # Writing: every change goes straight to the file; there is no save step.
    with skyloom.FITS(path, "w+") as fits:
        fits.write_image(np.arange(12, dtype="u2").reshape(3, 4))     # the primary array
        fits.create_image_hdu("f4", (2, 3), extname="SCI")            # zero-filled at first
        fits["SCI"].write(np.array([[1.5, 2.5, 3.5], [4.5, 5.5, 6.5]], dtype="f4"))
        fits["SCI"].header["OBSERVER"] = "A. Astronomer"
        fits["SCI"].add_checksum()

    # Reading: list the HDUs, then read pixels whole or by slice.
    with skyloom.FITS(path) as fits:
        print(f"skyloom {skyloom.__version__}: {path.name} has {len(fits)} HDUs")
        print(repr(fits), end="")
        primary = fits[0].read()  # stored as int16 with BZERO = 32768, read back as uint16
        print("primary:", primary.dtype, primary.shape, primary.tolist())
        sci = fits["sci"]
        print("SCI[:, 1:]:", sci[:, 1:].tolist())
        print("observer:", sci.header["OBSERVER"], "| checksum ok:", sci.verify_checksum())

    # A .gz file is decompressed into memory and written back at close.
    packed = path.with_name("example.fits.gz")
    with skyloom.FITS(packed, "w+") as fits:
        fits.write_image(np.linspace(0, 1, 5), extname="RAMP")
    with skyloom.FITS(packed) as fits:
        print(f"{packed.name} ({packed.stat().st_size} bytes on disk):", fits["RAMP"].read().tolist())
