"""RateLimiter and the algorithm classes: arguments, keys, wire, clock, TTLs."""

from __future__ import annotations

import dataclasses
import hashlib

import pytest
from helpers import log_lines

from vorn import GCRA, Decision, FixedWindow, RateLimiter, SlidingWindow, TokenBucket

T0 = 1_700_000_040_000
ALL = [FixedWindow(10, 60), SlidingWindow(10, 60), TokenBucket(10, 60), GCRA(10, 60)]


@pytest.fixture
def client(make_client, r):
    return make_client(pool_size=1)


def derived(prefix: str, key: str) -> bytes:
    return (prefix + hashlib.sha256(key.encode()).hexdigest()).encode()


@pytest.mark.parametrize("make, error, message", [
    (lambda: FixedWindow(0, 1), ValueError, "limit must be a positive number of requests, got 0"),
    (lambda: SlidingWindow(-5, 1), ValueError, "limit must be a positive number of requests, got -5"),
    (lambda: TokenBucket(10, 0), ValueError, "period must be positive, got 0"),
    (lambda: GCRA(10, -1.5), ValueError, "period must be positive, got -1.5"),
    (lambda: FixedWindow(10, float("inf")), ValueError, "period must be a finite number of seconds, got inf"),
    (lambda: FixedWindow(10, 0.0004), ValueError, "period must be a whole number of milliseconds, got 0.0004 s"),
    (lambda: TokenBucket(10, 1, burst=0), ValueError, "burst must be a positive number of requests, got 0"),
    (lambda: GCRA(10, 1, burst=-1), ValueError, "burst must be a positive number of requests, got -1"),
    (lambda: GCRA(2**20, 2**31), ValueError, "must not exceed 2\\*\\*50"),
    (lambda: TokenBucket(1, 2**31, burst=2**20), ValueError, "must not exceed 2\\*\\*50"),
    (lambda: FixedWindow(True, 1), TypeError, "limit must be an int, not bool"),
    (lambda: FixedWindow(2.0, 1), TypeError, "limit must be an int, not float"),  # type: ignore[arg-type]
    (lambda: FixedWindow(2, "1"), TypeError, "period must be a number of seconds, not str"),  # type: ignore[arg-type]
    (lambda: GCRA(2, 1, burst=1.5), TypeError, "burst must be an int, not float"),  # type: ignore[arg-type]
])
def test_nonsense_figures_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_period_in_seconds_becomes_whole_milliseconds():
    assert [FixedWindow(1, p).period_ms for p in (1, 1.1, 0.001, 86400, 2.5)] == [1000, 1100, 1, 86_400_000, 2500]


def test_algorithms_are_immutable_values():
    a = GCRA(10, 60)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.limit = 11  # type: ignore[misc]
    assert a == GCRA(10, 60, burst=None) and hash(a) == hash(GCRA(10, 60))
    assert TokenBucket(10, 60).capacity == 10 and TokenBucket(10, 60, burst=3).capacity == 3


@pytest.mark.parametrize("call, error, message", [
    (lambda l: l.hit("k", 11), ValueError, "cost 11 exceeds the capacity"),
    (lambda l: l.hit("k", -1), ValueError, "cost must not be negative, got -1"),
    (lambda l: l.hit("k", True), TypeError, "cost must be an int, not bool"),
    (lambda l: l.hit("k", 1.0), TypeError, "cost must be an int, not float"),
    (lambda l: l.peek("k", 11), ValueError, "cost 11 exceeds the capacity"),
    (lambda l: l.hit(42), TypeError, "key must be str or bytes, not int"),
    (lambda l: l.hit("k", now_ms=-1), ValueError, "now_ms must lie in \\[0, 2\\*\\*50\\), got -1"),
    (lambda l: l.hit("k", now_ms=2**50), ValueError, "now_ms must lie in"),
    (lambda l: l.hit("k", now_ms=1.5), TypeError, "now_ms must be an int, not float"),
])
def test_bad_requests_are_refused_before_anything_is_sent(client, monitor, call, error, message):
    limiter = RateLimiter(client, FixedWindow(10, 60))
    with monitor() as m:
        with pytest.raises(error, match=message):
            call(limiter)
        seen = m.stop()
    assert seen == []


def test_limiter_takes_only_algorithms(client):
    with pytest.raises(TypeError, match="algorithm must be"):
        RateLimiter(client, object())  # type: ignore[arg-type]


def test_one_call_is_one_evalsha_with_integer_arguments_and_the_hashed_key(client, monitor):
    limiter = RateLimiter(client, TokenBucket(10, 60, burst=4))
    limiter.hit("warm-up")  # the script is loaded once, before the first call
    with monitor() as m:
        assert limiter.hit("user:42", 3) == Decision(True, 1, 0.0)
        seen = m.stop()
    outside = [args for addr, args in seen if addr != "lua"]
    assert outside == [[b"EVALSHA", TokenBucket.sha.encode(), b"1", derived("vorn:token:", "user:42"),
                        b"10", b"60000", b"4", b"3", b"-1", b"1"]]
    inside = [args[0].upper() for addr, args in seen if addr == "lua"]
    assert inside == [b"TIME", b"HMGET", b"HSET", b"PEXPIRE"]


def test_digest_is_the_servers_sha1_of_the_source(r):
    for algo in ALL:
        assert algo.sha == hashlib.sha1(algo.script.encode()).hexdigest() == r.script_load(algo.script)


def test_default_prefixes_keep_algorithms_apart(client, r):
    for algo in ALL:
        RateLimiter(client, algo).hit("user:42", now_ms=T0)
    RateLimiter(client, GCRA(10, 60), prefix=b"app:").hit("user:42", now_ms=T0)
    assert sorted(r.keys()) == sorted(
        [derived(p, "user:42") for p in ("vorn:fixed:", "vorn:sliding:", "vorn:token:", "vorn:gcra:", "app:")])


def test_scripts_survive_a_flushed_script_cache(client, r, log_file):
    limiter = RateLimiter(client, FixedWindow(3, 60))
    assert limiter.hit("k", now_ms=T0).remaining == 2
    r.script_flush()
    assert limiter.hit("k", now_ms=T0).remaining == 1
    assert ("vorn", "warning", "NOSCRIPT received, re-loading script...") in log_lines(log_file)


def test_the_servers_clock_decides_without_now(client, r):
    limiter = RateLimiter(client, TokenBucket(10, 60))
    before = r.time()
    limiter.hit("k")
    after = r.time()
    (stamp,) = [v for k, v in r.hgetall(r.keys()[0]).items() if k == b"t"]
    assert before[0] * 1000 + before[1] // 1000 <= int(stamp) <= after[0] * 1000 + after[1] // 1000


def test_cost_zero_asks_without_consuming(client, r):
    limiter = RateLimiter(client, FixedWindow(3, 60))
    assert limiter.hit("k", 0, now_ms=T0) == Decision(True, 3, 0.0)
    assert r.keys() == []
    limiter.hit("k", 3, now_ms=T0)
    assert limiter.hit("k", 0, now_ms=T0 + 5) == Decision(True, 0, 0.0)
    assert limiter.hit("k", 1, now_ms=T0 + 5) == Decision(False, 0, 59.995)


@pytest.mark.parametrize("algo", ALL, ids=lambda a: a.name)
def test_peek_records_nothing(client, r, algo):
    limiter = RateLimiter(client, algo)
    assert limiter.peek("k", 4, now_ms=T0) == Decision(True, 10, 0.0)
    assert r.keys() == []
    limiter.hit("k", 4, now_ms=T0)
    state = r.hgetall(r.keys()[0])
    assert limiter.peek("k", 6, now_ms=T0) == Decision(True, 6, 0.0)
    assert limiter.peek("k", 7, now_ms=T0).allowed is False
    assert r.hgetall(r.keys()[0]) == state
    assert bool(limiter.hit("k", 6, now_ms=T0)) is True


# The key lives as long as its content matters (plus a second of grace), then vanishes.
@pytest.mark.parametrize("algo, at, cost, ttl", [
    (FixedWindow(10, 60), 20_000, 1, 40_000),        # to the end of the window
    (SlidingWindow(10, 60), 20_000, 1, 100_000),     # to the end of the next window
    (TokenBucket(10, 60), 0, 4, 24_000),             # until 4 tokens are back at 6 s each
    (GCRA(10, 60), 0, 4, 24_000),                    # until the TAT, 4 x 6 s ahead
    (GCRA(3, 1), 0, 1, 334),                         # a TAT of 333.3 ms rounds up
])
def test_keys_expire_once_idle(client, r, algo, at, cost, ttl):
    RateLimiter(client, algo).hit("k", cost, now_ms=T0 + at)
    pttl = r.pttl(r.keys()[0])
    assert ttl + 1000 - 200 < pttl <= ttl + 1000
