"""skyloom: read, write and edit FITS files."""

from skyloom import _engine
from skyloom._engine import *  # noqa: F401,F403
from skyloom._engine import __version__ as __version__  # noqa: F401  (the "as" form exports it)
from skyloom._signatures import publish as _publish

__all__ = [name for name in vars(_engine) if not name.startswith("_")]

_publish(globals())
