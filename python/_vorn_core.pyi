"""Vorn Core: High-performance C++ Rate Limiter Engine"""

import asyncio
from collections.abc import Sequence
from types import TracebackType
from typing import SupportsIndex, SupportsInt

# What the native conversions accept: a str (sent as UTF-8), bytes or
# bytearray for byte strings; int, bool, or anything with __index__ or
# __int__ for integers. Lists may be any sequence other than str and bytes.
_Bytes = str | bytes | bytearray
_Int = SupportsInt | SupportsIndex

class RedisError(RuntimeError):
    """Any failure reported by the Redis client."""

class RedisConnectionError(RedisError):
    """The server could not be reached, or the connection was lost."""

class RedisTimeoutError(RedisConnectionError):
    """No reply came within the command timeout; the command may have run."""

class AuthenticationError(RedisError):
    """The server refused the credentials, or wants some and got none."""

class ResponseError(RedisError):
    """The server answered with an error reply."""

class NoScriptError(ResponseError):
    """The server does not hold a script with the digest given."""

class RedisClient:
    def __init__(
        self,
        host: _Bytes = "127.0.0.1",
        port: _Int = 6379,
        pool_size: _Int = 5,
        timeout_ms: _Int = 200,
        log_file: _Bytes = "vorn_debug.log",
        enable_console_logging: bool = False,
    ) -> None:
        """Initialize Redis Connection Pool"""
    @staticmethod
    def from_url(
        url: _Bytes,
        *,
        pool_size: _Int = 5,
        connect_timeout_ms: _Int = 200,
        command_timeout_ms: _Int | None = None,
        log_file: _Bytes | None = None,
        enable_console_logging: bool = False,
        ssl_ca_certs: _Bytes | None = None,
        ssl_certfile: _Bytes | None = None,
        ssl_keyfile: _Bytes | None = None,
    ) -> RedisClient:
        """Create a client from a URL: redis://[[username]:password@]host[:port][/db], rediss://... (TLS), unix://[[username]:password@]/path/to/socket[?db=N], redis+sentinel://[[username]:password@]host[:port][,host[:port]...]/service_name[/db][?sentinel_username=U&sentinel_password=P] (the master of a Redis Sentinel service, looked up again after a failover; rediss+sentinel:// for TLS). Its calls release the interpreter lock while they wait and can be interrupted with Ctrl-C."""
    def ping(self) -> str:
        """Thread-safe PING"""
    def load_script(self, arg0: _Bytes, /) -> str:
        """Cache Lua script on Redis. Returns SHA1."""
    def eval_sha(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> tuple[int, float]:
        """Execute cached script by SHA1."""
    def eval_script(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> tuple[int, float]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally."""
    def eval_sha_ints(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> list[int]:
        """Execute cached script by SHA1; its whole reply, a list of integers."""
    def eval_script_ints(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> list[int]:
        """Execute with automatic fallback, as eval_script does; its whole reply, a list of integers."""
    def close(self) -> None:
        """Close every connection. Later calls raise RedisConnectionError; closing again does nothing."""
    def __enter__(self) -> RedisClient: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...

class RedisClusterClient:
    """A client of a Redis Cluster; make one with from_url()."""

    @staticmethod
    def from_url(
        url: _Bytes,
        *,
        pool_size: _Int = 5,
        connect_timeout_ms: _Int = 200,
        command_timeout_ms: _Int | None = None,
        log_file: _Bytes | None = None,
        enable_console_logging: bool = False,
        ssl_ca_certs: _Bytes | None = None,
        ssl_certfile: _Bytes | None = None,
        ssl_keyfile: _Bytes | None = None,
    ) -> RedisClusterClient:
        """Create a Redis Cluster client from a URL naming one or more seed nodes: redis://[[username]:password@]host:port[,host:port...], or rediss://... (TLS). Its calls release the interpreter lock while they wait and can be interrupted with Ctrl-C."""
    def ping(self) -> str:
        """PING every master; PONG when all answer it."""
    def load_script(self, arg0: _Bytes, /) -> str:
        """Cache Lua script on every master. Returns SHA1."""
    def eval_sha(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> tuple[int, float]:
        """Execute cached script by SHA1 on the master that serves its keys."""
    def eval_script(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> tuple[int, float]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA) on the master that serves its keys. Hashing is performed internally."""
    def eval_sha_ints(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> list[int]:
        """Execute cached script by SHA1; its whole reply, a list of integers."""
    def eval_script_ints(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> list[int]:
        """Execute with automatic fallback, as eval_script does; its whole reply, a list of integers."""
    def close(self) -> None:
        """Close every connection. Later calls raise RedisConnectionError; closing again does nothing."""
    def __enter__(self) -> RedisClusterClient: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...

class AsyncRedisClient:
    """An asyncio client of one Redis server (or of a Sentinel service's master), its connections served on the event loop's own thread with automatic pipelining; make one with from_url(). Its methods return futures."""

    @staticmethod
    def from_url(
        url: _Bytes,
        *,
        pool_size: _Int = 2,
        connect_timeout_ms: _Int = 200,
        command_timeout_ms: _Int | None = None,
        log_file: _Bytes | None = None,
        enable_console_logging: bool = False,
        ssl_ca_certs: _Bytes | None = None,
        ssl_certfile: _Bytes | None = None,
        ssl_keyfile: _Bytes | None = None,
        max_in_flight: _Int = 1024,
    ) -> AsyncRedisClient:
        """Create an asyncio client from a URL: redis://[[username]:password@]host[:port][/db], rediss://... (TLS), unix://[[username]:password@]/path/to/socket[?db=N], redis+sentinel://[[username]:password@]host[:port][,host[:port]...]/service_name[/db][?sentinel_username=U&sentinel_password=P] (the master of a Redis Sentinel service, looked up on the event loop for every new connection and again after a failover; rediss+sentinel:// for TLS). Nothing is connected until the first call; its methods return futures of the running event loop, on whose thread its sockets are served."""
    def ping(self) -> asyncio.Future[str]:
        """PING; a future of the server's status text."""
    def load_script(self, arg0: _Bytes, /) -> asyncio.Future[str]:
        """Cache Lua script on Redis; a future of its SHA1."""
    def eval_sha(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> asyncio.Future[tuple[int, float]]:
        """Execute cached script by SHA1; a future of its first two integers, (int, float)."""
    def eval_sha_ints(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> asyncio.Future[list[int]]:
        """Execute cached script by SHA1; a future of its whole reply, an array of integers."""
    def eval_script(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> asyncio.Future[tuple[int, float]]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA); a future of (int, float). Hashing is performed internally."""
    def eval_script_ints(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> asyncio.Future[list[int]]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA); a future of the script's whole reply, an array of integers. Hashing is performed internally."""
    def close(self) -> None:
        """Close every connection. Calls in flight and later ones raise RedisConnectionError; closing again does nothing."""

class AsyncRedisClusterClient:
    """An asyncio client of a Redis Cluster, its connections served on the event loop's own thread with automatic pipelining; make one with from_url(). Its methods return futures."""

    @staticmethod
    def from_url(
        url: _Bytes,
        *,
        pool_size: _Int = 2,
        connect_timeout_ms: _Int = 200,
        command_timeout_ms: _Int | None = None,
        log_file: _Bytes | None = None,
        enable_console_logging: bool = False,
        ssl_ca_certs: _Bytes | None = None,
        ssl_certfile: _Bytes | None = None,
        ssl_keyfile: _Bytes | None = None,
        max_in_flight: _Int = 1024,
    ) -> AsyncRedisClusterClient:
        """Create an asyncio Redis Cluster client from a URL naming one or more seed nodes: redis://[[username]:password@]host[:port][,host[:port]...] or rediss://... (TLS). Nothing is connected until the first call, which reads the slot map; its methods return futures of the running event loop, on whose thread its sockets are served."""
    def ping(self) -> asyncio.Future[str]:
        """PING; a future of the server's status text."""
    def load_script(self, arg0: _Bytes, /) -> asyncio.Future[str]:
        """Cache Lua script on Redis; a future of its SHA1."""
    def eval_sha(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> asyncio.Future[tuple[int, float]]:
        """Execute cached script by SHA1; a future of its first two integers, (int, float)."""
    def eval_sha_ints(self, arg0: _Bytes, arg1: Sequence[_Bytes], arg2: Sequence[_Int], /) -> asyncio.Future[list[int]]:
        """Execute cached script by SHA1; a future of its whole reply, an array of integers."""
    def eval_script(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> asyncio.Future[tuple[int, float]]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA); a future of (int, float). Hashing is performed internally."""
    def eval_script_ints(
        self,
        script_sha: _Bytes,
        script_content: _Bytes,
        keys: Sequence[_Bytes],
        args: Sequence[_Int],
        key_prefix: _Bytes = "",
    ) -> asyncio.Future[list[int]]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA); a future of the script's whole reply, an array of integers. Hashing is performed internally."""
    def close(self) -> None:
        """Close every connection. Calls in flight and later ones raise RedisConnectionError; closing again does nothing."""

def find_sentinel_master(
    url: _Bytes, *, connect_timeout_ms: _Int = 200, ssl_ca_certs: _Bytes | None = None
) -> tuple[tuple[str, int], list[str]]:
    """Ask the sentinels of a redis+sentinel:// URL for the master of its service, as every connection of RedisClient.from_url(url) does, and check with ROLE that it is one. Returns ((host, port), [the sentinels that answered, as host:port]); raises RedisConnectionError naming every sentinel asked and what it said."""
