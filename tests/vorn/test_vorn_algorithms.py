"""The four scripts against their reference models and hand-worked cases."""

from __future__ import annotations

import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from models import MODELS, AllOf, Model

from vorn import GCRA, Decision, FixedWindow, RateLimiter, SlidingWindow, TokenBucket
from vorn.algorithms import Algorithm

ALGORITHMS: dict[str, type[FixedWindow] | type[SlidingWindow] | type[TokenBucket] | type[GCRA]] = {
    "fixed": FixedWindow, "sliding": SlidingWindow, "token": TokenBucket, "gcra": GCRA,
}
T0 = 1_700_000_040_000  # a multiple of every period in the hand-worked cases


@pytest.fixture
def client(make_client, r):
    return make_client(pool_size=1)


def build(name: str, limit: int, period_ms: int, burst: int | None) -> tuple[Algorithm, Model]:  # type: ignore[type-arg]
    period = period_ms / 1000
    algo = ALGORITHMS[name](limit, period) if burst is None else ALGORITHMS[name](limit, period, burst)  # type: ignore[call-arg]
    return algo, MODELS[name](limit, period_ms, burst)


# One step: (ms since the previous step, cost, "hit" or "peek"). Gaps mix the
# same millisecond, steps around the period, clocks that go back a little,
# and idle times far longer than any period.
def steps(period_ms: int, capacity: int) -> st.SearchStrategy[list[tuple[int, int, str]]]:
    gap = st.one_of(
        st.just(0), st.just(period_ms), st.integers(0, period_ms // 3 + 1), st.integers(0, 3 * period_ms),
        st.integers(-period_ms, 0), st.integers(0, 10**11))
    cost = st.one_of(st.just(1), st.integers(0, capacity))
    return st.lists(st.tuples(gap, cost, st.sampled_from(["hit", "hit", "hit", "peek"])), min_size=1, max_size=40)


@st.composite
def scenarios(draw: st.DrawFn, name: str) -> tuple[int, int, int | None, int, list[tuple[int, int, str]]]:
    limit = draw(st.integers(1, 9))
    period_ms = draw(st.sampled_from([1, 3, 10, 250, 1000, 7001, 60_000]))
    burst = draw(st.none() | st.integers(1, 12)) if name in ("token", "gcra") else None
    start = draw(st.one_of(st.just(T0), st.integers(0, 2**45)))
    return limit, period_ms, burst, start, draw(steps(period_ms, burst or limit))


@pytest.mark.parametrize("name", list(ALGORITHMS))
@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_script_decides_like_the_model(client, name, data):
    limit, period_ms, burst, now, plan = data.draw(scenarios(name))
    algo, model = build(name, limit, period_ms, burst)
    limiter = RateLimiter(client, algo)
    key = uuid.uuid4().hex
    for i, (gap, cost, op) in enumerate(plan):
        now = max(0, now + gap)
        got = getattr(limiter, op)(key, cost, now_ms=now)
        want = getattr(model, op)(now, cost)
        assert got == want, f"step {i}: {op}(cost={cost}) at {now}"


@st.composite
def combined_scenarios(draw: st.DrawFn) -> tuple[list[tuple[str, int, int, int | None]], int, list[tuple[int, int, str]]]:
    rules = draw(st.lists(st.tuples(
        st.sampled_from(list(ALGORITHMS)), st.integers(1, 9), st.sampled_from([1, 10, 250, 1000, 7001, 60_000]),
        st.none() | st.integers(1, 12)), min_size=2, max_size=4,
        unique_by=lambda r: (r[0], r[1], r[2], r[3] or r[1] if r[0] in ("token", "gcra") else None)))
    rules = [(name, limit, period, burst if name in ("token", "gcra") else None) for name, limit, period, burst in rules]
    start = draw(st.one_of(st.just(T0), st.integers(0, 2**45)))
    capacity = min(burst or limit for _, limit, _, burst in rules)
    return rules, start, draw(steps(max(period for _, _, period, _ in rules), capacity))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_several_rules_decide_like_their_models_together(client, data):
    rules, now, plan = data.draw(combined_scenarios())
    built = [build(*rule) for rule in rules]
    limiter = RateLimiter(client, [algo for algo, _ in built])
    model = AllOf([m for _, m in built])
    key = uuid.uuid4().hex
    for i, (gap, cost, op) in enumerate(plan):
        now = max(0, now + gap)
        got = getattr(limiter, op)(key, cost, now_ms=now)
        want = getattr(model, op)(now, cost)
        assert got == want, f"step {i}: {op}(cost={cost}) at {now}"


# A refusal's retry_after must never be later than the first moment the
# same request would be admitted: a limiter's refusal cache refuses such
# requests locally until then. Checked on Redis itself (the same request
# and the costliest one, a millisecond before the wait is over, are still
# refused) and on the models at moments drawn across the wait.
def check_refusals_are_never_late(data: st.DataObject, limiter: RateLimiter, model: Model | AllOf,  # type: ignore[type-arg]
                                  now: int, plan: list[tuple[int, int, str]]) -> None:
    key = uuid.uuid4().hex
    for i, (gap, cost, op) in enumerate(plan):
        now = max(0, now + gap)
        got = getattr(limiter, op)(key, cost, now_ms=now)
        getattr(model, op)(now, cost)
        if got.allowed:
            continue
        wait = round(got.retry_after * 1000)
        assert wait >= 1, f"step {i}: refused with retry_after {got.retry_after}"
        costs = {cost, limiter.capacity}
        for c in costs:
            assert not limiter.peek(key, c, now_ms=now + wait - 1), f"step {i}: cost {c} admitted before the wait"
        moments = data.draw(st.lists(st.integers(now, now + wait - 1), max_size=4))
        for t in {now, now + wait - 1, *moments}:
            for c in costs:
                assert not model.peek(t, c), f"step {i}: the model admits cost {c} at {t}, before {now} + {wait}"


@pytest.mark.parametrize("name", list(ALGORITHMS))
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_a_refusal_never_names_a_time_later_than_the_first_admission(client, name, data):
    limit, period_ms, burst, now, plan = data.draw(scenarios(name))
    algo, model = build(name, limit, period_ms, burst)
    check_refusals_are_never_late(data, RateLimiter(client, algo), model, now, plan)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_several_rules_never_name_a_time_later_than_the_first_admission(client, data):
    rules, now, plan = data.draw(combined_scenarios())
    built = [build(*rule) for rule in rules]
    check_refusals_are_never_late(data, RateLimiter(client, [algo for algo, _ in built]),
                                  AllOf([m for _, m in built]), now, plan)


A, B, C = "hit", "peek", None


def ok(remaining: int) -> Decision:
    return Decision(True, remaining, 0.0)


def no(remaining: int, retry_ms: int) -> Decision:
    return Decision(False, remaining, retry_ms / 1000)


# (algorithm, [(ms after T0, cost, op, expected)])
CASES = {
    "fixed: exactly at the limit, then the window edge": (FixedWindow(3, 1), [
        (0, 1, A, ok(2)), (0, 1, A, ok(1)), (0, 1, A, ok(0)), (0, 1, A, no(0, 1000)),
        (999, 1, A, no(0, 1)), (999, 0, A, ok(0)), (1000, 1, A, ok(2))]),
    "fixed: cost larger than what is left": (FixedWindow(5, 60), [
        (10, 3, A, ok(2)), (20, 3, A, no(2, 59_980)), (20, 3, B, no(2, 59_980)), (30, 2, A, ok(0))]),
    "fixed: a clock behind the window counts as its start": (FixedWindow(2, 1), [
        (1500, 2, A, ok(0)), (700, 1, A, no(0, 1000)), (700, 0, A, ok(0))]),
    "sliding: the previous window fades out": (SlidingWindow(4, 1), [
        (500, 4, A, ok(0)), (1000, 1, A, no(0, 250)), (1249, 1, B, no(0, 1)),
        (1250, 1, B, ok(1)), (1250, 1, A, ok(0)), (1250, 1, A, no(0, 250))]),
    "sliding: a full window waits into the next one": (SlidingWindow(3, 1), [
        (0, 3, A, ok(0)), (0, 1, A, no(0, 1334)), (2000, 3, A, ok(0)), (4500, 1, A, ok(2))]),
    "token: refill by thirds of a request": (TokenBucket(3, 1), [
        (0, 3, A, ok(0)), (333, 1, A, no(0, 1)), (334, 1, A, ok(0)), (334, 1, B, no(0, 333))]),
    "token: long idle gap refills to the burst only": (TokenBucket(1, 1, burst=5), [
        (0, 5, A, ok(0)), (10**11, 0, A, ok(5)), (10**11, 5, A, ok(0)), (10**11 + 999, 1, A, no(0, 1))]),
    "gcra: burst of one spaces requests": (GCRA(2, 1, burst=1), [
        (0, 1, A, ok(0)), (0, 1, B, no(0, 500)), (499, 1, A, no(0, 1)), (500, 1, A, ok(0))]),
    "gcra: cost larger than what is left": (GCRA(10, 10), [
        (0, 8, A, ok(2)), (0, 3, A, no(2, 1000)), (1000, 3, A, ok(0))]),
}


@pytest.mark.parametrize("case", CASES)
def test_boundary_case(client, case):
    algo, plan = CASES[case]
    limiter = RateLimiter(client, algo)
    model = MODELS[algo.name](algo.limit, algo.period_ms, algo.capacity)
    for at, cost, op, want in plan:
        assert getattr(limiter, op)("k", cost, now_ms=T0 + at) == want, (at, cost, op)
        assert getattr(model, op)(T0 + at, cost) == want, ("model", at, cost, op)


@pytest.mark.parametrize("name", list(ALGORITHMS))
def test_token_bucket_and_gcra_admit_alike_but_fixed_and_sliding_differ(client, name):
    # A steady 3 requests per 100 ms against 10 per second, for 3 seconds.
    algo, _ = build(name, 10, 1000, None)
    limiter = RateLimiter(client, algo)
    admitted = sum(limiter.hit("k", now_ms=T0 + t).allowed for t in range(0, 3000, 100) for _ in range(3))
    assert admitted == {"fixed": 30, "sliding": 28, "token": 39, "gcra": 39}[name]


# The largest figures a rule accepts: limit (or burst) x period_ms = 2**50,
# with times near the largest explicit time. Every intermediate value of the
# scripts must stay exact in Lua's doubles here.
EXTREMES = [
    ("fixed", 2**50 // 1000, 1000, None),
    ("fixed", 1, 2**50, None),
    ("sliding", 2**50 // 60_000, 60_000, None),
    ("sliding", 2**40, 2**10, None),
    ("token", 2**50 // 1000, 1000, None),
    ("token", 3, 2**48, 4),
    ("gcra", 2**50 // 1000, 1000, 2**50 // 1000),
    ("gcra", 1, 2**50, None),
]


@pytest.mark.parametrize("name, limit, period_ms, burst", EXTREMES)
def test_largest_figures_decide_like_the_model(client, name, limit, period_ms, burst):
    algo, model = build(name, limit, period_ms, burst)
    capacity = algo.capacity
    limiter = RateLimiter(client, algo)
    key = uuid.uuid4().hex
    now = 2**50 - 4 * period_ms - 12345 if period_ms < 2**46 else 3 * 2**46
    plan = [(0, capacity - 1, "hit"), (0, 1, "peek"), (0, min(2, capacity), "hit"), (1, 1, "hit"), (0, 1, "hit"),
            (period_ms // 3, capacity // 2 or 1, "hit"), (period_ms - 1, capacity, "peek"),
            (period_ms + 1, capacity, "hit"), (2 * period_ms, 0, "hit"), (0, capacity, "hit")]
    for i, (gap, cost, op) in enumerate(plan):
        now = min(now + gap, 2**50 - 1)
        got = getattr(limiter, op)(key, cost, now_ms=now)
        want = getattr(model, op)(now, cost)
        assert got == want, f"step {i}: {op}(cost={cost}) at {now}"
