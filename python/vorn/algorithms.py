"""The four rate-limiting rules, run atomically on Redis by Lua scripts.

Every algorithm means "`limit` requests per `period` seconds". A limiter's
script (one rule, or several that must all admit) decides and records a
request in one server call and replies with two integers: ``{1, remaining}``
when the request is admitted, and ``{-remaining, wait_ms}`` when it is
refused (the capacity left, which is less than the cost, and the
milliseconds until the same request would be admitted if nothing else
happened meanwhile).

Each rule's logic lives in one Lua file (``lua/<rule>.lua``) as a function
that decides without writing; `limiter_script` puts the shared start, the
parts of the rules it needs, the list of rules and the shared end
(``lua/limiter.lua``, which records only when every rule admits) together.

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

import functools
import hashlib
import math
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from importlib import resources
from typing import ClassVar

__all__ = ["Algorithm", "FixedWindow", "SlidingWindow", "TokenBucket", "GCRA", "MAX_SPAN", "MAX_TIME_MS",
           "limiter_script"]

#: Upper bound of limit * period_ms and burst * period_ms.
MAX_SPAN = 2**50
#: Explicit times must lie in [0, MAX_TIME_MS).
MAX_TIME_MS = 2**50


@functools.cache
def _lua(name: str) -> str:
    return resources.files(__package__).joinpath("lua", name).read_text(encoding="utf-8")


@functools.cache
def limiter_script(kinds: tuple[type[Algorithm], ...]) -> tuple[str, str]:
    """The script of a limiter whose rules are of these kinds, in this
    order, and its SHA1 digest. The figures travel as arguments, so all
    limiters with rules of the same kinds share one script.

    One rule keeps its fields under their own names; with several, each
    field name starts with the rule's position, so that all of a key's state
    lives in one hash (one key, hence one cluster slot).
    """
    if not kinds:
        raise ValueError("a limiter needs at least one rule")
    parts = [_lua("common.lua")]
    for kind in dict.fromkeys(kinds):
        parts.append(_lua(kind.lua_part + ".lua"))
    tags = [""] if len(kinds) == 1 else [f"{i}." for i in range(1, len(kinds) + 1)]
    parts.append(f"\nlocal rules = {{{', '.join(k.lua_part for k in kinds)}}}\n"
                 f"local tags = {{{', '.join(repr(t) for t in tags)}}}\n")
    parts.append(_lua("limiter.lua"))
    script = "".join(parts)
    return script, hashlib.sha1(script.encode("utf-8")).hexdigest()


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
    #: The rule's Lua file (without ``.lua``), also the name of its Lua table.
    lua_part: ClassVar[str]
    #: The script of a limiter with this one rule and its SHA1 digest.
    script: ClassVar[str]
    sha: ClassVar[str]

    limit: int
    period: float
    period_ms: int

    def __init_subclass__(cls, *, lua: str = "", **kwargs: object) -> None:
        super().__init_subclass__(**kwargs)
        if lua:
            cls.lua_part = lua
            cls.script, cls.sha = limiter_script((cls,))

    @property
    def capacity(self) -> int:
        """The largest cost one request may have: the burst where the rule
        has one (it defaults to the limit), else the limit."""
        burst: int | None = getattr(self, "burst", None)
        return self.limit if burst is None else burst

    @property
    def figures(self) -> str:
        """The rule and its figures, as they appear in the default key
        prefix: ``fixed:10:60000ms`` or ``gcra:10:1000ms:b10`` (limit, period
        in ms, burst where the rule has one)."""
        text = f"{self.name}:{self.limit}:{self.period_ms}ms"
        if hasattr(self, "burst"):
            text += f":b{self.capacity}"
        return text

    @property
    def default_prefix(self) -> str:
        """``vorn:<figures>:``, so that only limiters with the same rule and
        the same figures share state."""
        return f"vorn:{self.figures}:"

    def script_args(self, cost: int, now_ms: int, consume: bool) -> list[int]:
        """ARGV of the script of this rule alone: limit, period_ms, burst,
        cost, now_ms, 1 to record (0 to peek)."""
        return [*self.figure_args(), cost, now_ms, 1 if consume else 0]

    def figure_args(self) -> list[int]:
        """This rule's share of a script's ARGV: limit, period_ms, burst."""
        return [self.limit, self.period_ms, self.capacity]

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
class FixedWindow(Algorithm, lua="fixed_window"):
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
class SlidingWindow(Algorithm, lua="sliding_window"):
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
class TokenBucket(Algorithm, lua="token_bucket"):
    """A bucket of `burst` tokens (default: `limit`), refilled continuously
    at `limit` tokens per `period` seconds; a request takes `cost` tokens."""

    name: ClassVar[str] = "token"
    limit: int
    period: float
    burst: int | None = None
    period_ms: int = field(init=False, repr=False, compare=False)


@dataclass(frozen=True, slots=True)
class GCRA(Algorithm, lua="gcra"):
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
