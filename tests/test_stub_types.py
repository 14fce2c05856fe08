"""The shipped type stub: mypy accepts everyday code and reports mistakes, and the stub covers the module."""

import ast
import inspect
import os
import pathlib
import re
import runpy
import subprocess
import sys

import pytest

import skyloom
from skyloom import _engine

HERE = pathlib.Path(__file__).parent
CORRECT = [HERE.parent / "examples" / "quickstart.py", HERE / "typing" / "correct_usage.py"]
MISTAKES = HERE / "typing" / "mistakes.py"


def _stub_path():
    stub = pathlib.Path(skyloom.__file__).parent / "_engine.pyi"
    if not stub.exists():
        pytest.skip("this build of skyloom has no type stub (a sanitizer build ships none)")
    return stub


def _mypy(tmp_path, *files, options=()):
    """mypy's error lines {(file name, line number)} and its whole output, with its default strictness
    unless `options` say otherwise."""
    _stub_path()
    pytest.importorskip("mypy")
    # mypy reads the stub of the skyloom under test, wherever it was imported from.
    package_root = str(pathlib.Path(skyloom.__file__).absolute().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          "--show-error-codes", *options, *map(str, files)],
                         capture_output=True, text=True, cwd=tmp_path, env=env)
    text = out.stdout + out.stderr
    errors = {(pathlib.Path(m[1]).name, int(m[2]))
              for m in re.finditer(r"^(.*?):(\d+): error:", out.stdout, re.MULTILINE)}
    return errors, text


def test_everyday_code_type_checks_without_errors(tmp_path):
    errors, text = _mypy(tmp_path, *CORRECT)
    assert errors == set(), text
    assert "Success: no issues found in 2 source files" in text, text


def test_the_version_is_exported_under_strict_checking(tmp_path):
    # --strict forbids implicit re-exports: the package must export __version__ itself.
    script = tmp_path / "version.py"
    script.write_text("import skyloom\n\nversion: str = skyloom.__version__\nprint(version)\n")
    errors, text = _mypy(tmp_path, script, options=["--strict"])
    assert errors == set(), text
    assert "Success: no issues found in 1 source file" in text, text


def test_the_everyday_code_runs(tmp_path, capsys):
    # What mypy must accept is correct code: it runs as written.
    module = runpy.run_path(str(CORRECT[1]))
    module["tour"](tmp_path / "tour.fits")
    with skyloom.FITS(tmp_path / "tour.fits") as f:
        assert isinstance(f["ZI"], skyloom.CompressedImageHDU) and f["ZI"].shape == (4, 4)
        assert isinstance(f["ZT"], skyloom.CompressedTableHDU) and f["ZT"].nrows == 6


def test_every_mistake_is_reported_on_its_line(tmp_path):
    marked = {i for i, line in enumerate(MISTAKES.read_text().splitlines(), 1) if re.search(r"  # E(:|$)", line)}
    assert len(marked) >= 20
    errors, text = _mypy(tmp_path, MISTAKES)
    assert {line for _, line in errors} == marked, text


def _is_overload(func):
    return any(ast.unparse(d) in ("overload", "typing.overload") for d in func.decorator_list)


def _stub_classes():
    """{class: {name: [FunctionDef, ...]}} and {name: [FunctionDef, ...]}: several for an overloaded name."""
    tree = ast.parse(_stub_path().read_text())

    def functions(body):
        found = {}
        for f in body:
            if isinstance(f, ast.FunctionDef):
                found.setdefault(f.name, []).append(f)
        return found

    classes = {node.name: functions(node.body) for node in tree.body if isinstance(node, ast.ClassDef)}
    return classes, functions(tree.body)


def _arguments(func):
    """(name, kind, default text, annotation node) of a function's parameters, self included."""
    a = func.args
    positional = [(p, "positional only") for p in a.posonlyargs] + [(p, "positional or keyword") for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [(p.arg, kind, None if d is None else ast.unparse(d), p.annotation)
              for (p, kind), d in zip(positional, defaults)]
    params += [(p.arg, "keyword only", None if d is None else ast.unparse(d), p.annotation)
               for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return params


def _parameters(func):
    """(name, kind, default text) of a stub function's parameters, self excluded."""
    params = [(n, k, d) for n, k, d, _ in _arguments(func)]
    if params and params[0][0] in ("self", "cls"):
        params = params[1:]
    return params


def _runtime_parameters(sig):
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "positional only",
             inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional or keyword",
             inspect.Parameter.KEYWORD_ONLY: "keyword only"}
    return [(p.name, kinds[p.kind], None if p.default is p.empty else repr(p.default))
            for p in sig.parameters.values()]


def _value(text):
    return text if text is None else ast.literal_eval(text)


def _same_defaults(stub_params, runtime_params):
    """Stub defaults are source text; runtime ones values: compare them as Python values."""
    return [(n, k, _value(d)) for n, k, d in stub_params] == [(n, k, _value(d)) for n, k, d in runtime_params]


def _overload_fits(stub_params, runtime_params):
    """An overload has the runtime's parameters; it may make a defaulted one required."""
    return (len(stub_params) == len(runtime_params)
            and all((n, k) == (rn, rk) and (d is None or _value(d) == _value(rd))
                    for (n, k, d), (rn, rk, rd) in zip(stub_params, runtime_params)))


def _stub_matches(funcs, runtime):
    """Whether a stub entry (one function, or an @overload chain) declares the runtime parameters."""
    expected = _runtime_parameters(runtime)
    if len(funcs) == 1 and not _is_overload(funcs[0]):
        return _same_defaults(_parameters(funcs[0]), expected)
    return all(_is_overload(f) and _overload_fits(_parameters(f), expected) for f in funcs)


def test_the_stub_declares_every_public_callable_with_the_runtime_parameters():
    classes, functions = _stub_classes()
    missing, differing = [], []
    for name in skyloom.__all__:
        obj = getattr(_engine, name)
        if isinstance(obj, type):
            if name not in classes:
                missing.append(name)
                continue
            for attr, member in vars(obj).items():
                if attr.startswith("_") and attr != "__init__":
                    continue
                if attr == "__init__" and not hasattr(member, "__nb_signature__"):
                    continue  # made only by the engine: object's own __init__
                if attr not in classes[name]:
                    missing.append(f"{name}.{attr}")
                    continue
                if isinstance(member, property):
                    continue
                if attr == "__init__":
                    runtime = inspect.signature(getattr(skyloom, name))
                else:
                    runtime = inspect.signature(getattr(skyloom, name).__dict__[attr])
                    static = type(getattr(member, "_func", member)).__name__ == "nb_func"
                    if not static:
                        runtime = runtime.replace(parameters=list(runtime.parameters.values())[1:])
                if not _stub_matches(classes[name][attr], runtime):
                    differing.append(f"{name}.{attr}: stub {[_parameters(f) for f in classes[name][attr]]} "
                                     f"!= runtime {list(runtime.parameters)}")
        elif callable(obj):
            if name not in functions:
                missing.append(name)
            elif not _stub_matches(functions[name], inspect.signature(getattr(skyloom, name))):
                differing.append(name)
    assert missing == []
    assert differing == []


def _members(annotation):
    """The members of a union annotation as texts, with the spellings of the signature texts unified."""
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return _members(annotation.left) | _members(annotation.right)
    text = re.sub(r"(?<![\w.])(collections\.abc|typing)\.", "", ast.unparse(annotation))
    return {"bool" if text in ("Literal[True]", "Literal[False]") else text}


def _overloaded_entries():
    classes, functions = _stub_classes()
    entries = [(f"{cls}.{name}", funcs) for cls, members in classes.items() for name, funcs in members.items()]
    entries += list(functions.items())
    return [(name, funcs) for name, funcs in entries if len(funcs) > 1 or _is_overload(funcs[0])]


# What an overload may return in place of each return type of a signature
# text, besides an engine class's subclasses: a masked array is an array,
# and a call that always raises returns nothing.
_RETURN_KINDS = {"numpy.typing.NDArray[Any]": {"numpy.ma.MaskedArray[Any, Any]"}}


def _returns_a_kind_of(member, runtime_members):
    if member == "NoReturn" or member in runtime_members:
        return True
    if any(member in _RETURN_KINDS.get(r, ()) for r in runtime_members):
        return True
    cls = getattr(_engine, member, None)
    return isinstance(cls, type) and any(issubclass(cls, getattr(_engine, r)) for r in runtime_members
                                         if isinstance(getattr(_engine, r, None), type))


MASKED_READS = ["TableHDU.read", "TableHDU.read_column", "AsciiTableHDU.read", "AsciiTableHDU.read_column",
                "ColumnSubset.read", "SingleColumnSubset.read", "AsciiColumnSubset.read",
                "AsciiSingleColumnSubset.read", "ImageHDU.read", "CompressedImageHDU.read"]
REFUSED_MASKS = ["CompressedTableHDU.read", "CompressedTableHDU.read_column", "CompressedColumnSubset.read",
                 "CompressedSingleColumnSubset.read"]


def test_overloads_take_their_types_from_the_runtime_signature():
    # The overloads are written by hand beside the engine's signature texts:
    # each parameter's types must come from the signature's, all overloads
    # together must accept all of them, and each must return a kind of what
    # the signature returns.
    overloaded = dict(_overloaded_entries())
    assert {"FITS.write_image", "FITS.write_table", *MASKED_READS, *REFUSED_MASKS} <= set(overloaded)
    for qualname, funcs in overloaded.items():
        owner, _, name = qualname.rpartition(".")
        engine_func = vars(getattr(_engine, owner))[name] if owner else getattr(_engine, name)
        engine_func = getattr(engine_func, "_func", engine_func)  # behind its published signature
        (text, _doc, _values), = engine_func.__nb_signature__
        runtime = ast.parse(re.sub(r"\\(\d+)", r"_\1", text) + ": ...").body[0]
        runtime_types = {n: _members(a) for n, _, _, a in _arguments(runtime) if a is not None}
        covered = {n: set() for n in runtime_types}
        for func in funcs:
            for n, _, _, annotation in _arguments(func):
                if n not in runtime_types:
                    continue
                members = _members(annotation)
                assert members <= runtime_types[n], (qualname, n, members - runtime_types[n])
                covered[n] |= members
            runtime_returns = _members(runtime.returns)
            assert all(_returns_a_kind_of(m, runtime_returns) for m in _members(func.returns)), (
                qualname, ast.unparse(func.returns))
        assert covered == runtime_types, qualname


def test_lookups_are_permissive_and_writers_name_their_kind():
    classes, _ = _stub_classes()
    fits = classes["FITS"]
    assert ast.unparse(fits["__enter__"][0].returns) == "Self"
    assert ast.unparse(fits["__getitem__"][0].returns) == "Any"
    assert ast.unparse(fits["__iter__"][0].returns) == "Iterator[Any]"
    assert ast.unparse(fits["hdus"][0].returns) == "list[Any]"
    assert [ast.unparse(f.returns) for f in fits["write_image"]] == ["ImageHDU", "CompressedImageHDU"]
    assert [ast.unparse(f.returns) for f in fits["write_table"]] == ["TableHDU", "CompressedTableHDU", "TableHDU"]


@pytest.mark.parametrize("qualname", MASKED_READS + REFUSED_MASKS)
def test_a_masking_read_is_typed_by_its_flag(qualname):
    # The flag left False gives an array, True a masked array (a compressed
    # table refuses it), a bool known only at run time either.
    cls, name = qualname.split(".")
    overloads = _stub_classes()[0][cls][name]
    flags = [next(ast.unparse(a) for n, _, _, a in _arguments(f) if n in ("mask_null", "mask_blank"))
             for f in overloads]
    assert flags == ["Literal[False]", "Literal[True]", "bool"]
    array, masked = "numpy.typing.NDArray[Any]", "numpy.ma.MaskedArray[Any, Any]"
    expected = [array, "NoReturn", array] if qualname in REFUSED_MASKS else [array, masked, f"{array} | {masked}"]
    assert [ast.unparse(f.returns) for f in overloads] == expected
