"""Signatures of the engine's callables, readable by inspect.signature and help().

The engine's methods carry their signature as text (`__nb_signature__`), but
they are neither Python functions nor builtins with `__text_signature__`, so
inspect.signature refuses them. `publish` puts each class method behind a
small descriptor that holds the parsed signature: looked up on the class it
is the callable tools inspect; looked up on an instance it hands back the
engine's own bound method, so a call costs one extra attribute step and
nothing per argument. Constructors get the signature as the class's
`__signature__`.
"""

import ast
import inspect
import re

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


def parse_signature(text, drop_first=False, values=()):
    """inspect.Signature of one 'def name(params) -> ret' text; annotations are left out.

    `values` holds the defaults the text refers to by number."""
    text = _DEFAULT_REF.sub(lambda m: _REF_NAME + m.group(1), text.strip())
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


def _engine_signature(func, drop_first=False):
    """The inspect.Signature of an engine callable, or None (overloaded or unsigned)."""
    texts = getattr(func, "__nb_signature__", None)
    if not texts or len(texts) != 1 or not texts[0][0]:
        return None
    text, _doc, values = texts[0]
    return parse_signature(text, drop_first, values or ())


class PublishedMethod:
    # A method of an engine class as the class shows it to tools (see the
    # module docstring). `static` methods are handed out as they are.

    def __init__(self, func, signature, static):
        self._func = func
        self._static = static
        self.__signature__ = signature
        self.__doc__ = func.__doc__
        self.__name__ = func.__name__
        self.__qualname__ = getattr(func, "__qualname__", func.__name__)
        self.__module__ = "skyloom"

    def __get__(self, obj, cls=None):
        if obj is None or self._static:
            return self
        return self._func.__get__(obj, cls)

    def __call__(self, *args, **kwargs):
        return self._func(*args, **kwargs)

    def __repr__(self):
        return f"<method {self.__qualname__}{self.__signature__}>"


class PublishedFunction(PublishedMethod):
    # A module-level engine function with its signature.

    def __init__(self, func, signature):
        super().__init__(func, signature, static=True)


def _publish_class(cls):
    for name, member in list(vars(cls).items()):
        kind = type(member).__name__
        if kind not in ("nb_method", "nb_func"):
            continue
        if name == "__init__":
            signature = _engine_signature(member, drop_first=True)
            if signature is not None:
                cls.__signature__ = signature
        elif not name.startswith("__"):
            signature = _engine_signature(member)
            if signature is not None:
                setattr(cls, name, PublishedMethod(member, signature, static=kind == "nb_func"))


def publish(namespace):
    """Give every engine class and function in `namespace` (a module's globals) its signature."""
    for name, value in list(namespace.items()):
        if name.startswith("_"):
            continue
        if isinstance(value, type):
            _publish_class(value)
        elif type(value).__name__ == "nb_func":
            signature = _engine_signature(value)
            if signature is not None:
                namespace[name] = PublishedFunction(value, signature)
