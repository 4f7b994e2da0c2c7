"""AsyncRateLimiter: the same decisions as RateLimiter, awaited off the loop."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from helpers import ticking

from vorn import GCRA, Decision, FixedWindow, RateLimiter, RedisClient, TokenBucket
from vorn.aio import AsyncRateLimiter

T0 = 1_700_000_040_000


@pytest.fixture
def client(make_client, r):
    return make_client(pool_size=2)


@pytest.fixture
def native(redis_server, r, log_file):
    from vorn.aio import AsyncRedisClient
    return AsyncRedisClient.from_url(f"redis://{redis_server.host}:{redis_server.port}", log_file=str(log_file))


@pytest.mark.parametrize("kind", ["blocking client", "asyncio client"])
def test_decisions_are_those_of_the_blocking_limiter(kind, client, native, r):
    rules = [GCRA(3, 1), FixedWindow(5, 60)]
    blocking = RateLimiter(client, rules)
    awaited = AsyncRateLimiter(client if kind == "blocking client" else native, rules)
    assert awaited.prefix == blocking.prefix and awaited.rules == blocking.rules
    plan = [("hit", 2, 0), ("peek", 2, 0), ("hit", 2, 10), ("hit", 1, 400), ("hit", 1, 1000), ("reset", 0, 0),
            ("hit", 3, 1000)]

    async def run() -> list[object]:
        out: list[object] = []
        for op, cost, at in plan:
            if op == "reset":
                out.append(await awaited.reset("a"))
            else:
                out.append(await getattr(awaited, op)("a", cost, now_ms=T0 + at))
            if kind == "asyncio client":
                r.script_flush()  # each call finds the script gone, and loads it again
        return out

    got = asyncio.run(run())
    want = [blocking.reset("b") if op == "reset" else getattr(blocking, op)("b", cost, now_ms=T0 + at)
            for op, cost, at in plan]
    assert got == want
    assert want[2] == Decision(False, 1, 0.324) and want[5] is True


def test_bad_arguments_raise_on_the_loop_before_anything_is_sent(client, monitor):
    limiter = AsyncRateLimiter(client, TokenBucket(10, 1))

    async def run() -> None:
        with pytest.raises(TypeError, match="key must be str or bytes, not int"):
            await limiter.hit(42)  # type: ignore[arg-type]
        with pytest.raises(ValueError, match="cost 11 exceeds the capacity"):
            await limiter.peek("k", 11)

    with monitor() as m:
        asyncio.run(run())
        assert m.stop() == []
    with pytest.raises(TypeError, match="executor must be a concurrent.futures.Executor, not int"):
        AsyncRateLimiter(client, GCRA(1, 1), executor=4)  # type: ignore[arg-type]


def test_concurrent_tasks_admit_exactly_the_limit(client):
    with ThreadPoolExecutor(2) as pool:
        limiter = AsyncRateLimiter(client, FixedWindow(20, 3600), executor=pool)

        async def run() -> list[Decision]:
            return await asyncio.gather(*(limiter.hit("shared", now_ms=T0) for _ in range(60)))

        decisions = asyncio.run(run())
    assert sum(d.allowed for d in decisions) == 20
    assert sorted(d.remaining for d in decisions if d) == list(range(20))


@pytest.mark.skipif(not hasattr(RedisClient, "from_url"),
                    reason="needs RedisClient.from_url, whose calls let go of the interpreter lock while they wait")
def test_the_event_loop_keeps_running_while_a_call_waits_on_a_stalled_server(private_server):
    assert private_server.proc is not None
    pid = private_server.proc.pid
    from_url = getattr(RedisClient, "from_url")
    limiter = AsyncRateLimiter(from_url(f"redis://127.0.0.1:{private_server.port}"), GCRA(10, 1))

    async def run() -> tuple[int, Decision]:
        await limiter.hit("k", now_ms=T0)  # the script is loaded
        async with ticking() as ticks:
            os.kill(pid, signal.SIGSTOP)
            # The server is woken from outside this process, so that a call
            # that kept the interpreter lock could not keep the test waiting
            # forever.
            waker = subprocess.Popen(["sh", "-c", f"sleep 1; kill -CONT {pid}"])
            try:
                began = time.monotonic()
                call = asyncio.create_task(limiter.hit("k", now_ms=T0))
                decision = await asyncio.wait_for(call, 30)
                ended = time.monotonic()
            finally:
                waker.wait(30)
                os.kill(pid, signal.SIGCONT)
        return sum(began < t < ended for t in ticks), decision

    during, decision = asyncio.run(run())
    assert decision == Decision(True, 8, 0.0)
    # about 100 ticks in the second the server stood still; none if the
    # call had stopped the loop
    assert during >= 20



def test_an_asyncio_client_takes_no_executor(native):
    with pytest.raises(TypeError, match="executor is for a blocking client"):
        AsyncRateLimiter(native, GCRA(1, 1), executor=ThreadPoolExecutor(1))


def test_tasks_on_an_asyncio_client_admit_exactly_the_limit_and_load_the_script_once(native, monitor):
    limiter = AsyncRateLimiter(native, FixedWindow(20, 3600))

    async def run() -> list[Decision]:
        return await asyncio.gather(*(limiter.hit("shared", now_ms=T0) for _ in range(60)))

    with monitor() as m:
        decisions = asyncio.run(run())
        seen = m.stop()
    assert sum(d.allowed for d in decisions) == 20
    assert sorted(d.remaining for d in decisions if d) == list(range(20))
    assert [args[:2] for _, args in seen if args[0].upper() == b"SCRIPT"] == [[b"SCRIPT", b"LOAD"]]
