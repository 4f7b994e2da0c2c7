"""Vorn Core: High-performance C++ Rate Limiter Engine"""

from collections.abc import Sequence
from typing import SupportsIndex, SupportsInt

# What the native conversions accept: a str (sent as UTF-8), bytes or
# bytearray for byte strings; int, bool, or anything with __index__ or
# __int__ for integers. Lists may be any sequence other than str and bytes.
_Bytes = str | bytes | bytearray
_Int = SupportsInt | SupportsIndex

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
