"""`vorn demo`: many clients against one limit (or several limits at once),
under each algorithm.

The run uses simulated time: every request carries its own timestamp
(`now_ms`), so a 30-second scenario takes about a second and gives the same
numbers every time for the same seed. All four algorithms see the identical
stream of requests. With several limits (`rules`), each algorithm runs one
limiter that applies all of them together.
"""

from __future__ import annotations

import functools
import math
import os
import random
import sys
import time
import uuid
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TextIO

from .algorithms import GCRA, Algorithm, FixedWindow, SlidingWindow, TokenBucket
from .limiter import RateLimiter, ScriptClient

__all__ = ["DemoConfig", "Phase", "Result", "allowed_by_limit", "main_demo", "make_requests", "render", "run"]


@dataclass(frozen=True)
class Phase:
    """A part of the demo's run: its `name`, its `share` of the run's length and its offered `load`,
    a multiple of the limit's rate."""
    name: str
    share: float  # of the run's length
    load: float  # offered requests per second, as a multiple of the limit's rate


PHASES = (Phase("calm", 1 / 3, 0.5), Phase("spike", 1 / 3, 3.0), Phase("steady", 1 / 3, 1.2))


@dataclass(frozen=True)
class DemoConfig:
    """What the demo runs: one limit (`limit` per `period` seconds) or several (`rules`), the
    number of simulated `clients`, the run's length in `seconds`, the random `seed` and the `phases`."""
    limit: int = 10
    period: float = 1.0
    clients: int = 20
    seconds: int = 30
    seed: int = 1
    phases: tuple[Phase, ...] = PHASES
    #: several (limit, period) pairs that apply together; `limit` and
    #: `period` are then unused
    rules: tuple[tuple[int, float], ...] = ()

    def limits(self) -> tuple[tuple[int, float], ...]:
        """The (limit, period) pairs that apply: `rules`, or the one limit."""
        return self.rules or ((self.limit, self.period),)

    @property
    def rate(self) -> float:
        """Requests per second of the fastest limit: the offered load is a
        multiple of it."""
        return max(limit / period for limit, period in self.limits())

    def limiters(self) -> list[tuple[Algorithm, ...]]:
        """For each algorithm, its rules for every limit."""
        return [tuple(kind(limit, period) for limit, period in self.limits())
                for kind in (FixedWindow, SlidingWindow, TokenBucket, GCRA)]

    def describe(self) -> str:
        """The limits in words, for the report."""
        if not self.rules:
            return f"one limit of {self.limit} per {self.period:g} s ({self.limit / self.period:g}/s)"
        return "the limits " + " and ".join(f"{limit} per {period:g} s" for limit, period in self.rules) + \
            " together"


LABELS = {"fixed": "fixed window", "sliding": "sliding window", "token": "token bucket", "gcra": "GCRA"}


@dataclass
class Result:
    """What one algorithm did over the run: its rules, the requests admitted and refused, the
    admissions per second, and the most its limits allow over the run."""
    rules: tuple[Algorithm, ...]
    admitted: int = 0
    refused: int = 0
    per_second: list[int] = field(default_factory=list)
    allowed: int = 0  # the most that the limits let through over the run

    @property
    def name(self) -> str:
        """The rule's name (``fixed``, ``sliding``, ``token`` or ``gcra``)."""
        return self.rules[0].name


def make_requests(cfg: DemoConfig) -> list[tuple[int, int]]:
    """(ms since the start, client number), sorted: each client sends at
    random (Poisson) times, at its share of each phase's load."""
    rng = random.Random(cfg.seed)
    rate = cfg.rate  # requests per second that the (fastest) limit allows
    total_ms = cfg.seconds * 1000
    out: list[tuple[int, int]] = []
    for client in range(cfg.clients):
        begin = 0.0
        for phase in cfg.phases:
            end = begin + phase.share * total_ms
            per_ms = phase.load * rate / cfg.clients / 1000
            t = begin
            while per_ms > 0:
                t += rng.expovariate(per_ms)
                if t >= end:
                    break
                out.append((int(t), client))
            begin = end
    out.sort()
    return out


def allowed_by_limit(algo: Algorithm, first_ms: int, last_ms: int) -> int:
    """The most requests of cost 1 the rule admits between two instants:
    `limit` per window touched for the windows, the burst plus the refill
    for the bucket and GCRA."""
    if isinstance(algo, (FixedWindow, SlidingWindow)):
        windows = last_ms // algo.period_ms - first_ms // algo.period_ms + 1
        return algo.limit * windows
    return algo.capacity + (last_ms - first_ms) * algo.limit // algo.period_ms


class Progress:
    """A one-line bar redrawn in place on a terminal; on anything else, one
    plain line per finished algorithm; nothing when disabled."""

    def __init__(self, out: TextIO, total: int, enabled: bool) -> None:
        self.out = out
        self.total = max(1, total)
        self.enabled = enabled
        self.tty = enabled and out.isatty()
        self.done = 0
        self.shown = -1

    def step(self, label: str, n: int = 1) -> None:
        """Counts `n` more requests done, redrawing the bar on a terminal."""
        self.done += n
        if not self.tty:
            return
        width = 30
        filled = self.done * width // self.total
        pct = self.done * 100 // self.total
        if pct != self.shown:
            self.shown = pct
            bar = "#" * filled + "-" * (width - filled)
            self.out.write(f"\r  [{bar}] {pct:3d}%  {label:<16}")
            self.out.flush()

    def finished(self, label: str, admitted: int, requests: int, seconds: float) -> None:
        """Reports one algorithm's run as done."""
        if self.enabled and not self.tty:
            self.out.write(f"  {label:<16} {requests} requests in {seconds:.2f} s\n")
            self.out.flush()

    def close(self) -> None:
        """Clears the bar from the terminal."""
        if self.tty:
            self.out.write("\r" + " " * 60 + "\r")
            self.out.flush()


def _start(periods: Sequence[int]) -> int:
    """A simulated start at which every period's windows begin (or, should
    that lie too far out, at least the longest period's)."""
    step = functools.reduce(math.lcm, periods)
    if step > 2**40:
        step = max(periods)
    return -(-1_700_000_000_000 // step) * step


def run(client: ScriptClient, cfg: DemoConfig, requests: list[tuple[int, int]], out: TextIO,
        progress: bool = True) -> list[Result]:
    """Sends the `requests` through one limiter per algorithm, each under a prefix of its own and on
    simulated time; each algorithm's `Result`."""
    limiters = cfg.limiters()
    start = _start([rule.period_ms for rule in limiters[0]])  # windows begin with the run
    run_id = uuid.uuid4().hex[:12]
    bar = Progress(out, len(requests) * len(limiters), progress)
    results = []
    try:
        for rules in limiters:
            name = rules[0].name
            label = LABELS[name]
            limiter = RateLimiter(client, rules, prefix=f"vorn:demo:{run_id}:{name}:")
            res = Result(rules, per_second=[0] * cfg.seconds)
            began = time.perf_counter()
            for i, (t, _client) in enumerate(requests):
                if limiter.hit("shared", now_ms=start + t):
                    res.admitted += 1
                    res.per_second[min(t // 1000, cfg.seconds - 1)] += 1
                else:
                    res.refused += 1
                if i % 16 == 15:
                    bar.step(label, 16)
            bar.step(label, len(requests) % 16)
            if requests:
                res.allowed = min(allowed_by_limit(rule, requests[0][0], requests[-1][0]) for rule in rules)
            bar.finished(label, res.admitted, len(requests), time.perf_counter() - began)
            results.append(res)
    finally:
        bar.close()
    return results


CHART_HEIGHT = 2
_BLOCKS = " ▁▂▃▄▅▆▇█"
_ASCII = " .:-=+*#@"


def _can_encode(out: TextIO, text: str) -> bool:
    try:
        text.encode(out.encoding or "ascii")
    except (UnicodeEncodeError, LookupError):
        return False
    return True


def _chart(values: Sequence[int], top: int, glyphs: str, height: int) -> list[str]:
    """Rows of a bar chart, top row first: `height` rows of characters, each
    filled in len(glyphs) - 1 steps."""
    steps = len(glyphs) - 1
    levels = [0 if v <= 0 else max(1, math.ceil(v * steps * height / top)) for v in values]
    return ["".join(glyphs[min(steps, max(0, lv - row * steps))] for lv in levels)
            for row in reversed(range(height))]


def _colour(out: TextIO) -> bool:
    return out.isatty() and "NO_COLOR" not in os.environ and os.environ.get("TERM") != "dumb"


def render(cfg: DemoConfig, results: list[Result], requests: list[tuple[int, int]], out: TextIO) -> None:
    """Writes the report: the table per algorithm, admissions per phase and the chart over time."""
    bold, dim, reset = ("\033[1m", "\033[2m", "\033[0m") if _colour(out) else ("", "", "")
    offered = len(requests)
    rate = cfg.rate
    w = out.write
    w(f"\n{bold}{cfg.clients} clients, {offered} requests in {cfg.seconds} s against {cfg.describe()}{reset}\n")
    phases = ", ".join(f"{p.name} {p.load:g}x" for p in cfg.phases)
    of = f" of {rate:g}/s" if cfg.rules else ""
    w(f"{dim}offered load by thirds of the run: {phases}{of}; burst = limit{reset}\n\n")

    w(f"  {'algorithm':<16}{'admitted':>9}{'refused':>9}{'limit allows':>14}{'used':>7}\n")
    for res in results:
        used = f"{res.admitted * 100 / res.allowed:.0f}%" if res.allowed else "-"
        w(f"  {LABELS[res.name]:<16}{res.admitted:>9}{res.refused:>9}{res.allowed:>14}{used:>7}\n")
    several = "; of several limits, the smallest" if cfg.rules else ""
    w(f"{dim}  limit allows: the most the rule can admit over the run (limit x windows touched;"
      f" burst + refill){several}{reset}\n\n")

    per_phase: list[tuple[str, int, int]] = []
    begin = 0.0
    for phase in cfg.phases:
        end = begin + phase.share * cfg.seconds
        per_phase.append((phase.name, int(round(begin)), int(round(end))))
        begin = end
    head = "".join(f"{name:>10}" for name, _, _ in per_phase)
    w(f"  {'admitted per second':<20}{head}\n")
    offered_ps = [0] * cfg.seconds
    for t, _ in requests:
        offered_ps[min(t // 1000, cfg.seconds - 1)] += 1
    rows = [("offered", offered_ps)] + [(LABELS[r.name], r.per_second) for r in results]
    for label, series in rows:
        cells = "".join(f"{sum(series[a:b]) / max(1, b - a):>10.1f}" for _, a, b in per_phase)
        w(f"  {label:<20}{cells}\n")

    glyphs = _BLOCKS if _can_encode(out, _BLOCKS) else _ASCII
    limit_row = [round(rate)] * cfg.seconds
    chart_rows = [(f"limit {rate:g}/s", limit_row)] + rows[1:]
    top = max(max(series, default=0) for _, series in chart_rows) or 1
    w(f"\n  admissions over time, one column per second (full height = {top} requests)\n")
    for label, series in chart_rows:
        for i, text in enumerate(_chart(series, top, glyphs, CHART_HEIGHT)):
            w(f"  {label if i == CHART_HEIGHT - 1 else '':<16}|{text}|\n")
    marks = "".join("|" if s % 10 == 0 else " " for s in range(cfg.seconds))
    w(f"  {'seconds':<16} {marks}".rstrip() + "\n")
    ticks = "".join(f"{s:<10d}" for s in range(0, cfg.seconds, 10))[: cfg.seconds]
    w(f"  {'':<16} {ticks}".rstrip() + "\n")
    out.flush()


def main_demo(client: ScriptClient, cfg: DemoConfig, out: TextIO = sys.stdout, progress: bool = True) -> list[Result]:
    """Makes the requests, runs them under each algorithm and writes the report; the results."""
    requests = make_requests(cfg)
    results = run(client, cfg, requests, out, progress)
    render(cfg, results, requests, out)
    return results
