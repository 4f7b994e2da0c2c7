"""vorn as a storage for the ``limits`` library (and so for Flask-Limiter and slowapi).

Importing this module registers four storage schemes with ``limits``::

    vorn+redis://[[user]:pass@]host[:port][/db]
    vorn+rediss://...                          (TLS)
    vorn+unix://[[user]:pass@]/path[?db=N]
    vorn+cluster://[[user]:pass@]host:port[,host:port...]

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

import hashlib
import re
from typing import Final, Protocol

import _vorn_core

try:
    from limits.errors import ConfigurationError
    from limits.storage import MovingWindowSupport, SlidingWindowCounterSupport, Storage
except ImportError as exc:  # pragma: no cover - depends on what is installed
    raise ImportError(f"vorn.limits_storage needs the limits package: pip install 'vorn[limits]' ({exc})") from exc

__all__ = ["VornClusterStorage", "VornStorage"]


class _ScriptClient(Protocol):
    def ping(self) -> str: ...
    def load_script(self, script: str, /) -> str: ...
    def eval_sha(self, sha: str, keys: list[str], args: list[int], /) -> tuple[int, float]: ...
    def eval_script(
        self, script_sha: str, script_content: str, keys: list[str], args: list[int], key_prefix: str = ""
    ) -> tuple[int, float]: ...
    def close(self) -> None: ...


# The time of the server, read in every script that needs one.
_NOW_US = """
local t = redis.call('time')
local now_us = tonumber(t[1]) * 1000000 + tonumber(t[2])
"""

# KEYS[1] counter; ARGV expiry (s), amount. The expiry is set when the
# counter is created by this increment, as limits' own storage does.
_INCR = """
local amount = tonumber(ARGV[2])
local current = redis.call('incrby', KEYS[1], amount)
if current == amount then
    redis.call('expire', KEYS[1], ARGV[1])
end
return {current, 0}
"""

_GET = """
return {tonumber(redis.call('get', KEYS[1])) or 0, 0}
"""

# {seconds, microseconds} of the moment the key expires (now when it does not).
_GET_EXPIRY = """
local t = redis.call('time')
local ttl = redis.call('ttl', KEYS[1])
if ttl < 0 then ttl = 0 end
return {tonumber(t[1]) + ttl, tonumber(t[2])}
"""

_CLEAR = """
return {redis.call('del', KEYS[1]), 0}
"""

# KEYS[1] a pattern, not a key: the storage's own keys.
_RESET = """
local keys = redis.call('keys', KEYS[1])
local deleted = 0
for i = 1, #keys, 5000 do
    deleted = deleted + redis.call('del', unpack(keys, i, math.min(i + 4999, #keys)))
end
return {deleted, 0}
"""

# KEYS[1] a list of entry times (microseconds), newest first, at most limit
# long; ARGV limit, expiry (s), amount. {1, 0} when acquired, {0, 0} when not.
_ACQUIRE_MOVING = (
    """
local limit = tonumber(ARGV[1])
local expiry = tonumber(ARGV[2])
local amount = tonumber(ARGV[3])
if amount > limit then
    return {0, 0}
end
"""
    + _NOW_US
    + """
local entry = redis.call('lindex', KEYS[1], limit - amount)
if entry and tonumber(entry) >= now_us - expiry * 1000000 then
    return {0, 0}
end
local stamp = string.format('%.0f', now_us)
local entries = {}
for i = 1, amount do
    entries[i] = stamp
end
for i = 1, #entries, 5000 do
    redis.call('lpush', KEYS[1], unpack(entries, i, math.min(i + 4999, #entries)))
end
redis.call('ltrim', KEYS[1], 0, limit - 1)
redis.call('expire', KEYS[1], expiry)
return {1, 0}
"""
)

# ARGV limit, expiry (s). {time of the oldest entry in the window (us), entries
# in the window}, or {now (us), 0} when the window is empty.
_MOVING_WINDOW = (
    """
local limit = tonumber(ARGV[1])
local expiry = tonumber(ARGV[2])
"""
    + _NOW_US
    + """
local target = now_us - expiry * 1000000
local low, high, index = 0, limit - 1, nil
while low <= high do
    local mid = math.floor((low + high) / 2)
    local value = tonumber(redis.call('lindex', KEYS[1], mid))
    if value and value >= target then
        index = mid
        low = mid + 1
    else
        high = mid - 1
    end
end
if index then
    return {tonumber(redis.call('lindex', KEYS[1], index)), index + 1}
end
return {now_us, 0}
"""
)

# The sliding window counter: one hash holds the current window's count and
# expiry time (c, ct) and the previous window's (p, pt), times in server
# milliseconds. A current window with less than one expiry left to live
# becomes the previous one, and a new current window starts with an expiry
# of its own added: the same states, in one key, as limits' two keys that
# it renames.
_SLIDING_STATE = """
local expiry = tonumber(ARGV[1]) * 1000
local t = redis.call('time')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local s = redis.call('hmget', KEYS[1], 'c', 'ct', 'p', 'pt')
local c, ct = tonumber(s[1]) or 0, tonumber(s[2]) or 0
local p, pt = tonumber(s[3]) or 0, tonumber(s[4]) or 0
if ct <= now then c, ct = 0, 0 end
if pt <= now then p, pt = 0, 0 end
local shifted = false
if ct > 0 and ct - now < expiry then
    p, pt, c, ct = c, ct, 0, ct + expiry
    shifted = true
end
local function save()
    redis.call('hset', KEYS[1], 'c', c, 'ct', ct, 'p', p, 'pt', pt)
    redis.call('pexpireat', KEYS[1], math.max(ct, pt))
end
local previous_ttl, current_ttl = 0, 0
if pt > 0 then previous_ttl = pt - now end
if ct > 0 then current_ttl = ct - now end
"""

# ARGV expiry (s), limit, amount. {1, 0} when acquired, {0, 0} when not.
_ACQUIRE_SLIDING = (
    _SLIDING_STATE
    + """
local limit = tonumber(ARGV[2])
local amount = tonumber(ARGV[3])
if amount > limit then
    return {0, 0}
end
local weighted = math.floor(p * previous_ttl / expiry) + c
if weighted + amount > limit then
    if shifted then save() end
    return {0, 0}
end
if ct > 0 then
    c = c + amount
else
    c, ct = amount, now + expiry * 2
end
save()
return {1, 0}
"""
)

# ARGV expiry (s). {p * M + previous ttl, c * M + current ttl} with
# M = 2 * expiry + 1 (ms), both below 2^53 so that they stay exact; {-1, -1}
# when a count is too large for that.
_SLIDING_WINDOW = (
    _SLIDING_STATE
    + """
if shifted then save() end
local m = expiry * 2 + 1
local previous, current = p * m + previous_ttl, c * m + current_ttl
if previous >= 9007199254740992 or current >= 9007199254740992 then
    return {-1, -1}
end
return {previous, current}
"""
)

# The same state, plain: {count, ttl (ms)} of the previous window (ARGV[2]
# 0) or the current one (1). For counts too large for the packed reply.
_SLIDING_PART = (
    _SLIDING_STATE
    + """
if shifted then save() end
if tonumber(ARGV[2]) == 0 then
    return {p, previous_ttl}
end
return {c, current_ttl}
"""
)

_CLIENT_OPTIONS: Final = frozenset(
    {"pool_size", "connect_timeout_ms", "command_timeout_ms", "log_file", "enable_console_logging", "ssl_ca_certs",
     "ssl_certfile", "ssl_keyfile"}
)


class _Script:
    """A script and its SHA1, run through ``eval_script`` (reloaded if the server lost it)."""

    __slots__ = ("source", "sha")

    def __init__(self, source: str) -> None:
        self.source = source
        self.sha = hashlib.sha1(source.encode()).hexdigest()


_S_INCR = _Script(_INCR)
_S_GET = _Script(_GET)
_S_GET_EXPIRY = _Script(_GET_EXPIRY)
_S_CLEAR = _Script(_CLEAR)
_S_RESET = _Script(_RESET)
_S_ACQUIRE_MOVING = _Script(_ACQUIRE_MOVING)
_S_MOVING_WINDOW = _Script(_MOVING_WINDOW)
_S_ACQUIRE_SLIDING = _Script(_ACQUIRE_SLIDING)
_S_SLIDING_WINDOW = _Script(_SLIDING_WINDOW)
_S_SLIDING_PART = _Script(_SLIDING_PART)


def _redacted(uri: str) -> str:
    """The URI without its credentials, for messages."""
    return re.sub(r"//[^@/]*@", "//***@", uri)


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

    :param uri: ``vorn+redis://...``, ``vorn+rediss://...`` or ``vorn+unix://...``;
     the rest of it is what ``RedisClient.from_url`` takes.
    :param key_prefix: the keys are ``<key_prefix>:<sha256 hex of the limits key>``.
    :param wrap_exceptions: wrap vorn's errors in :exc:`limits.errors.StorageError`.
    :param options: passed to ``RedisClient.from_url`` (pool_size,
     connect_timeout_ms, command_timeout_ms, log_file,
     enable_console_logging, ssl_ca_certs, ssl_certfile, ssl_keyfile).
    """

    STORAGE_SCHEME = ["vorn+redis", "vorn+rediss", "vorn+unix"]
    PREFIX = "LIMITS"

    def __init__(
        self,
        uri: str,
        key_prefix: str = PREFIX,
        wrap_exceptions: bool = False,
        **options: float | str | bool,
    ) -> None:
        super().__init__(uri, wrap_exceptions=wrap_exceptions, **options)
        if not isinstance(key_prefix, str):
            raise ConfigurationError(f"key_prefix must be a str, not {type(key_prefix).__name__}")
        self.key_prefix = key_prefix
        self._prefix = f"{key_prefix}:"
        try:
            self._client: _ScriptClient = self._connect(uri, _client_options(uri, options))
        except ValueError as exc:  # a malformed URI or option value
            raise ConfigurationError(f"{_redacted(uri)}: {exc}") from exc

    def _connect(self, uri: str, options: dict[str, object]) -> _ScriptClient:
        scheme, sep, rest = uri.partition("://")
        if not sep or not scheme.startswith("vorn+"):
            raise ConfigurationError(f"not a vorn storage uri: {_redacted(uri)!r}")
        client: _ScriptClient = _vorn_core.RedisClient.from_url(
            f"{scheme.removeprefix('vorn+')}://{rest}", **options  # type: ignore[arg-type]
        )
        return client

    @property
    def base_exceptions(self) -> type[Exception] | tuple[type[Exception], ...]:
        return _vorn_core.RedisError

    def _run(self, script: _Script, key: str, *args: int) -> tuple[int, float]:
        return self._client.eval_script(script.sha, script.source, [key], list(args), self._prefix)

    # Fixed window.

    def incr(self, key: str, expiry: int, amount: int = 1) -> int:
        return self._run(_S_INCR, key, expiry, amount)[0]

    def get(self, key: str) -> int:
        return self._run(_S_GET, key)[0]

    def get_expiry(self, key: str) -> float:
        seconds, micros = self._run(_S_GET_EXPIRY, key)
        return seconds + micros / 1e6

    def clear(self, key: str) -> None:
        self._run(_S_CLEAR, key)

    # Moving window.

    def acquire_entry(self, key: str, limit: int, expiry: int, amount: int = 1) -> bool:
        return self._run(_S_ACQUIRE_MOVING, key, limit, expiry, amount)[0] == 1

    def get_moving_window(self, key: str, limit: int, expiry: int) -> tuple[float, int]:
        start_us, count = self._run(_S_MOVING_WINDOW, key, limit, expiry)
        return start_us / 1e6, int(count)

    # Sliding window counter: its hash is named apart from the fixed window's
    # counter for the same limit, as limits names its keys "{key}", "{key}/-1".

    @staticmethod
    def _sliding_key(key: str) -> str:
        return f"{{{key}}}"

    def acquire_sliding_window_entry(self, key: str, limit: int, expiry: int, amount: int = 1) -> bool:
        return self._run(_S_ACQUIRE_SLIDING, self._sliding_key(key), expiry, limit, amount)[0] == 1

    def get_sliding_window(self, key: str, expiry: int) -> tuple[int, float, int, float]:
        previous, current = self._run(_S_SLIDING_WINDOW, self._sliding_key(key), expiry)
        if previous < 0:
            # Counts too large to share an exact integer with their time to
            # live: each window on its own (two calls, no longer one snapshot).
            p, p_ttl = self._run(_S_SLIDING_PART, self._sliding_key(key), expiry, 0)
            c, c_ttl = self._run(_S_SLIDING_PART, self._sliding_key(key), expiry, 1)
            return p, p_ttl / 1000, c, c_ttl / 1000
        m = expiry * 2000 + 1
        p, p_ttl = divmod(previous, m)
        c, c_ttl = divmod(int(current), m)
        return p, p_ttl / 1000, c, c_ttl / 1000

    def clear_sliding_window(self, key: str, expiry: int) -> None:
        self._run(_S_CLEAR, self._sliding_key(key))

    # The storage as a whole.

    def check(self) -> bool:
        try:
            self._client.ping()
        except Exception:
            return False
        return True

    def reset(self) -> int | None:
        """Deletes every key with this storage's prefix (KEYS, then DEL in blocks)."""
        pattern = re.sub(r"([*?\[\]\\])", r"\\\1", self._prefix) + "*"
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

    def _connect(self, uri: str, options: dict[str, object]) -> _ScriptClient:
        scheme, sep, rest = uri.partition("://")
        if scheme != "vorn+cluster" or not sep:
            raise ConfigurationError(f"not a vorn cluster storage uri: {_redacted(uri)!r}")
        client: _ScriptClient = _vorn_core.RedisClusterClient.from_url(
            f"redis://{rest}", **options  # type: ignore[arg-type]
        )
        return client

    def reset(self) -> int | None:
        """Not available: a cluster's keys are spread over shards that one script cannot reach."""
        raise NotImplementedError(
            "reset() is not supported on vorn+cluster:// storage: a script runs on one shard;"
            " delete the keys with the prefix on each primary instead"
        )
