"""The four rate-limiting rules, each one Lua script run atomically on Redis.

Every algorithm means "`limit` requests per `period` seconds". Its script
decides and records a request in one server call and replies with two
integers: ``{1, remaining}`` when the request is admitted, and
``{-remaining, wait_ms}`` when it is refused (the capacity left, which is
less than the cost, and the milliseconds until the same request would be
admitted if nothing else happened meanwhile).

Time is counted in whole milliseconds throughout. The scripts read the
server's clock (``TIME``) unless a caller passes the time explicitly; a clock
that stands behind what a key has already recorded counts as the recorded
time, so decisions never depend on time running backwards.

Only integers cross the wire, and the scripts keep every intermediate value
below 2**52 so that Lua's doubles hold them exactly. That is why
``limit * period`` and ``burst * period`` (in requests x milliseconds) may not
exceed 2**50.
"""

from __future__ import annotations

import hashlib
import math
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from importlib import resources
from typing import ClassVar

__all__ = ["Algorithm", "FixedWindow", "SlidingWindow", "TokenBucket", "GCRA", "MAX_SPAN", "MAX_TIME_MS"]

#: Upper bound of limit * period_ms and burst * period_ms.
MAX_SPAN = 2**50
#: Explicit times must lie in [0, MAX_TIME_MS).
MAX_TIME_MS = 2**50


def _script(name: str) -> str:
    """A rule's whole script: the shared start (arguments, clock, helpers),
    then the rule's own part."""
    lua = resources.files(__package__).joinpath("lua")
    return "".join(lua.joinpath(part).read_text(encoding="utf-8") for part in ("common.lua", name))


def _positive_int(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value <= 0:
        raise ValueError(f"{name} must be a positive number of requests, got {value}")
    return value


def _period_ms(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"period must be a number of seconds, not {type(value).__name__}")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"period must be a finite number of seconds, got {value}")
    if value <= 0:
        raise ValueError(f"period must be positive, got {value}")
    try:
        # str() of a float is its shortest exact decimal form: 1.1 s is 1100 ms
        ms = Decimal(str(value)) * 1000
    except InvalidOperation:  # pragma: no cover - finite ints and floats always convert
        raise ValueError(f"period is not a number: {value!r}") from None
    if ms != ms.to_integral_value():
        raise ValueError(f"period must be a whole number of milliseconds, got {value} s")
    return int(ms)


class Algorithm:
    """What the four rules share: the script, its digest and the arguments."""

    #: Short name, also part of the default key prefix.
    name: ClassVar[str]
    #: The Lua source and its SHA1 digest, computed once when the class is made.
    script: ClassVar[str]
    sha: ClassVar[str]

    limit: int
    period: float
    period_ms: int

    def __init_subclass__(cls, *, script: str = "", **kwargs: object) -> None:
        super().__init_subclass__(**kwargs)
        if script:
            cls.script = _script(script)
            cls.sha = hashlib.sha1(cls.script.encode("utf-8")).hexdigest()

    @property
    def capacity(self) -> int:
        """The largest cost one request may have: the burst where the rule
        has one (it defaults to the limit), else the limit."""
        burst: int | None = getattr(self, "burst", None)
        return self.limit if burst is None else burst

    @property
    def default_prefix(self) -> str:
        return f"vorn:{self.name}:"

    def script_args(self, cost: int, now_ms: int, consume: bool) -> list[int]:
        """ARGV of the script: limit, period_ms, burst, cost, now_ms, consume."""
        return [self.limit, self.period_ms, self.capacity, cost, now_ms, 1 if consume else 0]

    def __post_init__(self) -> None:
        # Run by the dataclass __init__ of every rule: checks the figures and
        # derives the period in milliseconds.
        _positive_int("limit", self.limit)
        if getattr(self, "burst", None) is not None:
            _positive_int("burst", self.capacity)
        object.__setattr__(self, "period_ms", _period_ms(self.period))
        if self.capacity * self.period_ms > MAX_SPAN or self.limit * self.period_ms > MAX_SPAN:
            raise ValueError(
                f"{type(self).__name__}: limit (and burst) times the period in milliseconds "
                f"must not exceed 2**50, got {max(self.limit, self.capacity)} x {self.period_ms} ms")


@dataclass(frozen=True, slots=True)
class FixedWindow(Algorithm, script="fixed_window.lua"):
    """At most `limit` units in each aligned window of `period` seconds.

    Windows start at multiples of the period on the clock (Unix time), so all
    keys and hosts share the same boundaries. Cheap and exact within a window,
    but a client can use a whole window's allowance at its end and again at
    the start of the next one.
    """

    name: ClassVar[str] = "fixed"
    limit: int
    period: float
    period_ms: int = field(init=False, repr=False, compare=False)


@dataclass(frozen=True, slots=True)
class SlidingWindow(Algorithm, script="sliding_window.lua"):
    """A weighted two-window counter that approximates a sliding window.

    The units of the previous aligned window count with the share of that
    window still inside the last `period` seconds; with `e` the time since
    the current window began, a request is admitted when
    ``current + ceil(previous * (period - e) / period) + cost <= limit``.
    """

    name: ClassVar[str] = "sliding"
    limit: int
    period: float
    period_ms: int = field(init=False, repr=False, compare=False)


@dataclass(frozen=True, slots=True)
class TokenBucket(Algorithm, script="token_bucket.lua"):
    """A bucket of `burst` tokens (default: `limit`), refilled continuously
    at `limit` tokens per `period` seconds; a request takes `cost` tokens."""

    name: ClassVar[str] = "token"
    limit: int
    period: float
    burst: int | None = None
    period_ms: int = field(init=False, repr=False, compare=False)


@dataclass(frozen=True, slots=True)
class GCRA(Algorithm, script="gcra.lua"):
    """The generic cell rate algorithm: one request every `period / limit`
    seconds on average, with up to `burst` (default: `limit`) at once.

    It admits exactly what a token bucket of the same figures admits, but
    keeps a single theoretical arrival time per key instead of a token count
    and a time stamp.
    """

    name: ClassVar[str] = "gcra"
    limit: int
    period: float
    burst: int | None = None
    period_ms: int = field(init=False, repr=False, compare=False)
