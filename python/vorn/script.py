"""Lua scripts as the server runs them: a script's source with its SHA1
digest, the package's Lua files it is put together from, and what a client
must offer to run one."""

from __future__ import annotations

import functools
import hashlib
import string
import threading
import weakref
from collections.abc import Sequence
from importlib import resources
from typing import Protocol, runtime_checkable

__all__ = ["Script", "ScriptClient", "lua"]


@runtime_checkable
class ScriptClient(Protocol):
    """What a limiter needs of a client: `RedisClient` (and any client with
    these four methods, such as a cluster client) will do."""

    def ping(self) -> str:
        """PING the server; its reply (``PONG``)."""

    def load_script(self, script: str, /) -> str:
        """Load `script` into the server's script cache; its SHA1 digest."""

    def eval_sha(self, sha: str, keys: Sequence[str | bytes], args: Sequence[int], /) -> tuple[int, float]:
        """Run the cached script `sha` on `keys` and `args`; the first two integers of its reply."""

    def eval_script(self, sha: str, script: str, keys: Sequence[str | bytes], args: Sequence[int],
                    key_prefix: str | bytes = "", /) -> tuple[int, float]:
        """Run the script by its digest, loading `script` and running it once more when the
        server lacks it; each key is sent as ``key_prefix + sha256hex(key)``."""


@functools.cache
def lua(name: str, /, *parts: str) -> str:
    """The text of the package's Lua file `name` (a path under ``lua/``).

    Blocks that several scripts share live in files of their own, named by
    `parts`: a line ``$stem`` in `name` stands for the text of the part
    ``.../stem.lua`` without its final newline.
    """
    text = resources.files(__package__).joinpath("lua", *name.split("/")).read_text(encoding="utf-8")
    if not parts:
        return text
    blocks = {part.rpartition("/")[2].removesuffix(".lua"): lua(part).removesuffix("\n") for part in parts}
    return string.Template(text).substitute(blocks)


class Script:
    """A Lua script and its SHA1 digest, the name the server's script cache
    knows it by.

    `run` goes through ``eval_script``, which loads the script again when the
    server has lost it. `load` loads it once per client before its first
    run, so that the first call does not wait for that fallback.
    """

    __slots__ = ("source", "sha", "_lock", "_loaded")

    def __init__(self, source: str) -> None:
        self.source = source
        self.sha = hashlib.sha1(source.encode("utf-8")).hexdigest()
        self._lock = threading.Lock()
        # id(client) -> a weak reference to it (the client itself when it
        # cannot be referenced weakly): the clients that hold the script
        self._loaded: dict[int, object] = {}

    def __repr__(self) -> str:
        return f"<Script {self.sha}>"

    def run(self, client: ScriptClient, keys: Sequence[str | bytes], args: Sequence[int],
            key_prefix: str | bytes = "") -> tuple[int, float]:
        """``eval_script`` of this script on `client`."""
        return client.eval_script(self.sha, self.source, keys, args, key_prefix)

    def load(self, client: ScriptClient, owner: object) -> None:
        """Loads the script on `client` unless it was loaded there already,
        checking the digest the server reports (RuntimeError naming `owner`
        when it differs). Threads that start together load it once; a failed
        load is tried again by the next call."""
        if self._holds(client):
            return
        with self._lock:
            if self._holds(client):
                return
            sha = client.load_script(self.source)
            if sha != self.sha:
                raise RuntimeError(f"the server reports digest {sha} for the script of {owner!r}, "
                                   f"expected {self.sha}")
            key, loaded = id(client), self._loaded

            def forget(_: object) -> None:
                loaded.pop(key, None)

            try:
                loaded[key] = weakref.ref(client, forget)
            except TypeError:
                loaded[key] = client

    def _holds(self, client: ScriptClient) -> bool:
        seen = self._loaded.get(id(client))
        return seen is client or (isinstance(seen, weakref.ref) and seen() is client)
