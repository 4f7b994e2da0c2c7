"""Prometheus metrics of limiters; needs the extra ``vorn[prometheus]``.

    from vorn.metrics import register_prometheus

    register_prometheus(limiter, "api")   # on prometheus_client's default registry

exports, per limiter name:

- ``vorn_decisions_total{limiter="api", outcome="..."}``: a counter per
  outcome of ``limiter.stats()`` (allowed, refused, refused_locally,
  error_allowed, error_denied, errors, shadow_refused);
- ``vorn_redis_call_seconds{limiter="api"}``: a histogram of the time the
  limiter's server calls take, failed ones included.

The series are fixed: keys never become labels. The counts are read from
the limiter when the registry is scraped, so a decision costs nothing more
than the limiter's own counting; only the call times are recorded as calls
end, and only once a limiter is registered.
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Iterable

from prometheus_client import REGISTRY, CollectorRegistry
from prometheus_client.core import CounterMetricFamily, HistogramMetricFamily, Metric
from prometheus_client.registry import Collector

from ._stats import OUTCOMES, Timings
from .aio import AsyncRateLimiter
from .limiter import RateLimiter

__all__ = ["register_prometheus"]


class LimiterCollector(Collector):
    """The metrics of every limiter registered on one registry."""

    def __init__(self) -> None:
        self._limiters: dict[str, RateLimiter] = {}
        self._lock = threading.Lock()

    def add(self, name: str, limiter: RateLimiter) -> None:
        with self._lock:
            if name in self._limiters:
                raise ValueError(f"a limiter named {name!r} is already registered")
            if limiter.timings is None:
                limiter.timings = Timings()
            self._limiters[name] = limiter

    def describe(self) -> Iterable[Metric]:
        return [CounterMetricFamily("vorn_decisions", "", labels=["limiter", "outcome"]),
                HistogramMetricFamily("vorn_redis_call_seconds", "", labels=["limiter"])]

    def collect(self) -> Iterable[Metric]:
        decisions = CounterMetricFamily(
            "vorn_decisions", "Decisions of a vorn rate limiter, by outcome.", labels=["limiter", "outcome"])
        calls = HistogramMetricFamily(
            "vorn_redis_call_seconds", "Time of a vorn rate limiter's calls to Redis.", labels=["limiter"])
        with self._lock:
            limiters = list(self._limiters.items())
        for name, limiter in limiters:
            counts = limiter.stats()
            for outcome in OUTCOMES:
                decisions.add_metric([name, outcome], counts[outcome])
            assert limiter.timings is not None
            per_bucket, total = limiter.timings.snapshot()
            buckets, seen = [], 0
            for bound, count in zip([*map(str, limiter.timings.bounds), "+Inf"], per_bucket):
                seen += count
                buckets.append((bound, float(seen)))
            calls.add_metric([name], buckets, total)
        return [decisions, calls]


# One collector per registry, so that several limiters share the metrics'
# names there; it lives as long as its registry.
_collectors: weakref.WeakKeyDictionary[CollectorRegistry, LimiterCollector] = weakref.WeakKeyDictionary()
_collectors_lock = threading.Lock()


def register_prometheus(limiter: RateLimiter | AsyncRateLimiter, name: str,
                        registry: CollectorRegistry | None = None) -> None:
    """Export `limiter`'s decisions and call times under ``limiter=name`` on
    `registry` (prometheus_client's default registry if None). Names are
    unique per registry."""
    if isinstance(limiter, AsyncRateLimiter):
        limiter = limiter.limiter
    if not isinstance(limiter, RateLimiter):
        raise TypeError(f"limiter must be a RateLimiter or an AsyncRateLimiter, not {type(limiter).__name__}")
    if not isinstance(name, str) or not name:
        raise ValueError(f"name must be a non-empty str, got {name!r}")
    target = REGISTRY if registry is None else registry
    with _collectors_lock:
        collector = _collectors.get(target)
        if collector is None:
            collector = _collectors[target] = LimiterCollector()
            target.register(collector)
    collector.add(name, limiter)
