"""Rate strings: rules written the way the limits library (and so
Flask-Limiter and slowapi) and django-ratelimit write them::

    parse_rules("5/minute")                  -> (GCRA(5, 60),)
    parse_rules("10 per second; 1000/day")   -> (GCRA(10, 1), GCRA(1000, 86400))
    parse_rules("100/5m", kind="fixed")      -> (FixedWindow(100, 300),)

A string is one or more rates joined by ``;``, ``,`` or ``|``. A rate is
``<count> per <unit>`` or ``<count>/<unit>``, with an optional whole number
of units before the unit (``10 per 2 minutes``, ``10/2 minutes``); the unit
is second, minute, hour, day, month (30 days) or year (365 days), singular
or plural, in any case. Django's shorthand ``<count>/<n><unit>`` with a
one-letter unit s, m, h or d (``5/m``, ``100/5m``) is read too. Spaces may
stand around each part.

Each rate becomes one rule of the `kind` given: ``"gcra"`` (the default),
``"token"``, ``"fixed"`` or ``"sliding"``. By default a rate is a GCRA rule
whose burst is its count: a client that has been quiet for a whole period
may send `count` requests at once, and after that one request every
``period / count`` seconds. It never lets a client double its count across
a window boundary as a fixed window does, and it keeps one number per key.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable

from .algorithms import GCRA, Algorithm, FixedWindow, SlidingWindow, TokenBucket

__all__ = ["DEFAULT_KIND", "KINDS", "Rules", "parse_rules", "repeated", "rules_of"]

#: The rule a rate string makes unless a kind is named.
DEFAULT_KIND = "gcra"

#: The kinds of rule a rate string can make, by name.
KINDS: dict[str, Callable[[int, float], Algorithm]] = {"gcra": GCRA, "token": TokenBucket, "fixed": FixedWindow,
                                     "sliding": SlidingWindow}

#: What every place that takes rules accepts: a rule, several, or a rate
#: string (a list may mix rules and rate strings).
Rules = str | Algorithm | Iterable["Algorithm | str"]

_DAY = 86_400
_UNITS = {"second": 1, "minute": 60, "hour": 3600, "day": _DAY, "month": 30 * _DAY, "year": 365 * _DAY}
_SHORT = {"s": 1, "m": 60, "h": 3600, "d": _DAY}

_RATE = re.compile(r"\s*(?P<count>[-+]?\d+)\s*(?:(?P<slash>/)|per(?=[\s\d]))\s*(?P<n>[-+]?\d+)?\s*(?P<unit>[a-z]+)\s*",
                   re.IGNORECASE | re.ASCII)
_SEPARATORS = re.compile(r"[;,|]")

_EXPECTED = ("expected '<count>/<unit>' or '<count> per [n] <unit>' (unit: second, minute, hour, day, month or "
             "year, or plural), or '<count>/[n]<s|m|h|d>', several joined by ';', ',' or '|': "
             "e.g. '5/minute', '10 per second; 1000/day', '100/5m'")


def _unit_seconds(unit: str, slash: bool) -> int | None:
    unit = unit.lower()
    if unit in _UNITS:
        return _UNITS[unit]
    if unit.endswith("s") and unit[:-1] in _UNITS:
        return _UNITS[unit[:-1]]
    if slash and unit in _SHORT:
        return _SHORT[unit]
    return None


def _one(text: str, part: str, kind: Callable[[int, float], Algorithm]) -> Algorithm:
    found = _RATE.fullmatch(part)
    seconds = None if found is None else _unit_seconds(found["unit"], found["slash"] is not None)
    if found is None or seconds is None:
        raise ValueError(f"rate string {text!r}: cannot read {part.strip()!r}; {_EXPECTED}")
    if max(len(found["count"]), len(found["n"] or "")) > 20:
        raise ValueError(f"rate string {text!r}: {part.strip()!r} is out of range: no rule counts that high")
    count = int(found["count"])
    n = 1 if found["n"] is None else int(found["n"])
    if count <= 0 or n <= 0:
        raise ValueError(f"rate string {text!r}: {part.strip()!r} must have a positive count and a positive "
                         f"number of units")
    try:
        return kind(count, n * seconds)
    except ValueError as error:
        raise ValueError(f"rate string {text!r}: {part.strip()!r} is out of range: {error}") from None


def parse_rules(text: str, kind: str | None = None) -> tuple[Algorithm, ...]:
    """The rules a rate string names, in its order: one per rate, each of
    `kind` (``"gcra"``, the default; ``"token"``, ``"fixed"`` or
    ``"sliding"``). A malformed string raises ValueError naming it and what
    was expected."""
    if not isinstance(text, str):
        raise TypeError(f"a rate string must be a str, not {type(text).__name__}")
    if kind is None:
        kind = DEFAULT_KIND
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))} (or None for {DEFAULT_KIND!r}), "
                         f"not {kind!r}")
    rule_type = KINDS[kind]
    parts = _SEPARATORS.split(text)
    if any(not part.strip() for part in parts):
        raise ValueError(f"rate string {text!r} has an empty rate; {_EXPECTED}")
    rules = tuple(_one(text, part, rule_type) for part in parts)
    twice = repeated(rules)
    if twice is not None:
        raise ValueError(f"rate string {text!r} names the same rate twice ({twice.limit} per {twice.period:g} s)")
    return rules


def repeated(rules: Iterable[Algorithm]) -> Algorithm | None:
    """The first rule whose kind and figures an earlier one has, or None."""
    seen: set[str] = set()
    for rule in rules:
        if rule.figures in seen:
            return rule
        seen.add(rule.figures)
    return None


def rules_of(rules: object, kind: str | None = None) -> tuple[Algorithm, ...]:
    """`rules` as a tuple of rules: a rule, a rate string, or an iterable of
    both (rate strings read with `kind`); not yet checked as a limiter's set
    of rules (see RateLimiter)."""
    if isinstance(rules, Algorithm):
        return (rules,)
    if isinstance(rules, str):
        return parse_rules(rules, kind)
    if isinstance(rules, bytes) or not isinstance(rules, Iterable):
        raise TypeError(f"rules must be a rate string like '10/second', a FixedWindow, SlidingWindow, TokenBucket "
                        f"or GCRA, or a list of them, not {type(rules).__name__}")
    out: list[Algorithm] = []
    for rule in rules:
        if isinstance(rule, str):
            out += parse_rules(rule, kind)
        elif isinstance(rule, Algorithm):
            out.append(rule)
        else:
            raise TypeError(f"rules must be rate strings or FixedWindow, SlidingWindow, TokenBucket or GCRA, "
                            f"not {type(rule).__name__}")
    return tuple(out)
