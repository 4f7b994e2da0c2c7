"""AsyncRedisClient and AsyncRedisClusterClient: the asyncio clients of one
Redis server (or of the master of a Redis Sentinel service) and of a Redis
Cluster.

Its connections are served on the event loop's own thread: no thread is
started and no call waits in another. Requests that tasks make during one
turn of the loop go out together, in one write per connection, and many
are in flight on each connection at once, so a few connections carry a
busy service (see "Why pool_size=2" in the documentation's asyncio quickstart).
"""

from __future__ import annotations

from collections.abc import Sequence
from types import TracebackType
from typing import SupportsIndex, SupportsInt

import _vorn_core

__all__ = ["AsyncRedisClient", "AsyncRedisClusterClient"]

_Bytes = str | bytes | bytearray
_Int = SupportsInt | SupportsIndex


_Core = _vorn_core.AsyncRedisClient | _vorn_core.AsyncRedisClusterClient


class _AsyncClient:
    """The coroutine methods both asyncio clients share, on their native core."""

    __slots__ = ("_core",)
    _core: _Core

    async def ping(self) -> str:
        """PING; the server's status text ("PONG")."""
        return await self._core.ping()

    async def load_script(self, script: _Bytes, /) -> str:
        """Cache a Lua script on the server; its SHA1."""
        return await self._core.load_script(script)

    async def eval_sha(self, sha: _Bytes, keys: Sequence[_Bytes], args: Sequence[_Int], /) -> tuple[int, float]:
        """Run a cached script by SHA1; its first two integers."""
        return await self._core.eval_sha(sha, keys, args)

    async def eval_script(self, sha: _Bytes, script: _Bytes, keys: Sequence[_Bytes], args: Sequence[_Int],
                          key_prefix: _Bytes = "", /) -> tuple[int, float]:
        """Run a script by SHA1 with its keys derived (prefix + SHA-256),
        loading it when the server has lost it; its first two integers."""
        return await self._core.eval_script(sha, script, keys, args, key_prefix)

    async def eval_sha_ints(self, sha: _Bytes, keys: Sequence[_Bytes], args: Sequence[_Int], /) -> list[int]:
        """As `eval_sha`; the script's whole reply, an array of integers."""
        return await self._core.eval_sha_ints(sha, keys, args)

    async def eval_script_ints(self, sha: _Bytes, script: _Bytes, keys: Sequence[_Bytes], args: Sequence[_Int],
                               key_prefix: _Bytes = "", /) -> list[int]:
        """As `eval_script`; the script's whole reply, an array of integers."""
        return await self._core.eval_script_ints(sha, script, keys, args, key_prefix)

    async def aclose(self) -> None:
        """Close every connection. Calls in flight and later ones raise
        RedisConnectionError; closing again does nothing."""
        self._core.close()

    def close(self) -> None:
        """`aclose` for where no coroutine can be awaited (an application's
        shutdown hook that is a plain function, or after the loop ended)."""
        self._core.close()

    async def __aexit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None,
                        traceback: TracebackType | None) -> None:
        self._core.close()

    def __repr__(self) -> str:
        return f"<{type(self).__name__} at {id(self):#x}>"


class AsyncRedisClient(_AsyncClient):
    """An asyncio client of one Redis server (or of a Sentinel service's
    master); make one with `from_url`.

    The methods are those of `RedisClient`, as coroutines, with the same
    arguments, results, exceptions and retry policy. A client belongs to
    the event loop it is first used on: using it from another running loop
    raises RuntimeError (once that loop is closed, the next loop may take it
    over). In a forked child the inherited connections are dropped unused
    and new ones opened.
    """

    __slots__ = ()
    _core: _vorn_core.AsyncRedisClient

    def __init__(self, core: _vorn_core.AsyncRedisClient) -> None:
        if not isinstance(core, _vorn_core.AsyncRedisClient):
            raise TypeError("make an AsyncRedisClient with AsyncRedisClient.from_url(url)")
        self._core = core

    @classmethod
    def from_url(cls, url: _Bytes, *, pool_size: _Int = 2, connect_timeout_ms: _Int = 200,
                 command_timeout_ms: _Int | None = None, ssl_ca_certs: _Bytes | None = None,
                 log_file: _Bytes | None = None, enable_console_logging: bool = False,
                 ssl_certfile: _Bytes | None = None, ssl_keyfile: _Bytes | None = None,
                 max_in_flight: _Int = 1024) -> AsyncRedisClient:
        """A client for the server `url` names, with the grammar of
        `RedisClient.from_url`. The URL and options are checked now
        (ValueError); nothing is connected until the first call.

        With ``redis+sentinel://`` or ``rediss+sentinel://`` every new
        connection asks the sentinels for the master, on the event loop
        without blocking it, and checks it with ROLE; a broken connection
        or a READONLY reply (a demoted master) makes the next one look it
        up again, under the retry policy. When no sentinel names a master,
        calls raise RedisConnectionError saying what each one said.

        At most `max_in_flight` requests are in flight on each connection:
        with every connection that busy (a stalled server, say), later
        calls wait, unsent, for replies to make room, first come first
        served; a call cancelled while it waits is never sent."""
        return cls(_vorn_core.AsyncRedisClient.from_url(
            url, pool_size=pool_size, connect_timeout_ms=connect_timeout_ms,
            command_timeout_ms=command_timeout_ms, log_file=log_file,
            enable_console_logging=enable_console_logging, ssl_ca_certs=ssl_ca_certs, ssl_certfile=ssl_certfile,
            ssl_keyfile=ssl_keyfile, max_in_flight=max_in_flight))

    async def __aenter__(self) -> AsyncRedisClient:
        return self


class AsyncRedisClusterClient(_AsyncClient):
    """An asyncio client of a Redis Cluster; make one with `from_url`.

    The methods are those of `RedisClusterClient`, as coroutines, with the
    same arguments, results, exceptions and retry policy: a call goes to the
    master serving its keys' slot (the keys of one call must share a slot:
    ValueError before anything is sent; a call without keys goes to the
    masters in turn), following MOVED and ASK, at most five redirections
    per attempt; ``ping`` and ``load_script`` go to every master. The slot
    map (CLUSTER SLOTS) is read by the first call, on the event loop
    without blocking it, and again after a MOVED or a lost connection. Each
    node has up to `pool_size` connections, served on the event loop as
    `AsyncRedisClient` serves its own; the same rules hold for other event
    loops and forked children.
    """

    __slots__ = ()
    _core: _vorn_core.AsyncRedisClusterClient

    def __init__(self, core: _vorn_core.AsyncRedisClusterClient) -> None:
        if not isinstance(core, _vorn_core.AsyncRedisClusterClient):
            raise TypeError("make an AsyncRedisClusterClient with AsyncRedisClusterClient.from_url(url)")
        self._core = core

    @classmethod
    def from_url(cls, url: _Bytes, *, pool_size: _Int = 2, connect_timeout_ms: _Int = 200,
                 command_timeout_ms: _Int | None = None, ssl_ca_certs: _Bytes | None = None,
                 log_file: _Bytes | None = None, enable_console_logging: bool = False,
                 ssl_certfile: _Bytes | None = None, ssl_keyfile: _Bytes | None = None,
                 max_in_flight: _Int = 1024) -> AsyncRedisClusterClient:
        """A client for the cluster whose seed nodes `url` names, with the
        grammar of `RedisClusterClient.from_url`. The URL and options are
        checked now (ValueError); nothing is connected until the first
        call. `max_in_flight` bounds the requests in flight on each
        connection, as for `AsyncRedisClient.from_url`."""
        return cls(_vorn_core.AsyncRedisClusterClient.from_url(
            url, pool_size=pool_size, connect_timeout_ms=connect_timeout_ms,
            command_timeout_ms=command_timeout_ms, log_file=log_file,
            enable_console_logging=enable_console_logging, ssl_ca_certs=ssl_ca_certs, ssl_certfile=ssl_certfile,
            ssl_keyfile=ssl_keyfile, max_in_flight=max_in_flight))

    async def __aenter__(self) -> AsyncRedisClusterClient:
        return self
