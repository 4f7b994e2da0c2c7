"""Vorn Core: High-performance C++ Rate Limiter Engine"""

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
        """Create a client from a URL: redis://[[username]:password@]host[:port][/db], rediss://... (TLS), unix://[[username]:password@]/path/to/socket[?db=N]. Its calls release the interpreter lock while they wait and can be interrupted with Ctrl-C."""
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
