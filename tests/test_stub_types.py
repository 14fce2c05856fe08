"""The shipped type stub: mypy accepts everyday code and reports mistakes, and the stub covers the module."""

import ast
import inspect
import os
import pathlib
import re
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


def _mypy(tmp_path, *files):
    """mypy's error lines {(file name, line number)} and its whole output, with its default strictness."""
    _stub_path()
    pytest.importorskip("mypy")
    # mypy reads the stub of the skyloom under test, wherever it was imported from.
    package_root = str(pathlib.Path(skyloom.__file__).absolute().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          "--show-error-codes", *map(str, files)],
                         capture_output=True, text=True, cwd=tmp_path, env=env)
    text = out.stdout + out.stderr
    errors = {(pathlib.Path(m[1]).name, int(m[2]))
              for m in re.finditer(r"^(.*?):(\d+): error:", out.stdout, re.MULTILINE)}
    return errors, text


def test_everyday_code_type_checks_without_errors(tmp_path):
    errors, text = _mypy(tmp_path, *CORRECT)
    assert errors == set(), text
    assert "Success: no issues found in 2 source files" in text, text


def test_every_mistake_is_reported_on_its_line(tmp_path):
    marked = {i for i, line in enumerate(MISTAKES.read_text().splitlines(), 1) if re.search(r"  # E(:|$)", line)}
    assert len(marked) >= 20
    errors, text = _mypy(tmp_path, MISTAKES)
    assert {line for _, line in errors} == marked, text


def _stub_classes():
    tree = ast.parse(_stub_path().read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
    functions = {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}
    return classes, functions


def _parameters(func):
    """(name, kind, default text) of a stub function's parameters, self excluded."""
    a = func.args
    positional = [(p, "positional only") for p in a.posonlyargs] + [(p, "positional or keyword") for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [(p.arg, kind, None if d is None else ast.unparse(d)) for (p, kind), d in zip(positional, defaults)]
    params += [(p.arg, "keyword only", None if d is None else ast.unparse(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return params


def _runtime_parameters(sig, drop_self):
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "positional only",
             inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional or keyword",
             inspect.Parameter.KEYWORD_ONLY: "keyword only"}
    params = list(sig.parameters.values())
    return [(p.name, kinds[p.kind], None if p.default is p.empty else repr(p.default))
            for p in params]


def _same_defaults(stub_params, runtime_params):
    """Stub defaults are source text; runtime ones values: compare them as Python values."""
    def value(text):
        return text if text is None else ast.literal_eval(text)
    return [(n, k, value(d)) for n, k, d in stub_params] == [(n, k, value(d)) for n, k, d in runtime_params]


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
                stub = _parameters(classes[name][attr])
                if stub and stub[0][0] in ("self", "cls"):
                    stub = stub[1:]
                if not _same_defaults(stub, _runtime_parameters(runtime, False)):
                    differing.append(f"{name}.{attr}: stub {stub} != runtime {list(runtime.parameters)}")
        elif callable(obj):
            if name not in functions:
                missing.append(name)
            elif not _same_defaults(_parameters(functions[name]),
                                    _runtime_parameters(inspect.signature(getattr(skyloom, name)), False)):
                differing.append(name)
    assert missing == []
    assert differing == []


def test_lookups_are_permissive_and_writers_name_their_kind():
    classes, _ = _stub_classes()
    fits = classes["FITS"]
    assert ast.unparse(fits["__enter__"].returns) == "Self"
    assert ast.unparse(fits["__getitem__"].returns) == "Any"
    assert ast.unparse(fits["__iter__"].returns) == "Iterator[Any]"
    assert ast.unparse(fits["hdus"].returns) == "list[Any]"
    assert ast.unparse(fits["write_image"].returns) == "ImageHDU"
    assert ast.unparse(fits["write_table"].returns) == "TableHDU"
