"""Rate limiters for Python on a Redis server, with a native core."""

from _vorn_core import RedisClient

__all__ = ["RedisClient"]
