"""AsyncRedisClient.from_url on redis+sentinel:// URLs, against real sentinels
(vorn._local_sentinel, the deployments of test_sentinel.py): the master
looked up on the event loop, failovers, demoted masters, sentinels that are
down; AsyncRateLimiter and limits' async strategies on top; and the failure
policy and breaker of both limiters when no sentinel answers."""

from __future__ import annotations

import asyncio
import hashlib
import os
import signal
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any, TypeVar

import pytest
import uvloop

import _vorn_core
from helpers import log_lines
from test_sentinel import (BAD_URLS, COUNT, COUNT_SHA, FAILOVER_WITHIN, count, data_client, demote_quietly,  # noqa: F401
                           deployment, replicated, sentinels_name, shared)
from vorn import FixedWindow, RateLimiter
from vorn._local_sentinel import LocalSentinel
from vorn.aio import AsyncRateLimiter, AsyncRedisClient

T = TypeVar("T")


def aclient(d: LocalSentinel, log: Path, url: str | None = None, **kw: Any) -> AsyncRedisClient:
    return AsyncRedisClient.from_url(url or d.url, log_file=str(log), **kw)


async def acount(c: AsyncRedisClient, key: str = "n") -> int:
    return (await c.eval_script(COUNT_SHA, COUNT, [key], []))[0]


async def until_ok(call: Callable[[], Awaitable[T]], within: float = FAILOVER_WITHIN) -> tuple[T, list[BaseException]]:
    """Awaits `call()` until it returns; (its result, the errors seen meanwhile)."""
    errors: list[BaseException] = []
    deadline = time.monotonic() + within
    while True:
        try:
            return await call(), errors
        except _vorn_core.RedisError as exc:
            errors.append(exc)
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.01)


def no_master(d: LocalSentinel, each: str) -> str:
    return f"No master for service '{d.service}' from the sentinels: " + "; ".join(
        f"{s.address}: {each}" for s in d.sentinels)


# --- URLs and finding the master ------------------------------------------------

@pytest.mark.parametrize("url, part", BAD_URLS)
def test_bad_urls_are_refused_as_the_blocking_client_refuses_them(url, part, tmp_path):
    with pytest.raises(ValueError) as e:
        AsyncRedisClient.from_url(url, log_file=str(tmp_path / "x.log"))
    with pytest.raises(ValueError) as blocking:
        _vorn_core.RedisClient.from_url(url, log_file=str(tmp_path / "x.log"))
    assert str(e.value) == str(blocking.value)
    assert "secret" not in str(e.value) and "sec%zz" not in str(e.value)


def test_calls_reach_the_master_logged_in_and_what_the_sentinels_say_otherwise(shared, tmp_path):
    d = shared
    log = tmp_path / "v.log"

    async def main() -> None:
        db3 = aclient(d, log, url=d.url.replace(f"/{d.service}?", f"/{d.service}/3?"), pool_size=3)
        assert await db3.ping() == "PONG"
        # many tasks at once, while the connections are still looking up
        assert sorted(await asyncio.gather(*(acount(db3, "adb3") for _ in range(50)))) == list(range(1, 51))
        wrong_master = aclient(d, log, url=d.url.replace(f":{d.password}@", ":nope-master@"))
        with pytest.raises(_vorn_core.AuthenticationError) as auth:
            await wrong_master.ping()
        assert "nope" not in str(auth.value)
        wrong_sentinels = aclient(d, log, url=d.url.replace(d.sentinel_password, "nope-sentinel"))
        with pytest.raises(_vorn_core.RedisConnectionError) as wrong:
            await wrong_sentinels.ping()
        other = aclient(d, log, url=d.url.replace(f"/{d.service}?", "/other?"))
        with pytest.raises(_vorn_core.RedisConnectionError) as unknown:
            await other.ping()
        for c in (db3, wrong_master, wrong_sentinels, other):
            await c.aclose()
        message = str(wrong.value)
        assert message.startswith(f"No master for service '{d.service}' from the sentinels: ")
        for s in d.sentinels:
            assert f"{s.address}: Authentication failed: WRONGPASS" in message
        assert "nope" not in message and d.password not in message
        assert str(unknown.value) == no_master(d, "does not know the service").replace(d.service, "other", 1)

    asyncio.run(main())
    key = hashlib.sha256(b"adb3").hexdigest()
    master = d.master()
    assert data_client(master, db=3).get(key) == b"50" and data_client(master).get(key) is None
    text = log.read_text()
    assert d.password not in text and d.sentinel_password not in text and "nope" not in text


def test_one_sentinel_down_still_works_all_down_is_a_clear_error(deployment, tmp_path):
    d = deployment
    log = tmp_path / "v.log"
    master = d.master()

    async def main() -> None:
        c = aclient(d, log, pool_size=2)
        assert await acount(c) == 1
        d.kill(d.sentinels[0])
        fresh = aclient(d, log)
        assert await acount(fresh) == 2  # asks the next sentinel
        await fresh.aclose()
        for s in d.sentinels[1:]:
            d.kill(s)
        assert await acount(c) == 3  # an open connection goes on working
        with pytest.raises(_vorn_core.RedisConnectionError) as e:
            await acount(aclient(d, log))
        assert str(e.value) == no_master(d, "Redis Connection Failed: Connection refused")
        data_client(master).client_kill_filter(_type="normal", skipme=True)
        with pytest.raises(_vorn_core.RedisConnectionError) as e:
            await acount(c)
        assert str(e.value) == no_master(d, "Redis Connection Failed: Connection refused")
        await c.aclose()

    asyncio.run(main())


def test_calls_cancelled_while_the_master_is_looked_up_take_no_other_reply(shared, tmp_path):
    echo = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"
    sha = hashlib.sha1(echo.encode()).hexdigest()

    async def main() -> None:
        c = aclient(shared, tmp_path / "v.log", pool_size=1)
        tasks = [asyncio.ensure_future(c.eval_script(sha, echo, [], [i, -i])) for i in range(40)]
        await asyncio.sleep(0)  # each waits on the connection, which is looking the master up
        for t in tasks[::2]:
            t.cancel()
        assert await asyncio.gather(*tasks[1::2]) == [(i, float(-i)) for i in range(1, 40, 2)]
        assert all(t.cancelled() for t in tasks[::2])
        assert await c.eval_script(sha, echo, [], [7, 8]) == (7, 8.0)
        await c.aclose()

    asyncio.run(main())


@pytest.mark.parametrize("loop_factory", [None, uvloop.new_event_loop], ids=["asyncio", "uvloop"])
def test_a_stalled_sentinel_is_passed_over_and_the_loop_keeps_running(shared, loop_factory, tmp_path):
    d = shared
    stalled = d.sentinels[0]
    assert stalled.proc is not None
    only_stalled = d.url.replace(",".join(s.address for s in d.sentinels), stalled.address)

    async def main() -> tuple[int, float, str]:
        ticks: list[float] = []
        stop = asyncio.Event()

        async def ticker() -> None:
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        ticking = asyncio.create_task(ticker())
        began = time.monotonic()
        c = aclient(d, tmp_path / "v.log", connect_timeout_ms=500)
        assert await acount(c, "stalled") >= 1  # the next sentinel named the master
        ended = time.monotonic()
        with pytest.raises(_vorn_core.RedisConnectionError) as e:
            await aclient(d, tmp_path / "v.log", url=only_stalled, connect_timeout_ms=500).ping()
        stop.set()
        await ticking
        await c.aclose()
        return sum(began < t < ended for t in ticks), ended - began, str(e.value)

    os.kill(stalled.proc.pid, signal.SIGSTOP)
    try:
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            during, took, message = runner.run(main())
        with pytest.raises(_vorn_core.RedisConnectionError) as blocking:
            _vorn_core.find_sentinel_master(only_stalled, connect_timeout_ms=500)
    finally:
        os.kill(stalled.proc.pid, signal.SIGCONT)
    assert took >= 0.5 and during >= 10, (took, during)  # about 50 in the half second the sentinel was awaited
    assert message == str(blocking.value) == (
        f"No master for service '{d.service}' from the sentinels: {stalled.address}: "
        "Redis command timed out after 500 ms")


# --- failovers --------------------------------------------------------------

def test_sigkill_of_the_master_then_the_promoted_replica_counts_on(deployment, tmp_path):
    d = deployment

    async def main() -> None:
        c = aclient(d, tmp_path / "v.log", pool_size=2)
        limiter = AsyncRateLimiter(c, FixedWindow(10**6, 7 * 86400))
        assert [await acount(c) for _ in range(50)] == list(range(1, 51))
        assert (await limiter.hit("user")).remaining == 10**6 - 1
        replicated(d)
        d.kill(d.master())
        first, errors = await until_ok(lambda: acount(c))
        assert errors and all(isinstance(e, _vorn_core.RedisConnectionError) for e in errors)
        # nothing was lost (every write had reached the replica), and every
        # count is the new master's, with many tasks at once as well
        assert first == 51
        assert sorted(await asyncio.gather(*(acount(c) for _ in range(20)))) == list(range(52, 72))
        decision, _ = await until_ok(lambda: limiter.hit("user"))
        assert decision.allowed and decision.remaining == 10**6 - 2
        await c.aclose()

    asyncio.run(main())
    new = d.data[1]
    sentinels_name(d, new)
    assert data_client(new).get(hashlib.sha256(b"n").hexdigest()) == b"71"


def test_manual_failover_reaches_the_caller_as_no_error(deployment, tmp_path):
    d = deployment

    async def main() -> None:
        c = aclient(d, tmp_path / "v.log", pool_size=2)
        assert await acount(c) == 1
        old = d.master()
        failover = d.failover()
        deadline = time.monotonic() + FAILOVER_WITHIN
        # the sentinels demote the old master (closing its clients'
        # connections) a moment after they announce the new one
        while d.role(old) != "slave":
            await asyncio.gather(*(acount(c) for _ in range(4)))
            assert time.monotonic() < deadline
            failover.poke()
            await asyncio.sleep(0.01)
        new = d.data[1]
        sentinels_name(d, new)
        before = int(data_client(new).get(hashlib.sha256(b"n").hexdigest()) or 0)
        assert await acount(c) == before + 1
        await c.aclose()

    asyncio.run(main())


def test_a_demoted_masters_readonly_leads_to_the_new_master(deployment, tmp_path):
    d = deployment
    log = tmp_path / "v.log"

    async def main() -> None:
        c = aclient(d, log, pool_size=2)
        limiter = AsyncRateLimiter(c, FixedWindow(10**6, 7 * 86400))
        assert [await acount(c) for _ in range(2)] == [1, 2]
        assert (await limiter.hit("user")).remaining == 10**6 - 1
        # many calls in flight on each connection that meets READONLY
        demote_quietly(d)
        assert sorted(await asyncio.gather(*(acount(c) for _ in range(30)))) == list(range(3, 33))
        assert (await limiter.hit("user")).remaining == 10**6 - 2
        await c.aclose()

    asyncio.run(main())
    assert data_client(new_master := d.data[1]).get(hashlib.sha256(b"n").hexdigest()) == b"32", new_master
    warnings = [m for _, level, m in log_lines(log) if level == "warning"]
    assert any(m.startswith("Attempt 1/3 failed: READONLY You can't write against a read only replica") for m in
               warnings), warnings
    assert not [m for _, level, m in log_lines(log) if level == "error"]


@pytest.mark.parametrize("scheme", ["async+vorn+redis+sentinel"])
def test_limits_async_strategies_through_a_failover(deployment, scheme, tmp_path):
    limits = pytest.importorskip("limits")
    from limits.aio.strategies import (FixedWindowRateLimiter, MovingWindowRateLimiter,
                                       SlidingWindowCounterRateLimiter)
    from limits.storage import storage_from_string

    import vorn.limits_storage  # noqa: F401

    d = deployment
    uri = scheme + d.url.removeprefix("redis+sentinel")

    async def main() -> None:
        storage = storage_from_string(uri, log_file=str(tmp_path / "v.log"))
        assert await storage.check()
        strategies = [cls(storage) for cls in (FixedWindowRateLimiter, MovingWindowRateLimiter,
                                               SlidingWindowCounterRateLimiter)]
        item = limits.RateLimitItemPerHour(4)
        for s in strategies:
            assert [await s.hit(item, type(s).__name__) for _ in range(3)] == [True] * 3
        replicated(d)
        d.kill(d.master())
        await until_ok(lambda: storage.get("ping-after-failover"))
        for s in strategies:
            assert [await s.hit(item, type(s).__name__) for _ in range(2)] == [True, False], type(s).__name__

    asyncio.run(main())
    with pytest.raises(limits.errors.ConfigurationError) as e:
        storage_from_string(uri.replace(f"/{d.service}?", f"/{d.service}/x?"))
    assert d.password not in str(e.value) and d.sentinel_password not in str(e.value)


# --- the failure policy and the breaker -------------------------------------

@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_with_every_sentinel_down_the_policy_decides_and_the_breaker_opens(deployment, kind, tmp_path):
    d = deployment
    log = tmp_path / "v.log"
    master = d.master()

    def policy_decisions(limiter: Any, n: int) -> list[Any]:
        if kind == "blocking":
            return [limiter.hit("user") for _ in range(n)]

        async def hits() -> list[Any]:
            return [await limiter.hit("user") for _ in range(n)]
        return loop.run_until_complete(hits())

    loop = asyncio.new_event_loop()
    try:
        if kind == "blocking":
            limiter: Any = RateLimiter(_vorn_core.RedisClient.from_url(d.url, log_file=str(log)),
                                       FixedWindow(5, 3600), on_error="allow")
            breaker = limiter._breaker
        else:
            limiter = AsyncRateLimiter(aclient(d, log), FixedWindow(5, 3600), on_error="allow")
            breaker = limiter.limiter._breaker
        assert [x.source for x in policy_decisions(limiter, 2)] == ["redis"] * 2
        for s in d.sentinels:
            d.kill(s)
        data_client(master).client_kill_filter(_type="normal", skipme=True)  # every connection looks up again
        decisions = policy_decisions(limiter, 3)
        assert breaker.open
        decisions += policy_decisions(limiter, 50)  # decided at once, without a call
        assert all(x.allowed and x.source == "policy" for x in decisions)
        stats = limiter.stats()
        assert stats["allowed"] == 2 and stats["error_allowed"] == 53 and stats["errors"] == 0
        errors = [m for _, level, m in log_lines(log) if level == "error"]
        assert len(errors) == 3 and all(m.startswith("All 3 attempts failed. Final error: No master for service") for m in errors)
    finally:
        loop.close()
