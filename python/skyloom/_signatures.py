"""Signatures of the engine's callables, readable by inspect.signature and help().

The engine's methods carry their signature as text (`__nb_signature__`), but
they are neither Python functions nor builtins with `__text_signature__`, so
inspect.signature refuses them, and on an instance they hand out a bound
method of their own kind, which inspect and pydoc do not know either.
`publish` puts each class method behind an engine `method` (static methods
and module functions behind a `function`), which holds the parsed
signature, name and docstring: looked up on the class it is the callable
tools inspect; looked up on an instance it gives a standard bound method
(types.MethodType), which inspect shows without `self` and help() documents
as a method. Calls go straight to the engine's callable, and `obj.name(...)`
makes no bound object at all. Constructors get the signature as the class's
`__signature__`.

Reading a signature text is left until a tool asks for the signature: the
import only puts the callables in place, and each signature is parsed once,
on its first `__signature__` lookup.
"""

import ast
import inspect
import re

from skyloom import _engine

_KINDS = (
    ("posonlyargs", inspect.Parameter.POSITIONAL_ONLY),
    ("args", inspect.Parameter.POSITIONAL_OR_KEYWORD),
)


class _Default:
    """A default value that is not a Python literal, shown as it is written."""

    def __init__(self, text):
        self._text = text

    def __repr__(self):
        return self._text


# The engine writes a default it holds as an object as a backslash and the
# default's index in the tuple of defaults beside the text.
_DEFAULT_REF = re.compile(r"\\(\d+)")
_REF_NAME = "_engine_default_"


def _default(node, values):
    if isinstance(node, ast.Name) and node.id.startswith(_REF_NAME):
        return values[int(node.id[len(_REF_NAME):])]
    try:
        return ast.literal_eval(node)
    except ValueError:
        return _Default(ast.unparse(node))


_OPEN, _CLOSE = "([{", ")]}"


def _top_level(text):
    """(index, character) of each character of `text` outside brackets and string literals; a closing
    bracket that closes none opened in `text` counts as outside."""
    depth, quote, escaped = 0, None, False
    for i, c in enumerate(text):
        if quote:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c in _OPEN:
            depth += 1
        elif c in _CLOSE and depth > 0:
            depth -= 1
        elif depth == 0:
            yield i, c


def _without_annotations(text):
    """'def name(params)' with each parameter's annotation and the return annotation left out.

    Annotations name types (numpy.ndarray[dtype=float32, shape=(*)] among them) that need be
    neither importable nor valid Python; a default is kept as written."""
    head, _, rest = text.partition("(")
    close = next((i for i, c in _top_level(rest) if c == ")"), None)
    if close is None:
        raise SyntaxError(f"no parameter list in {text!r}")
    inner = rest[:close]
    params, start = [], 0
    for i, c in list(_top_level(inner)) + [(len(inner), ",")]:
        if c == ",":
            params.append(inner[start:i].strip())
            start = i + 1
    kept = []
    for param in filter(None, params):
        marks = dict((c, i) for i, c in reversed(list(_top_level(param))) if c in ":=")
        colon, equals = marks.get(":"), marks.get("=")
        name = param[:colon] if colon is not None and (equals is None or colon < equals) else param
        name = name.split("=")[0].strip()
        kept.append(name if equals is None else f"{name}={param[equals + 1:].strip()}")
    return f"{head}({', '.join(kept)})"


def parse_signature(text, drop_first=False, values=()):
    """inspect.Signature of one 'def name(params) -> ret' text; annotations are left out.

    `values` holds the defaults the text refers to by number."""
    text = _DEFAULT_REF.sub(lambda m: _REF_NAME + m.group(1), _without_annotations(text.strip()))
    tree = ast.parse(text + ": ...")
    args = tree.body[0].args
    params = []
    positional = [(a, kind) for field, kind in _KINDS for a in getattr(args, field)]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for (arg, kind), default in zip(positional, defaults):
        value = inspect.Parameter.empty if default is None else _default(default, values)
        params.append(inspect.Parameter(arg.arg, kind, default=value))
    if args.vararg is not None:
        params.append(inspect.Parameter(args.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        value = inspect.Parameter.empty if default is None else _default(default, values)
        params.append(inspect.Parameter(arg.arg, inspect.Parameter.KEYWORD_ONLY, default=value))
    if args.kwarg is not None:
        params.append(inspect.Parameter(args.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    if drop_first and params:
        params = params[1:]
    return inspect.Signature(params)


def _signature_text(func):
    """The one signature text of an engine callable, or None (overloaded or unsigned: the tests name
    every public method left without a signature)."""
    texts = getattr(func, "__nb_signature__", None)
    if not texts or len(texts) != 1 or not texts[0][0]:
        return None
    return texts[0]


def _engine_signature(func, drop_first=False):
    """The inspect.Signature of an engine callable, or None (no single signature text, or an
    unreadable one)."""
    text = _signature_text(func)
    if text is None:
        return None
    text, _doc, values = text
    try:
        return parse_signature(text, drop_first, values or ())
    except (SyntaxError, ValueError):
        return None


class _ConstructorSignature:
    """A class's `__signature__`: its engine `__init__`'s without `self`, read on first lookup."""

    _UNREAD = object()

    def __init__(self, init):
        self._init = init
        self._signature = self._UNREAD

    def __get__(self, obj, owner=None):
        if self._signature is self._UNREAD:
            self._signature = _engine_signature(self._init, drop_first=True)
        return self._signature


def _published(func, bind):
    """`func` behind an engine `method` (bind) or `function`, carrying its texts; its signature is
    read when first asked for."""
    published = _engine._publish(func, bind, _engine_signature)
    published.__doc__ = func.__doc__
    published.__name__ = func.__name__
    published.__qualname__ = getattr(func, "__qualname__", func.__name__)
    published.__module__ = "skyloom"
    return published


def _publish_class(cls):
    for name, member in list(vars(cls).items()):
        kind = type(member).__name__
        if kind not in ("nb_method", "nb_func"):
            continue
        if name.startswith("__") and name != "__init__" or _signature_text(member) is None:
            continue
        if name == "__init__":
            cls.__signature__ = _ConstructorSignature(member)
        else:
            setattr(cls, name, _published(member, bind=kind == "nb_method"))


def publish(namespace):
    """Give every engine class and function in `namespace` (a module's globals) its signature."""
    for name, value in list(namespace.items()):
        if name.startswith("_"):
            continue
        if isinstance(value, type):
            _publish_class(value)
        elif type(value).__name__ == "nb_func" and _signature_text(value) is not None:
            namespace[name] = _published(value, bind=False)
