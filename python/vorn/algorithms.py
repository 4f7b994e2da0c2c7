"""The four rate-limiting rules, run atomically on Redis by Lua scripts.

Every algorithm means "`limit` requests per `period` seconds". A limiter's
script (one rule, or several that must all admit) decides and records a
request in one server call and replies with two integers: ``{1, remaining}``
when the request is admitted, and ``{-remaining, wait_ms}`` when it is
refused (the capacity left, which is less than the cost, and the
milliseconds until the same request would be admitted if nothing else
happened meanwhile). Two more follow for each rule, in the script's order
of the rules: the rule's own remaining capacity and the milliseconds until
its whole capacity is available again.

Each rule's logic lives in one Lua file (``lua/<rule>.lua``) as a function
that decides without writing; `limiter_script` puts the shared start, the
parts of the rules it needs and the shared end (``lua/limiter.lua``, which
records only when every rule admits), written out for the rules, together.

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
import math
import string
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from typing import ClassVar

from .script import Script, lua

__all__ = ["Algorithm", "FixedWindow", "SlidingWindow", "TokenBucket", "GCRA", "MAX_SPAN", "MAX_TIME_MS",
           "limiter_script"]

#: Upper bound of limit * period_ms and burst * period_ms.
MAX_SPAN = 2**50
#: Explicit times must lie in [0, MAX_TIME_MS).
MAX_TIME_MS = 2**50


#: Blocks of Lua that several rules' files share (``$stem`` lines in them).
_SHARED_BLOCKS = ("clock_behind_window.lua",)


@functools.cache
def limiter_script(kinds: tuple[type[Algorithm], ...]) -> Script:
    """The script of a limiter whose rules are of these kinds, in this
    order. The figures travel as arguments, so all limiters with rules of
    the same kinds share one script.

    The script is the shared start, each kind's part once, and the shared
    end with one line per rule written out: the rules run without loops or
    tables built per call. One rule keeps its fields under their own names;
    with several, each field name starts with the rule's position, so that
    all of a key's state lives in one hash (one key, hence one cluster slot).
    """
    if not kinds:
        raise ValueError("a limiter needs at least one rule")
    n = len(kinds)
    tags = [""] if n == 1 else [f"{i}." for i in range(1, n + 1)]
    names = [[f"'{tag}{field}'" for field in kind.fields] for tag, kind in zip(tags, kinds)]
    decide, waits, writes, at = [], [], [], 0
    for i, (kind, fields) in enumerate(zip(kinds, names), 1):
        figures = ", ".join(f"tonumber(ARGV[{3 * i - 3 + j}])" for j in (1, 2, 3))
        state = ", ".join(f"stored[{at + j}]" for j in range(1, len(fields) + 1))
        decide.append(f"local ok{i}, left{i}, a{i}, b{i}, f{i}, g{i} = {kind.lua_part}({figures}, cost, now, {state})")
        waits.append(f"  if not ok{i} and a{i} > wait then wait = a{i} end")
        writes += [f"{name}, b{i}[{j}]" for j, name in enumerate(fields, 1)]
        at += len(fields)
    rules = range(1, n + 1)
    end = string.Template(lua("limiter.lua")).substitute(
        cost=3 * n + 1, now=3 * n + 2, op=3 * n + 3, fields=", ".join(f for group in names for f in group),
        decide="\n".join(decide), lefts=", ".join(f"left{i}" for i in rules),
        admitted=" and ".join(f"ok{i}" for i in rules), waits="\n".join(waits), writes=", ".join(writes),
        ttls=", ".join(f"a{i}" for i in rules),
        unchanged=", ".join(f"math.max(0, left{i}), f{i}" for i in rules),
        recorded=", ".join(f"left{i} - cost, g{i}" for i in rules))
    parts = (lua(f"{kind.lua_part}.lua", *_SHARED_BLOCKS) for kind in dict.fromkeys(kinds))
    return Script("".join([lua("common.lua"), *parts, end]))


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
    #: The rule's Lua file (without ``.lua``), also the name of its Lua function.
    lua_part: ClassVar[str]
    #: The names of the fields the rule keeps in a key's hash.
    fields: ClassVar[tuple[str, ...]]
    #: The script of a limiter with this one rule and its SHA1 digest.
    script: ClassVar[str]
    sha: ClassVar[str]

    limit: int
    period: float
    period_ms: int

    def __init_subclass__(cls, *, lua: str = "", fields: tuple[str, ...] = (), **kwargs: object) -> None:
        super().__init_subclass__(**kwargs)
        if lua:
            cls.lua_part = lua
            cls.fields = fields
            script = limiter_script((cls,))
            cls.script, cls.sha = script.source, script.sha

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
class FixedWindow(Algorithm, lua="fixed_window", fields=("w", "n")):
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
class SlidingWindow(Algorithm, lua="sliding_window", fields=("w", "n", "p")):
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
class TokenBucket(Algorithm, lua="token_bucket", fields=("t", "v")):
    """A bucket of `burst` tokens (default: `limit`), refilled continuously
    at `limit` tokens per `period` seconds; a request takes `cost` tokens."""

    name: ClassVar[str] = "token"
    limit: int
    period: float
    burst: int | None = None
    period_ms: int = field(init=False, repr=False, compare=False)


@dataclass(frozen=True, slots=True)
class GCRA(Algorithm, lua="gcra", fields=("s", "f")):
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
