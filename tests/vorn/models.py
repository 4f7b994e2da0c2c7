"""Reference models of the four rules, written from their definitions.

Each model keeps its state in exact fractions and decides a request the way
the rule is stated, independently of how the Lua scripts do their integer
arithmetic. `retry_ms` is found by searching for the first millisecond at
which the same request would be admitted, which relies only on admission
being monotone in time when no other request comes in.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction
from typing import Generic, TypeVar

from vorn import Decision

S = TypeVar("S")


class Model(Generic[S]):
    """`state` is None for a key that holds nothing (absent in Redis)."""

    def __init__(self, limit: int, period_ms: int, burst: int | None = None) -> None:
        self.limit = limit
        self.period = period_ms
        self.burst = limit if burst is None else burst
        self.state: S | None = None

    # Each rule fills in these two.
    def clamp(self, now: int) -> int:
        """The time at which a call at `now` is decided."""
        return now

    def evaluate(self, now: int, cost: int) -> tuple[bool, int, S | None]:
        """(admitted, capacity left before the cost, state after admitting)."""
        raise NotImplementedError

    def retry_ms(self, now: int, cost: int) -> int:
        lo, hi = 0, 1
        while not self.evaluate(now + hi, cost)[0]:
            lo, hi = hi, hi * 2
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.evaluate(now + mid, cost)[0]:
                hi = mid
            else:
                lo = mid
        return hi

    def decide(self, now: int, cost: int, consume: bool = True) -> Decision:
        now = self.clamp(now)
        admitted, left, after = self.evaluate(now, cost)
        if admitted:
            if consume and cost > 0:
                self.state = after
                return Decision(True, left - cost, 0.0)
            return Decision(True, left, 0.0)
        return Decision(False, max(0, left), self.retry_ms(now, cost) / 1000)

    def hit(self, now: int, cost: int = 1) -> Decision:
        return self.decide(now, cost, consume=True)

    def peek(self, now: int, cost: int = 1) -> Decision:
        return self.decide(now, cost, consume=False)


@dataclass(frozen=True)
class Window:
    start: int
    count: int
    previous: int = 0


class FixedWindowModel(Model[Window]):
    def window_start(self, now: int) -> int:
        return now // self.period * self.period

    def clamp(self, now: int) -> int:
        if self.state is not None and self.state.start > now:
            return self.state.start
        return now

    def evaluate(self, now: int, cost: int) -> tuple[bool, int, Window | None]:
        start = self.window_start(now)
        count = self.state.count if self.state is not None and self.state.start == start else 0
        return count + cost <= self.limit, self.limit - count, Window(start, count + cost)


class SlidingWindowModel(FixedWindowModel):
    def counts(self, now: int) -> tuple[int, int, int]:
        start = self.window_start(now)
        s = self.state
        if s is None:
            return start, 0, 0
        if s.start == start:
            return start, s.count, s.previous
        if s.start == start - self.period:
            return start, 0, s.count
        return start, 0, 0

    def evaluate(self, now: int, cost: int) -> tuple[bool, int, Window | None]:
        start, current, previous = self.counts(now)
        weight = Fraction(self.period - (now - start), self.period)
        estimate = current + previous * weight
        left = math.floor(self.limit - estimate)
        return estimate + cost <= self.limit, left, Window(start, current + cost, previous)


@dataclass(frozen=True)
class Bucket:
    updated: int
    tokens: Fraction


class TokenBucketModel(Model[Bucket]):
    def clamp(self, now: int) -> int:
        if self.state is not None and self.state.updated > now:
            return self.state.updated
        return now

    def evaluate(self, now: int, cost: int) -> tuple[bool, int, Bucket | None]:
        if self.state is None:
            tokens = Fraction(self.burst)
        else:
            refill = Fraction((now - self.state.updated) * self.limit, self.period)
            tokens = min(Fraction(self.burst), self.state.tokens + refill)
        return tokens >= cost, math.floor(tokens), Bucket(now, tokens - cost)


class GCRAModel(Model[Fraction]):
    """state: the theoretical arrival time (TAT) in ms."""

    @property
    def interval(self) -> Fraction:
        return Fraction(self.period, self.limit)

    def clamp(self, now: int) -> int:
        # The last admission happened no earlier than TAT - burst * T; the
        # service treats a clock further behind as that time, rounded down.
        if self.state is not None:
            return max(now, math.floor(self.state) - math.ceil(self.burst * self.interval))
        return now

    def evaluate(self, now: int, cost: int) -> tuple[bool, int, Fraction | None]:
        tat = now if self.state is None else max(self.state, Fraction(now))
        new_tat = tat + cost * self.interval
        tolerance = self.burst * self.interval
        left = math.floor((tolerance - (tat - now)) / self.interval)
        return new_tat - now <= tolerance, left, new_tat


MODELS: dict[str, type[Model]] = {  # type: ignore[type-arg]
    "fixed": FixedWindowModel,
    "sliding": SlidingWindowModel,
    "token": TokenBucketModel,
    "gcra": GCRAModel,
}


class AllOf:
    """Several rules that must all admit: a request is recorded by every
    rule when all of them admit it, and by none otherwise."""

    def __init__(self, models: list[Model]) -> None:  # type: ignore[type-arg]
        self.models = models

    def decide(self, now: int, cost: int, consume: bool = True) -> Decision:
        answers = [m.peek(now, cost) for m in self.models]
        least = min(a.remaining for a in answers)
        if not all(answers):
            return Decision(False, least, max(a.retry_after for a in answers if not a))
        if consume and cost > 0:
            for m in self.models:
                m.hit(now, cost)
            return Decision(True, least - cost, 0.0)
        return Decision(True, least, 0.0)

    def hit(self, now: int, cost: int = 1) -> Decision:
        return self.decide(now, cost, consume=True)

    def peek(self, now: int, cost: int = 1) -> Decision:
        return self.decide(now, cost, consume=False)
