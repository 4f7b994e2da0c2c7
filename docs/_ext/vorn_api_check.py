"""The API reference covers the public API: a build warning (so, with -W,
a failed build) for each public name of vorn's modules that no page
documents, and for each public name or public method without a docstring.

A module's public names are its ``__all__`` (the native module's: every
name without a leading underscore). A re-exported object counts as
documented under any of its names.
"""

from __future__ import annotations

import importlib
import inspect
from types import ModuleType
from typing import Any

from sphinx.util import logging

logger = logging.getLogger(__name__)

def _modules() -> list[str]:
    """vorn, each of its modules whose name has no leading underscore, and the native module."""
    import pkgutil

    import vorn

    names = [m.name for m in pkgutil.iter_modules(vorn.__path__, "vorn.") if not m.name.rpartition(".")[2].startswith("_")]
    return ["vorn", *sorted(names), "_vorn_core"]
# Objects whose description the reference page writes itself: the native
# RedisClient class carries no docstring of its own.
DESCRIBED_ON_PAGE = {"vorn.RedisClient", "_vorn_core.RedisClient"}


def _resolve(name: str) -> Any:
    parts = name.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj: Any = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        try:
            for attr in parts[cut:]:
                obj = getattr(obj, attr)
        except AttributeError:
            return None
        return obj
    return None


def _public(module: ModuleType) -> list[str]:
    names = getattr(module, "__all__", None)
    return list(names) if names is not None else [n for n in dir(module) if not n.startswith("_")]


def _undocumented_members(cls: type) -> list[str]:
    out = []
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(value, (staticmethod, classmethod, property)) or inspect.isroutine(value):
            if not inspect.getdoc(getattr(cls, name)):
                out.append(name)
    return out


def check(app: Any, env: Any) -> None:
    documented = set()
    for name in env.get_domain("py").objects:
        obj = _resolve(name)
        if obj is not None and (inspect.isclass(obj) or inspect.isroutine(obj) or inspect.ismodule(obj)):
            documented.add(id(obj))
    for modname in _modules():
        module = importlib.import_module(modname)
        for name in _public(module):
            obj = getattr(module, name)
            full = f"{modname}.{name}"
            if not (inspect.isclass(obj) or inspect.isroutine(obj)):
                continue
            if id(obj) not in documented:
                logger.warning("%s is public but not in the API reference", full)
            if not inspect.getdoc(obj) and full not in DESCRIBED_ON_PAGE:
                logger.warning("%s has no docstring", full)
            if inspect.isclass(obj):
                for member in _undocumented_members(obj):
                    logger.warning("%s.%s has no docstring", full, member)


def setup(app: Any) -> dict[str, Any]:
    app.connect("env-check-consistency", check)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
