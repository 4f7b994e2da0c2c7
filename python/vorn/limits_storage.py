"""vorn as a storage for the ``limits`` library (and so for Flask-Limiter and slowapi).

Importing this module registers six storage schemes with ``limits``::

    vorn+redis://[[user]:pass@]host[:port][/db]
    vorn+rediss://...                          (TLS)
    vorn+unix://[[user]:pass@]/path[?db=N]
    vorn+cluster://[[user]:pass@]host:port[,host:port...]
    vorn+redis+sentinel://[[user]:pass@]host[:port][,host[:port]...]/service[/db][?sentinel_password=P]
    vorn+rediss+sentinel://...                 (TLS)

and, for limits' asyncio strategies (``limits.aio``), six more::

    async+vorn+redis://...   async+vorn+rediss://...   async+vorn+unix://...
    async+vorn+redis+sentinel://...   async+vorn+rediss+sentinel://...
    async+vorn+cluster://...

served by ``vorn.aio.AsyncRedisClient`` (``AsyncRedisClusterClient``) on the
event loop's own thread,

so that ``limits.storage.storage_from_string("vorn+redis://localhost:6379")``
(or Flask-Limiter's ``storage_uri``) gives a storage backed by vorn's native
client. Keyword options of ``storage_from_string`` other than ``key_prefix``
and ``wrap_exceptions`` go to ``RedisClient.from_url`` /
``RedisClusterClient.from_url`` (``pool_size``, ``connect_timeout_ms``,
``command_timeout_ms``, ``log_file``, ``enable_console_logging``,
``ssl_ca_certs``, ``ssl_certfile``, ``ssl_keyfile``).

Every operation is one script call, atomic on the server, and every clock
reading is the server's (``TIME``), so application hosts with skewed clocks
still share one window. The native client reads two integers from a
script's reply, so the scripts encode what they return: times as whole
microseconds or milliseconds, a sliding window's two (count, time to live)
pairs as ``count * M + ttl`` with ``M`` one more than the longest time to live.

Each operation touches one Redis key (the sliding window keeps both of its
counters in one hash), so a cluster never sees a cross-slot call. The key is
``<key_prefix>:<sha256 of the limits key>``: its length does not depend on
what the application puts in its limit keys.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Final, TypeVar

import _vorn_core

from ._url import redact, redact_error
from .script import Script, lua

try:
    from limits.aio.storage import MovingWindowSupport as AsyncMovingWindowSupport
    from limits.aio.storage import SlidingWindowCounterSupport as AsyncSlidingWindowCounterSupport
    from limits.aio.storage import Storage as AsyncStorage
    from limits.errors import ConfigurationError
    from limits.storage import MovingWindowSupport, SlidingWindowCounterSupport, Storage
except ImportError as exc:  # pragma: no cover - depends on what is installed
    raise ImportError(f"vorn.limits_storage needs the limits package: pip install 'vorn[limits]' ({exc})") from exc

__all__ = ["VornAsyncClusterStorage", "VornAsyncStorage", "VornClusterStorage", "VornStorage"]

#: The clients a storage runs its scripts on.
_Client = _vorn_core.RedisClient | _vorn_core.RedisClusterClient
_AsyncClient = _vorn_core.AsyncRedisClient | _vorn_core.AsyncRedisClusterClient


# The storage's scripts, in lua/limits/. Every reply is two integers.
_NOW_US = "limits/now_us.lua"  # the server's time in microseconds, for the scripts that need it
_SLIDING_STATE = "limits/sliding_state.lua"


def _script(name: str, *parts: str) -> Script:
    return Script(lua(f"limits/{name}.lua", *parts))


# KEYS[1] counter; ARGV expiry (s), amount. The expiry is set when the
# counter is created by this increment, as limits' own storage does.
_S_INCR = _script("incr")
_S_GET = _script("get")
# {seconds, microseconds} of the moment the key expires (now when it does not).
_S_GET_EXPIRY = _script("get_expiry")
_S_CLEAR = _script("clear")
# KEYS[1] a pattern, not a key: the storage's own keys.
_S_RESET = _script("reset")
# KEYS[1] a list of entry times (microseconds), newest first, at most limit
# long; ARGV limit, expiry (s), amount. {1, 0} when acquired, {0, 0} when not.
_S_ACQUIRE_MOVING = _script("acquire_moving", _NOW_US)
# ARGV limit, expiry (s). {time of the oldest entry in the window (us), entries
# in the window}, or {now (us), 0} when the window is empty.
_S_MOVING_WINDOW = _script("moving_window", _NOW_US)
# The sliding window counter (sliding_state.lua, which every sliding script
# starts with): one hash holds the current window's count and expiry time
# (c, ct) and the previous window's (p, pt), times in server milliseconds. A
# current window with less than one expiry left to live becomes the previous
# one, and a new current window starts with an expiry of its own added: the
# same states, in one key, as limits' two keys that it renames.
# ARGV expiry (s), limit, amount. {1, 0} when acquired, {0, 0} when not.
_S_ACQUIRE_SLIDING = _script("acquire_sliding", _SLIDING_STATE)
# ARGV expiry (s). {p * M + previous ttl, c * M + current ttl} with
# M = 2 * expiry + 1 (ms), both below 2^53 so that they stay exact; {-1, -1}
# when a count is too large for that.
_S_SLIDING_WINDOW = _script("sliding_window", _SLIDING_STATE)
# The same state, plain: {count, ttl (ms)} of the previous window (ARGV[2]
# 0) or the current one (1). For counts too large for the packed reply.
_S_SLIDING_PART = _script("sliding_part", _SLIDING_STATE)

_CLIENT_OPTIONS: Final = frozenset(
    {"pool_size", "connect_timeout_ms", "command_timeout_ms", "log_file", "enable_console_logging", "ssl_ca_certs",
     "ssl_certfile", "ssl_keyfile"}
)


def _unpacked_sliding(previous: int, current: float, expiry: int) -> tuple[int, float, int, float]:
    """The two windows' (count, time to live) from the packed reply."""
    m = expiry * 2000 + 1
    p, p_ttl = divmod(previous, m)
    c, c_ttl = divmod(int(current), m)
    return p, p_ttl / 1000, c, c_ttl / 1000


def _reset_pattern(prefix: str) -> str:
    """The KEYS pattern of every key under `prefix`."""
    return re.sub(r"([*?\[\]\\])", r"\\\1", prefix) + "*"


def _key_prefix(key_prefix: object) -> str:
    """The prefix of a storage's keys: ``<key_prefix>:``."""
    if not isinstance(key_prefix, str):
        raise ConfigurationError(f"key_prefix must be a str, not {type(key_prefix).__name__}")
    return f"{key_prefix}:"


_C = TypeVar("_C")


def _connected(uri: str, options: dict[str, float | str | bool],
               connect: Callable[[str, dict[str, object]], _C]) -> _C:
    """`connect(uri, options)`, a bad URI or option value told as limits tells it."""
    try:
        return connect(uri, _client_options(uri, options))
    except ValueError as exc:  # a malformed URI or option value
        # not chained: the native message may quote the URI
        raise ConfigurationError(f"{redact(uri)}: {redact_error(str(exc), uri)}") from None


def _native_url(uri: str, prefix: str, what: str) -> str:
    """The URL the native client takes for a storage URI: `uri` without
    `prefix` (``vorn+``) in its scheme."""
    scheme, sep, rest = uri.partition("://")
    if not sep or not scheme.startswith(prefix):
        raise ConfigurationError(f"not {what} uri: {redact(uri)!r}")
    return f"{scheme.removeprefix(prefix)}://{rest}"


def _client_options(uri: str, options: dict[str, float | str | bool]) -> dict[str, object]:
    unknown = sorted(set(options) - _CLIENT_OPTIONS)
    if unknown:
        raise ConfigurationError(
            f"unknown option(s) for {uri.split('://', 1)[0]}:// storage: {', '.join(unknown)}"
            f" (accepted: {', '.join(sorted(_CLIENT_OPTIONS))}, key_prefix, wrap_exceptions)"
        )
    return dict(options)


class VornStorage(Storage, MovingWindowSupport, SlidingWindowCounterSupport):
    """Rate limit storage on one Redis server through vorn's native client.

    :param uri: ``vorn+redis://...``, ``vorn+rediss://...``, ``vorn+unix://...``,
     ``vorn+redis+sentinel://...`` or ``vorn+rediss+sentinel://...`` (the master
     of a Redis Sentinel service, followed through failovers); the rest of it
     is what ``RedisClient.from_url`` takes.
    :param key_prefix: the keys are ``<key_prefix>:<sha256 hex of the limits key>``.
    :param wrap_exceptions: wrap vorn's errors in :exc:`limits.errors.StorageError`.
    :param options: passed to ``RedisClient.from_url`` (pool_size,
     connect_timeout_ms, command_timeout_ms, log_file,
     enable_console_logging, ssl_ca_certs, ssl_certfile, ssl_keyfile).
    """

    STORAGE_SCHEME = ["vorn+redis", "vorn+rediss", "vorn+unix", "vorn+redis+sentinel", "vorn+rediss+sentinel"]
    PREFIX = "LIMITS"

    def __init__(
        self,
        uri: str,
        key_prefix: str = PREFIX,
        wrap_exceptions: bool = False,
        **options: float | str | bool,
    ) -> None:
        super().__init__(uri, wrap_exceptions=wrap_exceptions, **options)
        self._prefix = _key_prefix(key_prefix)
        self.key_prefix = key_prefix
        self._client: _Client = _connected(uri, options, self._connect)

    def _connect(self, uri: str, options: dict[str, object]) -> _Client:
        client: _Client = _vorn_core.RedisClient.from_url(
            _native_url(uri, "vorn+", "a vorn storage"), **options  # type: ignore[arg-type]
        )
        return client

    @property
    def base_exceptions(self) -> type[Exception] | tuple[type[Exception], ...]:
        """The errors of vorn's client (`vorn.RedisError`), which limits wraps when asked to."""
        return _vorn_core.RedisError

    def _run(self, script: Script, key: str, *args: int) -> tuple[int, float]:
        return script.run(self._client, [key], list(args), self._prefix)

    # Fixed window.

    def incr(self, key: str, expiry: int, amount: int = 1) -> int:
        """Adds `amount` to the counter `key`, setting its expiry (seconds) when this creates it; the new value."""
        return self._run(_S_INCR, key, expiry, amount)[0]

    def get(self, key: str) -> int:
        """The counter `key`'s value (0 when there is none)."""
        return self._run(_S_GET, key)[0]

    def get_expiry(self, key: str) -> float:
        """When the counter `key` expires, in seconds since the epoch on the server's clock (now when it has no expiry)."""
        seconds, micros = self._run(_S_GET_EXPIRY, key)
        return seconds + micros / 1e6

    def clear(self, key: str) -> None:
        """Removes `key`'s state."""
        self._run(_S_CLEAR, key)

    # Moving window.

    def acquire_entry(self, key: str, limit: int, expiry: int, amount: int = 1) -> bool:
        """Adds `amount` entries to the moving window `key` when they fit in `limit` over the last `expiry` seconds; whether they did."""
        return self._run(_S_ACQUIRE_MOVING, key, limit, expiry, amount)[0] == 1

    def get_moving_window(self, key: str, limit: int, expiry: int) -> tuple[float, int]:
        """The moving window `key`: (time of its oldest entry in the window, entries in the window)."""
        start_us, count = self._run(_S_MOVING_WINDOW, key, limit, expiry)
        return start_us / 1e6, int(count)

    # Sliding window counter: its hash is named apart from the fixed window's
    # counter for the same limit, as limits names its keys "{key}", "{key}/-1".

    @staticmethod
    def _sliding_key(key: str) -> str:
        return f"{{{key}}}"

    def acquire_sliding_window_entry(self, key: str, limit: int, expiry: int, amount: int = 1) -> bool:
        """Counts `amount` in the sliding window counter `key` when the weighted count stays within `limit`; whether it did."""
        return self._run(_S_ACQUIRE_SLIDING, self._sliding_key(key), expiry, limit, amount)[0] == 1

    def get_sliding_window(self, key: str, expiry: int) -> tuple[int, float, int, float]:
        """The sliding window counter `key`: (previous count, its time to live, current count, its time to live)."""
        previous, current = self._run(_S_SLIDING_WINDOW, self._sliding_key(key), expiry)
        if previous < 0:
            # Counts too large to share an exact integer with their time to
            # live: each window on its own (two calls, no longer one snapshot).
            p, p_ttl = self._run(_S_SLIDING_PART, self._sliding_key(key), expiry, 0)
            c, c_ttl = self._run(_S_SLIDING_PART, self._sliding_key(key), expiry, 1)
            return p, p_ttl / 1000, c, c_ttl / 1000
        return _unpacked_sliding(previous, current, expiry)

    def clear_sliding_window(self, key: str, expiry: int) -> None:
        """Removes the sliding window counter `key`."""
        self._run(_S_CLEAR, self._sliding_key(key))

    # The storage as a whole.

    def check(self) -> bool:
        """Whether the server answers a PING."""
        try:
            self._client.ping()
        except Exception:
            return False
        return True

    def reset(self) -> int | None:
        """Deletes every key with this storage's prefix (KEYS, then DEL in blocks)."""
        pattern = _reset_pattern(self._prefix)
        try:
            return self._client.eval_sha(_S_RESET.sha, [pattern], [])[0]
        except _vorn_core.NoScriptError:
            self._client.load_script(_S_RESET.source)
            return self._client.eval_sha(_S_RESET.sha, [pattern], [])[0]

    def close(self) -> None:
        """Closes the client's connections; later calls raise RedisConnectionError."""
        self._client.close()


class VornClusterStorage(VornStorage):
    """Rate limit storage on a Redis Cluster through vorn's cluster client.

    :param uri: ``vorn+cluster://[[user]:pass@]host:port[,host:port...]``
     (the seed nodes, as ``RedisClusterClient.from_url`` takes them after ``redis://``).
    """

    STORAGE_SCHEME = ["vorn+cluster"]

    def _connect(self, uri: str, options: dict[str, object]) -> _Client:
        client: _Client = _vorn_core.RedisClusterClient.from_url(
            _seeds_url(uri, "vorn+cluster"), **options  # type: ignore[arg-type]
        )
        return client

    def reset(self) -> int | None:
        """Not available: a cluster's keys are spread over shards that one script cannot reach."""
        raise NotImplementedError(_cluster_reset_refusal("vorn+cluster"))


def _seeds_url(uri: str, scheme: str) -> str:
    """The redis:// URL of the seed nodes that a `scheme`:// storage URI names."""
    given, sep, rest = uri.partition("://")
    if given != scheme or not sep:
        raise ConfigurationError(f"not a {scheme}:// storage uri: {redact(uri)!r}")
    return f"redis://{rest}"


def _cluster_reset_refusal(scheme: str) -> str:
    return (f"reset() is not supported on {scheme}:// storage: a script runs on one shard;"
            " delete the keys with the prefix on each primary instead")


class VornAsyncStorage(AsyncStorage, AsyncMovingWindowSupport, AsyncSlidingWindowCounterSupport):
    """`VornStorage` for limits' asyncio strategies (``limits.aio``), on
    ``vorn.aio.AsyncRedisClient``: the same scripts, keys and answers.

    :param uri: ``async+vorn+redis://...``, ``async+vorn+rediss://...``,
     ``async+vorn+unix://...``, or ``async+vorn+redis+sentinel://...`` and
     ``async+vorn+rediss+sentinel://...`` (the master of a Redis Sentinel
     service, followed through failovers); the rest of it is what
     ``AsyncRedisClient.from_url`` takes.
    :param key_prefix: the keys are ``<key_prefix>:<sha256 hex of the limits key>``.
    :param wrap_exceptions: wrap vorn's errors in :exc:`limits.errors.StorageError`.
    :param options: passed to ``AsyncRedisClient.from_url``.
    """

    STORAGE_SCHEME = ["async+vorn+redis", "async+vorn+rediss", "async+vorn+unix", "async+vorn+redis+sentinel",
                      "async+vorn+rediss+sentinel"]
    PREFIX = "LIMITS"

    def __init__(
        self,
        uri: str,
        key_prefix: str = PREFIX,
        wrap_exceptions: bool = False,
        **options: float | str | bool,
    ) -> None:
        super().__init__(uri, wrap_exceptions=wrap_exceptions, **options)
        self._prefix = _key_prefix(key_prefix)
        self.key_prefix = key_prefix
        # The native client's methods return futures: one coroutine less per call.
        self._client: _AsyncClient = _connected(uri, options, self._connect)

    def _connect(self, uri: str, options: dict[str, object]) -> _AsyncClient:
        if uri.startswith("async+vorn+cluster:"):
            raise ConfigurationError(f"not an async vorn storage uri: {redact(uri)!r}")
        client: _AsyncClient = _vorn_core.AsyncRedisClient.from_url(
            _native_url(uri, "async+vorn+", "an async vorn storage"), **options  # type: ignore[arg-type]
        )
        return client

    @property
    def base_exceptions(self) -> type[Exception] | tuple[type[Exception], ...]:
        """The errors of vorn's client (`vorn.RedisError`), which limits wraps when asked to."""
        return _vorn_core.RedisError

    async def _run(self, script: Script, key: str, *args: int) -> tuple[int, float]:
        return await self._client.eval_script(script.sha, script.source, [key], list(args), self._prefix)

    async def incr(self, key: str, expiry: int, amount: int = 1) -> int:
        """Adds `amount` to the counter `key`, setting its expiry (seconds) when this creates it; the new value."""
        return (await self._run(_S_INCR, key, expiry, amount))[0]

    async def get(self, key: str) -> int:
        """The counter `key`'s value (0 when there is none)."""
        return (await self._run(_S_GET, key))[0]

    async def get_expiry(self, key: str) -> float:
        """When the counter `key` expires, in seconds since the epoch on the server's clock (now when it has no expiry)."""
        seconds, micros = await self._run(_S_GET_EXPIRY, key)
        return seconds + micros / 1e6

    async def clear(self, key: str) -> None:
        """Removes `key`'s state."""
        await self._run(_S_CLEAR, key)

    async def acquire_entry(self, key: str, limit: int, expiry: int, amount: int = 1) -> bool:
        """Adds `amount` entries to the moving window `key` when they fit in `limit` over the last `expiry` seconds; whether they did."""
        return (await self._run(_S_ACQUIRE_MOVING, key, limit, expiry, amount))[0] == 1

    async def get_moving_window(self, key: str, limit: int, expiry: int) -> tuple[float, int]:
        """The moving window `key`: (time of its oldest entry in the window, entries in the window)."""
        start_us, count = await self._run(_S_MOVING_WINDOW, key, limit, expiry)
        return start_us / 1e6, int(count)

    async def acquire_sliding_window_entry(self, key: str, limit: int, expiry: int, amount: int = 1) -> bool:
        """Counts `amount` in the sliding window counter `key` when the weighted count stays within `limit`; whether it did."""
        return (await self._run(_S_ACQUIRE_SLIDING, VornStorage._sliding_key(key), expiry, limit, amount))[0] == 1

    async def get_sliding_window(self, key: str, expiry: int) -> tuple[int, float, int, float]:
        """The sliding window counter `key`: (previous count, its time to live, current count, its time to live)."""
        sliding = VornStorage._sliding_key(key)
        previous, current = await self._run(_S_SLIDING_WINDOW, sliding, expiry)
        if previous < 0:
            p, p_ttl = await self._run(_S_SLIDING_PART, sliding, expiry, 0)
            c, c_ttl = await self._run(_S_SLIDING_PART, sliding, expiry, 1)
            return p, p_ttl / 1000, c, c_ttl / 1000
        return _unpacked_sliding(previous, current, expiry)

    async def clear_sliding_window(self, key: str, expiry: int) -> None:
        """Removes the sliding window counter `key`."""
        await self._run(_S_CLEAR, VornStorage._sliding_key(key))

    async def check(self) -> bool:
        """Whether the server answers a PING."""
        try:
            await self._client.ping()
        except Exception:
            return False
        return True

    async def reset(self) -> int | None:
        """Deletes every key with this storage's prefix (KEYS, then DEL in blocks)."""
        pattern = _reset_pattern(self._prefix)
        try:
            return (await self._client.eval_sha(_S_RESET.sha, [pattern], []))[0]
        except _vorn_core.NoScriptError:
            await self._client.load_script(_S_RESET.source)
            return (await self._client.eval_sha(_S_RESET.sha, [pattern], []))[0]

    async def aclose(self) -> None:
        """Closes the client's connections; later calls raise RedisConnectionError."""
        self._client.close()


class VornAsyncClusterStorage(VornAsyncStorage):
    """`VornClusterStorage` for limits' asyncio strategies, on
    ``vorn.aio.AsyncRedisClusterClient``.

    :param uri: ``async+vorn+cluster://[[user]:pass@]host:port[,host:port...]``
     (the seed nodes, as ``AsyncRedisClusterClient.from_url`` takes them after ``redis://``).
    """

    STORAGE_SCHEME = ["async+vorn+cluster"]

    def _connect(self, uri: str, options: dict[str, object]) -> _AsyncClient:
        client: _AsyncClient = _vorn_core.AsyncRedisClusterClient.from_url(
            _seeds_url(uri, "async+vorn+cluster"), **options  # type: ignore[arg-type]
        )
        return client

    async def reset(self) -> int | None:
        """Not available: a cluster's keys are spread over shards that one script cannot reach."""
        raise NotImplementedError(_cluster_reset_refusal("async+vorn+cluster"))
