"""Stats: what a limiter decided, counted, and how long its server calls took.

Every hit and peek ends in exactly one outcome: admitted or refused by the
server (`allowed`, `refused`), refused from the refusal cache
(`refused_locally`), decided by the failure policy (`error_allowed`,
`error_denied`), an error raised to the caller (`errors`), or a refusal
admitted in shadow mode (`shadow_refused`).
"""

from __future__ import annotations

import bisect
import collections
import itertools
import threading
from collections.abc import Sequence

__all__ = ["OUTCOMES", "Stats", "Timings", "BUCKETS"]

OUTCOMES = ("allowed", "refused", "refused_locally", "error_allowed", "error_denied", "errors", "shadow_refused")

#: Upper bounds (seconds) of the call-time histogram's buckets: from a fast
#: loopback call to a stalled server's timeouts and retries.
BUCKETS = (0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5)


class Stats:
    """Counts per outcome; safe to share between threads. Each count is an
    itertools.count, whose next() is one atomic step under the interpreter
    lock: counting takes no lock of its own."""

    def __init__(self) -> None:
        self._counters = {outcome: itertools.count() for outcome in OUTCOMES}

    def count(self, outcome: str) -> None:
        next(self._counters[outcome])

    def snapshot(self) -> dict[str, int]:
        # a count's repr is "count(N)": N is the next value, the number counted
        return {outcome: int(repr(counter)[6:-1]) for outcome, counter in self._counters.items()}


class Timings:
    """A histogram of server call times: counts per bucket (the last one
    unbounded) and their sum. A call's time is only appended to a queue
    (one atomic step, no lock); the queue is folded into the buckets, under
    a lock, when it reaches `FOLD` times and when the histogram is read."""

    FOLD = 1024

    def __init__(self, buckets: Sequence[float] = BUCKETS) -> None:
        self.bounds = tuple(buckets)
        self._counts = [0] * (len(self.bounds) + 1)
        self._sum = 0.0
        self._pending: collections.deque[float] = collections.deque()
        self._lock = threading.Lock()

    def observe(self, seconds: float) -> None:
        self._pending.append(seconds)
        if len(self._pending) >= self.FOLD:
            self._fold()

    def snapshot(self) -> tuple[list[int], float]:
        """(counts per bucket, the last for times above every bound; sum of the times)."""
        with self._lock:
            self._fold_locked()
            return list(self._counts), self._sum

    def _fold(self) -> None:
        with self._lock:
            self._fold_locked()

    def _fold_locked(self) -> None:
        pending, bounds, counts = self._pending, self.bounds, self._counts
        for _ in range(len(pending)):
            seconds = pending.popleft()
            counts[bisect.bisect_left(bounds, seconds)] += 1
            self._sum += seconds
