"""RateLimiter: one algorithm applied to many keys on one Redis server."""

from __future__ import annotations

import threading
from dataclasses import dataclass

from _vorn_core import RedisClient

from .algorithms import MAX_TIME_MS, Algorithm

__all__ = ["Decision", "RateLimiter"]


@dataclass(frozen=True, slots=True)
class Decision:
    """The answer for one request.

    ``remaining`` is the capacity left after the call: after the request's
    cost when it was admitted, untouched when it was refused or only peeked
    at. ``retry_after`` is 0.0 when admitted, otherwise the seconds (whole
    milliseconds) until the same request would be admitted if no other
    request came in between. A Decision is true when the request is admitted.
    """

    allowed: bool
    remaining: int
    retry_after: float = 0.0

    def __bool__(self) -> bool:
        return self.allowed


class RateLimiter:
    """Applies `algorithm` to keys on the server behind `client`.

    Keys reach Redis as ``prefix + sha256(key)``; the default prefix is
    ``"vorn:<algorithm>:"`` (for example ``"vorn:gcra:"``), so algorithms
    never share state. Limiters with different figures on the same keys
    need different prefixes.

    ``hit(key, cost)`` decides and records a request in one atomic script
    call. ``cost=0`` asks without consuming anything: it is always admitted
    and reports the capacity left. ``peek(key, cost)`` answers whether such a
    request would be admitted now, without recording it.

    Both take the time from the Redis server's clock unless ``now_ms`` (Unix
    time in milliseconds) is given, which is meant for tests and simulations.
    """

    def __init__(self, client: RedisClient, algorithm: Algorithm, *, prefix: str | bytes | None = None) -> None:
        if not isinstance(algorithm, Algorithm):
            raise TypeError(f"algorithm must be a FixedWindow, SlidingWindow, TokenBucket or GCRA, "
                            f"not {type(algorithm).__name__}")
        if prefix is not None and not isinstance(prefix, (str, bytes)):
            raise TypeError(f"prefix must be str or bytes, not {type(prefix).__name__}")
        self.client = client
        self.algorithm = algorithm
        self.prefix: str | bytes = algorithm.default_prefix if prefix is None else prefix
        self._loaded = False
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"RateLimiter({self.algorithm!r}, prefix={self.prefix!r})"

    def hit(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` and record it if admitted."""
        return self._run(key, cost, now_ms, consume=True)

    def peek(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` without recording anything."""
        return self._run(key, cost, now_ms, consume=False)

    def _run(self, key: str | bytes, cost: int, now_ms: int | None, consume: bool) -> Decision:
        if not isinstance(key, (str, bytes)):
            raise TypeError(f"key must be str or bytes, not {type(key).__name__}")
        if isinstance(cost, bool) or not isinstance(cost, int):
            raise TypeError(f"cost must be an int, not {type(cost).__name__}")
        if cost < 0:
            raise ValueError(f"cost must not be negative, got {cost}")
        if cost > self.algorithm.capacity:
            raise ValueError(f"cost {cost} exceeds the capacity of {self.algorithm!r}, "
                             f"which is {self.algorithm.capacity}: such a request could never be admitted")
        if now_ms is None:
            now = -1
        elif isinstance(now_ms, bool) or not isinstance(now_ms, int):
            raise TypeError(f"now_ms must be an int, not {type(now_ms).__name__}")
        elif not 0 <= now_ms < MAX_TIME_MS:
            raise ValueError(f"now_ms must lie in [0, 2**50), got {now_ms}")
        else:
            now = now_ms
        self._load()
        algo = self.algorithm
        first, second = self.client.eval_script(
            algo.sha, algo.script, [key], algo.script_args(cost, now, consume), self.prefix)
        if first == 1:
            return Decision(True, int(second), 0.0)
        return Decision(False, -first, second / 1000.0)

    def _load(self) -> None:
        # eval_script recovers from a flushed script cache by itself, but only
        # after its retries; loading once up front keeps the first call quick.
        if self._loaded:
            return
        with self._lock:
            if not self._loaded:
                sha = self.client.load_script(self.algorithm.script)
                if sha != self.algorithm.sha:
                    raise RuntimeError(f"the server reports digest {sha} for the "
                                       f"{self.algorithm.name} script, expected {self.algorithm.sha}")
                self._loaded = True
