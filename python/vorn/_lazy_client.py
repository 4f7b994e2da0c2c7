"""A client made from a URL at its first call: what the framework
integrations build from their settings."""

from __future__ import annotations

import threading
from collections.abc import Sequence

from _vorn_core import RedisClient

from ._url import redact

__all__ = ["LazyClient"]

_SCHEMES = ("redis://", "rediss://", "unix://", "redis+sentinel://", "rediss+sentinel://")


class LazyClient:
    """`RedisClient.from_url(url)`, made at the first call rather than at
    once: an app starts while its Redis is down (its limiters' failure
    policy answers meanwhile), and a worker forked after the set-up makes
    its own connections. A connection that fails raises its `RedisError`
    to that call and is tried again by the next one."""

    def __init__(self, url: str) -> None:
        if not isinstance(url, str):
            raise TypeError(f"a Redis URL must be a str, not {type(url).__name__}")
        if not url.startswith(_SCHEMES):
            raise ValueError(f"a Redis URL starts with {', '.join(_SCHEMES)}; got {redact(url)!r}")
        self.url = url
        self._client: RedisClient | None = None
        self._lock = threading.Lock()

    def client(self) -> RedisClient:
        """The client, made now if it is not yet."""
        client = self._client
        if client is None:
            with self._lock:
                if self._client is None:
                    self._client = RedisClient.from_url(self.url)
                client = self._client
        return client

    def ping(self) -> str:
        return self.client().ping()

    def load_script(self, script: str, /) -> str:
        return self.client().load_script(script)

    def eval_sha(self, sha: str, keys: Sequence[str | bytes], args: Sequence[int], /) -> tuple[int, float]:
        return self.client().eval_sha(sha, keys, args)

    def eval_script(self, sha: str, script: str, keys: Sequence[str | bytes], args: Sequence[int],
                    key_prefix: str | bytes = "", /) -> tuple[int, float]:
        return self.client().eval_script(sha, script, keys, args, key_prefix)

    def eval_script_ints(self, sha: str, script: str, keys: Sequence[str | bytes], args: Sequence[int],
                         key_prefix: str | bytes = "", /) -> list[int]:
        return self.client().eval_script_ints(sha, script, keys, args, key_prefix)

    def close(self) -> None:
        with self._lock:
            if self._client is not None:
                self._client.close()
                self._client = None
