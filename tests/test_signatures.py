"""The signatures tools read: inspect.signature, help() and the shipped type stubs."""

import inspect
import re
import pathlib
import subprocess
import sys

import pytest

import skyloom

PUBLISHED = [
    (skyloom.FITS, "(filename, mode='r', *, lenient=False)"),
    (skyloom.FITS.from_bytes, "(data, mode='r', *, lenient=False)"),
    (skyloom.FITS.write_table,
     "(self, data, *, names=None, extname=None, extver=None, units=None, var_dtypes=None, "
     "bit_columns=None, heap_format=None, compress=None, ztilelen=None, header=None)"),
    (skyloom.FITS.create_ascii_table_hdu,
     "(self, dtype, nrows=0, *, extname=None, extver=None, units=None, formats=None)"),
    (skyloom.TableHDU.read, "(self, *, rows=None, columns=None, scale=True, mask_null=False)"),
    (skyloom.TableHDU.insert_column,
     "(self, name, data, *, position=None, after=None, before=None, unit=None, inner_dtype=None, "
     "heap_format=None, bit_packed=False)"),
    (skyloom.ImageHDU.read, "(self, *, scale=True, mask_blank=False)"),
    (skyloom.Rice1, "(*, tile_shape=None, heap_format='P', blocksize=32)"),
    (skyloom.Quantize, "(*, level=4.0, method='dither1', seed=0)"),
    (skyloom.is_protected_key, "(key)"),
]


@pytest.mark.parametrize("func, text", PUBLISHED, ids=[getattr(f, "__qualname__", str(f)) for f, _ in PUBLISHED])
def test_inspect_reads_the_published_signature(func, text):
    assert str(inspect.signature(func)) == text


def test_every_public_method_has_a_signature_and_docstring():
    missing = []
    for name in skyloom.__all__:
        cls = getattr(skyloom, name)
        if not isinstance(cls, type):
            continue
        for attr, member in vars(cls).items():
            if attr.startswith("_") or not callable(member):
                continue
            try:
                inspect.signature(member)
            except (TypeError, ValueError):
                missing.append(f"{name}.{attr}")
    assert missing == []


def test_methods_called_through_the_class_and_the_instance_agree(tmp_path):
    import numpy as np
    with skyloom.FITS("mem://", "w+") as f:
        hdu = skyloom.FITS.write_image(f, np.arange(6, dtype="i2").reshape(2, 3))
        assert (skyloom.ImageHDU.read(hdu) == hdu.read()).all()
        again = skyloom.FITS.from_bytes(f.to_bytes())
        assert len(again) == 1


def _unwrapped(page):
    """pydoc's text with a signature it spreads over lines (one parameter a
    line, from Python 3.13 on) put back on one line."""
    return re.sub(r"\(\n((?:    .*\n)*?)\)",
                  lambda m: "(" + ", ".join(line.strip().rstrip(",") for line in m.group(1).splitlines()) + ")", page)


def test_help_shows_the_signature():
    text = subprocess.run([sys.executable, "-c", "import skyloom; help(skyloom.FITS.write_table)"],
                          capture_output=True, text=True, check=True).stdout
    assert "write_table(self, data, *, names=None" in _unwrapped(text)


def _installed_stub():
    stub = pathlib.Path(skyloom.__file__).parent / "_engine.pyi"
    if not stub.exists():
        pytest.skip("type stubs ship with the installed wheel, not with a development build")
    return stub


def test_the_package_ships_type_stubs():
    stub = _installed_stub()
    assert (stub.parent / "py.typed").exists()
    text = stub.read_text()
    assert "class FITS:" in text
    assert "def write_table(self, data: " in text


def test_a_type_checker_sees_a_wrong_keyword(tmp_path):
    _installed_stub()
    pytest.importorskip("mypy")
    script = tmp_path / "use.py"
    script.write_text("import skyloom\n"
                      "f = skyloom.FITS('x.fits', 'w+')\n"
                      "f.write_table({}, extnam='T')\n")
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(script)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert 'Unexpected keyword argument "extnam"' in out.stdout, out.stdout + out.stderr


def _public_members():
    """(class name, attribute, member) of every public method, constructor and property of the 25 classes."""
    for name in skyloom.__all__:
        cls = getattr(skyloom, name)
        if not isinstance(cls, type):
            continue
        for attr, member in vars(cls).items():
            if attr.startswith("_") and attr != "__init__":
                continue
            yield name, attr, member


def _docstring(member):
    """The text after the signature line: the engine keeps it beside the signature, a property as __doc__."""
    if isinstance(member, property):
        return member.__doc__ or ""
    func = getattr(member, "_func", member)
    signature = getattr(func, "__nb_signature__", None)
    return (signature[0][1] if signature else None) or ""


def test_every_public_method_and_property_is_documented():
    undocumented = []
    silent_on_errors = []
    for name, attr, member in _public_members():
        func = getattr(member, "_func", member)
        if attr == "__init__" and not hasattr(func, "__nb_signature__"):
            continue  # classes made only by the engine: object's own __init__
        doc = _docstring(member)
        if not doc.strip():
            undocumented.append(f"{name}.{attr}")
        elif not isinstance(member, property) and "raise" not in doc.lower():
            silent_on_errors.append(f"{name}.{attr}")
    assert undocumented == []
    assert silent_on_errors == []


def test_the_documentation_reaches_help():
    text = subprocess.run(
        [sys.executable, "-c", "import skyloom; help(skyloom.Hcompress1.__init__); help(skyloom.TableHDU.nrows)"],
        capture_output=True, text=True, check=True).stdout
    assert "`scale`: 0..2147483647" in text
    assert "The number of rows (NAXIS2)" in text


# Bound methods: what notebooks and editors ask for (`f.write_table?`,
# inspect.signature(f.write_table)) is the method looked up on an instance.

PUBLISHED_METHOD = type(vars(skyloom.FITS)["close"])
PUBLISHED_STATIC = type(vars(skyloom.FITS)["from_bytes"])
PUBLISHED_METHODS = [(getattr(skyloom, cls_name), attr) for cls_name, attr, member in _public_members()
                     if isinstance(member, (PUBLISHED_METHOD, PUBLISHED_STATIC))]


@pytest.fixture(scope="module")
def instances():
    """One live instance of every public class that has methods, from one open file."""
    import numpy as np
    f = skyloom.FITS("mem://", "w+")
    image = f.write_image(np.arange(64, dtype="i2").reshape(8, 8))
    zimage = f.write_image(np.arange(64, dtype="i2").reshape(8, 8), compress=skyloom.Rice1())
    rows = {"a": np.arange(4, dtype="i4"), "b": np.arange(4, dtype="f8")}
    table = f.write_table(rows)
    ztable = f.write_table(rows, compress=True)
    f.create_ascii_table_hdu(np.dtype([("a", "i4"), ("b", "f8")]), 4)
    ascii_table = f[len(f) - 1]
    header = image.header
    found = [f, image, zimage, table, ztable, ascii_table, header, header.edit(), image.extending(),
             zimage.extending(), ztable.appending(), table.iter()]
    found += [hdu[key] for hdu in (table, ztable, ascii_table) for key in ("a", ["a", "b"])]
    yield {type(obj): obj for obj in found}
    f.close()


def test_signatures_are_read_when_first_asked_for_and_kept():
    # The import puts the callables in place without reading any signature
    # text; the first lookup makes the signature, later ones get the same.
    script = """if True:
        import inspect, skyloom
        published = [m for name in skyloom.__all__ if isinstance(getattr(skyloom, name), type)
                     for m in vars(getattr(skyloom, name)).values() if type(m).__name__ in ("method", "function")]
        assert len(published) > 100, len(published)
        assert not any("__signature__" in vars(m) for m in published)
        assert all(type(vars(c).get("__signature__")).__name__ in ("_ConstructorSignature", "NoneType")
                   for c in vars(skyloom).values() if isinstance(c, type))
        method = vars(skyloom.FITS)["write_table"]
        first = inspect.signature(method)
        assert vars(method)["__signature__"] is first and inspect.signature(method) is first
        assert inspect.signature(skyloom.Rice1) is inspect.signature(skyloom.Rice1)
        print(repr(skyloom.is_protected_key))
    """
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "<function is_protected_key(key)>\n"


def test_the_walk_has_an_instance_of_every_class_with_methods(instances):
    assert {cls for cls, _ in PUBLISHED_METHODS} <= set(instances)


@pytest.mark.parametrize("cls, name", PUBLISHED_METHODS, ids=[f"{c.__name__}.{n}" for c, n in PUBLISHED_METHODS])
def test_a_bound_method_shows_the_class_signature_without_self(instances, cls, name):
    bound = getattr(instances[cls], name)
    unbound = inspect.signature(vars(cls)[name])
    if isinstance(vars(cls)[name], PUBLISHED_STATIC):  # nothing is bound
        assert inspect.signature(bound) == unbound
        return
    assert list(unbound.parameters)[0] == "self"
    assert inspect.signature(bound) == unbound.replace(parameters=list(unbound.parameters.values())[1:])
    assert inspect.ismethod(bound) and bound.__self__ is instances[cls]
    assert inspect.getdoc(bound) == inspect.getdoc(vars(cls)[name])


def test_help_of_a_bound_method_is_a_method_page(instances):
    import pydoc
    f = instances[skyloom.FITS]
    page = _unwrapped(pydoc.render_doc(f.write_table, renderer=pydoc.plaintext))
    title, _, decl, *body = page.splitlines()
    assert title == "Python Library Documentation: method write_table in module skyloom"
    assert decl.startswith("write_table(data, *, names=None, extname=None, extver=None")
    assert decl.endswith("method of skyloom._engine.FITS instance")
    first_doc_line = inspect.getdoc(skyloom.FITS.write_table).splitlines()[0]
    assert "    " + first_doc_line in body
    assert "nb_bound_method" not in page


@pytest.mark.parametrize("name, decl", [
    ("close", "close() method of skyloom._engine.FITS instance"),
    ("from_bytes", "from_bytes(data, mode='r', *, lenient=False)"),  # static: the same with and without an instance
])
def test_help_of_other_methods_of_an_instance(instances, name, decl):
    import pydoc
    page = pydoc.render_doc(getattr(instances[skyloom.FITS], name), renderer=pydoc.plaintext)
    assert page.splitlines()[2] == decl


def test_bound_methods_call_the_engine_with_every_kind_of_argument(instances):
    header = instances[skyloom.FITSHeader]
    get = header.get
    assert get("NAXIS") == 2
    assert get("ABSENT", 7) == 7 and get("ABSENT", default=8) == 8 and get(key="NAXIS") == 2
    with pytest.raises(TypeError):
        get(5)
    with pytest.raises(TypeError):
        get("NAXIS", nonsense=1)
    assert skyloom.FITSHeader.get(header, "NAXIS") == header.get("NAXIS") == 2
    assert skyloom.is_protected_key("NAXIS1") is True


ANNOTATED = [
    ("def read(self, rows: int | slice | None = None) -> numpy.ndarray", "(self, rows=None)"),
    ("def read(self, *, rows: int | slice | numpy.typing.ArrayLike | None = None, "
     "columns: collections.abc.Sequence[str] | None = None, scale: bool = True) "
     "-> numpy.ndarray[dtype=float32, shape=(*, *), order='C']", "(self, *, rows=None, columns=None, scale=True)"),
    ("def f(a: dict[str, int] = {'a': 1}, b: str = 'x, y: z', /, *args: int, "
     "c: Callable[[int], str] = print, **kwargs: object) -> tuple[int, str]",
     "(a={'a': 1}, b='x, y: z', /, *args, c=print, **kwargs)"),
    ("def write_image(self, data: numpy.typing.ArrayLike, *, compress: Rice1 | Quantize | None = \\0) -> ImageHDU",
     "(self, data, *, compress=<default>)"),
]


@pytest.mark.parametrize("text, expected", ANNOTATED)
def test_annotated_signature_texts_parse_without_their_annotations(text, expected):
    from skyloom._signatures import parse_signature

    class Shown:
        def __repr__(self):
            return "<default>"
    assert str(parse_signature(text, values=(Shown(),))) == expected
