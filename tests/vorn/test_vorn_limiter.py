"""RateLimiter and the algorithm classes: arguments, keys, wire, clock, TTLs,
several rules in one limiter, reset, threads."""

from __future__ import annotations

import dataclasses
import hashlib
import threading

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


@pytest.mark.parametrize("rules, error, message", [
    (object(), TypeError, "rules must be a rate string like '10/second', a FixedWindow, SlidingWindow, "
                          "TokenBucket or GCRA, or a list of them, not object"),
    (b"5/second", TypeError, "or a list of them, not bytes"),
    ("gcra", ValueError, "rate string 'gcra': cannot read 'gcra'"),
    ([GCRA(10, 1), "gcra"], ValueError, "rate string 'gcra'"),
    ([GCRA(10, 1), 3], TypeError, "rules must be rate strings or FixedWindow, SlidingWindow, TokenBucket or GCRA, "
                                  "not int"),
    (["10/second", GCRA(10, 1)], ValueError, "the same rule appears twice: gcra:10:1000ms:b10"),
    ([], ValueError, "a limiter needs at least one rule"),
    ([FixedWindow(n, 1) for n in range(1, 18)], ValueError, "a limiter takes at most 16 rules, got 17"),
    ([GCRA(10, 1), GCRA(10, 1.0, burst=10)], ValueError, "the same rule appears twice: gcra:10:1000ms:b10"),
])
def test_limiter_takes_only_rules(client, rules, error, message):
    with pytest.raises(error, match=message):
        RateLimiter(client, rules)


def test_a_limiter_of_the_most_rules_runs(client):
    limiter = RateLimiter(client, [FixedWindow(n, 1) for n in range(1, 15)] + [GCRA(3, 1), TokenBucket(3, 1)])
    assert limiter.hit("k", now_ms=T0) == Decision(True, 0, 0.0)
    assert limiter.hit("k", now_ms=T0) == Decision(False, 0, 1.0)


def test_limiter_takes_only_script_clients():
    with pytest.raises(TypeError, match="client must have ping, load_script, eval_sha and eval_script methods "
                                        "\\(a RedisClient\\), not str"):
        RateLimiter("localhost:6379", GCRA(10, 1))  # type: ignore[arg-type]


def test_one_call_is_one_evalsha_with_integer_arguments_and_the_hashed_key(client, monitor):
    limiter = RateLimiter(client, TokenBucket(10, 60, burst=4))
    limiter.hit("warm-up")  # the script is loaded once, before the first call
    with monitor() as m:
        assert limiter.hit("user:42", 3) == Decision(True, 1, 0.0)
        seen = m.stop()
    outside = [args for addr, args in seen if addr != "lua"]
    assert outside == [[b"EVALSHA", TokenBucket.sha.encode(), b"1", derived("vorn:token:10:60000ms:b4:", "user:42"),
                        b"10", b"60000", b"4", b"3", b"-1", b"1"]]
    inside = [args[0].upper() for addr, args in seen if addr == "lua"]
    assert inside == [b"TIME", b"HMGET", b"HSET", b"PEXPIRE"]


def test_digest_is_the_servers_sha1_of_the_source(r):
    for algo in ALL:
        assert algo.sha == hashlib.sha1(algo.script.encode()).hexdigest() == r.script_load(algo.script)


@pytest.mark.parametrize("rules, prefix", [
    (FixedWindow(10, 60), "vorn:fixed:10:60000ms:"),
    (SlidingWindow(5, 1.5), "vorn:sliding:5:1500ms:"),
    (TokenBucket(10, 60), "vorn:token:10:60000ms:b10:"),
    (GCRA(10, 1, burst=3), "vorn:gcra:10:1000ms:b3:"),
    ([GCRA(10, 1), FixedWindow(1000, 3600)], "vorn:fixed:1000:3600000ms+gcra:10:1000ms:b10:"),
    ([FixedWindow(1000, 3600), GCRA(10, 1)], "vorn:fixed:1000:3600000ms+gcra:10:1000ms:b10:"),
])
def test_default_prefix_names_the_rules_and_their_figures(client, r, rules, prefix):
    limiter = RateLimiter(client, rules)
    assert limiter.prefix == prefix
    limiter.hit("user:42", now_ms=T0)
    assert r.keys() == [derived(prefix, "user:42")]


def test_limiters_share_state_only_with_the_same_figures_or_an_explicit_prefix(client):
    api, login = RateLimiter(client, FixedWindow(1000, 60)), RateLimiter(client, FixedWindow(5, 60))
    for _ in range(5):
        api.hit("user:42", now_ms=T0)
    assert login.hit("user:42", now_ms=T0) == Decision(True, 4, 0.0)
    # a burst equal to the limit is the default burst: the same figures
    assert RateLimiter(client, GCRA(10, 60, burst=10)).hit("u", 4, now_ms=T0).remaining == 6
    assert RateLimiter(client, GCRA(10, 60)).hit("u", now_ms=T0).remaining == 5
    assert RateLimiter(client, GCRA(10, 60, burst=9)).hit("u", now_ms=T0).remaining == 8
    mine, yours = (RateLimiter(client, FixedWindow(n, 60), prefix=b"app:") for n in (10, 20))
    mine.hit("u", 4, now_ms=T0)
    assert yours.hit("u", now_ms=T0).remaining == 15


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


def test_several_rules_are_one_script_call_on_one_hash(client, r, monitor):
    limiter = RateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)])
    limiter.hit("warm-up")
    r.delete(*r.keys())
    with monitor() as m:
        assert limiter.hit("user:42", 3, now_ms=T0) == Decision(True, 7, 0.0)
        seen = m.stop()
    outside = [args for addr, args in seen if addr != "lua"]
    assert [args[0] for args in outside] == [b"EVALSHA"]
    assert outside[0][2:] == [b"1", derived("vorn:fixed:1000:3600000ms+gcra:10:1000ms:b10:", "user:42"),
                              b"1000", b"3600000", b"1000", b"10", b"1000", b"10", b"3", b"%d" % T0, b"1"]
    assert [args[0].upper() for addr, args in seen if addr == "lua"] == [b"HMGET", b"HSET", b"PEXPIRE"]
    (key,) = r.keys()
    # the rules in the order of their figures, each field under its position
    assert r.hgetall(key) == {b"1.w": b"%d" % (T0 - T0 % 3_600_000), b"1.n": b"3",
                              b"2.s": b"%d" % (T0 + 300), b"2.f": b"0"}
    # the hash lives as long as its longest-lived rule needs it: to the end of the hour
    assert 3_600_000 - T0 % 3_600_000 + 1000 - 200 < r.pttl(key) <= 3_600_000 - T0 % 3_600_000 + 1000


def test_one_refusing_rule_keeps_every_rule_from_recording(client, r):
    limiter = RateLimiter(client, [GCRA(10, 1), FixedWindow(4, 3600)])
    assert limiter.hit("k", 3, now_ms=T0) == Decision(True, 1, 0.0)  # fixed: 1 left, gcra: 7
    state = r.hgetall(r.keys()[0])
    # gcra admits, the window does not: nothing is recorded, the wait is the window's
    assert limiter.hit("k", 2, now_ms=T0 + 10) == Decision(False, 1, (3_600_000 - T0 % 3_600_000 - 10) / 1000)
    assert r.hgetall(r.keys()[0]) == state
    with pytest.raises(ValueError, match="cost 5 exceeds the capacity of RateLimiter\\(\\[GCRA"):
        limiter.hit("k", 5)


def test_the_wait_of_several_rules_is_the_longest_of_those_that_refuse(client):
    limiter = RateLimiter(client, [FixedWindow(4, 1), GCRA(1, 10, burst=4)])
    assert limiter.hit("k", 4, now_ms=T0) == Decision(True, 0, 0.0)
    assert limiter.hit("k", now_ms=T0) == Decision(False, 0, 10.0)  # window: 1 s, GCRA: 10 s
    assert limiter.hit("k", now_ms=T0 + 1000) == Decision(False, 0, 9.0)  # the window admits again
    assert limiter.hit("k", now_ms=T0 + 10_000) == Decision(True, 0, 0.0)


@pytest.mark.parametrize("rules", [*ALL, [GCRA(10, 1), SlidingWindow(100, 60)]], ids=repr)
def test_reset_forgets_the_key_in_one_call(client, r, monitor, rules):
    limiter = RateLimiter(client, rules)
    assert limiter.reset("k") is False
    limiter.hit("k", 10, now_ms=T0)
    limiter.hit("other", 10, now_ms=T0)
    assert limiter.hit("k", now_ms=T0).allowed is False
    with monitor() as m:
        assert limiter.reset("k") is True
        seen = m.stop()
    assert [args[0] for addr, args in seen if addr != "lua"] == [b"EVALSHA"]
    assert r.keys() == [derived(limiter.prefix, "other")]
    assert limiter.hit("k", 10, now_ms=T0) == Decision(True, 0, 0.0)


def test_reset_leaves_the_fields_of_other_rules_under_the_same_prefix(client, r):
    fixed = RateLimiter(client, FixedWindow(10, 60), prefix="app:")
    both = RateLimiter(client, [GCRA(10, 1), TokenBucket(5, 1)], prefix="app:")
    fixed.hit("k", now_ms=T0)
    both.hit("k", now_ms=T0)
    assert both.reset("k") is True
    assert set(r.hgetall(r.keys()[0])) == {b"w", b"n"}
    assert fixed.peek("k", now_ms=T0).remaining == 9


def test_threads_share_one_limiter(client, r):
    r.config_resetstat()
    limiter = RateLimiter(client, [FixedWindow(100, 3600), TokenBucket(1000, 1)])
    start = threading.Barrier(8)
    admitted = []

    def work() -> None:
        start.wait()
        admitted.append(sum(limiter.hit("shared", now_ms=T0 + i).allowed for i in range(40)))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sum(admitted) == 100
    assert r.info("commandstats")["cmdstat_script|load"]["calls"] == 1


def states(decision: Decision) -> list[tuple[str, int, float]]:
    return [(state.rule.name, state.remaining, state.reset_after) for state in decision.rules]


def test_each_rule_reports_its_remaining_and_time_until_full(client):
    # the limiter's order of the rules, whatever the script's
    both = RateLimiter(client, [GCRA(2, 1), FixedWindow(3, 60)])
    plan = [
        ("peek", 0, Decision(True, 2), [("gcra", 2, 0.0), ("fixed", 3, 0.0)]),
        ("hit", 1000, Decision(True, 1), [("gcra", 1, 0.5), ("fixed", 2, 59.0)]),
        ("hit", 1000, Decision(True, 0), [("gcra", 0, 1.0), ("fixed", 1, 59.0)]),
        # refused by GCRA: nothing recorded, the fixed window keeps its count
        ("hit", 1100, Decision(False, 0, 0.4), [("gcra", 0, 0.9), ("fixed", 1, 58.9)]),
        ("peek", 1600, Decision(True, 1), [("gcra", 1, 0.4), ("fixed", 1, 58.4)]),
        ("hit", 2000, Decision(True, 0), [("gcra", 1, 0.5), ("fixed", 0, 58.0)]),
        # the next window: the fixed window is full again
        ("peek", 60_000, Decision(True, 2), [("gcra", 2, 0.0), ("fixed", 3, 0.0)]),
    ]
    for op, at, decision, expected in plan:
        got = getattr(both, op)("k", now_ms=T0 + at)
        assert (got, states(got)) == (decision, expected), (op, at)


@pytest.mark.parametrize("rule, at, expected", [
    (TokenBucket(2, 1), [0, 0, 100], [("token", 1, 0.5), ("token", 0, 1.0), ("token", 0, 0.9)]),
    # the current window's count weighs until the end of the next window,
    # the previous one's until the end of the current one
    (SlidingWindow(4, 10), [0, 9000, 10_000], [("sliding", 3, 20.0), ("sliding", 2, 11.0), ("sliding", 1, 20.0)]),
])
def test_time_until_full_of_token_bucket_and_sliding_window(client, rule, at, expected):
    limiter = RateLimiter(client, rule)
    assert [states(limiter.hit("k", now_ms=T0 + t))[0] for t in at] == expected
    assert limiter.peek("fresh", now_ms=T0).rules[0].reset_after == 0.0


@pytest.mark.parametrize("rules", [[rule] for rule in ALL] + [[GCRA(10, 60), FixedWindow(20, 60)],
                                                              [TokenBucket(10, 60, burst=4), SlidingWindow(30, 60)]],
                         ids=lambda rules: "+".join(rule.name for rule in rules))
def test_a_refund_gives_back_what_hits_took_and_no_more(client, r, rules):
    limiter = RateLimiter(client, rules)
    for _ in range(3):
        limiter.hit("k", now_ms=T0 + 1000)
    limiter.hit("once", now_ms=T0 + 1000)
    limiter.refund("k", 2, now_ms=T0 + 2000)
    # as if only one hit had come
    assert states(limiter.peek("k", now_ms=T0 + 2000)) == states(limiter.peek("once", now_ms=T0 + 2000))
    # more than was taken: back to a key never seen, not beyond
    limiter.refund("k", 4, now_ms=T0 + 2000)
    assert states(limiter.peek("k", now_ms=T0 + 2000)) == states(limiter.peek("new", now_ms=T0 + 2000))
    assert limiter.hit("k", limiter.capacity, now_ms=T0 + 2000) and not limiter.peek("k", now_ms=T0 + 2000)
    # a refund of a key without state leaves nothing behind but an empty state
    limiter.refund("none", 1, now_ms=T0 + 2000)
    assert states(limiter.peek("none", now_ms=T0 + 2000)) == states(limiter.peek("new", now_ms=T0 + 2000))


def test_a_refund_never_lets_a_window_admit_past_its_limit(client):
    limiter = RateLimiter(client, FixedWindow(2, 60))
    assert limiter.hit("k", now_ms=T0 + 59_000)  # the last second of a window
    # the next window fills; the first hit's refund comes too late to count there
    assert limiter.hit("k", now_ms=T0 + 60_000) and limiter.hit("k", now_ms=T0 + 60_000)
    assert not limiter.refund_lands(limiter.hit("x", now_ms=T0 + 59_000), 0.95)


@pytest.mark.parametrize("rules, at, elapsed, lands", [
    ([FixedWindow(10, 60)], 0, 59.85, True),
    ([FixedWindow(10, 60)], 0, 59.95, False),
    ([SlidingWindow(10, 60)], 30_000, 29.85, True),
    ([SlidingWindow(10, 60)], 30_000, 29.95, False),
    ([GCRA(10, 60)], 59_000, 3600.0, True),
    ([TokenBucket(10, 60)], 59_000, 3600.0, True),
    ([GCRA(10, 60), FixedWindow(20, 60)], 59_000, 0.85, True),
    ([GCRA(10, 60), FixedWindow(20, 60)], 59_000, 0.95, False),
], ids=str)
def test_a_refund_lands_while_the_window_of_its_hit_lasts(client, rules, at, elapsed, lands):
    limiter = RateLimiter(client, rules)
    assert limiter.refund_lands(limiter.hit("k", now_ms=T0 + at), elapsed) is lands


@pytest.mark.parametrize("decision", [Decision(True, 0, 0.0, "policy"), Decision(True, 3, 1.0, "shadow"),
                                      Decision(False, 0, 1.0), Decision(True, 5)], ids=str)
def test_no_refund_for_what_the_server_did_not_record(client, decision):
    # policy and shadow admissions recorded nothing; a decision without the
    # rules' state cannot place a window
    assert not RateLimiter(client, FixedWindow(10, 60)).refund_lands(decision, 0.0)
    assert RateLimiter(client, GCRA(10, 60)).refund_lands(decision, 0.0) is (decision == Decision(True, 5))
