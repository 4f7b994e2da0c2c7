"""The requests in flight on an asyncio connection are bounded: with a
stalled server, calls beyond `max_in_flight` per connection wait unsent,
memory stays bounded, a call cancelled while it waits is never sent, and
once the server goes on every call gets its own reply."""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal
from typing import Any

import pytest
import redis

from vorn.aio import AsyncRedisClient

COUNT = "return {redis.call('INCR', KEYS[1]), 0}"
POOL, IN_FLIGHT = 2, 1024
# What 200,000 calls given up one after the other against a stalled server
# may add to the process's resident memory: nothing grows with them but the
# line of calls waiting for room, which keeps dropping the abandoned ones
# (measured here: about 6 MB; without the bound, every abandoned request
# stays in flight, and the same run grew by about 100 MB).
RSS_BOUND_MB = 32
def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


@pytest.mark.parametrize("option, message", [(0, "max_in_flight must be at least 1, got 0"),
                                             (-5, "max_in_flight must be at least 1, got -5")])
def test_a_bad_limit_is_refused(option: int, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        AsyncRedisClient.from_url("redis://127.0.0.1:1", max_in_flight=option)


def url(server: Any) -> str:
    return f"redis://{server.host}:{server.port}"


@pytest.mark.bound
def test_calls_given_up_against_a_stalled_server_leave_memory_bounded(run: Any, private_server: Any,
                                                                       admin: redis.Redis) -> None:
    tasks, calls = 1000, 200
    pid = private_server.proc.pid
    sha = admin.script_load(COUNT)

    async def main() -> float:
        client = AsyncRedisClient.from_url(url(private_server), pool_size=POOL, max_in_flight=IN_FLIGHT)
        await asyncio.gather(*(client.ping() for _ in range(POOL)))  # both connections open
        before = rss_mb()

        async def caller(i: int) -> None:
            # a service whose requests give up after a few milliseconds
            for _ in range(calls):
                with contextlib.suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(client.eval_sha(sha, [f"k{i}"], []), 0.002)

        os.kill(pid, signal.SIGSTOP)
        try:
            await asyncio.gather(*(caller(i) for i in range(tasks)))
            grown = rss_mb() - before
        finally:
            os.kill(pid, signal.SIGCONT)
        assert await client.eval_sha(sha, ["after"], []) == (1, 0.0)
        await client.aclose()
        return grown

    grown = run(main)
    assert grown < RSS_BOUND_MB, f"{grown:.0f} MB for {tasks * calls} calls given up"
    # Only what fitted on the connections went out: the rest was dropped
    # unsent when its caller gave up.
    counts = [int(admin.get(f"k{i}") or 0) for i in range(tasks)]
    assert sum(counts) <= POOL * IN_FLIGHT


def test_a_stalled_server_holds_calls_unsent_and_each_gets_its_own_reply(run: Any, private_server: Any,
                                                                           admin: redis.Redis) -> None:
    tasks, calls = 1000, 20
    pid = private_server.proc.pid
    sha = admin.script_load(COUNT)

    async def main() -> None:
        client = AsyncRedisClient.from_url(url(private_server), pool_size=POOL, max_in_flight=IN_FLIGHT)
        await asyncio.gather(*(client.ping() for _ in range(POOL)))

        async def caller(i: int) -> list[tuple[int, float]]:
            return await asyncio.gather(*(client.eval_sha(sha, [f"k{i}"], []) for _ in range(calls)))

        os.kill(pid, signal.SIGSTOP)
        try:
            started = [asyncio.create_task(caller(i)) for i in range(tasks)]
            for _ in range(10):  # every call started
                await asyncio.sleep(0.05)
            # the last half of the callers give up while their calls wait
            for task in started[tasks // 2:]:
                task.cancel()
            await asyncio.sleep(0.1)
        finally:
            os.kill(pid, signal.SIGCONT)
        for replies in await asyncio.gather(*started[:tasks // 2]):
            assert sorted(n for n, _ in replies) == list(range(1, calls + 1))
        await client.aclose()

    run(main)
    # The calls go out in the order they were made, so the cancelled
    # callers' calls were all still waiting: none reached the server.
    assert POOL * IN_FLIGHT < calls * tasks // 2
    assert admin.exists(*(f"k{i}" for i in range(tasks // 2, tasks))) == 0
