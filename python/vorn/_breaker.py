"""Breaker: stops calling a server that keeps failing, for a while.

Closed, every call goes to the server. After `threshold` failures in a row
it opens: for `cooldown` seconds no call goes out, and the limiter decides
by its failure policy at once. Then one call goes out to probe; meanwhile
the others are still decided by the policy. A success closes the breaker;
a failure opens it for another cool-down. A probe that never reports (its
task was cancelled) holds nothing up: the next probe goes out a cool-down
after it.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable

__all__ = ["Breaker", "FAILURES", "COOLDOWN"]

#: Failures in a row that open the breaker.
FAILURES = 3
#: Seconds the breaker stays open before it lets a probe through.
COOLDOWN = 1.0


class Breaker:
    """Safe to share between threads; the closed state, the common one,
    takes no lock."""

    def __init__(self, threshold: int = FAILURES, cooldown: float = COOLDOWN,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.threshold = threshold
        self.cooldown = cooldown
        self.clock = clock
        self._failures = 0
        self._closed_until = 0.0  # while open: when the next probe may go
        self._lock = threading.Lock()

    @property
    def open(self) -> bool:
        return self._failures >= self.threshold

    def allows(self) -> bool:
        """Whether a call may go to the server now (False: decide by the policy)."""
        if self._failures < self.threshold:
            return True
        with self._lock:
            if self._failures < self.threshold:
                return True
            now = self.clock()
            if now < self._closed_until:
                return False
            self._closed_until = now + self.cooldown  # this call is the probe
            return True

    def succeeded(self) -> None:
        if self._failures:
            with self._lock:
                self._failures = 0

    def failed(self) -> None:
        with self._lock:
            self._failures += 1
            if self._failures >= self.threshold:
                self._closed_until = self.clock() + self.cooldown
