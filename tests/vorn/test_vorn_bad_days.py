"""The refusal cache, the failure policy and its circuit breaker, shadow
mode, stats and Prometheus metrics, for the blocking and the asyncio
limiter, against real servers (stopped, frozen and gone)."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from helpers import mypy_strict

from vorn import GCRA, Decision, FixedWindow, RateLimiter, RedisClient, RedisClusterClient, RedisError, TokenBucket
from vorn._breaker import Breaker
from vorn._refusals import RefusalCache, cache_key
from vorn.aio import AsyncRateLimiter
from vorn.limiter import HIT

OUTCOMES = ["allowed", "refused", "refused_locally", "error_allowed", "error_denied", "errors", "shadow_refused"]


class Awaited:
    """An AsyncRateLimiter driven from blocking code, on a loop of its own,
    so that one test body checks both limiters."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self.inner = AsyncRateLimiter(*args, **kwargs)
        self.limiter = self.inner.limiter
        self.loop = asyncio.new_event_loop()

    def hit(self, *args: Any, **kwargs: Any) -> Decision:
        return self.loop.run_until_complete(self.inner.hit(*args, **kwargs))

    def peek(self, *args: Any, **kwargs: Any) -> Decision:
        return self.loop.run_until_complete(self.inner.peek(*args, **kwargs))

    def reset(self, key: str) -> bool:
        return self.loop.run_until_complete(self.inner.reset(key))

    def stats(self) -> dict[str, int]:
        return self.inner.stats()


@pytest.fixture(params=["blocking", "async"])
def make_limiter(request) -> Iterator[Any]:
    made: list[Awaited] = []

    def make(*args: Any, **kwargs: Any) -> Any:
        if request.param == "blocking":
            return RateLimiter(*args, **kwargs)
        made.append(Awaited(*args, **kwargs))
        return made[-1]

    yield make
    for limiter in made:
        limiter.loop.close()


def evalsha_calls(*nodes: Any) -> int:
    """EVALSHA calls the servers saw (redis-py clients)."""
    return sum(node.info("commandstats").get("cmdstat_evalsha", {}).get("calls", 0) for node in nodes)


def counts(**nonzero: int) -> dict[str, int]:
    return {outcome: nonzero.get(outcome, 0) for outcome in OUTCOMES}


@pytest.fixture
def client(make_client, r):
    return make_client(pool_size=2)


# -- the refusal cache --------------------------------------------------------

def test_a_hammered_key_is_refused_locally_until_its_wait_is_over(make_limiter, client, r):
    limiter = make_limiter(client, GCRA(2, 60), refusal_cache=100)
    assert [limiter.hit("k").source for _ in range(3)] == ["redis"] * 3
    r.config_resetstat()
    refusals = [limiter.hit("k") for _ in range(50)]
    assert evalsha_calls(r) == 0
    assert all(d.source == "cache" and not d.allowed and d.remaining == 0 for d in refusals)
    # the time still left, in whole milliseconds, counting down
    assert 25 < refusals[-1].retry_after <= refusals[0].retry_after <= 30
    assert limiter.peek("k").source == "cache" and limiter.peek("k", 2).source == "cache"
    assert limiter.hit("k", 0) == Decision(True, 0, 0.0)  # a smaller cost goes to Redis
    assert limiter.hit("other").allowed  # and so does every other key
    assert evalsha_calls(r) == 2
    assert limiter.stats() == counts(allowed=4, refused=1, refused_locally=52)


def test_a_cached_refusal_answers_only_costs_as_large(make_limiter, client, r):
    limiter = make_limiter(client, TokenBucket(10, 60), refusal_cache=10)
    assert limiter.hit("k", 8).allowed
    refused = limiter.hit("k", 3)
    assert (refused.allowed, refused.source, refused.remaining) == (False, "redis", 2)
    assert [limiter.hit("k", cost).source for cost in (3, 10, 2)] == ["cache", "cache", "redis"]  # 2 admitted
    assert limiter.hit("k", 1) == Decision(False, 0, pytest.approx(6.0, abs=0.1), "redis")
    assert limiter.hit("k", 1).source == "cache"  # the newest refusal is the one kept


def test_reset_forgets_a_cached_refusal_at_once(make_limiter, client, r):
    limiter = make_limiter(client, FixedWindow(1, 3600), refusal_cache=10)
    limiter.hit("k")
    assert limiter.hit("k").source == "redis" and limiter.hit("k").source == "cache"
    assert limiter.reset("k") is True
    assert limiter.hit("k") == Decision(True, 0, 0.0, "redis")
    # a refusal decided before a reset but read after it is not remembered
    steps = getattr(limiter, "limiter", limiter)
    call = steps.prepare(HIT, "k", 1)
    reply = steps.send(call)
    assert limiter.reset("k") is True
    assert steps.decide(call, reply).source == "redis"
    assert limiter.hit("k") == Decision(True, 0, 0.0, "redis")


def test_the_cache_expires_and_drops_the_least_recently_used_key(make_limiter, client, r):
    limiter = make_limiter(client, GCRA(5, 1, burst=1), refusal_cache=2)  # one every 200 ms
    for key in "abc":
        limiter.hit(key)
        assert limiter.hit(key).source == "redis"
    r.config_resetstat()
    assert [limiter.hit(key).source for key in "bca"] == ["cache", "cache", "redis"]
    assert evalsha_calls(r) == 1
    time.sleep(0.25)
    assert limiter.hit("b") == Decision(True, 0, 0.0, "redis")


def test_calls_at_explicit_times_neither_use_nor_fill_the_cache(make_limiter, client, r):
    limiter = make_limiter(client, FixedWindow(1, 60), refusal_cache=10)
    t0 = 1_700_000_040_000
    limiter.hit("k", now_ms=t0)
    assert limiter.hit("k", now_ms=t0).source == "redis"
    assert limiter.hit("k", now_ms=t0).source == "redis"
    assert limiter.hit("k", now_ms=t0 + 60_000).allowed


class CountingExecutor(ThreadPoolExecutor):
    def __init__(self) -> None:
        super().__init__(2)
        self.submitted = 0

    def submit(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        self.submitted += 1
        return super().submit(*args, **kwargs)


def test_the_async_limiter_answers_known_refusals_on_the_loop_without_a_thread(client, r):
    executor = CountingExecutor()
    limiter = AsyncRateLimiter(client, GCRA(1, 60), refusal_cache=10, executor=executor)

    async def run() -> list[Decision]:
        return [await limiter.hit("k") for _ in range(20)]

    decisions = asyncio.run(run())
    executor.shutdown()
    assert [d.source for d in decisions] == ["redis", "redis"] + ["cache"] * 18
    assert executor.submitted == 2


def test_the_cache_on_a_cluster(redis_cluster):
    nodes = [node.client() for node in redis_cluster.masters()]
    for node in nodes:
        node.flushall()
    client = RedisClusterClient.from_url(
        "redis://" + ",".join(n.address for n in redis_cluster.masters()[:2]), pool_size=2, command_timeout_ms=5000)
    limiter = RateLimiter(client, GCRA(1, 60), refusal_cache=100)
    keys = [f"user:{i}" for i in range(30)]  # on every master
    for key in keys:
        assert limiter.hit(key).allowed and limiter.hit(key).source == "redis"
    for node in nodes:
        node.config_resetstat()
    assert all(limiter.hit(key).source == "cache" for key in keys for _ in range(3))
    assert evalsha_calls(*nodes) == 0
    limiter.reset(keys[0])
    assert limiter.hit(keys[0]).source == "redis"
    for node in nodes:
        node.close()


def test_refusal_cache_bounds_and_bad_sizes():
    clock = [0.0]
    cache = RefusalCache(3, clock=lambda: clock[0])
    for i in range(5):
        cache.remember(cache_key(f"k{i}"), 1, 0, 1.0, since=0.0)
    assert len(cache) == 3 and cache.refused(cache_key("k0"), 1, 0.0) is None
    assert cache.refused(cache_key("k4"), 1, 0.9995) is None  # less than a millisecond left: ask Redis
    assert cache.refused(cache_key(b"k3"), 1, 0.25) == (0, 0.75)  # str and its UTF-8 bytes: one key
    assert len(cache_key("x" * 10_000)) == 16
    for size, error in [(-1, ValueError), (1.5, TypeError), (True, TypeError)]:
        with pytest.raises(error):
            RefusalCache(size)  # type: ignore[arg-type]


# -- failure policy and breaker -------------------------------------------------

def test_breaker_opens_after_three_failures_lets_one_probe_through_and_closes_on_success():
    clock = [0.0]
    breaker = Breaker(clock=lambda: clock[0])
    for _ in range(3):
        assert breaker.allows()
        breaker.failed()
    assert not breaker.allows()
    clock[0] = 1.0
    assert breaker.allows() and not breaker.allows()  # one probe only
    breaker.failed()
    clock[0] = 1.99
    assert not breaker.allows()
    clock[0] = 2.0
    assert breaker.allows()
    clock[0] = 3.0  # the probe never reported: another goes a cool-down later
    assert breaker.allows() and not breaker.allows()
    breaker.succeeded()
    assert all(breaker.allows() for _ in range(10))


def test_breaker_lets_exactly_one_probe_through_among_threads():
    clock = [0.0]
    breaker = Breaker(clock=lambda: clock[0])
    for _ in range(3):
        breaker.failed()
    clock[0] = 5.0
    barrier = threading.Barrier(8)
    allowed: list[bool] = []

    def probe() -> None:
        barrier.wait()
        allowed.extend(breaker.allows() for _ in range(100))

    threads = [threading.Thread(target=probe) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert allowed.count(True) == 1


@pytest.mark.parametrize("on_error, answer, outcome", [
    ("allow", Decision(True, 0, 0.0, "policy"), "error_allowed"),
    ("deny", Decision(False, 0, 1.0, "policy"), "error_denied"),
])
def test_a_frozen_server_opens_the_breaker_and_the_policy_decides_at_once(make_limiter, private_server,
                                                                          on_error, answer, outcome):
    client = RedisClient.from_url(f"redis://127.0.0.1:{private_server.port}", command_timeout_ms=50)
    limiter = make_limiter(client, GCRA(100, 1), on_error=on_error)
    assert limiter.hit("k").source == "redis"
    assert private_server.proc is not None
    pid = private_server.proc.pid
    os.kill(pid, signal.SIGSTOP)
    waker = subprocess.Popen(["sh", "-c", f"sleep 20; kill -CONT {pid}"])  # should the test die here
    try:
        assert [limiter.hit("k") for _ in range(3)] == [answer] * 3  # each after its timeouts
        began = time.monotonic()
        quick = [limiter.hit("k") for _ in range(200)]
        took = time.monotonic() - began
        assert quick == [answer] * 200 and took < 0.5
    finally:
        os.kill(pid, signal.SIGCONT)
        waker.kill()
        waker.wait()
    # Redis again once the cool-down is over: the probe closes the breaker
    deadline = time.monotonic() + 10
    while (decision := limiter.hit("k")).source == "policy":
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert decision.allowed and limiter.hit("k").source == "redis"
    stats = limiter.stats()
    assert stats[outcome] >= 203 and stats["allowed"] == 3 and stats["errors"] == 0


def test_a_closed_port_with_raise_raises_every_time_and_counts_the_errors(make_limiter, private_server):
    client = RedisClient.from_url(f"redis://127.0.0.1:{private_server.port}", connect_timeout_ms=50)
    limiter = make_limiter(client, GCRA(100, 1))
    private_server.stop()
    for _ in range(4):  # no breaker: every call tries
        with pytest.raises(RedisError):
            limiter.hit("k")
    with pytest.raises(RedisError):
        limiter.reset("k")
    assert limiter.stats() == counts(errors=4)


def test_a_closed_port_opens_the_breaker_and_a_restarted_server_closes_it(make_limiter, private_server):
    client = RedisClient.from_url(f"redis://127.0.0.1:{private_server.port}", connect_timeout_ms=50)
    limiter = make_limiter(client, GCRA(100, 1), on_error="allow")
    private_server.stop()
    assert [limiter.hit("k").source for _ in range(3)] == ["policy"] * 3
    began = time.monotonic()
    assert all(limiter.hit("k").source == "policy" for _ in range(200))
    assert time.monotonic() - began < 0.5
    with pytest.raises(RedisError):  # a reset is no decision: it raises
        limiter.reset("k")
    private_server.start()
    deadline = time.monotonic() + 10
    while limiter.hit("k").source == "policy":
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert limiter.hit("k").source == "redis"


def test_a_frozen_cluster_master_opens_the_breaker(private_cluster):
    cluster = private_cluster(masters=3, replicas=0)
    client = RedisClusterClient.from_url("redis://" + cluster.masters()[0].address, command_timeout_ms=50)
    limiter = RateLimiter(client, GCRA(100, 1), on_error="deny")
    keys = [f"user:{i}" for i in range(20)]
    for key in keys:
        assert limiter.hit(key).source == "redis"
    masters = cluster.masters()  # (it lists only the nodes not frozen)
    for node in masters:
        cluster.kill(node, signal.SIGSTOP)
    try:
        assert [limiter.hit(keys[0]).source for _ in range(3)] == ["policy"] * 3
        began = time.monotonic()
        assert all(limiter.hit(key) == Decision(False, 0, 1.0, "policy") for key in keys for _ in range(10))
        assert time.monotonic() - began < 0.5
    finally:
        for node in masters:
            cluster.kill(node, signal.SIGCONT)
    deadline = time.monotonic() + 20
    while limiter.hit(keys[0]).source == "policy":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert limiter.hit(keys[1]).source == "redis"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"on_error": "ignore"}, ValueError, "on_error must be 'raise', 'allow' or 'deny', not 'ignore'"),
    ({"shadow": 1}, TypeError, "shadow must be True or False, not int"),
    ({"shadow": True, "on_error": "deny"}, ValueError, "on_error='deny' would refuse some"),
    ({"refusal_cache": -1}, ValueError, "refusal_cache must not be negative, got -1"),
    ({"refusal_cache": "100"}, TypeError, "refusal_cache must be an int, not str"),
])
def test_nonsense_options_are_refused(make_limiter, client, kwargs, error, message):
    with pytest.raises(error, match=message):
        make_limiter(client, GCRA(1, 1), **kwargs)


# -- shadow mode and stats ------------------------------------------------------

@pytest.mark.parametrize("cache", [0, 10])
def test_shadow_admits_everything_and_counts_what_it_would_refuse(make_limiter, client, r, cache):
    limiter = make_limiter(client, GCRA(2, 60), shadow=True, refusal_cache=cache)
    limiter.peek("other")  # the script is loaded
    r.config_resetstat()
    decisions = [limiter.hit("k") for _ in range(5)]
    assert all(decisions)
    assert [d.source for d in decisions] == ["redis", "redis", "shadow", "shadow", "shadow"]
    assert evalsha_calls(r) == (3 if cache else 5)  # known refusals stay local
    assert decisions[2].retry_after == pytest.approx(30, abs=0.1) and decisions[2].remaining == 0
    assert limiter.stats() == counts(allowed=3, shadow_refused=3)
    assert RateLimiter(client, GCRA(2, 60)).peek("k").remaining == 0  # only what was admitted was recorded


def test_stats_count_from_many_threads(client, r):
    limiter = RateLimiter(client, FixedWindow(100, 3600), refusal_cache=10)

    def run() -> None:
        for _ in range(50):
            limiter.hit("k")

    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stats = limiter.stats()
    assert list(stats) == OUTCOMES
    assert stats["allowed"] == 100 and stats["refused"] + stats["refused_locally"] == 200


# -- Prometheus -------------------------------------------------------------------

def test_prometheus_exports_counts_and_call_times_whatever_the_keys(make_limiter, client, r):
    from prometheus_client import CollectorRegistry, generate_latest

    from vorn.metrics import register_prometheus

    registry = CollectorRegistry()
    limiter = make_limiter(client, GCRA(2, 60), refusal_cache=10)
    register_prometheus(getattr(limiter, "inner", limiter), "api", registry)
    other = RateLimiter(client, GCRA(5, 1))
    register_prometheus(other, "login", registry=registry)
    with pytest.raises(ValueError, match="a limiter named 'api' is already registered"):
        register_prometheus(other, "api", registry)
    for _ in range(4):
        limiter.hit("k")
    text = generate_latest(registry).decode()
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    for outcome, n in counts(allowed=2, refused=1, refused_locally=1).items():
        assert f'vorn_decisions_total{{limiter="api",outcome="{outcome}"}} {n}.0' in lines
    assert 'vorn_redis_call_seconds_count{limiter="api"} 3.0' in lines
    assert 'vorn_redis_call_seconds_bucket{le="+Inf",limiter="api"} 3.0' in lines
    assert 'vorn_decisions_total{limiter="login",outcome="allowed"} 0.0' in lines
    assert "# TYPE vorn_decisions_total counter" in text and "# TYPE vorn_redis_call_seconds histogram" in text
    for i in range(200):
        limiter.hit(f"key:{i}")
    assert len([line for line in generate_latest(registry).decode().splitlines()
                if not line.startswith("#")]) == len(lines)


def test_import_vorn_imports_nothing_of_prometheus():
    code = ("import sys, vorn, vorn.aio, vorn.limiter\n"
            "assert not [m for m in sys.modules if m.startswith('prometheus')], sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


def test_register_prometheus_refuses_what_is_no_limiter():
    from prometheus_client import CollectorRegistry

    from vorn.metrics import register_prometheus

    with pytest.raises(TypeError, match="limiter must be a RateLimiter or an AsyncRateLimiter, not str"):
        register_prometheus("limiter", "api", CollectorRegistry())  # type: ignore[arg-type]


OPTIONS_SCRIPT = '''
from prometheus_client import CollectorRegistry

from vorn import GCRA, RateLimiter, RedisClient
from vorn.aio import AsyncRateLimiter
from vorn.metrics import register_prometheus

client = RedisClient(port=6379)
limiter = RateLimiter(client, GCRA(10, 1), refusal_cache=1000, on_error="allow", shadow=False)
awaited = AsyncRateLimiter(client, GCRA(10, 1), refusal_cache=10, on_error="deny")
reveal_type(limiter.hit("k").source)
reveal_type(awaited.stats())
register_prometheus(limiter, "api", CollectorRegistry())
register_prometheus(awaited, "api2")
RateLimiter(client, GCRA(10, 1), on_error="ignore")
'''


def test_the_options_and_metrics_pass_mypy_strict(tmp_path):
    lines = mypy_strict(tmp_path, OPTIONS_SCRIPT)
    assert lines == [
        "11: note: Revealed type is \"Literal['redis'] | Literal['cache'] | Literal['policy'] | Literal['shadow'] | "
        "Literal['disabled']\"",
        '12: note: Revealed type is "dict[str, int]"',
        "15: error: Argument \"on_error\" to \"RateLimiter\" has incompatible type \"Literal['ignore']\"; "
        "expected \"Literal['raise', 'allow', 'deny']\"  [arg-type]",
    ], lines
