"""Rate limiters for Python on a Redis server, with a native core.

    from vorn import RedisClient, RateLimiter, GCRA

    client = RedisClient.from_url("redis://localhost:6379")
    limiter = RateLimiter(client, GCRA(100, 60))  # 100 per minute
    decision = limiter.hit("user:42")
    if not decision.allowed:
        print(f"slow down, try again in {decision.retry_after:.3f} s")

On a Redis Cluster, give the limiter
`RedisClusterClient.from_url("redis://host1:6379,host2:6379")` instead.
"""

from _vorn_core import (
    AuthenticationError,
    NoScriptError,
    RedisClient,
    RedisClusterClient,
    RedisConnectionError,
    RedisError,
    RedisTimeoutError,
    ResponseError,
)

from .algorithms import GCRA, Algorithm, FixedWindow, SlidingWindow, TokenBucket
from .limiter import Decision, RateLimiter, RuleState, ScriptClient
from .rates import parse_rules

__version__ = "0.1.0"

__all__ = [
    "Algorithm",
    "AuthenticationError",
    "Decision",
    "FixedWindow",
    "GCRA",
    "NoScriptError",
    "RateLimiter",
    "RedisClient",
    "RedisClusterClient",
    "RedisConnectionError",
    "RedisError",
    "RedisTimeoutError",
    "ResponseError",
    "RuleState",
    "ScriptClient",
    "SlidingWindow",
    "TokenBucket",
    "parse_rules",
]
